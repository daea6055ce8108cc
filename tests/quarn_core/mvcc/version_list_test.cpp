// The chain's inline-first list against a vector doing the same, over the
// moves between its own slots and a heap block; every element it made is
// destroyed exactly once.
#include "quarn_core/mvcc/database/version_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_core::mvcc::database {
namespace {

// Counts live elements; a moved-from one keeps counting until destroyed.
struct Tracked {
  static inline int live = 0;
  int value = 0;
  std::string payload;  // on the heap: a slot moved or destroyed twice shows
  explicit Tracked(int v) : value(v), payload(40, static_cast<char>('a' + v % 26)) { ++live; }
  Tracked(const Tracked& o) : value(o.value), payload(o.payload) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value), payload(std::move(o.payload)) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --live; }
};

using List = InlineFirstList<Tracked, 2>;

std::vector<int> values(const List& l) {
  std::vector<int> out;
  for (const Tracked& t : l) {
    EXPECT_EQ(t.payload, std::string(40, static_cast<char>('a' + t.value % 26)));
    out.push_back(t.value);
  }
  return out;
}

TEST(InlineFirstList, FollowsAVectorAcrossItsOwnSlotsAndTheHeap) {
  // Each step: insert `value` at `at` (-1: append), or erase [at, at + n).
  struct Step {
    char op;
    int at, value;
  };
  const std::vector<std::vector<Step>> scripts = {
      {{'i', -1, 1}, {'i', -1, 2}},                                        // fills the slots
      {{'i', -1, 1}, {'i', -1, 2}, {'i', -1, 3}, {'i', -1, 4}, {'i', -1, 5}},  // grows twice on the heap
      {{'i', -1, 1}, {'i', 0, 2}, {'i', 1, 3}, {'i', 0, 4}},               // inserts before, across the spill
      {{'i', -1, 1}, {'i', -1, 2}, {'i', -1, 3}, {'e', 1, 1}, {'s', 0, 0}},    // back into the slots
      {{'i', -1, 1}, {'i', -1, 2}, {'i', -1, 3}, {'e', 0, 3}, {'s', 0, 0}, {'i', -1, 6}},
      {{'i', -1, 1}, {'i', -1, 2}, {'i', -1, 3}, {'s', 0, 0}, {'f', 0, 2}},  // three stay on the heap
  };
  for (size_t n = 0; n < scripts.size(); ++n) {
    SCOPED_TRACE(n);
    {
      List l;
      std::vector<int> model;
      for (const Step& s : scripts[n]) {
        if (s.op == 'i') {
          const size_t at = s.at < 0 ? l.size() : static_cast<size_t>(s.at);
          l.insert(l.begin() + at, Tracked(s.value));
          model.insert(model.begin() + static_cast<ptrdiff_t>(at), s.value);
        } else if (s.op == 'e') {
          l.erase(l.begin() + s.at, l.begin() + s.at + s.value);
          model.erase(model.begin() + s.at, model.begin() + s.at + s.value);
        } else if (s.op == 's') {
          const bool fits = l.size() <= 2;
          l.shrink_to_inline();
          if (fits) {
            EXPECT_EQ(l.capacity(), 2u);
          }
        } else {
          erase_if(l, [&](const Tracked& t) { return t.value == s.value; });
          std::erase(model, s.value);
        }
        ASSERT_EQ(values(l), model);
        ASSERT_GE(l.capacity(), l.size());
      }
      // Copies and moves keep the values, from the slots or the heap.
      List copy = l;
      EXPECT_EQ(values(copy), model);
      List moved = std::move(copy);
      EXPECT_EQ(values(moved), model);
      EXPECT_TRUE(copy.empty());
      List other{Tracked(7)};
      other.swap(moved);
      EXPECT_EQ(values(other), model);
      EXPECT_EQ(values(moved), std::vector<int>{7});
      moved = other;
      EXPECT_EQ(values(moved), model);
      EXPECT_EQ(Tracked::live, static_cast<int>(3 * model.size()));
    }
    EXPECT_EQ(Tracked::live, 0);
  }
}

}  // namespace
}  // namespace quarn_core::mvcc::database
