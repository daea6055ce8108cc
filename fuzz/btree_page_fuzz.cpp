// Hostile pages into the B-tree decoders, the in-page cell editors and the
// cursor. The first byte picks the mode:
//   even: the rest is one page; every cell is decoded, the free space
//         computed, and cells inserted, dropped and defragmented;
//   odd:  the rest is a small database file of 512-byte pages (page 1's
//         header is made sound); table and index cursors scan it both ways,
//         seek in it and count it.
// Any result or Corrupt is fine; a crash, an overread or a hang is not.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/key_info.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cell_edit.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

// Bits 0 to 2 of the first byte set the page up: 3 gives 1024 bytes with 32 reserved, so 992
// usable, as page 2. Input shorter than the page leaves its tail zero.
void fuzz_page(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t page_size = data[0] & 1 ? 1024 : 512;
  const size_t reserved = data[0] & 2 ? 32 : 0;
  const size_t page_id = data[0] & 4 ? 1 : 2;
  const size_t usable = page_size - reserved;
  std::vector<uint8_t> buf(page_size, 0);
  std::memcpy(buf.data(), data + 1, std::min(size - 1, page_size));
  BTreePage page(buf, page_id);
  if (!page.page_type()) return;
  const size_t n = page.cell_count();
  if (page.check_cell_pointer_array(usable)) {
    for (size_t i = 0; i < n; ++i) {
      (void)page.cell_get(i, usable);
      (void)page.cell_get_raw_region(i, usable);
      if (page.type_byte() == kTableLeafType) (void)page.cell_table_leaf_read_rowid(i, usable);
      if (!page.is_leaf()) (void)page.cell_left_child(i, usable);
    }
  }
  (void)page.rightmost_pointer();
  // Editing: stop at the first error, as a statement would.
  std::vector<OverflowCell> overflow;
  // What is left after the setup byte and the page is a list of two-byte edits: 600 input bytes
  // with a 512-byte page leave 87, so 43 edits and one spare byte.
  const uint8_t* tail = data + std::min(size, page_size + 1);
  size_t tail_len = size - std::min(size, page_size + 1);
  if (!compute_free_space(page, usable)) return;
  for (size_t k = 0; k + 2 <= tail_len; k += 2) {
    uint8_t op = tail[k], arg = tail[k + 1];
    const size_t count = page.cell_count();
    // Each edit starts from a pointer array checked afresh, since the one before may have moved or
    // dropped cells.
    if (!page.check_cell_pointer_array(usable)) return;
    Result<void> r;
    switch (op % 4) {
      case 0: {
        // The new cell is 1 to 64 bytes long; arg 200 makes 9. The position runs from 0 to count
        // inclusive, so a cell can also go in after the last one.
        std::vector<uint8_t> cell(arg % 64 + 1, op);
        r = insert_into_cell(page, overflow, cell, count ? arg % (count + 1) : 0, usable);
        if (!overflow.empty()) return;
        break;
      }
      case 1:
        // Skipping here keeps arg % count from dividing by zero.
        if (count == 0) continue;
        r = drop_cell(page, arg % count, usable);
        break;
      case 2: r = defragment_page(page, usable, static_cast<int64_t>(arg % 8) - 1); break;
      // op % 4 is 3 here, so the length is 7, 11, 15 or 19. The range may run past the usable end:
      // arg 127 with 512 usable bytes starts at 508 and ends at 515 or later.
      case 3: r = free_cell_range(page, (size_t{arg} << 2) % usable, 4 + op % 16, usable); break;
    }
    if (!r) return;
    if (!compute_free_space(page, usable)) return;
  }
}

// Calls step again after each completion it waits for, until step is done or fails. A failed wait
// becomes an error of step's own result type, so callers have one result to check.
template <class F>
auto block(io::IO& io, F&& step) -> decltype(step()) {
  for (;;) {
    auto r = step();
    if (!r || r->is_done()) return r;
    if (auto w = io.wait_for_completion(r->completions().single); !w) return std::unexpected(w.error());
  }
}

void scan(io::IO& io, BTreeCursor& c) {
  auto r = block(io, [&] { return c.rewind(); });
  while (r && c.has_record()) {
    if (!block(io, [&] { return c.record(); })) return;
    if (!block(io, [&] { return c.rowid(); })) return;
    r = block(io, [&] { return c.next(); });
  }
  r = block(io, [&] { return c.last(); });
  while (r && c.has_record()) r = block(io, [&] { return c.prev(); });
  (void)block(io, [&] { return c.count(); });
}

void fuzz_file(const uint8_t* data, size_t size) {
  constexpr size_t kPage = 512;
  // Whole pages, at least 1 and at most 40: 1300 bytes make two pages and the last 276 are
  // dropped, while 100 bytes make one page padded with zeros.
  const size_t pages = std::min<size_t>(std::max<size_t>(size / kPage, 1), 40);
  std::vector<uint8_t> file(pages * kPage, 0);
  std::memcpy(file.data(), data, std::min(size, file.size()));
  static const char kMagic[] = "SQLite format 3";
  std::memcpy(file.data(), kMagic, 16);
  file[16] = 0x02;
  file[17] = 0x00;
  file[18] = file[19] = 1;
  file[20] = 0;
  file[21] = 64;
  file[22] = 32;
  file[23] = 32;
  for (int i = 0; i < 4; ++i) {
    // SQLite keeps the page count big-endian at byte 28 and honours it when the number at 92
    // equals the change counter at 24, so both are set here.
    file[28 + i] = static_cast<uint8_t>(pages >> (24 - 8 * i));
    file[92 + i] = file[24 + i];
  }
  auto io = io::MemoryIO::new_();
  auto f = io->open_file("fuzz.db", io::OpenFlags::Create(), false);
  if (!f) return;
  auto buf = io::make_buffer(io::Buffer::new_(file));
  auto w = (*f)->pwrite(0, buf, io::Completion::new_write([](io::WriteOutcome) {}));
  if (!w || !io->wait_for_completion(*w)) return;
  PagerSetup setup;
  setup.io = io;
  setup.file = *f;
  setup.arena_bytes = 1 << 16;
  setup.cache_pages = 64;
  auto made = build_pager(std::move(setup), PageGeometry{kPage, std::nullopt});
  if (!made) return;
  auto pager = *made;
  // With two pages the table and index cursors share root 2; with one page both start at page 1.
  const int64_t root = pages > 1 ? 2 : 1;
  if (auto c = BTreeCursor::new_(pager, root)) {
    scan(*io, **c);
    for (int64_t k : {int64_t{-1}, int64_t{0}, int64_t{7}, int64_t{1} << 40})
      for (SeekOp op : {SeekOp::ge(true), SeekOp::gt(), SeekOp::le(false), SeekOp::lt()})
        (void)block(*io, [&] { return (*c)->seek(SeekKey::table_rowid(k), op); });
  }
  auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}, {}}, true, false));
  if (auto c = BTreeCursor::new_index(pager, pages > 2 ? 3 : root, info)) {
    scan(*io, **c);
    const ValueRef keys[] = {ValueRef::integer(5), ValueRef::text("m"), ValueRef::null()};
    // Each seek passes a single value to an index built from two column keys, so it searches by a
    // key prefix.
    for (size_t i = 0; i < 3; ++i)
      for (SeekOp op : {SeekOp::ge(false), SeekOp::ge(true), SeekOp::gt(), SeekOp::le(true), SeekOp::lt()})
        (void)block(*io, [&] { return (*c)->seek_values(std::span(keys + i, 1), op); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damaged chains are logged as errors; the log would drown the fuzzer.
  quarn_core::log::set_level(quarn_core::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bit 7 picks the file mode, which drops this byte. The page mode gets the byte passed on,
  // because fuzz_page reads its setup from the low bits.
  if (data[0] & 0x80) fuzz_file(data + 1, size - 1);
  else fuzz_page(data, size);
  return 0;
}
