#include "quarn_core/storage/wal_file_shared.h"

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
    std::map<uint32_t, std::vector<uint32_t>> sorted;
    for (const auto& [page, frames] : frame_cache) sorted.emplace(page, std::vector<uint32_t>(frames.begin(), frames.end()));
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
