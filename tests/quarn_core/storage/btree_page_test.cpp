// Page and cell layout and in-page cell editing over raw page bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarn_core/storage/btree_cell_edit.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/varint.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

// An empty page of `type` in a buffer of `size` bytes whose last bytes past
// `usable` are reserved (filled with 0xEE so that writes there show).
struct TestPage {
  std::vector<uint8_t> buf;
  size_t id;
  size_t usable;
  OverflowCells overflow;
  TestPage(uint8_t type, size_t size, size_t usable_space, size_t page_id = 2)
      : buf(size, 0), id(page_id), usable(usable_space) {
    std::fill(buf.begin() + static_cast<ptrdiff_t>(usable), buf.end(), 0xEE);
    BTreePage p = view();
    p.write_u8(0, type);
    p.write_u16(5, static_cast<uint16_t>(usable));
  }
  BTreePage view() { return BTreePage(buf, id); }
};

std::vector<uint8_t> table_leaf_cell(uint64_t rowid, size_t payload_len, uint8_t fill) {
  std::vector<uint8_t> c(18);
  size_t n = write_varint(c, payload_len);
  n += write_varint(std::span(c).subspan(n), rowid);
  c.resize(n);
  c.insert(c.end(), payload_len, fill);
  return c;
}

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(BTreePageFormat, LocalPayloadSizes) {
  struct Case {
    size_t usable;
    bool table;
    uint64_t payload;
    size_t local;
  } cases[] = {
      {4096, true, 4061, 4061}, {4096, true, 4062, 489},  {4096, true, 5000, 908},  {4096, false, 1002, 1002},
      {4096, false, 1003, 489}, {512, true, 477, 477},    {512, false, 102, 102},   {1024, false, 230, 230},
      {1024, true, 990, 103},   {1024, true, 989, 989},   {65536, true, 65501, 65501}, {65536, true, 65502, 8199},
  };
  for (const auto& c : cases) {
    size_t max_local = c.table ? table_max_local(c.usable) : index_max_local(c.usable);
    EXPECT_EQ(local_payload_size(c.payload, max_local, payload_min_local(c.usable), c.usable), c.local)
        << c.usable << " " << c.payload;
  }
  EXPECT_EQ(index_max_local(512), 102u);
  EXPECT_EQ(payload_min_local(512), 39u);
  EXPECT_EQ(index_max_local(1024), 230u);
  EXPECT_EQ(payload_min_local(1024), 103u);
}

TEST(BTreePageFormat, PageOneHeaderAndAbsoluteCellOffsets) {
  for (uint8_t type : {kTableLeafType, kTableInteriorType}) {
    TestPage p(0, 1024, 1024, 1);
    std::fill(p.buf.begin(), p.buf.begin() + 100, 0x55);  // the database header
    BTreePage v = p.view();
    v.write_u8(0, type);
    v.write_u16(5, 1024);
    EXPECT_EQ(p.buf[100], type);
    auto cell = type == kTableLeafType ? table_leaf_cell(77, 5, 0xAB) : std::vector<uint8_t>{0, 0, 0, 9, 0x4D};
    ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, cell, 0, 1024)), "ok");
    // The pointer array starts right after the 8- or 12-byte header at 100.
    size_t ptr = type == kTableLeafType ? 108 : 112;
    uint16_t off = static_cast<uint16_t>((p.buf[ptr] << 8) | p.buf[ptr + 1]);
    EXPECT_EQ(off, 1024 - cell.size());
    auto c = v.cell_get(0, 1024);
    ASSERT_TRUE(c) << c.error().debug();
    if (type == kTableLeafType) {
      EXPECT_EQ(c->rowid, 77);
      EXPECT_EQ(c->payload.size(), 5u);
      EXPECT_EQ(c->payload.data(), p.buf.data() + off + 2);
    } else {
      EXPECT_EQ(c->left_child_page, 9u);
      EXPECT_EQ(c->rowid, 77);
    }
  }
}

TEST(BTreePageFormat, DamagedCellsAreCorrupt) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> cell;  // placed where the pointer says
    size_t usable;
    uint16_t pointer;
    std::string error;
  } cases[] = {
      {"pointer past the page", kTableLeafType, {}, 1024, 5000, "Corrupt database: range 5000.. out of bounds for buffer size 1024"},
      {"payload past the page", kTableLeafType, {60, 1, 0}, 1024, 1000,
       "Corrupt database: payload range 1002..1062 out of bounds for page size 1024"},
      // Into the reserved bytes at the end of the page.
      {"payload past usable space", kTableLeafType, {20, 1, 0}, 1010, 1000,
       "Corrupt database: payload range 1002..1022 out of bounds for page size 1010"},
      {"nine-byte varint below 2^56", kIndexLeafType, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1024, 1000,
       "Corrupt database: Invalid varint"},
      {"varint running off the page", kIndexLeafType, std::vector<uint8_t>(4, 0xFF), 1024, 1020,
       "Corrupt database: Invalid varint"},
      {"interior child pointer cut off", kTableInteriorType, {0, 0, 0}, 1003, 1000,
       "Corrupt database: cell offset 1000 out of bounds for page size 1003"},
      {"spilled payload cut off", kIndexLeafType, {0x82, 0x00}, 1024, 1000,
       "Corrupt database: payload range 1002..1109 out of bounds for page size 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPage p(c.type, 1024, 1024);
    if (!c.cell.empty()) std::copy(c.cell.begin(), c.cell.end(), p.buf.begin() + c.pointer);
    BTreePage v = p.view();
    v.write_u16(3, 1);
    v.write_u16(5, 1000);
    v.write_u16_no_offset(v.header_size(), c.pointer);
    auto cell = v.cell_get(0, c.usable);
    ASSERT_FALSE(cell);
    EXPECT_EQ(cell.error().to_string(), c.error);
    EXPECT_FALSE(v.cell_get_raw_region(0, c.usable));
  }
  TestPage bad(7, 512, 512);
  EXPECT_EQ(error_of(bad.view().page_type()), "Corrupt database: Invalid page type: 7");
  // A cell count whose pointer array would run past the page.
  TestPage many(kTableLeafType, 512, 512);
  many.view().write_u16(3, 300);
  EXPECT_FALSE(many.view().cell_get(0, 512));
  EXPECT_FALSE(compute_free_space(many.view(), 512));
}

TEST(BTreeCellEdit, SmallCellsReserveFourBytesAndFreeblocksAreReused) {
  TestPage p(kTableLeafType, 512, 512);
  BTreePage v = p.view();
  // A 3-byte cell: size, rowid, empty record.
  std::vector<uint8_t> tiny = {1, 5, 1};
  ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, tiny, 0, 512)), "ok");
  EXPECT_EQ(v.cell_content_area(), 508u);
  EXPECT_EQ(v.cell_get_raw_region(0, 512)->second, 4u);
  auto a = table_leaf_cell(1, 30, 0xA1);  // 32 bytes
  auto b = table_leaf_cell(2, 30, 0xB2);
  auto c = table_leaf_cell(3, 30, 0xC3);
  for (auto* cell : {&a, &b, &c}) ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, *cell, v.cell_count(), 512)), "ok");
  // Dropping b (between a and c) leaves a 32-byte freeblock.
  ASSERT_EQ(error_of(drop_cell(v, 2, 512)), "ok");
  ASSERT_NE(v.first_freeblock(), 0);
  const size_t fb = v.first_freeblock();
  EXPECT_EQ(v.read_freeblock(fb).second, 32u);
  // A 30-byte cell takes the block whole and leaves 2 fragmented bytes.
  auto d = table_leaf_cell(4, 28, 0xD4);
  ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, d, 2, 512)), "ok");
  EXPECT_EQ(v.first_freeblock(), 0);
  EXPECT_EQ(v.num_frag_free_bytes(), 2);
  EXPECT_EQ(v.cell_get_raw_start_offset(2), fb);
  // A block 4 or more bytes too large is split; the cell takes its tail.
  // Dropping d again frees its 30 bytes; the 2 fragment bytes stay counted.
  ASSERT_EQ(error_of(drop_cell(v, 2, 512)), "ok");
  size_t fb2 = v.first_freeblock();
  size_t size2 = v.read_freeblock(fb2).second;
  auto e = table_leaf_cell(5, 10, 0xE5);  // 12 bytes
  ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, e, 2, 512)), "ok");
  EXPECT_EQ(v.first_freeblock(), fb2);
  EXPECT_EQ(v.read_freeblock(fb2).second, size2 - 12);
  EXPECT_EQ(v.cell_get_raw_start_offset(2), fb2 + size2 - 12);
  EXPECT_EQ(v.cell_get(2, 512)->rowid, 5);
}

TEST(BTreeCellEdit, FragmentLimitAndOverflowCells) {
  TestPage p(kTableLeafType, 512, 512);
  BTreePage v = p.view();
  auto a = table_leaf_cell(1, 30, 1);
  auto b = table_leaf_cell(2, 30, 2);
  auto c = table_leaf_cell(3, 30, 3);
  for (auto* cell : {&a, &b, &c}) ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, *cell, v.cell_count(), 512)), "ok");
  ASSERT_EQ(error_of(drop_cell(v, 1, 512)), "ok");
  const size_t fb = v.first_freeblock();
  // With more than 57 fragmented bytes, a near fit is not taken.
  v.write_u8(7, 58);
  auto d = table_leaf_cell(4, 28, 4);
  const size_t top = v.cell_content_area();
  ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, d, 1, 512)), "ok");
  EXPECT_EQ(v.first_freeblock(), fb);
  EXPECT_EQ(v.cell_content_area(), top - 30);
  // A cell that does not fit becomes an overflow cell; so does every later
  // one, even a small one.
  std::vector<uint8_t> big = table_leaf_cell(9, 470, 9);
  ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, big, 0, 512)), "ok");
  ASSERT_EQ(p.overflow.size(), 1u);
  EXPECT_EQ(p.overflow[0].index, 0u);
  ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, std::vector<uint8_t>{1, 7, 1}, 1, 512)), "ok");
  EXPECT_EQ(p.overflow.size(), 2u);
  EXPECT_EQ(v.cell_count(), 3);
}

// A freed range past several blocks is linked after the last; a chain whose
// link does not climb (back or to itself) is refused wherever the walk meets it.
TEST(BTreeCellEdit, FreeRangeWalksTheChain) {
  auto page_with_gaps = [](TestPage& p) {
    BTreePage v = p.view();
    for (int i = 0; i < 8; ++i) {
      auto c = table_leaf_cell(static_cast<uint64_t>(i), 18, static_cast<uint8_t>(i));
      EXPECT_EQ(error_of(insert_into_cell(v, p.overflow, c, v.cell_count(), 512)), "ok");
    }
    // Cells at 492, 472, ..., 352: free two apart, then one past both.
    EXPECT_EQ(error_of(free_cell_range(v, 452, 20, 512)), "ok");
    EXPECT_EQ(error_of(free_cell_range(v, 412, 20, 512)), "ok");
    EXPECT_EQ(error_of(free_cell_range(v, 492, 20, 512)), "ok");
    return v;
  };
  TestPage p(kTableLeafType, 512, 512);
  BTreePage v = page_with_gaps(p);
  EXPECT_EQ(v.first_freeblock(), 412);
  EXPECT_EQ(v.read_freeblock(412), (std::pair<uint16_t, uint16_t>{452, 20}));
  EXPECT_EQ(v.read_freeblock(452), (std::pair<uint16_t, uint16_t>{492, 20}));
  EXPECT_EQ(v.read_freeblock(492), (std::pair<uint16_t, uint16_t>{0, 20}));
  for (const uint16_t bad_link : {uint16_t{400}, uint16_t{412}}) {
    TestPage q(kTableLeafType, 512, 512);
    BTreePage w = page_with_gaps(q);
    w.write_u16_no_offset(412, bad_link);
    auto r = free_cell_range(w, 472, 20, 512);
    ASSERT_FALSE(r) << bad_link;
    EXPECT_NE(r.error().debug().find("freeblocks not in ascending order: next_block=" + std::to_string(bad_link) +
                                     " prev_block=412"),
              std::string::npos)
        << r.error().debug();
  }
}

TEST(BTreeCellEdit, FreeRangeMergesAndResets) {
  TestPage p(kTableLeafType, 512, 512);
  BTreePage v = p.view();
  std::vector<std::vector<uint8_t>> cells;
  for (int i = 0; i < 4; ++i) cells.push_back(table_leaf_cell(static_cast<uint64_t>(i), 18, static_cast<uint8_t>(i)));
  for (auto& c : cells) ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, c, v.cell_count(), 512)), "ok");
  // Cells occupy [492,512) [472,492) [452,472) [432,452); content starts at 432.
  ASSERT_EQ(v.cell_content_area(), 432u);
  // Freeing the lowest cell moves the content-area start.
  ASSERT_EQ(error_of(free_cell_range(v, 432, 20, 512)), "ok");
  EXPECT_EQ(v.cell_content_area(), 452u);
  EXPECT_EQ(v.first_freeblock(), 0);
  // A range ending 3 bytes before a freeblock absorbs it and its 3 fragment bytes.
  ASSERT_EQ(error_of(free_cell_range(v, 492, 20, 512)), "ok");
  v.write_u8(7, 3);
  ASSERT_EQ(error_of(free_cell_range(v, 472, 17, 512)), "ok");
  EXPECT_EQ(v.first_freeblock(), 472);
  EXPECT_EQ(v.read_freeblock(472).second, 40u);
  EXPECT_EQ(v.num_frag_free_bytes(), 0);
  // Freeing a range inside a free block is refused, not merged twice.
  auto twice = free_cell_range(v, 480, 8, 512);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().debug().find("free_cell_range: previous block overlap"), std::string::npos);
  auto overlap = free_cell_range(v, 468, 8, 512);
  ASSERT_FALSE(overlap);
  EXPECT_NE(overlap.error().debug().find("overlaps a free block"), std::string::npos);

  // Dropping the only cell resets the page.
  TestPage q(kIndexLeafType, 512, 512);
  BTreePage w = q.view();
  ASSERT_EQ(error_of(insert_into_cell(w, q.overflow, std::vector<uint8_t>{5, 3, 1, 1, 2, 3}, 0, 512)), "ok");
  w.write_u8(7, 2);
  ASSERT_EQ(error_of(drop_cell(w, 0, 512)), "ok");
  EXPECT_EQ(w.cell_count(), 0);
  EXPECT_EQ(w.cell_content_area(), 512u);
  EXPECT_EQ(w.num_frag_free_bytes(), 0);
  EXPECT_EQ(w.first_freeblock(), 0);
}

TEST(BTreeCellEdit, DamagedFreeblockChainsAreCorrupt) {
  struct Block {
    uint16_t at, next, size;
  };
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    uint16_t first;
    const char* error;
  } cases[] = {
      {"two blocks 2 bytes apart", {{400, 414, 12}, {414, 0, 8}}, 400,
       "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr=400 size=12 next=414"},
      {"overlapping blocks", {{400, 404, 12}, {404, 0, 8}}, 400,
       "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr=400 size=12 next=404"},
      {"a loop", {{400, 300, 8}}, 400,
       "compute_free_space: freeblocks list not in ascending order: cur_freeblock_ptr=400 size=8 next=300"},
      {"past usable space", {{500, 0, 20}}, 500,
       "compute_free_space: freeblock extends beyond page: cur_freeblock_ptr=500 size=20 usable_space=512"},
      {"header past usable space", {}, 510,
       "compute_free_space: freeblock header out of bounds: cur_freeblock_ptr=510 usable_space=512"},
      {"too small", {{400, 0, 2}}, 400, "compute_free_space: freeblock too small: cur_freeblock_ptr=400 size=2"},
      {"before content area", {{200, 0, 8}}, 200,
       "compute_free_space: first freeblock before content area: first_freeblock=200 cell_content_area_start=300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPage p(kTableLeafType, 512, 512);
    BTreePage v = p.view();
    v.write_u16(5, 300);
    v.write_u16(1, c.first);
    for (const auto& b : c.blocks) {
      v.write_u16_no_offset(b.at, b.next);
      v.write_u16_no_offset(b.at + 2, b.size);
    }
    auto r = compute_free_space(v, 512);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("Corrupt database: ") + c.error);
    // Inserting into such a page fails the same way instead of using the chain.
    EXPECT_FALSE(insert_into_cell(v, p.overflow, std::vector<uint8_t>{1, 1, 1}, 0, 512));
  }
  // The fast defragmenter refuses overlapping blocks.
  TestPage p(kTableLeafType, 512, 512);
  BTreePage v = p.view();
  v.write_u16(5, 300);
  v.write_u16_no_offset(400, 410);
  v.write_u16_no_offset(402, 20);
  v.write_u16_no_offset(410, 0);
  v.write_u16_no_offset(412, 8);
  EXPECT_EQ(error_of(defragment_page_fast(v, 512, 400, 410)),
            "Corrupt database: defragment_page_fast: overlapping freeblocks: freeblock_1st=400 freeblock_1st_size=20 "
            "freeblock_2nd=410");
}

// A cell shorter than 4 bytes takes 4 on the page: with 4 or 5 bytes left
// (pointer included) it does not fit and waits with the overflow cells for
// the balance, instead of being placed short of room.
TEST(BTreeCellEdit, ShortCellTakesFourBytesWhenRoomIsTight) {
  for (size_t left : {4, 5}) {
    TestPage p(kTableLeafType, 512, 512);
    BTreePage v = p.view();
    size_t n = 0;
    for (;; ++n) {
      auto free = compute_free_space(v, 512);
      ASSERT_TRUE(free);
      if (*free - left < 12 + 6) {
        // One last cell leaves exactly `left` bytes.
        auto last = table_leaf_cell(n + 1, *free - left - 2 - 2, 0x11);
        ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, last, n, 512)), "ok");
        ++n;
        break;
      }
      ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, table_leaf_cell(n + 1, 8, 0x22), n, 512)), "ok");
    }
    ASSERT_EQ(*compute_free_space(v, 512), left);
    const std::vector<uint8_t> two_bytes = table_leaf_cell(n + 1, 0, 0);
    ASSERT_EQ(two_bytes.size(), 2u);
    EXPECT_EQ(error_of(insert_into_cell(v, p.overflow, two_bytes, n, 512)), "ok") << left;
    EXPECT_EQ(p.overflow.size(), 1u) << left;
    EXPECT_EQ(v.cell_count(), n) << left;
  }
}

// Random inserts, drops and defragmentations against a model of the cells:
// the page always decodes to the model, its free space is exactly what the
// cells leave, and nothing is written into the reserved tail.
TEST(BTreeCellEdit, RandomEditsKeepCellsAndFreeSpace) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    const size_t size = seed % 2 ? 1024 : 512;
    const size_t usable = size - (seed % 3 ? 0 : 24);
    TestPage p(kTableLeafType, size, usable);
    BTreePage v = p.view();
    std::vector<std::vector<uint8_t>> model;
    for (int step = 0; step < 400; ++step) {
      int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        // Rowids of every varint width, one to nine bytes (negative rowids).
        const uint64_t rowid = (uint64_t{rng()} << 32 | rng()) >> (rng() % 64);
        auto cell = table_leaf_cell(rowid, rng() % 40, static_cast<uint8_t>(rng()));
        auto free = compute_free_space(v, usable);
        ASSERT_TRUE(free) << free.error().debug();
        // A cell shorter than 4 bytes takes 4.
        if (*free < std::max<size_t>(cell.size(), 4) + 2) continue;
        size_t idx = rng() % (model.size() + 1);
        ASSERT_EQ(error_of(insert_into_cell(v, p.overflow, cell, idx, usable)), "ok");
        model.insert(model.begin() + static_cast<ptrdiff_t>(idx), cell);
      } else if (op < 9) {
        if (model.empty()) continue;
        size_t idx = rng() % model.size();
        ASSERT_EQ(error_of(drop_cell(v, idx, usable)), "ok");
        model.erase(model.begin() + static_cast<ptrdiff_t>(idx));
      } else {
        ASSERT_EQ(error_of(defragment_page(v, usable, static_cast<int64_t>(rng() % 6) - 1)), "ok");
      }
      ASSERT_TRUE(p.overflow.empty());
      ASSERT_EQ(v.cell_count(), model.size());
      size_t used = 0;
      for (size_t i = 0; i < model.size(); ++i) {
        auto [start, len] = *v.cell_get_raw_region(i, usable);
        ASSERT_EQ(std::vector<uint8_t>(p.buf.begin() + static_cast<ptrdiff_t>(start),
                                       p.buf.begin() + static_cast<ptrdiff_t>(start + model[i].size())),
                  model[i])
            << "seed " << seed << " step " << step << " cell " << i;
        used += std::max<size_t>(model[i].size(), 4);
      }
      auto free = compute_free_space(v, usable);
      ASSERT_TRUE(free) << free.error().debug() << " seed " << seed << " step " << step;
      ASSERT_EQ(*free, usable - v.first_free_byte() - used) << "seed " << seed << " step " << step;
      // The balancing test answers from the cell count when it can; it must
      // agree with the full count either way.
      auto mostly = more_than_two_thirds_free(v, usable);
      ASSERT_TRUE(mostly);
      ASSERT_EQ(*mostly, 2 * usable < 3 * *free) << "seed " << seed << " step " << step;
      for (size_t i = usable; i < size; ++i) ASSERT_EQ(p.buf[i], 0xEE);
    }
  }
}

TEST(BTreeCellEdit, BulkFreeAndPlaceRuns) {
  TestPage p(kIndexLeafType, 1024, 1024);
  BTreePage v = p.view();
  std::vector<std::vector<uint8_t>> cells;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> c = {static_cast<uint8_t>(10 + i)};
    c.insert(c.end(), 10 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    cells.push_back(c);
  }
  std::vector<CellView> views(cells.begin(), cells.end());
  ASSERT_EQ(error_of(page_insert_array(v, 0, 12, views, 0)), "ok");
  ASSERT_EQ(v.cell_count(), 12);
  // The first cell of the run sits at the highest address.
  EXPECT_EQ(v.cell_get_raw_start_offset(0), 1024 - cells[0].size());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(v.cell_get(i, 1024)->payload_size, 10 + i);
  // Views of the cells as they lie on the page, then free a run of them.
  std::vector<CellView> on_page;
  for (size_t i = 0; i < 12; ++i) {
    auto [s, n] = *v.cell_get_raw_region(i, 1024);
    on_page.emplace_back(p.buf.data() + s, n);
  }
  auto freed = page_free_array(v, 2, 8, on_page, 1024);
  ASSERT_TRUE(freed) << freed.error().debug();
  EXPECT_EQ(*freed, 8u);
  EXPECT_EQ(v.cell_count(), 4);
  size_t freed_bytes = 0;
  for (size_t i = 2; i < 10; ++i) freed_bytes += cells[i].size();
  // The pointer array is the caller's; count what the chain gained.
  size_t chain = 0;
  for (size_t f = v.first_freeblock(); f != 0; f = v.read_freeblock(f).first) chain += v.read_freeblock(f).second;
  EXPECT_EQ(chain, freed_bytes);
}

}  // namespace
