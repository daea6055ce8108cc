// A record's fields behave as the ordered JSON map they replace: key order,
// one value per key, which of a repeated key's values is kept, every JSON
// kind read and written as the JSON value would be, and views that stay
// valid as long as a record of the read lives.
#include "tessor/src/record_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tessor/src/json_write.h"
#include "tessor/src/model.h"

namespace tessor {
namespace {

using List = std::vector<std::pair<std::string, Json>>;

std::vector<std::string> keys_of(const FieldMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.emplace_back(k);
  return out;
}

TEST(RecordBuffer, ListsAreSortedKeepingTheLastOfARepeatedKey) {
  struct Case {
    const char* name;
    List entries;
    JsonMap want;
  } cases[] = {
      {"empty", {}, {}},
      {"sorted", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"reversed", {{"z", 1}, {"m", 2}, {"a", 3}}, {{"a", 3}, {"m", 2}, {"z", 1}}},
      // The decoder assigns member after member: the last value stays.
      {"repeat keeps the last", {{"s", 1}, {"a", 0}, {"s", 2}, {"s", 3}}, {{"a", 0}, {"s", 3}}},
      {"bytewise, not by locale", {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"", 4}}, {{"", 4}, {"B", 2}, {"b", 1}, {"\xc3\xa9", 3}}},
  };
  RecordBuffer buffer;
  for (auto& c : cases) {
    const FieldMap m = buffer.fields(std::move(c.entries));
    EXPECT_EQ(m.to_map(), c.want) << c.name;
    EXPECT_EQ(m, buffer.fields(c.want)) << c.name;
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; }))
        << c.name;
  }
  // Short lists and long ones are sorted by different means: both keep the
  // last of a repeated key. Keys descend, each given twice, the second value
  // the one that stays.
  for (size_t n : {3u, 31u, 32u, 33u, 100u}) {
    List entries;
    JsonMap want;
    for (size_t i = n; i-- > 0;) {
      const std::string key = "k" + std::to_string(1000 + i);
      entries.emplace_back(key, Json(-1));
      want[key] = static_cast<uint64_t>(i);
    }
    for (size_t i = 0; i < n; ++i) entries.emplace_back("k" + std::to_string(1000 + i), Json(static_cast<uint64_t>(i)));
    EXPECT_EQ(buffer.fields(std::move(entries)).to_map(), want) << n;
  }
}

TEST(RecordBuffer, EveryJsonKindReadsAndWritesAsTheJsonValue) {
  const JsonMap src = {
      {"null", nullptr},
      {"no", false},
      {"yes", true},
      {"neg", -42},
      {"min", INT64_MIN},
      {"unsigned", uint64_t{18446744073709551615u}},
      {"whole float", 40.0},
      {"float", 0.1},
      {"empty", ""},
      {"text", "d\u00e9j\u00e0 \"vu\"\n"},
      {"nul", std::string("a\0b", 3)},
      {"list", Json::array({1, "x", nullptr, Json::array()})},
      {"object", {{"b", 1}, {"a", {{"c", 0.5}}}}},
      {"empty object", Json::object()},
  };
  RecordBuffer buffer;
  const FieldMap m = buffer.fields(src);
  EXPECT_EQ(m.to_map(), src);
  std::string ours, theirs;
  write_json_object(ours, m);
  write_json_object(theirs, src);
  EXPECT_EQ(ours, theirs);
  // The kind tests and readers answer as the JSON value's do.
  for (const auto& [key, value] : m) {
    const Json& j = src.at(std::string(key));
    EXPECT_EQ(value.is_null(), j.is_null()) << key;
    EXPECT_EQ(value.is_boolean(), j.is_boolean()) << key;
    EXPECT_EQ(value.is_number(), j.is_number()) << key;
    EXPECT_EQ(value.is_number_integer(), j.is_number_integer()) << key;
    EXPECT_EQ(value.is_number_unsigned(), j.is_number_unsigned()) << key;
    EXPECT_EQ(value.is_number_float(), j.is_number_float()) << key;
    EXPECT_EQ(value.is_string(), j.is_string()) << key;
    EXPECT_EQ(value.is_array(), j.is_array()) << key;
    EXPECT_EQ(value.is_object(), j.is_object()) << key;
    if (j.is_number()) {
      EXPECT_EQ(value.get<double>(), j.get<double>()) << key;
      EXPECT_EQ(value.get<int64_t>(), j.get<int64_t>()) << key;
    }
    if (j.is_string()) {
      EXPECT_EQ(value.text(), j.get<std::string>()) << key;
    } else {
      EXPECT_THROW((void)value.get<std::string_view>(), Json::type_error) << key;
    }
    if (!j.is_boolean()) {
      EXPECT_THROW((void)value.get<bool>(), Json::type_error) << key;
    }
  }
  EXPECT_EQ(m.at("nul").text().size(), 3u);
  // Equal as JSON: a signed and an unsigned integer of one value are equal.
  EXPECT_EQ(buffer.fields(JsonMap{{"n", 5}}), buffer.fields(JsonMap{{"n", uint64_t{5}}}));
  EXPECT_NE(buffer.fields(JsonMap{{"n", 5}}), buffer.fields(JsonMap{{"n", 5.5}}));
  EXPECT_NE(buffer.fields(JsonMap{{"n", "5"}}), buffer.fields(JsonMap{{"n", 5}}));
}

TEST(RecordBuffer, NumbersReadBackBitForBit) {
  // Integers are kept as varints of every length, doubles in four bytes
  // when a float holds them exactly: each reads back as it was given.
  const Json numbers[] = {
      0, 1, -1, 63, 64, -64, -65, 127, 128, 1'700'000'000'000, INT64_MAX, INT64_MIN,
      uint64_t{0}, uint64_t{1} << 63, uint64_t{18446744073709551615u},
      0.0, -0.0, 1.0, 1.5, 0.1, 1e300, -1e-300, 3.4028234663852886e38, 1e39, 1.401298464324817e-45, 1e-46,
  };
  RecordBuffer buffer;
  for (const Json& n : numbers) {
    const FieldMap m = buffer.fields(JsonMap{{"a", n}, {"b", "after"}});
    const FieldValue v = m.at("a");
    EXPECT_EQ(v.to_json().type(), n.type()) << n.dump();
    if (n.is_number_float()) {
      const double want = n.get<double>(), got = v.get<double>();
      EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << n.dump();
    } else {
      EXPECT_EQ(v.to_json(), n) << n.dump();
    }
    // What follows the number is found past it.
    EXPECT_EQ(m.at("b").text(), "after") << n.dump();
  }
}

TEST(RecordBuffer, Lookups) {
  RecordBuffer buffer;
  const FieldMap m = buffer.fields(JsonMap{{"object", "x"}, {"subject", "ada"}});
  ASSERT_NE(m.find("subject"), m.end());
  EXPECT_EQ(m.find("subject")->second.text(), "ada");
  EXPECT_EQ(m.find("subjec"), m.end());
  EXPECT_EQ(m.find("subjects"), m.end());
  EXPECT_EQ(m.find(""), m.end());
  EXPECT_TRUE(m.contains("object"));
  EXPECT_EQ(m.at("object").text(), "x");
  EXPECT_THROW((void)m.at("nothing"), std::out_of_range);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"object", "subject"}));
  EXPECT_FALSE(FieldMap().contains("new"));
}

TEST(RecordBuffer, RecordsOfOneShapeShareTheirKeysAndEveryShapeReadsItsOwn) {
  RecordBuffer buffer;
  // Many records of one shape hold one key list between them.
  const FieldMap first = buffer.fields(JsonMap{{"a", 1}, {"b", 2}, {"c", 3}});
  const size_t used = buffer.used();
  // (Numbers of one varint length, so that each record takes the same.)
  for (int i = 0; i < 100; ++i) {
    const FieldMap m = buffer.fields(JsonMap{{"a", 1000 + i}, {"b", 2}, {"c", 3}});
    EXPECT_EQ(m.keys(), first.keys());
    EXPECT_EQ(m.at("a").get<int>(), 1000 + i);
  }
  // Each adds its values alone, the same bytes every time (no list of its
  // own), and packed: fewer than three 16-byte values.
  const size_t hundred = buffer.used() - used;
  (void)buffer.fields(JsonMap{{"a", 1007}, {"b", 2}, {"c", 3}});
  const size_t one = buffer.used() - used - hundred;
  EXPECT_EQ(hundred, 100 * one);
  EXPECT_LT(one, 3 * sizeof(FieldValue));
  // Shapes that differ only inside (same size, same first and last key)
  // and more shapes than the buffer keeps lists of, interleaved: each
  // record still reads its own keys.
  std::vector<std::pair<FieldMap, JsonMap>> made;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      JsonMap want = {{"a", i}, {"m" + std::to_string(i), round}, {"z", true}};
      if (i % 3 == 0) want["zz" + std::to_string(i)] = "extra";
      made.emplace_back(buffer.fields(want), want);
    }
  }
  for (const auto& [m, want] : made) {
    EXPECT_EQ(m.to_map(), want);
    EXPECT_EQ(m, buffer.fields(want));
  }
  EXPECT_NE(made[0].first.keys(), made[1].first.keys());
}

TEST(RecordBuffer, RecordsKeepTheirTextsAfterTheReaderLetsGo) {
  // Many records over one buffer, texts of every size (a few beyond a
  // block, one beyond the largest block), then only copies of two of them
  // kept: their views must still read (the sanitizer build checks the reads).
  std::vector<GrainRecord> kept;
  {
    auto buffer = RecordStorage::make();
    std::vector<GrainRecord> read;
    for (size_t i = 0; i < 3000; ++i) {
      const std::string text(i == 2999 ? 3u << 20 : i % 700, static_cast<char>('a' + i % 26));
      List list = {{"text", text}, {"n", i}, {"tags", Json::array({text})}};
      const std::string hash = "h" + std::to_string(i);
      RecordParts parts;
      parts.hash = hash;
      parts.grain_type = "fact";
      read.push_back(make_record(buffer, parts, buffer->fields(std::move(list))));
    }
    EXPECT_GT(buffer->used(), size_t{3} << 20);
    kept = {read[1234], read[2999]};
  }
  EXPECT_EQ(kept[0].hash(), "h1234");
  EXPECT_EQ(kept[0].fields().at("text").text(), std::string(1234 % 700, static_cast<char>('a' + 1234 % 26)));
  EXPECT_EQ(kept[0].fields().at("n").get<uint64_t>(), 1234u);
  EXPECT_EQ(kept[1].fields().at("text").text().size(), 3u << 20);
  EXPECT_EQ(kept[1].fields().at("tags").to_json(), Json::array({std::string(3u << 20, 'a' + 2999 % 26)}));
  const GrainRecord copy = make_record(kept[0].hash(), "fact", "", 0, kept[0].fields().to_map());
  EXPECT_EQ(copy, kept[0]);
  EXPECT_NE(copy.storage(), kept[0].storage());
}

TEST(RecordBuffer, TextMembersReadBackWhatWasGiven) {
  // The namespace takes any bytes (a NUL, a length past one length byte);
  // a superseding hash that is empty is not one that is absent.
  for (const std::string& ns : {std::string(), std::string("a\0b", 3), std::string(200, 'n')}) {
    const GrainRecord r = make_record("ab12", "skill", ns, 5, {{"namespace", ns}}, std::string_view());
    EXPECT_EQ(r.namespace_().view(), ns);
    EXPECT_EQ(r.namespace_().empty(), ns.empty());
    EXPECT_EQ(r.hash(), "ab12");
    EXPECT_EQ(r.grain_type(), "skill");
    EXPECT_TRUE(r.superseded_by());
    EXPECT_EQ(r.superseded_by(), "");
    EXPECT_EQ(r.fields().packed_text("namespace"), std::optional<PackedText>(r.namespace_()));
  }
  const GrainRecord none = make_record("ab12", "skill", "", 5);
  EXPECT_FALSE(none.superseded_by());
  EXPECT_NE(none.superseded_by(), "");
  EXPECT_FALSE(none.fields().packed_text("namespace"));
}

TEST(RecordBuffer, RarePartsReadBackWithAndWithoutEachOther) {
  // A record keeps its hash as bytes only when it is 64 lower-case digits
  // and its type as a number only for a known name; the end of validity
  // and the superseding hash are there only when given. Every mix must
  // read back as given, and a part changed afterwards must leave the
  // others (and the record it was copied from) as they were.
  const std::string lower = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string hash;
    std::string type;
    std::string ns;
    std::optional<int64_t> valid_to;
    std::optional<std::string> superseded_by;
    bool as_digest;
  } cases[] = {
      {lower, "fact", "shared", std::nullopt, std::nullopt, true},
      {lower, "recommendation", "tessor", INT64_MIN, lower, true},
      {upper, "observation", "", INT64_MAX, std::nullopt, false},
      {lower.substr(0, 63) + "g", "skill", "n", std::nullopt, "", false},
      {lower + "0", "a type of its own", std::string("a\0b", 3), 0, upper, false},
      {"h1", "", "n", -1, "h2", false},
      {"", "tool", "", std::nullopt, std::nullopt, false},
  };
  const JsonMap fields = {{"namespace", "the field's own"}, {"n", 1}};
  for (const auto& c : cases) {
    GrainRecord r = make_record(c.hash, c.type, c.ns, -5, fields, c.superseded_by);
    if (c.valid_to) r.set_valid_to_ms(c.valid_to);
    const std::string what = c.hash + " " + c.type;
    EXPECT_EQ(r.hash(), c.hash) << what;
    EXPECT_EQ(r.digest() != nullptr, c.as_digest) << what;
    EXPECT_EQ(r.grain_type(), c.type) << what;
    EXPECT_EQ(r.namespace_().view(), c.ns) << what;
    EXPECT_EQ(r.created_at_ms(), -5) << what;
    EXPECT_EQ(r.valid_to_ms(), c.valid_to) << what;
    EXPECT_EQ(r.superseded_by().has_value(), c.superseded_by.has_value()) << what;
    if (c.superseded_by) {
      EXPECT_EQ(r.superseded_by(), *c.superseded_by) << what;
    }
    EXPECT_EQ(r.fields().to_map(), fields) << what;

    GrainRecord changed = r;
    changed.set_valid_to_ms(std::nullopt);
    changed.set_superseded_by("s");
    changed.set_created_at_ms(9);
    EXPECT_FALSE(changed.valid_to_ms()) << what;
    EXPECT_EQ(changed.superseded_by(), "s") << what;
    EXPECT_EQ(changed.created_at_ms(), 9) << what;
    EXPECT_EQ(changed.hash(), c.hash) << what;
    EXPECT_EQ(changed.grain_type(), c.type) << what;
    EXPECT_EQ(changed.namespace_().view(), c.ns) << what;
    EXPECT_EQ(changed.fields().to_map(), fields) << what;
    EXPECT_EQ(r.valid_to_ms(), c.valid_to) << what;
    EXPECT_EQ(r.created_at_ms(), -5) << what;
    changed.set_created_at_ms(-5);
    changed.set_valid_to_ms(c.valid_to);
    if (c.superseded_by) changed.set_superseded_by(*c.superseded_by);
    else changed.set_superseded_by(std::nullopt);
    EXPECT_EQ(changed, r) << what;
  }
  // A record made of nothing reads as empty, and takes a part all the same.
  GrainRecord empty;
  EXPECT_EQ(empty.hash(), "");
  EXPECT_FALSE(empty.grain_type());
  EXPECT_TRUE(empty.fields().empty());
  empty.set_valid_to_ms(3);
  EXPECT_EQ(empty.valid_to_ms(), 3);
  EXPECT_EQ(empty.hash(), "");
}

}  // namespace
}  // namespace tessor
