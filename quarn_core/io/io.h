#pragma once
// IO: the I/O back end behind which the engine reaches files, time and
// randomness. Shared by reference counting and usable from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarn_core/io/clock.h"
#include "quarn_core/io/completion.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/file_id.h"
#include "quarn_core/result.h"

namespace quarn_core::io {

class MemoryIO;

// Open flags, a bit set.
struct OpenFlags {
  uint32_t bits = 0;
  static constexpr uint32_t kCreate = 1;    // create the file when missing
  static constexpr uint32_t kReadOnly = 2;  // open for reading only
  static constexpr uint32_t kNoLock = 4;    // take no whole-file lock

  static constexpr OpenFlags None() { return {0}; }
  static constexpr OpenFlags Create() { return {kCreate}; }
  static constexpr OpenFlags ReadOnly() { return {kReadOnly}; }
  static constexpr OpenFlags NoLock() { return {kNoLock}; }
  constexpr bool contains(OpenFlags o) const { return (bits & o.bits) == o.bits; }
  constexpr OpenFlags operator|(OpenFlags o) const { return {bits | o.bits}; }
  friend constexpr bool operator==(OpenFlags, OpenFlags) = default;
};

class IO : public Clock {
 public:
  ~IO() override = default;

  virtual Result<FileRef> open_file(std::string_view path, OpenFlags flags, bool direct) = 0;
  // open_file with Create and NoLock.
  virtual Result<FileRef> open_shared_wal_file(std::string_view path);
  virtual Result<void> remove_file(std::string_view path) = 0;
  virtual bool supports_shared_wal_coordination() const = 0;

  // Drives outstanding requests; the synchronous back ends have none.
  virtual Result<void> step();
  // Reports Aborted on each completion, in order.
  virtual Result<void> cancel(std::span<const Completion> completions);
  // Steps until every completion has finished; outcomes are not inspected.
  virtual Result<void> drain_completions(std::span<const Completion> completions);
  // Steps until `c` has finished; returns its recorded error as
  // CompletionError, or success.
  virtual Result<void> wait_for_completion(Completion c);

  // From the calling thread's cryptographically secure generator.
  virtual int64_t generate_random_number();
  virtual void fill_bytes(std::span<uint8_t> dest);

  // A new, empty in-memory back end on every call.
  virtual std::shared_ptr<MemoryIO> get_memory_io();
  // Refused with InternalError "unsupported operation" by default.
  virtual Result<uint32_t> register_fixed_buffer(const void* ptr, size_t len);
  virtual void yield_now();
  // Sleeps the whole duration, resuming after signals.
  virtual void sleep(std::chrono::nanoseconds d);
  virtual Result<FileId> file_id(std::string_view path);

  MonotonicInstant current_time_monotonic() const override { return system_monotonic_now(); }
  WallClockInstant current_time_wall_clock() const override { return system_wall_clock_now(); }
};

using IORef = std::shared_ptr<IO>;

// The calling thread's secure generator (ChaCha12, seeded from the OS).
int64_t thread_random_i64();
void thread_random_fill(std::span<uint8_t> dest);

// Back ends registered by name; an embedder (or a test) registers them, the
// engine itself registers none.
IORef get_registered_io(std::string_view name);
// Registers `io` under `name`, replacing an earlier one; a null `io` removes
// the name.
void register_io(std::string_view name, IORef io);

// The C-callable completion callback handed to extension file systems.
// `context` is a reference taken by completion_into_context(); it is
// released here. A negative `result` is reported as an I/O error.
void callback_fn(int32_t result, void* context);
void* completion_into_context(Completion c);

}  // namespace quarn_core::io
