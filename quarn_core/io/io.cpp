/*
 * Supplies the default behaviour of files and I/O back ends, random numbers, a registry of back
 * ends by name, and the bridge through which a C-style callback reports on a completion. The
 * waiting functions call step() until the completions they were given have finished, so progress
 * comes from the back end. Random numbers come from a generator owned by each thread, which needs
 * no locking, while the registry is shared and guarded by its mutex.
 */
#include "quarn_core/io/io.h"

#include <sched.h>
#include <unistd.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "quarn_core/invariant.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/log.h"

namespace quarn_core::io {

// ---------------------------------------------------------------------------
// File defaults

// Only the in-memory back end has holes; nothing asks another back end.
bool File::has_hole(size_t, size_t) const {
  invariant_broken("has_hole is not supported for the given IO implementation");
}
// As has_hole: asked of the in-memory back end only.
void File::punch_hole(size_t, size_t) {
  invariant_broken("punch_hole is not supported for the given IO implementation");
}
Result<bool> File::try_lock_range(uint64_t, uint64_t, bool) {
  return Err(TolveError::internal("range locking is not supported for this file"));
}
Result<void> File::shared_wal_lock_byte(uint64_t, bool, bool) {
  return Err(TolveError::internal("shared WAL coordination byte locking is not supported for this file"));
}
Result<bool> File::shared_wal_try_lock_byte(uint64_t, bool, bool) {
  return Err(TolveError::internal("shared WAL coordination byte locking is not supported for this file"));
}
Result<void> File::shared_wal_unlock_byte(uint64_t, bool) {
  return Err(
      TolveError::internal("shared WAL coordination byte unlocking is not supported for this file"));
}
Result<void> File::shared_wal_set_len(uint64_t) {
  return Err(TolveError::internal("shared WAL coordination resizing is not supported for this file"));
}
Result<std::unique_ptr<SharedWalMappedRegion>> File::shared_wal_map(uint64_t, size_t) {
  return Err(
      TolveError::internal("shared WAL coordination memory mapping is not supported for this file"));
}

// ---------------------------------------------------------------------------
// IO defaults

Result<FileRef> IO::open_shared_wal_file(std::string_view path) {
  return open_file(path, OpenFlags::Create() | OpenFlags::NoLock(), false);
}

// Finishes nothing by itself. The loops in drain_completions() and wait_for_completion() end only
// if an overriding step or another thread reports on the pending completions.
Result<void> IO::step() { return {}; }

// A request that has already reported keeps its first outcome. A group with members outstanding
// must not be in the list, since reporting on it breaks an invariant in Completion::callback().
Result<void> IO::cancel(std::span<const Completion> completions) {
  // An empty completion has already finished (successfully): nothing to abort.
  for (const auto& c : completions)
    if (!c.is_empty()) c.error(CompletionError::aborted());
  return {};
}

Result<void> IO::drain_completions(std::span<const Completion> completions) {
  size_t i = 0;
  while (i < completions.size()) {
    if (!completions[i].finished()) {
      QTRY_VOID(step());
      // Starts over after each step, so success is returned only after one pass has found every
      // completion finished. Errors of the completions themselves are not looked at; only a
      // failing step is returned.
      i = 0;
      continue;
    }
    ++i;
  }
  return {};
}

Result<void> IO::wait_for_completion(Completion c) {
  if (c.is_empty()) return {};
  while (!c.finished()) QTRY_VOID(step());
  if (auto e = c.get_error()) return Err(TolveError::completion(*e));
  return {};
}

int64_t IO::generate_random_number() { return thread_random_i64(); }
void IO::fill_bytes(std::span<uint8_t> dest) { thread_random_fill(dest); }

std::shared_ptr<MemoryIO> IO::get_memory_io() { return std::make_shared<MemoryIO>(); }

Result<uint32_t> IO::register_fixed_buffer(const void*, size_t) {
  return Err(TolveError::internal("unsupported operation"));
}

void IO::yield_now() { sched_yield(); }

void IO::sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  // The nanosecond field must stay below one second, so 1500000000 splits into 1 s and 500000000
  // ns. When a signal interrupts the sleep, it goes on with the time that was left.
  timespec req{static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

Result<FileId> IO::file_id(std::string_view path) { return get_file_id(path); }

// ---------------------------------------------------------------------------
// Per-thread ChaCha12 generator

namespace {

inline uint32_t rotl32(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

// Hands out a ChaCha keystream from a 64-byte block. pos_ is the next unused byte, and 64 means
// that the block is used up; it starts there, so the first request triggers refill() and with it
// the seeding.
class ChaCha12Rng {
 public:
  uint64_t next_u64() {
    uint8_t b[8];
    fill(b, 8);
    uint64_t v;
    std::memcpy(&v, b, 8);
    return v;
  }

  // Requests may cross blocks. After one next_u64() pos_ is 8, so a request for 100 bytes takes
  // the remaining 56, refills and takes 44 more.
  void fill(uint8_t* dest, size_t n) {
    while (n > 0) {
      if (pos_ == 64) refill();
      size_t take = std::min(n, size_t{64} - pos_);
      std::memcpy(dest, block_ + pos_, take);
      std::memset(block_ + pos_, 0, take);  // forward secrecy of used output
      pos_ += take;
      dest += take;
      n -= take;
    }
  }

 private:
  static constexpr uint64_t kReseedBytes = 64 * 1024;

  // Mixes clocks, a stack address, the process id and a counter. The counter changes with each
  // call, so that calls reading the same clock values still start from different input.
  static void weak_seed(uint8_t* dest, size_t n) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
                 reinterpret_cast<uintptr_t>(&x) ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                 counter.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i) {
      // splitmix64, one byte of each output.
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      dest[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
  }

  void seed() {
    uint8_t key[32];
    size_t got = 0;
    while (got < sizeof key) {
      // May return fewer bytes than asked for, hence the loop. Bytes already received are kept if
      // a later call fails, and only the rest is filled by weak_seed().
      ssize_t r = getrandom(key + got, sizeof key - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        // A kernel without getrandom (before 3.17) or a sandbox that
        // refuses it. These numbers feed random(), randomblob() and new
        // row ids, which need no secret (page encryption draws its own
        // nonces and fails when it has none): the clocks and addresses seed
        // them instead of a stop.
        weak_seed(key + got, sizeof key - got);
        break;
      }
      got += static_cast<size_t>(r);
    }
    static const char sigma[] = "expand 32-byte k";
    // Copies 16 of the array's 17 bytes, leaving out the terminating NUL. The state is these four
    // words, eight key words, and four words for counter and nonce that start at zero.
    std::memcpy(state_, sigma, 16);
    std::memcpy(state_ + 4, key, 32);
    std::memset(key, 0, sizeof key);
    state_[12] = state_[13] = state_[14] = state_[15] = 0;
    since_seed_ = 0;
    seeded_ = true;
  }

  void refill() {
    // Each block adds 64 to since_seed_, so 65536 is reached after 1024 blocks and the next refill
    // draws a new key.
    if (!seeded_ || since_seed_ >= kReseedBytes) seed();
    uint32_t x[16];
    std::memcpy(x, state_, sizeof x);
    auto qr = [&](int a, int b, int c, int d) {
      x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl32(x[d], 16);
      x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl32(x[b], 12);
      x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl32(x[d], 8);
      x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl32(x[b], 7);
    };
    // Each pass is a column round followed by a diagonal round, so six passes make the twelve.
    for (int i = 0; i < 6; ++i) {  // 12 rounds
      qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
      qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
    }
    // Adding the input state keeps the rounds from being run backwards from the output to the key.
    for (int i = 0; i < 16; ++i) x[i] += state_[i];
    std::memcpy(block_, x, 64);
    if (++state_[12] == 0) ++state_[13];
    pos_ = 0;
    since_seed_ += 64;
  }

  uint32_t state_[16] = {};
  uint8_t block_[64] = {};
  size_t pos_ = 64;
  uint64_t since_seed_ = 0;
  bool seeded_ = false;
};

ChaCha12Rng& thread_rng() {
  thread_local ChaCha12Rng rng;
  return rng;
}

}  // namespace

int64_t thread_random_i64() { return static_cast<int64_t>(thread_rng().next_u64()); }
void thread_random_fill(std::span<uint8_t> dest) { thread_rng().fill(dest.data(), dest.size()); }

// ---------------------------------------------------------------------------
// Registry and the extension callback

namespace {
struct IoRegistry {
  std::mutex mu;
  std::map<std::string, IORef, std::less<>> by_name;
};
IoRegistry& io_registry() {
  // Never deleted, so code that runs during process exit can still use the registry.
  static IoRegistry* r = new IoRegistry();  // lives for the process
  return *r;
}
}  // namespace

IORef get_registered_io(std::string_view name) {
  auto& r = io_registry();
  std::lock_guard g(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

// A null io removes the name, and an unknown name is then ignored. Otherwise an existing entry of
// that name is replaced.
void register_io(std::string_view name, IORef io) {
  auto& r = io_registry();
  std::lock_guard g(r.mu);
  if (!io) {
    if (auto it = r.by_name.find(name); it != r.by_name.end()) r.by_name.erase(it);
    return;
  }
  r.by_name.insert_or_assign(std::string(name), std::move(io));
}

// The returned pointer owns a heap copy of the handle, which callback_fn() deletes. Each context
// must go to callback_fn() exactly once: without the call it leaks, and a second call would use
// freed memory.
void* completion_into_context(Completion c) { return new Completion(std::move(c)); }

void callback_fn(int32_t result, void* context) {
  std::unique_ptr<Completion> c(static_cast<Completion*>(context));
  // The context is the one completion_into_context made for this call.
  if (!c) invariant_broken("completion inner should be initialized");
  if (result < 0) {
    // A file system reports failures as negative error numbers; a negative
    // count must never pass for bytes transferred.
    int err = result == INT32_MIN ? EIO : -result;
    // A result of -5 is reported as error number 5. INT32_MIN has no positive counterpart in 32
    // bits, so it is mapped to EIO instead of being negated.
    c->error(CompletionError::errno_io(err));
  } else {
    c->complete(result);
  }
}

}  // namespace quarn_core::io
