/*
 * Tracks the outcome of I/O requests through shared handles and joins several into a group. A back
 * end reports through callback(), which runs the request's own callback, counts it off in its
 * parent group, publishes the result and wakes the waiter. The report that brings a group's count
 * to zero calls callback() on the group's own completion, so nested groups finish the same way,
 * from the inside out. Waiters use poll(), which registers a waker while the request is pending.
 * Members must be linked by build() before they can report to a group.
 */
#include "quarn_core/io/completion.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "quarn_core/invariant.h"

namespace quarn_core::io {

// The part of a group that its members share. While members are pending, self_completion keeps the
// group alive even if the caller drops its handle. That forms an ownership cycle (this, the
// completion, its inner, this again), so each path that finishes the group has to reset it.
struct GroupCompletionInner {
  WriteCallback callback;
  std::atomic<size_t> outstanding{0};
  std::mutex mu;  // guards result and self_completion
  bool result_set = false;
  std::optional<CompletionError> result;
  std::optional<Completion> self_completion;

  // Success takes the slot too: result_set with an empty result means that all went well. A later
  // error is then ignored, as is a second error.
  void set_result_once(std::optional<CompletionError> e) {
    std::lock_guard g(mu);
    if (!result_set) {
      result_set = true;
      result = e;
    }
  }
  std::optional<CompletionError> first_error() {
    std::lock_guard g(mu);
    return result_set ? result : std::nullopt;
  }
};

struct CompletionInner {
  CompletionType type;
  ReadCallback read_cb;
  WriteCallback write_cb;
  BufferRef buffer;                              // Read only
  std::shared_ptr<GroupCompletionInner> group;  // Group only
  Context context;

  std::mutex init_mu;  // the once-cell of `result`
  std::atomic<bool> result_set{false};
  std::optional<CompletionError> result;

  std::mutex cell_mu;  // parent and write_buffer
  std::shared_ptr<GroupCompletionInner> parent;
  BufferRef write_buffer;

  bool has_parent() {
    std::lock_guard g(cell_mu);
    return parent != nullptr;
  }
};

const char* completion_type_name(CompletionType t) {
  switch (t) {
    case CompletionType::Read: return "Read";
    case CompletionType::Write: return "Write";
    case CompletionType::Sync: return "Sync";
    case CompletionType::Truncate: return "Truncate";
    case CompletionType::Group: return "Group";
    case CompletionType::Yield: return "Yield";
  }
  return "?";
}

// The same task polling again changes nothing, so repeated polls do not wake it in a loop.
void Context::set_waker(const Waker& w) {
  std::optional<Waker> previous;
  {
    std::lock_guard g(mu_);
    if (waker_ && waker_->task == w.task) return;
    previous = std::move(waker_);
    waker_ = w;
  }
  // The wake runs after mu_ is released, because the woken task may poll at once and come back
  // into set_waker(), and std::mutex is not recursive.
  if (previous && previous->wake) previous->wake();
}

void Context::wake() {
  std::optional<Waker> w;
  {
    std::lock_guard g(mu_);
    w = std::move(waker_);
    waker_.reset();
  }
  if (w && w->wake) w->wake();
}

Completion Completion::new_read(BufferRef buf, ReadCallback cb) {
  auto inner = std::make_shared<CompletionInner>();
  inner->type = CompletionType::Read;
  inner->buffer = std::move(buf);
  inner->read_cb = std::move(cb);
  return Completion(std::move(inner));
}

static std::shared_ptr<CompletionInner> make_inner(CompletionType t, WriteCallback cb) {
  auto inner = std::make_shared<CompletionInner>();
  inner->type = t;
  inner->write_cb = std::move(cb);
  return inner;
}

Completion Completion::new_write(WriteCallback cb) {
  return Completion(make_inner(CompletionType::Write, std::move(cb)));
}
Completion Completion::new_sync(WriteCallback cb) {
  return Completion(make_inner(CompletionType::Sync, std::move(cb)));
}
Completion Completion::new_trunc(WriteCallback cb) {
  return Completion(make_inner(CompletionType::Truncate, std::move(cb)));
}
Completion Completion::new_yield() {
  auto inner = make_inner(CompletionType::Yield, nullptr);
  inner->result_set.store(true, std::memory_order_release);
  return Completion(std::move(inner));
}

CompletionType Completion::type() const {
  return inner_ ? inner_->type : CompletionType::Yield;
}

// A group goes by its count and not by result_set, since build() can finish a group without
// calling callback() on it.
bool Completion::finished() const {
  if (!inner_) return true;
  if (inner_->type == CompletionType::Group)
    return inner_->group->outstanding.load(std::memory_order_acquire) == 0;
  return inner_->result_set.load(std::memory_order_acquire);
}

std::optional<CompletionError> Completion::get_error() const {
  if (!inner_) return std::nullopt;
  if (inner_->type == CompletionType::Group) return inner_->group->first_error();
  // This acquire load pairs with the release store in callback(), so a reader that sees true may
  // read result without taking init_mu.
  if (!inner_->result_set.load(std::memory_order_acquire)) return std::nullopt;
  return inner_->result;
}

bool Completion::succeeded() const {
  if (!inner_) return true;
  if (inner_->type == CompletionType::Group) {
    auto& g = *inner_->group;
    if (g.outstanding.load(std::memory_order_acquire) != 0) return false;
    std::lock_guard l(g.mu);
    return g.result_set && !g.result;
  }
  return inner_->result_set.load(std::memory_order_acquire) && !inner_->result;
}

// The invariants below belong to the completion's own bookkeeping: the
// back ends and group completions are their only callers.
void Completion::callback(WriteOutcome outcome) const {
  if (!inner_) invariant_broken("completion inner should be initialized");
  CompletionInner& in = *inner_;
  if (!in.result_set.load(std::memory_order_acquire)) {
    // Held while the callback below runs, so that a concurrent second report waits and then finds
    // the result set. A callback must therefore not report on its own completion again: it would
    // block on this lock.
    std::unique_lock lock(in.init_mu);
    if (!in.result_set.load(std::memory_order_acquire)) {
      std::optional<CompletionError> err;
      if (!outcome) err = outcome.error();
      switch (in.type) {
        case CompletionType::Read: {
          ReadOutcome ro = outcome ? ReadOutcome(std::pair(in.buffer, *outcome))
                                   : ReadOutcome(std::unexpected(outcome.error()));
          if (in.read_cb) {
            // An error returned here replaces the one from the back end; an empty return leaves
            // that one in place and does not turn a failed read into a success.
            if (auto e = in.read_cb(std::move(ro))) err = *e;
          }
          break;
        }
        case CompletionType::Write:
        case CompletionType::Sync:
        case CompletionType::Truncate:
          if (in.write_cb) in.write_cb(outcome);
          break;
        case CompletionType::Group:
          if (in.group->outstanding.load(std::memory_order_acquire) != 0)
            // A group runs its callback when its last member finishes, never before.
            invariant_broken("callback called before all completions finished");
          if (in.group->callback) in.group->callback(outcome);
          break;
        case CompletionType::Yield: break;
      }
      std::shared_ptr<GroupCompletionInner> parent;
      {
        std::lock_guard g(in.cell_mu);
        parent = in.parent;
      }
      if (parent) {
        if (err) parent->set_result_once(err);
        size_t prev = parent->outstanding.load(std::memory_order_acquire);
        // The count stops at zero instead of wrapping. It can already be zero here when build()
        // met a failed member and ended the group while earlier members were still pending; prev
        // is then 0 and neither branch below runs.
        while (prev != 0 && !parent->outstanding.compare_exchange_weak(
                                prev, prev - 1, std::memory_order_acq_rel)) {
        }
        std::optional<Completion> self;
        {
          std::lock_guard g(parent->mu);
          self = parent->self_completion;
        }
        // With 3 outstanding, the first report sees prev 3 and the second prev 2: both only wake
        // the group's waiter, which polls and registers again. The third sees prev 1 and finishes
        // the group.
        if (prev >= 2) {
          if (self && self->inner_) self->inner_->context.wake();
        } else if (prev == 1) {
          // Has an effect only if no member recorded an error before.
          parent->set_result_once(std::nullopt);
          if (self) {
            auto first = parent->first_error();
            // Called on the copy, without parent->mu held, because the group's callback and its
            // waiters may query the group, which takes that mutex.
            self->callback(first ? WriteOutcome(std::unexpected(*first)) : WriteOutcome(0));
            // The group has finished: release its hold on its own completion.
            std::lock_guard g(parent->mu);
            parent->self_completion.reset();
          }
        }
      }
      // The plain write has to come before the release store, which is what makes it visible to
      // readers that skip the lock.
      in.result = err;
      in.result_set.store(true, std::memory_order_release);
    }
  }
  // Wakes after init_mu is released, so the woken task can query this completion or report on
  // others without meeting the lock.
  in.context.wake();
}

void Completion::keep_write_buffer_alive(BufferRef buf) const {
  std::lock_guard g(inner_->cell_mu);
  // The back ends keep one buffer per write completion.
  if (inner_->write_buffer) invariant_broken("write buffer should only be set once");
  inner_->write_buffer = std::move(buf);
}

const BufferRef& Completion::read_buffer() const { return inner_->buffer; }

Context& Completion::context() const { return inner_->context; }

std::optional<Result<void>> Completion::poll(const Waker& w) const {
  if (!inner_) {
    if (w.wake) w.wake();
    return Result<void>();
  }
  if (finished()) {
    if (w.wake) w.wake();
  } else {
    inner_->context.set_waker(w);
  }
  // Checked again because the request may finish between the first check and set_waker(). Its wake
  // would then have found an empty slot, and the waker just stored would never be called; here it
  // is taken out and woken instead.
  if (!finished()) return std::nullopt;
  inner_->context.wake();
  if (auto e = get_error()) return Result<void>(std::unexpected(TolveError::completion(*e)));
  return Result<void>();
}

std::string Completion::debug() const {
  if (!inner_) return "Completion { inner: None }";
  return fmt::format(
      "Completion {{ inner: Some(CompletionInner {{ completion_type: {}, parent: {} }}) }}",
      completion_type_name(inner_->type), inner_->has_parent() ? "true" : "false");
}

// Links the pending members to a new group and counts off those that are already done. With no
// members the callback runs at once with 0 and the empty completion is returned.
Completion CompletionGroup::build() && {
  if (completions_.empty()) {
    if (callback_) callback_(WriteOutcome(0));
    return Completion();
  }
  auto g = std::make_shared<GroupCompletionInner>();
  g->callback = std::move(callback_);
  // The count starts at the full number before any member is linked, so a member that reports
  // during the loop cannot bring it to zero early. With one finished and two pending members it
  // goes from 3 to 2, and the two reports take it to 0.
  g->outstanding.store(completions_.size(), std::memory_order_release);
  auto inner = std::make_shared<CompletionInner>();
  inner->type = CompletionType::Group;
  inner->group = g;
  Completion group(inner);
  g->self_completion = group;

  for (auto& c : completions_) {
    if (!c.inner_) {
      g->outstanding.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    if (c.finished()) {
      if (auto e = c.get_error()) {
        g->set_result_once(e);
        // One failed member ends the group at once, without waiting for the others. Members linked
        // earlier still report later, but find the count at zero and leave the group alone.
        g->outstanding.store(0, std::memory_order_release);
        if (g->callback) g->callback(std::unexpected(*e));
        std::lock_guard l(g->mu);
        g->self_completion.reset();
        return group;
      }
      g->outstanding.fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    std::lock_guard l(c.inner_->cell_mu);
    // Each completion is made for one group by the code that makes the group.
    if (c.inner_->parent) invariant_broken("completion can only be linked once");
    c.inner_->parent = g;
  }
  if (g->outstanding.load(std::memory_order_acquire) == 0) {
    g->set_result_once(std::nullopt);
    if (g->callback) g->callback(WriteOutcome(0));
    std::lock_guard l(g->mu);
    g->self_completion.reset();
  }
  return group;
}

CompletionsPoll poll_completions(std::span<const Completion> completions) {
  CompletionsPoll r;
  for (const Completion& c : completions) {
    // Drops an error found earlier in the list: a failed completion followed by a pending one
    // gives only the pending one, and the error is found again on a later call.
    if (!c.finished()) return CompletionsPoll{c, std::nullopt};
    if (!r.error && !c.succeeded()) r.error = c.get_error().value_or(CompletionError::io_error(0, "completion"));
  }
  return r;
}

}  // namespace quarn_core::io
