#pragma once
// The blocking wrapper: runs one asynchronous operation to its end on the
// calling thread. It is a single-threaded executor without a reactor: it
// polls, and when the operation is pending it waits for the operation's
// waker on the I/O back end through io::drive. Each wake finishes a
// completion of the wrapper's own, so waiting is io::drive's ordinary wait
// for a completion.
//
// The no-reactor form (no back end given) relies on the poll contract: the
// file and memory back ends finish every completion inside the call that
// submits it, and stepping runs one pass of the back end before it reports
// pending, so the waker has always been woken by the time the operation is
// pending, busy back-off included (its wake-ups are immediate; a statement
// polled by this wrapper sleeps out the back-off before it answers, since
// the thread blocks anyway). Should an operation ever be pending with
// nothing left to wake it, the wrapper fails with an error instead of
// waiting for ever. A back end that needs stepping to finish its
// completions is passed in, and the wait steps it.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quarn/src/error.h"
#include "quarn/src/error_convert.h"
#include "quarn/src/future.h"
#include "quarn_core/io/block_on.h"

namespace quarn_core {
class TolveError;
}

namespace quarn {

namespace detail {

// The wake-up a blocked caller waits for. Before each poll it is cleared;
// a wake during the poll is remembered, and a wait after a pending poll
// gets a completion that the next wake finishes (or one finished already
// when the wake came first). An operation ready on its first poll, the
// usual case, never makes a completion.
class WakeSignal {
 public:
  void clear();
  quarn_core::io::Completion arm();
  void wake();

 private:
  std::mutex mu_;
  bool woken_ = false;
  quarn_core::io::Completion armed_;
};

Waker waker_of(const std::shared_ptr<WakeSignal>& s);

// The wake-up of the outermost blocking call on this thread, kept between
// calls: a statement run once per row would otherwise make a signal and a
// waker for every run, though nearly every run is ready on its first poll
// and keeps no copy of the waker. A call nested inside another (or one
// after an operation that kept a copy of the waker, which may still wake
// it) makes its own.
class ThreadWaker {
 public:
  ThreadWaker();
  ~ThreadWaker();
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;
  WakeSignal& signal() const { return *signal_; }
  const Waker& waker() const { return *waker_; }

 private:
  // Set when the thread's one was taken.
  std::shared_ptr<WakeSignal> own_;
  Waker own_waker_;
  WakeSignal* signal_ = nullptr;
  const Waker* waker_ = nullptr;
  bool holds_thread_one_ = false;
};

// The back end of the no-reactor loop: nothing to step, and a wait for a
// wake-up that never came fails.
quarn_core::io::IO& no_reactor();

// The task of the blocking wrapper running on this thread, if any: an
// operation polled with that task's waker may block the thread (to sleep
// out a locked database instead of being polled again at once).
const void* blocking_task();

// Marks `task` as this thread's blocking task for its lifetime; nests.
class BlockingScope {
 public:
  explicit BlockingScope(const void* task);
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  const void* outer_;
};

// A failure of the wait itself, in the interface's error.
Error wait_error(quarn_core::TolveError e);

}  // namespace detail

namespace detail {
template <Future F>
FutureOutput<F> block_on_inner(quarn_core::io::IO& io, F&& fut);
}  // namespace detail

// An exception raised while waiting (memory ran out) is the operation's
// error, as everywhere in the interface.
template <Future F>
FutureOutput<F> block_on(quarn_core::io::IO& io, F&& fut) {
  try {
    return detail::block_on_inner(io, std::forward<F>(fut));
  } catch (...) {
    return Err(current_exception_error());
  }
}

template <Future F>
FutureOutput<F> detail::block_on_inner(quarn_core::io::IO& io, F&& fut) {
  namespace qio = quarn_core::io;
  const detail::ThreadWaker wake;
  detail::WakeSignal& signal = wake.signal();
  const Waker& waker = wake.waker();
  const detail::BlockingScope blocking(waker.task);
  std::optional<FutureOutput<F>> out;
  auto driven = qio::drive(io, [&]() -> qio::IOStep<qio::Unit> {
    signal.clear();
    if (auto r = fut.poll(waker)) {
      out.emplace(std::move(*r));
      return qio::io_done();
    }
    return qio::IOResult<qio::Unit>::io(signal.arm());
  });
  if (!driven) return Err(detail::wait_error(std::move(driven).error()));
  return std::move(*out);
}

template <Future F>
FutureOutput<F> block_on(F&& fut) {
  return block_on(detail::no_reactor(), std::forward<F>(fut));
}

}  // namespace quarn
