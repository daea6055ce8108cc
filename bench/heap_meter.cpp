// The memory meter behind bench::meter_start / meter_peak_kib: every bench
// binary replaces the allocation functions with ones that forward to glibc's
// own and, while a meter runs, keep the live bytes (malloc_usable_size) and
// their high-water mark. Both engines allocate through these (SQLite's
// default allocator is the system malloc; our page buffers are anonymous
// mappings, counted apart below), so one hook measures both sides alike and
// the figure does not depend on what the process's heap held before: a
// measuring child reuses its parent's free chunks, which the resident size
// never saw and the byte count does.
//
// Anonymous private mappings made through mmap are recorded, and shared
// mappings of files: SQLite keeps its log's index in one (the -shm file),
// where ours is on the heap, so without them one side's index would go
// uncounted. A recorded mapping's memory is the pages present and mapped in
// this process alone (the pagemap's exclusive bit), sampled when one is
// unmapped and when the meter is read.
// A forked child inherits its parent's engines warm: their live heap blocks
// (SQLite's cached pages) are not counted when the work reuses them, so the
// meter's start makes the inherited pages of private mappings (our cached
// pages' arena slots) the child's own too, and both sides count only what
// the work adds to what they held.
//
// Our page buffers are counted as the engine hands out and takes back arena
// slots (meter_buffer_use), into the same live sum as the heap's bytes: the
// high-water mark is then the peak of the two together, as SQLite's page
// cache, on the heap, is counted. Sampling the arenas' present pages apart
// added the heap's high point (a checkpoint's) to the pages' (a final
// scan's), moments apart. While buffers are counted so, only the shared
// mappings of files are still sampled, and their largest sample added.
//
// Sanitizer builds keep their own allocator: there the meter reports
// nothing and bench_support falls back to the resident size.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "heap_meter.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_METER_HOOKED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BENCH_METER_HOOKED 0
#endif
#endif
#ifndef BENCH_METER_HOOKED
#define BENCH_METER_HOOKED 1
#endif

namespace bench {

#if BENCH_METER_HOOKED
namespace {

std::atomic<bool> g_on{false};
// Signed: a meter started after an allocation sees its free as a drop below
// the start.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_high{0};
std::atomic<size_t> g_calls{0};
std::atomic<int64_t> g_buffers{0};
std::atomic<void (*)()> g_on_high{nullptr};

void copy_at_high(int64_t now);

void add_live(int64_t bytes) {
  const int64_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t high = g_high.load(std::memory_order_relaxed);
  while (now > high && !g_high.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  if (now > high) {
    copy_at_high(now);
    // The observer may allocate nothing, but a thread's own allocation
    // inside it must not call it again.
    static thread_local bool inside = false;
    if (auto on_high = g_on_high.load(std::memory_order_relaxed); on_high != nullptr && !inside) {
      inside = true;
      on_high();
      inside = false;
    }
  }
}

void grow(int64_t bytes) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  add_live(bytes);
}

void shrink(int64_t bytes) { g_live.fetch_sub(bytes, std::memory_order_relaxed); }

int64_t usable(void* p) { return p ? static_cast<int64_t>(::malloc_usable_size(p)) : 0; }

// The trace's table: open addressing by block address, under a spin lock
// (a tracing run is a measuring one, not a timed one). A freed entry
// becomes a tombstone so that later probes still find what follows it.
std::atomic<bool> g_trace{false};
std::atomic_flag g_trace_lock = ATOMIC_FLAG_INIT;
TracedBlock g_traced[kTracedBlocks];
constexpr uintptr_t kTomb = 1;
std::atomic<size_t> g_trace_lost{0};
thread_local bool t_in_trace = false;

struct TraceLock {
  TraceLock() {
    while (g_trace_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TraceLock() { g_trace_lock.clear(std::memory_order_release); }
};

size_t trace_home(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48; }
static_assert(kTracedBlocks == size_t{1} << 16);

// The copy at the high points (meter_trace_peaks).
TracedBlock g_peak_traced[kTracedBlocks];
std::atomic<size_t> g_peak_step{0};
int64_t g_peak_copied_at = 0;  // under the trace lock

void copy_at_high(int64_t now) {
  const size_t step = g_peak_step.load(std::memory_order_relaxed);
  if (step == 0 || !g_trace.load(std::memory_order_relaxed)) return;
  TraceLock lock;
  if (now < g_peak_copied_at + static_cast<int64_t>(step)) return;
  std::memcpy(static_cast<void*>(g_peak_traced), g_traced, sizeof g_traced);
  g_peak_copied_at = now;
}

void trace_add(void* p) {
  if (!p || !g_trace.load(std::memory_order_relaxed) || t_in_trace) return;
  t_in_trace = true;
  void* frames[kTraceFrames] = {};
  const int n = ::backtrace(frames, int(kTraceFrames));
  {
    TraceLock lock;
    size_t i = trace_home(p), probes = 0;
    while (probes < kTracedBlocks && g_traced[i].block && reinterpret_cast<uintptr_t>(g_traced[i].block) != kTomb) {
      i = (i + 1) % kTracedBlocks;
      ++probes;
    }
    if (probes == kTracedBlocks) {
      g_trace_lost.fetch_add(1, std::memory_order_relaxed);
    } else {
      TracedBlock& b = g_traced[i];
      b.block = p;
      b.bytes = ::malloc_usable_size(p);
      for (size_t f = 0; f < kTraceFrames; ++f) b.frames[f] = int(f) < n ? frames[f] : nullptr;
    }
  }
  t_in_trace = false;
}

void trace_remove(void* p) {
  if (!p || !g_trace.load(std::memory_order_relaxed)) return;
  TraceLock lock;
  for (size_t i = trace_home(p), probes = 0; probes < kTracedBlocks && g_traced[i].block;
       i = (i + 1) % kTracedBlocks, ++probes) {
    if (g_traced[i].block == p) {
      g_traced[i].block = reinterpret_cast<const void*>(kTomb);
      return;
    }
  }
}

// The anonymous private mappings alive, under a spin lock (mapping calls are
// few); a mapping past the table's room goes unrecorded.
struct Region {
  uintptr_t base;
  size_t len;
  bool own;  // anonymous, private and writable
};
constexpr size_t kRegions = 256;
Region g_regions[kRegions];
size_t g_region_count = 0;
std::atomic_flag g_region_lock = ATOMIC_FLAG_INIT;
int64_t g_mapped_base = 0;
int64_t g_mapped_high = 0;
int g_pagemap = -1;
// Page buffers come through meter_buffer_use: the private anonymous
// mappings (the arenas) are left out of the samples.
std::atomic<bool> g_buffers_counted{false};

struct RegionLock {
  RegionLock() {
    while (g_region_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~RegionLock() { g_region_lock.clear(std::memory_order_release); }
};

constexpr uint64_t kPresent = uint64_t{1} << 63, kExclusive = uint64_t{1} << 56;

// Calls f(address of the page, its pagemap entry) for every page of the
// recorded mappings (only those the child makes its own when `own_only`),
// reading the pagemap through its own descriptor, without allocating. The
// caller holds the lock.
template <class F>
void for_each_page_locked(size_t r, F f) {
  if (g_pagemap < 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uint64_t entries[512];
  uintptr_t first = g_regions[r].base / page;
  const uintptr_t end = (g_regions[r].base + g_regions[r].len + page - 1) / page;
  while (first < end) {
    const size_t n = static_cast<size_t>(end - first < 512 ? end - first : 512);
    const ssize_t got = ::pread(g_pagemap, entries, n * sizeof(uint64_t), static_cast<off_t>(first * 8));
    if (got <= 0) break;
    const size_t read = static_cast<size_t>(got) / sizeof(uint64_t);
    for (size_t i = 0; i < read; ++i) f((first + i) * page, entries[i]);
    first += read;
  }
}

// Bytes of the recorded mappings present and mapped here alone.
int64_t mapped_bytes_locked() {
  int64_t pages = 0;
  const bool skip_own = g_buffers_counted.load(std::memory_order_relaxed);
  for (size_t r = 0; r < g_region_count; ++r) {
    if (skip_own && g_regions[r].own) continue;
    for_each_page_locked(r, [&](uintptr_t, uint64_t entry) {
      if ((entry & (kPresent | kExclusive)) == (kPresent | kExclusive)) ++pages;
    });
  }
  return pages * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

void sample_locked() {
  if (!g_on.load(std::memory_order_relaxed)) return;
  const int64_t now = mapped_bytes_locked();
  if (now > g_mapped_high) g_mapped_high = now;
}

void record(void* base, size_t len, bool own) {
  RegionLock lock;
  if (g_region_count < kRegions) g_regions[g_region_count++] = {reinterpret_cast<uintptr_t>(base), len, own};
}

// Drops [base, base + len) from the table after a last sample; a mapping cut
// in its middle keeps its two ends.
void forget(void* base_ptr, size_t len) {
  const uintptr_t lo = reinterpret_cast<uintptr_t>(base_ptr), hi = lo + len;
  RegionLock lock;
  sample_locked();
  for (size_t r = 0; r < g_region_count;) {
    Region& g = g_regions[r];
    const uintptr_t glo = g.base, ghi = g.base + g.len;
    if (hi <= glo || lo >= ghi) {
      ++r;
      continue;
    }
    if (lo > glo && hi < ghi && g_region_count < kRegions) {
      g_regions[g_region_count++] = {hi, ghi - hi, g.own};
      g.len = lo - glo;
      ++r;
    } else if (lo > glo) {
      g.len = lo - glo;
      ++r;
    } else if (hi < ghi) {
      g = {hi, ghi - hi, g.own};
      ++r;
    } else {
      g = g_regions[--g_region_count];
    }
  }
}

// Makes every page of the private anonymous mappings that is present but
// shared with another process (a forked child's inheritance from its
// parent) this process's own, by writing its first byte back: the child's
// first write to it then adds nothing. What the engines held when the
// meter starts is then the base on both sides alike: SQLite's page cache
// and other live heap blocks, inherited, are not counted as the work reuses
// them, and neither are our cached pages in their arena slots, which a page
// read into a recycled slot would otherwise count as new memory. The
// caller holds the lock; nothing else runs in a child this early.
void own_inherited_pages_locked() {
  for (size_t r = 0; r < g_region_count; ++r) {
    if (!g_regions[r].own) continue;
    for_each_page_locked(r, [](uintptr_t at, uint64_t entry) {
      if ((entry & (kPresent | kExclusive)) != kPresent) return;
      volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(at);
      *p = *p;
    });
  }
}

bool tracked(int flags, int fd) {
  return ((flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE) && fd == -1) || ((flags & MAP_SHARED) && fd >= 0);
}

}  // namespace

bool meter_hooked() { return true; }

void meter_start() {
  g_on.store(false, std::memory_order_relaxed);
  g_live.store(0, std::memory_order_relaxed);
  g_high.store(0, std::memory_order_relaxed);
  g_calls.store(0, std::memory_order_relaxed);
  g_buffers.store(0, std::memory_order_relaxed);
  RegionLock lock;
  if (g_pagemap < 0) g_pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  own_inherited_pages_locked();
  g_mapped_base = mapped_bytes_locked();
  g_mapped_high = g_mapped_base;
  g_on.store(true, std::memory_order_relaxed);
}

void meter_stop() { g_on.store(false, std::memory_order_relaxed); }

long meter_mark_kib() {
  RegionLock lock;
  const int64_t mapped = g_on.load(std::memory_order_relaxed) ? mapped_bytes_locked() : g_mapped_base;
  g_mapped_high = mapped;
  const int64_t live = g_live.load(std::memory_order_relaxed);
  g_high.store(live, std::memory_order_relaxed);
  const int64_t held = live + (mapped > g_mapped_base ? mapped - g_mapped_base : 0);
  return static_cast<long>((held > 0 ? held + 1023 : 0) / 1024);
}

long meter_peak_kib() {
  int64_t mapped = 0;
  {
    RegionLock lock;
    sample_locked();
    mapped = g_mapped_high - g_mapped_base;
  }
  const int64_t heap = g_high.load(std::memory_order_relaxed);
  return static_cast<long>((heap + (mapped > 0 ? mapped : 0) + 1023) / 1024);
}

size_t meter_allocations() { return g_calls.load(std::memory_order_relaxed); }

void meter_trace(bool on) {
  if (on) {
    // backtrace loads its unwinder on its first call, allocating: before
    // the trace is on.
    void* warm[2];
    (void)::backtrace(warm, 2);
    TraceLock lock;
    for (TracedBlock& b : g_traced) b.block = nullptr;
    g_trace_lost.store(0, std::memory_order_relaxed);
  }
  g_trace.store(on, std::memory_order_relaxed);
}

namespace {
// The live blocks of one table, under the trace's lock.
size_t copy_live(const TracedBlock (&table)[kTracedBlocks], TracedBlock* out, size_t room) {
  TraceLock lock;
  size_t n = 0;
  for (const TracedBlock& b : table) {
    if (!b.block || reinterpret_cast<uintptr_t>(b.block) == kTomb) continue;
    if (n < room) out[n] = b;
    ++n;
  }
  return n;
}
}  // namespace

size_t meter_traced(TracedBlock* out, size_t room) { return copy_live(g_traced, out, room); }

size_t meter_trace_lost() { return g_trace_lost.load(std::memory_order_relaxed); }

void meter_trace_peaks(size_t step) {
  {
    TraceLock lock;
    for (TracedBlock& b : g_peak_traced) b.block = nullptr;
    g_peak_copied_at = 0;
  }
  g_peak_step.store(step, std::memory_order_relaxed);
}

size_t meter_traced_at_peak(TracedBlock* out, size_t room) { return copy_live(g_peak_traced, out, room); }

void meter_buffer_use(std::ptrdiff_t bytes) {
  if (!g_on.load(std::memory_order_relaxed)) return;
  g_buffers.fetch_add(bytes, std::memory_order_relaxed);
  add_live(bytes);
}

void meter_on_high(void (*observer)()) { g_on_high.store(observer, std::memory_order_relaxed); }
int64_t meter_live_bytes() { return g_live.load(std::memory_order_relaxed); }
int64_t meter_buffer_bytes() { return g_buffers.load(std::memory_order_relaxed); }

void meter_counts_buffers() { g_buffers_counted.store(true, std::memory_order_relaxed); }

#else

void meter_buffer_use(std::ptrdiff_t) {}
void meter_on_high(void (*)()) {}
void meter_trace(bool) {}
size_t meter_traced(TracedBlock*, size_t) { return 0; }
size_t meter_trace_lost() { return 0; }
void meter_trace_peaks(size_t) {}
size_t meter_traced_at_peak(TracedBlock*, size_t) { return 0; }
int64_t meter_live_bytes() { return -1; }
int64_t meter_buffer_bytes() { return -1; }
void meter_counts_buffers() {}

bool meter_hooked() { return false; }
size_t meter_allocations() { return 0; }
void meter_start() {}
void meter_stop() {}
long meter_peak_kib() { return -1; }
long meter_mark_kib() { return -1; }

#endif

}  // namespace bench

#if BENCH_METER_HOOKED

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (bench::g_on.load(std::memory_order_relaxed)) bench::grow(bench::usable(p));
  bench::trace_add(p);
  return p;
}

void free(void* p) {
  if (p && bench::g_on.load(std::memory_order_relaxed)) bench::shrink(bench::usable(p));
  bench::trace_remove(p);
  __libc_free(p);
}

void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  if (bench::g_on.load(std::memory_order_relaxed)) bench::grow(bench::usable(p));
  bench::trace_add(p);
  return p;
}

void* realloc(void* old, size_t n) {
  const bool on = bench::g_on.load(std::memory_order_relaxed);
  const int64_t before = on ? bench::usable(old) : 0;
  void* p = __libc_realloc(old, n);
  // A failed realloc keeps the old block; realloc(p, 0) frees it.
  if (on && (p || n == 0)) {
    bench::shrink(before);
    bench::grow(bench::usable(p));
  }
  if (p || n == 0) {
    bench::trace_remove(old);
    bench::trace_add(p);
  }
  return p;
}

void* reallocarray(void* old, size_t n, size_t size) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(n, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, bytes);
}

void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (bench::g_on.load(std::memory_order_relaxed)) bench::grow(bench::usable(p));
  bench::trace_add(p);
  return p;
}

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) {
  void* p = __libc_valloc(n);
  if (bench::g_on.load(std::memory_order_relaxed)) bench::grow(bench::usable(p));
  return p;
}

void* pvalloc(size_t n) {
  void* p = __libc_pvalloc(n);
  if (bench::g_on.load(std::memory_order_relaxed)) bench::grow(bench::usable(p));
  return p;
}

// Straight to the kernel: the hook must not allocate, and glibc's own
// mapping calls (its allocator's large blocks, thread stacks) bypass these
// symbols anyway.
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  void* p = reinterpret_cast<void*>(::syscall(SYS_mmap, addr, len, prot, flags, fd, off));
  if (p != MAP_FAILED && bench::tracked(flags, fd)) {
    bench::record(p, len, (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE) && (prot & PROT_WRITE));
  }
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
  bench::forget(addr, len);
  return static_cast<int>(::syscall(SYS_munmap, addr, len));
}
}  // extern "C"

#endif
