#include "quarn_core/vdbe/hash_buckets.h"

#include <algorithm>

namespace quarn_core::vdbe {

void HashBuckets::add(HashEntry e) {
  if (head_.empty()) head_.assign(1, kNone);
  const auto i = static_cast<uint32_t>(entries_.size());
  uint32_t& h = head_[e.hash % head_.size()];
  next_.push_back(h);
  h = i;
  entries_.push_back(std::move(e));
}

void HashBuckets::relink(size_t slots) {
  head_.assign(std::max<size_t>(slots, 1), kNone);
  next_.resize(entries_.size());
  // Linking from the last row to the first leaves every chain ascending.
  for (size_t i = entries_.size(); i-- > 0;) {
    uint32_t& h = head_[entries_[i].hash % head_.size()];
    next_[i] = h;
    h = static_cast<uint32_t>(i);
  }
}

void HashBuckets::clear_rows() {
  entries_.clear();
  next_.clear();
  std::fill(head_.begin(), head_.end(), kNone);
}

void HashBuckets::release() {
  std::deque<HashEntry>().swap(entries_);
  std::vector<uint32_t>().swap(head_);
  std::vector<uint32_t>().swap(next_);
}

uint64_t HashBuckets::accounted_size() const {
  uint64_t n = 0;
  for (const HashEntry& e : entries_) n += e.accounted_size();
  return n;
}

}  // namespace quarn_core::vdbe
