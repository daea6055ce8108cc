// Reading spilled partitions back, least-recently-used eviction, and the
// probe rows that the grace variant buffers and spills.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/varint.h"
#include "quarn_core/vdbe/hash_table.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

namespace {

using Unit = io::Unit;

// False for a missing completion as well as for a finished one, so the caller may dereference it
// whenever this is true.
bool waiting(const std::optional<io::Completion>& c) { return c && !c->finished(); }

// One record of a chunk (see write_partitions): a row's encoding, checked,
// with the low half of its hash.
struct SpillRecord {
  // The low 32 bits are enough to relink the chains after a load and to look up a grace row, so
  // neither hashes the keys again.
  uint32_t hash;
  // A view into the chunk's bytes, usable only while those bytes stay in place.
  std::span<const uint8_t> row;
  uint64_t accounted;
};

// The errors of a chunk that ends inside a record's head or inside its row:
// a build chunk's, or a probe chunk's. Made only when met.
TolveError cut_error(bool probe_side, bool in_row) {
  // A build chunk gives the same corruption error for both cuts; in_row matters for the probe side
  // alone.
  if (!probe_side) return TolveError::corrupt("HashEntry: truncated entry");
  return TolveError::internal(in_row ? "truncated grace probe spill chunk payload"
                                     : "truncated grace probe spill chunk header");
}

// The record at `pos`, and `pos` moved past it.
Result<SpillRecord> next_record(std::span<const uint8_t> bytes, size_t& pos, bool probe_side) {
  // Needs pos <= bytes.size(), or the subtraction wraps. The callers hold to it by stopping once
  // pos reaches the end.
  if (bytes.size() - pos < 4) return Err(cut_error(probe_side, false));
  const uint8_t* h = bytes.data() + pos;
  // Little-endian, put together byte by byte, so alignment and the host's byte order do not
  // matter: 01 02 00 00 gives 513.
  const uint32_t hash = uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
  pos += 4;
  VarintRead l = decode_varint(bytes.data() + pos, bytes.size() - pos);
  if (l.len == 0) {
    // Nine bytes present means the varint itself is malformed.
    if (bytes.size() - pos >= 9) return Err(TolveError::corrupt("Invalid varint"));
    return Err(cut_error(probe_side, false));
  }
  // Compared by subtraction, since adding a huge length to pos could overflow. With 10 bytes left
  // and a one-byte varint, a length of 9 just fits and 10 is a cut row.
  if (l.value > bytes.size() - pos - l.len) return Err(cut_error(probe_side, true));
  const auto row = bytes.subspan(pos + l.len, static_cast<size_t>(l.value));
  const uint64_t accounted = QTRY(HashBuckets::check_encoded(row));
  pos += l.len + row.size();
  return SpillRecord{hash, row, accounted};
}

}  // namespace

// Brings the current chunk of rec completely into pio.buf. The state in pio tells a repeated call
// where the last one stopped, so after an io result the caller calls again. Unit means that the
// whole chunk is there; the caller then takes the buffer out and moves current_chunk on itself.
HashTable::Step<Unit> HashTable::read_chunk(const SpillSet& set, SpilledPartition& rec, bool probe_side) {
  PartitionIO& pio = *rec.io;
  const SpillChunk& chunk = rec.chunks[rec.current_chunk];
  for (;;) {
    switch (pio.load()) {
      case SpillIOState::Failed:
        return Err(TolveError::internal(probe_side ? "grace probe spill I/O failure" : "hash join spill I/O failure"));
      case SpillIOState::ReadPending:
        if (waiting(rec.pending)) return io::IOResult<Unit>::io(*rec.pending);
        return io::IOResult<Unit>::io(io::Completion::new_yield());
      case SpillIOState::ReadComplete: {
        std::lock_guard g(pio.mu);
        pio.store(SpillIOState::Idle);
        // Without this test, a read that delivers nothing would be issued again and again.
        if (pio.last_read == 0 && pio.filled < chunk.size_bytes) {
          // The file ended inside the chunk.
          return Err(TolveError::corrupt("HashEntry: truncated entry"));
        }
        if (pio.filled == chunk.size_bytes) return Unit{};
        break;  // a short read: ask for the rest
      }
      default: break;
    }
    // Issue a read of what is still missing of the chunk.
    size_t want = 0, at = 0;
    {
      std::lock_guard g(pio.mu);
      // A buffer of the right size keeps what short reads have delivered: with 4096 bytes wanted
      // and 1000 filled, the next read asks for 3096 at offset 1000 of the chunk. This relies on
      // the callers swapping the buffer out after a chunk, as the next may have the same size.
      if (pio.buf.size() != chunk.size_bytes) {
        pio.buf.assign(static_cast<size_t>(chunk.size_bytes), 0);
        pio.filled = 0;
      }
      at = pio.filled;
      want = static_cast<size_t>(chunk.size_bytes) - at;
      pio.last_read = 0;
    }
    // Set before pread, because the callback may run inside that call, and the state it stores
    // must not be overwritten.
    pio.store(SpillIOState::ReadPending);
    // Only the bytes the read delivers are copied out of it.
    auto tmp = io::make_buffer(io::Buffer::new_for_read(want));
    io::Completion c = io::Completion::new_read(
        tmp, [shared = rec.io, want, probe_side](io::ReadOutcome r) -> std::optional<CompletionError> {
          if (!r) {
            if (probe_side) {
              QERROR("Error reading probe chunk: {}", r.error().debug());
            } else {
              QERROR("Error reading spilled partition chunk: {}", r.error().debug());
            }
            // The callback returns no error of its own; read_chunk turns this state into one when
            // it next looks.
            shared->store(SpillIOState::Failed);
            return std::nullopt;
          }
          // A negative count is taken as 0, and the count is capped by what was asked for and by
          // what the read buffer holds.
          const size_t got = std::min({static_cast<size_t>(std::max(r->second, 0)), want, r->first->len()});
          if (!probe_side) QTRACE("Completed read of spilled partition chunk: bytes_read={}", got);
          {
            std::lock_guard g(shared->mu);
            // The inner min gives a room of 0 when buf is shorter than filled, where a plain
            // subtraction would wrap.
            const size_t room = shared->buf.size() - std::min(shared->filled, shared->buf.size());
            const size_t n = std::min(got, room);
            std::memcpy(shared->buf.data() + shared->filled, r->first->data(), n);
            shared->filled += n;
            shared->last_read = n;
          }
          // Stored after the bytes are copied and counted, so whoever sees ReadComplete finds them
          // in place.
          shared->store(SpillIOState::ReadComplete);
          return std::nullopt;
        });
    auto issued = set.file.file()->pread(chunk.file_offset + at, c);
    if (!issued) {
      // Nothing is in flight. Left at ReadPending, later calls would yield for a read that never
      // completes.
      pio.store(SpillIOState::Idle);
      return std::unexpected(std::move(issued).error());
    }
    rec.pending = *issued;
    // A read that has already finished is not handed out: the loop goes round and acts on the
    // state its callback stored.
    if (!issued->finished()) return io::IOResult<Unit>::io(std::move(*issued));
  }
}

// Makes partition p resident, over as many calls as its reads need. current_chunk, loaded_entries
// and load_hashes carry the progress from call to call. A missing spill state or record also gives
// Unit, so Unit alone does not prove that p has rows in memory.
HashTable::Step<Unit> HashTable::load_spilled_partition(size_t p, HashMetrics& m) {
  if (!spill_) return Unit{};
  SpilledPartition* rec = spill_->find(p);
  if (!rec) return Unit{};
  if (rec->io->load() == SpillIOState::Failed) return Err(TolveError::internal("hash join spill I/O failure"));
  if (rec->resident()) {
    touch_partition_lru(p);
    return Unit{};
  }
  // A write still in flight is waited for before its bytes are read.
  if (rec->io->load() == SpillIOState::WritePending) {
    return io::IOResult<Unit>::io(rec->pending.value_or(io::Completion::new_yield()));
  }
  // Only the first call of a load starts from nothing. One resumed after a wait finds the state
  // Loading and keeps the rows already parsed.
  if (rec->state == PartitionState::OnDisk && rec->current_chunk == 0) {
    rec->buckets = HashBuckets();
    rec->loaded_entries = 0;
    rec->load_hashes.clear();
    rec->state = PartitionState::Loading;
  }
  while (rec->current_chunk < rec->chunks.size()) {
    if (rec->chunks[rec->current_chunk].size_bytes == 0) {
      rec->current_chunk += 1;
      continue;
    }
    auto r = QTRY(read_chunk(*spill_, *rec, false));
    if (r.is_io()) return r;
    std::vector<uint8_t> bytes;
    {
      std::lock_guard g(rec->io->mu);
      bytes.swap(rec->io->buf);
      rec->io->filled = 0;
      rec->io->last_read = 0;
    }
    StatementMetrics::add(m.hash_spill_bytes_read, bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
      const SpillRecord r = QTRY(next_record(bytes, pos, false));
      rec->buckets.append_encoded(r.row, r.accounted);
      // Pushed in step with the rows, so that hash k belongs to row k when relink_by runs.
      rec->load_hashes.push_back(r.hash);
      rec->loaded_entries += 1;
    }
    rec->current_chunk += 1;
  }
  // Records can parse without error and still be too few or too many, so the total is compared
  // with the count noted for the chunks.
  if (rec->loaded_entries != rec->chunk_entries()) {
    return Err(TolveError::corrupt(fmt::format("parsed entry count mismatch: expected {}, got {}",
                                               rec->chunk_entries(), rec->loaded_entries)));
  }
  // The chains are built once, when the number of rows is known, so the slots need no regrowing
  // from chunk to chunk.
  rec->buckets.relink_by(slots_for(rec->buckets.size()), rec->load_hashes);
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<uint32_t>().swap(rec->load_hashes);
  // Flags kept from an earlier load still fit: a reload puts the same rows
  // in the same order.
  if (config_.track_matched && rec->matched.size() != rec->buckets.size()) new_flags(*rec);
  rec->state = PartitionState::Loaded;
  const uint64_t mem = rec->buckets.accounted_size();
  rec->pending.reset();
  // Room is made before this partition is counted, with p named as the one to keep. If nothing
  // more can be evicted, the partition stays loaded beyond the budget.
  evict_partitions_to_fit(mem, p);
  // Takes off what this partition already counted for, so that it is not counted twice; the min
  // keeps the unsigned total from wrapping.
  loaded_partitions_mem_ -= std::min(loaded_partitions_mem_, rec->mem);
  loaded_partitions_mem_ += mem;
  rec->mem = mem;
  touch_partition_lru(p);
  return Unit{};
}

// The front of the list is the least recently used. Erasing first keeps a partition from being
// listed twice: touching 5 in 3, 5, 7 gives 3, 7, 5.
void HashTable::touch_partition_lru(size_t p) {
  auto it = std::find(partition_lru_.begin(), partition_lru_.end(), p);
  if (it != partition_lru_.end()) partition_lru_.erase(it);
  partition_lru_.push_back(p);
}

// Drops the loaded rows and resets the progress, so that the next load begins at the first chunk.
// Nothing is written here, so the rows must already be in chunks, which both callers check. The
// matched flags stay, as a reload needs them.
void HashTable::evict(SpilledPartition& rec) {
  rec.buckets.release();
  std::vector<uint32_t>().swap(rec.load_hashes);
  rec.state = PartitionState::OnDisk;
  rec.current_chunk = 0;
  rec.loaded_entries = 0;
  {
    std::lock_guard g(rec.io->mu);
    std::vector<uint8_t>().swap(rec.io->buf);
    rec.io->filled = 0;
    rec.io->last_read = 0;
  }
  // A failure must stay visible to later loads, and a write in flight has yet to report its end.
  if (rec.io->load() != SpillIOState::Failed && rec.io->load() != SpillIOState::WritePending) {
    rec.io->store(SpillIOState::Idle);
  }
  loaded_partitions_mem_ -= std::min(loaded_partitions_mem_, rec.mem);
  rec.mem = 0;
  auto it = std::find(partition_lru_.begin(), partition_lru_.end(), rec.partition_index);
  if (it != partition_lru_.end()) partition_lru_.erase(it);
}

// Evicts from the least recently used end until extra fits, and gives up quietly when no victim is
// left. With a budget of 100, 40 used, 30 loaded and 50 extra, the sum is 120, so a partition of
// 20 is enough to go.
void HashTable::evict_partitions_to_fit(uint64_t extra, size_t keep) {
  while (mem_used_ + extra + loaded_partitions_mem_ > config_.mem_budget) {
    if (!spill_ || partition_lru_.empty()) return;
    SpilledPartition* victim = nullptr;
    for (size_t p : partition_lru_) {
      // Members of the current grace group are still to be matched against its probe streams.
      if (p == keep || (grace_ && grace_->in_group(p))) continue;
      SpilledPartition* r = spill_->find(p);
      // Rows without chunks exist in memory alone and would be lost.
      if (r && !r->chunks.empty() && r->state == PartitionState::Loaded) {
        victim = r;
        break;
      }
    }
    if (!victim) return;
    // Called after the walk over partition_lru_, because evict erases from that list.
    evict(*victim);
  }
}

void HashTable::evict_all_loaded_partitions() {
  if (spill_) {
    for (SpilledPartition& r : spill_->partitions) {
      if (r.state == PartitionState::Loaded && !r.chunks.empty()) evict(r);
    }
  }
  partition_lru_.clear();
  loaded_partitions_mem_ = 0;
}

// Keeps a probe row for the grace phase instead of probing with it. The probe side has as many
// partitions as the build side, so equal hashes get the same index on both and the grace phase can
// pair them.
HashTable::Step<Unit> HashTable::buffer_probe_row(std::vector<Value> keys, std::span<const Value> carried,
                                                  int64_t rowid, HashMetrics& m, std::optional<uint64_t> known) {
  if (!spill_) return Err(TolveError::internal("buffer_probe_row requires build-side spill state"));
  if (!probe_spill_) {
    io::TempFile f = QTRY(io::TempFile::with_temp_store(io_, config_.temp_store));
    probe_spill_.emplace(ProbeSpillState{SpillSet(spill_->num_partitions, std::move(f)), 0, probe_budget()});
  }
  const uint64_t hash = known ? *known : hash_of(keys);
  uint64_t size = 16;
  for (const Value& v : keys) size += accounted_value_size(v.as_ref());
  for (const Value& v : carried) size += accounted_value_size(v.as_ref());
  const size_t p = probe_spill_->set.partition_index(hash);
  probe_spill_->set.buffers[p].insert_record(hash, rowid, keys, carried, size);
  // The emptied vector goes back to probe_keys_, from where spare_probe_keys hands its allocation
  // out for another row.
  keys.clear();
  probe_keys_ = std::move(keys);
  return probe_row_buffered(size, m);
}

// The form for one integer key, which needs no key vector. The hash must be the one the build side
// used for an equal key, or the row lands away from its partners.
HashTable::Step<Unit> HashTable::buffer_probe_integer(int64_t key, uint64_t hash, std::span<const Value> carried,
                                                      int64_t rowid, HashMetrics& m) {
  if (!spill_) return Err(TolveError::internal("buffer_probe_row requires build-side spill state"));
  if (!probe_spill_) {
    io::TempFile f = QTRY(io::TempFile::with_temp_store(io_, config_.temp_store));
    probe_spill_.emplace(ProbeSpillState{SpillSet(spill_->num_partitions, std::move(f)), 0, probe_budget()});
  }
  uint64_t size = 16 + 8;
  for (const Value& v : carried) size += v.is_numeric() ? 8 : accounted_value_size(v.as_ref());
  const Value k = Value::integer(key);
  probe_spill_->set.buffers[probe_spill_->set.partition_index(hash)].insert_record(
      hash, rowid, std::span<const Value>(&k, 1), carried, size);
  if (probe_keys_) {
    probe_keys_->clear();
  } else {
    probe_keys_.emplace();
  }
  return probe_row_buffered(size, m);
}

uint64_t HashTable::probe_budget() const {
  // What the build partitions kept in memory leave of the budget, so that
  // the probe loop holds no more than a grace group does; an eighth of it at
  // least.
  const uint64_t b = config_.mem_budget;
  // With a budget of 800 and 300 used, 500 is left; with 790 used, the floor of 100 applies
  // instead of 10.
  return std::max(b - std::min(b, mem_used_), b / 8);
}

HashTable::Step<Unit> HashTable::buffer_probe_integers(int64_t key, uint64_t hash, std::span<const int64_t> carried,
                                                       int64_t rowid, HashMetrics& m) {
  if (!spill_) return Err(TolveError::internal("buffer_probe_row requires build-side spill state"));
  if (!probe_spill_) {
    io::TempFile f = QTRY(io::TempFile::with_temp_store(io_, config_.temp_store));
    probe_spill_.emplace(ProbeSpillState{SpillSet(spill_->num_partitions, std::move(f)), 0, probe_budget()});
  }
  // Integers count 8 bytes each, so three carried values give 16 + 8 + 24 = 48 without a look at
  // them.
  const uint64_t size = 16 + 8 + 8 * uint64_t{carried.size()};
  probe_spill_->set.buffers[probe_spill_->set.partition_index(hash)].insert_integer_record(hash, rowid, key, carried,
                                                                                          size);
  if (probe_keys_) {
    probe_keys_->clear();
  } else {
    probe_keys_.emplace();
  }
  return probe_row_buffered(size, m);
}

// Without a probe hash, next_match_at finds nothing for a row that was only buffered. The row is
// already stored when a write is handed out as io, so buffering it again would double it.
HashTable::Step<Unit> HashTable::probe_row_buffered(uint64_t size, HashMetrics& m) {
  probe_spill_->buffered_bytes += size;
  probe_hash_.reset();
  current_entry_ = 0;
  StatementMetrics::inc(m.hash_probe_spilled_rows);
  if (probe_spill_->buffered_bytes <= probe_spill_->budget) return Unit{};
  // The largest buffers go, in one write, until half the room is free: a
  // write per row past the budget would make as many small chunks.
  std::vector<std::pair<size_t, uint64_t>> sizes;
  for (size_t q = 0; q < probe_spill_->set.buffers.size(); ++q) {
    const PartitionBuffer& b = probe_spill_->set.buffers[q];
    if (!b.empty()) sizes.emplace_back(q, b.mem);
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<size_t> take;
  uint64_t left = probe_spill_->buffered_bytes;
  for (const auto& [q, bytes] : sizes) {
    // With a budget of 100 and buffers of 50, 40 and 15, what is left falls from 105 to 55 and
    // then 15, so the first two are written and the third stays.
    if (!take.empty() && left <= probe_spill_->budget / 2) break;
    take.push_back(q);
    left -= std::min(left, bytes);
  }
  if (take.empty()) return Unit{};
  return write_partitions(probe_spill_->set, take, &m, true);
}

// Moves s to the first row of p's next non-empty chunk. False means that no chunk is left; then,
// and on an io result, s is unchanged.
HashTable::Step<bool> HashTable::grace_load_next_probe_chunk(size_t p, GraceProbeStream& s, HashMetrics* m) {
  if (!probe_spill_) return Err(TolveError::internal("probe spill state"));
  SpilledPartition* rec = probe_spill_->set.find(p);
  if (!rec) return Err(TolveError::internal("probe partition must exist"));
  if (!grace_) return Err(TolveError::internal("grace state"));
  if (rec->io->load() == SpillIOState::WritePending) {
    return io::IOResult<bool>::io(rec->pending.value_or(io::Completion::new_yield()));
  }
  while (rec->current_chunk < rec->chunks.size() && rec->chunks[rec->current_chunk].size_bytes == 0) {
    rec->current_chunk += 1;
  }
  if (rec->current_chunk >= rec->chunks.size()) return false;
  auto r = QTRY(read_chunk(probe_spill_->set, *rec, true));
  if (r.is_io()) return io::IOResult<bool>::io(std::move(r.completions().single));
  std::vector<uint8_t> bytes;
  {
    std::lock_guard g(rec->io->mu);
    bytes.swap(rec->io->buf);
    rec->io->filled = 0;
    rec->io->last_read = 0;
  }
  (void)m;
  const SpillChunk& chunk = rec->chunks[rec->current_chunk];
  rec->current_chunk += 1;
  rec->pending.reset();
  s.in_memory = false;
  s.chunk = std::move(bytes);
  // Set after the move, since it views the stream's own chunk; for an in-memory stream it views
  // the partition's buffer instead.
  s.bytes = s.chunk;
  s.pos = 0;
  s.chunk_rows = chunk.num_entries;
  s.rows_read = 0;
  QTRY_VOID(s.step());
  return s.has_head();
}

// Reads the next record into the head, or leaves no head at the end of the bytes, where the row
// count is checked. The head is cleared first, so an error does not leave the old one standing.
Result<void> GraceProbeStream::step() {
  head = false;
  if (pos >= bytes.size()) {
    if (rows_read != chunk_rows) {
      return Err(TolveError::internal(fmt::format("grace probe spill chunk entry count mismatch: expected {}, got {}",
                                                  chunk_rows, rows_read)));
    }
    return {};
  }
  // A record of a one-byte length whose row is of integers, the usual
  // one, is checked and read in one walk; any other takes next_record().
  if (bytes.size() - pos > 4 && bytes[pos + 4] < 0x80 && bytes[pos + 4] <= bytes.size() - pos - 5) {
    const size_t len = bytes[pos + 4];
    // On false, pos has not moved, so next_record starts at the same record and its check decides.
    if (HashBuckets::read_integer_row(bytes.subspan(pos + 5, len), head_rowid, head_keys, head_carried)) {
      const uint8_t* h = bytes.data() + pos;
      head_hash = uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
      pos += 5 + len;
      rows_read += 1;
      head = true;
      return {};
    }
  }
  const SpillRecord r = QTRY(next_record(bytes, pos, true));
  rows_read += 1;
  head_hash = r.hash;
  head_rowid = HashBuckets::decode_encoded_refs(r.row, head_keys, head_carried);
  head = true;
  return {};
}

}  // namespace quarn_core::vdbe
