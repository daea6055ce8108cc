#include "quarn_core/storage/wal_file_shared.h"

#include <algorithm>
#include <bit>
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

void WalFrameIndex::fit(size_t pages) {
  size_t size = heads_.empty() ? 64 : heads_.size();
  while (4 * pages > 3 * size) size *= 2;
  if (size == heads_.size()) return;
  std::vector<uint32_t> old = std::move(heads_);
  heads_.assign(size, 0);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  for (const uint32_t f : old) {
    if (f != 0) heads_[slot_of(entry(f).page)] = f;
  }
}

void WalFrameIndex::provide(uint64_t frame) {
  if (frame == 0) return;
  if (first_chunk_frames_ < std::min(frame, kChunkFrames)) {
    uint64_t room = std::max(first_chunk_frames_, kFirstChunkFrames);
    while (room < frame && room < kChunkFrames) room *= 2;
    auto grown = std::make_unique_for_overwrite<Frame[]>(room);
    if (!chunks_.empty()) {
      std::copy_n(chunks_[0].get(), std::min(frames_, first_chunk_frames_), grown.get());
      chunks_[0] = std::move(grown);
    } else {
      chunks_.push_back(std::move(grown));
    }
    first_chunk_frames_ = room;
  }
  while (chunks_.size() * kChunkFrames < frame) chunks_.push_back(std::make_unique_for_overwrite<Frame[]>(kChunkFrames));
}

void WalFrameIndex::set_head(uint32_t page, uint32_t frame) {
  if (heads_.empty() || 4 * (pages_ + 1) > 3 * heads_.size()) fit(pages_ + 1);
  uint32_t& s = heads_[slot_of(page)];
  if (s == 0) ++pages_;
  s = frame;
}

void WalFrameIndex::erase_head(uint32_t page) {
  const size_t mask = heads_.size() - 1;
  size_t hole = slot_of(page);
  if (heads_[hole] == 0) return;
  heads_[hole] = 0;
  --pages_;
  // Moves back every entry after the hole whose probe passed over it.
  for (size_t i = (hole + 1) & mask; heads_[i] != 0; i = (i + 1) & mask) {
    const size_t home = home_of(entry(heads_[i]).page);
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      heads_[hole] = heads_[i];
      heads_[i] = 0;
      hole = i;
    }
  }
}

void WalFrameIndex::add(uint64_t page, uint64_t frame) {
  if (frame == 0 || frame > UINT32_MAX || page == 0 || page > UINT32_MAX) return;
  if (frame <= frames_) truncate_after(frame - 1);
  provide(frame);
  for (; frames_ + 1 < frame; ++frames_) entry(frames_ + 1) = Frame{0, 0};
  const auto p = static_cast<uint32_t>(page);
  entry(frame) = Frame{p, head(page)};
  frames_ = frame;
  set_head(p, static_cast<uint32_t>(frame));
}

void WalFrameIndex::reserve(uint64_t max_frame, uint64_t new_frames) {
  if (max_frame > UINT32_MAX) return;  // add() ignores such frames
  provide(max_frame);
  // An add may bring a page the index has not seen.
  fit(pages_ + new_frames);
}

void WalFrameIndex::truncate_after(uint64_t frame) {
  // The chunks stay: a commit that reserved room writes into them after a
  // rollback of its own frames, and must not allocate then.
  for (; frames_ > frame; --frames_) {
    const Frame e = entry(frames_);
    if (e.page == 0) continue;
    if (e.previous != 0) {
      heads_[slot_of(e.page)] = e.previous;
    } else {
      erase_head(e.page);
    }
  }
}

void WalFrameIndex::clear() {
  chunks_ = decltype(chunks_)();
  first_chunk_frames_ = 0;
  frames_ = 0;
  heads_ = {};
  shift_ = 64;
  pages_ = 0;
}

std::vector<uint64_t> WalFrameIndex::at(uint64_t page) const {
  std::vector<uint64_t> out;
  for (uint64_t f = head(page); f != 0; f = entry(f).previous) out.push_back(f);
  std::reverse(out.begin(), out.end());
  return out;
}

bool operator==(const WalFrameIndex& a, const WalFrameIndex& b) {
  if (a.frames_ != b.frames_ || a.pages_ != b.pages_) return false;
  for (uint64_t f = 1; f <= a.frames_; ++f) {
    if (a.entry(f).page != b.entry(f).page) return false;
  }
  for (const uint32_t f : a.heads_) {
    if (f != 0 && b.head(a.entry(f).page) != f) return false;
  }
  return true;
}

}  // namespace quarn_core::storage
