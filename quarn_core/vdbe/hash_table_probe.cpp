// Probing the hash table, its matched flags and the scan of build rows that
// never matched, the grace phase that processes spilled partitions in
// groups that fit the budget, and the DISTINCT insert.
#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/vdbe/hash_table.h"
#include "quarn_core/vdbe/distinct_overflow.h"
#include "quarn_core/vdbe/program_state.h"

namespace quarn_core::vdbe {

namespace {
// One NULL among several keys is enough to keep the whole row from matching.
bool any_null(std::span<const Value> keys) {
  for (const Value& v : keys) {
    if (v.is_null()) return true;
  }
  return false;
}
}  // namespace

// Before a spill the single table counts as partition 0, and partition_resident answers true for
// it.
size_t HashTable::partition_of(std::span<const Value> keys) const {
  return spill_ ? spill_->partition_index(hash_of(keys)) : 0;
}


// Once spilled, a partition without a record counts as not resident.
bool HashTable::partition_resident(size_t p) const {
  if (!spill_) return true;
  const SpilledPartition* r = spill_->find(p);
  return r && r->resident();
}

// Goes on along a chain from the last match. current_entry_ is the row index plus one: 0 means no
// match yet, so the walk starts at current_first_, while 8 means that row 7 matched last and the
// walk goes on at next(7). When nothing more matches, current_entry_ stays, so the last match can
// still be marked.
uint32_t HashTable::walk_index(HashBuckets& buckets) {
  if (!probe_keys_ || !probe_hash_) return HashBuckets::kNone;
  const std::vector<Value>& keys = *probe_keys_;
  const bool one_integer = keys.size() == 1 && keys[0].is_integer();
  for (uint32_t k = current_entry_ == 0 ? current_first_ : buckets.next(static_cast<uint32_t>(current_entry_ - 1));
       k != HashBuckets::kNone; k = buckets.next(k)) {
    if (one_integer ? buckets.matches_integer(k, keys[0].as_integer(), config_.collations)
                    : buckets.matches(k, keys, *probe_hash_, config_.collations, false)) {
      current_entry_ = size_t{k} + 1;
      return k;
    }
  }
  return HashBuckets::kNone;
}

// Leaves the fields as if walk_index had just returned row k, so that next_match_at goes on behind
// it. The vector comes back empty, and the caller must push the probe keys into it, because later
// steps compare against them.
std::vector<Value>& HashTable::start_walk_at(uint32_t first, uint32_t k, uint64_t hash) {
  std::vector<Value>& kept = probe_keys_ ? *probe_keys_ : probe_keys_.emplace();
  kept.clear();
  probe_hash_ = hash;
  current_first_ = first;
  current_entry_ = size_t{k} + 1;
  return kept;
}

// Walks the unspilled table only; first must be the head of the chain for this hash there. The key
// is kept on a hit alone, so a miss stores nothing.
uint32_t HashTable::probe_chain_integer(int64_t key, uint64_t hash, uint32_t first) {
  for (uint32_t k = first; k != HashBuckets::kNone; k = buckets_.next(k)) {
    if (!buckets_.matches_integer(k, key, config_.collations)) continue;
    start_walk_at(first, k, hash).push_back(Value::integer(key));
    return k;
  }
  end_probe();
  return HashBuckets::kNone;
}

uint32_t HashTable::probe_resident(std::span<const ValueRef> keys, uint64_t hash) {
  const uint32_t first = buckets_.first(hash);
  for (uint32_t k = first; k != HashBuckets::kNone; k = buckets_.next(k)) {
    if (!buckets_.matches(k, keys, config_.collations)) continue;
    std::vector<Value>& kept = start_walk_at(first, k, hash);
    // Owned copies, because next_match_at compares against them in later calls, when the
    // referenced values may have gone.
    for (const ValueRef& v : keys) kept.push_back(v.to_owned());
    return k;
  }
  end_probe();
  return HashBuckets::kNone;
}

// Needs spill_ and loads nothing. A partition that is not resident gives the same empty Match as a
// key without partner, so the caller has to load it first if it must tell the two apart.
HashTable::Match HashTable::probe_partition_integer(int64_t key, uint64_t hash, HashMetrics& m) {
  const size_t p = spill_->partition_index(hash);
  StatementMetrics::inc(m.hash_partition_probes);
  SpilledPartition* rec = spill_->find(p);
  if (!rec || !rec->resident() || rec->buckets.empty()) {
    end_probe();
    return {};
  }
  if (!grace_ && rec->state == PartitionState::Loaded) touch_partition_lru(p);
  current_partition_ = p;
  HashBuckets& b = rec->buckets;
  // The grace row just handed out: its first match is known.
  if (grace_hit_.valid && grace_hit_.key == key && grace_hit_.partition == p) {
    // Good for one probe: the next one with the same key walks the chain itself.
    grace_hit_.valid = false;
    start_walk_at(grace_hit_.first, grace_hit_.row, hash).push_back(Value::integer(key));
    return {&b, grace_hit_.row};
  }
  const uint32_t first = b.first(hash);
  for (uint32_t k = first; k != HashBuckets::kNone; k = b.next(k)) {
    if (!b.matches_integer(k, key, config_.collations)) continue;
    start_walk_at(first, k, hash).push_back(Value::integer(key));
    return {&b, k};
  }
  end_probe();
  return {};
}

// A null buckets pointer in the Match stands for no match.
HashTable::Match HashTable::walk_match(HashBuckets& buckets) {
  const uint32_t k = walk_index(buckets);
  return {k == HashBuckets::kNone ? nullptr : &buckets, k};
}

// Starts a probe: keeps the keys and sets the hash, the chain's head and the walk position, from
// which next_match_at later goes on. With spilled partitions it reads nothing from disk, and a
// partition without rows in memory gives an empty Match, so loading comes first. A hash passed in
// must equal hash_of(keys).
Result<HashTable::Match> HashTable::probe_match(std::vector<Value> keys, HashMetrics& m,
                                               std::optional<uint64_t> hash) {
  if (!spill_ && state_ != HashTableState::Probing) {
    return Err(TolveError::internal(fmt::format("Cannot probe hash table in unexpected state | state={}", debug(state_))));
  }
  const bool has_null = any_null(keys);
  probe_keys_ = std::move(keys);
  if (has_null) {
    // NULL matches nothing: no hash, no walk.
    probe_hash_.reset();
    return Match{};
  }
  const uint64_t h = hash ? *hash : hash_of(*probe_keys_);
  probe_hash_ = h;
  current_entry_ = 0;
  if (!spill_) {
    current_first_ = buckets_.first(h);
    return walk_match(buckets_);
  }
  const size_t p = spill_->partition_index(h);
  StatementMetrics::inc(m.hash_partition_probes);
  SpilledPartition* rec = spill_->find(p);
  // Only a partition read back is ever evicted, and none of the grace
  // group is: the order matters for no other.
  if (!grace_ && rec && rec->state == PartitionState::Loaded) touch_partition_lru(p);
  if (!rec || rec->buckets.empty()) return Match{};
  current_first_ = rec->buckets.first(h);
  current_partition_ = p;
  return walk_match(rec->buckets);
}

Result<const HashEntry*> HashTable::probe(std::vector<Value> keys, HashMetrics& m,
                                         std::optional<uint64_t> hash) {
  return QTRY(probe_match(std::move(keys), m, hash)).entry();
}

Result<HashTable::Match> HashTable::next_match_at() {
  if (state_ != HashTableState::Probing && state_ != HashTableState::GraceProcessing) {
    return Err(TolveError::internal(fmt::format("Cannot get next match in unexpected state | state={}", debug(state_))));
  }
  if (!probe_keys_) return Err(TolveError::internal("probe keys must be set"));
  if (!probe_hash_) return Match{};  // a NULL key matches nothing
  if (!spill_) return walk_match(buckets_);
  // A row index kept from one partition means nothing in another, so going on in the wrong chain
  // is refused.
  if (current_partition_ != spill_->partition_index(*probe_hash_)) {
    return Err(TolveError::internal(fmt::format("HashNext: current partition {} is not the probe's partition {}",
                                                current_partition_, spill_->partition_index(*probe_hash_))));
  }
  SpilledPartition* rec = spill_->find(current_partition_);
  if (!rec || rec->buckets.empty()) return Match{};
  return walk_match(rec->buckets);
}

Result<const HashEntry*> HashTable::next_match() { return QTRY(next_match_at()).entry(); }

// Hands over the key vector, emptied but with its allocation, and ends the current probe:
// next_match_at fails from here until keys are set again.
std::vector<Value> HashTable::spare_probe_keys() {
  std::vector<Value> keys;
  if (probe_keys_) keys = std::move(*probe_keys_);
  probe_keys_.reset();
  probe_hash_.reset();
  keys.clear();
  return keys;
}

// Flags the row matched last, by its position. The flags lie beside the rows and not in them, so
// that they outlast an eviction.
Result<void> HashTable::mark_current_matched_checked() {
  if (!config_.track_matched) return {};
  if (current_entry_ == 0) return Err(TolveError::internal("mark_current_matched called without prior probe match"));
  std::vector<uint8_t>* flags = &matched_;
  if (spill_) {
    SpilledPartition* rec = spill_->find(current_partition_);
    if (!rec) return Err(TolveError::internal("spilled partition missing during mark_current_matched"));
    flags = &rec->matched;
  }
  // current_entry_ is one past the row, so row 0 is held as 1 and uses flag 0.
  if (current_entry_ - 1 >= flags->size()) return Err(TolveError::internal("matched flag out of range"));
  (*flags)[current_entry_ - 1] = 1;
  return {};
}

void HashTable::reset_matched() {
  std::fill(matched_.begin(), matched_.end(), 0);
  if (spill_) {
    // Evicted partitions keep their flags in memory, so these are cleared without a load.
    for (SpilledPartition& r : spill_->partitions) std::fill(r.matched.begin(), r.matched.end(), 0);
  }
}

void HashTable::start_unmatched_scan() {
  // A scan that stopped for a read is resumed: starting it again after the wait must not lose the
  // position.
  if (unmatched_waiting_) return;
  unmatched_entry_ = unmatched_partition_ = 0;
}

HashTable::Step<const HashEntry*> HashTable::advance_unmatched_scan(HashMetrics& m) {
  auto r = advance_unmatched(m);
  // Set only when the scan stopped for a read; a row, the end or an error clears it, and the next
  // start begins anew.
  unmatched_waiting_ = r.has_value() && r->is_io();
  return r;
}

// Returns the next build row without a matched flag, or null at the end. The position lives in
// unmatched_partition_ and unmatched_entry_, so after an io result the same partition is tried
// again. It scans the unspilled table, the current grace group, or else the partitions in order.
HashTable::Step<const HashEntry*> HashTable::advance_unmatched(HashMetrics& m) {
  auto walk_flags = [this](HashBuckets& buckets, const std::vector<uint8_t>& flags) -> const HashEntry* {
    while (unmatched_entry_ < buckets.size()) {
      // Moved on before the row is returned, so the next call starts behind it. A row beyond the
      // end of the flags counts as unmatched.
      const size_t k = unmatched_entry_++;
      if (k >= flags.size() || flags[k] == 0) return &buckets.row(k);
    }
    return nullptr;
  };
  auto next_record = [this] {
    unmatched_partition_ += 1;
    unmatched_entry_ = 0;
  };
  if (!spill_) return walk_flags(buckets_, matched_);

  if (grace_) {
    // The partitions of the current group, one after the other.
    const size_t end = std::max(grace_->group_end, grace_->partition_pos + 1);
    for (;;) {
      // In the grace phase unmatched_partition_ counts from the group's start: with partition_pos
      // 4 and a count of 2, this is grace_partitions[6]. The scan therefore has to be started anew
      // for each group.
      const size_t at = grace_->partition_pos + unmatched_partition_;
      if (at >= end || at >= grace_->grace_partitions.size()) return nullptr;
      const size_t p = grace_->grace_partitions[at];
      SpilledPartition* rec = spill_->find(p);
      if (!rec) return Err(TolveError::internal("current grace partition missing from spill state"));
      if (rec->resident()) {
        if (const HashEntry* e = walk_flags(rec->buckets, rec->matched)) return e;
        next_record();
        continue;
      }
      auto r = QTRY(load_spilled_partition(p, m));
      if (r.is_io()) return io::IOResult<const HashEntry*>::io(std::move(r.completions().single));
    }
  }
  while (unmatched_partition_ < spill_->partitions.size()) {
    SpilledPartition& rec = spill_->partitions[unmatched_partition_];
    if (probe_spill_) {
      // Partitions with rows on disk are scanned in the grace phase.
      if (!rec.chunks.empty()) {
        next_record();
        continue;
      }
      if (!rec.resident()) {
        return Err(TolveError::internal(fmt::format(
            "in-memory partition unexpectedly unavailable during unmatched scan | partition_idx={}",
            rec.partition_index)));
      }
    } else if (!rec.resident()) {
      auto r = QTRY(load_spilled_partition(rec.partition_index, m));
      if (r.is_io()) return io::IOResult<const HashEntry*>::io(std::move(r.completions().single));
      // Looks at the same partition again, now loaded, without moving the position.
      continue;
    }
    if (const HashEntry* e = walk_flags(rec.buckets, rec.matched)) return e;
    next_record();
  }
  return nullptr;
}

// Turns from the probe loop to the grace phase. False means that there is nothing to process: no
// probe rows were buffered, or no build partition has chunks. The build side is released only
// after the last wait, so a call repeated after an io result finds it whole.
HashTable::Step<bool> HashTable::grace_init(HashMetrics& m) {
  if (probe_spill_) {
    for (SpilledPartition& r : probe_spill_->set.partitions) {
      if (r.io->load() == SpillIOState::WritePending) {
        return io::IOResult<bool>::io(r.pending.value_or(io::Completion::new_yield()));
      }
    }
    // Probe partitions already on disk get their remainders written, so
    // that each is read either wholly from memory or wholly from its chunks.
    std::vector<size_t> rest;
    for (size_t j = 0; j < probe_spill_->set.num_partitions; ++j) {
      if (!probe_spill_->set.buffers[j].empty() && probe_spill_->set.find(j)) rest.push_back(j);
    }
    auto r = QTRY(write_partitions(probe_spill_->set, rest, &m, true));
    if (r.is_io() && !r.completions().single.finished()) {
      return io::IOResult<bool>::io(std::move(r.completions().single));
    }
  }
  if (!probe_spill_ || !spill_) return false;
  std::vector<size_t> parts;
  for (const SpilledPartition& r : spill_->partitions) {
    if (!r.chunks.empty()) parts.push_back(r.partition_index);
  }
  if (parts.empty()) return false;
  // Partitions held only in memory get no turn in the grace phase, so their rows and flags are
  // given up to make room. Their unmatched rows must have been scanned before this.
  for (SpilledPartition& r : spill_->partitions) {
    if (r.state != PartitionState::InMemory) continue;
    const uint64_t freed = r.buckets.accounted_size();
    mem_used_ -= std::min(mem_used_, freed);
    r.buckets.release();
    std::vector<uint8_t>().swap(r.matched);
    r.mem = 0;
    r.state = PartitionState::OnDisk;
  }
  buckets_.release();
  partition_lru_.clear();
  loaded_partitions_mem_ = 0;
  grace_.emplace();
  grace_->grace_partitions = std::move(parts);
  // Rewinds the probe partitions to their first chunk and drops leftover buffers, so that
  // read_chunk does not take old bytes for a part of the chunk.
  for (SpilledPartition& r : probe_spill_->set.partitions) {
    r.current_chunk = 0;
    r.loaded_entries = 0;
    r.pending.reset();
    {
      std::lock_guard g(r.io->mu);
      std::vector<uint8_t>().swap(r.io->buf);
      r.io->filled = 0;
      r.io->last_read = 0;
    }
    // A failed write stays marked, so that reading the partition reports it.
    if (r.io->load() != SpillIOState::Failed) r.io->store(SpillIOState::Idle);
  }
  state_ = HashTableState::GraceProcessing;
  return true;
}

// The group is the range from partition_pos up to but not including group_end. These are positions
// in grace_partitions, while p is a partition index, so it is compared with the entries.
bool GraceState::in_group(size_t p) const {
  for (size_t at = partition_pos; at < group_end && at < grace_partitions.size(); ++at) {
    if (grace_partitions[at] == p) return true;
  }
  return false;
}

// Prepares the current group in phases: NeedBuild chooses it and loads its build partitions,
// NeedProbe opens a probe stream for each, and ProbeReady answers true at once. The phase,
// load_pos and probe_pos survive an io result, so a repeated call resumes there. False means that
// no partitions are left.
HashTable::Step<bool> HashTable::grace_load_partition(HashMetrics& m) {
  if (!grace_) return Err(TolveError::internal("grace state must exist"));
  GraceState& g = *grace_;
  for (;;) {
    if (g.partition_pos >= g.grace_partitions.size()) return false;
    switch (g.phase) {
      case GracePhase::NeedBuild: {
        // True only while no group is chosen. After a wait for a load group_end is already past
        // partition_pos, so the partitions loaded so far are not evicted again.
        if (g.group_end <= g.partition_pos) {
          evict_all_loaded_partitions();
          // A group's partitions, once loaded, fit the budget together, so
          // that its loads evict none of it: each takes its spilled bytes
          // (a record is its row's encoding and a few bytes more, as a
          // loaded row is), a row address per row and its slots, about
          // twice its spilled bytes for small rows. Each partition's probe
          // rows in memory, its largest chunk, count too.
          uint64_t bytes = 0;
          size_t end = g.partition_pos;
          while (end < g.grace_partitions.size()) {
            const size_t p = g.grace_partitions[end];
            const SpilledPartition* rec = spill_->find(p);
            uint64_t probe_bytes = 0;
            if (probe_spill_ && p < probe_spill_->set.buffers.size()) {
              if (const SpilledPartition* pr = probe_spill_->set.find(p)) {
                // A stream holds one chunk at a time, so the largest counts and not the sum:
                // chunks of 10, 30 and 20 count as 30.
                for (const SpillChunk& c : pr->chunks) probe_bytes = std::max(probe_bytes, c.size_bytes);
              }
            }
            uint64_t loaded = 0;
            if (rec) {
              const uint64_t rows = rec->chunk_entries();
              loaded = rec->chunk_bytes() + rows * sizeof(uint32_t) +
                       slots_for(static_cast<size_t>(rows)) * (sizeof(uint32_t) + sizeof(uint16_t));
            }
            const uint64_t b = loaded + probe_bytes;
            // The first partition is taken even if it exceeds the budget alone, or the group would
            // be empty and nothing would advance. With a budget of 100 and needs of 60, 30 and 20,
            // the group is the first two, as the third would make 110.
            if (end > g.partition_pos && bytes + b > config_.mem_budget) break;
            bytes += b;
            ++end;
          }
          g.group_end = end;
          g.load_pos = g.partition_pos;
          g.streams.clear();
          g.stepped = SIZE_MAX;
        }
        for (; g.load_pos < g.group_end; ++g.load_pos) {
          auto r = QTRY(load_spilled_partition(g.grace_partitions[g.load_pos], m));
          if (r.is_io()) return io::IOResult<bool>::io(std::move(r.completions().single));
        }
        g.streams.clear();
        g.stepped = SIZE_MAX;
        g.probe_pos = g.partition_pos;
        g.phase = GracePhase::NeedProbe;
        break;
      }
      case GracePhase::NeedProbe: {
        for (; g.probe_pos < g.group_end; ++g.probe_pos) {
          const size_t p = g.grace_partitions[g.probe_pos];
          // Stream i belongs to the partition at partition_pos + i. The size test keeps a call
          // repeated after a wait from adding a second stream for the same one.
          if (g.streams.size() <= g.probe_pos - g.partition_pos) g.streams.emplace_back().partition = p;
          GraceProbeStream& s = g.streams.back();
          if (!probe_spill_) continue;
          if (p >= probe_spill_->set.buffers.size()) {
            return Err(TolveError::internal(fmt::format("grace partition {} beyond the probe buffers", p)));
          }
          const PartitionBuffer& b = probe_spill_->set.buffers[p];
          const SpilledPartition* rec = probe_spill_->set.find(p);
          // Either the buffer or the chunks hold the rows, not both, because grace_init wrote out
          // the remainders of partitions that had a record.
          if (!b.empty()) {
            // Read in place: the buffers stay put through the grace phase.
            s.in_memory = true;
            s.bytes = b.records;
            s.pos = 0;
            s.chunk_rows = b.record_count;
            s.rows_read = 0;
            QTRY_VOID(s.step());
          } else if (rec && !rec->chunks.empty()) {
            // Reads the first chunk only; grace_next_probe fetches the later ones as the stream
            // runs dry.
            auto r = QTRY(grace_load_next_probe_chunk(p, s, &m));
            if (r.is_io()) return io::IOResult<bool>::io(std::move(r.completions().single));
          }
          StatementMetrics::inc(m.hash_grace_partitions);
        }
        g.phase = GracePhase::ProbeReady;
        return true;
      }
      case GracePhase::ProbeReady: return true;
    }
  }
}

// Only false is a firm answer; true may also mean that it cannot be told here. For a single
// integer key the match is left in grace_hit_, which spares probe_partition_integer the same walk.
bool HashTable::has_resident_match(std::span<const ValueRef> keys, size_t p, uint32_t hash) {
  if (!spill_) return true;
  const SpilledPartition* rec = spill_->find(p);
  if (!rec || !rec->resident()) return true;  // not decidable here: let the probe decide
  const HashBuckets& b = rec->buckets;
  const bool one_integer = keys.size() == 1 && keys[0].is_integer();
  const uint32_t first = b.first(hash);
  for (uint32_t k = first; k != HashBuckets::kNone; k = b.next(k)) {
    if (one_integer ? b.matches_integer(k, keys[0].as_integer(), config_.collations)
                    : b.matches(k, keys, config_.collations)) {
      if (one_integer) grace_hit_ = GraceHit{true, keys[0].as_integer(), p, first, k};
      return true;
    }
  }
  return false;
}

// Merges the group's streams by rowid, so that rows come out in ascending order across partitions
// as long as each stream is ascending. The row returned refers to the stream's bytes and to
// vectors the next call reuses, so it is valid only until then. Null means that the group's probe
// rows are used up and grace_advance_partition is due.
HashTable::Step<const GraceRow*> HashTable::grace_next_probe(HashMetrics& m, bool skip_unmatched) {
  if (!grace_) return Err(TolveError::internal("grace state must exist"));
  GraceState& g = *grace_;
  for (;;) {
    // A stream run dry reads its partition's next chunk first. Only the
    // one stepped last can have, once every stream has been looked at.
    if (probe_spill_) {
      const size_t from = g.stepped == SIZE_MAX ? 0 : g.stepped;
      const size_t to = g.stepped == SIZE_MAX ? g.streams.size() : std::min(g.stepped + 1, g.streams.size());
      for (size_t at = from; at < to; ++at) {
        GraceProbeStream& s = g.streams[at];
        // A loop, since a chunk may turn out to hold no rows.
        while (!s.has_head() && !s.in_memory) {
          const SpilledPartition* rec = probe_spill_->set.find(s.partition);
          if (!rec || rec->current_chunk >= rec->chunks.size()) break;
          auto r = QTRY(grace_load_next_probe_chunk(s.partition, s, &m));
          if (r.is_io()) return io::IOResult<const GraceRow*>::io(std::move(r.completions().single));
        }
      }
    }
    GraceProbeStream* best = nullptr;
    for (GraceProbeStream& s : g.streams) {
      // Heads at rowids 12, 5 and 9 give 5; for equal rowids the earlier stream wins.
      if (s.has_head() && (!best || s.head_rowid < best->head_rowid)) best = &s;
    }
    // A hit belongs to the row handed out before; has_resident_match sets a new one below if it
    // finds it.
    grace_hit_.valid = false;
    if (!best) return nullptr;
    // The values stay in the stream's bytes, which the next step leaves in
    // place: only a new chunk, read at the next call, replaces them.
    // The stream's vectors trade places with the ones handed out last,
    // which its step then fills.
    g.row.rowid = best->head_rowid;
    std::swap(g.keys, best->head_keys);
    std::swap(g.carried, best->head_carried);
    g.row.keys = g.keys;
    g.row.carried = g.carried;
    // Partition and hash are taken before step(), which overwrites the head with the next record.
    const size_t p = best->partition;
    const uint32_t hash = best->head_hash;
    // Kept so that the next call refills this stream if the step below runs it dry.
    g.stepped = static_cast<size_t>(best - g.streams.data());
    QTRY_VOID(best->step());
    // A row the loaded partitions have no partner for would cost the
    // caller a seek back into its table for nothing.
    if (!skip_unmatched || has_resident_match(g.keys, p, hash)) return &g.row;
  }
}

// Gives up the current group and moves to the partition behind it, by at least one even if no
// group was formed. The loaded rows go, so the group's unmatched scan must be finished first.
// False means that this was the last group.
Result<bool> HashTable::grace_advance_partition() {
  grace_hit_ = {};
  evict_all_loaded_partitions();
  if (!grace_) return Err(TolveError::internal("grace state must exist"));
  GraceState& g = *grace_;
  g.partition_pos = std::max(g.group_end, g.partition_pos + 1);
  g.streams.clear();
  g.stepped = SIZE_MAX;
  g.phase = GracePhase::NeedBuild;
  return g.partition_pos < g.grace_partitions.size();
}

// Returns true when the keys were new and are now stored, false for a duplicate. The duplicate
// checks and the making of room come before the insert, so a call that ends in io has not stored
// the keys and must be repeated with the same ones.
HashTable::Step<bool> HashTable::insert_distinct(std::span<const Value> keys, HashMetrics& m) {
  if (state_ != HashTableState::Building && state_ != HashTableState::Spilled) {
    return Err(TolveError::internal(
        fmt::format("Cannot insert_distinct into hash table in unexpected state | state={}", debug(state_))));
  }
  distinct_ = true;
  const uint64_t h = hash_of(keys);
  uint64_t size = 16;
  for (const Value& v : keys) size += accounted_value_size(v.as_ref());
  if (!spill_) {
    for (uint32_t k = buckets_.first(h); k != HashBuckets::kNone; k = buckets_.next(k)) {
      if (buckets_.matches(k, keys, h, config_.collations, true)) return false;
    }
    // A row that fills the budget exactly still stays in memory. The first one beyond it sets off
    // the spill and then takes the partitioned path below.
    if (mem_used_ + size <= config_.mem_budget) {
      add_to_buckets(h, 0, keys, {});
      mem_used_ += size;
      row_count_ += 1;
      return true;
    }
    QTRY_VOID(first_spill(size));
  }
  const size_t p = spill_->partition_index(h);
  // Rows of a partition can lie in its write buffer as well as in its record, so both are searched
  // before the keys count as new.
  const HashBuckets& buffered = spill_->buffers[p].rows;
  for (uint32_t k = buffered.first(h); k != HashBuckets::kNone; k = buffered.next(k)) {
    if (buffered.matches(k, keys, h, config_.collations, true)) return false;
  }
  if (SpilledPartition* rec = spill_->find(p)) {
    if (!rec->resident()) {
      auto r = QTRY(load_spilled_partition(p, m));
      if (r.is_io()) return io::IOResult<bool>::io(std::move(r.completions().single));
      rec = spill_->find(p);
    }
    for (uint32_t k = rec->buckets.first(h); k != HashBuckets::kNone; k = rec->buckets.next(k)) {
      if (rec->buckets.matches(k, keys, h, config_.collations, true)) return false;
    }
  }
  // Comes after the searches, so that a duplicate does not cause a write.
  auto r = QTRY(spill_partitions_for_entry(size, m));
  if (r.is_io() && !r.completions().single.finished()) {
    return io::IOResult<bool>::io(std::move(r.completions().single));
  }
  spill_->buffers[p].insert(h, 0, keys, {}, size, true);
  mem_used_ += size;
  row_count_ += 1;
  return true;
}

// Adds to the in-memory table but never spills: Full leaves a row to the caller, which cannot take
// it as proof that the keys are new once the resident rows are released.
Result<HashTable::DistinctFit> HashTable::insert_distinct_resident(std::span<const Value> keys) {
  if (state_ != HashTableState::Building || spill_) {
    return Err(TolveError::internal(fmt::format(
        "Cannot insert_distinct_resident into hash table in unexpected state | state={}", debug(state_))));
  }
  if (resident_released_) return DistinctFit::Full;
  distinct_ = true;
  const uint64_t h = hash_of(keys);
  for (uint32_t k = buckets_.first(h); k != HashBuckets::kNone; k = buckets_.next(k)) {
    if (buckets_.matches(k, keys, h, config_.collations, true)) return DistinctFit::Duplicate;
  }
  // Tested after the walk, so that duplicates of resident rows are still recognized in a full
  // table.
  if (resident_full_) return DistinctFit::Full;
  uint64_t size = 16;
  for (const Value& v : keys) size += accounted_value_size(v.as_ref());
  if (mem_used_ + size > config_.mem_budget) {
    // Stays set for later keys, even smaller ones. With a budget of 100 and 70 used, a key of 40
    // sets it, and a later new key of 20 gets Full too although it would fit.
    resident_full_ = true;
    return DistinctFit::Full;
  }
  add_to_buckets(h, 0, keys, {});
  mem_used_ += size;
  row_count_ += 1;
  return DistinctFit::Added;
}


// Takes ownership; an overflow set earlier is destroyed.
void HashTable::set_distinct_overflow(std::unique_ptr<DistinctOverflow> o) { overflow_ = std::move(o); }

}  // namespace quarn_core::vdbe
