// A record's fields behave as the ordered map they replace: key order,
// one value per key, which of a repeated key's values is kept, and the
// lookups analyzers make.
#include "tessor/src/field_map.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessor {
namespace {

std::vector<std::string> keys_of(const FieldMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(FieldMap, BuiltFromAnyOrderKeepsKeyOrderAndTheChosenRepeat) {
  struct Case {
    const char* name;
    FieldMap::Entries entries;
    JsonMap want;
  } cases[] = {
      {"empty", {}, {}},
      {"sorted", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
      {"reversed", {{"z", 1}, {"m", 2}, {"a", 3}}, {{"a", 3}, {"m", 2}, {"z", 1}}},
      // The decoder assigns member after member: the last value stays.
      {"repeat keeps the last", {{"s", 1}, {"a", 0}, {"s", 2}, {"s", 3}}, {{"a", 0}, {"s", 3}}},
      {"bytewise, not by locale", {{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"", 4}}, {{"", 4}, {"B", 2}, {"b", 1}, {"\xc3\xa9", 3}}},
  };
  for (auto& c : cases) {
    const FieldMap m = FieldMap::from_entries(c.entries);
    EXPECT_EQ(m, FieldMap(c.want)) << c.name;
    EXPECT_EQ(m.to_map(), c.want) << c.name;
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; }))
        << c.name;
  }
  // Short lists and long ones are sorted by different means: both keep the
  // last of a repeated key. Keys descend, each given twice, the second value
  // the one that stays.
  for (size_t n : {3u, 31u, 32u, 33u, 100u}) {
    FieldMap::Entries entries;
    JsonMap want;
    for (size_t i = n; i-- > 0;) {
      const std::string key = "k" + std::to_string(1000 + i);
      entries.emplace_back(key, Json(-1));
      want[key] = static_cast<uint64_t>(i);
    }
    for (size_t i = 0; i < n; ++i) entries.emplace_back("k" + std::to_string(1000 + i), Json(static_cast<uint64_t>(i)));
    EXPECT_EQ(FieldMap::from_entries(std::move(entries)).to_map(), want) << n;
  }
  // A braced list reads like the map's: the first of a repeated key stays.
  const FieldMap listed = {{"k", 1}, {"a", 2}, {"k", 3}};
  EXPECT_EQ(listed.to_map(), (JsonMap{{"k", 1}, {"a", 2}, {"k", 3}}));
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"a", "k"}));
}

TEST(FieldMap, LookupsAndInserts) {
  FieldMap m = JsonMap{{"object", "x"}, {"subject", "ada"}};
  ASSERT_NE(m.find("subject"), m.end());
  EXPECT_EQ(m.find("subject")->second, "ada");
  EXPECT_EQ(m.find("subjec"), m.end());
  EXPECT_EQ(m.find("subjects"), m.end());
  EXPECT_EQ(m.find(""), m.end());
  EXPECT_TRUE(m.contains("object"));
  EXPECT_EQ(m.at("object"), "x");
  EXPECT_THROW((void)m.at("nothing"), std::out_of_range);

  // Inserts land in key order; assigning an existing key replaces it.
  m["confidence"] = 0.5;
  m["zeta"] = true;
  m.insert_or_assign("object", "y");
  m["subject"];  // an existing key is left as it is
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"confidence", "object", "subject", "zeta"}));
  EXPECT_EQ(m.at("object"), "y");
  EXPECT_EQ(m.at("subject"), "ada");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(m["new"].is_null());
  EXPECT_FALSE(FieldMap().contains("new"));
}

TEST(FieldMap, MovedFromAMapKeepsEveryMember) {
  JsonMap src = {{"b", {1, 2}}, {"a", {{"x", "y"}}}, {"c", nullptr}};
  const JsonMap copy = src;
  const FieldMap m(std::move(src));
  EXPECT_EQ(m.to_map(), copy);
  EXPECT_EQ(m, FieldMap(copy));
  EXPECT_NE(m, FieldMap(JsonMap{{"b", {1, 2}}}));
}

}  // namespace
}  // namespace tessor
