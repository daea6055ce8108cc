// The hash table's construction, build-side inserts with their spill
// decisions, partition writes, the end of the build, clear and close.
#include "quarn_core/vdbe/hash_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/varint.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/vdbe/distinct_overflow.h"
#include "quarn_core/vdbe/distinct_set.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

const char* debug(HashTableState s) {
  switch (s) {
    case HashTableState::Building: return "Building";
    case HashTableState::Probing: return "Probing";
    case HashTableState::Spilled: return "Spilled";
    case HashTableState::GraceProcessing: return "GraceProcessing";
    case HashTableState::Closed: return "Closed";
  }
  return "?";
}

const char* debug(PartitionState s) {
  switch (s) {
    case PartitionState::InMemory: return "InMemory";
    case PartitionState::OnDisk: return "OnDisk";
    case PartitionState::Loading: return "Loading";
    case PartitionState::Loaded: return "Loaded";
  }
  return "?";
}

uint64_t SpilledPartition::chunk_bytes() const {
  uint64_t n = 0;
  for (const SpillChunk& c : chunks) n += c.size_bytes;
  return n;
}

uint64_t SpilledPartition::chunk_entries() const {
  uint64_t n = 0;
  for (const SpillChunk& c : chunks) n += c.num_entries;
  return n;
}

SpillSet::SpillSet(size_t n, io::TempFile f)
    : buffers(n), record_of(n, -1), file(std::move(f)), num_partitions(n), partition_mask(n - 1),
      partition_shift(64 - static_cast<unsigned>(std::countr_zero(n))) {}

SpilledPartition& SpillSet::find_or_create(size_t p) {
  if (SpilledPartition* r = find(p)) return *r;
  record_of[p] = static_cast<int32_t>(partitions.size());
  return partitions.emplace_back(p);
}

Result<std::unique_ptr<HashTable>> HashTable::create(HashTableConfig config, io::IORef io) {
  if (config.partition_count && (*config.partition_count == 0 || !std::has_single_bit(*config.partition_count))) {
    return Err(TolveError::internal("partition count override must be a power of two"));
  }
  return std::unique_ptr<HashTable>(new HashTable(std::move(config), std::move(io)));
}

HashTable::HashTable(HashTableConfig config, io::IORef io) : config_(std::move(config)), io_(std::move(io)) {
  buckets_.relink(config_.initial_buckets, config_.collations);
}

struct CompactDistinct {
  explicit CompactDistinct(std::vector<KeyInfo> key_info) : set(std::move(key_info)) {}
  DistinctSet set;
  ImmutableRecord record;  // the key being offered, its buffer reused
};

HashTable::~HashTable() = default;

Result<HashTable::DistinctFit> HashTable::insert_distinct_compact(std::span<const ValueRef> keys) {
  if (state_ != HashTableState::Building || spill_) {
    return Err(TolveError::internal(fmt::format(
        "Cannot insert_distinct_compact into hash table in unexpected state | state={}", debug(state_))));
  }
  if (resident_released_) return DistinctFit::Full;
  if (!compact_) {
    std::vector<KeyInfo> key_info(keys.size());
    for (size_t k = 0; k < keys.size() && k < config_.collations.size(); ++k) {
      if (config_.collations[k].kind != CollationSeq::Kind::Unset) key_info[k].collation = config_.collations[k];
    }
    compact_ = std::make_unique<CompactDistinct>(std::move(key_info));
    // The rows' own buckets are not used: their memory goes.
    buckets_.release();
  }
  distinct_ = true;
  QTRY_VOID(compact_->record.assign_from_registers(
      keys.size(), [](const void* ctx, size_t i) { return static_cast<const ValueRef*>(ctx)[i]; }, keys.data()));
  const uint64_t limit = resident_full_ ? 0 : config_.mem_budget;
  switch (QTRY(compact_->set.add_if_new(compact_->record.get_payload(), keys, limit))) {
    case DistinctSet::Fit::Duplicate: return DistinctFit::Duplicate;
    case DistinctSet::Fit::Added: row_count_ += 1; return DistinctFit::Added;
    case DistinctSet::Fit::NoRoom: break;
  }
  resident_full_ = true;
  return DistinctFit::Full;
}

void HashTable::release_resident() {
  if (compact_) compact_->set.clear();
  buckets_.release();
  mem_used_ = 0;
  row_count_ = 0;
  resident_full_ = true;
  resident_released_ = true;
}

uint64_t HashTable::hash_of(std::span<const Value> keys) const {
  if (keys.size() == 1 && keys[0].is_integer()) return hash_join_integer(keys[0].as_integer());
  return hash_join_key(keys, config_.collations);
}

size_t HashTable::slots_for(size_t rows) { return std::max<size_t>(64, std::bit_ceil(std::max<size_t>(rows, 1))); }

void HashTable::new_flags(SpilledPartition& rec) const { rec.matched.assign(rec.buckets.size(), 0); }

void PartitionBuffer::grow_chains(bool chained) {
  if (chained && rows.size() >= 2 * rows.bucket_count()) rows.relink_by(std::max<size_t>(2 * rows.bucket_count(), 1), hashes);
}

void PartitionBuffer::insert(uint64_t hash, int64_t rowid, std::span<const Value> keys, std::span<const Value> payload,
                             uint64_t size, bool chained) {
  if (chained) {
    grow_chains(chained);
    rows.add(hash, rowid, keys, payload);
  } else {
    // Read in order only: outside every chain, as relink_by() wants it.
    rows.append(static_cast<uint32_t>(hash), rowid, keys, payload);
  }
  hashes.push_back(static_cast<uint32_t>(hash));
  mem += size;
}

void PartitionBuffer::insert_record(uint64_t hash, int64_t rowid, std::span<const Value> keys,
                                    std::span<const Value> payload, uint64_t size) {
  HashBuckets::append_record(records, static_cast<uint32_t>(hash), rowid, keys, payload);
  ++record_count;
  mem += size;
}

void PartitionBuffer::insert_integer(uint64_t hash, int64_t rowid, int64_t key, uint64_t size) {
  rows.append_integer(static_cast<uint32_t>(hash), rowid, key);
  hashes.push_back(static_cast<uint32_t>(hash));
  mem += size;
}

void PartitionBuffer::insert_encoded(uint64_t hash, std::span<const uint8_t> row, uint64_t size) {
  rows.append_encoded(row, size);
  hashes.push_back(static_cast<uint32_t>(hash));
  mem += size;
}

Result<void> HashTable::first_spill(uint64_t incoming) {
  QDEBUG("Hash table memory budget exceeded (used: {}, budget: {}), spilling to disk", mem_used_, config_.mem_budget);
  size_t parts = 0;
  if (config_.partition_count) {
    parts = *config_.partition_count;
  } else {
    const uint64_t n = row_count_;
    const uint64_t avg = n > 0 ? mem_used_ / n : 0;
    const uint64_t e = std::max<uint64_t>(std::max(incoming, avg), 1);
    const uint64_t r = std::max(e, config_.mem_budget / 2);
    const uint64_t q = std::max<uint64_t>(r / e, 1);
    const uint64_t want = (n + 1 + q - 1) / q;
    parts = std::bit_ceil(static_cast<size_t>(std::clamp<uint64_t>(want, 16, 128)));
  }
  io::TempFile f = QTRY(io::TempFile::with_temp_store(io_, config_.temp_store));
  spill_.emplace(parts, std::move(f));
  // An eighth of the budget: about ten bits per row of a build side a few
  // times larger than the budget, which lets through a few percent of the
  // probe rows without a partner (with half of it, one in ten: each is
  // buffered, written, read back and handed to the grace phase for nothing).
  if (!distinct_) {
    const uint64_t bytes = std::clamp<uint64_t>(config_.mem_budget / 8, 8 << 10, 8 << 20);
    key_filter_.assign(std::bit_floor(bytes / 8), 0);
  }
  // Every row moves to its partition's buffer, in insertion order, as the
  // bytes it already is; the rows moved give their memory back as the move
  // goes on, so that the buckets and the buffers do not both hold the whole
  // budget's rows at once.
  const size_t n = buckets_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i % 1024 == 1023) buckets_.release_before(i);
    // The buckets keep no hash; partitions are chosen by it. A row of one
    // integer key, the usual one, is read once, its size known.
    std::span<const uint8_t> row;
    int64_t key = 0;
    if (buckets_.encoded_integer(i, row, key)) {
      const uint64_t hash = hash_join_integer(key);
      filter_add(hash);
      spill_->buffers[spill_->partition_index(hash)].insert_encoded(hash, row, 16 + 8);
      continue;
    }
    const uint64_t hash = buckets_.row_hash(i, config_.collations);
    row = buckets_.encoded(i);
    const uint64_t size = QTRY(HashBuckets::check_encoded(row));
    filter_add(hash);
    spill_->buffers[spill_->partition_index(hash)].insert_encoded(hash, row, size);
  }
  // DISTINCT looks keys up in the buffers.
  if (distinct_) {
    for (PartitionBuffer& pb : spill_->buffers) pb.rows.relink_by(slots_for(pb.size()), pb.hashes);
  }
  buckets_.release();
  appended_rows_ = 0;
  std::vector<uint8_t>().swap(matched_);
  state_ = HashTableState::Spilled;
  return {};
}

HashTable::Step<HashTable::Unit> HashTable::insert_pending(std::vector<Value>& keys, std::vector<Value>& payload,
                                                           int64_t rowid, HashMetrics& m) {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return Err(TolveError::internal(
        fmt::format("Cannot insert into hash table in unexpected state | state={}", debug(state_))));
  }
  if (!config_.track_matched) {
    for (const Value& k : keys) {
      if (k.is_null()) {
        keys.clear();
        payload.clear();
        return Unit{};
      }
    }
  }
  const uint64_t hash = hash_of(keys);
  uint64_t size = 16;
  for (const Value& v : keys) size += accounted_value_size(v.as_ref());
  for (const Value& v : payload) size += accounted_value_size(v.as_ref());

  if (mem_used_ + size > config_.mem_budget) {
    if (!spill_) QTRY_VOID(first_spill(size));
    auto r = QTRY(spill_partitions_for_entry(size, m));
    if (r.is_io() && !r.completions().single.finished()) return r;
  }
  // The row is encoded from the caller's vectors, which keep their room
  // for the next one.
  if (!spill_) {
    // Nothing looks a build row up before the build ends: rows are chained
    // once then, from the hashes they keep in their links meanwhile, instead
    // of at every doubling.
    buckets_.append(static_cast<uint32_t>(hash), rowid, keys, payload);
    ++appended_rows_;
    if (config_.track_matched) matched_.push_back(0);
  } else {
    filter_add(hash);
    const size_t p = spill_->partition_index(hash);
    if (!distinct_ && spill_->find(p)) {
      spill_->buffers[p].insert_record(hash, rowid, keys, payload, size);
    } else {
      spill_->buffers[p].insert(hash, rowid, keys, payload, size, false);
    }
  }
  keys.clear();
  payload.clear();
  mem_used_ += size;
  row_count_ += 1;
  return Unit{};
}

bool HashTable::insert_integer(int64_t key, int64_t rowid) {
  // A number's accounted size is 8, over the 16 of every row.
  constexpr uint64_t kSize = 16 + 8;
  if (mem_used_ + kSize > config_.mem_budget) return false;
  if (spill_) {
    // Past the first spill, a row that fits goes to its partition's
    // buffer, as insert_pending() puts it there.
    if (state_ != HashTableState::Spilled || distinct_) return false;
    const uint64_t hash = hash_join_integer(key);
    filter_add(hash);
    const size_t p = spill_->partition_index(hash);
    // A partition already on disk only ever writes its buffer out: its rows
    // go in as the records a chunk holds.
    if (spill_->find(p)) {
      spill_->buffers[p].insert_integer_record(hash, rowid, key, {}, kSize);
    } else {
      spill_->buffers[p].insert_integer(hash, rowid, key, kSize);
    }
  } else {
    if (state_ != HashTableState::Building) return false;
    buckets_.append_integer(static_cast<uint32_t>(hash_join_integer(key)), rowid, key);
    ++appended_rows_;
    if (config_.track_matched) matched_.push_back(0);
  }
  mem_used_ += kSize;
  row_count_ += 1;
  return true;
}

void HashTable::filter_add(uint64_t hash) {
  if (key_filter_.empty()) return;
  const FilterBits f = filter_bits(hash, key_filter_.size());
  key_filter_[f.word] |= f.bits;
}

void HashTable::add_to_buckets(uint64_t hash, int64_t rowid, std::span<const Value> keys,
                               std::span<const Value> payload) {
  if (row_count_ >= 2 * buckets_.bucket_count() && buckets_.bucket_count() < (size_t{1} << 26)) {
    buckets_.relink(buckets_.bucket_count() * 2, config_.collations);
  }
  buckets_.add(hash, rowid, keys, payload);
  // Rows are added only while building, when every flag is still clear.
  if (config_.track_matched) matched_.push_back(0);
}

HashTable::Step<HashTable::Unit> HashTable::spill_partitions_for_entry(uint64_t size, HashMetrics& m) {
  if (mem_used_ + size <= config_.mem_budget) return Unit{};
  if (!spill_) return Err(TolveError::internal("Spill state must exist"));
  std::vector<std::pair<size_t, uint64_t>> sizes;
  for (size_t p = 0; p < spill_->buffers.size(); ++p) {
    if (!spill_->buffers[p].empty()) sizes.emplace_back(p, spill_->buffers[p].mem);
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<size_t> take;
  uint64_t freed = 0;
  if (!distinct_) {
    // A join's build writes the buffers of partitions already on disk
    // first, all of them at once (their rows go there anyway): the
    // partitions it keeps in memory stay the same ones, and as many build
    // rows as the budget holds meet their probe rows in the probe loop
    // instead of the grace phase. A partition kept so far is written only
    // when the others' buffers fall short of what the row needs or of an
    // eighth of the budget (less would make many small writes), the
    // largest first.
    uint64_t on_disk = 0;
    for (const auto& [p, bytes] : sizes) {
      if (!spill_->find(p)) continue;
      take.push_back(p);
      on_disk += bytes;
    }
    freed = on_disk;
    for (const auto& [p, bytes] : sizes) {
      if (mem_used_ - freed + size <= config_.mem_budget && freed >= config_.mem_budget / 8) break;
      if (spill_->find(p)) continue;
      take.push_back(p);
      freed += bytes;
    }
  } else {
    for (const auto& [p, bytes] : sizes) {
      if (mem_used_ - freed + size <= config_.mem_budget) break;
      take.push_back(p);
      freed += bytes;
    }
  }
  if (take.empty()) return Unit{};
  if (take.size() == 1) return spill_partition(take[0], m);
  return spill_multiple_partitions(take, m);
}

HashTable::Step<HashTable::Unit> HashTable::spill_partition(size_t p, HashMetrics& m) {
  if (!spill_) return Err(TolveError::internal("spill state must exist"));
  const size_t one[] = {p};
  return write_partitions(*spill_, one, &m, false);
}

HashTable::Step<HashTable::Unit> HashTable::spill_multiple_partitions(std::span<const size_t> ps, HashMetrics& m) {
  if (!spill_) return Err(TolveError::internal("spill state must exist"));
  return write_partitions(*spill_, ps, &m, false);
}

HashTable::Step<HashTable::Unit> HashTable::spill_probe_partition(size_t p, HashMetrics* m) {
  if (!probe_spill_) return Err(TolveError::internal("probe spill state"));
  const size_t one[] = {p};
  return write_partitions(probe_spill_->set, one, m, true);
}

// Writes the listed partitions' buffers as one buffer with one write; each
// partition gets a chunk of its own part. A chunk is its rows' records, in
// order: the low half of the hash (u32, little-endian), the length of the
// row's encoding as a varint, and the encoding as its buffer holds it, so
// rows go out and come back as bytes, never as values.
HashTable::Step<HashTable::Unit> HashTable::write_partitions(SpillSet& set, std::span<const size_t> ps,
                                                             HashMetrics* m, bool probe_side) {
  std::vector<size_t> parts;
  for (size_t p : ps) {
    if (p >= set.buffers.size()) return Err(TolveError::internal(fmt::format("partition {} out of range", p)));
    if (!set.buffers[p].empty()) parts.push_back(p);
  }
  if (parts.empty()) return Unit{};
  // Each row's encoding, found once: its bytes are measured, then copied.
  uint64_t total = 0;
  std::vector<std::span<const uint8_t>> encodings;
  for (size_t p : parts) {
    total += set.buffers[p].records.size();
    const HashBuckets& rows = set.buffers[p].rows;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::span<const uint8_t> row = rows.encoded(i);
      encodings.push_back(row);
      total += 4 + varint_len(row.size()) + row.size();
    }
  }
  // Every byte is written below before the write is issued (the size is
  // checked at the end): no zeroes first.
  auto buf = io::make_buffer(io::Buffer::new_for_read(static_cast<size_t>(total)));
  uint8_t* out = buf->as_mut_ptr();
  size_t pos = 0;
  uint64_t freed = 0;
  std::vector<std::shared_ptr<PartitionIO>> ios;
  const uint64_t base = set.next_spill_offset;
  size_t next_row = 0;
  for (size_t p : parts) {
    PartitionBuffer& pb = set.buffers[p];
    const size_t start = pos;
    const size_t n = pb.size();
    // Records go out as they are.
    if (!pb.records.empty()) {
      if (pos + pb.records.size() > total) return Err(TolveError::internal("serialized size mismatch"));
      std::memcpy(out + pos, pb.records.data(), pb.records.size());
      pos += pb.records.size();
    }
    for (size_t i = 0; i < pb.rows.size(); ++i) {
      const std::span<const uint8_t> row = encodings[next_row++];
      if (pos + 4 + varint_len(row.size()) + row.size() > total) {
        return Err(TolveError::internal("serialized size mismatch"));
      }
      const uint32_t h = pb.hashes[i];
      for (int b = 0; b < 4; ++b) out[pos + b] = static_cast<uint8_t>(h >> (8 * b));
      pos += 4;
      pos += write_varint({out + pos, 9}, row.size());
      std::memcpy(out + pos, row.data(), row.size());
      pos += row.size();
    }
  SpilledPartition& rec = set.find_or_create(p);
    // A loaded copy no longer has every row of the partition: the next
    // probe must read all chunks again.
    if (rec.state == PartitionState::Loaded) evict(rec);
    rec.chunks.push_back(SpillChunk{base + start, pos - start, n});
    freed += pb.mem;
    pb.release();
    rec.io->store(SpillIOState::WritePending);
    ios.push_back(rec.io);
    if (m) {
      if (probe_side) {
        StatementMetrics::add(m->hash_probe_spill_bytes, pos - start);
        StatementMetrics::inc(m->hash_probe_spill_chunks);
      } else {
        StatementMetrics::add(m->hash_spill_bytes, pos - start);
        StatementMetrics::inc(m->hash_spill_chunks);
        m->hash_max_partition_chunks = std::max<uint64_t>(m->hash_max_partition_chunks, rec.chunks.size());
        m->hash_max_partition_bytes = std::max(m->hash_max_partition_bytes, rec.chunk_bytes());
      }
    }
  }
  if (pos != total) return Err(TolveError::internal("serialized size mismatch"));
  const size_t count = parts.size();
  // The file holds the buffer while the write is in flight; the callback
  // keeps only its length, since the partitions keep their last write's
  // completion long after it finished, and with it, else, every byte they
  // wrote.
  const uint64_t len = buf->len();
  io::Completion c = io::Completion::new_write([ios, len, count, probe_side](io::WriteOutcome r) {
    const bool ok = r.has_value() && static_cast<uint64_t>(*r) == len;
    if (ok) {
      if (count == 1) {
        QTRACE("Successfully wrote spilled partition to disk");
      } else {
        QTRACE("Successfully wrote {} batched partitions to disk", count);
      }
    } else {
      const std::string why = r ? fmt::format("short write of {} bytes", *r) : r.error().debug();
      if (probe_side) {
        QERROR("Error writing probe partition to disk: {}", why);
      } else if (count == 1) {
        QERROR("Error writing spilled partition to disk: {}", why);
      } else {
        QERROR("Error writing batched partitions to disk: {}", why);
      }
    }
    for (const auto& io : ios) io->store(ok ? SpillIOState::WriteComplete : SpillIOState::Failed);
  });
  auto issued = set.file.file()->pwrite(base, buf, c);
  if (!issued) return std::unexpected(std::move(issued).error());
  for (size_t p : parts) set.find(p)->pending = *issued;
  if (probe_side) {
    probe_spill_->buffered_bytes -= std::min(probe_spill_->buffered_bytes, freed);
  } else {
    mem_used_ -= std::min(mem_used_, freed);
  }
  set.next_spill_offset += total;
  return io::IOResult<Unit>::io(std::move(*issued));
}

HashTable::Step<HashTable::Unit> HashTable::finalize_build(HashMetrics& m) {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return Err(TolveError::internal(fmt::format("Cannot finalize build in unexpected state | state={}", debug(state_))));
  }
  if (spill_) {
    for (SpilledPartition& rec : spill_->partitions) {
      if (rec.io->load() == SpillIOState::WritePending) {
        return io::IOResult<Unit>::io(rec.pending.value_or(io::Completion()));
      }
    }
    for (size_t p = 0; p < spill_->buffers.size(); ++p) {
      if (spill_->buffers[p].empty() || !spill_->find(p)) continue;
      auto r = QTRY(spill_partition(p, m));
      if (r.is_io() && !r.completions().single.finished()) return r;
    }
    for (size_t p = 0; p < spill_->buffers.size(); ++p) {
      PartitionBuffer& pb = spill_->buffers[p];
      if (pb.empty()) continue;
      SpilledPartition& rec = spill_->find_or_create(p);
      rec.state = PartitionState::InMemory;
      rec.mem = 0;
      // The buffered rows become the partition's as they are.
      rec.buckets = std::move(pb.rows);
      rec.buckets.relink_by(slots_for(rec.buckets.size()), pb.hashes);
      if (config_.track_matched) new_flags(rec);
      pb.release();
    }
  }
  // Rows went to the heads of their chains; probes deliver them in
  // insertion order.
  if (!spill_) {
    if (appended_rows_ == buckets_.size()) {
      // As many slots as doubling at twice as many rows as slots would give.
      const size_t slots = std::min(std::max(config_.initial_buckets, std::bit_ceil(std::max<size_t>(buckets_.size() / 2, 1))),
                                    size_t{1} << 26);
      buckets_.relink_kept(slots);
    } else {
      buckets_.relink(buckets_.bucket_count(), config_.collations);
    }
    appended_rows_ = 0;
  }
  current_partition_ = 0;
  state_ = HashTableState::Probing;
  return Unit{};
}

void HashTable::clear() {
  const bool empty = row_count_ == 0 && !spill_;
  if (!empty) {
    if (spill_) {
      spill_.reset();
      buckets_.release();
      buckets_.relink(config_.initial_buckets, config_.collations);
    } else {
      buckets_.clear_rows();
    }
    row_count_ = 0;
    mem_used_ = 0;
  }
  std::vector<uint64_t>().swap(key_filter_);
  appended_rows_ = 0;
  // A DISTINCT whose rows moved to its index starts again in memory.
  if (compact_) {
    compact_.reset();
    buckets_.release();
    buckets_.relink(config_.initial_buckets, config_.collations);
  } else if (resident_released_) buckets_.relink(config_.initial_buckets, config_.collations);
  resident_full_ = false;
  resident_released_ = false;
  overflow_.reset();
  // Flags start over with the rows they belong to.
  matched_.clear();
  state_ = HashTableState::Building;
  probe_keys_.reset();
  probe_hash_.reset();
  current_first_ = HashBuckets::kNone;
  current_entry_ = current_partition_ = 0;
  partition_lru_.clear();
  loaded_partitions_mem_ = 0;
  probe_spill_.reset();
  grace_.reset();
  grace_hit_ = {};
}

void HashTable::close() {
  state_ = HashTableState::Closed;
  buckets_.release();
  appended_rows_ = 0;
  std::vector<uint8_t>().swap(matched_);
  spill_.reset();
  probe_spill_.reset();
  grace_.reset();
  grace_hit_ = {};
  std::vector<uint64_t>().swap(key_filter_);
  resident_full_ = false;
  resident_released_ = false;
  overflow_.reset();
  compact_.reset();
  partition_lru_.clear();
  loaded_partitions_mem_ = 0;
  mem_used_ = 0;
  row_count_ = 0;
  probe_keys_.reset();
  probe_hash_.reset();
}

}  // namespace quarn_core::vdbe
