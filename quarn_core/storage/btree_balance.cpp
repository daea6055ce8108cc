// Balancing of a B-tree after a write: growing the tree at the root, the
// quick split of a leaf whose new cell lands after all its others, and the
// redistribution of up to three sibling pages over up to five, followed by
// shrinking the tree at the root when the root has emptied.
//
// The cells being redistributed are copied into one arena before any page
// is rewritten, and every new page is written afresh from that arena: the
// pages can then be filled in any order and a page never reads cells that
// an earlier step already overwrote.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARN_BALANCE_AVX2 1
#endif

#include "quarn_core/coding.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cell_edit.h"
#include "quarn_core/storage/btree_internal.h"
#include "quarn_core/storage/btree_page.h"
#include "quarn_core/storage/btree_write_state.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/varint.h"

namespace quarn_core::storage {

namespace {


constexpr size_t kMaxSiblings = 3;
constexpr size_t kMaxNewPages = 5;

// Cells as owned bytes, each at least 4 bytes long as on a page. A page's
// cells come in with one copy of the page; only cells that live off a page
// (overflow cells, dividers) are copied one by one.
// A cell's offset in the arena and its length. Made without zeroing: a
// page's spans are sized at once and then each written.
struct CellSpan {
  uint32_t first;
  uint32_t second;
  CellSpan() {}  // NOLINT: left unset on purpose
  CellSpan(uint32_t at, uint32_t len) : first(at), second(len) {}
};

// A run of cells lying back to back in the arena in key order, each below
// the one before it, as a page a balance wrote holds them: it lands on a
// page the same way, with one copy of its bytes, and the new pointers of the
// cells of a page copy are its old pointers moved by one distance. A run
// covers the cells from its `first` to the next run's. A cell copied in on
// its own (an overflow cell, a divider) is a run of one with no pointers.
struct CellRun {
  uint32_t first;
  uint32_t slot;  // arena offset of the first cell's old pointer, or kLoose
  uint32_t base;  // arena offset of the page copy the pointers count from
  CellRun() {}    // NOLINT: left unset on purpose
  CellRun(uint32_t f, uint32_t s, uint32_t b) : first(f), slot(s), base(b) {}
};
constexpr uint32_t kLoose = UINT32_MAX;

struct CellArena {
  std::vector<uint8_t> bytes;
  std::vector<CellSpan> spans;
  std::vector<CellRun> runs;
  // Room for the indexes of a page's cells that its pointers alone do not
  // measure (see tiled_spans).
  std::vector<uint16_t> odd;

  void reserve(size_t n_bytes, size_t n_cells) {
    bytes.reserve(n_bytes);
    spans.reserve(n_cells);
    runs.reserve(n_cells);
  }
  // Copies the cell in; returns its place in key order's list untouched.
  CellSpan store(std::span<const uint8_t> c) {
    const size_t off = bytes.size();
    bytes.insert(bytes.end(), c.begin(), c.end());
    size_t len = c.size();
    if (len < 4) {
      bytes.resize(off + 4, 0);
      len = 4;
    }
    return {static_cast<uint32_t>(off), static_cast<uint32_t>(len)};
  }
  void clear() {
    bytes.clear();
    spans.clear();
    runs.clear();
  }
  void push(std::span<const uint8_t> c) {
    runs.emplace_back(static_cast<uint32_t>(spans.size()), kLoose, 0);
    spans.push_back(store(c));
  }
  size_t size() const { return spans.size(); }
  size_t len(size_t i) const { return spans[i].second; }
  std::span<const uint8_t> at(size_t i) const { return {bytes.data() + spans[i].first, spans[i].second}; }
  std::span<uint8_t> at_mut(size_t i) { return {bytes.data() + spans[i].first, spans[i].second}; }
};

// Eight cells' spans as the span array holds them, each start (moved up by
// the page's place in the arena, in every lane of `base4`) beside its
// length. Stored one by one: an array of the four went through the stack.
typedef uint16_t SpanLanes16 __attribute__((vector_size(16)));
typedef uint32_t SpanLanes32 __attribute__((vector_size(16)));
[[gnu::always_inline]] inline void store_spans(CellSpan* spans, SpanLanes16 starts, SpanLanes16 lens,
                                               SpanLanes32 base4) {
  using W = SpanLanes32;
  const SpanLanes16 z{};
  const W s_lo = reinterpret_cast<W>(__builtin_shufflevector(starts, z, 0, 8, 1, 9, 2, 10, 3, 11)) + base4;
  const W s_hi = reinterpret_cast<W>(__builtin_shufflevector(starts, z, 4, 12, 5, 13, 6, 14, 7, 15)) + base4;
  const W l_lo = reinterpret_cast<W>(__builtin_shufflevector(lens, z, 0, 8, 1, 9, 2, 10, 3, 11));
  const W l_hi = reinterpret_cast<W>(__builtin_shufflevector(lens, z, 4, 12, 5, 13, 6, 14, 7, 15));
  const W o0 = __builtin_shufflevector(s_lo, l_lo, 0, 4, 1, 5), o1 = __builtin_shufflevector(s_lo, l_lo, 2, 6, 3, 7);
  const W o2 = __builtin_shufflevector(s_hi, l_hi, 0, 4, 1, 5), o3 = __builtin_shufflevector(s_hi, l_hi, 2, 6, 3, 7);
  auto* out = reinterpret_cast<uint8_t*>(spans);
  std::memcpy(out, &o0, 16);
  std::memcpy(out + 16, &o1, 16);
  std::memcpy(out + 32, &o2, 16);
  std::memcpy(out + 48, &o3, 16);
}

// The spans of a page's cells, and where its runs of back-to-back cells
// start (written at `runs`, counted in `n_runs`). A leaf cell whose payload
// size is one byte and whose whole payload is on the page (with a short
// rowid on a table leaf) is the common cell of an index or of a table of
// small rows, read in a loop of its own per page type; any other cell takes
// the general reader.
template <uint8_t kType>
Result<void> cell_spans(const BTreePage& view, const uint8_t* ptrs, size_t n, size_t L, size_t usable,
                        size_t max_local, size_t min_local, size_t base, CellSpan* spans, uint32_t first,
                        uint32_t slot0, CellRun* runs, size_t& n_runs) {
  constexpr bool kLeaf = kType == kTableLeafType || kType == kIndexLeafType;
  const uint8_t* p = view.as_ptr().data();
  const size_t limit = std::min<size_t>(max_local, 0x7f);
  // A cell starting this far from the end holds its whole one-byte-sized
  // payload (and a rowid of up to 9 bytes) inside the page: one compare
  // bounds it.
  const size_t roomy = L > 0x90 ? L - 0x90 : 0;
  // A cell continues the run of the cell before it when it ends where that
  // one starts; no cell ends past the page, so the first one never does.
  size_t prev = SIZE_MAX;
  size_t r = n_runs;
  auto mark = [&](size_t i, size_t start, size_t len) {
    if (start + len != prev) runs[r++] = {first + static_cast<uint32_t>(i), slot0 + 2 * static_cast<uint32_t>(i),
                                          static_cast<uint32_t>(base)};
    prev = start;
  };
  size_t i = 0;
  while (i < n) {
    // The common cells in a loop of their own, which stops at the first
    // other one: one bound and one size test a cell, nothing else between.
    // A payload too short to make a cell of 4 bytes leaves the loop too.
    if constexpr (kLeaf) {
      // An index cell's payload size is at least 3 (4 bytes with its size
      // byte), a row's at least 2 (a rowid byte more).
      constexpr uint16_t kLeast = kType == kIndexLeafType ? 3 : 2;
      const auto room = static_cast<uint32_t>(roomy), lim = static_cast<uint32_t>(limit - kLeast);
      const auto b32 = static_cast<uint32_t>(base);
      auto pv = static_cast<uint32_t>(prev);
      // Eight cells a turn in 16-bit lanes: their starts, sizes and ends,
      // whether each ends where the one before starts, and their spans
      // interleaved as the span array holds them. Any cell of the eight that
      // is not a common one leaves them to the loops below.
      {
        typedef uint16_t V8 __attribute__((vector_size(16)));
        typedef uint32_t V4 __attribute__((vector_size(16)));
        const V8 room8 = V8{} + static_cast<uint16_t>(room), lim8 = V8{} + static_cast<uint16_t>(lim);
        const V4 base4 = V4{} + b32;
        auto any = [](auto m) {
#if defined(__SSE2__)
          return _mm_movemask_epi8(reinterpret_cast<__m128i>(m)) != 0;
#else
          uint64_t a, b;
          std::memcpy(&a, &m, 8);
          std::memcpy(&b, reinterpret_cast<const uint8_t*>(&m) + 8, 8);
          return (a | b) != 0;
#endif
        };
        auto swap = [](V8 v) { return (v << 8) | (v >> 8); };
        // Four bytes of the page at four lanes' offsets, as four 16-bit lanes
        // of one word: plain loads, with no lane insert between them.
        auto bytes_at = [&](const V8& at, int k) {
          return uint64_t{p[at[k]]} | uint64_t{p[at[k + 1]]} << 16 | uint64_t{p[at[k + 2]]} << 32 |
                 uint64_t{p[at[k + 3]]} << 48;
        };
        for (; i + 8 <= n; i += 8) {
          V8 st;
          std::memcpy(&st, ptrs + 2 * i, sizeof st);
          st = swap(st);
          if (any(st >= room8)) [[unlikely]] break;
          const uint64_t hb_lo = bytes_at(st, 0), hb_hi = bytes_at(st, 4);
          V8 hb;
          std::memcpy(&hb, &hb_lo, 8);
          std::memcpy(reinterpret_cast<uint8_t*>(&hb) + 8, &hb_hi, 8);
          if (any(hb - kLeast > lim8)) [[unlikely]] break;
          V8 len = hb + 1;
          if constexpr (kType == kTableLeafType) {
            // Each rowid ends at the first of its next eight bytes without
            // the high bit, or is nine bytes long (countr_zero(0) is 64).
            auto rowid_len = [&](uint16_t at) {
              const uint64_t stops = ~read_le64(p + at + 1) & 0x8080808080808080ull;
              return static_cast<uint64_t>(std::countr_zero(stops) / 8 + 1);
            };
            const uint64_t r_lo = rowid_len(st[0]) | rowid_len(st[1]) << 16 | rowid_len(st[2]) << 32 | rowid_len(st[3]) << 48;
            const uint64_t r_hi = rowid_len(st[4]) | rowid_len(st[5]) << 16 | rowid_len(st[6]) << 32 | rowid_len(st[7]) << 48;
            V8 rl;
            std::memcpy(&rl, &r_lo, 8);
            std::memcpy(reinterpret_cast<uint8_t*>(&rl) + 8, &r_hi, 8);
            len += rl;
          }
          // The start of the cell before each: the pointer array one slot
          // back (for the first cell the header's last two bytes, on the
          // page still), and in the first lane the start the loops carried.
          V8 before;
          std::memcpy(&before, ptrs + 2 * i - 2, sizeof before);
          before = swap(before);
          before[0] = static_cast<uint16_t>(pv);
          const auto breaks = (st + len) != before;
          store_spans(spans + i, st, len, base4);
          if (any(breaks)) {
            uint64_t half[2];
            std::memcpy(half, &breaks, sizeof half);
            for (uint32_t h = 0; h < 2; ++h) {
              // One bit a lane that starts a run.
              for (uint64_t m = half[h] & 0x0001000100010001ull; m != 0; m &= m - 1) {
                const uint32_t j = static_cast<uint32_t>(i) + 4 * h + static_cast<uint32_t>(std::countr_zero(m)) / 16;
                runs[r++] = {first + j, slot0 + 2 * j, b32};
              }
            }
          }
          pv = st[7];
        }
      }
      if constexpr (kType == kIndexLeafType) {
        for (; i < n; ++i) {
          const uint32_t start = read_be16(ptrs + 2 * i);
          if (start >= room || p[start] - 3u > lim) [[unlikely]] break;
          const uint32_t len = 1u + p[start];
          spans[i] = {b32 + start, len};
          if (start + len != pv) [[unlikely]] runs[r++] = {first + static_cast<uint32_t>(i), slot0 + 2 * static_cast<uint32_t>(i), b32};
          pv = start;
        }
      } else {
        for (; i < n; ++i) {
          const uint32_t start = read_be16(ptrs + 2 * i);
          if (start >= room || p[start] - 2u > lim) [[unlikely]] break;
          // The rowid ends at the first of the next eight bytes without its
          // high bit, or is nine bytes long: one load instead of a loop.
          const uint64_t stops = ~read_le64(p + start + 1) & 0x8080808080808080ull;
          const uint32_t rowid_len = stops ? static_cast<uint32_t>(std::countr_zero(stops)) / 8 + 1 : 9;
          const uint32_t len = 1 + rowid_len + p[start];
          spans[i] = {b32 + start, len};
          if (start + len != pv) [[unlikely]] runs[r++] = {first + static_cast<uint32_t>(i), slot0 + 2 * static_cast<uint32_t>(i), b32};
          pv = start;
        }
      }
      prev = pv;
    }
    if (i == n) break;
    if constexpr (kLeaf) {
      const size_t start = read_be16(ptrs + 2 * i);
      if (start < L && p[start] <= limit) {
        size_t h = start + 1;
        if constexpr (kType == kTableLeafType) {
          const size_t end = std::min(L, h + 8);
          while (h < end && (p[h] & 0x80)) ++h;
          ++h;
        }
        const size_t len = std::max<size_t>(h - start + p[start], 4);
        if (h <= L && len <= L - start) [[likely]] {
          spans[i] = {static_cast<uint32_t>(base + start), static_cast<uint32_t>(len)};
          mark(i, start, len);
          ++i;
          continue;
        }
      }
    }
    auto [s, len] = QTRY(view._cell_get_raw_region_faster(i, usable, n, max_local, min_local, kType));
    spans[i] = {static_cast<uint32_t>(base + s), static_cast<uint32_t>(len)};
    mark(i, s, len);
    ++i;
  }
  n_runs = r;
  return {};
}

#ifdef QUARN_BALANCE_AVX2
// The pointer scan of tiled_spans below sixteen cells at a time, for the
// whole blocks of sixteen: every cell's span as its pointers make it, and
// the indexes of the cells to be read, in order, at `odd` (counted in
// `n_odd`). Returns the cells scanned.
__attribute__((target("avx2"))) size_t tiled_scan_avx2(const uint8_t* ptrs, size_t n, size_t L, uint32_t base,
                                                       int16_t big, int16_t bias, CellSpan* spans, uint16_t* odd,
                                                       size_t& n_odd) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i vbias = _mm256_set1_epi16(bias), vbig = _mm256_set1_epi16(big), four = _mm256_set1_epi16(4);
  const __m256i vbase = _mm256_set1_epi32(static_cast<int>(base)), zero = _mm256_setzero_si256();
  const auto* at = reinterpret_cast<const __m256i*>(ptrs);
  size_t k = 0, i = 0;
  for (; i + 16 <= n; i += 16, ++at) {
    // This block's pointers, and the same one cell back and one on.
    const __m256i raw = _mm256_shuffle_epi8(_mm256_loadu_si256(at), swap);
    __m256i before = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs + 2 * i - 2)), swap);
    __m256i after = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ptrs + 2 * i + 2)), swap);
    if (i == 0) before = _mm256_insert_epi16(before, static_cast<int16_t>(L), 0);
    if (i + 16 == n) after = _mm256_insert_epi16(after, static_cast<int16_t>(bias + INT16_MIN), 15);
    const __m256i st = _mm256_sub_epi16(raw, vbias);
    before = _mm256_sub_epi16(before, vbias);
    after = _mm256_sub_epi16(after, vbias);
    const __m256i len = _mm256_sub_epi16(before, st);
    // A pointer of 32768 or more is read (and fails): the rest then fit
    // their signed lanes.
    const __m256i o = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi16(four, len), _mm256_cmpgt_epi16(len, vbig)),
                                      _mm256_or_si256(_mm256_cmpgt_epi16(after, st), _mm256_cmpgt_epi16(zero, raw)));
    for (uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(o)) & 0x55555555u; m != 0; m &= m - 1)
      odd[k++] = static_cast<uint16_t>(i + static_cast<size_t>(std::countr_zero(m)) / 2);
    // Unpacks work within each half: cells 0-3 and 8-11, then 4-7 and
    // 12-15, put back in order by the cross-half moves.
    const __m256i s_lo = _mm256_add_epi32(_mm256_unpacklo_epi16(raw, zero), vbase);
    const __m256i s_hi = _mm256_add_epi32(_mm256_unpackhi_epi16(raw, zero), vbase);
    const __m256i l_lo = _mm256_unpacklo_epi16(len, zero), l_hi = _mm256_unpackhi_epi16(len, zero);
    const __m256i o0 = _mm256_unpacklo_epi32(s_lo, l_lo), o1 = _mm256_unpackhi_epi32(s_lo, l_lo);
    const __m256i o2 = _mm256_unpacklo_epi32(s_hi, l_hi), o3 = _mm256_unpackhi_epi32(s_hi, l_hi);
    auto* out = reinterpret_cast<__m256i*>(spans + i);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(o0, o1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(o2, o3, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(o0, o1, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(o2, o3, 0x31));
  }
  n_odd = k;
  return i;
}

// Asked once; the feature probe must be initialised first when this runs
// among the static constructors.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// A page whose header counts no freeblock and no fragment bytes has every
// byte from its content offset to the usable end in some cell (the integrity
// check holds pages to both counts), so a cell reaches up to the next cell
// start above its own. Where the pointer array descends, as it does all over
// a page a balance wrote and across most of one that took a few cells since,
// that start is the one of the cell before in key order: each such cell is
// taken to end there, without reading it, and continues its run. The cells
// read one by one are those that start above the cell before them and those
// that start below the cell after them, where a cell that joined the page
// later sits below the older ones. A cell taken so is never shorter than it
// is, and the extents taken telescope from the usable end down to the last
// cell's start: that they add up to the content area proves each exact.
// False, with the spans and runs to be written again, when the page is not
// so, a cell is shorter than 4 bytes or a read fails.
template <uint8_t kType>
bool tiled_spans(const BTreePage& view, const uint8_t* ptrs, size_t n, size_t content, size_t L, size_t usable,
                 size_t max_local, size_t min_local, size_t base, CellSpan* spans, uint32_t first, uint32_t slot0,
                 CellRun* runs, size_t& n_runs, uint16_t* odd) {
  // Offsets moved down by kBias fit signed lanes, and so do their
  // differences, on pages of up to 32 KiB: a cell whose pointer is 32768 or
  // more is one to read, which fails. The loads of the pointer after each
  // read two bytes past the array.
  const uint8_t* p = view.as_ptr().data();
  if (n == 0 || L > 0x8000 || static_cast<size_t>(ptrs - p) + 2 * n + 2 > L) return false;
  const auto b32 = static_cast<uint32_t>(base);
  size_t r = n_runs;
  // What the extents read exceed (or fall short of) the ones taken by.
  int64_t delta = 0;
  // Reads cell i at `start`, the cell before it starting at `before`.
  auto read = [&](size_t i, size_t start, size_t before) __attribute__((always_inline)) -> bool {
    size_t len = 0;
    constexpr bool kLeaf = kType == kTableLeafType || kType == kIndexLeafType;
    if (kLeaf && start + 10 < L && p[start] < 0x80 && p[start] <= max_local) {
      size_t h = start + 1;
      if constexpr (kType == kTableLeafType) {
        const uint64_t stops = ~read_le64(p + h) & 0x8080808080808080ull;
        h += stops ? static_cast<size_t>(std::countr_zero(stops)) / 8 + 1 : 9;
      }
      len = std::max<size_t>(h - start + p[start], 4);
      if (len > L - start) return false;
    } else {
      auto got = view._cell_get_raw_region_faster(i, usable, n, max_local, min_local, kType);
      if (!got) return false;
      len = got->second;
    }
    delta += static_cast<int64_t>(len) - (static_cast<int64_t>(before) - static_cast<int64_t>(start));
    spans[i].second = static_cast<uint32_t>(len);
    if (i != 0 && start + len != before)
      runs[r++] = {first + static_cast<uint32_t>(i), slot0 + 2 * static_cast<uint32_t>(i), b32};
    return true;
  };
  runs[r++] = {first, slot0, b32};
  // A cell that would be taken to reach more than twice the mean extent is
  // read as well: cells of one tree are mostly of a size, and such a cell
  // most likely joined the page below a cell that came before it, with
  // others between.
  const size_t mean = (L - content) / n;
  const auto big = static_cast<int16_t>(std::min<size_t>(2 * mean + 16, 0x7fff));
  typedef uint16_t V8 __attribute__((vector_size(16)));
  typedef int16_t S8 __attribute__((vector_size(16)));
  typedef uint32_t V4 __attribute__((vector_size(16)));
  constexpr int16_t kBias = 0x4000;
  auto swap = [](V8 v) { return (v << 8) | (v >> 8); };
  const V4 base4 = V4{} + b32;
  size_t i = 0;
#ifdef QUARN_BALANCE_AVX2
  if (kHasAvx2) {
    size_t n_odd = 0;
    i = tiled_scan_avx2(ptrs, n, L, b32, big, kBias, spans, odd, n_odd);
    for (size_t q = 0; q < n_odd; ++q) {
      const size_t j = odd[q];
      if (!read(j, read_be16(ptrs + 2 * j), j == 0 ? L : read_be16(ptrs + 2 * j - 2))) return false;
    }
  }
#else
  (void)odd;
#endif
  const size_t carried = i == 0 ? L : read_be16(ptrs + 2 * i - 2);
  S8 prev = S8{} + static_cast<int16_t>(static_cast<int32_t>(carried) - kBias);
  for (; i + 8 <= n; i += 8) {
    V8 raw, raw_after;
    std::memcpy(&raw, ptrs + 2 * i, sizeof raw);
    std::memcpy(&raw_after, ptrs + 2 * i + 2, sizeof raw_after);
    raw = swap(raw);
    // Lanes wrap (a damaged pointer of 0x8000 or more goes negative and is
    // read below), so the arithmetic is done unsigned: signed lanes may not
    // overflow.
    constexpr auto kUBias = static_cast<uint16_t>(kBias);
    const S8 st = reinterpret_cast<S8>(raw - kUBias);
    S8 after = reinterpret_cast<S8>(swap(raw_after) - kUBias);
    if (i + 8 == n) after[7] = INT16_MIN;  // the last cell has none after it
#if defined(__SSE2__)
    // Two byte shifts: the shuffle's own lowering moved the lanes one by one.
    const S8 before = reinterpret_cast<S8>(_mm_or_si128(_mm_slli_si128(reinterpret_cast<__m128i>(st), 2),
                                                        _mm_srli_si128(reinterpret_cast<__m128i>(prev), 14)));
#else
    const S8 before = __builtin_shufflevector(prev, st, 7, 8, 9, 10, 11, 12, 13, 14);
#endif
    const S8 len = reinterpret_cast<S8>(reinterpret_cast<V8>(before) - reinterpret_cast<V8>(st));
    const auto odd = (len < 4) | (len > big) | (after > st) | (reinterpret_cast<S8>(raw) < 0);
    const V8 ulen = reinterpret_cast<V8>(len);
    store_spans(spans + i, raw, ulen, base4);
#if defined(__SSE2__)
    // One bit a lane: the even bytes of the 16-bit lanes' mask.
    for (uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(odd))) & 0x5555u; m != 0; m &= m - 1) {
      const size_t j = static_cast<size_t>(std::countr_zero(m)) / 2;
#else
    for (size_t j = 0; j < 8; ++j) {
      if (!odd[j]) continue;
#endif
      if (!read(i + j, raw[j], static_cast<uint16_t>(before[j] + kBias))) [[unlikely]] return false;
    }
    prev = st;
  }
  size_t end = static_cast<uint16_t>(prev[7] + kBias);
  for (; i < n; ++i) {
    const size_t start = read_be16(ptrs + 2 * i);
    const size_t next = i + 1 < n ? read_be16(ptrs + 2 * i + 2) : 0;
    spans[i] = {b32 + static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
    if (start + 4 > end || end - start > static_cast<size_t>(big) || next > start) {
      if (!read(i, start, end)) return false;
    }
    end = start;
  }
  if (delta != static_cast<int64_t>(read_be16(ptrs + 2 * (n - 1))) - static_cast<int64_t>(content)) return false;
  n_runs = r;
  return true;
}

// The cells of a page in key order: the on-page cells with the pending
// overflow cells placed at their indexes. The page's type and pointer array
// are checked once; each cell's extent is bounded by the page.
Result<void> collect_cells(const PageRef& page, size_t usable, CellArena& out) {
  BTreePage view(page->get_contents(), page->get_id());
  const uint8_t t = view.type_byte();
  // The pointer array's bound and the type asked in line: the calls with
  // their answer objects cost more than the compares, and make the errors.
  if (view.first_free_byte() > std::min(usable, view.len()) ||
      (t != kIndexLeafType && t != kTableLeafType && t != kIndexInteriorType && t != kTableInteriorType)) [[unlikely]] {
    QTRY_VOID(view.check_cell_pointer_array(usable));
    QTRY_VOID(page_type_from_u8(t));
  }
  const size_t n = view.cell_count();
  const size_t max_local = max_local_for(t, usable), min_local = payload_min_local(usable);
  const size_t L = std::min(usable, view.len());
  const size_t first = out.size();
  const size_t base = out.bytes.size();
  out.bytes.insert(out.bytes.end(), view.as_ptr().data(), view.as_ptr().data() + L);
  const uint8_t* p = view.as_ptr().data();
  const size_t ptr_at = view.offset() + view.header_size();
  const uint8_t* ptrs = p + ptr_at;
  // Every span and run is written in place: a balance collects hundreds of
  // cells a page, and the loop stays free of the vector's growth checks.
  out.spans.resize(first + n);
  CellSpan* spans = out.spans.data() + first;
  const size_t run0 = out.runs.size();
  size_t n_runs = run0;
  out.runs.resize(run0 + n);
  CellRun* runs = out.runs.data();
  const auto f32 = static_cast<uint32_t>(first);
  const auto slot0 = static_cast<uint32_t>(base + ptr_at);
  Result<void> got;
  const bool tiled_header = view.first_freeblock() == 0 && view.num_frag_free_bytes() == 0 &&
                            view.cell_content_area() >= ptr_at + 2 * n && view.cell_content_area() <= L;
  const size_t content = view.cell_content_area();
  if (out.odd.size() < n) out.odd.resize(n);
  // The cells' extents off the pointer array when the page allows, else
  // read cell by cell.
  auto spans_of = [&]<uint8_t kT>() -> Result<void> {
    if (tiled_header &&
        tiled_spans<kT>(view, ptrs, n, content, L, usable, max_local, min_local, base, spans, f32, slot0, runs, n_runs,
                        out.odd.data()))
      return {};
    return cell_spans<kT>(view, ptrs, n, L, usable, max_local, min_local, base, spans, f32, slot0, runs, n_runs);
  };
  switch (t) {
    case kIndexLeafType: got = spans_of.template operator()<kIndexLeafType>(); break;
    case kTableLeafType: got = spans_of.template operator()<kTableLeafType>(); break;
    case kIndexInteriorType: got = spans_of.template operator()<kIndexInteriorType>(); break;
    default: got = spans_of.template operator()<kTableInteriorType>(); break;
  }
  out.runs.resize(n_runs);
  QTRY_VOID(got);
  for (const OverflowCell& o : page->get().overflow_cells) {
    if (o.index > out.size() - first)
      return Err(TolveError::corrupt(fmt::format("overflow cell index {} past {} cells", o.index, out.size() - first)));
    const size_t q = first + o.index;
    const auto span = out.store(o.payload);
    out.spans.insert(out.spans.begin() + static_cast<std::ptrdiff_t>(q), span);
    // The cell splits the run it lands in; the runs after it move up one.
    auto& rs = out.runs;
    size_t k = run0;
    while (k < rs.size() && rs[k].first < q) ++k;
    if (k > run0 && q + 1 < out.size() && (k == rs.size() || rs[k].first != q)) {
      const CellRun& r = rs[k - 1];
      rs.insert(rs.begin() + static_cast<std::ptrdiff_t>(k), CellRun(static_cast<uint32_t>(q), r.slot + 2 * (static_cast<uint32_t>(q) - r.first), r.base));
    }
    for (size_t j = k; j < rs.size(); ++j) ++rs[j].first;
    rs.insert(rs.begin() + static_cast<std::ptrdiff_t>(k), CellRun(static_cast<uint32_t>(q), kLoose, 0));
  }
  return {};
}

// Most cells of an index or a table of small rows are a few dozen bytes:
// copied with fixed-size moves rather than a call per cell. Cells are at
// least 4 bytes long.
inline void copy_cell(uint8_t* dst, const uint8_t* src, size_t len) {
  if (len <= 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + len - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + len - 4, &b, 4);
  } else if (len <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + len - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + len - 8, &b, 8);
  } else if (len <= 32) {
    uint64_t a[2], b[2];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + len - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + len - 16, b, 16);
  } else {
    std::memcpy(dst, src, len);
  }
}

#ifdef QUARN_BALANCE_AVX2
// shift_pointers below for sixteen or more values, sixteen at a time.
__attribute__((target("avx2"))) void shift_pointers_avx2(uint8_t* dst, const uint8_t* src, size_t m, uint16_t add) {
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,
                                        1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i by = _mm256_set1_epi16(static_cast<int16_t>(add));
  for (size_t k = 0;; k += 16) {
    if (k + 16 > m) {
      if (k == m) break;
      k = m - 16;
    }
    const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * k)), swap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * k), _mm256_shuffle_epi8(_mm256_add_epi16(v, by), swap));
    if (k + 16 == m) break;
  }
}
#endif

// Big-endian 16-bit values moved by `add` (modulo 2^16), eight at a time;
// the last eight of a run of eight or more in one more step that overlaps
// the one before it (the source and the destination never overlap).
inline void shift_pointers(uint8_t* dst, const uint8_t* src, size_t m, uint16_t add) {
#ifdef QUARN_BALANCE_AVX2
  if (m >= 16 && kHasAvx2) return shift_pointers_avx2(dst, src, m, add);
#endif
  typedef uint16_t V8 __attribute__((vector_size(16)));
  auto step = [&](size_t k) {
    V8 v;
    std::memcpy(&v, src + 2 * k, sizeof v);
    v = (v << 8) | (v >> 8);
    v += add;
    v = (v << 8) | (v >> 8);
    std::memcpy(dst + 2 * k, &v, sizeof v);
  };
  if (m < 8) {
    for (size_t k = 0; k < m; ++k) write_be16(dst + 2 * k, static_cast<uint16_t>(read_be16(src + 2 * k) + add));
    return;
  }
  size_t k = 0;
  for (; k + 8 <= m; k += 8) step(k);
  if (k < m) step(m - 8);
}

// Writes the page afresh: header, pointer array and the given cells packed
// at the end of the usable space, one run of back-to-back cells at a time.
Result<void> rebuild_page(const PageRef& page, uint8_t type, const CellArena& cells, size_t first, size_t count,
                          std::optional<uint32_t> rightmost, size_t usable) {
  std::span<uint8_t> buf = page->get_contents();
  const size_t off = btree_header_offset(page->get_id());
  const size_t hdr = type < 6 ? 12 : 8;
  // Each run is checked against the room left above the pointer array
  // before it is copied.
  const size_t floor = off + hdr + 2 * count;
  auto no_room = [&] {
    return Err(TolveError::corrupt(fmt::format("page {} cannot hold {} cells of the new layout", page->get_id(), count)));
  };
  if (floor > usable || usable > buf.size()) return no_room();
  size_t content = usable;
  uint8_t* const out = buf.data();
  uint8_t* ptr = out + off + hdr;
  const uint8_t* const src = cells.bytes.data();
  const CellSpan* span = cells.spans.data();
  const CellRun* const runs = cells.runs.data();
  const size_t n_runs = cells.runs.size();
  const size_t end = first + count;
  // The run holding the first cell.
  size_t r = count == 0 ? 0
                        : static_cast<size_t>(std::upper_bound(runs, runs + n_runs, first,
                                                               [](size_t v, const CellRun& x) { return v < x.first; }) -
                                              runs) - 1;
  for (size_t g = first; g < end; ++r) {
    const CellRun& run = runs[r];
    const size_t stop = std::min(r + 1 < n_runs ? size_t{runs[r + 1].first} : cells.size(), end);
    const size_t hi = size_t{span[g].first} + span[g].second;
    const size_t lo = span[stop - 1].first;
    if (hi - lo > content - floor) return no_room();
    // From a cell's place in the arena to its place on the page.
    const size_t shift = content - hi;
    content -= hi - lo;
    if (stop == g + 1) copy_cell(out + content, src + lo, hi - lo);
    else std::memcpy(out + content, src + lo, hi - lo);
    if (run.slot == kLoose) write_be16(ptr, static_cast<uint16_t>(content));
    else shift_pointers(ptr, src + run.slot + 2 * (g - run.first), stop - g, static_cast<uint16_t>(run.base + shift));
    ptr += 2 * (stop - g);
    g = stop;
  }
  buf[off] = type;
  buf[off + 1] = buf[off + 2] = 0;
  write_be16(buf.data() + off + 3, static_cast<uint16_t>(count));
  write_be16(buf.data() + off + 5, static_cast<uint16_t>(content));  // 65536 is stored as 0
  buf[off + 7] = 0;
  if (hdr == 12) write_be32(buf.data() + off + 8, rightmost.value_or(0));
  page->get().overflow_cells.clear();
  return {};
}

// The arenas of a redistribution, kept by the thread between balances so
// that their buffers are reused rather than allocated and freed each time;
// a balance that found them taken would make its own.
struct BalanceScratch {
  CellArena cells, dividers;
  std::vector<uint8_t> div;
  bool busy = false;
};
thread_local BalanceScratch t_scratch;

class ScratchLease {
 public:
  ScratchLease() : s_(t_scratch.busy ? &own_.emplace() : &t_scratch) {
    s_->busy = true;
    s_->cells.clear();
    s_->dividers.clear();
  }
  // Pages of 32 KiB and more make arenas of half a megabyte and more (near
  // a megabyte for 64 KiB): those are not kept.
  ~ScratchLease() {
    if (s_->cells.bytes.capacity() > (size_t{1} << 17)) s_->cells = CellArena{};
    s_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  BalanceScratch& operator*() { return *s_; }

 private:
  std::optional<BalanceScratch> own_;
  BalanceScratch* s_;
};

Result<PageRef> allocate_blocking(Pager& pager, PageType type) {
  PageRef p = QTRY(block_on(*pager.io(), [&] { return pager.do_allocate_page(type, 0); }));
  QTRY_VOID(pager.add_dirty(p));
  return p;
}

Result<void> free_blocking(Pager& pager, const PageRef& page) {
  const auto no = static_cast<uint32_t>(page->get_id());
  QTRY(block_on(*pager.io(), [&] { return pager.free_page(page, no); }));
  return {};
}


}  // namespace

Result<PageRef> read_page_blocking(Pager& pager, uint32_t page_no) {
  auto [page, c] = QTRY(block_on(*pager.io(), [&] { return pager.read_page(page_no); }));
  if (c) {
    if (!c->finished()) QTRY_VOID(pager.io()->wait_for_completion(*c));
    if (c->get_error()) return Err(TolveError::completion(*c->get_error()));
  }
  return page;
}

Result<size_t> page_free_space(const PageRef& page, size_t usable) {
  BTreePage view(page->get_contents(), page->get_id());
  return compute_free_space(view, usable);
}

// The redistribution and the two special paths work on whole pages at a
// time; every page they need is read or allocated before they change any.
class BTreeBalancer {
 public:
  explicit BTreeBalancer(BTreeCursor& c)
      : c_(c),
        pager_(*c.pager_),
        usable_(c.usable_space_),
        upkeep_(PtrmapUpkeep::wanted(pager_) ? &c.write_state().ptrmap : nullptr),
        new_key_(std::exchange(c.write_state().balancing_new_key, false)),
        after_leaf_(std::exchange(c.write_state().balancing_after_leaf, 0)) {}

  Result<void> run(std::optional<size_t> ancestor) {
    for (;;) {
      PageStack& st = c_.stack_;
      const PageRef top = st.top();
      const int32_t depth = st.current();
      const int32_t target = ancestor ? static_cast<int32_t>(*ancestor) : depth;
      if (top->get().overflow_cells.empty()) {
        if (depth >= 1 && QTRY(more_than_two_thirds_free(BTreePage(top->get_contents(), top->get_id()), usable_))) {
          QTRY_VOID(decide());
          continue;
        }
        if (depth <= target) return {};
        while (st.current() > target) st.pop();
        continue;
      }
      if (depth == 0) QTRY_VOID(balance_root());
      QTRY_VOID(decide());
    }
  }

 private:
  Result<void> balance_root() {
    c_.rightmost_leaf_.reset();
    PageRef root = c_.stack_.top();
    BTreePage rv(root->get_contents(), root->get_id());
    const uint8_t t = rv.type_byte();
    const PageType type = QTRY(page_type_from_u8(t));
    PageRef child = QTRY(allocate(type));
    touch(root);
    QTRACE("balance_root(root={}, rightmost={}, page_type={})", root->get_id(), child->get_id(), t);
    QTRY_VOID(pager_.add_dirty(root));
    std::span<uint8_t> src = root->get_contents();
    std::span<uint8_t> dst = child->get_contents();
    const size_t off = rv.offset();
    const size_t hdr = rv.header_size();
    const size_t content = rv.cell_content_area();
    if (content < usable_) std::memcpy(dst.data() + content, src.data() + content, usable_ - content);
    std::memcpy(dst.data(), src.data() + off, hdr + 2 * size_t{rv.cell_count()});
    child->get().overflow_cells = std::move(root->get().overflow_cells);
    root->get().overflow_cells.clear();
    const uint8_t interior = t == kTableLeafType ? kTableInteriorType : t == kIndexLeafType ? kIndexInteriorType : t;
    CellArena none;
    QTRY_VOID(rebuild_page(root, interior, none, 0, 0, static_cast<uint32_t>(child->get_id()), usable_));
    c_.stack_.clear();
    QTRY_VOID(c_.stack_.push(root, 0));
    QTRY_VOID(c_.stack_.push(child, 0));
    return {};
  }

  Result<void> decide() {
    PageStack& st = c_.stack_;
    PageRef p = st.top();
    if (st.current() < 1) return Err(TolveError::internal("parent page should be on the stack"));
    PageRef parent = st.at(st.current() - 1);
    BTreePage pv(p->get_contents(), p->get_id());
    BTreePage parv(parent->get_contents(), parent->get_id());
    auto rm = QTRY(parv.rightmost_pointer());
    if (!rm)
      return Err(TolveError::corrupt(fmt::format("parent page {} is a leaf page, expected interior page", parent->get_id())));
    const auto& ovf = p->get().overflow_cells;
    const bool appended = ovf.size() == 1 && ovf[0].index == pv.cell_count() && parent->get_id() != 1;
    // A cell that lands after every other cell of its leaf starts a new
    // leaf of its own: keys arriving in order (the checkpoint's rows, an
    // index build, a run of new rowids between two old ones) then fill one
    // page after the other and leave each full, where a redistribution over
    // three siblings would move the same cells again on every split and
    // leave the pages two-thirds full.
    if (appended) {
      std::optional<size_t> at;
      if (*rm != p->get_id() && new_key_) {
        const int32_t j = st.cell_idx_at(st.current() - 1);
        if (j >= 0 && static_cast<size_t>(j) < parv.cell_count() &&
            QTRY(parv.cell_left_child(static_cast<size_t>(j), usable_)) == p->get_id())
          at = static_cast<size_t>(j);
      }
      if (at || *rm == p->get_id()) {
        if (pv.type_byte() == kTableLeafType && pv.cell_count() > 0) return quick(at);
        if (pv.type_byte() == kIndexLeafType && pv.cell_count() > 1) return quick_index(at);
      }
    }
    // A row that grew in place in the middle of a full table leaf: rows
    // rewritten in key order (an UPDATE over a range, the checkpoint's
    // sweep) grow the pages one after the other. The rows in front of it
    // are done and will not grow again: they go into the left sibling as
    // far as it has room, which leaves this leaf room for the rest of the
    // sweep and its left sibling full. Spreading over three siblings would
    // instead push this leaf's rows into its right sibling, which then
    // overflows as soon as the sweep gets there, and rewrite three pages on
    // every leaf. Only a sweep gets this: its previous write was on this
    // leaf or the left one (non_root checks). Scattered overwrites would
    // grow the full left sibling next and balance about twice as often.
    const bool grown = !new_key_ && after_leaf_ != 0 && ovf.size() == 1 && pv.type_byte() == kTableLeafType;
    st.pop();
    if (grown && QTRY(non_root(true))) return {};
    (void)QTRY(non_root(false));
    return {};
  }

  // The start of a quick split: the leaf whose one overflow cell was
  // appended after every other cell, its parent, and a fresh page of `type`
  // that now holds that cell.
  struct QuickSplit {
    PageRef leaf;
    PageRef parent;
    PageRef fresh;
  };
  Result<QuickSplit> quick_split_start(PageType type) {
    c_.rightmost_leaf_.reset();
    PageStack& st = c_.stack_;
    PageRef p = st.top();
    PageRef parent = st.at(st.current() - 1);
    auto& ovf = p->get().overflow_cells;
    if (ovf.size() != 1) return Err(TolveError::internal(fmt::format("expected 1 overflow cell | overflow_cell_count={}", ovf.size())));
    PageRef n = QTRY(allocate(type));
    QTRY_VOID(pager_.add_dirty(parent));
    touch(parent);
    BTreePage nv(n->get_contents(), n->get_id());
    OverflowCells none;
    QTRY_VOID(insert_into_cell(nv, none, ovf[0].payload, 0, usable_));
    if (!none.empty()) return Err(TolveError::internal("quick balance: cell does not fit an empty page"));
    ovf.clear();
    return QuickSplit{std::move(p), std::move(parent), std::move(n)};
  }

  // The end of a quick split: `div` (the old leaf's page number and its
  // separating key) joins the parent in front of the pointer that led to
  // the old leaf, which now leads to the fresh one: the parent's cell `at`,
  // or its right-most pointer.
  Result<void> quick_split_finish(const QuickSplit& q, std::span<const uint8_t> div, std::optional<size_t> at) {
    BTreePage parv(q.parent->get_contents(), q.parent->get_id());
    const auto fresh = static_cast<uint32_t>(q.fresh->get_id());
    QTRACE("balance_quick(leaf={}, fresh={}, right_most={})", q.leaf->get_id(), fresh, !at);
    if (at) {
      const size_t start = parv.cell_get_raw_start_offset(*at);
      if (start + 4 > usable_) return Err(TolveError::corrupt("parent cell pointer out of range"));
      parv.write_u32_no_offset(start, fresh);
      QTRY_VOID(insert_into_cell(parv, q.parent->get().overflow_cells, div, *at, usable_));
    } else {
      QTRY_VOID(insert_into_cell(parv, q.parent->get().overflow_cells, div,
                                 parv.cell_count() + q.parent->get().overflow_cells.size(), usable_));
      parv.write_rightmost_ptr(fresh);
    }
    c_.stack_.pop();
    return {};
  }

  // A new leaf for a cell appended after every other one.
  Result<void> quick(std::optional<size_t> at) {
    const QuickSplit q = QTRY(quick_split_start(PageType::TableLeaf));
    BTreePage pv(q.leaf->get_contents(), q.leaf->get_id());
    const int64_t last = QTRY(pv.cell_table_leaf_read_rowid(pv.cell_count() - 1, usable_));
    std::array<uint8_t, 13> div{};
    write_be32(div.data(), static_cast<uint32_t>(q.leaf->get_id()));
    const size_t vl = write_varint(std::span<uint8_t>(div).subspan(4), static_cast<uint64_t>(last));
    return quick_split_finish(q, std::span<const uint8_t>(div.data(), 4 + vl), at);
  }

  // The same for an index leaf: the new cell starts a new right-most leaf,
  // and the leaf's last entry moves up to become the divider between the
  // two, since an index keeps every entry exactly once.
  Result<void> quick_index(std::optional<size_t> at) {
    const QuickSplit q = QTRY(quick_split_start(PageType::IndexLeaf));
    QTRY_VOID(pager_.add_dirty(q.leaf));
    BTreePage pv(q.leaf->get_contents(), q.leaf->get_id());
    const size_t last = pv.cell_count() - 1;
    const auto [start, len] = QTRY(pv.cell_get_raw_region(last, usable_));
    std::vector<uint8_t> div(4 + len);
    write_be32(div.data(), static_cast<uint32_t>(q.leaf->get_id()));
    std::memcpy(div.data() + 4, q.leaf->get_contents().data() + start, len);
    QTRY_VOID(drop_cell(pv, last, usable_));
    return quick_split_finish(q, div, at);
  }

  // With `into_left`, only the page and its left sibling are redistributed,
  // the left one filled first, and only when the two then hold all their
  // cells; false when they do not, with nothing changed but the parent's
  // dirty mark.
  Result<bool> non_root(bool into_left) {
    c_.rightmost_leaf_.reset();
    PageStack& st = c_.stack_;
    PageRef parent = st.top();
    QTRY_VOID(pager_.add_dirty(parent));
    touch(parent);
    BTreePage parv(parent->get_contents(), parent->get_id());
    QTRY_VOID(parv.check_cell_pointer_array(usable_));
    auto& povf = parent->get().overflow_cells;
    const size_t n_on_page = parv.cell_count();
    const size_t n = n_on_page + povf.size();
    int64_t idx = st.cell_idx();
    if (idx > static_cast<int64_t>(n)) idx = static_cast<int64_t>(n);
    if (idx < 0) idx = 0;
    QTRACE("balance_non_root(parent_id={} page_to_balance_idx={})", parent->get_id(), idx);
    if (povf.size() > 1 || (povf.size() == 1 && parv.type_byte() != kIndexInteriorType))
      return Err(TolveError::internal(fmt::format("must have at most 1 overflow cell in the parent | page_type={}", parv.type_byte())));
    if (povf.size() == 1 && static_cast<int64_t>(povf[0].index) != idx)
      return Err(TolveError::internal(fmt::format("overflow cell index must equal the parent's position | parent_page_id={}, parent_page_cell_idx={}, "
                      "overflow_cell_index={}",
                      parent->get_id(), idx, povf[0].index)));
    size_t siblings, first_div;
    if (into_left) {
      if (idx < 1 || povf.size() != 0) return false;
      siblings = 2;
      first_div = static_cast<size_t>(idx) - 1;
    } else if (n < 2) {
      siblings = n + 1;
      first_div = 0;
    } else {
      siblings = 3;
      first_div = idx == 0 ? 0 : static_cast<size_t>(idx) == n ? n - 2 : static_cast<size_t>(idx) - 1;
    }
    // Logical parent cell j: the overflow cell, or an on-page cell.
    const std::optional<size_t> ovf_at = povf.empty() ? std::nullopt : std::optional<size_t>(povf[0].index);
    auto logical_child = [&](size_t j) -> Result<uint32_t> {
      if (ovf_at && j == *ovf_at) return read_be32(povf[0].payload.data());
      const size_t on_page = ovf_at && j > *ovf_at ? j - 1 : j;
      return parv.cell_left_child(on_page, usable_);
    };
    const bool last_is_rightmost = first_div + siblings - 1 == n;
    std::array<uint32_t, kMaxSiblings> old_ids{};
    for (size_t s = 0; s < siblings; ++s) {
      const size_t j = first_div + s;
      if (j == n) old_ids[s] = *QTRY(parv.rightmost_pointer());
      else old_ids[s] = QTRY(logical_child(j));
    }
    if (into_left && after_leaf_ != old_ids[0] && after_leaf_ != old_ids[1]) return false;
    std::array<PageRef, kMaxSiblings> old_pages{};
    // All sibling reads are started before any is waited for.
    std::array<std::optional<io::Completion>, kMaxSiblings> reads{};
    for (size_t s = 0; s < siblings; ++s) {
      const uint32_t id = old_ids[s];
      if (id < 2 || id == parent->get_id())
        return Err(TolveError::corrupt(fmt::format("invalid child page number {} on page {}", id, parent->get_id())));
      for (size_t q = 0; q < s; ++q)
        if (old_ids[q] == id)
          return Err(TolveError::corrupt(fmt::format("page {} is a child of page {} twice", id, parent->get_id())));
      auto started = block_on(*pager_.io(), [&] { return pager_.read_page(id); });
      if (!started) {
        QTRACE("error reading page {}: {}", id, started.error().to_string());
        for (size_t q = 0; q < s; ++q)
          if (reads[q] && !reads[q]->finished()) (void)pager_.io()->wait_for_completion(*reads[q]);
        return std::unexpected(std::move(started).error());
      }
      old_pages[s] = std::move(started->first);
      reads[s] = std::move(started->second);
    }
    for (size_t s = 0; s < siblings; ++s) {
      if (reads[s]) {
        if (!reads[s]->finished()) QTRY_VOID(pager_.io()->wait_for_completion(*reads[s]));
        if (reads[s]->get_error()) return Err(TolveError::completion(*reads[s]->get_error()));
      }
    }
    BTreePage first_view(old_pages[0]->get_contents(), old_pages[0]->get_id());
    const uint8_t type = first_view.type_byte();
    QTRY_VOID(page_type_from_u8(type));
    for (size_t s = 1; s < siblings; ++s) {
      if (old_pages[s]->get_contents()[0] != type)
        return Err(TolveError::corrupt(fmt::format("sibling page {} of type {} next to pages of type {}",
                                                   old_pages[s]->get_id(), old_pages[s]->get_contents()[0], type)));
    }
    const bool leaf = type > 5;
    const bool table_leaf = type == kTableLeafType;
    const bool index_leaf = type == kIndexLeafType;
    if ((type == kTableInteriorType || type == kTableLeafType) != (parv.type_byte() == kTableInteriorType))
      return Err(TolveError::corrupt(fmt::format("page {} of type {} under parent {} of type {}", old_pages[0]->get_id(),
                                                 type, parent->get_id(), parv.type_byte())));
    // The right-most child of the last old sibling (interior pages).
    std::optional<uint32_t> last_rightmost;
    if (!leaf) {
      BTreePage lv(old_pages[siblings - 1]->get_contents(), old_pages[siblings - 1]->get_id());
      last_rightmost = QTRY(lv.rightmost_pointer());
      if (!last_rightmost) return Err(TolveError::corrupt("old last sibling must have a right-most pointer"));
    }

    // Gather: sibling cells, with the dividers between them (not on table
    // leaves, whose dividers only repeat keys).
    ScratchLease lease;
    CellArena& dividers = (*lease).dividers;
    // Where each on-page divider lies, for its drop below: the parent does
    // not change before then, and dropping them last to first keeps the
    // earlier ones where they are.
    std::array<std::pair<size_t, size_t>, kMaxSiblings> div_region{};
    for (size_t s = 0; s + 1 < siblings; ++s) {
      const size_t j = first_div + s;
      if (ovf_at && j == *ovf_at) {
        dividers.push(povf[0].payload);
      } else {
        const size_t on_page = ovf_at && j > *ovf_at ? j - 1 : j;
        div_region[s] = QTRY(parv.cell_get_raw_region(on_page, usable_));
        dividers.push(std::span<const uint8_t>(parv.as_ptr().data() + div_region[s].first, div_region[s].second));
      }
    }
    CellArena& cells = (*lease).cells;
    cells.reserve((siblings + 1) * usable_, siblings * (usable_ / 6) + 8);
    std::array<size_t, kMaxNewPages> old_cum{};
    std::array<size_t, kMaxSiblings> old_free{};
    std::array<size_t, kMaxSiblings> old_ovf_bytes{};
    for (size_t s = 0; s < siblings; ++s) {
      old_free[s] = QTRY(page_free_space(old_pages[s], usable_));
      for (const OverflowCell& o : old_pages[s]->get().overflow_cells) old_ovf_bytes[s] += std::max<size_t>(o.payload.size(), 4) + 2;
    }
    // The two pages' free room together bounds what filling the left one
    // can leave on the page: told before any cell is gathered.
    if (into_left && old_free[0] + old_free[1] < old_ovf_bytes[0] + old_ovf_bytes[1] + usable_ / 8) return false;
    for (size_t s = 0; s < siblings; ++s) {
      QTRY_VOID(collect_cells(old_pages[s], usable_, cells));
      old_cum[s] = cells.size();
      if (s + 1 < siblings && !table_leaf) {
        auto d = dividers.at(s);
        if (d.size() < 4) return Err(TolveError::corrupt("divider cell is too short"));
        if (index_leaf) {
          cells.push(d.subspan(4));
        } else {
          BTreePage sv(old_pages[s]->get_contents(), old_pages[s]->get_id());
          auto rm = QTRY(sv.rightmost_pointer());
          if (!rm) return Err(TolveError::corrupt("interior sibling without right-most pointer"));
          cells.push(d);
          write_be32(cells.at_mut(cells.size() - 1).data(), *rm);
        }
      }
    }
    for (size_t s = siblings; s < kMaxNewPages; ++s) old_cum[s] = cells.size();
    const size_t total = cells.size();

    // Distribution.
    const size_t S = usable_ - (leaf ? 8 : 12);
    std::array<int64_t, kMaxNewPages + 1> size{};
    std::array<size_t, kMaxNewPages + 1> count{};
    size_t k = siblings;
    for (size_t s = 0; s < siblings; ++s) {
      size[s] = static_cast<int64_t>(S) - static_cast<int64_t>(old_free[s]) + static_cast<int64_t>(old_ovf_bytes[s]);
      if (!leaf && siblings > 1 && s + 1 < siblings) size[s] += static_cast<int64_t>(dividers.len(s));
      count[s] = old_cum[s];
    }
    // The size of array cell i with its pointer; 0 past the end.
    auto csz = [&](size_t i) __attribute__((always_inline)) -> int64_t { return i < total ? static_cast<int64_t>(cells.len(i)) + 2 : 0; };
    const int64_t Si = static_cast<int64_t>(S);
    for (size_t i = 0; i < k; ++i) {
      while (size[i] > Si) {
        if (i + 1 >= k) {
          k = i + 2;
          if (k > kMaxNewPages)
            return Err(TolveError::corrupt("it is corrupt to require more than 5 pages to balance 3 siblings"));
          size[k - 1] = 0;
          count[k - 1] = total;
        }
        if (count[i] == 0) return Err(TolveError::corrupt("balance: a page cannot hold a single cell"));
        const int64_t sz = csz(count[i] - 1);
        size[i] -= sz;
        if (table_leaf) size[i + 1] += sz;
        else size[i + 1] += csz(count[i]);
        count[i] -= 1;
      }
      // Each step's cell is the one the step before took off the right
      // page's size (the divider, on pages that keep dividers): sized once.
      for (int64_t s = count[i] < total ? csz(count[i]) : 0; count[i] < total;) {
        if (size[i] + s > Si) break;
        size[i] += s;
        count[i] += 1;
        if (table_leaf) {
          size[i + 1] -= s;
          s = csz(count[i]);
        } else {
          s = csz(count[i]);
          size[i + 1] -= s;
        }
      }
      if (count[i] >= total) {
        k = i + 1;
        break;
      }
      if (count[i] <= (i > 0 ? count[i - 1] : 0))
        return Err(TolveError::corrupt("balance: a page of the new layout would hold no cell"));
    }
    // Filling the left sibling is what the page and its sibling are
    // redistributed for: the right one's share stays as the first pass
    // left it. It must leave the page room for more than the next grown
    // row, or every row of the sweep would balance the two pages again.
    if (into_left && (k > siblings || (k == 2 && size[1] > Si - static_cast<int64_t>(usable_ / 8)))) return false;
    for (size_t i = into_left ? 0 : k - 1; i > 0; --i) {
      int64_t right = size[i];
      int64_t left = size[i - 1];
      int64_t r = static_cast<int64_t>(count[i - 1]) - 1;
      // The cell that moves right: the last of the left page on a table
      // leaf, else the divider after it, which is the cell the step before
      // took from the left page: each cell is sized once.
      int64_t ld = table_leaf || r < 0 ? 0 : csz(static_cast<size_t>(r + 1));
      while (r >= 0) {
        const int64_t lr = static_cast<int64_t>(cells.len(static_cast<size_t>(r)));
        if (table_leaf) ld = lr + 2;
        if (right != 0 && right + ld > left - (lr + (i == k - 1 ? 0 : 2))) break;
        right += ld;
        left -= lr + 2;
        count[i - 1] = static_cast<size_t>(r);
        --r;
        ld = lr + 2;
      }
      size[i] = right;
      size[i - 1] = left;
      if (count[i - 1] <= (i > 1 ? count[i - 2] : 0))
        return Err(TolveError::corrupt("balance: a page of the new layout would hold no cell"));
    }
    QTRACE("balance_non_root(sibling_count={}, sibling_count_new={}, cells={})", siblings, k, total);

    // From here on the pages change. The dividers leave the parent; the
    // cell after the last sibling then sits at first_div.
    for (size_t s = 0; s < siblings; ++s) QTRY_VOID(pager_.add_dirty(old_pages[s]));
    povf.clear();
    for (size_t s = siblings - 1; s-- > 0;) {
      const size_t j = first_div + s;
      if (ovf_at && j == *ovf_at) continue;
      const size_t on_page = ovf_at && j > *ovf_at ? j - 1 : j;
      QTRY_VOID(drop_cell(parv, on_page, div_region[s].first, div_region[s].second, usable_));
    }

    // Pages: the old siblings first, then new ones; numbers ascend from left
    // to right.
    std::array<PageRef, kMaxNewPages> pages{};
    size_t n_pages = 0;
    for (size_t s = 0; s < std::min(siblings, k); ++s) pages[n_pages++] = old_pages[s];
    for (size_t s = siblings; s < k; ++s) {
      PageType pt = QTRY(page_type_from_u8(type));
      pages[n_pages++] = QTRY(allocate(pt));
    }
    std::sort(pages.begin(), pages.begin() + n_pages, [](const PageRef& a, const PageRef& b) { return a->get_id() < b->get_id(); });

    // The parent's pointer at the last sibling now names the last new page.
    const uint32_t last_id = static_cast<uint32_t>(pages[k - 1]->get_id());
    if (last_is_rightmost) {
      parv.write_rightmost_ptr(last_id);
    } else {
      const size_t start = parv.cell_get_raw_start_offset(first_div);
      if (start + 4 > usable_) return Err(TolveError::corrupt("parent cell pointer out of range"));
      parv.write_u32_no_offset(start, last_id);
    }

    // Fill the new pages, building each divider before its page is written
    // (interior dividers give their child to the page on their left).
    std::vector<uint8_t>& div = (*lease).div;
    for (size_t i = 0; i < k; ++i) {
      const size_t first = i == 0 ? 0 : (table_leaf ? count[i - 1] : count[i - 1] + 1);
      const size_t end = count[i];
      if (end < first) return Err(TolveError::internal("new page with a negative cell count"));
      std::optional<uint32_t> rightmost;
      if (!leaf) rightmost = i + 1 == k ? *last_rightmost : read_be32(cells.at(count[i]).data());
      const uint32_t id = static_cast<uint32_t>(pages[i]->get_id());
      if (i + 1 < k) {
        div.assign(4, 0);
        write_be32(div.data(), id);
        if (table_leaf) {
          BTreeCell last{};
          {
            // The rowid of the last cell of page i.
            auto c = cells.at(end - 1);
            VarintRead a = decode_varint(c.data(), c.size());
            if (a.len == 0) return Err(TolveError::corrupt("Invalid varint"));
            VarintRead b = decode_varint(c.data() + a.len, c.size() - a.len);
            if (b.len == 0) return Err(TolveError::corrupt("Invalid varint"));
            last.rowid = static_cast<int64_t>(b.value);
          }
          std::array<uint8_t, 9> v{};
          const size_t vl = write_varint(v, static_cast<uint64_t>(last.rowid));
          div.insert(div.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(vl));
        } else if (index_leaf) {
          auto c = cells.at(count[i]);
          div.insert(div.end(), c.begin(), c.end());
        } else {
          auto c = cells.at(count[i]);
          div.insert(div.end(), c.begin() + 4, c.end());
        }
        if (id == parent->get_id()) return Err(TolveError::corrupt("left pointer is the same as parent page id"));
        QTRY_VOID(insert_into_cell(parv, povf, div, first_div + i, usable_));
      }
      QTRY_VOID(rebuild_page(pages[i], type, cells, first, end - first, rightmost, usable_));
      touch(pages[i]);
    }
    QTRACE("balance_non_root(parent_overflow={})", povf.size());

    // Shrink at the root when it lost its last divider.
    size_t used = k;
    if (st.current() == 0 && parv.cell_count() == 0 && povf.empty()) {
      if (k != 1) return Err(TolveError::internal("sibling_count_new == 1"));
      const size_t child_free = QTRY(page_free_space(pages[0], usable_));
      if (parent->get_id() != 1 || child_free >= 100) {
        CellArena moved;
        QTRY_VOID(collect_cells(pages[0], usable_, moved));
        BTreePage cv(pages[0]->get_contents(), pages[0]->get_id());
        std::optional<uint32_t> rm = QTRY(cv.rightmost_pointer());
        QTRY_VOID(rebuild_page(parent, cv.type_byte(), moved, 0, moved.size(), rm, usable_));
        QTRY_VOID(release(pages[0]));
        used = 0;
        st.cell_idx() = 0;
      }
    }
    // Old siblings beyond the new layout go back to the free list.
    for (size_t s = 0; s < siblings; ++s) {
      const bool kept = used > 0 && std::any_of(pages.begin(), pages.begin() + n_pages, [&](const PageRef& p) { return p == old_pages[s]; });
      if (!kept && !(used == 0 && old_pages[s] == pages[0])) QTRY_VOID(release(old_pages[s]));
    }
    return true;
  }

  Result<PageRef> allocate(PageType type) {
    PageRef p = QTRY(allocate_blocking(pager_, type));
    touch(p);
    return p;
  }
  Result<void> release(const PageRef& page) {
    if (upkeep_) upkeep_->forget(static_cast<uint32_t>(page->get_id()));
    return free_blocking(pager_, page);
  }
  void touch(const PageRef& page) {
    if (upkeep_) upkeep_->touch(static_cast<uint32_t>(page->get_id()));
  }

  BTreeCursor& c_;
  Pager& pager_;
  size_t usable_;
  // Set in auto-vacuum files: the pages whose children this balance moves.
  PtrmapUpkeep* upkeep_;
  // The overflow cell is a new key (not an overwritten one).
  bool new_key_;
  // The leaf of the write before the overwrite that started this balance.
  uint32_t after_leaf_;
};

io::IOStep<io::Unit> BTreeCursor::balance(std::optional<size_t> balance_ancestor_at_depth) {
  // Pages split, merge, change type and move between parents.
  pager_->note_path_change();
  BTreeBalancer b(*this);
  QTRY_VOID(b.run(balance_ancestor_at_depth));
  max_pages_ = UINT32_MAX;
  size_pending_ = false;
  return io::IOResult<io::Unit>(io::Unit{});
}

}  // namespace quarn_core::storage
