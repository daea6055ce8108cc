#pragma once
// A least-recently-used cache of immutable bytes under a byte budget, the
// one kind behind the full-text directory's hot cache (whole files by path)
// and chunk cache (512 KiB chunks by path and chunk number).
//
// Every entry carries the stamp of its latest insertion or lookup, drawn
// from a counter that only grows (a miss draws one too). Inserting a new key
// that would overflow the budget first evicts the entries with the smallest
// stamps, one linear scan per victim; an item larger than the whole budget
// empties the cache and then stays alone. Replacing the bytes of a key that
// is present never evicts, even past the budget.
//
// Thread rule: any thread may call any member; every lookup and insertion
// holds the map's lock exclusively (a lookup moves the stamp), size reports
// and `contains` take it shared. Bytes handed out are shared immutable
// bytes: a reader keeps them after the entry is evicted or replaced.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_fts/bytes.h"

namespace quarn_core::index_method {

struct LruCacheEntry {
  quarn_fts::Bytes data;
  uint64_t last_access = 0;
};

// A chunk cache key: a path (its path_key) and a chunk number.
struct ChunkKey {
  std::string path;
  int64_t chunk = 0;
  bool operator==(const ChunkKey&) const = default;
};

struct ChunkKeyHash {
  size_t operator()(const ChunkKey& k) const noexcept {
    return std::hash<std::string>{}(k.path) ^ (std::hash<int64_t>{}(k.chunk) * 0x9e3779b97f4a7c15ULL);
  }
};

template <class K, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(uint64_t max_bytes) : max_bytes_(max_bytes) {}
  // Seeded with `entries` as they are, stamped 0, 1, 2 ... in order: no
  // eviction, even beyond the budget. A later duplicate key replaces the
  // earlier one's bytes and stamp.
  LruCache(uint64_t max_bytes, std::vector<std::pair<K, quarn_fts::Bytes>> entries) : max_bytes_(max_bytes) {
    for (auto& [k, data] : entries) {
      auto [it, fresh] = map_.try_emplace(std::move(k));
      if (!fresh) current_bytes_ -= it->second.data.size();
      current_bytes_ += data.size();
      it->second = LruCacheEntry{std::move(data), access_counter_++};
    }
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<quarn_fts::Bytes> get(const K& key) {
    std::unique_lock g(mu_);
    ++access_counter_;
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    it->second.last_access = access_counter_;
    return it->second.data;
  }

  void put(K key, quarn_fts::Bytes data) {
    std::unique_lock g(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      ++access_counter_;
      current_bytes_ = current_bytes_ - it->second.data.size() + data.size();
      it->second = LruCacheEntry{std::move(data), access_counter_};
      return;
    }
    while (max_bytes_ < current_bytes_ + data.size() && !map_.empty()) {
      auto victim = map_.begin();
      for (auto it = map_.begin(); it != map_.end(); ++it) {
        if (it->second.last_access < victim->second.last_access) victim = it;
      }
      current_bytes_ -= victim->second.data.size();
      map_.erase(victim);
    }
    ++access_counter_;
    current_bytes_ += data.size();
    map_.emplace(std::move(key), LruCacheEntry{std::move(data), access_counter_});
  }

  // Whether the key is held; the stamp does not move.
  bool contains(const K& key) const {
    std::shared_lock g(mu_);
    return map_.contains(key);
  }

  // Removes the key's entry, if any.
  void remove(const K& key) {
    std::unique_lock g(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      current_bytes_ -= it->second.data.size();
      map_.erase(it);
    }
  }

  // Removes every entry whose key satisfies `pred`.
  template <class Pred>
  void remove_if(Pred&& pred) {
    std::unique_lock g(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first)) {
        current_bytes_ -= it->second.data.size();
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
  }

  uint64_t max_bytes() const { return max_bytes_; }
  size_t size() const {
    std::shared_lock g(mu_);
    return map_.size();
  }
  uint64_t current_bytes() const {
    std::shared_lock g(mu_);
    return current_bytes_;
  }
  uint64_t access_counter() const {
    std::shared_lock g(mu_);
    return access_counter_;
  }

 private:
  const uint64_t max_bytes_;
  mutable std::shared_mutex mu_;
  std::unordered_map<K, LruCacheEntry, Hash> map_;  // guarded by mu_
  uint64_t current_bytes_ = 0;                      // guarded by mu_
  uint64_t access_counter_ = 0;                     // guarded by mu_
};

}  // namespace quarn_core::index_method
