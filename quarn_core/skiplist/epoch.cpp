#include "quarn_core/skiplist/epoch.h"

#include <algorithm>

namespace quarn_core::skiplist {

// One thread's record. `state` and `in_use` are read by other threads; the
// rest belongs to the thread that holds the record. Each record has cache
// lines of its own: every pin and unpin writes `state`.
struct alignas(128) Participant {
  // (epoch << 1) | 1 while pinned, 0 otherwise.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> in_use{true};
  Participant* next = nullptr;
  size_t depth = 0;
  uint32_t pins = 0;
  RetiredBag* bag = nullptr;
  // The slots of the thread's next bag.
  size_t next_capacity = 0;
};

// A bag's slots follow it in the same allocation. Most threads retire a few
// nodes between collections (a transaction's entry or two per commit), so a
// bag starts with room for a few; one that fills is sealed and the thread's
// next bag has twice its room, up to a most, and a bag sealed before it
// filled starts the sizes over.
struct alignas(Deferred) RetiredBag {
  static constexpr size_t kFirstCapacity = 8;
  static constexpr size_t kMostCapacity = 64;
  RetiredBag* next = nullptr;
  // The epoch when the bag was sealed: its work may run at epoch + 2.
  uint64_t epoch = 0;
  size_t len = 0;
  size_t capacity = 0;

  Deferred* items() { return reinterpret_cast<Deferred*>(this + 1); }
  bool full() const { return len == capacity; }

  static RetiredBag* make(size_t capacity) {
    static_assert(alignof(RetiredBag) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    static_assert(std::is_trivially_destructible_v<Deferred>);
    void* mem = ::operator new(sizeof(RetiredBag) + capacity * sizeof(Deferred), std::nothrow);
    if (mem == nullptr) return nullptr;
    auto* bag = ::new (mem) RetiredBag();
    bag->capacity = capacity;
    for (size_t i = 0; i < capacity; ++i) ::new (static_cast<void*>(bag->items() + i)) Deferred();
    return bag;
  }
  // The slots' work has run or was never placed.
  static void destroy(RetiredBag* bag) {
    if (bag == nullptr) return;
    bag->~RetiredBag();
    ::operator delete(static_cast<void*>(bag));
  }
};

namespace {
// Every this many outermost pins a thread tries to advance the epoch and runs
// what has expired.
constexpr uint32_t kPinsPerCollect = 128;
constexpr uint64_t pinned_state(uint64_t epoch) { return (epoch << 1) | 1; }
}  // namespace

namespace {
// The record as every pin reads it: a plain pointer, one load, where the
// handle below (it has a destructor) costs a check that it is built on each
// access.
thread_local Participant* t_participant = nullptr;
}  // namespace

// The calling thread's record; given back when the thread ends.
struct ThreadHandle {
  Participant* participant = nullptr;
  ~ThreadHandle() {
    // Cleared first, the pins' copy too: a destructor of another
    // thread-local object that pins after this one ran gets a record of its
    // own, never this one, which a new thread may already have claimed.
    t_participant = nullptr;
    if (Participant* p = std::exchange(participant, nullptr)) Collector::global().release_thread(p);
  }
};

namespace {
thread_local ThreadHandle t_handle;
}  // namespace

Collector& Collector::global() {
  // Built in static storage and never destroyed: threads the host leaves
  // running at exit may still pin.
  alignas(Collector) static unsigned char storage[sizeof(Collector)];
  static Collector* collector = ::new (static_cast<void*>(storage)) Collector();
  return *collector;
}

// Out of line: the pins inline only the read of t_participant.
[[gnu::noinline]] Participant* Collector::local() {
  if (Participant* p = t_participant; p != nullptr) return p;
  if (t_handle.participant == nullptr) t_handle.participant = register_thread();
  t_participant = t_handle.participant;
  return t_participant;
}

Participant* Collector::register_thread() {
  for (Participant* p = participants_.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    bool expected = false;
    if (!p->in_use.load(std::memory_order_relaxed) &&
        p->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed))
      return p;
  }
  auto* p = new (std::nothrow) Participant();
  if (p == nullptr) return nullptr;
  Participant* head = participants_.load(std::memory_order_relaxed);
  do {
    p->next = head;
  } while (!participants_.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
  return p;
}

void Collector::release_thread(Participant* p) {
  if (p->bag != nullptr && p->bag->len > 0) {
    seal(p);
  } else {
    RetiredBag::destroy(std::exchange(p->bag, nullptr));
  }
  p->next_capacity = 0;
  p->depth = 0;
  p->pins = 0;
  p->state.store(0, std::memory_order_release);
  p->in_use.store(false, std::memory_order_release);
}

Guard Collector::pin() {
  Participant* p = t_participant;
  if (p == nullptr) [[unlikely]]
    p = local();
  if (p == nullptr) {
    anonymous_pins_.fetch_add(1, std::memory_order_seq_cst);
    return Guard(this, nullptr, true);
  }
  if (p->depth++ == 0) {
    p->state.store(pinned_state(epoch_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    // Orders the published pin before every read of shared nodes that
    // follows, against the scan in try_advance.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (++p->pins % kPinsPerCollect == 0) maybe_collect(p);
  }
  return Guard(this, p, false);
}

void Collector::unpin(Participant* p) {
  // Release: everything this thread read under the pin happens before the
  // epoch advance that sees it unpinned, and so before any free that follows.
  if (--p->depth == 0) p->state.store(0, std::memory_order_release);
}

void Collector::refresh(Participant* p) {
  if (p == nullptr || p->depth != 1) return;
  uint64_t e = epoch_.load(std::memory_order_relaxed);
  if (p->state.load(std::memory_order_relaxed) == pinned_state(e)) return;
  p->state.store(pinned_state(e), std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

Deferred* Collector::defer_slot(Participant* p) {
  if (p == nullptr) return nullptr;
  if (p->bag != nullptr && p->bag->full()) {
    p->next_capacity = std::min(p->bag->capacity * 2, RetiredBag::kMostCapacity);
    seal(p);
  }
  if (p->bag == nullptr) {
    p->bag = RetiredBag::make(std::max(p->next_capacity, RetiredBag::kFirstCapacity));
    if (p->bag == nullptr) return nullptr;
  }
  return &p->bag->items()[p->bag->len++];
}

void Collector::seal(Participant* p) {
  RetiredBag* bag = p->bag;
  p->bag = nullptr;
  if (bag == nullptr) return;
  if (!bag->full()) p->next_capacity = RetiredBag::kFirstCapacity;
  // The bag's epoch is read after everything in it was retired.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bag->epoch = epoch_.load(std::memory_order_relaxed);
  push_sealed(bag, bag);
}

void Collector::push_sealed(RetiredBag* first, RetiredBag* last) {
  RetiredBag* head = sealed_.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!sealed_.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

bool Collector::try_advance() {
  uint64_t e = epoch_.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (anonymous_pins_.load(std::memory_order_acquire) != 0) return false;
  for (Participant* p = participants_.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    uint64_t s = p->state.load(std::memory_order_acquire);
    if ((s & 1) != 0 && s != pinned_state(e)) return false;
  }
  return epoch_.compare_exchange_strong(e, e + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

void Collector::run_expired() {
  // Look before taking: an empty queue stays unwritten.
  if (sealed_.load(std::memory_order_relaxed) == nullptr) return;
  RetiredBag* bag = sealed_.exchange(nullptr, std::memory_order_acquire);
  if (bag == nullptr) return;
  uint64_t now = epoch_.load(std::memory_order_acquire);
  RetiredBag* keep_first = nullptr;
  RetiredBag* keep_last = nullptr;
  while (bag != nullptr) {
    RetiredBag* next = bag->next;
    if (bag->epoch + 2 <= now) {
      for (size_t i = 0; i < bag->len; ++i) bag->items()[i].run();
      RetiredBag::destroy(bag);
    } else {
      bag->next = keep_first;
      keep_first = bag;
      if (keep_last == nullptr) keep_last = bag;
    }
    bag = next;
  }
  if (keep_first != nullptr) push_sealed(keep_first, keep_last);
}

void Collector::maybe_collect(Participant* p) {
  // The open bag goes too: a thread that retires a node or two per write
  // (a transaction's entry at its end) would otherwise hold up to a bag of
  // them, each with what it owns, until the bag fills.
  if (p->bag != nullptr && p->bag->len > 0) seal(p);
  (void)try_advance();
  run_expired();
}

void Collector::collect() {
  // No pin of its own: a caller that holds none does not hold back the
  // epoch it is trying to advance.
  Participant* p = local();
  if (p != nullptr && p->bag != nullptr && p->bag->len > 0) seal(p);
  (void)try_advance();
  run_expired();
}

void Guard::refresh() {
  if (collector_ != nullptr) collector_->refresh(participant_);
}

void Guard::release() {
  if (collector_ == nullptr) return;
  if (anonymous_) {
    collector_->anonymous_pins_.fetch_sub(1, std::memory_order_release);
  } else {
    collector_->unpin(participant_);
  }
  collector_ = nullptr;
  participant_ = nullptr;
}

}  // namespace quarn_core::skiplist
