#pragma once
// SkipMap: the lock-free ordered map every map of the version store is.
//
// Any number of threads may read and change one map at once. Each call pins
// the current thread for its own length only; what it returns is counted
// and may be kept after the call: an Entry keeps its node's key and value
// readable even after another thread removed it, and an Iter or Range keeps
// its place (at most two counted positions, one per end) across removals.
//
// What an iterator sees beside writers: keys come in strictly increasing
// order from next (decreasing from next_back), each at most once; a key
// inserted ahead of the position is seen if it is linked before the search
// passes that place; a key at or behind the position is never returned
// again, even when it was removed and inserted anew meanwhile. The two ends
// stop where they meet.
//
// Thread rule: every member may be called from any thread at once, except
// destruction, which needs every entry and iterator of the map gone.
#include <cstddef>
#include <optional>
#include <ostream>
#include <type_traits>
#include <utility>

#include "quarn_core/skiplist/base.h"

namespace quarn_core::skiplist {

template <class K, class V, class C = BasicComparator>
class SkipMap {
 public:
  using List = SkipList<K, V, C>;
  using NodeT = typename List::NodeT;

  // A counted reference to one node.
  class Entry {
   public:
    Entry(const Entry& o) : list_(o.list_), node_(o.node_) { List::add_count(node_); }
    Entry(Entry&& o) noexcept : list_(o.list_), node_(std::exchange(o.node_, nullptr)) {}
    Entry& operator=(Entry o) noexcept {
      std::swap(list_, o.list_);
      std::swap(node_, o.node_);
      return *this;
    }
    ~Entry() {
      if (node_ != nullptr) list_->decrement_with_pin(node_);
    }

    const K& key() const { return node_->key; }
    const V& value() const { return node_->value; }
    // The list never replaces a value; a value that changes in place (an
    // inner map, a value with its own lock or atomics) is reached here and
    // must be safe to use from several threads at once.
    V& mutable_value() const { return node_->value; }
    // The height of the node's tower (diagnostics and tests).
    size_t height() const { return node_->height(); }
    // Removes this entry's node from the map; true when this call removed it.
    // The entry stays readable either way.
    bool remove() const {
      Guard guard = list_->collector().pin();
      return list_->remove_node(node_, guard);
    }
    bool is_removed() const { return (node_->tower()[0].load(std::memory_order_acquire) & kMark) != 0; }

   private:
    friend class SkipMap;
    Entry(const List* list, NodeT* node) : list_(list), node_(node) {}
    const List* list_;
    NodeT* node_;
  };

  // Iteration over the keys within two bounds (both Unbounded for the whole
  // map), from either end.
  template <class Q>
  class Range {
   public:
    Range(Range&& o) noexcept
        : list_(o.list_),
          start_(std::move(o.start_)),
          end_(std::move(o.end_)),
          front_(std::exchange(o.front_, nullptr)),
          back_(std::exchange(o.back_, nullptr)) {}
    Range(const Range&) = delete;
    Range& operator=(const Range&) = delete;
    Range& operator=(Range&&) = delete;
    ~Range() {
      if (front_ != nullptr) list_->decrement_with_pin(front_);
      if (back_ != nullptr) list_->decrement_with_pin(back_);
    }

    // The next entry in ascending key order.
    std::optional<Entry> next() {
      Guard guard = list_->collector().pin();
      NodeT* cand = front_ != nullptr ? list_->successor(front_, guard)
                                      : list_->lower_bound_node(start_.ref(), false, guard);
      if (cand == nullptr) return std::nullopt;
      bool inside = back_ != nullptr ? below_upper_bound(list_->comparator(), BoundRef<K>::excluded(back_->key), cand->key)
                                     : below_upper_bound(list_->comparator(), end_.ref(), cand->key);
      if (!inside) {
        list_->decrement(cand, guard);
        return std::nullopt;
      }
      List::add_count(cand);
      if (front_ != nullptr) list_->decrement(front_, guard);
      front_ = cand;
      return Entry(list_, cand);
    }

    // The next entry in descending key order, from the other end.
    std::optional<Entry> next_back() {
      Guard guard = list_->collector().pin();
      NodeT* cand = back_ != nullptr ? list_->predecessor(back_, guard)
                                     : list_->lower_bound_node(end_.ref(), true, guard);
      if (cand == nullptr) return std::nullopt;
      bool inside = front_ != nullptr ? above_lower_bound(list_->comparator(), BoundRef<K>::excluded(front_->key), cand->key)
                                      : above_lower_bound(list_->comparator(), start_.ref(), cand->key);
      if (!inside) {
        list_->decrement(cand, guard);
        return std::nullopt;
      }
      List::add_count(cand);
      if (back_ != nullptr) list_->decrement(back_, guard);
      back_ = cand;
      return Entry(list_, cand);
    }

    // Takes up to n steps; the number of steps not taken.
    size_t advance_by(size_t n) {
      for (size_t i = 0; i < n; ++i) {
        if (!next()) return n - i;
      }
      return 0;
    }
    std::optional<Entry> nth(size_t n) {
      if (advance_by(n) != 0) return std::nullopt;
      return next();
    }
    // (lower, upper): nothing is known ahead.
    std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }

   private:
    friend class SkipMap;
    Range(const List* list, Bound<Q> start, Bound<Q> end) : list_(list), start_(std::move(start)), end_(std::move(end)) {}
    const List* list_;
    Bound<Q> start_;
    Bound<Q> end_;
    NodeT* front_ = nullptr;
    NodeT* back_ = nullptr;
  };
  // The whole map: a Range without bounds.
  using Iter = Range<K>;

  explicit SkipMap(NodeAllocator allocator, C cmp = C()) : list_(std::move(allocator), std::move(cmp)) {}

  // The live entry whose key is equivalent to `query`.
  template <class Q>
  std::optional<Entry> get(const Q& query) const {
    Guard guard = list_.collector().pin();
    NodeT* n = list_.get(query, guard);
    if (n == nullptr) return std::nullopt;
    return Entry(&list_, n);
  }

  // f(value) of the live entry whose key is equivalent to `query`, none
  // without one. For a short read: the node is held only by the pin over
  // the call, not counted (get's count and the pin its release takes cost
  // more than the read itself when a connection looks up its transaction
  // per statement). `f` must not keep the reference.
  template <class Q, class F>
  auto read(const Q& query, F&& f) const -> std::optional<std::invoke_result_t<F&, const V&>> {
    Guard guard = list_.collector().pin();
    NodeT* n = list_.get_uncounted(query, guard);
    if (n == nullptr) return std::nullopt;
    return f(std::as_const(n->value));
  }

  // Adds the pair, removing a live entry of an equivalent key in the same
  // step. An entry taken earlier for that key still reads the old value.
  // When the node cannot be allocated, key and value are dropped, the map is
  // unchanged and the failure is returned: allocation failure never ends
  // the process that hosts the engine.
  AllocResult<Entry> insert(K key, V value) {
    Guard guard = list_.collector().pin();
    auto n = list_.insert_internal(std::move(key), [&] { return std::move(value); }, true, guard);
    if (!n) return std::unexpected(n.error());
    return Entry(&list_, *n);
  }
  // As insert, with the value built in place by `produce` (a value that
  // cannot move, such as a transaction record).
  template <class F>
  AllocResult<Entry> insert_with(K key, F&& produce) {
    Guard guard = list_.collector().pin();
    auto n = list_.insert_internal(std::move(key), std::forward<F>(produce), true, guard);
    if (!n) return std::unexpected(n.error());
    return Entry(&list_, *n);
  }
  // The same as insert: both report a failed allocation.
  AllocResult<Entry> try_insert(K key, V value) { return insert(std::move(key), std::move(value)); }

  // The live entry of `key`, or a new one with the value `produce()` returns.
  // `produce` is not called for a key that is present and alive.
  template <class F>
  AllocResult<Entry> find_or_insert(K key, F&& produce) {
    Guard guard = list_.collector().pin();
    auto n = list_.insert_internal(std::move(key), std::forward<F>(produce), false, guard);
    if (!n) return std::unexpected(n.error());
    return Entry(&list_, *n);
  }

  // Removes the live entry of `query` and returns it; none when there is none
  // or another thread removed it first.
  template <class Q>
  std::optional<Entry> remove(const Q& query) {
    Guard guard = list_.collector().pin();
    NodeT* n = list_.remove(query, guard);
    if (n == nullptr) return std::nullopt;
    return Entry(&list_, n);
  }

  Iter iter() const { return Iter(&list_, Bound<K>::unbounded(), Bound<K>::unbounded()); }
  template <class Q>
  Range<Q> range(Bound<Q> start, Bound<Q> end) const {
    return Range<Q>(&list_, std::move(start), std::move(end));
  }

  // Removes every entry it reaches.
  void clear() {
    Guard guard = list_.collector().pin();
    list_.clear(guard);
  }

  size_t len() const { return list_.len(); }
  bool is_empty() const { return len() == 0; }

  // The text form shows no entries.
  friend std::ostream& operator<<(std::ostream& os, const SkipMap&) { return os << "SkipMap { .. }"; }

  const List& list() const { return list_; }
  List& list() { return list_; }

 private:
  List list_;
};

}  // namespace quarn_core::skiplist
