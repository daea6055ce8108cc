#pragma once
// Completion: the shared handle of one read, write, sync or truncate. The
// engine never blocks on the disk: a step that issued I/O returns the
// completion to wait for and is called again once it has finished.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <span>
#include <vector>

#include "quarn_core/completion_error.h"
#include "quarn_core/result.h"

namespace quarn_core::io {

class Buffer;
class File;
using BufferRef = std::shared_ptr<Buffer>;

// A task waker of an asynchronous caller. `task` identifies the task: two
// wakers with the same task wake the same task.
struct Waker {
  std::function<void()> wake;
  const void* task = nullptr;
};

// The waker slot shared by a completion and its waiter.
class Context {
 public:
  // Stores a copy of the waker; a stored waker of another task is woken
  // (it must re-poll to register again), the same task's is kept.
  void set_waker(const Waker& w);
  // Takes out the stored waker, if any, and wakes it.
  void wake();

 private:
  std::mutex mu_;
  std::optional<Waker> waker_;
};

enum class CompletionType : uint8_t { Read, Write, Sync, Truncate, Group, Yield };
const char* completion_type_name(CompletionType t);

using ReadOutcome = std::expected<std::pair<BufferRef, int32_t>, CompletionError>;
// A read callback may turn a successful read into a failure (decryption,
// checksum) by returning an error.
using ReadCallback = std::move_only_function<std::optional<CompletionError>(ReadOutcome)>;
using WriteOutcome = std::expected<int32_t, CompletionError>;
using WriteCallback = std::move_only_function<void(WriteOutcome)>;

struct CompletionInner;
struct GroupCompletionInner;

class Completion {
 public:
  // The empty completion: finished and succeeded.
  Completion() = default;

  static Completion new_read(BufferRef buf, ReadCallback cb);
  static Completion new_write(WriteCallback cb);
  static Completion new_sync(WriteCallback cb);
  static Completion new_trunc(WriteCallback cb);
  // A completion that asks the caller to step again without waiting; it is
  // created finished.
  static Completion new_yield();

  bool is_empty() const { return !inner_; }
  CompletionType type() const;
  bool finished() const;
  bool succeeded() const;
  std::optional<CompletionError> get_error() const;

  // Reports the end of the request (bytes, or the error). The first outcome
  // wins; later reports only wake a waiter.
  void callback(WriteOutcome outcome) const;
  void complete(int32_t bytes) const { callback(WriteOutcome(bytes)); }
  void error(CompletionError e) const { callback(std::unexpected(e)); }

  // Keeps the bytes of an asynchronous write alive until the completion dies.
  void keep_write_buffer_alive(BufferRef buf) const;
  // The buffer of a Read completion.
  const BufferRef& read_buffer() const;

  Context& context() const;

  // Polling as a future: nullopt while pending (the waker is registered),
  // else success or the engine error carrying the recorded failure.
  std::optional<Result<void>> poll(const Waker& w) const;

  std::string debug() const;
  bool same_as(const Completion& o) const { return inner_ == o.inner_; }

 private:
  friend class CompletionGroup;
  explicit Completion(std::shared_ptr<CompletionInner> i) : inner_(std::move(i)) {}
  std::shared_ptr<CompletionInner> inner_;
};

// Where a set of completions stands: one still in flight, else the error of
// the first that failed, else nothing (all succeeded). A failure is reported
// only once nothing is in flight, so that no buffer is dropped under a
// pending write.
struct CompletionsPoll {
  std::optional<Completion> pending;
  std::optional<CompletionError> error;
};
CompletionsPoll poll_completions(std::span<const Completion> completions);

// Joins completions into one that finishes when its last member has.
class CompletionGroup {
 public:
  explicit CompletionGroup(WriteCallback cb) : callback_(std::move(cb)) {}
  void add(const Completion& c) { completions_.push_back(c); }
  // Consumes the builder; see Completion for the group's outcome rules.
  Completion build() &&;

 private:
  std::vector<Completion> completions_;
  WriteCallback callback_;
};

}  // namespace quarn_core::io
