#pragma once
// The memory meter every bench binary carries (heap_meter.cpp): from
// meter_start, the peak in KiB of the bytes allocated through malloc and its
// kin plus the pages written in anonymous mappings, whichever engine asked,
// and the number of allocator calls. meter_hooked() is false where a
// sanitizer keeps its own allocator; the meter then reads -1 and no calls.
#include <cstddef>
#include <cstdint>

namespace bench {

bool meter_hooked();
void meter_start();
// Ends the counting (timed work that follows pays nothing for it).
void meter_stop();
long meter_peak_kib();
// The memory held now (as meter_peak_kib counts it), which also becomes
// the high-water mark: meter_peak_kib then reads the peak from here on.
long meter_mark_kib();
// The engine's page buffers handed out (bytes > 0) and given back: counted
// with the heap's live bytes, so that the peak is that of their sum at one
// moment. Once given to the engine (bench_support does), the anonymous
// mappings that hold them are no longer sampled apart.
void meter_buffer_use(std::ptrdiff_t bytes);
void meter_counts_buffers();
// Called on the thread that raised the high-water mark, from inside its
// allocation: it must allocate nothing (a read of counters). None when null.
void meter_on_high(void (*observer)());
// The heap's live bytes with the page buffers, and the page buffers alone,
// since meter_start (-1 where the meter is not hooked).
int64_t meter_live_bytes();
int64_t meter_buffer_bytes();
// Blocks handed out (malloc, calloc, realloc and the aligned kin) since
// meter_start.
size_t meter_allocations();

// The allocation trace, for telling which code holds the bytes the meter
// counts: while on, every block allocated (through malloc and its kin) is
// kept with its size and its allocating call chain until it is freed, up to
// kTracedBlocks at a time (more go unrecorded, counted in meter_trace_lost).
// Turning it on forgets what was kept. It works while the meter is hooked.
constexpr size_t kTraceFrames = 12;
constexpr size_t kTracedBlocks = 1 << 16;
struct TracedBlock {
  const void* block;
  size_t bytes;  // usable size, as the meter counts it
  void* frames[kTraceFrames];  // return addresses, innermost first; null past the end
};
void meter_trace(bool on);
// The blocks still live that were allocated while the trace was on, copied
// into `out` (at most `room`); their number.
size_t meter_traced(TracedBlock* out, size_t room);
size_t meter_trace_lost();
// With a step, the traced blocks are copied aside whenever the meter's
// high-water mark passes the last copy's by `step` bytes (0: never), and
// meter_traced_at_peak lists the last copy: what was live within a step of
// the peak.
void meter_trace_peaks(size_t step);
size_t meter_traced_at_peak(TracedBlock* out, size_t room);

}  // namespace bench
