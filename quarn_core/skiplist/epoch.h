#pragma once
// Epoch-based reclamation for the lock-free skip list.
//
// A thread that is about to read shared nodes pins itself (a Guard); memory
// retired while some thread is pinned is destroyed only after every thread
// that was pinned at that moment has unpinned. The collector is built for a
// host that starts no threads of ours and never tells us about its threads:
//
// - No background thread. Collection runs on the threads that pin: every
//   128th outermost pin of a thread, and on an explicit collect(). A thread
//   keeps what it retires in a bag (a few slots, growing to 64) and hands it to a shared
//   queue when it is full or the thread collects, and any collecting thread
//   works through the queue.
// - No registration call. A thread gets its participant record on its first
//   pin; when the thread ends, its retired work moves to the shared queue
//   and its record is left for the next new thread to reuse. Records are
//   never freed, so their number stays at the most threads ever alive at
//   once.
// - One collector for the process (Collector::global()), never destroyed:
//   retired work still queued when the process ends stays reachable from
//   it instead of running during static destruction.
//
// Epochs. The global epoch only grows. A pinned thread publishes the epoch it
// saw; the epoch advances from E to E + 1 only while every pinned thread
// shows E. Work retired when the epoch read E can therefore be run once the
// epoch reads E + 2: every thread pinned at retirement has unpinned by then,
// and a thread that pinned later cannot have reached what was unlinked
// before the retirement.
//
// Pins nest within a thread; only the outermost one publishes and clears the
// epoch. Pinning and unpinning never block; advancing the epoch takes no
// lock either. Nothing here reports an error: when memory for a bag of
// retired work cannot be had, that work is kept back forever (a leak, never
// an early free) and counted in leaked_deferrals().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace quarn_core::skiplist {

// A piece of retired work: a small callable kept inline (no allocation per
// retirement), run exactly once.
class Deferred {
 public:
  static constexpr size_t kCapacity = 4 * sizeof(void*);

  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  template <class F>
  void emplace(F&& f) {
    using Fn = std::decay_t<F>;
    static_assert(sizeof(Fn) <= kCapacity && alignof(Fn) <= alignof(std::max_align_t),
                  "retired work must fit the inline buffer");
    ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
    call_ = [](void* p) {
      Fn* fn = static_cast<Fn*>(p);
      (*fn)();
      fn->~Fn();
    };
  }
  bool empty() const { return call_ == nullptr; }
  // Runs the work and destroys the callable; the slot is empty afterwards.
  void run() {
    auto call = std::exchange(call_, nullptr);
    if (call) call(storage_);
  }

 private:
  void (*call_)(void*) = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kCapacity];
};

struct Participant;
struct RetiredBag;
class Guard;

class Collector {
 public:
  // The one collector of the process, created on first use.
  static Collector& global();

  // Pins the calling thread (nested pins are counted).
  Guard pin();
  // Tries to advance the epoch once and runs the retired work whose epoch
  // has passed, the caller's own pending work included. Never waits.
  void collect();

  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Retired work that could not be queued for lack of memory.
  size_t leaked_deferrals() const { return leaked_.load(std::memory_order_relaxed); }

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

 private:
  friend class Guard;
  friend struct ThreadHandle;


  Collector() = default;
  ~Collector() = default;

  Participant* local();
  Participant* register_thread();
  void release_thread(Participant* p);
  void unpin(Participant* p);
  void refresh(Participant* p);
  Deferred* defer_slot(Participant* p);
  void seal(Participant* p);
  void push_sealed(RetiredBag* first, RetiredBag* last);
  bool try_advance();
  void run_expired();
  void maybe_collect(Participant* p);

  // Read by every pin: a cache line of its own, away from the queue and the
  // counters that other threads write.
  alignas(128) std::atomic<uint64_t> epoch_{0};
  alignas(128) std::atomic<Participant*> participants_{nullptr};
  std::atomic<RetiredBag*> sealed_{nullptr};
  // Pins of threads that have no record (its memory could not be had):
  // while any is held, the epoch stands still.
  std::atomic<size_t> anonymous_pins_{0};
  std::atomic<size_t> leaked_{0};
};

// A pin of the current thread, or an unprotected guard that pins nothing
// (for a structure no other thread can reach): work deferred through it
// runs at once.
class Guard {
 public:
  static Guard unprotected() { return Guard(nullptr, nullptr, false); }

  Guard(Guard&& o) noexcept
      : collector_(std::exchange(o.collector_, nullptr)),
        participant_(std::exchange(o.participant_, nullptr)),
        anonymous_(std::exchange(o.anonymous_, false)) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard() { release(); }

  bool is_pinned() const { return collector_ != nullptr; }
  Collector* collector() const { return collector_; }

  // Runs `f` once no thread pinned now can still be reading what it frees;
  // at once when this guard pins nothing.
  template <class F>
  void defer(F&& f) const {
    if (collector_ == nullptr) {
      std::forward<F>(f)();
      return;
    }
    Deferred* slot = collector_->defer_slot(participant_);
    if (slot == nullptr) {
      // No memory for a bag: keep the work back rather than run it early.
      collector_->leaked_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slot->emplace(std::forward<F>(f));
  }

  // When this is the thread's only pin: moves it to the current epoch so that
  // a long walk does not hold back reclamation. Otherwise nothing.
  void refresh();

 private:
  friend class Collector;
  Guard(Collector* c, Participant* p, bool anonymous) : collector_(c), participant_(p), anonymous_(anonymous) {}
  void release();

  Collector* collector_;
  Participant* participant_;
  bool anonymous_;
};

}  // namespace quarn_core::skiplist
