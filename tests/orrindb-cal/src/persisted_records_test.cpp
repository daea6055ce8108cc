// The stored forms of saved queries and templates: the exact compact text,
// and every written record read back equal by the readers.
#include "orrindb-cal/src/persisted_records.h"

#include <gtest/gtest.h>

namespace orrindb_cal {
namespace {

// Two kinds of absence are written differently: a missing last_run_at becomes null, while a
// parameter without a default has no "default" key. The keys also follow an order of their own,
// with description before params, unlike the struct's fields.
TEST(PersistedRecords, QueryTextInItsKeyOrder) {
  const PersistedQuery q{
      .body = "RECALL facts LIMIT 5", .params = {{"user", std::nullopt}}, .description = "", .last_run_at = {},
      .updated_at = 1700000000};
  EXPECT_EQ(write_persisted_query(q),
            R"({"body":"RECALL facts LIMIT 5","description":"","params":[{"name":"user"}],"last_run_at":null,)"
            R"("updated_at":1700000000})");
  // The body does not mention "n", yet it is written all the same: the writer does not compare
  // params with the body. Each default carries its kind, so a string and a number stay distinct
  // when read.
  const PersistedQuery with_default{.body = "RECALL facts WHERE subject = $who",
                                    .params = {{"who", Value::string("ada")}, {"n", Value::of_number(2.5)}},
                                    .description = "d",
                                    .last_run_at = 3,
                                    .updated_at = std::nullopt};
  EXPECT_EQ(write_persisted_query(with_default),
            R"({"body":"RECALL facts WHERE subject = $who","description":"d","params":[{"name":"who","default":)"
            R"({"kind":"string","value":"ada"}},{"name":"n","default":{"kind":"number","value":2.5}}],)"
            R"("last_run_at":3,"updated_at":null})");
}

TEST(PersistedRecords, TemplateTextInItsKeyOrder) {
  // The empty description stays "" and the empty type list [], while the absent parent is null.
  EXPECT_EQ(write_persisted_template(PersistedTemplate{.source = "{{content}}",
                                                       .description = "",
                                                       .parent = std::nullopt,
                                                       .grain_types = {},
                                                       .last_run_at = std::nullopt,
                                                       .updated_at = 1700000000}),
            R"({"source":"{{content}}","description":"","parent":null,"grain_types":[],"last_run_at":null,)"
            R"("updated_at":1700000000})");
  // The largest 64-bit value must appear with all its digits; passing it through a double would
  // round it. An updated_at of 0 is a real value and is not written as null. In the raw string the
  // \n and \" are the JSON escapes themselves, two characters each.
  EXPECT_EQ(write_persisted_template(PersistedTemplate{.source = "ELEMENT {\n- {{grain.subject}}\n}",
                                                       .description = "Kurz \"und\" gut",
                                                       .parent = "readable",
                                                       .grain_types = {"fact", "event"},
                                                       .last_run_at = 18446744073709551615u,
                                                       .updated_at = 0}),
            R"({"source":"ELEMENT {\n- {{grain.subject}}\n}","description":"Kurz \"und\" gut","parent":"readable",)"
            R"("grain_types":["fact","event"],"last_run_at":18446744073709551615,"updated_at":0})");
}

TEST(PersistedRecords, WrittenRecordsReadBackEqual) {
  // A default-built record comes first, then one with the awkward content: quotes, a backslash,
  // control characters, multi-byte letters, a nested array and one parameter of each value kind
  // shown, plus one without a default.
  const std::vector<PersistedQuery> queries = {
      {},
      {.body = "RECALL facts ABOUT \"caf\xC3\xA9\" \\ \t\x01",
       .params = {{"a", Value::string("x\"y")},
                  {"b", Value::of_number(-1e300)},
                  {"c", Value::of_boolean(true)},
                  {"d", Value::array({Value::string("p"), Value::array({Value::of_boolean(false)})})},
                  {"e", Value::hash(std::string(64, 'a'))},
                  {"f", Value::parameter("g")},
                  {"h", std::nullopt}},
       .description = "line\nbreak \xE2\x9C\x93",
       .last_run_at = 0,
       .updated_at = 18446744073709551615u},
  };
  for (const PersistedQuery& q : queries) {
    const std::string text = write_persisted_query(q);
    // Reads from the text just written, so this test proves that writer and reader agree; the
    // exact form is pinned by the two tests above.
    auto back = read_persisted_query(text);
    // ASSERT ends the test here, since the next check dereferences the result.
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, q) << text;
  }
  // An empty parent must come back as "" and not as absent, which the equality check would notice.
  // Type names are stored as given: the empty one and "not a type" are read back without an error.
  const std::vector<PersistedTemplate> templates = {
      {},
      {.source = "{{#each grains}}{{subject}}\n{{/each}}",
       .description = "\xF0\x9F\x98\x80 \x7f",
       .parent = "",
       .grain_types = {"fact", "", "not a type"},
       .last_run_at = 12,
       .updated_at = 34},
  };
  // The text is kept in a variable so that a failure message can show the exact record that did
  // not survive.
  for (const PersistedTemplate& t : templates) {
    const std::string text = write_persisted_template(t);
    auto back = read_persisted_template(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, t) << text;
  }
}

}  // namespace
}  // namespace orrindb_cal
