// Index keys of the version store: the order of the B-tree of the same
// index (checked against indexes the sqlite3 command built), prefix and
// NULL tests, bounds, and damaged key records.
#include "quarn_core/mvcc/database/sortable_index_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace {
using namespace quarn_core;
using namespace quarn_core::mvcc::database;

// An empty `{}` column stands for the defaults, which the cases below rely on being ascending with
// case counted. With has_rowid the rowid follows the columns, so a one-column index takes keys of
// two values.
std::shared_ptr<const IndexInfo> info_of(std::vector<IndexColumnKey> cols, bool has_rowid) {
  return std::make_shared<const IndexInfo>(IndexInfo::from_columns(cols, has_rowid, false));
}

// The constructor takes the record as it is; damaged or too short records are refused by create,
// which the later tests call.
SortableIndexKey key(std::vector<Value> values, std::shared_ptr<const IndexInfo> info) {
  auto rec = ImmutableRecord::from_values(values);
  EXPECT_TRUE(rec);
  return SortableIndexKey(std::move(*rec), std::move(info));
}

// A failed comparison is reported by the EXPECT and then counts as equivalent, so the caller can
// go on. Where kEq is the wanted answer, that EXPECT is what makes the error show.
std::weak_ordering cmp(const SortableIndexKey& a, const SortableIndexKey& b) {
  auto c = a.compare(b);
  EXPECT_TRUE(c) << c.error().debug();
  return c.value_or(std::weak_ordering::equivalent);
}

constexpr auto kLess = std::weak_ordering::less;
constexpr auto kEq = std::weak_ordering::equivalent;
constexpr auto kGreater = std::weak_ordering::greater;

TEST(SortableIndexKey, ColumnOrders) {
  auto asc = info_of({{}}, true);
  auto desc = info_of({{SortOrder::Desc, std::nullopt}}, true);
  auto nocase = info_of({{SortOrder::Asc, CollationSeq::nocase()}}, true);
  // The UTF-8 bytes C3 A4 are an a with umlaut. Compared bytewise, C3 comes after 'b' (62) and the
  // case would give kGreater; German rules put the letter beside 'a', hence kLess.
  auto de = CollationSeq::new_("de-DE");
  ASSERT_TRUE(de);
  auto locale = info_of({{SortOrder::Asc, *de}}, true);
  // a0 and a1 are the column value and rowid of the first key, b0 and b1 those of the second.
  struct Case {
    const char* what;
    std::shared_ptr<const IndexInfo> info;
    Value a0, a1, b0, b1;
    std::weak_ordering expect;
  };
  // The rowids are mostly equal so that the column alone decides. In the case of 2.5 against 2,
  // cutting the real to an integer would tie both the columns and the rowids and give kEq instead
  // of kGreater. Under desc the order flag covers the column but not the rowid: (3, 1) still comes
  // before (3, 2).
  std::vector<Case> cases = {
      {"rowid breaks ties", asc, Value::integer(5), Value::integer(1), Value::integer(5), Value::integer(2), kLess},
      {"integers before texts", asc, Value::integer(9), Value::integer(1), Value::text("1"), Value::integer(0), kLess},
      {"NULL first ascending", asc, Value::null(), Value::integer(9), Value::integer(-100), Value::integer(1), kLess},
      {"reals and integers exactly", asc, Value::real(2.5), Value::integer(1), Value::integer(2), Value::integer(1),
       kGreater},
      {"texts before blobs", asc, Value::text("zz"), Value::integer(1), Value::blob(std::vector<uint8_t>{0}),
       Value::integer(1), kLess},
      {"greater first descending", desc, Value::integer(9), Value::integer(1), Value::integer(3), Value::integer(1),
       kLess},
      {"NULL last descending", desc, Value::null(), Value::integer(1), Value::integer(-100), Value::integer(1),
       kGreater},
      {"rowid ascending under a descending column", desc, Value::integer(3), Value::integer(1), Value::integer(3),
       Value::integer(2), kLess},
      {"case ignored under NOCASE", nocase, Value::text("ABC"), Value::integer(1), Value::text("abc"),
       Value::integer(1), kEq},
      {"case counts under BINARY", asc, Value::text("ABC"), Value::integer(1), Value::text("abc"), Value::integer(1),
       kLess},
      {"a locale collation", locale, Value::text("\xC3\xA4"), Value::integer(1), Value::text("b"), Value::integer(1),
       kLess},
  };
  for (const Case& c : cases) {
    auto a = key({c.a0, c.a1}, c.info);
    auto b = key({c.b0, c.b1}, c.info);
    EXPECT_EQ(cmp(a, b), c.expect) << c.what;
    // `0 <=> x` turns an ordering round: less becomes greater and equivalent stays, so swapping
    // the operands has to give the mirrored answer.
    EXPECT_EQ(cmp(b, a), 0 <=> c.expect) << c.what << " (reversed)";
  }
}

TEST(SortableIndexKey, SeekKeysCompareOnTheirPrefix) {
  auto stored = info_of({{}, {}}, true);
  // A copy, because num_cols is about to change and the stored keys must keep their full
  // description.
  auto seek_info = std::make_shared<IndexInfo>(*stored);
  seek_info->num_cols = 1;
  auto seek = key({Value::integer(4)}, seek_info);
  // The comparison stops after the one column the seek key has: (4) equals (4, 'x', 9) whatever
  // follows the 4, and the same holds with the operands swapped.
  EXPECT_EQ(cmp(seek, key({Value::integer(4), Value::text("x"), Value::integer(9)}, stored)), kEq);
  EXPECT_EQ(cmp(seek, key({Value::integer(5), Value::text("x"), Value::integer(9)}, stored)), kLess);
  EXPECT_EQ(cmp(key({Value::integer(4), Value::text("x"), Value::integer(9)}, stored), seek), kEq);
}

TEST(SortableIndexKey, PrefixAndNullTests) {
  auto nocase = info_of({{SortOrder::Asc, CollationSeq::nocase()}, {}}, true);
  auto a = key({Value::text("Bob"), Value::integer(1), Value::integer(10)}, nocase);
  auto b = key({Value::text("BOB"), Value::integer(1), Value::integer(11)}, nocase);
  auto c = key({Value::text("bob"), Value::integer(2), Value::integer(12)}, nocase);
  // 'Bob' and 'BOB' are equal under NOCASE and the second column is 1 in both; a third column
  // brings in rowids 10 and 11, which differ.
  EXPECT_TRUE(*a.matches_prefix(b, 2));
  EXPECT_FALSE(*a.matches_prefix(b, 3)) << "the rowids differ";
  EXPECT_FALSE(*a.matches_prefix(c, 2));
  EXPECT_TRUE(*a.matches_prefix(c, 1));
  // A prefix of no columns matches whatever the keys hold.
  EXPECT_TRUE(*a.matches_prefix(c, 0));
  // Asking for more columns than the keys have is answered with false, not with an error.
  EXPECT_FALSE(*a.matches_prefix(b, 4)) << "longer than either key";

  auto with_null = key({Value::integer(1), Value::null(), Value::integer(3)}, nocase);
  // The argument is how many leading columns to look at, not a column's position. The NULL is the
  // second value, so a count of 1 misses it and a count of 2 finds it.
  EXPECT_FALSE(*with_null.contains_null(0));
  EXPECT_FALSE(*with_null.contains_null(1));
  EXPECT_TRUE(*with_null.contains_null(2));
  // A count beyond the three values stops at the end of the key.
  EXPECT_FALSE(*a.contains_null(9));
}

TEST(SortableIndexKey, UpperBounds) {
  auto info = info_of({{}}, true);
  auto k = key({Value::integer(5), Value::integer(1)}, info);
  auto below = key({Value::integer(4), Value::integer(1)}, info);
  // The same key stands on both sides, which is where Excluded and Included part: the first wants
  // strictly less, the second accepts equal.
  EXPECT_FALSE(*below_upper_bound(IndexBoundKind::Excluded, &k, k));
  EXPECT_TRUE(*below_upper_bound(IndexBoundKind::Included, &k, k));
  EXPECT_TRUE(*below_upper_bound(IndexBoundKind::Excluded, &k, below));
  EXPECT_FALSE(*below_upper_bound(IndexBoundKind::Included, &below, k));
  // Unbounded has no key to compare with, so the bound pointer may be null.
  EXPECT_TRUE(*below_upper_bound(IndexBoundKind::Unbounded, nullptr, k));
}

TEST(SortableIndexKey, DamagedRecordsAreErrors) {
  auto info = info_of({{}}, true);
  auto good = key({Value::integer(1), Value::integer(2)}, info);
  struct Case {
    std::vector<uint8_t> payload;
    const char* message;  // nullptr: any Corrupt error
  };
  // The first byte is the header size as a varint. 0x80 announces another byte that is not there;
  // 9 is more than the three bytes present; 0 does not even cover its own byte. In {3, 0x81, 0x81}
  // the header fits, but the serial type's varint runs off its end.
  std::vector<Case> cases = {
      {{}, "Invalid varint"},
      {{0x80}, "Invalid varint"},
      {{0x09, 1, 1}, "Payload too small for indicated header size"},
      {{0x00, 1}, "Payload too small for indicated header size"},
      {{0x03, 0x81, 0x81}, "Invalid varint"},
      {{0x03, 0x06, 0x01, 1, 2}, nullptr},  // an 8-byte integer with 2 bytes of body
      {{0x03, 0x21, 0x01, 'a'}, nullptr},   // a 10-byte text with 1 byte of body
  };
  for (const Case& c : cases) {
    SortableIndexKey bad(ImmutableRecord::from_payload(c.payload), info);
    // Both directions are tried because the damaged record may be on either side, and the error
    // has to be the same.
    for (auto r : {bad.compare(good), good.compare(bad)}) {
      ASSERT_FALSE(r) << "payload of " << c.payload.size() << " bytes";
      EXPECT_TRUE(r.error().is(TolveError::Kind::Corrupt)) << r.error().debug();
      if (c.message) {
        EXPECT_EQ(r.error().text(), c.message);
      }
    }
    auto created = SortableIndexKey::create(ImmutableRecord::from_payload(c.payload), info);
    EXPECT_FALSE(created);
  }
  // Too few columns for the key description.
  auto short_key = SortableIndexKey::create(*ImmutableRecord::from_values(std::vector<Value>{Value::integer(1)}), info);
  // The record itself is well formed but has one value where the index needs a column and a rowid,
  // so the error is InternalError and not Corrupt.
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(short_key.error().is(TolveError::Kind::InternalError));
}

TEST(SortableIndexKey, RandomBytesNeverReadPastThePayload) {
  // Under AddressSanitizer every payload is an exactly sized heap block.
  auto info = info_of({{}, {SortOrder::Desc, CollationSeq::nocase()}}, true);
  auto good = key({Value::text("m"), Value::integer(3), Value::integer(4)}, info);
  // A fixed seed makes a failing payload come back on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes(rng() % 12);
    // About a quarter of the bytes are held below 0x90, which makes small header sizes and serial
    // types more frequent, so more payloads get past the first checks.
    for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 0x90 : rng());
    // The results below are dropped: a value or an error will do, as long as no call reads outside
    // the payload.
    SortableIndexKey k(ImmutableRecord::from_payload(bytes), info);
    (void)k.compare(good);
    (void)good.compare(k);
    (void)k.matches_prefix(good, 3);
    (void)k.contains_null(3);
    (void)k.debug();
  }
}

// Indexes the sqlite3 command builds, read in B-tree order, come out sorted
// under compare: strictly, since each entry ends with its rowid.
TEST(SortableIndexKey, OrderMatchesTheBTreesOfSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  const std::string path = quarn_test::temp_db_path("mvcc_index_order");
  // A file left by an earlier run would make CREATE TABLE fail.
  std::remove(path.c_str());
  // The values repeat with different periods, so ties in the first column are common. Rows 1 and 8
  // have b = 'aB1' and 'Ab1', equal under NOCASE, and then c decides: -14 before -13.
  auto out = quarn_test::sqlite3_lines(R"(
CREATE TABLE t(a, b, c);
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<600)
INSERT INTO t SELECT
  CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i % 17 WHEN 2 THEN (i % 13) + 0.5 WHEN 3 THEN printf('T%d', i % 11)
             WHEN 4 THEN printf('t%d', i % 11) ELSE randomblob(i % 3) END,
  CASE WHEN i % 5 = 0 THEN NULL WHEN i % 2 = 0 THEN printf('Ab%d', i % 7) ELSE printf('aB%d', i % 7) END,
  (i * 7919) % 41 - 20
FROM s;
CREATE INDEX i_mixed ON t(a, b DESC);
CREATE INDEX i_nocase ON t(b COLLATE NOCASE, c);
CREATE INDEX i_desc ON t(c DESC, a COLLATE NOCASE DESC);
)",
                                       path);
  // These statements print nothing on success, so a line of output is an error message.
  ASSERT_TRUE(out.empty()) << out.front();
  auto db = quarn_test::open_db(path);
  ASSERT_TRUE(db) << db.error().debug();
  std::map<std::string, int64_t> roots;
  for (const auto& line : quarn_test::sqlite3_lines("SELECT name || '|' || rootpage FROM sqlite_schema;", path)) {
    auto bar = line.find('|');
    roots[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
  }
  struct Index {
    const char* name;
    std::vector<IndexColumnKey> cols;
  };
  // These columns have to mirror the CREATE INDEX statements above, order and collation included.
  std::vector<Index> indexes = {
      {"i_mixed", {{}, {SortOrder::Desc, std::nullopt}}},
      {"i_nocase", {{SortOrder::Asc, CollationSeq::nocase()}, {}}},
      {"i_desc", {{SortOrder::Desc, std::nullopt}, {SortOrder::Desc, CollationSeq::nocase()}}},
  };
  for (const Index& index : indexes) {
    auto info = info_of(index.cols, true);
    auto cursor = storage::BTreeCursor::new_index(db->pager, roots.at(index.name),
                                                  std::make_shared<IndexInfo>(*info));
    ASSERT_TRUE(cursor);
    auto& c = **cursor;
    ASSERT_TRUE(quarn_test::block(*db->io, [&] { return c.rewind(); }));
    std::vector<SharedIndexKey> keys;
    while (c.has_record()) {
      auto rec = quarn_test::block(*db->io, [&] { return c.record(); });
      ASSERT_TRUE(rec);
      auto k = SortableIndexKey::create(*rec->value(), info);
      ASSERT_TRUE(k) << k.error().debug();
      keys.push_back(*k);
      ASSERT_TRUE(quarn_test::block(*db->io, [&] { return c.next(); }));
    }
    // An index has one entry per row, NULLs included. Without this count, a cursor that stopped
    // early would pass the order check below.
    ASSERT_EQ(keys.size(), 600u) << index.name;
    for (size_t i = 1; i < keys.size(); ++i)
      ASSERT_EQ(cmp(*keys[i - 1], *keys[i]), kLess)
          << index.name << " entry " << i << ": " << keys[i - 1]->debug() << " then " << keys[i]->debug();
  }
  std::remove(path.c_str());
}

}  // namespace
