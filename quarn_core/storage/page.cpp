#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/storage/page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "quarn_core/log.h"

namespace quarn_core::storage {

// Pages are read through the pager, which hands out only loaded ones; the
// checks below guard the pager's own bookkeeping.
std::span<uint8_t> PageInner::as_mut_slice() {
  if (!has_bytes()) invariant_broken("buffer not loaded");
  return bytes.as_mut_slice();
}

std::span<const uint8_t> PageInner::as_slice() const {
  // As above: only loaded pages are handed out.
  if (!has_bytes()) invariant_broken("buffer not loaded");
  return bytes.as_slice();
}

uint32_t PageInner::read_u32_no_offset(size_t pos) const {
  auto b = as_slice();
  // Callers pass fixed offsets inside the page header.
  if (pos + 4 > b.size()) invariant_broken("read_u32_no_offset out of bounds");
  return read_be32(b.data() + pos);
}

void PageInner::write_u32_no_offset(size_t pos, uint32_t value) {
  auto b = as_mut_slice();
  // Callers pass fixed offsets inside the page header.
  if (pos + 4 > b.size()) invariant_broken("write_u32_no_offset out of bounds");
  write_be32(b.data() + pos, value);
}

Page::Page(int64_t id) : id_(0) {
  // Page numbers are checked by the pager before a page is made.
  if (id < 0) invariant_broken("assertion failed: id >= 0");
  id_.store(static_cast<uint32_t>(id), std::memory_order_relaxed);
}

void Page::set_dirty() {
  QTRACE("set_dirty(page={})", get_id());
  clear_wal_tag();
  clear_flag(PAGE_SPILLED);
  set_flag(PAGE_DIRTY);
}

void Page::clear_dirty() {
  QTRACE("clear_dirty(page={})", get_id());
  clear_flag(PAGE_DIRTY);
  clear_wal_tag();
}

void Page::set_spilled() {
  QTRACE("set_spilled(page={})", get_id());
  set_flag(PAGE_SPILLED);
}

void Page::set_write_pending() {
  QTRACE("set_write_pending(page={})", get_id());
  wal_tag_.store(kWritePendingTag, std::memory_order_release);
}

void Page::unpin_unpinned() {
  // Pins and unpins pair up in the cursor stack and the pin guards; a
  // shared page's step below zero is undone so the report shows the count
  // as it was (a page of one pager never took it).
  if (flags() & PAGE_SHARED) pin_count_.fetch_add(1, std::memory_order_acq_rel);
  invariant_broken(fmt::format("Attempted to unpin page that was not pinned | page_id={}", get_id()));
}

void Page::install_bytes(const io::BufferRef& bytes) {
  if (bytes.get() == &inner_.bytes) {
    free_hint_ = 0;
    inner_.set_has_bytes(true);
    return;
  }
  if (bytes.use_count() == 1) {
    install_bytes(std::move(*bytes));
    return;
  }
  // Someone else still reads the handle (a test, a completion kept for its
  // outcome): the page takes a copy of its own.
  io::Buffer copy = io::Buffer::new_for_read(bytes->len());
  if (bytes->len() != 0) std::memcpy(copy.as_mut_ptr(), bytes->data(), bytes->len());
  install_bytes(std::move(copy));
}

io::BufferRef Page::lend_bytes(const PageRef& page) {
  if (!page || !page->inner_.has_bytes()) return nullptr;
  if (!(page->flags_.load(std::memory_order_relaxed) & PAGE_LENT)) page->set_flag(PAGE_LENT);
  page->free_hint_ = 0;
  return io::BufferRef(page, &page->inner_.bytes);
}

void Page::drop_bytes() {
  free_hint_ = 0;
  inner_.bytes = io::Buffer();
  if (flags_.load(std::memory_order_relaxed) & PAGE_LENT) clear_flag(PAGE_LENT);
}

void Page::unload() {
  clear_loaded();
  drop_bytes();
}

std::string Page::debug() const {
  return fmt::format("Page {{ id: {}, flags: {}, pin_count: {}, wal_tag: {} }}", get_id(), flags(),
                     pin_count(), wal_tag());
}

std::string PinGuard::debug() const {
  return page_ ? fmt::format("PinGuard({})", page_->debug()) : "PinGuard(None)";
}

}  // namespace quarn_core::storage
