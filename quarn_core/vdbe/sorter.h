#pragma once
// Sorter: the external merge sorter behind a sorter cursor (ORDER BY,
// GROUP BY, index builds).
//
// Records are buffered in an arena, each with its key columns decoded once
// (a key of small integers is read from the payload instead), until their
// payload bytes would pass the budget; then the buffer is sorted, equal
// keys in insertion order, and written as one chunk (SortedChunk) to the sorter's
// private temporary file, and buffering starts over. A record larger than
// the budget is buffered alone. Sorting writes what is still buffered as a
// last chunk and merges the chunks with a tournament of each chunk's next
// record (a loser tree: one comparison a level per record handed out);
// when nothing was ever written the buffer is sorted and handed out from
// memory, with no file at all.
//
// Order: key columns under their custom order or collation, NULL placement
// and direction (SortKeyOrder). Equal keys keep insertion order in memory;
// across chunks the later-written chunk's record comes first, within a chunk
// file order (= insertion order).
//
// Top-n form (set_top_n, ORDER BY with a small LIMIT): only the first n
// records in that order are kept, in memory, each in a buffer of its own
// that the record it evicts hands on. A max-heap on (key, arrival) puts the
// last kept record on top, so a record that does not sort before it (a tie
// included: the later one sorts after) costs one comparison and is dropped.
// The sort moves the kept records into the buffer in arrival order and
// sorts them as usual. Should the kept records outgrow the budget, they go
// into the buffer in arrival order and the sorter carries on unbounded:
// every record is then kept, and the reader's LIMIT does the rest.
//
// Distinct form (set_distinct, a UNION): records equal in every key column
// are kept once, the last to come (as an index insert overwrites an equal
// entry). They gather in a DistinctSet, which hands them out in key order
// when it is all there was. Should the set pass half the budget, it is
// written in key order as one chunk and starts over (its records never sit
// in the buffer, where each would take several times its bytes in the set);
// what it holds at the sort is the last chunk. Merging then takes equal
// records of different chunks in the order the chunks were written, so
// that equal records arrive in arrival order, and next() hands out the last
// of each run of them, reading one record ahead.
//
// States. Phases: insert* -> sort -> next* (until current() is empty).
//   insert: Start -> Flush (budget checked, flush issued) -> Start (stored)
//   sort:   Start -> [chunks] Flush -> InitChunkHeap -> Next -> Start
//           Start -> [no chunks] Next -> Start
//   tournament initialisation: IssueReads -> PushRecords -> IssueReads
// Every operation that waits returns the completion with its progress kept
// here and is simply called again after the wait. A completion that failed
// is returned like a pending one: the interpreter reports its error. The
// chunk whose record was handed out last stays the winner's until the
// following next() reads its next record and plays it up the tree.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/key_info.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/bump_arena.h"
#include "quarn_core/vdbe/distinct_set.h"
#include "quarn_core/vdbe/sort_key.h"
#include "quarn_core/vdbe/sorted_chunk.h"

namespace quarn_core::vdbe {

// The error of a chunk whose write failed or came up short:
// CompletionError IOError, kind "write zero", context "sorter write".
TolveError sorter_write_error();

class Sorter {
 public:
  // A chunk goes out in segments of this size, each encoded just before it
  // is written: with a write that finishes at once, the chunk's bytes never
  // sit in memory beside the buffered records they come from (a copy of the
  // whole chunk would double the sorter's peak). Each segment's written
  // count is checked on its own.
  static constexpr uint64_t kWriteSegment = uint64_t{64} << 10;

  // `collations` must be as long as `order` (InternalError otherwise);
  // `key_info` gets as many entries as the shorter of `order` and
  // `nulls_orders`; `comparators` may be shorter than the key.
  static Result<std::unique_ptr<Sorter>> create(std::span<const SortOrder> order,
                                                std::span<const CollationSeq> collations,
                                                std::span<const std::optional<NullsOrder>> nulls_orders,
                                                std::vector<SortComparator> comparators, uint64_t max_buffer_size,
                                                size_t min_chunk_read_buffer_size, io::IORef io, uint8_t temp_store);
  ~Sorter();
  Sorter(const Sorter&) = delete;
  Sorter& operator=(const Sorter&) = delete;

  // Buffers one record (its payload), first writing the buffer out when the
  // record would pass the budget: when the records buffered, each counted
  // with record_footprint(payload size, key_len(), whether it is bare), or
  // the memory the buffer holds (its list and arena blocks, grown as they
  // must to take the record) would.
  io::IOStep<io::Unit> insert(std::span<const uint8_t> payload);
  // The budget bounds memory, so a record counts with what it takes in the
  // arena (a keyed record's decoded key, the padding that aligns the next
  // record) and its slot in the list: for short index keys these outweigh
  // the payload several times over.
  static uint64_t record_footprint(uint64_t payload_len, size_t key_len, bool bare = false) {
    if (bare) return (sizeof(uint32_t) + payload_len + 3) / 4 * 4 + sizeof(BufferedRecord);
    constexpr uint64_t kAlign = alignof(ValueRef);
    return (payload_len + kAlign - 1) / kAlign * kAlign + sizeof(uint64_t) + key_len * sizeof(ValueRef) +
           sizeof(BufferedRecord);
  }

  // Keeps only the first `n` records (n > 0); called before any insert.
  void set_top_n(uint64_t n);
  // Keeps records equal in every key column once; called before any insert.
  void set_distinct();
  // Whether a top-n bound holds its n records: an insert must then sort
  // before the last of them to be kept.
  bool top_full() const { return top_n_ != 0 && top_heap_.size() == top_n_; }
  // With top_full(): whether `key` (key_len() values) sorts before the last
  // kept record, so that inserting its record would keep it; the next
  // insert, if it says yes, is taken to carry that key. Fails with a custom
  // order's error.
  Result<bool> sorts_before_last(const ValueRef* key) {
    const std::weak_ordering c = order_.compare(key, &top_keys_[size_t{top_heap_.front()} * order_.key_len()]);
    if (order_.has_error()) [[unlikely]]
      return Err(*order_.take_error());
    top_checked_ = c < 0;
    return top_checked_;
  }
  // Room for one key (key_len() values) to give sorts_before_last().
  ValueRef* probe_key() {
    if (probe_.size() < order_.key_len()) probe_.resize(order_.key_len());
    return probe_.data();
  }
  // Sorts; when done, current() holds the first record (none if empty).
  io::IOStep<io::Unit> sort();
  // Moves to the next record; current() is empty after the last.
  io::IOStep<io::Unit> next();

  const std::optional<ImmutableRecord>& current() const { return current_; }
  bool is_empty() const {
    return records_.size() == mem_pos_ && chunks_.empty() && top_.empty() && (!distinct_ || distinct_->size() == 0);
  }

  size_t key_len() const { return order_.key_len(); }
  const std::vector<KeyInfo>& key_info() const { return order_.key_info(); }

  // For tests and statistics.
  size_t chunk_count() const { return chunks_.size(); }
  const SortedChunk& chunk(size_t i) const { return *chunks_[i]; }
  bool has_temp_file() const { return temp_file_.has_value(); }
  // The memory the buffered records take (the arena as far as it is filled,
  // their list), which the budget bounds; and what the buffer holds on to.
  uint64_t buffered_bytes() const { return arena_.filled_bytes() + records_.size() * sizeof(BufferedRecord); }
  uint64_t held_bytes() const { return arena_.allocated_bytes() + records_.capacity() * sizeof(BufferedRecord); }
  const std::optional<io::TempFile>& temp_file() const { return temp_file_; }
  // Lowers the write segment size so that entries straddling segments can
  // be tested on a few records.
  void set_max_write_segment(uint64_t n) { max_write_segment_ = n; }

 private:
  enum class InsertState : uint8_t { Start, Flush };
  enum class SortState : uint8_t { Start, Flush, InitChunkHeap, Next };
  enum class InitHeapState : uint8_t { IssueReads, PushRecords };

  // A buffered record in the arena. Keyed: an 8-byte length, the decoded
  // key values, then the payload. A record whose key columns are all
  // integers, at most kMaxIntKey of them, each with a one-byte serial type,
  // is bare instead: a 4-byte length, then the payload, 4-byte aligned. Its
  // first key sits in its BufferedRecord and the others are read from the
  // payload when a tie needs them, where decoded values would take 24
  // bytes each.
  static constexpr size_t kMaxIntKey = 4;
  // A buffered record with its first key column when that is an integer,
  // or the text_prefix of a text there: sorting compares these in the
  // vector, not in the scattered arena.
  // `order` is the record's arena block number above its address, and the
  // address's lowest bit (always clear in an address) marks a bare record:
  // comparing two `order`s compares when the records came in, so an
  // unstable sort that breaks ties on it keeps equal keys in insertion order
  // without the stable sort's scratch copy of the whole list.
  struct BufferedRecord {
    int64_t first;
    uint64_t order;
    static constexpr unsigned kAddressBits = 48;
    static constexpr uint64_t kBareBit = 1;
    bool bare() const { return (order & kBareBit) != 0; }
    const uint8_t* bytes() const {
      return reinterpret_cast<const uint8_t*>(
          static_cast<uintptr_t>(order & ((uint64_t{1} << kAddressBits) - 1) & ~kBareBit));
    }
    size_t len() const {
      if (bare()) {
        uint32_t n;
        std::memcpy(&n, bytes(), sizeof n);
        return n;
      }
      uint64_t n;
      std::memcpy(&n, bytes(), sizeof n);
      return static_cast<size_t>(n);
    }
    const ValueRef* keyed() const { return reinterpret_cast<const ValueRef*>(bytes() + sizeof(uint64_t)); }
    const uint8_t* payload(size_t key_len) const {
      return bare() ? bytes() + sizeof(uint32_t) : bytes() + sizeof(uint64_t) + key_len * sizeof(ValueRef);
    }
    // Key column i (at least 1) of a bare record.
    int64_t bare_int(size_t i) const;
    // The decoded key; a bare record's is built in `scratch`.
    const ValueRef* key(size_t key_len, ValueRef (&scratch)[kMaxIntKey]) const {
      if (!bare()) return keyed();
      scratch[0] = ValueRef::integer(first);
      for (size_t i = 1; i < key_len; ++i) scratch[i] = ValueRef::integer(bare_int(i));
      return scratch;
    }
  };
  // A chunk's next record in the merge. Under a simple order its first
  // key, when an integer, is kept here too, and a text's prefix: most
  // comparisons are decided by it without following the record to its
  // decoded key.
  struct HeapEntry {
    ChunkRecordPtr rec;
    size_t chunk;
    int64_t first = 0;
    bool int_first = false;
    bool text_first = false;  // `first` is the first key's text_prefix
    // With text_first, the text_prefix of the text's next eight bytes:
    // a merge hands out neighbouring keys, which share their first eight
    // bytes far more often than any two keys do.
    uint64_t second = 0;
  };

  // A record kept by the top-n form: its own copy of the payload, and when
  // it came (ties keep arrival order). Its key values, which view into
  // `bytes`, sit at key_len() * slot in top_keys_.
  struct TopEntry {
    std::vector<uint8_t> bytes;
    uint64_t arrival = 0;
  };

  Sorter(SortKeyOrder order, uint64_t max_buffer_size, size_t min_chunk_read_buffer_size, io::IORef io,
         uint8_t temp_store);

  // How a record sits in the arena: the bytes before its payload, and
  // whether it is bare.
  struct Layout {
    size_t head;
    bool bare;
    size_t align() const { return bare ? alignof(uint32_t) : alignof(ValueRef); }
  };
  Layout layout_of(std::span<const uint8_t> payload, const RecordHeader& h) const;
  // What storing a record of `n` arena bytes may add to the memory held:
  // the list's new capacity when it is full (0 when it is not), and the
  // most a new arena block may take. Not `fits` when the budget leaves no
  // room for what the record needs.
  struct Growth {
    size_t list_capacity = 0;
    size_t block_limit = SIZE_MAX;
    bool fits = true;
  };
  Growth growth_for(size_t n, size_t align) const {
    if (records_.size() < records_.capacity() && arena_.fits(n, align)) [[likely]]
      return Growth{};
    return growth_beyond(n, align);
  }
  // The same when the list or the block being filled is full.
  Growth growth_beyond(size_t n, size_t align) const;
  // The scratch list that sorting `n` records by counting takes, while
  // every record so far could be sorted that way: left free in the budget,
  // so that a buffer filled to it still sorts by counting.
  uint64_t sort_scratch(size_t n) const {
    if (!counted_order_ || !integer_first_ || n < kRadixMinRecords) return 0;
    return radix_piece(n) * sizeof(BufferedRecord);
  }
  // Copies one record into the buffer (the budget already checked),
  // growing the list and the arena within `g`.
  Result<void> store(std::span<const uint8_t> payload, const RecordHeader& h, const Layout& l, const Growth& g);
  io::IOStep<io::Unit> insert_top(std::span<const uint8_t> payload);
  io::IOStep<io::Unit> insert_buffered(std::span<const uint8_t> payload);
  io::IOStep<io::Unit> insert_distinct(std::span<const uint8_t> payload);
  // Writes the distinct set, in key order, as the next chunk and empties
  // it: none when it held nothing.
  Result<std::optional<io::Completion>> write_distinct_chunk();
  // Writes `count` records, payload_of(i) for each, as the next chunk of
  // `chunk_size` bytes (their lengths' varints and payloads).
  template <class PayloadOf>
  Result<io::Completion> write_chunk(size_t count, uint64_t max_payload, uint64_t chunk_size, PayloadOf payload_of);
  io::IOStep<io::Unit> next_record();
  // Whether `payload` equals the record read ahead (distinct form).
  Result<bool> same_as_ahead(std::span<const uint8_t> payload);
  // Whether kept record a sorts before kept record b, arrival breaking ties.
  bool top_before(uint32_t a, uint32_t b) const;
  void sift_down_top();
  // Moves the kept records into the buffer in arrival order and ends the
  // top-n form.
  Result<void> release_top();
  // Sorts the buffer and writes it as the next chunk; `last` gives its memory
  // back instead of keeping it for more records.
  Result<std::optional<io::Completion>> flush(bool last = false);
  Result<void> sort_buffer();
  // Below this many records comparing beats counting.
  static constexpr size_t kRadixMinRecords = 512;
  // Orders the buffer by `first` alone, every record's an integer.
  void radix_sort_by_first();
  // The records a radix piece holds of a list of `n`: the scratch list's
  // length.
  static constexpr size_t kRadixPieces = 8;
  static size_t radix_piece(size_t n) { return (n + kRadixPieces - 1) / kRadixPieces; }
  // Orders `n` records (at least one) by `first`, through `scratch` of as
  // many.
  static void radix_sort_piece(BufferedRecord* list, size_t n, BufferedRecord* scratch);
  // Sorts the buffered records by `less` (negative, zero or positive).
  template <class Less>
  void sort_records(Less less);
  Result<void> check_write_errors() const;
  io::IOStep<io::Unit> init_chunk_heap();
  // Chunk i's next record with its key decoded (under a simple order only
  // its first value, which decides most matches); an entry without a
  // record once the chunk is exhausted.
  io::IOStep<HeapEntry> chunk_entry(size_t i);
  // Decodes what is left of the record's key: false, with the error kept
  // in the record, when that fails or failed before.
  bool whole_key(ChunkRecord& r) const;
  // The merge's order: a is below b when a's record sorts after b's, or they
  // are equal and a's chunk was written earlier.
  bool heap_less(const HeapEntry& a, const HeapEntry& b) const;
  // Whether chunk a's entry comes out before chunk b's: an exhausted chunk
  // never does.
  bool merge_before(uint32_t a, uint32_t b) const {
    const HeapEntry &x = merge_[a], &y = merge_[b];
    if (!x.rec || !y.rec) return x.rec != nullptr;
    return heap_less(y, x);
  }
  // Plays every match of the tournament once, from the chunks' entries.
  void build_tree();
  // Plays chunk i's new entry up from its leaf, against the losers kept on
  // the way.
  void replay(uint32_t i);
  // current() views `payload`, which must hold until the next call of
  // next() or insert().
  void set_current(std::span<const uint8_t> payload);
  // Empties the buffer once every record in it was handed out.
  void drop_handed_out();
  // Every buffered record handed out, the last still in current(), and
  // records coming in or a sort asked for: the buffer starts over.
  void drop_if_handed_out() {
    if (mem_pos_ != 0 && mem_pos_ == records_.size()) [[unlikely]] {
      current_.reset();
      drop_handed_out();
    }
  }
  Result<void> take_order_error();

  // The buffered records' list, grown by realloc: a large block grows in
  // place or is remapped, where a vector's growth copies into a block twice
  // the size and leaves the old one free beside it (the allocator keeps such
  // blocks resident, and the list is a third of an in-memory sort's bytes).
  class RecordList {
   public:
    RecordList() = default;
    ~RecordList() { std::free(data_); }
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    // False when the list could not grow (it is left as it was).
    bool push_back(const BufferedRecord& r) {
      if (size_ == capacity_) [[unlikely]]
        if (!grow()) return false;
      data_[size_++] = r;
      return true;
    }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    BufferedRecord* data() { return data_; }
    BufferedRecord* begin() { return data_; }
    BufferedRecord* end() { return data_ + size_; }
    const BufferedRecord* begin() const { return data_; }
    const BufferedRecord* end() const { return data_ + size_; }
    BufferedRecord& operator[](size_t i) { return data_[i]; }
    const BufferedRecord& operator[](size_t i) const { return data_[i]; }
    void clear() { size_ = 0; }
    // Room for `n` records in all (no fewer than held); false when the
    // memory cannot be had.
    bool reserve(size_t n) {
      if (n <= capacity_) return true;
      void* p = std::realloc(data_, n * sizeof(BufferedRecord));
      if (!p) return false;
      data_ = static_cast<BufferedRecord*>(p);
      capacity_ = n;
      return true;
    }
    // Empties the list and gives its memory back.
    void release() {
      std::free(data_);
      data_ = nullptr;
      size_ = capacity_ = 0;
    }

   private:
    bool grow() { return reserve(next_capacity()); }

   public:
    size_t next_capacity() const { return capacity_ == 0 ? 16 : capacity_ * 2; }

   private:
    BufferedRecord* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };
  static_assert(std::is_trivially_copyable_v<BufferedRecord>);

  SortKeyOrder order_;
  // One column decides the order, which integer keys can then be counted by.
  bool counted_order_;
  RecordList records_;
  std::unique_ptr<DistinctSet> distinct_;
  bool draining_ = false;  // a set's chunk write is being waited for
  bool distinct_spilled_ = false;  // the set has been written as a chunk
  bool distinct_out_ = false;      // handing out the set itself
  size_t distinct_pos_ = 0;
  std::vector<uint8_t> ahead_;  // once spilled: the last record read, not yet handed out
  std::vector<uint8_t> behind_;  // the one it replaces
  bool has_ahead_ = false;
  bool ahead_started_ = false;
  std::vector<ValueRef> ahead_values_, current_values_;
  uint64_t top_n_ = 0;  // the top-n bound; 0 for none
  std::vector<TopEntry> top_;
  std::vector<ValueRef> top_keys_;
  std::vector<uint32_t> top_heap_;  // slots of top_, the last in sort order first
  std::vector<ValueRef> probe_;     // an incoming record's key
  uint64_t top_arrivals_ = 0;
  uint64_t top_bytes_ = 0;          // kept records' footprint
  // sorts_before_last() said yes: the record inserted next has that key.
  bool top_checked_ = false;
  bool integer_first_ = true;  // every buffered record's first key is an integer
  bool text_first_ = true;     // every buffered record's first key is a text
  // Every buffered record's `order` holds its block and address in full;
  // when not (an address above 48 bits, too many blocks) ties fall back to
  // the stable sort.
  bool ordered_tags_ = true;
  BumpArena arena_;
  size_t mem_pos_ = 0;  // next buffered record handed out (in-memory output)
  std::vector<std::unique_ptr<SortedChunk>> chunks_;
  // Each chunk's next record, and the tournament over them: tree_[0] the
  // winning chunk, tree_[j] (j >= 1) the loser of the match at node j,
  // whose children are nodes 2j and 2j + 1; chunk i is leaf chunks + i.
  std::vector<HeapEntry> merge_;
  std::vector<uint32_t> tree_;
  bool handed_out_ = false;    // the winner's record was handed out last
  std::vector<bool> on_heap_;  // tournament initialisation: chunks already read
  std::vector<ChunkRecordPtr> spare_;
  std::optional<ImmutableRecord> current_;
  std::optional<io::TempFile> temp_file_;
  io::IORef io_;
  uint8_t temp_store_;
  uint64_t max_buffer_size_;
  uint64_t current_buffer_size_ = 0;
  // What the buffered records take in a chunk, counted as they come in:
  // once sorted, they are read in an order that scatters over the arena.
  uint64_t chunk_bytes_in_buffer_ = 0;
  uint64_t max_payload_size_in_buffer_ = 0;
  size_t min_chunk_read_buffer_size_;
  uint64_t next_chunk_offset_ = 0;
  uint64_t max_write_segment_ = kWriteSegment;
  std::shared_ptr<std::atomic<bool>> write_failed_ = std::make_shared<std::atomic<bool>>(false);
  InsertState insert_state_ = InsertState::Start;
  SortState sort_state_ = SortState::Start;
  InitHeapState init_chunk_heap_state_ = InitHeapState::IssueReads;
};

}  // namespace quarn_core::vdbe
