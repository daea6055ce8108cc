#include "orrindb-store/src/text_id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using orrindb_store::TextIdMap;

std::map<std::string, int64_t> entries(const TextIdMap& m) {
  std::map<std::string, int64_t> out;
  m.for_each([&](std::string_view text, int64_t id) { out.emplace(text, id); });
  return out;
}

// Adds, reassignments, erasures and marks in random order against a plain
// map: erasing out of the middle of a probe run and growing the probe table
// must leave every text findable with its own id, and nothing else
// findable. Some ids do not fit the 31 bits held beside a text (negative
// ones, 2^31 - 1 and up) and live aside: they must follow their text
// through reassignment and erasure. A mark, held in the bit beside them,
// stays through reassignment, goes with erasure and changes no id. The probe table is any length, not a power of
// two: a map grown from empty and maps reserved for a cache generation's
// limit (the store reserves 8,192) take different lengths and wrap at
// different slots.
class TextIdMapRun : public testing::TestWithParam<size_t> {};

TEST_P(TextIdMapRun, AgreesWithAPlainMapThroughAddsAndErasures) {
  std::mt19937 rng(11);
  TextIdMap m;
  if (GetParam() > 0) m.reserve(GetParam());
  std::map<std::string, int64_t> want;
  std::set<std::string> marked;
  // Few distinct texts, so that erased ones come back; the empty text, one
  // longer than a text block's share and some whose length takes two or
  // three bytes to write among them.
  auto text = [&] {
    const unsigned k = rng() % 3000;
    if (k == 0) return std::string();
    if (k == 1) return std::string(40000, 'x');
    if (k < 20) return std::string(100 + 10 * k, static_cast<char>('a' + k));
    return "t" + std::to_string(k);
  };
  const int64_t wide[] = {INT64_MIN,           -1, int64_t{INT32_MAX} - 1, int64_t{INT32_MAX}, int64_t{INT32_MAX} + 1,
                          int64_t{UINT32_MAX}, int64_t{1} << 40,       INT64_MAX};
  for (int step = 0; step < 60000; ++step) {
    const std::string t = text();
    const int64_t id = rng() % 8 == 0 ? wide[rng() % std::size(wide)] : static_cast<int64_t>(rng() % 1000000);
    switch (rng() % 5) {
      case 0:
      case 1: EXPECT_EQ(m.emplace(t, id), want.emplace(t, id).second); break;
      case 2:
        m.insert_or_assign(t, id);
        want[t] = id;
        break;
      case 3:
        m.erase(t);
        want.erase(t);
        marked.erase(t);
        break;
      case 4: {
        auto it = want.find(t);
        ASSERT_EQ(m.find_marking(t), it == want.end() ? std::nullopt : std::optional(it->second)) << t;
        if (it != want.end()) marked.insert(t);
        break;
      }
    }
    ASSERT_EQ(m.size(), want.size());
    ASSERT_EQ(m.marked(), marked.size());
    const std::string probe = text();
    auto it = want.find(probe);
    ASSERT_EQ(m.find(probe), it == want.end() ? std::nullopt : std::optional(it->second)) << probe << " at " << step;
  }
  EXPECT_EQ(entries(m), want);
  std::set<std::string> marks;
  m.for_each_marked([&](std::string_view t, int64_t, bool is_marked) {
    if (is_marked) marks.emplace(t);
  });
  EXPECT_EQ(marks, marked);
  for (const auto& [t, id] : want) m.erase(t);
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains("t1"));
  EXPECT_TRUE(m.emplace("t1", 7));
  EXPECT_EQ(m.find("t1"), 7);
}

// The texts emplace_held hands out are the map's own copies, and the places
// emplace_place hands out name them, which the store's write road keeps
// instead of strings of its own while a batch is written: they must keep
// their bytes while the probe table grows, text blocks are added, texts are
// erased and added again and the map moves; a place keeps its text's id
// while the text is held (a wide one too).
TEST(TextIdMap, HeldTextsStayPutThroughGrowthErasureAndMove) {
  TextIdMap m;
  std::vector<std::pair<std::string_view, std::string>> held;
  std::vector<std::pair<TextIdMap::Place, std::string>> places;
  auto add = [&](const std::string& t, int64_t id) {
    auto v = m.emplace_held(t, id);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, t);
    EXPECT_NE(static_cast<const void*>(v->data()), static_cast<const void*>(t.data()));
    held.emplace_back(*v, t);
  };
  auto add_place = [&](const std::string& t, int64_t id) {
    const TextIdMap::Place at = m.emplace_place(t, id);
    ASSERT_NE(at, TextIdMap::kNoPlace);
    EXPECT_EQ(m.text_at(at), t);
    places.emplace_back(at, t);
  };
  // Enough to take several text blocks and probe-table growths; one text
  // longer than a block.
  for (int i = 0; i < 20000; ++i) add("token " + std::to_string(i), i);
  add(std::string(40000, 'z'), 1);
  for (int i = 0; i < 3000; ++i) add_place("place " + std::to_string(i), i % 3 == 0 ? int64_t{1} << 40 : i);
  add_place(std::string(3000, 'p'), -5);
  // A text held already: its copy, and its id kept.
  const auto again = m.emplace_held("token 7", 99);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), held[7].first.data());
  EXPECT_EQ(m.find("token 7"), 7);
  EXPECT_EQ(m.emplace_place("place 5", 99), places[5].first);
  EXPECT_EQ(m.find("place 5"), 5);
  for (int i = 0; i < 20000; i += 2) m.erase("token " + std::to_string(i));
  for (int i = 0; i < 20000; i += 4) add("token " + std::to_string(i), -i);
  for (int i = 0; i < 3000; i += 2) m.erase("place " + std::to_string(i));
  TextIdMap moved = std::move(m);
  for (const auto& [view, text] : held) ASSERT_EQ(view, text);
  for (size_t i = 0; i < places.size(); ++i) {
    const auto& [at, text] = places[i];
    ASSERT_EQ(moved.text_at(at), text);
    if (i % 2 == 1 || i + 1 == places.size()) {
      EXPECT_EQ(moved.id_at_place(at), moved.find(text)) << text;
    }
  }
  EXPECT_EQ(moved.id_at_place(places.back().first), -5);
  EXPECT_EQ(moved.id_at_place(places[3].first), int64_t{1} << 40);
  EXPECT_EQ(moved.find("token 4"), -4);
  EXPECT_EQ(moved.find("token 2"), std::nullopt);
}

// The map holds about what its texts and ids take: a few texts take a small
// block, not a large one, a generation's worth of terms fills its blocks
// with little left over and a probe table grown by need, and an older
// generation's table shrinks to what it holds with every text still found.
TEST(TextIdMap, HoldsRoomForWhatItHolds) {
  TextIdMap few;
  EXPECT_EQ(few.bytes(), 0u);
  for (const char* t : {"shared", "user-1", "prefers"}) few.emplace(t, 1);
  EXPECT_LE(few.bytes(), 4096u);
  for (const size_t n : {size_t{1000}, size_t{8192}}) {
    SCOPED_TRACE(n);
    TextIdMap m;
    size_t data = 0;  // a length byte, the text and 4 bytes of id each
    for (size_t i = 0; i < n; ++i) {
      const std::string t = "value " + std::to_string(i * 7);
      data += 1 + t.size() + 4;
      m.emplace(t, static_cast<int64_t>(i));
    }
    // The table is at least half full after growing; the blocks lose at
    // most a text's bytes each, and the last one its free end.
    const size_t most_table = 2 * n * sizeof(uint32_t);
    EXPECT_LE(m.bytes(), data + data / 50 + 4096 + most_table);
    const size_t before = m.bytes();
    m.shrink_to_fit();
    EXPECT_LE(m.bytes(), before);
    EXPECT_LE(m.bytes(), data + data / 50 + 4096 + (n + n / 2 + 16) * sizeof(uint32_t));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(m.find("value " + std::to_string(i * 7)), static_cast<int64_t>(i)) << i;
    EXPECT_FALSE(m.contains("value 1"));
    // Still takes more, the table growing again.
    EXPECT_TRUE(m.emplace("value 1", -5));
    EXPECT_EQ(m.find("value 1"), -5);
  }
}

// The filter never denies a text it was given, across the parts it grows
// into, and says yes to few it was not given: the store then looks a new
// term up in the file for nothing.
TEST(TextFilter, HoldsEveryTextAddedAndFewOthers) {
  orrindb_store::TextFilter f;
  EXPECT_TRUE(f.empty());
  EXPECT_FALSE(f.may_hold(""));
  // Past three parts (4,096, 8,192 and 16,384 texts), with the empty text
  // and a long one among them.
  const size_t n = 30000;
  f.add("");
  f.add(std::string(5000, 'q'));
  for (size_t i = 0; i < n; ++i) f.add("value " + std::to_string(i));
  EXPECT_TRUE(f.may_hold(""));
  EXPECT_TRUE(f.may_hold(std::string(5000, 'q')));
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(f.may_hold("value " + std::to_string(i))) << i;
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += f.may_hold("other " + std::to_string(i));
  EXPECT_LT(wrong, n / 10);
}

INSTANTIATE_TEST_SUITE_P(TextIdMap, TextIdMapRun, testing::Values(size_t{0}, size_t{1}, size_t{1000}, size_t{8192}));

}  // namespace
