/*
 * Finds the new MIN and MAX of groups after a batch, visiting only the extremes the batch could
 * have moved. The RecomputeMinMax constructor turns the deltas into a list of triples; process
 * then runs one ScanState per triple and writes the answer into the group's state. A wait for I/O
 * returns from the middle of the work, so progress lives in members (pos_, scan_, phase_, step_)
 * rather than in locals.
 */
#include "quarn_core/incremental/min_max_recompute.h"

#include <set>

#include "quarn_core/incremental/operator_state.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::incremental {

namespace {

Value hash_blob(const Hash128& h) { return Value::blob(std::span<const uint8_t>(h.uuid.data(), h.uuid.size())); }

// True when `a` is a better extreme than `b`.
bool better(const Value& a, const Value& b, bool is_min) { return is_min ? (a <=> b) < 0 : (a <=> b) > 0; }

}  // namespace

Hash128 group_identity(bool grouped, const std::string& key_text) {
  return grouped ? uuid_v5_dns(key_text) : Hash128{};
}

ScanState::ScanState(std::optional<Value> candidate, int64_t storage_id, Hash128 zset,
                     const ValueWeights* group_values, uint32_t column, bool is_min)
    : candidate_(std::move(candidate)),
      storage_id_(storage_id),
      zset_(zset),
      group_values_(group_values),
      column_(column),
      is_min_(is_min) {}

// Sums over all SQL-equal forms of the value, as the map may hold 1 and 1.0 under separate keys.
// The flag tells a value the batch never mentions, {0, false}, from one whose changes cancel, such
// as 1 at +1 and 1.0 at -1, {0, true}.
std::pair<int64_t, bool> ScanState::batch_weight(const Value& v) const {
  int64_t net = 0;
  bool touched = false;
  if (!group_values_) return {0, false};
  for (const auto& [key, w] : *group_values_) {
    if (key.first != column_ || key.second.values().empty() || key.second.values().front() != v) continue;
    add_wrapping(net, w);
    touched = true;
  }
  return {net, touched};
}

// Callers pass a stored value only once it is known to survive the batch, since its weight is not
// checked here. With 5 stored and 3 and 7 added, MIN gives 3 and MAX gives 7.
std::optional<Value> ScanState::best_with_added(const std::optional<Value>& stored) const {
  std::optional<Value> best;
  if (stored && !stored->is_null()) best = stored;
  if (!group_values_) return best;
  for (const auto& [key, w] : *group_values_) {
    if (key.first != column_ || w <= 0 || key.second.values().empty()) continue;
    const Value& v = key.second.values().front();
    if (v.is_null()) continue;
    // Net over the value's SQL-equal forms: 1 added and 1.0 deleted add
    // nothing new.
    if (batch_weight(v).first <= 0) continue;
    if (!best || better(v, *best, is_min_)) best = v;
  }
  return best;
}

io::IOStep<std::optional<Value>> ScanState::find_new_value(DbspStateCursors c) {
  using Out = io::IOResult<std::optional<Value>>;
  for (;;) {
    switch (phase_) {
      case Phase::CheckCandidate: {
        if (candidate_ && !candidate_->is_null()) {
          const auto [net, touched] = batch_weight(*candidate_);
          // A value the batch does not touch, or leaves with a positive net, survives without a
          // read of its stored weight.
          if (touched && net <= 0) {
            // Removed in the batch: it stays while stored copies remain.
            phase_ = Phase::ReadWeight;
            lookup_.emplace();
            break;
          }
        } else if (candidate_) {
          // A NULL stored value is never an extreme: walk past it.
          phase_ = Phase::FetchNextCandidate;
          step_ = 0;
          break;
        }
        result_ = best_with_added(candidate_);
        phase_ = Phase::Done;
        break;
      }
      case Phase::ReadWeight: {
        const std::vector<Value> key = {Value::integer(storage_id_), hash_blob(zset_), *candidate_};
        const std::optional<StoredStateRow> row = QTRY_IO(lookup_->find(c, key));
        // The lookup lives in a member so that a wait inside find can resume it; it is dropped
        // only once the answer is in hand.
        lookup_.reset();
        // A missing row counts as weight 0. Stored weight 2 with a net of -1 leaves 1 and keeps
        // the candidate; stored weight 1 leaves 0 and starts the walk.
        int64_t remaining = row ? row->weight : 0;
        add_wrapping(remaining, batch_weight(*candidate_).first);
        if (remaining > 0) {
          result_ = best_with_added(candidate_);
          phase_ = Phase::Done;
        } else {
          phase_ = Phase::FetchNextCandidate;
          step_ = 0;
        }
        break;
      }
      case Phase::FetchNextCandidate: {
        if (!c.index) return Err(TolveError::internal("MIN/MAX recomputation needs the state index cursor"));
        // step_ records which cursor call comes next, so a resumed call repeats neither a finished
        // seek nor a finished move.
        if (step_ == 0) {
          const std::vector<Value> key = {Value::integer(storage_id_), hash_blob(zset_), *candidate_};
          seek_key_ = QTRY(ImmutableRecord::from_values(key));
          step_ = 1;
        }
        if (step_ == 1) {
          const SeekResult r =
              QTRY_IO(c.index->seek(SeekKey::index_key(*seek_key_), is_min_ ? SeekOp::gt() : SeekOp::lt()));
          if (r == SeekResult::NotFound) {
            candidate_.reset();
            phase_ = Phase::CheckCandidate;
            break;
          }
          // After TryAdvance the cursor still has to move once in the walk's direction before its
          // record is taken as the next value.
          step_ = r == SeekResult::TryAdvance ? 2 : 3;
        }
        if (step_ == 2) {
          if (is_min_) {
            QTRY_IO(c.index->next());
          } else {
            QTRY_IO(c.index->prev());
          }
          step_ = 3;
        }
        std::optional<Value> next;
        if (c.index->has_record()) {
          const ImmutableRecord* entry = QTRY_IO(c.index->record());
          if (!entry) return Err(TolveError::internal("Record found on the cursor, but could not be read"));
          const std::vector<Value> values = QTRY(record::values_owned(entry->get_payload()));
          // The index also holds other groups and stores, so the neighbouring entry may belong to
          // one of them. The size test comes before std::equal, which reads 16 bytes from the
          // blob.
          const bool same_group = values.size() >= 3 && values[0].is_integer() &&
                                  values[0].as_integer() == storage_id_ && values[1].is_blob() &&
                                  values[1].as_blob().size() == 16 &&
                                  std::equal(zset_.uuid.begin(), zset_.uuid.end(), values[1].as_blob().begin());
          if (same_group) next = values[2];
        }
        candidate_ = std::move(next);
        // The next stored value may have been deleted by the same batch, so it is checked like the
        // first. With 1, 2 and 3 stored once each and 1 and 2 deleted, MIN walks from 1 to 2 to 3
        // and stops there.
        phase_ = Phase::CheckCandidate;
        if (!candidate_) {
          // The walk left the group: only the batch's values remain.
          result_ = best_with_added(std::nullopt);
          phase_ = Phase::Done;
        }
        break;
      }
      case Phase::Done: return Out::done(result_);
    }
  }
}

RecomputeMinMax::RecomputeMinMax(MinMaxDeltas deltas, const std::map<std::string, AggregateState>& existing,
                                 const std::map<uint32_t, AggColumnInfo>& columns)
    : deltas_(std::move(deltas)) {
  // A set, because several changes in a group can ask for the same triple, which needs just one
  // scan.
  std::set<std::tuple<std::string, uint32_t, bool>> todo;
  for (const auto& [group, values] : deltas_) {
    const auto g = existing.find(group);
    for (const auto& [key, w] : values) {
      const auto info = columns.find(key.first);
      if (info == columns.end() || w == 0 || key.second.values().empty()) continue;
      const Value& v = key.second.values().front();
      if (w > 0) {
        if (info->second.has_min) todo.emplace(group, key.first, true);
        if (info->second.has_max) todo.emplace(group, key.first, false);
        continue;
      }
      if (g == existing.end()) continue;
      // Removing a value other than the extreme changes nothing.
      if (info->second.has_min) {
        auto m = g->second.mins.find(key.first);
        if (m != g->second.mins.end() && m->second == v) todo.emplace(group, key.first, true);
      }
      if (info->second.has_max) {
        auto m = g->second.maxs.find(key.first);
        if (m != g->second.maxs.end() && m->second == v) todo.emplace(group, key.first, false);
      }
    }
  }
  todo_.assign(todo.begin(), todo.end());
}

io::IOStep<io::Unit> RecomputeMinMax::process(std::map<std::string, AggregateState>& existing, int64_t operator_id,
                                              bool grouped, const std::map<uint32_t, AggColumnInfo>& columns,
                                              DbspStateCursors cursors) {
  while (pos_ < todo_.size()) {
    const auto& [group, column, is_min] = todo_[pos_];
    if (!scan_) {
      const auto info = columns.find(column);
      if (info == columns.end()) return Err(TolveError::internal("Column should exist in column_min_max map"));
      const int64_t sid = QTRY(storage_id(operator_id, info->second.index, StateKind::MinMax));
      std::optional<Value> first;
      if (auto g = existing.find(group); g != existing.end()) {
        const auto& m = is_min ? g->second.mins : g->second.maxs;
        if (auto e = m.find(column); e != m.end()) first = e->second;
      }
      // The scan keeps a pointer into deltas_, which does not change after construction.
      const auto d = deltas_.find(group);
      scan_.emplace(std::move(first), sid, group_identity(grouped, group), d == deltas_.end() ? nullptr : &d->second,
                    column, is_min);
    }
    std::optional<Value> v = QTRY_IO(scan_->find_new_value(cursors));
    // Reached only with a finished result; a wait returns earlier and leaves scan_ and pos_ as
    // they are for the next call.
    scan_.reset();
    auto& m = is_min ? existing[group].mins : existing[group].maxs;
    if (v) {
      m.insert_or_assign(column, std::move(*v));
    } else {
      m.erase(column);
    }
    ++pos_;
  }
  return io::io_done();
}

}  // namespace quarn_core::incremental
