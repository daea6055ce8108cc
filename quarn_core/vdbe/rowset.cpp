/*
 * Collects 64-bit integers and gives them back either in ascending order without repeats, through
 * smallest(), or as membership answers, through test(). Values start in a plain array, move to
 * blocks keyed by their high bits once there are enough of them, and move on to sorted, gap-coded
 * runs if those blocks turn out sparse. The first smallest() that finds values starts a drain,
 * which consumes the set and makes insert() fail. A test() with a nonzero batch instead moves the
 * collected values into a lookup set, and smallest() then fails while any value is held. clear()
 * returns to the collecting state.
 */
#include "quarn_core/vdbe/rowset.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quarn_core/varint.h"

namespace quarn_core::vdbe {

namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[9];
  const size_t n = write_varint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

// Runs are written only here, so their bytes are well formed.
uint64_t get_varint(const uint8_t*& p) {
  const VarintRead r = decode_varint(p, 9);
  p += r.len;
  return r.value;
}

// Adds as unsigned, so that wrapping is defined. A run starting at -5 stores the gap 2^64 - 5 from
// 0, and adding that to 0 gives -5 again.
int64_t add_gap(int64_t prev, uint64_t gap) {
  return static_cast<int64_t>(static_cast<uint64_t>(prev) + gap);
}

// Visits every value of a run in ascending order.
template <class F>
void for_each_in_run(const uint8_t* p, const uint8_t* end, F&& f) {
  int64_t v = 0;
  while (p != end) {
    v = add_gap(v, get_varint(p));
    f(v);
  }
}

// Sorts ascending and drops repeats. Rowids mostly come in ascending runs
// (a scan, one index seek per branch of an OR): the sorted start is kept
// and only the rest is sorted and merged into it.
void sort_distinct(std::vector<int64_t>& v) {
  // For 1, 5, 9, 3, 7 the sorted start ends before 3: only 3, 7 is sorted, then merged to give 1,
  // 3, 5, 7, 9.
  const auto mid = std::is_sorted_until(v.begin(), v.end());
  if (mid != v.end()) {
    std::sort(mid, v.end());
    std::inplace_merge(v.begin(), mid, v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Packs the pending values into one run: 10, 7, 300, 10 becomes 7, 10, 300 and is stored as the
// gaps 7, 3, 290. A run is never empty, which lets smallest() read a first value from each without
// a check.
void RowSet::seal_pending() {
  if (pending_.empty()) return;
  sort_distinct(pending_);
  scratch_.clear();
  int64_t prev = 0;
  for (const int64_t v : pending_) {
    put_varint(scratch_, static_cast<uint64_t>(v) - static_cast<uint64_t>(prev));
    prev = v;
  }
  Run run{std::make_unique_for_overwrite<uint8_t[]>(scratch_.size()), scratch_.size()};
  std::memcpy(run.bytes.get(), scratch_.data(), scratch_.size());
  runs_.push_back(std::move(run));
  pending_.clear();
}

void RowSet::add(int64_t v) {
  switch (store_) {
    case Store::Small:
      pending_.push_back(v);
      if (pending_.size() >= kSmallValues) small_to_blocks();
      return;
    case Store::Blocks:
      add_to_block(v);
      return;
    case Store::Runs:
      pending_.push_back(v);
      if (pending_.size() >= kRunValues) seal_pending();
      return;
  }
}

void RowSet::add_to_block(int64_t v) {
  // The shift keeps the sign, so block keys order as their values do: -1 falls in block -1 with
  // every low bit set, just below block 0.
  const int64_t key = v >> kBlockBits;
  const auto low = static_cast<uint16_t>(static_cast<uint64_t>(v) & ((uint64_t{1} << kBlockBits) - 1));
  if (last_block_ == blocks_.end() || last_block_->first != key) {
    const auto [it, made] = blocks_.try_emplace(key);
    last_block_ = it;
    if (made && blocks_.size() >= kSparseBlocks && block_values_ < blocks_.size() * kSparseValues) {
      // Values this far apart cost a block each: runs of gaps hold them
      // in fewer bytes.
      blocks_to_runs();
      // The store is now Runs, so this goes to the pending array and cannot come back here. The
      // block just made was empty and has been dropped with the others.
      add(v);
      return;
    }
  }
  Block& b = last_block_->second;
  // Repeats are counted too, as the array does not look for them.
  ++block_values_;
  if (b.bits) {
    b.bits[low >> 6] |= uint64_t{1} << (low & 63);
    return;
  }
  b.array.push_back(low);
  if (b.array.size() < kArrayLimit) return;
  // From here the block is a bitmap, in which a repeat costs nothing. Low bits of 130 set bit 2 of
  // word 2.
  b.bits = std::make_unique<uint64_t[]>(kBlockWords);
  for (const uint16_t x : b.array) b.bits[x >> 6] |= uint64_t{1} << (x & 63);
  std::vector<uint16_t>().swap(b.array);
}

void RowSet::small_to_blocks() {
  // The store changes first, or add() would put the values back in the small array. They are moved
  // to a local because the loop itself may switch to runs, which fills pending_ again.
  store_ = Store::Blocks;
  std::vector<int64_t> values = std::move(pending_);
  pending_.clear();
  for (const int64_t v : values) add(v);
}

// Hands each stored value to f and frees each block once visited. Blocks come in ascending order,
// but an array block gives its values as inserted, repeats included, so callers must sort or
// deduplicate.
template <class F>
void RowSet::take_blocks(F&& f) {
  for (auto it = blocks_.begin(); it != blocks_.end(); it = blocks_.erase(it)) {
    const uint64_t base = static_cast<uint64_t>(it->first) << kBlockBits;
    const Block& b = it->second;
    if (!b.bits) {
      for (const uint16_t x : b.array) f(static_cast<int64_t>(base | x));
      continue;
    }
    for (size_t w = 0; w < kBlockWords; ++w) {
      for (uint64_t word = b.bits[w]; word != 0; word &= word - 1) {
        f(static_cast<int64_t>(base | (w << 6) | static_cast<uint64_t>(std::countr_zero(word))));
      }
    }
  }
  // The cached iterator pointed at an erased block.
  last_block_ = blocks_.end();
  block_values_ = 0;
}

void RowSet::blocks_to_runs() {
  store_ = Store::Runs;
  // Ascending block by block, so each run sorts little.
  take_blocks([&](int64_t v) {
    pending_.push_back(v);
    if (pending_.size() >= kRunValues) seal_pending();
  });
}

// Returns one value a call; the position within the first block is kept in the drain members
// between calls.
std::optional<int64_t> RowSet::next_from_blocks() {
  while (!blocks_.empty()) {
    const auto it = blocks_.begin();
    Block& b = it->second;
    const uint64_t base = static_cast<uint64_t>(it->first) << kBlockBits;
    if (!draining_block_) {
      draining_block_ = true;
      drain_at_ = 0;
      if (!b.bits) {
        drain_array_ = std::move(b.array);
        std::sort(drain_array_.begin(), drain_array_.end());
        drain_array_.erase(std::unique(drain_array_.begin(), drain_array_.end()), drain_array_.end());
      }
    }
    if (b.bits) {
      while (drain_at_ < (size_t{1} << kBlockBits)) {
        const size_t w = drain_at_ >> 6;
        // The shift drops the bits already returned. With bits 3 and 70 set, the first call
        // returns 3 and leaves the position at 4; the next finds the rest of word 0 empty, skips
        // to 64 and returns 70.
        const uint64_t word = b.bits[w] >> (drain_at_ & 63);
        if (word != 0) {
          drain_at_ += static_cast<size_t>(std::countr_zero(word));
          return static_cast<int64_t>(base | drain_at_++);
        }
        drain_at_ = (w + 1) << 6;
      }
    } else if (drain_at_ < drain_array_.size()) {
      return static_cast<int64_t>(base | drain_array_[drain_at_++]);
    }
    blocks_.erase(it);
    // Makes the next block start from position 0 with its own array.
    draining_block_ = false;
    drain_array_.clear();
  }
  last_block_ = blocks_.end();
  std::vector<uint16_t>().swap(drain_array_);
  return std::nullopt;
}

size_t RowSet::bytes_held() const {
  size_t n = pending_.capacity() * sizeof(int64_t) + scratch_.capacity() + heap_.capacity() * sizeof(Cursor) +
             drain_array_.capacity() * sizeof(uint16_t);
  for (const Run& r : runs_) n += r.bytes ? r.size : 0;
  for (const auto& [key, b] : blocks_) {
    n += sizeof(key) + sizeof(b) + (b.bits ? kBlockWords * sizeof(uint64_t) : b.array.capacity() * sizeof(uint16_t));
  }
  return n;
}

void RowSet::clear() {
  mode_ = Mode::Collecting;
  store_ = Store::Small;
  // A buffer of the small store's values or fewer is kept (8 KiB).
  if (pending_.capacity() > kSmallValues) std::vector<int64_t>().swap(pending_);
  else pending_.clear();
  blocks_.clear();
  last_block_ = blocks_.end();
  block_values_ = 0;
  std::vector<uint16_t>().swap(drain_array_);
  drain_at_ = 0;
  draining_block_ = false;
  runs_.clear();
  std::vector<uint8_t>().swap(scratch_);
  set_.clear();
  batch_ = 0;
  heap_.clear();
  // A value left here would make the next merge skip an equal first value as a repeat.
  last_.reset();
}

Result<void> RowSet::insert(int64_t v) {
  if (mode_ == Mode::Draining) return Err(TolveError::internal("cannot insert after smallest() has been used"));
  add(v);
  return {};
}

Result<std::optional<int64_t>> RowSet::smallest() {
  if (mode_ == Mode::Testing) {
    if (!set_.empty() || has_pending()) {
      return Err(TolveError::internal("cannot call smallest() after test() has been used"));
    }
    return std::optional<int64_t>();
  }
  // The standard heap keeps its greatest element in front, so the reversed order puts the smallest
  // value there.
  const auto later = [](const Cursor& a, const Cursor& b) { return a.value > b.value; };
  if (mode_ == Mode::Collecting && store_ == Store::Blocks) mode_ = Mode::Draining;
  if (store_ == Store::Blocks) return next_from_blocks();
  if (mode_ == Mode::Collecting && runs_.empty() && !pending_.empty()) {
    // Fewer values than a run: no run is packed, the values are drained
    // from the back of their own array, largest first.
    sort_distinct(pending_);
    std::reverse(pending_.begin(), pending_.end());
    mode_ = Mode::Draining;
  }
  if (mode_ == Mode::Draining && !pending_.empty()) {
    const int64_t v = pending_.back();
    pending_.pop_back();
    return std::optional<int64_t>(v);
  }
  // Whatever is still pending becomes a last run, so that the merge has runs alone to read, one
  // cursor for each.
  if (mode_ == Mode::Collecting && has_pending()) {
    seal_pending();
    std::vector<int64_t>().swap(pending_);
    std::vector<uint8_t>().swap(scratch_);
    heap_.reserve(runs_.size());
    for (size_t i = 0; i < runs_.size(); ++i) {
      const uint8_t* p = runs_[i].bytes.get();
      const uint8_t* end = p + runs_[i].size;
      const int64_t first = add_gap(0, get_varint(p));
      heap_.push_back(Cursor{first, p, end, i});
    }
    std::make_heap(heap_.begin(), heap_.end(), later);
    mode_ = Mode::Draining;
  }
  // Merges the runs: the cursor with the smallest value is taken out, advanced and put back. Runs
  // 3, 8 and 3, 5 give 3, 5, 8, the second 3 being dropped against last_.
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Cursor& c = heap_.back();
    const int64_t v = c.value;
    if (c.next == c.end) {
      // Only the bytes go: the entry stays, as other cursors refer to their runs by index.
      runs_[c.run].bytes.reset();
      heap_.pop_back();
    } else {
      c.value = add_gap(v, get_varint(c.next));
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
    // Runs are distinct within themselves, not across one another.
    if (last_ == v) continue;
    last_ = v;
    return std::optional<int64_t>(v);
  }
  return std::optional<int64_t>();
}

// Tells whether v was added before the current batch began, and adds it if not. Starting empty,
// test(5, 1) is false twice, as the new 5 waits outside the lookup set; test(5, 2) merges it and
// is true. Batch 0 adds without looking, and batch -1 looks without adding.
Result<bool> RowSet::test(int64_t v, int32_t batch) {
  if (batch != 0) {
    if (mode_ == Mode::Draining) return Err(TolveError::internal("cannot call test() after smallest() has started"));
    if (mode_ == Mode::Collecting) {
      mode_ = Mode::Testing;
      set_.clear();
      // The batch is nonzero here, so the comparison below must differ and values inserted earlier
      // are merged before the first lookup.
      batch_ = 0;
    }
    if (batch != batch_) {
      take_blocks([&](int64_t x) { set_.insert(x); });
      for (const Run& r : runs_) {
        for_each_in_run(r.bytes.get(), r.bytes.get() + r.size, [&](int64_t x) { set_.insert(x); });
      }
      runs_.clear();
      set_.insert(pending_.begin(), pending_.end());
      pending_.clear();
      batch_ = batch;
    }
    if (set_.contains(v)) return true;
    if (batch == -1) return false;
  }
  QTRY_VOID(insert(v));
  return false;
}

}  // namespace quarn_core::vdbe
