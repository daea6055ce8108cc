#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/storage/page.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "quarn_core/log.h"

namespace quarn_core::storage {

// Pages are read through the pager, which hands out only loaded ones; the
// checks below guard the pager's own bookkeeping.
std::span<uint8_t> PageInner::as_mut_slice() {
  if (!buffer) invariant_broken("buffer not loaded");
  return buffer->as_mut_slice();
}

std::span<const uint8_t> PageInner::as_slice() const {
  // As above: only loaded pages are handed out.
  if (!buffer) invariant_broken("buffer not loaded");
  return buffer->as_slice();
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
  id_.store(static_cast<size_t>(id), std::memory_order_relaxed);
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

void Page::unload() {
  clear_loaded();
  inner_.buffer.reset();
}

std::string Page::debug() const {
  return fmt::format("Page {{ id: {}, flags: {}, pin_count: {}, wal_tag: {} }}", get_id(), flags(),
                     pin_count(), wal_tag());
}

std::string PinGuard::debug() const {
  return page_ ? fmt::format("PinGuard({})", page_->debug()) : "PinGuard(None)";
}

}  // namespace quarn_core::storage
