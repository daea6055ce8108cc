#pragma once
// HashTable: the build side of a hash join, or the keys a hash DISTINCT has
// seen, kept within a memory budget by spilling partitions to a private
// temporary file.
//
// Memory. Rows live in buckets (hash modulo the bucket count) while their
// accounted size fits the budget. A join's build rows are chained when the
// build ends, into at least the configured bucket count and at least half
// as many buckets as rows, so a probe walks two or three rows, not a
// hundred, whatever the build side's size (a looser table would cost a slot
// per row, a third of a small row's memory); DISTINCT, which looks keys up
// as they come, doubles its buckets whenever the rows reach twice them.
// Either way each bucket's rows are in insertion order. The first row
// that does not fit switches the table to partitions: 16 to 128 of them,
// chosen by the top bits of the hash so that each holds about half the
// budget. Every row then goes to its partition's buffer, and whenever a row
// would pass the budget buffers are written out, as one write, until it
// fits: DISTINCT's largest first; a join's those of partitions already on
// disk first, a partition it has kept in memory only when they fall short
// (of the row, or of an eighth of the budget), so that the kept ones stay
// the same. At the end of the build the buffers of partitions that never
// went to disk become in-memory partitions; the others are written.
//
// Probing. A probe of a partition on disk reads it back (chunk by chunk,
// evicting other loaded partitions, least recently used first) - or, in the
// grace variant, buffers the probe row itself in a probe partition of its
// own (a second spill file once the probe rows pass what the in-memory
// partitions leave of the budget, an eighth of it at least), and
// after the probe loop the partitions are processed a group at a time: load
// the group's build partitions (as many as fit the budget together), hand
// out their probe rows merged by rowid, probe each again.
//
// States:
//   Building --first overflow--> Spilled --finalize_build--> Probing
//   Building --finalize_build--> Probing --grace_init (with work)--> GraceProcessing
//   any --clear--> Building;  any --close--> Closed
// Partition records: OnDisk --first read--> Loading --all chunks--> Loaded
//   --evicted--> OnDisk; InMemory (never written) stays in memory until the
//   grace phase, which turns it into an OnDisk record without chunks.
//
// Waiting. Every operation that issues I/O returns the completion and keeps
// its progress in the table: called again with the same arguments after the
// wait, it goes on. Completion callbacks (possibly on another thread) touch
// only a partition's shared I/O record; a failed write or read marks it
// Failed and the next load of that partition fails with
// "hash join spill I/O failure" (or "grace probe spill I/O failure").
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/result.h"
#include "quarn_core/vdbe/hash_buckets.h"
#include "quarn_core/vdbe/hash_entry.h"

namespace quarn_core::vdbe {

struct HashMetrics;
class DistinctOverflow;
struct CompactDistinct;

struct HashTableConfig {
  std::optional<size_t> partition_count;  // a power of two that replaces the computed count
  std::vector<CollationSeq> collations;   // per key column; missing ones are BINARY
  size_t initial_buckets = 1024;
  uint64_t mem_budget = 0;
  size_t num_keys = 0;
  bool track_matched = false;
  uint8_t temp_store = 0;  // 0 default, 1 file, 2 memory
  // The registers a buffered probe row carries along (see HashBuildData).
  std::optional<size_t> probe_carry_reg;
  size_t num_probe_carry = 0;
};

enum class HashTableState : uint8_t { Building = 0, Probing = 1, Spilled = 2, GraceProcessing = 3, Closed = 4 };
const char* debug(HashTableState s);
enum class PartitionState : uint8_t { InMemory = 0, OnDisk = 1, Loading = 2, Loaded = 3 };
const char* debug(PartitionState s);
enum class SpillIOState : uint8_t {
  Idle = 0,
  WritePending = 1,
  WriteComplete = 2,
  ReadPending = 3,
  ReadComplete = 4,
  Failed = 5
};
enum class GracePhase : uint8_t { NeedBuild = 0, NeedProbe = 1, ProbeReady = 2 };

// The rows of a partition not written out yet, kept as compactly as the
// table's own (a row as a HashEntry would take several times its
// accounted size, and the budget counts accounted sizes), with the low
// half of each row's hash, which is all a partition's rows need of it.
//
// Probe rows set aside for the grace phase, and a join's build rows of a
// partition already on disk, are only ever written out or read in order:
// they go straight into `records` in the form a spill chunk holds them, so
// that a write copies the bytes as they are and the grace phase reads probe
// rows in place, from memory or from the chunk, alike. A buffer holds rows
// or records, never both: a partition's first write empties its buffer.
struct PartitionBuffer {
  HashBuckets rows;
  std::vector<uint32_t> hashes;
  SpillBytes records;
  size_t record_count = 0;
  uint64_t mem = 0;
  bool empty() const { return rows.empty() && record_count == 0; }
  size_t size() const { return rows.size() + record_count; }
  // A set-aside probe row, as a record; the same for a row of one integer
  // key carrying integers.
  void insert_integer_record(uint64_t hash, int64_t rowid, int64_t key, std::span<const int64_t> payload,
                             uint64_t size) {
    HashBuckets::append_integer_record(records, static_cast<uint32_t>(hash), rowid, key, payload);
    ++record_count;
    mem += size;
  }
  void insert_record(uint64_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload,
                     uint64_t size);
  // `hash` must be the keys' hash. With `chained` the rows are kept in
  // hash chains of two or three (DISTINCT asks whether a key is there);
  // otherwise they are only ever read in order.
  void insert(uint64_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload,
              uint64_t size, bool chained);
  // The same, unchained, for a row of one integer key and no payload.
  void insert_integer(uint64_t hash, int64_t rowid, int64_t key, uint64_t size);
  // The same for a row in HashBuckets::encoded() form, outside the chains.
  void insert_encoded(uint64_t hash, std::span<const uint8_t> row, uint64_t size);
  void release() {
    rows.release();
    std::vector<uint32_t>().swap(hashes);
    records.release();
    record_count = 0;
    mem = 0;
  }

 private:
  void grow_chains(bool chained);
};

struct SpillChunk {
  uint64_t file_offset = 0;
  uint64_t size_bytes = 0;
  uint64_t num_entries = 0;
};

// What a partition shares with the callbacks of its I/O.
struct PartitionIO {
  std::atomic<uint8_t> state{static_cast<uint8_t>(SpillIOState::Idle)};
  std::mutex mu;
  std::vector<uint8_t> buf;  // the chunk being read, filled from the front
  size_t filled = 0;         // bytes of buf delivered so far
  size_t last_read = 0;      // bytes the last read delivered
  SpillIOState load() const { return static_cast<SpillIOState>(state.load(std::memory_order_acquire)); }
  void store(SpillIOState s) { state.store(static_cast<uint8_t>(s), std::memory_order_release); }
};

struct SpilledPartition {
  explicit SpilledPartition(size_t index) : partition_index(index), io(std::make_shared<PartitionIO>()) {}

  size_t partition_index;
  std::vector<SpillChunk> chunks;
  HashBuckets buckets;                          // while InMemory or Loaded
  std::vector<uint8_t> matched;                 // per row, with track_matched; kept across evictions
  std::vector<uint32_t> load_hashes;            // while Loading: the rows' hashes, for their chains
  std::shared_ptr<PartitionIO> io;
  std::optional<io::Completion> pending;        // the I/O in flight, waited for by the next call
  size_t current_chunk = 0;
  uint64_t mem = 0;
  uint64_t loaded_entries = 0;
  PartitionState state = PartitionState::OnDisk;

  bool resident() const { return state == PartitionState::InMemory || state == PartitionState::Loaded; }
  uint64_t chunk_bytes() const;
  uint64_t chunk_entries() const;
};

// The spilled side of one of the table's two roles (build rows or buffered
// probe rows): partition buffers, partition records and a spill file.
struct SpillSet {
  std::vector<PartitionBuffer> buffers;
  std::vector<SpilledPartition> partitions;  // in the order first written
  std::vector<int32_t> record_of;            // partition index -> position in `partitions`, -1 for none
  io::TempFile file;
  uint64_t next_spill_offset = 0;
  size_t num_partitions = 0;
  uint64_t partition_mask = 0;
  unsigned partition_shift = 64;

  SpillSet(size_t n, io::TempFile f);
  size_t partition_index(uint64_t hash) const {
    return partition_shift >= 64 ? 0 : static_cast<size_t>((hash >> partition_shift) & partition_mask);
  }
  SpilledPartition* find(size_t p) {
    if (p >= record_of.size() || record_of[p] < 0) return nullptr;
    return &partitions[static_cast<size_t>(record_of[p])];
  }
  const SpilledPartition* find(size_t p) const { return const_cast<SpillSet*>(this)->find(p); }
  SpilledPartition& find_or_create(size_t p);
};

struct ProbeSpillState {
  SpillSet set;
  uint64_t buffered_bytes = 0;
  uint64_t budget = 0;
};

// The buffered probe rows of one partition of the current grace group: the
// records of its whole in-memory buffer, or of its current chunk, read in
// place; the next row is checked ahead (its rowid orders the streams).
struct GraceProbeStream {
  size_t partition = 0;
  bool in_memory = false;       // `bytes` are the buffer's, which has no chunk after them
  std::vector<uint8_t> chunk;   // the chunk read last
  std::span<const uint8_t> bytes;  // the records, from byte `pos` on
  size_t pos = 0;
  uint64_t chunk_rows = 0;  // the rows the records hold, and those read
  uint64_t rows_read = 0;
  bool head = false;
  int64_t head_rowid = 0;
  uint32_t head_hash = 0;
  // The head row's values, read as it becomes the head, borrowed from the
  // records' bytes.
  std::vector<ValueRef> head_keys, head_carried;
  bool has_head() const { return head; }
  // Checks the next row and makes it the head (none at the end).
  Result<void> step();
};

// A buffered probe row as the grace phase hands it out: its values borrowed
// from the bytes it was read from, valid until the next row is asked for.
struct GraceRow {
  int64_t rowid = 0;
  std::span<const ValueRef> keys;
  std::span<const ValueRef> carried;
};

// The grace phase takes the partitions in groups whose spilled bytes fit
// the budget together (a partition larger than the budget is a group of its
// own): each group costs the caller one pass back over its probe table, and
// the group's probe rows come out merged by rowid, so that the pass moves
// forward through the table instead of jumping back once per partition.
struct GraceState {
  std::vector<GraceProbeStream> streams;  // one per partition of the group, as far as filled
  // The stream whose row was handed out last, the one that may have run
  // dry since; SIZE_MAX: any of them.
  size_t stepped = SIZE_MAX;
  std::vector<size_t> grace_partitions;
  size_t partition_pos = 0;  // the group's first partition
  size_t group_end = 0;      // one past its last; not above partition_pos until planned
  size_t load_pos = 0;       // the group's next build partition to load
  size_t probe_pos = 0;      // the group's next probe stream to fill
  GracePhase phase = GracePhase::NeedBuild;
  GraceRow row;  // the probe row handed out last
  std::vector<ValueRef> keys, carried;  // its values, room kept from row to row
  bool in_group(size_t p) const;
};

class HashTable {
 public:
  template <class T>
  using Step = io::IOStep<T>;
  using Unit = io::Unit;

  // Texts under a custom collation all hash alike; their equality is the
  // comparator installed on the thread (collate_text).
  static Result<std::unique_ptr<HashTable>> create(HashTableConfig config, io::IORef io);
  ~HashTable();

  // ---- build
  // Stores a build row, encoded from the values, and empties the vectors
  // (their room stays); while the call reports pending they stay with the
  // caller, who offers the same row again. A NULL key drops the row unless matched
  // flags are tracked.
  Step<Unit> insert_pending(std::vector<Value>& keys, std::vector<Value>& payload, int64_t rowid,
                            HashMetrics& m);
  // insert_pending() of a row of one integer key and no payload of a join's
  // build, within the budget: true once stored; false, nothing done, for
  // insert_pending() to take the row.
  bool insert_integer(int64_t key, int64_t rowid);
  Step<Unit> finalize_build(HashMetrics& m);
  // Vectors to gather a build row in before insert_pending, which leaves
  // them empty with their room for the next row.
  std::vector<Value>& build_keys() { return build_keys_; }
  std::vector<Value>& build_payload() { return build_payload_; }
  // DISTINCT: true when the key is new (and now stored), false for a
  // duplicate. Two NULLs count as equal here.
  Step<bool> insert_distinct(std::span<const Value> keys, HashMetrics& m);
  // DISTINCT within memory only: Duplicate when the key is in the table,
  // Added when it was not and fitted the budget, Full when it was not and
  // did not. Once Full, no key is added any more: the caller moves the rows
  // to the overflow index below (resident_row, then release_resident) and
  // keeps every key there; after the release every answer is Full, at the
  // cost of no hash.
  enum class DistinctFit : uint8_t { Duplicate, Added, Full };
  Result<DistinctFit> insert_distinct_resident(std::span<const Value> keys);
  const HashEntry& resident_row(size_t i) const { return buckets_.row(i); }
  // The same as records in a DistinctSet, a few bytes a key beyond its
  // encoding where a HashEntry takes several times it. Custom collations
  // keep to the rows above. Once Full, the held keys stay and are still
  // found (Duplicate); a key they do not hold is Full: the caller keeps it
  // in the overflow index, which never holds a key the table does.
  Result<DistinctFit> insert_distinct_compact(std::span<const ValueRef> keys);
  void release_resident();
  // Frees the rows before `i` while they move to the overflow index, so
  // that the table and the index do not both hold them at full size.
  void release_resident_before(size_t i) { buckets_.release_before(i); }
  bool resident_released() const { return resident_released_; }
  DistinctOverflow* distinct_overflow() const { return overflow_.get(); }
  void set_distinct_overflow(std::unique_ptr<DistinctOverflow> o);

  // ---- probe
  // The partition a key belongs to (0 without spill), and whether its rows
  // are in memory (always so without spill).
  uint64_t key_hash(std::span<const Value> keys) const { return hash_of(keys); }
  uint64_t key_hash(std::span<const ValueRef> keys) const { return hash_join_key(keys, config_.collations); }
  size_t partition_of_hash(uint64_t hash) const { return spill_ ? spill_->partition_index(hash) : 0; }
  size_t partition_of(std::span<const Value> keys) const;
  bool partition_resident(size_t p) const;
  // Whether any build row went to partition `p` (always, before a spill).
  bool partition_has_rows(size_t p) const { return !spill_ || spill_->find(p) != nullptr; }
  // False when no build row has the keys of hash `hash` (a filter kept from
  // the first spill on, so a probe row that can match nothing is not set
  // aside for the grace phase); true before any spill.
  bool may_have_key(uint64_t hash) const {
    if (key_filter_.empty()) return true;
    const FilterBits f = filter_bits(hash, key_filter_.size());
    return (key_filter_[f.word] & f.bits) == f.bits;
  }
  // The first match of `keys` in memory (the whole table, or the key's
  // resident partition); positions the probe cursor. A NULL key matches
  // nothing and costs no hash.
  // `hash`, when given, is the keys' hash computed by the caller.
  Result<const HashEntry*> probe(std::vector<Value> keys, HashMetrics& m,
                                 std::optional<uint64_t> hash = std::nullopt);
  // A match as the row's position in the buckets that hold it: a join that
  // reads no payload takes the rowid from there without decoding the row.
  struct Match {
    const HashBuckets* buckets = nullptr;  // none: no match
    uint32_t row = HashBuckets::kNone;
    const HashEntry* entry() const { return buckets ? &buckets->row(row) : nullptr; }
  };
  // probe() and next_match() giving the match's position.
  Result<Match> probe_match(std::vector<Value> keys, HashMetrics& m, std::optional<uint64_t> hash = std::nullopt);
  Result<Match> next_match_at();
  // The same in a table that never spilled and is probing, for keys read in
  // place (none NULL) whose hash is `hash`: the matching row's position in
  // buckets(), kNone for none. The probe cursor is left as probe() leaves
  // it, the keys copied only when a row matches (next_match needs them).
  uint32_t probe_resident(std::span<const ValueRef> keys, uint64_t hash);
  // The same for one integer key. Most probe rows find no row in their
  // slot: that answer costs the hash and the slot's tags alone.
  uint32_t probe_resident_integer(int64_t key) {
    const uint64_t hash = hash_join_integer(key);
    const uint32_t first = buckets_.first(hash);
    if (first != HashBuckets::kNone) return probe_chain_integer(key, hash, first);
    end_probe();
    return HashBuckets::kNone;
  }
  // probe_match() of one integer key of hash `hash` in a table that
  // spilled, when the key's partition is in memory: the first match (none
  // when the partition is not), the probe cursor left as probe_match()
  // leaves it, the key copied only on a match.
  Match probe_partition_integer(int64_t key, uint64_t hash, HashMetrics& m);
  // next_match_at() in a table that spilled, probing or in the grace
  // phase, after a probe that found its partition: none when that is not
  // so (next_match_at() then judges).
  std::optional<Match> next_partition_match() {
    if (!spill_ || !probe_keys_ || !probe_hash_ || current_partition_ != spill_->partition_index(*probe_hash_))
      return std::nullopt;
    SpilledPartition* rec = spill_->find(current_partition_);
    if (!rec || rec->buckets.empty()) return Match{};
    return walk_match(rec->buckets);
  }
  // next_match() in such a table: the next matching row's position, kNone
  // at the end.
  uint32_t next_resident_match() { return walk_index(buckets_); }
  // Without a spill: false when no row can have keys of hash `hash`.
  bool may_match_resident(uint64_t hash) const { return buckets_.first(hash) != HashBuckets::kNone; }
  // Ends the probe as one without a match would: a next match is none.
  void end_probe() {
    if (probe_keys_) {
      probe_keys_->clear();
    } else {
      probe_keys_.emplace();
    }
    probe_hash_.reset();
    current_entry_ = 0;
  }
  // The next match of the current probe, or none.
  Result<const HashEntry*> next_match();
  // The last probe's key vector, emptied, for the next probe to fill: a
  // probe per row then allocates no vector. The last probe is over.
  std::vector<Value> spare_probe_keys();
  // Keeps a probe row whose partition is on disk for the grace phase, with
  // the values it carries (handed back as the entry's payload). The probe
  // is over, as end_probe() leaves it, and `keys` is kept for
  // spare_probe_keys(): a row set aside allocates no vector. `hash`, when
  // given, is the keys' hash computed by the caller.
  Step<Unit> buffer_probe_row(std::vector<Value> keys, std::span<const Value> carried, int64_t rowid,
                              HashMetrics& m, std::optional<uint64_t> hash = std::nullopt);
  // buffer_probe_row() of a probe row of one integer key of hash `hash`,
  // with no vector of keys.
  Step<Unit> buffer_probe_integer(int64_t key, uint64_t hash, std::span<const Value> carried, int64_t rowid,
                                  HashMetrics& m);
  // The same when the carried values are integers (at most 7).
  Step<Unit> buffer_probe_integers(int64_t key, uint64_t hash, std::span<const int64_t> carried, int64_t rowid,
                                   HashMetrics& m);
  // A vector to gather a probe row's carried values in for
  // buffer_probe_row(), its room kept from row to row.
  std::vector<Value>& probe_carry() { return probe_carry_; }
  // Sets the flag of the entry the probe cursor last delivered.
  Result<void> mark_current_matched_checked();
  void reset_matched();
  // The next build row never matched, or none at the end.
  Step<const HashEntry*> advance_unmatched_scan(HashMetrics& m);
  // Rewinds the scan, unless the last advance is still waiting for a
  // partition to load: then the scan goes on where it was.
  void start_unmatched_scan();

  // ---- grace phase
  // True when there is grace work (the table is then GraceProcessing).
  Step<bool> grace_init(HashMetrics& m);
  // False when no grace partition is left.
  Step<bool> grace_load_partition(HashMetrics& m);
  // The next buffered probe row of the current grace partition, or none.
  // With `skip_unmatched` (a join that drops probe rows without a partner)
  // rows whose keys no loaded build row has are passed over.
  Step<const GraceRow*> grace_next_probe(HashMetrics& m, bool skip_unmatched = false);
  // False after the last grace partition.
  Result<bool> grace_advance_partition();

  // ---- lifetime
  void clear();
  void close();

  // ---- storage operations, public for tests
  Step<Unit> load_spilled_partition(size_t p, HashMetrics& m);
  void touch_partition_lru(size_t p);
  void evict_partitions_to_fit(uint64_t extra, size_t keep);
  void evict_all_loaded_partitions();
  Step<Unit> spill_partition(size_t p, HashMetrics& m);
  Step<Unit> spill_multiple_partitions(std::span<const size_t> ps, HashMetrics& m);
  Step<Unit> spill_partitions_for_entry(uint64_t size, HashMetrics& m);
  Step<Unit> spill_probe_partition(size_t p, HashMetrics* m);
  // Reads partition p's next probe chunk into `s`.
  Step<bool> grace_load_next_probe_chunk(size_t p, GraceProbeStream& s, HashMetrics* m);

  // ---- inspection
  HashTableState state() const { return state_; }
  const HashTableConfig& config() const { return config_; }
  bool has_spilled() const { return spill_.has_value(); }
  const SpillSet* spill() const { return spill_ ? &*spill_ : nullptr; }
  const ProbeSpillState* probe_spill() const { return probe_spill_ ? &*probe_spill_ : nullptr; }
  const GraceState* grace() const { return grace_ ? &*grace_ : nullptr; }
  uint64_t mem_used() const { return mem_used_; }
  uint64_t loaded_partitions_mem() const { return loaded_partitions_mem_; }
  uint64_t row_count() const { return row_count_; }
  const std::vector<size_t>& partition_lru() const { return partition_lru_; }
  const HashBuckets& buckets() const { return buckets_; }
  const std::optional<std::vector<Value>>& probe_keys() const { return probe_keys_; }
  const std::optional<uint64_t>& probe_hash() const { return probe_hash_; }

 private:
  HashTable(HashTableConfig config, io::IORef io);

  // The filter's word and its three bits for a hash, from a remix of it:
  // the slot takes the hash's low bits and the partition its top bits.
  struct FilterBits {
    size_t word;
    uint64_t bits;
  };
  static FilterBits filter_bits(uint64_t hash, size_t words) {
    uint64_t x = hash * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return {static_cast<size_t>(x) & (words - 1), (uint64_t{1} << ((x >> 34) & 63)) |
                                                      (uint64_t{1} << ((x >> 40) & 63)) |
                                                      (uint64_t{1} << ((x >> 50) & 63))};
  }
  uint64_t hash_of(std::span<const Value> keys) const;
  Match walk_match(HashBuckets& buckets);
  // The same as the matching row's position, kNone for none.
  uint32_t walk_index(HashBuckets& buckets);
  // probe_resident_integer() past a slot that holds rows from `first` on.
  uint32_t probe_chain_integer(int64_t key, uint64_t hash, uint32_t first);
  // A resident probe's first match, row `k` of the chain from `first`: the
  // walk that next_match() goes on with starts there. The probe keys,
  // emptied, for the caller to fill (next_match compares them).
  std::vector<Value>& start_walk_at(uint32_t first, uint32_t k, uint64_t hash);
  // Whether a build row in memory has the keys of probe row `e` of
  // partition `p` (true when the partition is not in memory: undecided).
  // A match of one integer key is kept (grace_hit_) for the probe of the
  // same row that follows.
  bool has_resident_match(std::span<const ValueRef> keys, size_t p, uint32_t hash);
  Result<void> first_spill(uint64_t incoming);
  Step<Unit> write_partitions(SpillSet& set, std::span<const size_t> ps, HashMetrics* m, bool probe_side);
  // The probe row of `size` accounted bytes, already in its buffer: the
  // largest buffer is written out once the buffered rows pass their budget.
  Step<Unit> probe_row_buffered(uint64_t size, HashMetrics& m);
  // The accounted bytes the probe rows set aside may take in memory.
  uint64_t probe_budget() const;
  void evict(SpilledPartition& rec);
  Step<const HashEntry*> advance_unmatched(HashMetrics& m);
  // Reads chunk `rec.current_chunk` whole (in as many reads as it takes):
  // done with its bytes in rec.io->buf, or pending.
  Step<Unit> read_chunk(const SpillSet& set, SpilledPartition& rec, bool probe_side);
  static size_t slots_for(size_t rows);
  // Appends an entry to the in-memory buckets, doubling them first when the
  // table holds more rows than buckets.
  void add_to_buckets(uint64_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload);
  void filter_add(uint64_t hash);
  void new_flags(SpilledPartition& rec) const;

  HashTableConfig config_;
  io::IORef io_;
  HashBuckets buckets_;
  std::vector<uint8_t> matched_;  // per row, with track_matched
  // Join build rows appended with their hashes kept in their links, until
  // the build ends.
  size_t appended_rows_ = 0;
  std::vector<Value> build_keys_, build_payload_, probe_carry_;
  uint64_t row_count_ = 0;
  uint64_t mem_used_ = 0;
  std::optional<SpillSet> spill_;
  // Three bits of one word per build row's hash, from the first spill on.
  std::vector<uint64_t> key_filter_;
  std::optional<ProbeSpillState> probe_spill_;
  std::optional<GraceState> grace_;
  std::vector<size_t> partition_lru_;
  uint64_t loaded_partitions_mem_ = 0;
  HashTableState state_ = HashTableState::Building;
  // Rows come through insert_distinct: buffered rows are kept chained.
  bool distinct_ = false;
  // insert_distinct_resident met its budget; its rows moved out.
  bool resident_full_ = false;
  bool resident_released_ = false;
  std::unique_ptr<DistinctOverflow> overflow_;
  std::unique_ptr<CompactDistinct> compact_;

  // The first match of the one integer key of the grace row handed out
  // last, found by has_resident_match(): its probe starts there.
  struct GraceHit {
    bool valid = false;
    int64_t key = 0;
    size_t partition = 0;
    uint32_t first = HashBuckets::kNone, row = HashBuckets::kNone;
  };
  GraceHit grace_hit_;

  // The probe cursor.
  std::optional<std::vector<Value>> probe_keys_;
  std::optional<uint64_t> probe_hash_;
  uint32_t current_first_ = HashBuckets::kNone;  // the probe's chain
  size_t current_entry_ = 0;                      // 1 + the row last delivered, 0 for none
  size_t current_partition_ = 0;
  // The unmatched scan.
  size_t unmatched_entry_ = 0;
  size_t unmatched_partition_ = 0;
  bool unmatched_waiting_ = false;
};

}  // namespace quarn_core::vdbe
