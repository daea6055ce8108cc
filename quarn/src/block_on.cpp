#include "quarn/src/block_on.h"

#include "quarn/src/error_convert.h"
#include "quarn_core/io/io.h"
#include "quarn_core/tolve_error.h"

namespace quarn::detail {

namespace qio = quarn_core::io;

void WakeSignal::clear() {
  std::lock_guard g(mu_);
  woken_ = false;
  armed_ = qio::Completion();
}

qio::Completion WakeSignal::arm() {
  std::lock_guard g(mu_);
  // The empty completion counts as finished: the wait returns at once.
  if (woken_) return qio::Completion();
  armed_ = qio::Completion::new_write([](qio::WriteOutcome) {});
  return armed_;
}

void WakeSignal::wake() {
  qio::Completion c;
  {
    std::lock_guard g(mu_);
    woken_ = true;
    c = armed_;
  }
  if (!c.is_empty() && !c.finished()) c.complete(0);
}

Waker waker_of(const std::shared_ptr<WakeSignal>& s) {
  return Waker{[s] { s->wake(); }, s.get()};
}

namespace {

// The thread's kept signal and its waker; `busy` while a call uses them.
struct KeptWaker {
  std::shared_ptr<WakeSignal> signal;
  Waker waker;
  bool busy = false;
};

KeptWaker& kept_waker() {
  thread_local KeptWaker kept;
  return kept;
}

}  // namespace

ThreadWaker::ThreadWaker() {
  KeptWaker& kept = kept_waker();
  if (!kept.busy) {
    // Held only here and by the kept waker: no completion can wake it any
    // more, so a new operation may take it over.
    if (!kept.signal || kept.signal.use_count() != 2) {
      kept.signal = std::make_shared<WakeSignal>();
      kept.waker = waker_of(kept.signal);
    }
    kept.busy = true;
    holds_thread_one_ = true;
    signal_ = kept.signal.get();
    waker_ = &kept.waker;
    return;
  }
  own_ = std::make_shared<WakeSignal>();
  own_waker_ = waker_of(own_);
  signal_ = own_.get();
  waker_ = &own_waker_;
}

ThreadWaker::~ThreadWaker() {
  if (holds_thread_one_) kept_waker().busy = false;
}

namespace {

class NoReactorIO final : public qio::IO {
 public:
  quarn_core::Result<qio::FileRef> open_file(std::string_view, qio::OpenFlags, bool) override {
    return quarn_core::Err(quarn_core::TolveError::internal("the blocking wrapper opens no files"));
  }
  quarn_core::Result<void> remove_file(std::string_view) override {
    return quarn_core::Err(quarn_core::TolveError::internal("the blocking wrapper removes no files"));
  }
  bool supports_shared_wal_coordination() const override { return false; }
  // Asked only when an operation is pending and its waker has not been
  // woken: nothing here could ever wake it.
  quarn_core::Result<void> step() override {
    return quarn_core::Err(
        quarn_core::TolveError::internal("operation is pending but nothing will wake it; run it with its I/O back end"));
  }
};

}  // namespace

namespace {
thread_local const void* current_blocking_task = nullptr;
}  // namespace

const void* blocking_task() { return current_blocking_task; }

BlockingScope::BlockingScope(const void* task) : outer_(current_blocking_task) { current_blocking_task = task; }
BlockingScope::~BlockingScope() { current_blocking_task = outer_; }

qio::IO& no_reactor() {
  static NoReactorIO io;
  return io;
}

Error wait_error(quarn_core::TolveError e) { return from_engine_error(std::move(e)); }

}  // namespace quarn::detail
