#pragma once
// SkipList: the lock-free ordered list under every map of the version store.
//
// Readers never block and never wait for writers; writers take no lock. Every
// change is one atomic step, and an operation that loses a race searches
// again from the top.
//
// Nodes. One block per entry, taken from the list's allocator: the node and
// its tower of `height` links (level 0 first). A link is a node address with
// bit 0 as the mark: a marked link means the node that owns it has been
// removed (its target is still that node's successor). Links in `head_` are
// never marked.
//
// Counts. `count_and_height` keeps height - 1 in bits 0-4 and above them the
// number of owners: one per level the node is linked at, one per counted
// reference (an entry, an iterator's position). A node starts at 2 (its
// level-0 link and the entry its insertion returns). When the count reaches
// 0 the node is linked nowhere and nobody holds it; its destruction is then
// deferred through the epoch collector, so that a thread still walking over
// it under a pin reads valid memory. A count can be taken only while it is
// not 0 (acquire).
//
// Lifecycle of a node: built (invisible) -> linked (level-0 CAS) -> towered
// -> removed (level 0 marked; every level is marked, top first) -> unlinked
// (by its remover or by any search passing it) -> retired (count 0) -> freed
// once every thread pinned at retirement has unpinned.
//
// Every operation here takes the caller's pin (Guard). Memory orderings: the
// search reads of links are acquire loads (they stand for dependency-ordered
// reads); installing, tower links, marking and unlinking in remove are
// sequentially consistent; help_unlink is a release CAS; counts are taken
// with relaxed CAS and dropped with an acquire-release fetch_sub (the release
// drop and the acquire fence before destruction in one step).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>

#include "quarn_core/skiplist/comparator.h"
#include "quarn_core/skiplist/epoch.h"

namespace quarn_core::skiplist {

// The engine's allocator handle (the same type as quarn_core::DynAllocator):
// every node is allocated and freed through it. A memory resource reports a
// failed allocation by throwing std::bad_alloc, which the list turns into an
// AllocFailure value.
using NodeAllocator = std::shared_ptr<std::pmr::memory_resource>;

// A node that could not be allocated: its block size and alignment.
struct AllocFailure {
  size_t size = 0;
  size_t align = 0;
};
template <class T>
using AllocResult = std::expected<T, AllocFailure>;

inline constexpr size_t MAX_HEIGHT = 32;
inline constexpr size_t kHeightMask = 31;
inline constexpr size_t kRefUnit = 32;

using Link = std::atomic<uintptr_t>;

inline constexpr uintptr_t kMark = 1;

// A value that others may hold past its node's end, by counts of its own
// (a version chain the write sets and cursors keep): the node's last
// release gives it the node's block instead of destroying it, and its own
// last holder frees the block (at the alignment of eight). The value is the
// node's first field, so the block starts with it; the key and the count,
// already destroyed then, are bytes the value may reuse to remember how to
// free the block.
template <class V>
concept KeepsNodeBlock = requires(V& v, const NodeAllocator& a, void* block, size_t size) {
  { v.adopt_node_block(a, block, size) } noexcept;
};

template <class K, class V>
struct Node {
  V value;
  K key;
  std::atomic<size_t> count_and_height;

  // The value is built in place from the producer, so that a value type that
  // cannot move (an inner map) can be held.
  template <class KK, class F>
  Node(KK&& k, F& make_value, size_t height)
      : value(make_value()), key(std::forward<KK>(k)), count_and_height((height - 1) + 2 * kRefUnit) {}

  static constexpr size_t align() { return alignof(Node) < 8 ? 8 : alignof(Node); }
  // The block: the node, then its tower, padded to the alignment.
  static constexpr size_t block_size(size_t height) {
    size_t raw = sizeof(Node) + height * sizeof(Link);
    return (raw + align() - 1) / align() * align();
  }
  size_t height() const { return (count_and_height.load(std::memory_order_relaxed) & kHeightMask) + 1; }
  Link* tower() { return reinterpret_cast<Link*>(reinterpret_cast<char*>(this) + sizeof(Node)); }
};

struct SkipListTestAccess;

template <class K, class V, class C = BasicComparator>
class SkipList {
 public:
  using NodeT = Node<K, V>;

  // Where a search stepped down at each level: the slot it read (in head_
  // or in the tower of a node whose key is less than the query) and the link
  // it found there (the first node at that level not less than the query).
  // Only the levels the search walked are filled; above them the slot is
  // head_'s and the link none, as they were empty when it looked. Filling
  // all of them cost every insertion a loop over the full height.
  struct SearchPosition {
    NodeT* found = nullptr;
    Link* head = nullptr;
    size_t walked = 0;
    Link* preds[MAX_HEIGHT];
    uintptr_t succs[MAX_HEIGHT];
    Link* pred(size_t l) const { return l < walked ? preds[l] : &head[l]; }
    uintptr_t succ(size_t l) const { return l < walked ? succs[l] : 0; }
  };

  explicit SkipList(NodeAllocator allocator, C cmp = C())
      : allocator_(std::move(allocator)), collector_(&Collector::global()), cmp_(std::move(cmp)) {
    for (auto& l : head_) l.store(0, std::memory_order_relaxed);
  }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // The owner guarantees that no thread is inside an operation and that no
  // entry or iterator remains: every node is destroyed at once.
  ~SkipList() {
    Guard unprotected = Guard::unprotected();
    unlink_all_removed(unprotected);
    uintptr_t curr = head_[0].load(std::memory_order_acquire);
    while (curr != 0) {
      NodeT* n = node_of(curr);
      uintptr_t next = n->tower()[0].load(std::memory_order_acquire) & ~kMark;
      finalize(allocator_, n);
      curr = next;
    }
  }

  Collector& collector() const { return *collector_; }
  const C& comparator() const { return cmp_; }
  const NodeAllocator& allocator() const { return allocator_; }

  // entry_count, read relaxed; a value above the largest signed integer (a
  // transient underflow of the approximate count) reads as 0.
  size_t len() const {
    size_t n = hot_.entry_count.load(std::memory_order_relaxed);
    return n > static_cast<size_t>(PTRDIFF_MAX) ? 0 : n;
  }

  // ---- searches

  template <class Q>
  SearchPosition search_position(const Q& query, const Guard& guard) const {
    SearchPosition s;
    while (!try_search_position(query, s, guard)) {
    }
    return s;
  }

  // upper false: the first node at or above a lower bound; upper true: the
  // last node at or below an upper bound.
  template <class Q>
  NodeT* search_bound(BoundRef<Q> bound, bool upper, const Guard& guard) const {
    for (;;) {
      size_t level = start_level();
      if (level == 0) return nullptr;
      NodeT* result = nullptr;
      Link* pred = head();
      bool restart = false;
      for (size_t l = level; l-- > 0 && !restart;) {
        uintptr_t curr = pred[l].load(std::memory_order_acquire);
        if ((curr & kMark) != 0) {
          restart = true;
          break;
        }
        while (curr != 0) {
          NodeT* c = node_of(curr);
          uintptr_t succ = c->tower()[l].load(std::memory_order_acquire);
          if ((succ & kMark) != 0) {
            auto next = help_unlink(&pred[l], c, succ, guard);
            if (!next) {
              restart = true;
              break;
            }
            curr = *next;
            continue;
          }
          if (upper) {
            if (!below_upper_bound(cmp_, bound, c->key)) break;
            result = c;
          } else if (above_lower_bound(cmp_, bound, c->key)) {
            result = c;
            break;
          }
          pred = c->tower();
          curr = succ;
        }
      }
      if (!restart) return result;
    }
  }

  // The level-0 successor of the node owning `tower` (or of head_); when that
  // node has been removed, the first node within `bound` instead.
  template <class Q>
  NodeT* next_node(Link* tower, BoundRef<Q> bound, const Guard& guard) const {
    uintptr_t curr = tower[0].load(std::memory_order_acquire);
    if ((curr & kMark) != 0) return search_bound(bound, false, guard);
    while (curr != 0) {
      NodeT* c = node_of(curr);
      uintptr_t succ = c->tower()[0].load(std::memory_order_acquire);
      if ((succ & kMark) == 0) return c;
      auto next = help_unlink(&tower[0], c, succ, guard);
      if (!next) return search_bound(bound, false, guard);
      curr = *next;
    }
    return nullptr;
  }

  // ---- counts

  // Takes a count; fails when the node is on its way to destruction. The
  // count cannot overflow: each count is held by an object of its own, and
  // 2^59 of them do not fit in memory.
  static bool acquire(NodeT* n) {
    size_t w = n->count_and_height.load(std::memory_order_relaxed);
    for (;;) {
      if (w < kRefUnit) return false;
      assert(w <= SIZE_MAX - kRefUnit);
      if (n->count_and_height.compare_exchange_weak(w, w + kRefUnit, std::memory_order_relaxed,
                                                    std::memory_order_relaxed))
        return true;
    }
  }
  // Adds a count to a node the caller already holds one of.
  static void add_count(NodeT* n) { n->count_and_height.fetch_add(kRefUnit, std::memory_order_relaxed); }

  void decrement(NodeT* n, const Guard& guard) const {
    if (n->count_and_height.fetch_sub(kRefUnit, std::memory_order_acq_rel) - kRefUnit < kRefUnit)
      retire(n, guard);
  }
  void decrement_with_pin(NodeT* n) const {
    if (n->count_and_height.fetch_sub(kRefUnit, std::memory_order_acq_rel) - kRefUnit < kRefUnit) {
      Guard guard = collector_->pin();
      retire(n, guard);
    }
  }

  // Destroys key and value and gives the block back.
  static void finalize(const NodeAllocator& allocator, NodeT* n) {
    size_t size = NodeT::block_size(n->height());
    if constexpr (KeepsNodeBlock<V>) {
      static_assert(NodeT::align() == 8, "a kept block is freed at the alignment of eight");
      n->key.~K();
      n->count_and_height.~atomic();
      n->value.adopt_node_block(allocator, n, size);
      return;
    }
    n->~NodeT();
    allocator->deallocate(n, size, NodeT::align());
  }

  // ---- changes

  // Marks every level, top first; true when this call marked level 0.
  static bool mark_removed(NodeT* n) {
    size_t h = n->height();
    for (size_t l = h; l-- > 1;) n->tower()[l].fetch_or(kMark, std::memory_order_seq_cst);
    return (n->tower()[0].fetch_or(kMark, std::memory_order_seq_cst) & kMark) == 0;
  }

  // Inserts `key` with the value `make_value()` produces. With `replace`, a
  // live node of an equivalent key is removed in the same step; without, a
  // live node of the key is returned instead (counted) and `make_value` is
  // not called. The value is produced into the node once its block is had;
  // when it cannot be had, the key is dropped, nothing was linked and the
  // failure is returned. The result owns one count of its node.
  template <class KK, class F>
  AllocResult<NodeT*> insert_internal(KK&& key, F&& make_value, bool replace, const Guard& guard) {
    SearchPosition s = search_position(key, guard);
    if (s.found != nullptr && !replace && acquire(s.found)) return s.found;

    size_t height = random_height();
    size_t size = NodeT::block_size(height);
    void* block = nullptr;
    try {
      block = allocator_->allocate(size, NodeT::align());
    } catch (const std::bad_alloc&) {
      return std::unexpected(AllocFailure{size, NodeT::align()});
    }
    NodeT* n = ::new (block) NodeT(std::forward<KK>(key), make_value, height);
    for (size_t l = 0; l < height; ++l) ::new (static_cast<void*>(n->tower() + l)) Link(0);

    hot_.entry_count.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      n->tower()[0].store(s.succ(0), std::memory_order_relaxed);
      uintptr_t expected = s.succ(0);
      if (s.pred(0)->compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(n), std::memory_order_seq_cst,
                                             std::memory_order_seq_cst)) {
        if (s.found != nullptr && mark_removed(s.found))
          hot_.entry_count.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
      s = search_position(n->key, guard);
      if (!replace && s.found != nullptr && acquire(s.found)) {
        // Lost to an insertion of the same key; no other thread saw ours.
        finalize(allocator_, n);
        hot_.entry_count.fetch_sub(1, std::memory_order_relaxed);
        return s.found;
      }
    }

    build_tower(n, height, s, guard);
    return n;
  }

  // Removes the live node of `query`; the result owns one count of it.
  template <class Q>
  NodeT* remove(const Q& query, const Guard& guard) {
    for (;;) {
      SearchPosition s = search_position(query, guard);
      NodeT* n = s.found;
      if (n == nullptr) return nullptr;
      if (!acquire(n)) continue;
      if (!mark_removed(n)) {
        decrement(n, guard);
        return nullptr;
      }
      hot_.entry_count.fetch_sub(1, std::memory_order_relaxed);
      // Unlink through the predecessors this search recorded; a full search
      // only when one of them moved.
      for (size_t l = n->height(); l-- > 0;) {
        uintptr_t succ = n->tower()[l].load(std::memory_order_seq_cst) & ~kMark;
        uintptr_t expected = reinterpret_cast<uintptr_t>(n);
        if (s.pred(l)->compare_exchange_strong(expected, succ, std::memory_order_seq_cst,
                                               std::memory_order_seq_cst)) {
          decrement(n, guard);
        } else {
          (void)search_bound(BoundRef<Q>::included(query), false, guard);
          break;
        }
      }
      return n;
    }
  }

  // Removes a node found through an entry: true when this call removed it.
  bool remove_node(NodeT* n, const Guard& guard) const {
    if (!mark_removed(n)) return false;
    hot_.entry_count.fetch_sub(1, std::memory_order_relaxed);
    (void)search_bound(BoundRef<K>::included(n->key), false, guard);
    return true;
  }

  // The live node equivalent to `query`, counted.
  template <class Q>
  NodeT* get(const Q& query, const Guard& guard) const {
    for (;;) {
      NodeT* n = search_bound(BoundRef<Q>::included(query), false, guard);
      if (n == nullptr || !cmp_.equivalent(n->key, query)) return nullptr;
      if (acquire(n)) return n;
    }
  }

  // The same node, uncounted: valid while `guard` pins. A node whose count
  // already fell to nothing is on its way out: searched past, as get does.
  template <class Q>
  NodeT* get_uncounted(const Q& query, const Guard& guard) const {
    for (;;) {
      NodeT* n = search_bound(BoundRef<Q>::included(query), false, guard);
      if (n == nullptr || !cmp_.equivalent(n->key, query)) return nullptr;
      if (n->count_and_height.load(std::memory_order_acquire) >= kRefUnit) return n;
    }
  }

  // The first live node, counted.
  NodeT* first(const Guard& guard) const {
    for (;;) {
      NodeT* n = next_node(head(), BoundRef<K>::unbounded(), guard);
      if (n == nullptr || acquire(n)) return n;
    }
  }
  // The last live node, counted.
  NodeT* last(const Guard& guard) const {
    for (;;) {
      NodeT* n = search_bound(BoundRef<K>::unbounded(), true, guard);
      if (n == nullptr || acquire(n)) return n;
    }
  }
  // The first live node after `n` (which the caller holds) whose key is
  // greater than n's, counted.
  //
  // Every step keeps n's key as the bound, never the key of a node passed on
  // the way: while a replacement is in flight two nodes carry one key (the
  // new one linked before the old, which stays unmarked for a moment), so the
  // node after n can carry n's key, and a node that could not be counted
  // (dying) can share its key with the live node that replaced it.
  NodeT* successor(NodeT* n, const Guard& guard) const {
    const K& after = n->key;
    NodeT* c = next_node(n->tower(), BoundRef<K>::excluded(after), guard);
    for (;;) {
      if (c == nullptr) return nullptr;
      if (cmp_.compare(c->key, after) > 0 && acquire(c)) return c;
      // An equal key steps on from c; a dying c is marked, so this searches
      // from `after` again.
      c = next_node(c->tower(), BoundRef<K>::excluded(after), guard);
    }
  }
  // The last live node before `n` (which the caller holds), counted. A dying
  // candidate is searched past from n's key again, for the reason above.
  NodeT* predecessor(NodeT* n, const Guard& guard) const {
    for (;;) {
      NodeT* c = search_bound(BoundRef<K>::excluded(n->key), true, guard);
      if (c == nullptr || acquire(c)) return c;
    }
  }
  // The first live node within a lower bound / last within an upper one, counted.
  template <class Q>
  NodeT* lower_bound_node(BoundRef<Q> bound, bool upper, const Guard& guard) const {
    for (;;) {
      NodeT* n = search_bound(bound, upper, guard);
      if (n == nullptr || acquire(n)) return n;
    }
  }

  // Walks level 0 marking nodes removed, refreshing the pin every 100 so that
  // a long clear does not hold back reclamation. Nodes walked take no counts:
  // the pin protects them.
  void clear(Guard& guard) {
    for (;;) {
      NodeT* e = search_bound(BoundRef<K>::unbounded(), false, guard);
      if (e == nullptr) return;
      for (int i = 0; i < 100; ++i) {
        NodeT* succ = next_node(e->tower(), BoundRef<K>::excluded(e->key), guard);
        if (mark_removed(e)) hot_.entry_count.fetch_sub(1, std::memory_order_relaxed);
        e = succ;
        if (e == nullptr) {
          // Unlinks the last batch at the front of every level.
          (void)search_bound(BoundRef<K>::unbounded(), false, guard);
          return;
        }
      }
      guard.refresh();
    }
  }

  // The greatest height given so far (for the height rule's tests).
  size_t top_height() const { return hot_.top_height.load(std::memory_order_relaxed); }

 private:
  friend struct SkipListTestAccess;
  static NodeT* node_of(uintptr_t link) { return reinterpret_cast<NodeT*>(link & ~kMark); }
  Link* head() const { return head_; }

  // The highest level that holds a node, counted from 1; 0 for an empty list.
  size_t start_level() const {
    size_t level = hot_.top_height.load(std::memory_order_relaxed);
    while (level >= 1 && head_[level - 1].load(std::memory_order_relaxed) == 0) --level;
    return level;
  }

  template <class Q>
  bool try_search_position(const Q& query, SearchPosition& s, const Guard& guard) const {
    s.found = nullptr;
    s.head = head();
    s.walked = 0;
    size_t level = start_level();
    if (level == 0) return true;
    Link* pred = head();
    for (size_t l = level; l-- > 0;) {
      uintptr_t curr = pred[l].load(std::memory_order_acquire);
      if ((curr & kMark) != 0) return false;
      while (curr != 0) {
        NodeT* c = node_of(curr);
        uintptr_t succ = c->tower()[l].load(std::memory_order_acquire);
        if ((succ & kMark) != 0) {
          auto next = help_unlink(&pred[l], c, succ, guard);
          if (!next) return false;
          curr = *next;
          continue;
        }
        auto order = cmp_.compare(c->key, query);
        if (order > 0) break;
        if (order == 0) {
          s.found = c;
          break;
        }
        pred = c->tower();
        curr = succ;
      }
      s.preds[l] = &pred[l];
      s.succs[l] = curr;
    }
    s.walked = level;
    return true;
  }

  // Swings `slot` past the removed node `n`; the new link, or none when the
  // slot changed meanwhile (the caller searches again).
  std::optional<uintptr_t> help_unlink(Link* slot, NodeT* n, uintptr_t marked_succ, const Guard& guard) const {
    uintptr_t expected = reinterpret_cast<uintptr_t>(n);
    uintptr_t succ = marked_succ & ~kMark;
    if (!slot->compare_exchange_strong(expected, succ, std::memory_order_release, std::memory_order_relaxed))
      return std::nullopt;
    decrement(n, guard);
    return succ;
  }

  void retire(NodeT* n, const Guard& guard) const {
    // The deferred destruction holds its own allocator handle: it may run
    // after the list itself is gone.
    guard.defer([allocator = allocator_, n] { finalize(allocator, n); });
  }

  size_t random_height() {
    uint64_t x = hot_.rng_state.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    hot_.rng_state.store(x, std::memory_order_relaxed);
    // A level in four: a node climbs one more level with chance 1/4, two
    // zero bits of the draw. A search makes about as many comparisons as
    // with 1/2 (four per level over half as many levels), and a node holds
    // 1.33 links on average instead of 2: the rows map keeps a node per
    // row changed since the last checkpoint.
    size_t height = static_cast<size_t>(std::countr_zero(x | (uint64_t{1} << 31))) / 2 + 1;
    // At most one level above the highest occupied one, except that heights
    // up to 3 always pass.
    while (height > 3 && head_[height - 2].load(std::memory_order_relaxed) == 0) --height;
    size_t top = hot_.top_height.load(std::memory_order_relaxed);
    while (top < height &&
           !hot_.top_height.compare_exchange_weak(top, height, std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
    assert(height >= 1 && height <= MAX_HEIGHT);
    return height;
  }

  void build_tower(NodeT* n, size_t height, SearchPosition& s, const Guard& guard) {
    for (size_t l = 1; l < height;) {
      Link* pred_slot = s.pred(l);
      uintptr_t succ = s.succ(l);
      uintptr_t next = n->tower()[l].load(std::memory_order_seq_cst);
      // Marked: another thread is removing the new node; stop building.
      if ((next & kMark) != 0) break;
      // An older node of the same key, being removed, still linked here:
      // search again, which unlinks it. Two nodes of equivalent keys are never
      // linked one after the other above level 0.
      if (succ != 0 && cmp_.equivalent(node_of(succ)->key, n->key)) {
        s = search_position(n->key, guard);
        continue;
      }
      if (!n->tower()[l].compare_exchange_strong(next, succ, std::memory_order_seq_cst, std::memory_order_seq_cst))
        break;
      add_count(n);
      uintptr_t expected = succ;
      if (pred_slot->compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(n), std::memory_order_seq_cst,
                                             std::memory_order_seq_cst)) {
        ++l;
        continue;
      }
      n->count_and_height.fetch_sub(kRefUnit, std::memory_order_relaxed);
      s = search_position(n->key, guard);
    }
    // Removed while its tower was built: it may have been linked at a level
    // after its remover passed it. This search unlinks it wherever it is.
    if ((n->tower()[height - 1].load(std::memory_order_seq_cst) & kMark) != 0)
      (void)search_bound(BoundRef<K>::included(n->key), false, guard);
  }

  // Single-threaded, at destruction: unlinks every removed node still linked
  // at any level (a node unlinked at level 0 may still sit higher up), so that
  // the walk of level 0 then meets every node left exactly once.
  void unlink_all_removed(const Guard& guard) {
    for (size_t l = MAX_HEIGHT; l-- > 0;) {
      Link* pred = head();
      uintptr_t curr = pred[l].load(std::memory_order_acquire);
      while (curr != 0) {
        NodeT* c = node_of(curr);
        uintptr_t succ = c->tower()[l].load(std::memory_order_acquire);
        if ((succ & kMark) != 0) {
          auto next = help_unlink(&pred[l], c, succ, guard);
          if (!next) break;
          curr = *next;
          continue;
        }
        pred = c->tower();
        curr = succ;
      }
    }
  }

  // Mutable: searches of a const list still help unlink removed nodes.
  mutable Link head_[MAX_HEIGHT];
  // Written by every insertion and removal: a block of its own, away from
  // the head links every search reads.
  struct alignas(128) HotData {
    std::atomic<uint64_t> rng_state{1};
    std::atomic<size_t> entry_count{0};
    std::atomic<size_t> top_height{1};
  };
  static_assert(sizeof(HotData) == 128);
  mutable HotData hot_;
  NodeAllocator allocator_;
  Collector* collector_;
  C cmp_;
};

}  // namespace quarn_core::skiplist
