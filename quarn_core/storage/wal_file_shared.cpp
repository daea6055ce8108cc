#include "quarn_core/storage/wal_file_shared.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace quarn_core::storage {

WalFileShared::WalFileShared() { reset_read_marks(); }

void WalFileShared::reset_read_marks() {
  for (size_t i = 0; i < WAL_READ_LOCK_SLOTS; ++i) {
    QuarnRwLock& l = read_locks[i];
    if (!l.try_exclusive()) continue;  // held: its owner resets it
    (void)l.set_value(i < 2 ? 0u : READ_MARK_NOT_USED);
    (void)l.unlock();
  }
}

std::optional<WalFileShared::ReadMark> WalFileShared::choose_read_mark(uint32_t max_frame) {
  uint32_t best = 0;
  size_t chosen = 0;
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) {
    const uint32_t v = read_locks[i].value();
    if (v != READ_MARK_NOT_USED && v <= max_frame && v > best) {
      best = v;
      chosen = i;
    }
  }
  if (chosen != 0 && best == max_frame) return ReadMark{chosen, best};
  for (size_t i = 1; i < WAL_READ_LOCK_SLOTS; ++i) {
    if (!read_locks[i].try_exclusive()) continue;
    (void)read_locks[i].set_value(max_frame);
    (void)read_locks[i].unlock();
    return ReadMark{i, max_frame};
  }
  if (chosen == 0) return std::nullopt;
  return ReadMark{chosen, best};
}

std::shared_ptr<WalFileShared> WalFileShared::new_noop() { return std::make_shared<WalFileShared>(); }

std::shared_ptr<WalFileShared> WalFileShared::new_for_file(std::shared_ptr<io::File> file) {
  auto s = std::make_shared<WalFileShared>();
  s->enabled = true;
  s->built_from_scan = true;
  s->file = std::move(file);
  return s;
}

WalHeader WalFileShared::header_copy() const {
  std::lock_guard g(header_lock);
  return wal_header;
}

WalChecksum WalFileShared::last_checksum_copy() const {
  std::shared_lock g(rw);
  return last_checksum;
}

FrameCacheCoverage WalFileShared::coverage_copy() const {
  std::lock_guard g(coverage_lock);
  return frame_cache_coverage;
}

std::string WalFileShared::debug() const {
  std::string cache;
  {
    std::lock_guard g(frame_cache_lock);
    std::map<uint64_t, std::vector<uint64_t>> sorted;
    std::vector<uint64_t> pages;
    frame_cache.for_each_page(UINT64_MAX, [&pages](uint64_t page, uint64_t) { pages.push_back(page); });
    for (uint64_t page : pages) sorted[page] = frame_cache.at(page);
    for (const auto& [page, frames] : sorted) {
      if (!cache.empty()) cache += ", ";
      cache += fmt::format("{}: [{}]", page, fmt::join(frames, ", "));
    }
  }
  WalChecksum c = last_checksum_copy();
  return fmt::format(
      "WalFileShared {{ enabled: {}, wal_header: {}, min_frame: {}, max_frame: {}, nbackfills: {}, "
      "frame_cache: {{{}}}, last_checksum: ({}, {}) }}",
      enabled.load(), header_copy().debug(), min_frame.load(), max_frame.load(), nbackfills.load(),
      cache, c.first, c.second);
}

}  // namespace quarn_core::storage

namespace quarn_core::storage {

namespace {
size_t hash_page(uint32_t page) { return static_cast<size_t>(page) * 0x9E3779B1u; }
}  // namespace

size_t WalFrameIndex::slot_of(uint32_t page) const {
  const size_t mask = heads_.size() - 1;
  size_t i = hash_page(page) & mask;
  while (heads_[i].page != 0 && heads_[i].page != page) i = (i + 1) & mask;
  return i;
}

uint32_t WalFrameIndex::head(uint64_t page) const {
  if (heads_.empty() || page == 0 || page > UINT32_MAX) return 0;
  const Slot& s = heads_[slot_of(static_cast<uint32_t>(page))];
  return s.page == page ? s.frame : 0;
}

void WalFrameIndex::grow() {
  std::vector<Slot> old = std::move(heads_);
  heads_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  for (const auto& s : old) {
    if (s.page != 0) heads_[slot_of(s.page)] = s;
  }
}

void WalFrameIndex::set_head(uint32_t page, uint32_t frame) {
  // At most half full, so that probes stay short.
  if (2 * (pages_ + 1) > heads_.size()) grow();
  Slot& s = heads_[slot_of(page)];
  if (s.page == 0) {
    s.page = page;
    ++pages_;
  }
  s.frame = frame;
}

void WalFrameIndex::erase_head(uint32_t page) {
  const size_t mask = heads_.size() - 1;
  size_t hole = slot_of(page);
  if (heads_[hole].page != page) return;
  heads_[hole] = Slot{};
  --pages_;
  // Moves back every entry after the hole whose probe passed over it.
  for (size_t i = (hole + 1) & mask; heads_[i].page != 0; i = (i + 1) & mask) {
    const size_t home = hash_page(heads_[i].page) & mask;
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      heads_[hole] = heads_[i];
      heads_[i] = Slot{};
      hole = i;
    }
  }
}

void WalFrameIndex::add(uint64_t page, uint64_t frame) {
  if (frame == 0 || frame > UINT32_MAX || page == 0 || page > UINT32_MAX) return;
  if (frame <= frame_page_.size()) truncate_after(frame - 1);
  while (frame_page_.size() + 1 < frame) {
    frame_page_.push_back(0);
    previous_.push_back(0);
  }
  const auto p = static_cast<uint32_t>(page);
  frame_page_.push_back(p);
  previous_.push_back(head(page));
  set_head(p, static_cast<uint32_t>(frame));
}

void WalFrameIndex::reserve(uint64_t max_frame, uint64_t new_frames) {
  if (max_frame > UINT32_MAX) return;  // add() ignores such frames
  frame_page_.reserve(max_frame);
  previous_.reserve(max_frame);
  // An add may bring a page the index has not seen; set_head grows at half
  // full.
  while (2 * (pages_ + new_frames) > heads_.size()) grow();
}

void WalFrameIndex::truncate_after(uint64_t frame) {
  while (frame_page_.size() > frame) {
    const uint32_t page = frame_page_.back();
    const uint32_t before = previous_.back();
    frame_page_.pop_back();
    previous_.pop_back();
    if (page == 0) continue;
    if (before != 0) {
      heads_[slot_of(page)].frame = before;
    } else {
      erase_head(page);
    }
  }
}

void WalFrameIndex::clear() {
  frame_page_ = {};
  previous_ = {};
  heads_ = {};
  pages_ = 0;
}

uint64_t WalFrameIndex::find(uint64_t page, uint64_t upper) const {
  const uint32_t h = head(page);
  return h == 0 ? 0 : newest_at_or_below(h, upper);
}

std::vector<uint64_t> WalFrameIndex::at(uint64_t page) const {
  std::vector<uint64_t> out;
  for (uint64_t f = head(page); f != 0; f = previous_[f - 1]) out.push_back(f);
  std::reverse(out.begin(), out.end());
  return out;
}

bool operator==(const WalFrameIndex& a, const WalFrameIndex& b) {
  if (a.frame_page_ != b.frame_page_ || a.pages_ != b.pages_) return false;
  for (const auto& s : a.heads_) {
    if (s.page != 0 && b.head(s.page) != s.frame) return false;
  }
  return true;
}

}  // namespace quarn_core::storage
