// The integrity check over files written by sqlite3 and by our own writer,
// and over deliberately damaged copies whose findings are known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "btree_write_test_harness.h"
#include "quarn_core/storage/btree_integrity.h"

namespace btree_write_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
void spit(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<std::string> check(const fs::path& path, const std::vector<int64_t>& roots, size_t max_errors = 100) {
  Db db(path);
  EXPECT_TRUE(db.pager->begin_read_tx());
  auto r = integrity_check(*db.pager, roots, max_errors);
  db.pager->end_read_tx();
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::string> out;
  if (r)
    for (const auto& e : *r) out.push_back(e.to_string());
  return out;
}

// A table of 300 rows in two levels of 512-byte pages with a free list left
// by deleting a third of them.
class DamagedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "d.db";
    sqlite(path,
           "PRAGMA page_size=512; CREATE TABLE t(a, b);"
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)"
           " INSERT INTO t SELECT x, printf('%040d', x) FROM c;"
           "DELETE FROM t WHERE a BETWEEN 100 AND 200;");
    root = roots(path).at("t");
    bytes = slurp(path);
    ps = 512;
  }
  size_t at(uint32_t page) const { return size_t{page - 1} * ps; }
  // The child pointer of interior cell i on page `page`.
  size_t child_ptr_offset(uint32_t page, size_t i) const {
    const size_t hdr = at(page) + (page == 1 ? 100 : 0);
    const size_t cell = bytes[hdr + 12 + 2 * i] << 8 | bytes[hdr + 13 + 2 * i];
    return at(page) + cell;
  }
  TempDir dir;
  fs::path path;
  uint32_t root = 0;
  Bytes bytes;
  size_t ps = 0;
};

TEST_F(DamagedFile, SoundFileHasNoFinding) {
  ASSERT_EQ(bytes[at(root)], 5) << "the fixture needs an interior root";
  ASSERT_NE(get32(bytes, 32), 0u) << "the fixture needs a free list";
  EXPECT_EQ(check(path, {1, root}), std::vector<std::string>{});
}

TEST_F(DamagedFile, PageUsedTwiceIsReportedOnceAndTheOrphanNeverUsed) {
  const uint32_t first = get32(bytes, child_ptr_offset(root, 0));
  const uint32_t second = get32(bytes, child_ptr_offset(root, 1));
  put32(bytes, child_ptr_offset(root, 1), first);
  spit(path, bytes);
  const auto found = check(path, {1, root});
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found.front(), fmt::format("Page {} referenced multiple times (references=[{}, {}], page_category=Normal)",
                                       first, root, root));
  EXPECT_EQ(found.back(), fmt::format("Page {}: never used", second));
  // Walked once, under the second divider: its rows lie below the first.
  for (size_t i = 1; i + 1 < found.size(); ++i) EXPECT_NE(found[i].find("in wrong order"), std::string::npos);
}

// Each finding names the page that reached the page before (the free-list
// trunk, then the root), however many times it is reached.
TEST_F(DamagedFile, EveryLaterReferenceNamesTheOneBefore) {
  const uint32_t trunk = get32(bytes, 32);
  ASSERT_GT(get32(bytes, at(trunk) + 4), 0u) << "the fixture needs a free leaf";
  const uint32_t first = get32(bytes, child_ptr_offset(root, 0));
  put32(bytes, child_ptr_offset(root, 1), first);
  put32(bytes, at(trunk) + 8, first);
  spit(path, bytes);
  std::vector<std::string> twice;
  for (const std::string& f : check(path, {1, root}))
    if (f.find("referenced multiple times") != std::string::npos) twice.push_back(f);
  EXPECT_EQ(twice, (std::vector<std::string>{
                       fmt::format("Page {} referenced multiple times (references=[{}, {}], page_category=Normal)",
                                   first, trunk, root),
                       fmt::format("Page {} referenced multiple times (references=[{}, {}], page_category=Normal)",
                                   first, root, root)}));
}

TEST_F(DamagedFile, CycleBackToTheRootEnds) {
  const uint32_t first = get32(bytes, child_ptr_offset(root, 0));
  put32(bytes, child_ptr_offset(root, 0), root);
  spit(path, bytes);
  EXPECT_EQ(check(path, {1, root}),
            (std::vector<std::string>{
                fmt::format("Page {} referenced multiple times (references=[0, {}], page_category=Normal)", root, root),
                fmt::format("Page {}: never used", first)}));
}

// A damaged cell in the middle of an interior page ends that page's check:
// the children reached before it (those of the cells after it, checked
// first) are still walked, and the others are never used.
TEST_F(DamagedFile, ChildrenReachedBeforeADamagedCellAreStillWalked) {
  const size_t hdr = at(root);
  const size_t cells = bytes[hdr + 3] << 8 | bytes[hdr + 4];
  ASSERT_GE(cells, 6u) << "the fixture needs a wide root";
  const size_t k = cells / 2;
  std::vector<uint32_t> unused;
  for (size_t i = 0; i <= k + 1; ++i) unused.push_back(get32(bytes, child_ptr_offset(root, i)));
  unused.push_back(get32(bytes, hdr + 8));  // the right-most child
  std::sort(unused.begin(), unused.end());
  bytes[hdr + 12 + 2 * k] = 0xff;
  bytes[hdr + 13 + 2 * k] = 0xff;
  spit(path, bytes);
  std::vector<std::string> expected{
      fmt::format("Page {}: not a valid b-tree page: range 65539.. out of bounds for buffer size {}", root, ps)};
  for (const uint32_t page : unused) expected.push_back(fmt::format("Page {}: never used", page));
  EXPECT_EQ(check(path, {1, root}), expected);
}

// Cells of a leaf made to overlap: a pointer moved onto the next cell's
// start (two regions start alike) or into the middle of a cell. The walk
// over the page's regions stops at the first overlap and names it.
TEST_F(DamagedFile, OverlappingCellsAreReported) {
  const uint32_t leaf = get32(bytes, child_ptr_offset(root, 0));
  const size_t hdr = at(leaf);
  auto ptr = [&](size_t i) { return size_t{bytes[hdr + 8 + 2 * i]} << 8 | bytes[hdr + 9 + 2 * i]; };
  const size_t content = size_t{bytes[hdr + 5]} << 8 | bytes[hdr + 6];
  const Bytes sound = bytes;
  for (const int shift : {0, 6}) {
    SCOPED_TRACE(shift);
    bytes = sound;
    const size_t to = ptr(3) + static_cast<size_t>(shift);
    bytes[hdr + 8 + 2 * 2] = static_cast<uint8_t>(to >> 8);
    bytes[hdr + 9 + 2 * 2] = static_cast<uint8_t>(to);
    spit(path, bytes);
    const size_t cell3_end = ptr(3) + 2 + bytes[at(leaf) + ptr(3)];  // one-byte payload size and row id
    const auto found = check(path, {1, root});
    ASSERT_EQ(found.size(), 3u);  // the moved cell's row id is out of order, the gaps do not add up
    EXPECT_EQ(found[1], fmt::format("Page {} cell overlap detected at position={} with previous_end={}. "
                                    "content_area={}, is_free_block=false",
                                    leaf, to, cell3_end, content));
  }
}

TEST_F(DamagedFile, LeakedPageAndWrongFreeCount) {
  const uint32_t pages = get32(bytes, 28);
  const uint32_t free_pages = get32(bytes, 36);
  put32(bytes, 28, pages + 1);
  put32(bytes, 36, free_pages + 1);
  bytes.resize(bytes.size() + ps, 0);
  spit(path, bytes);
  EXPECT_EQ(check(path, {1, root}),
            (std::vector<std::string>{fmt::format("Freelist: size is {} but should be {}", free_pages, free_pages + 1),
                                      fmt::format("Page {}: never used", pages + 1)}));
}

TEST_F(DamagedFile, MaxErrorsCutsTheList) {
  put32(bytes, 28, get32(bytes, 28) + 3);
  bytes.resize(bytes.size() + 3 * ps, 0);
  spit(path, bytes);
  EXPECT_EQ(check(path, {1, root}, 100).size(), 3u);
  EXPECT_EQ(check(path, {1, root}, 1).size(), 1u);
}


// Writing into damaged trees ends in an error or in a sound write, never in
// a crash or a read outside a page.
TEST_F(DamagedFile, WritesIntoDamagedTreesFailCleanly) {
  const Bytes pristine = bytes;
  struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
  };
  const uint32_t leaf = get32(bytes, child_ptr_offset(root, 0));
  std::vector<Damage> damages = {
      {"child is the root", [&](Bytes& b) { put32(b, child_ptr_offset(root, 0), root); }},
      {"child past the file", [&](Bytes& b) { put32(b, child_ptr_offset(root, 1), 100000); }},
      {"child is page 1", [&](Bytes& b) { put32(b, child_ptr_offset(root, 0), 1); }},
      {"leaf type byte", [&](Bytes& b) { b[at(leaf)] = 7; }},
      {"leaf cell count", [&](Bytes& b) { b[at(leaf) + 3] = 0x7f; }},
      {"leaf cell pointer", [&](Bytes& b) { b[at(leaf) + 8] = 0xff; }},
  };
  for (const auto& d : damages) {
    Bytes damaged = pristine;
    d.apply(damaged);
    spit(path, damaged);
    Db db(path);
    db.begin();
    auto c = BTreeCursor::new_(db.pager, root);
    ASSERT_TRUE(c) << d.what;
    bool failed = false;
    for (int64_t rowid = 1; rowid <= 400 && !failed; rowid += 3) {
      auto rec = row_record(rowid, std::string(static_cast<size_t>(rowid % 50) * 10, 'q'));
      auto s = run(*db.io, [&] { return (*c)->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); });
      if (!s) {
        failed = true;
        break;
      }
      auto r = s->value() == SeekResult::Found && rowid % 2 ? run(*db.io, [&] { return (*c)->delete_entry(); })
                                                             : run(*db.io, [&] { return (*c)->insert(BTreeKey::table(rowid, rec)); });
      failed = !r;
    }
    EXPECT_TRUE(failed) << d.what << ": the damage went unnoticed";
    db.rollback();
  }
}


TEST_F(DamagedFile, RowidLargerThanItsRightNeighbourIsReported) {
  const size_t div = child_ptr_offset(root, 0);
  const uint32_t leaf = get32(bytes, div);
  const int64_t parent_key = bytes[div + 4];  // one-byte varints in this fixture
  ASSERT_LT(parent_key, 128);
  auto cell = [&](size_t i) { return at(leaf) + (bytes[at(leaf) + 8 + 2 * i] << 8 | bytes[at(leaf) + 9 + 2 * i]); };
  // Cell 0 takes rowid 127 (its payload size is one byte, the rowid next);
  // equal neighbours would not be reported.
  bytes[cell(0) + 1] = 127;
  const int64_t next = bytes[cell(1) + 1];
  spit(path, bytes);
  EXPECT_EQ(check(path, {1, root}),
            std::vector<std::string>{fmt::format("Page {} (Normal) cell 0 has rowid=127 in wrong order. Parent cell has "
                                                 "parent_rowid={} and next_rowid={}",
                                                 leaf, parent_key, next)});
}

// A row id equal to its right neighbour, or to the divider on the left of
// its leaf, means one row id is stored twice; sqlite3 rejects both files.
TEST_F(DamagedFile, RowidsStoredTwiceAreReported) {
  const size_t div0 = child_ptr_offset(root, 0), div1 = child_ptr_offset(root, 1);
  const uint32_t leaf0 = get32(bytes, div0), leaf1 = get32(bytes, div1);
  // One-byte varints in this fixture: payload size, then the row id.
  const int64_t key0 = bytes[div0 + 4], key1 = bytes[div1 + 4];
  ASSERT_LT(key1, 128);
  auto cell = [&](uint32_t leaf, size_t i) {
    return at(leaf) + (bytes[at(leaf) + 8 + 2 * i] << 8 | bytes[at(leaf) + 9 + 2 * i]);
  };
  const Bytes sound = bytes;
  struct Case {
    uint32_t leaf;
    int64_t rowid;  // given to the leaf's cell 0
    int64_t parent;
  };
  for (const Case& c : {Case{leaf0, bytes[cell(leaf0, 1) + 1], key0}, Case{leaf1, key0, key1}}) {
    bytes = sound;
    bytes[cell(c.leaf, 0) + 1] = static_cast<uint8_t>(c.rowid);
    spit(path, bytes);
    EXPECT_EQ(check(path, {1, root}),
              std::vector<std::string>{fmt::format("Page {} (Normal) cell 0 has rowid={} in wrong order. Parent cell "
                                                   "has parent_rowid={} and next_rowid={}",
                                                   c.leaf, c.rowid, c.parent, bytes[cell(c.leaf, 1) + 1])});
    EXPECT_NE(sqlite(path, "PRAGMA integrity_check;"), "ok");
  }
}

// An index whose every key overflows, interior cells included: each
// chain is reached from its cell and every page accounted for.
TEST(IntegrityWalkTest, IndexWithOverflowingInteriorKeysIsSound) {
  TempDir dir;
  const fs::path path = dir / "i.db";
  sqlite(path,
         "PRAGMA page_size=512; CREATE TABLE t(a); CREATE INDEX ta ON t(a);"
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)"
         " INSERT INTO t SELECT printf('%0600d', x * 7 % 301) FROM c;");
  ASSERT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  const auto r = roots(path);
  const Bytes bytes = slurp(path);
  ASSERT_EQ(bytes[size_t{r.at("ta") - 1} * 512], 2) << "the fixture needs an interior index root";
  EXPECT_EQ(check(path, {1, r.at("t"), r.at("ta")}), std::vector<std::string>{});
  // Without the index's root, its pages and chains are never used.
  const auto without = check(path, {1, r.at("t")}, 10000);
  EXPECT_GT(without.size(), 300u);
}

TEST(IntegrityMessages, ExactTexts) {
  using K = IntegrityCheckError::Kind;
  struct Case {
    IntegrityCheckError e;
    const char* text;
  } cases[] = {
      {{K::CellOutOfRange, {3, 7, 10, 20, 30, 512}},
       "Cell 3 in page 7 is out of range. cell_range=10..20, content_area=30, usable_space=512"},
      {{K::CellExtendsOutOfPage, {3, 7, 500, 520, 30, 512}},
       "Cell 3 in page 7 extends out of page. cell_range=500..520, content_area=30, usable_space=512"},
      {{K::CellRowidOutOfOrder, {7, 2, 50, 40, 60}},
       "Page 7 (Normal) cell 2 has rowid=50 in wrong order. Parent cell has parent_rowid=40 and next_rowid=60"},
      {{K::LeafDepthMismatch, {7, 2, 1}},
       "Page 7 is at different depth from another leaf page this_page_depth=2, other_page_depth=1 "},
      {{K::FreeBlockOutOfRange, {7, 510, 530}}, "Page 7 detected freeblock that extends page start=510 end=530"},
      {{K::FragmentationMismatch, {7, 5, 2}}, "Page 7 unexpected fragmentation got=5, expected=2"},
      {{K::PageReferencedMultipleTimes, {9}, {3, 4}, PageCategory::FreePage},
       "Page 9 referenced multiple times (references=[3, 4], page_category=FreePage)"},
      {{K::PendingBytePageUsed, {262145}}, "Pending byte page 262145 is being used"},
      {{K::FreelistLeafCountTooBig, {4}}, "Freelist: freelist leaf count too big on page 4"},
      {{K::FreelistInvalidPage, {99}}, "Freelist: invalid page number 99"},
      {{K::OverflowListLengthMismatch, {2, 3}}, "overflow list length is 2 but should be 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
  IntegrityCheckError overlap{K::CellOverlap, {7, 100, 120, 90}};
  overlap.flag = true;
  EXPECT_EQ(overlap.to_string(),
            "Page 7 cell overlap detected at position=100 with previous_end=120. content_area=90, is_free_block=true");
  EXPECT_EQ(format_integrity_check_result({}), std::nullopt);
  EXPECT_EQ(format_integrity_check_result({cases[7].e, cases[9].e}),
            "Pending byte page 262145 is being used\nFreelist: invalid page number 99");
}

}  // namespace
}  // namespace btree_write_test
