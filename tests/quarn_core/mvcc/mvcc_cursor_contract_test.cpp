// The cursor contract, run against the plain B-tree cursor and against the
// merged cursor over an empty version store: both must walk, seek, count
// and read a table and its index alike, with every page read left pending
// once.
#include <gtest/gtest.h>

#include "tests/quarn_core/mvcc/mvcc_cursor_fixture.h"

namespace mvcc_cursor_test {
namespace {

Rows contract_rows() {
  Rows rows;
  // Two hundred rows with repeated v values and texts long enough for a
  // B-tree of several levels on 1024-byte pages.
  for (int64_t id = 1; id <= 400; id += 2) {
    rows[id] = RowVal{(id * 7) % 23, std::string(static_cast<size_t>(10 + id % 13), static_cast<char>('a' + id % 26))};
  }
  return rows;
}

struct BTreeKind {
  using Cursor = storage::BTreeCursor;
  static std::unique_ptr<Cursor> open(Fixture& f, bool index) { return f.btree(index); }
};
struct MvccKind {
  using Cursor = MvccLazyCursor;
  static std::unique_ptr<Cursor> open(Fixture& f, bool index) {
    const uint64_t tx = f.txs->begin();
    return f.mvcc(tx, index);
  }
};

template <class Kind>
class CursorContract : public ::testing::Test {
 protected:
  Rows rows = contract_rows();
  Fixture f{rows, /*delayed=*/true, /*cache_pages=*/16};
};
using Kinds = ::testing::Types<BTreeKind, MvccKind>;
TYPED_TEST_SUITE(CursorContract, Kinds);

TYPED_TEST(CursorContract, ScansBothTreesInBothDirections) {
  for (bool index : {false, true}) {
    for (bool backward : {false, true}) {
      auto c = TypeParam::open(this->f, index);
      EXPECT_EQ(scan(this->f, *c, index, backward), expected_scan(this->rows, index, backward))
          << "index " << index << " backward " << backward;
      // Past the end the cursor stays there.
      auto again = this->f.run([&] { return backward ? c->prev() : c->next(); });
      ASSERT_TRUE(again);
      EXPECT_FALSE(c->has_record());
    }
  }
  EXPECT_GT(this->f.suspensions, 0u);
}

TYPED_TEST(CursorContract, CountsAndFlags) {
  for (bool index : {false, true}) {
    auto c = TypeParam::open(this->f, index);
    EXPECT_TRUE(c->is_empty());
    EXPECT_FALSE(c->has_record());
    EXPECT_TRUE(c->has_rowid());
    auto n = this->f.run([&] { return c->count(); });
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(n->value(), this->rows.size());
    ASSERT_TRUE(this->f.run([&] { return c->rewind(); }));
    ASSERT_TRUE(c->has_record());
    EXPECT_FALSE(c->is_empty());
    // The null row: nothing to read, and the cursor has not moved.
    c->set_null_flag(true);
    EXPECT_TRUE(c->get_null_flag());
    if constexpr (std::is_same_v<TypeParam, MvccKind>) {
      EXPECT_EQ(this->f.run([&] { return c->record(); })->value(), nullptr);
      EXPECT_FALSE(this->f.run([&] { return c->rowid(); })->value());
    }
    c->set_null_flag(false);
    EXPECT_EQ(current(this->f, *c, index), expected_scan(this->rows, index, false).front());
  }
}

TYPED_TEST(CursorContract, SeeksTableByRowidWithEveryOperator) {
  auto c = TypeParam::open(this->f, false);
  check_table_seeks(this->f, *c, this->rows, {-5, 0, 1, 2, 3, 200, 201, 202, 399, 400, 1000});
}

TYPED_TEST(CursorContract, SeeksIndexByKeyPrefixWithEveryOperator) {
  auto c = TypeParam::open(this->f, true);
  std::vector<std::pair<IndexEntry, size_t>> keys;
  for (int64_t v : {-1, 0, 5, 11, 22, 23}) keys.push_back({IndexEntry{v, "", 0}, 1});
  // Full entries and two-column prefixes of rows that exist, and keys
  // between them.
  for (int64_t id : {1, 77, 399}) {
    const RowVal& r = this->rows.at(id);
    keys.push_back({IndexEntry{r.v, r.s, id}, 3});
    keys.push_back({IndexEntry{r.v, r.s, id + 1}, 3});
    keys.push_back({IndexEntry{r.v, r.s, 0}, 2});
    keys.push_back({IndexEntry{r.v, r.s + "z", 0}, 2});
  }
  check_index_seeks(this->f, *c, this->rows, keys);
}

TYPED_TEST(CursorContract, SeekToLastAndSeekEnd) {
  auto c = TypeParam::open(this->f, false);
  ASSERT_TRUE(this->f.run([&] { return c->seek_to_last(); }));
  EXPECT_EQ(current(this->f, *c, false), expected_scan(this->rows, false, true).front());
  ASSERT_TRUE(this->f.run([&] { return c->seek_end(); }));
}

}  // namespace
}  // namespace mvcc_cursor_test
