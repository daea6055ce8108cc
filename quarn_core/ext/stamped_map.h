#pragma once
// A hash map that carries a stamp naming its contents: any state it may be
// put in through its own methods gets a stamp never handed out before, so
// two equal stamps seen on the same or different maps mean the same entries.
// A compilation's shared copy of the symbol table is then checked against
// the connection's table with five compares instead of a walk of every
// registered function. Every non-const access takes a new stamp before it
// returns, since what it returns may be written through; the caller's lock
// (unique for writes) keeps a check from falling between the two. A stamp
// taken without a change only costs one copy more.
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace quarn_core::ext {

uint64_t next_symbol_stamp();

template <class K, class V>
class StampedMap {
  using Map = std::unordered_map<K, V>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = typename Map::value_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using size_type = typename Map::size_type;

  StampedMap() = default;
  StampedMap(const StampedMap& o) : map_(o.map_) {}
  StampedMap(StampedMap&& o) noexcept : map_(std::move(o.map_)) { o.restamp(); }
  StampedMap& operator=(const StampedMap& o) {
    map_ = o.map_;
    restamp();
    return *this;
  }
  StampedMap& operator=(StampedMap&& o) noexcept {
    map_ = std::move(o.map_);
    restamp();
    o.restamp();
    return *this;
  }

  uint64_t stamp() const { return stamp_.load(std::memory_order_relaxed); }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(const K& k) const { return map_.find(k); }
  const V& at(const K& k) const { return map_.at(k); }
  bool contains(const K& k) const { return map_.contains(k); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator begin() { return changed().begin(); }
  iterator end() { return map_.end(); }
  iterator find(const K& k) { return changed().find(k); }
  V& at(const K& k) { return changed().at(k); }
  V& operator[](const K& k) { return changed()[k]; }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(K k, M&& v) {
    return changed().insert_or_assign(std::move(k), std::forward<M>(v));
  }
  size_type erase(const K& k) { return changed().erase(k); }
  iterator erase(const_iterator it) { return changed().erase(it); }
  iterator erase(iterator it) { return changed().erase(it); }
  void clear() { changed().clear(); }

 private:
  void restamp() { stamp_.store(next_symbol_stamp(), std::memory_order_relaxed); }
  Map& changed() {
    restamp();
    return map_;
  }

  Map map_;
  std::atomic<uint64_t> stamp_{next_symbol_stamp()};
};

}  // namespace quarn_core::ext
