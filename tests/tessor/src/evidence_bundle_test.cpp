// The evidence bundle: texts from triples or content, the cut at 400
// characters, one item per grain, and the cap of 64.
#include "tessor/src/evidence_bundle.h"

#include <gtest/gtest.h>

namespace tessor::engine {
namespace {

// Namespace and creation time are fixed at "" and 0, as these tests look at the hash, the type and
// the text alone.
GrainRecord grain(std::string_view hash, const JsonMap& fields, std::string_view type = "fact") {
  return make_record(hash, type, "", 0, fields);
}

TEST(PushEvidence, Texts) {
  struct Case {
    JsonMap fields;
    // Subject, relation and object win when all three are strings, even empty ones, which leave
    // just the two joining spaces. Otherwise the first non-empty string is taken, content ahead of
    // body and text ahead of summary; a number such as body 3 is passed over. With nothing usable
    // the item is still added, with an empty text.
    std::string text;
  } cases[] = {
      {{{"subject", "ada"}, {"relation", "lives_in"}, {"object", "paris"}, {"content", "c"}}, "ada lives_in paris"},
      {{{"subject", ""}, {"relation", ""}, {"object", ""}}, "  "},
      {{{"subject", "ada"}, {"relation", "age"}, {"object", 40}, {"body", "b"}, {"content", "c"}}, "c"},
      {{{"content", ""}, {"body", 3}, {"text", "t"}, {"summary", "s"}}, "t"},
      {{{"summary", "s"}}, "s"},
      {{{"subject", "ada"}, {"other", "x"}}, ""},
  };
  for (const Case& c : cases) {
    // Both are fresh for each case, since all cases share the hash "h" and a second one would be
    // skipped as already taken.
    std::vector<llm::EvidenceItem> items;
    HashSet taken;
    push_evidence(items, taken, grain("h", c.fields, "observation"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], (llm::EvidenceItem{"h", "observation", c.text}));
  }
}

TEST(PushEvidence, CutOnceEachAndCapped) {
  std::vector<llm::EvidenceItem> items;
  HashSet taken;
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "\u00e9a";  // 1000 characters
  push_evidence(items, taken, grain("h0", {{"content", long_text}}));
  // The hash decides what counts as a repeat, so different content under h0 adds nothing and
  // leaves the first text in place.
  push_evidence(items, taken, grain("h0", {{"content", "again"}}));
  ASSERT_EQ(items.size(), 1u);
  // Each pair of characters takes 3 bytes, so 400 characters are 200 pairs, or 600 bytes, and the
  // cut falls between characters.
  EXPECT_EQ(items[0].text, long_text.substr(0, 600));  // 400 characters, 600 bytes
  for (int i = 1; i < 70; ++i) push_evidence(items, taken, grain("h" + std::to_string(i), {}));
  EXPECT_EQ(items.size(), 64u);
  EXPECT_EQ(items.back().hash, "h63");
  EXPECT_EQ(taken.size(), 64u);
  // h0 to h63 fill the 64 places. A grain refused by the cap must not be marked as taken, since it
  // has no item.
  EXPECT_FALSE(taken.contains("h64"));
}

}  // namespace
}  // namespace tessor::engine
