#pragma once
// RowSet: a set of rowids a program fills and then either drains in
// ascending order (RowSetRead) or tests batch by batch (RowSetTest).
// A set leaves Collecting for Testing or Draining and never returns.
//
// UPDATE and DELETE collect hundreds of thousands of rowids here, so the
// values are kept in one of three stores, each holding the set in a few
// bytes a value or less:
//  - Small: up to kSmallValues values appended to one array, sorted once at
//    the first read. A statement run again fills its set again each run (a
//    DELETE's rowids), and this array keeps its buffer across runs.
//  - Blocks: past that, each value goes to the block of the 65536 values
//    around it, an array of their low 16 bits until it would outgrow a
//    bitmap of the block (8 KiB), then that bitmap. Rowids are mostly dense,
//    so a set of a fifth of a million consecutive rowids is 128 KiB, a bit
//    per rowid of the range, and reading it in order needs no sort across
//    blocks.
//  - Runs: when the blocks turn out sparse (values spread so wide that a
//    block holds a few), every kRunValues values are sorted, deduplicated
//    and packed into their own run as varint gaps, and the first read
//    merges the runs, freeing each as it runs out.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::vdbe {

class RowSet {
 public:
  enum class Mode : uint8_t { Collecting, Testing, Draining };
  RowSet() = default;
  // The blocks' cursor points into the set's own map.
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;
  // Values gathered unpacked before they are sealed into a run.
  static constexpr size_t kRunValues = 8192;
  // Values kept in the small store before they go to blocks.
  static constexpr size_t kSmallValues = 1024;
  // Blocks: values in one, and entries of a block's array before it
  // becomes a bitmap of the same size.
  static constexpr unsigned kBlockBits = 16;
  static constexpr size_t kArrayLimit = (size_t{1} << kBlockBits) / 16;
  // The blocks are given up for runs once there are this many and they
  // hold fewer than kSparseValues values each on average.
  static constexpr size_t kSparseBlocks = 256;
  static constexpr size_t kSparseValues = 32;

  // Internal error once draining has begun.
  Result<void> insert(int64_t v);
  // The smallest value left, taken out; none when empty. Internal error
  // once testing has begun with values.
  Result<std::optional<int64_t>> smallest();
  // Whether `v` was in the set as of the start of `batch` (batch 0 never
  // tests; -1 tests without adding). Adds `v` unless found or batch is -1.
  Result<bool> test(int64_t v, int32_t batch);

  Mode mode() const { return mode_; }
  // Bytes the stores hold now (not counting the allocator's own), for the
  // tests.
  size_t bytes_held() const;

  // Empty again and collecting, as a new set is. The array of the newest
  // values keeps its buffer when it is small: a statement run again fills
  // its set again each run (a DELETE's rowids), and a set made for every
  // run cost more than the values it held.
  void clear();

 private:
  // Ascending distinct values: the first as its offset from 0, then the
  // gaps, each an unsigned LEB128 varint (wrapping 64-bit arithmetic).
  struct Run {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  // Draining: a run's next value and where the rest of it starts.
  struct Cursor {
    int64_t value;
    const uint8_t* next;
    const uint8_t* end;
    size_t run;
  };

  enum class Store : uint8_t { Small, Blocks, Runs };
  // The low bits of the values of one block: an array (unsorted, perhaps
  // with repeats) while short, else a bitmap.
  struct Block {
    std::vector<uint16_t> array;
    std::unique_ptr<uint64_t[]> bits;
  };
  static constexpr size_t kBlockWords = (size_t{1} << kBlockBits) / 64;

  void seal_pending();
  bool has_pending() const { return !pending_.empty() || !runs_.empty() || !blocks_.empty(); }
  // Adds `v` to the store in use.
  void add(int64_t v);
  void add_to_block(int64_t v);
  void small_to_blocks();
  void blocks_to_runs();
  // Every value of the blocks, in no order, perhaps repeated; the blocks
  // are freed.
  template <class F>
  void take_blocks(F&& f);
  // The next value of the blocks while draining.
  std::optional<int64_t> next_from_blocks();

  Mode mode_ = Mode::Collecting;
  Store store_ = Store::Small;
  std::map<int64_t, Block> blocks_;  // by value >> kBlockBits
  std::map<int64_t, Block>::iterator last_block_ = blocks_.end();
  size_t block_values_ = 0;          // values added to the blocks
  // Draining the blocks: the block being read, its sorted array or the
  // next bit to look at.
  std::vector<uint16_t> drain_array_;
  size_t drain_at_ = 0;
  bool draining_block_ = false;
  std::vector<int64_t> pending_;  // the newest values, fewer than kRunValues
  std::vector<Run> runs_;
  std::vector<uint8_t> scratch_;  // a run being packed
  std::set<int64_t> set_;         // Testing
  int32_t batch_ = 0;             // Testing
  std::vector<Cursor> heap_;      // Draining: min-heap over the runs
  std::optional<int64_t> last_;   // Draining: the value read last
};

}  // namespace quarn_core::vdbe
