/*
 * Evaluates and commits the aggregate operator of an incremental view over stored state.
 * eval_internal turns the input delta into an AggregateEvalState, whose process_delta fetches
 * group states, then DISTINCT weights, then recomputes MIN and MAX, and finally calls the merge.
 * eval returns just the resulting delta, while commit runs the same evaluation, derives the state
 * rows from it in state_writes and persists them one at a time. Storage access may stop with
 * pending I/O; the caller then calls again with the same state, and the saved phase and index pick
 * the work up where it stopped.
 */
#include "quarn_core/incremental/aggregate_operator.h"

#include <algorithm>

#include "quarn_core/incremental/operator_state.h"

namespace quarn_core::incremental {

namespace {

using Kind = AggregateFunction::Kind;
using Out = io::IOResult<AggregateOutput>;

Value hash_blob(const Hash128& h) { return Value::blob(std::span<const uint8_t>(h.uuid.data(), h.uuid.size())); }

// Fills the third key column of a group's state row, the place where DISTINCT rows hold a value
// hash and MIN/MAX rows the value.
Value zero_blob() { return Value::blob(std::vector<uint8_t>(16, 0)); }

// Order matters as well as content, since entries are compared pairwise. commit uses this to tell
// a resumed call from a new batch.
bool same_changes(const Delta& a, const Delta& b) {
  if (a.changes.size() != b.changes.size()) return false;
  for (size_t i = 0; i < a.changes.size(); ++i) {
    if (a.changes[i].second != b.changes[i].second || !(a.changes[i].first == b.changes[i].first)) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<AggregateOperator>> AggregateOperator::create(int64_t operator_id, std::vector<size_t> group_by,
                                                                     std::vector<AggregateFunction> aggregates,
                                                                     std::vector<std::string> input_column_names,
                                                                     std::vector<CollationSeq> column_collations) {
  auto collation = [&](size_t c) {
    return c < column_collations.size() ? column_collations[c] : CollationSeq::binary();
  };
  std::unique_ptr<AggregateOperator> op(new AggregateOperator());
  op->operator_id_ = operator_id;
  for (size_t c : group_by) {
    const CollationSeq seq = collation(c);
    if (seq.kind == CollationSeq::Kind::Custom) {
      return Err(TolveError::parse(
          "GROUP BY and DISTINCT over a column with a custom collation are not supported in incremental views"));
    }
    op->shape_.group_collations.push_back(seq);
  }
  for (const AggregateFunction& a : aggregates) {
    // These kinds keep stored entries per value or per hash, with no collation applied, so under
    // NOCASE 'a' and 'A' would count as two values.
    const bool keyed = a.kind == Kind::Min || a.kind == Kind::Max || a.is_distinct();
    const CollationSeq seq = collation(a.column);
    if (keyed && seq.kind != CollationSeq::Kind::Binary && seq.kind != CollationSeq::Kind::Unset) {
      return Err(TolveError::parse(
          "MIN, MAX and DISTINCT aggregates over a column whose collation is not BINARY are not supported in "
          "incremental views"));
    }
  }
  // MIN and MAX over one column share its storage index, numbered in the
  // order the columns first appear.
  uint32_t next_index = 0;
  for (const AggregateFunction& a : aggregates) {
    if (a.kind != Kind::Min && a.kind != Kind::Max) continue;
    // MIN(c3), MAX(c3), MIN(c5) give column 3 index 0 with both flags and column 5 index 1: a
    // repeated column finds its entry and leaves next_index alone.
    auto [it, added] = op->column_min_max_.try_emplace(a.column, AggColumnInfo{next_index, false, false});
    if (added) ++next_index;
    (a.kind == Kind::Min ? it->second.has_min : it->second.has_max) = true;
  }
  op->shape_.group_by = std::move(group_by);
  op->shape_.aggregates = std::move(aggregates);
  // Has to follow the move of the aggregates into the shape, which it reads.
  op->distinct_columns_ = op->shape_.distinct_columns();
  op->input_column_names_ = std::move(input_column_names);
  return op;
}

std::string AggregateOperator::debug() const {
  std::string out = "AggregateOperator { operator_id: " + std::to_string(operator_id_) + ", group_by: [";
  for (size_t i = 0; i < shape_.group_by.size(); ++i) out += (i ? ", " : "") + std::to_string(shape_.group_by[i]);
  out += "], aggregates: [";
  for (size_t i = 0; i < shape_.aggregates.size(); ++i) out += (i ? ", " : "") + shape_.aggregates[i].debug();
  return out + "] }";
}

// The row a view without GROUP BY shows over no input; grouped and plain DISTINCT views start with
// none.
Delta AggregateOperator::empty_row() const {
  Delta out;
  if (!grouped() && !is_distinct_only()) out.insert(HashableRow(0, AggregateState{}.to_values(shape_.aggregates)), 1);
  return out;
}

// Nets the batch's weights per group, column and value. NULLs are left out, and a value added and
// removed in one batch stays as an entry of weight 0, which state_writes skips.
MinMaxDeltas AggregateOperator::extract_min_max_deltas(const Delta& delta) const {
  MinMaxDeltas out;
  if (column_min_max_.empty()) return out;
  for (const auto& [row, w] : delta.changes) {
    const auto& values = row.values();
    ValueWeights* group = nullptr;
    for (const AggregateFunction& a : shape_.aggregates) {
      if (a.kind != Kind::Min && a.kind != Kind::Max) continue;
      if (a.column >= values.size() || values[a.column].is_null()) continue;
      // Looked up at the first non-NULL MIN/MAX value, so a row of NULLs makes no group entry and
      // the key text is built at most once per row.
      if (!group) group = &out[shape_.key_text(shape_.group_key(values))];
      add_wrapping((*group)[{a.column, HashableRow(0, {values[a.column]})}], w);
    }
  }
  return out;
}

MinMaxDeltas AggregateOperator::extract_distinct_deltas(const Delta& delta) const {
  MinMaxDeltas out;
  if (distinct_columns_.empty() && !is_distinct_only()) return out;
  for (const auto& [row, w] : delta.changes) {
    const auto& values = row.values();
    const std::string text = shape_.key_text(shape_.group_key(values));
    if (is_distinct_only()) {
      // For plain DISTINCT the whole key text is the one tracked value, filed under column 0, so
      // its weight is the net weight of the group's input rows.
      add_wrapping(out[text][{0u, distinct_value_row(0, Value::text(text))}], w);
      continue;
    }
    for (uint32_t c : distinct_columns_) {
      if (c >= values.size() || values[c].is_null()) continue;
      add_wrapping(out[text][{c, distinct_value_row(c, values[c])}], w);
    }
  }
  return out;
}

// Lists each DISTINCT value to look up once, however many rows carry it. It reads `stored`, so it
// must run after the groups have been fetched.
void AggregateEvalState::plan_distinct_fetches(const AggregateOperator& op) {
  std::set<std::tuple<std::string, uint32_t, Hash128>> seen;
  auto add = [&](const std::string& group, uint32_t column, HashableRow row) {
    if (seen.emplace(group, column, row.cached_hash()).second) {
      distinct_fetches.push_back(DistinctFetch{group, column, std::move(row)});
    }
  };
  const AggregateShape& shape = op.shape();
  for (const auto& [row, w] : delta.changes) {
    const auto& values = row.values();
    const std::string text = shape.key_text(shape.group_key(values));
    if (op.is_distinct_only()) {
      add(text, 0, distinct_value_row(0, Value::text(text)));
      continue;
    }
    // A group with no stored state has no stored DISTINCT value either.
    if (!stored.contains(text)) continue;
    for (uint32_t c : op.distinct_columns()) {
      if (c >= values.size() || values[c].is_null()) continue;
      // Each form is fetched because the merge looks for the first one present: an incoming 1
      // needs the weight of a stored 1.0 too.
      for (HashableRow& form : distinct_value_rows(c, values[c])) add(text, c, std::move(form));
    }
  }
}

// Runs the phases in order and may be called repeatedly. When a lookup is waiting for I/O, the
// call returns with phase, current_idx and lookup kept, so groups and values already fetched are
// not read again.
io::IOStep<AggregateOutput> AggregateEvalState::process_delta(const AggregateOperator& op, DbspStateCursors c) {
  const AggregateShape& shape = op.shape();
  for (;;) {
    switch (phase) {
      case Phase::FetchGroups: {
        while (current_idx < groups_to_read.size()) {
          const std::string& text = groups_to_read[current_idx].first;
          if (op.is_distinct_only()) {
            // Plain DISTINCT reads no group state row; its count is built from the value weights
            // in the next phase.
            existing_groups[text] = AggregateState{};
            ++current_idx;
            continue;
          }
          // A lookup still set here was interrupted by I/O and is continued, not restarted. It is
          // cleared once it has answered, so the next key gets a fresh one.
          if (!lookup) lookup.emplace();
          const std::vector<Value> key = {Value::integer(op.operator_id() << 16),
                                          hash_blob(group_identity(op.grouped(), text)), zero_blob()};
          const std::optional<StoredStateRow> row = QTRY_IO(lookup->find(c, key));
          lookup.reset();
          if (row && !row->value.is_null() && !row->value.is_blob()) {
            return Err(TolveError::parse("Value in aggregator not blob or null"));
          }
          // Noted even if the decoded state is dropped below, because state_writes uses it to
          // choose between rewriting the row and creating it.
          if (row && row->value.is_blob()) stored.insert(text);
          std::optional<std::pair<AggregateState, std::vector<Value>>> decoded;
          if (row && row->value.is_blob()) decoded = QTRY(AggregateState::from_blob(row->value.as_blob()));
          // A grouped state without rows (never written so: its row goes
          // with its last row) has no view row to retract.
          if (decoded && op.grouped() && decoded->first.count <= 0) decoded.reset();
          if (decoded) {
            auto& [state, group_values] = *decoded;
            // The old view row is rebuilt as group values followed by aggregates. to_values must
            // run before the state is moved into existing_groups.
            std::vector<Value> old = std::move(group_values);
            for (Value& v : state.to_values(shape.aggregates)) old.push_back(std::move(v));
            old_values[text] = std::move(old);
            existing_groups[text] = std::move(state);
            pre_existing_groups.insert(text);
          } else if (!op.grouped() && !stored.contains(text)) {
            // Nothing stored yet: the view holds the row of no input.
            old_values[text] = AggregateState{}.to_values(shape.aggregates);
          }
          ++current_idx;
        }
        plan_distinct_fetches(op);
        current_idx = 0;
        phase = Phase::FetchDistinct;
        break;
      }
      case Phase::FetchDistinct: {
        while (current_idx < distinct_fetches.size()) {
          const DistinctFetch& f = distinct_fetches[current_idx];
          if (!lookup) lookup.emplace();
          const int64_t sid = QTRY(storage_id(op.operator_id(), f.column, StateKind::Distinct));
          const std::vector<Value> key = {Value::integer(sid), hash_blob(group_identity(op.grouped(), f.group)),
                                          hash_blob(f.row.cached_hash())};
          const std::optional<StoredStateRow> row = QTRY_IO(lookup->find(c, key));
          lookup.reset();
          if (row) {
            // A value without a stored row gets no entry, which the merge reads as weight 0.
            existing_groups[f.group].distinct_value_weights[{f.column, f.row}] = row->weight;
            // SELECT DISTINCT keeps the row its view shows in the value.
            if (op.is_distinct_only() && row->value.is_blob()) {
              auto [ignored, shown] = QTRY(AggregateState::from_blob(row->value.as_blob()));
              if (shown.size() == shape.group_by.size()) old_values[f.group] = std::move(shown);
            }
          }
          ++current_idx;
        }
        if (op.is_distinct_only()) {
          for (auto& [text, s] : existing_groups) {
            // With no stored count to load, the group's count is the sum of its stored weights,
            // and the merge then adds the batch. A stored weight of 2 and a delta of -2 end at 0,
            // which retracts the row.
            s.count = 0;
            bool present = false;
            for (const auto& [k, w] : s.distinct_value_weights) {
              add_wrapping(s.count, w);
              present = present || w >= 1;
            }
            if (present) pre_existing_groups.insert(text);
          }
        }
        if (!op.column_min_max().empty()) {
          recompute.emplace(op.extract_min_max_deltas(delta), existing_groups, op.column_min_max());
        }
        phase = Phase::RecomputeMinMax;
        break;
      }
      case Phase::RecomputeMinMax: {
        if (recompute) {
          // Has to finish before the merge, whose new rows take MIN and MAX from these states.
          QTRY_IO(recompute->process(existing_groups, op.operator_id(), op.grouped(), op.column_min_max(), c));
        }
        output.merged =
            QTRY(merge_delta_with_existing(shape, delta, existing_groups, old_values, pre_existing_groups));
        if (op.is_distinct_only()) {
          // A group that stays keeps the row the view shows (the batch's
          // rows may spell its key another SQL-equal way).
          for (auto& [text, entry] : output.merged.computed) {
            auto old = old_values.find(text);
            if (old != old_values.end() && pre_existing_groups.contains(text)) entry.first = old->second;
          }
        }
        output.stored = stored;
        phase = Phase::Done;
        break;
      }
      case Phase::Done: return Out::done(output);
    }
  }
}

// Starts or continues an evaluation. A non-empty Init is turned into Aggregate once, and that
// state holds the delta and the progress from then on; a resumed call goes straight to
// process_delta.
io::IOStep<AggregateOutput> AggregateOperator::eval_internal(EvalState& state, DbspStateCursors cursors) const {
  if (auto* init = std::get_if<EvalState::Init>(&state.v)) {
    if (!init->deltas.right.empty()) return Err(TolveError::internal("AggregateOperator expects right_delta to be empty"));
    if (init->deltas.left.empty()) {
      state.v = EvalState::Done{};
      return Out::done(AggregateOutput{});
    }
    auto work = std::make_shared<AggregateEvalState>();
    std::map<std::string, std::vector<Value>> keys;
    for (const auto& [row, w] : init->deltas.left.changes) {
      std::vector<Value> key = shape_.group_key(row.values());
      std::string text = shape_.key_text(key);
      // The map leaves one entry per group, so a group with ten changed rows is fetched once.
      keys.insert_or_assign(std::move(text), std::move(key));
    }
    work->groups_to_read.assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    work->delta = std::move(init->deltas.left);
    state.v = EvalState::Aggregate{std::move(work)};
  }
  if (auto* agg = std::get_if<EvalState::Aggregate>(&state.v)) return agg->state->process_delta(*this, cursors);
  if (std::holds_alternative<EvalState::Uninitialized>(state.v)) {
    return Err(TolveError::internal("Cannot eval AggregateOperator with Uninitialized state"));
  }
  if (std::holds_alternative<EvalState::Join>(state.v)) {
    return Err(TolveError::internal("Join state should not appear in aggregate operator"));
  }
  return Err(TolveError::internal("unreachable state! should have returned"));
}

// Computes the view's changes without writing any state; commit is what persists it.
io::IOStep<Delta> AggregateOperator::eval(EvalState& state, DbspStateCursors& cursors) {
  AggregateOutput out = QTRY_IO(eval_internal(state, cursors));
  return io::IOResult<Delta>::done(std::move(out.merged.output));
}

// Turns an evaluation into storage writes, each with a key, the full record and a weight change.
// Group, MIN/MAX and DISTINCT rows share one key layout: a storage id, the group identity and a
// third column that tells the rows of a group apart.
Result<std::vector<AggregateOperator::PendingWrite>> AggregateOperator::state_writes(const Delta& input,
                                                                                    const AggregateOutput& out) const {
  std::vector<PendingWrite> writes;
  if (!is_distinct_only()) {
    for (const auto& [text, entry] : out.merged.computed) {
      const auto& [group_values, state] = entry;
      const bool stored = out.stored.contains(text);
      // The row's weight stays 1 while it exists: rewritten in place (0),
      // made (+1), or removed once its group is empty (-1); a view
      // without GROUP BY keeps it.
      int64_t weight = 0;
      // A group that came and went within the batch has count 0 and no stored row, so with GROUP
      // BY it falls to the continue and writes nothing.
      if (!grouped() || state.count != 0) {
        weight = stored ? 0 : 1;
      } else if (stored) {
        weight = -1;
      } else {
        continue;
      }
      const std::vector<uint8_t> blob = QTRY(state.to_blob(shape_.aggregates, group_values));
      std::vector<Value> key = {Value::integer(operator_id_ << 16), hash_blob(group_identity(grouped(), text)),
                                zero_blob()};
      std::vector<Value> record = key;
      record.push_back(Value::blob(blob));
      writes.push_back(PendingWrite{std::move(key), std::move(record), weight});
    }
  }
  for (const auto& [text, values] : extract_min_max_deltas(input)) {
    // SQL-equal forms of a value share one stored row: their weights net.
    std::vector<std::tuple<uint32_t, Value, int64_t>> nets;
    for (const auto& [k, w] : values) {
      const Value& v = k.second.values().front();
      // The search goes by SQL equality because the map may hold 1 and 1.0 as separate entries: 1
      // at +1 and 1.0 at -1 net to 0 and write nothing.
      auto same = std::find_if(nets.begin(), nets.end(),
                               [&](const auto& n) { return std::get<0>(n) == k.first && std::get<1>(n) == v; });
      if (same == nets.end()) {
        nets.emplace_back(k.first, v, w);
      } else {
        add_wrapping(std::get<2>(*same), w);
      }
    }
    for (auto& [column, v, w] : nets) {
      if (w == 0) continue;
      const int64_t sid = QTRY(storage_id(operator_id_, column_min_max_.at(column).index, StateKind::MinMax));
      std::vector<Value> key = {Value::integer(sid), hash_blob(group_identity(grouped(), text)), std::move(v)};
      std::vector<Value> record = key;
      // The value is already in the key, so the record's last column is NULL.
      record.push_back(Value());
      writes.push_back(PendingWrite{std::move(key), std::move(record), w});
    }
  }
  const MinMaxDeltas distinct = extract_distinct_deltas(input);
  if (!distinct.empty()) {
    // For DISTINCT aggregates the key and the weight say everything, so their rows carry the blob
    // of an empty state.
    const Value empty = Value::blob(QTRY(AggregateState{}.to_blob({}, {})));
    for (const auto& [text, values] : distinct) {
      Value value = empty;
      if (is_distinct_only()) {
        // The row the view shows for the group, to retract it by later.
        const auto c = out.merged.computed.find(text);
        // For a group that stays, process_delta has already put the shown row back in this entry,
        // so the stored spelling does not drift from the view.
        if (c != out.merged.computed.end()) value = Value::blob(QTRY(AggregateState{}.to_blob({}, c->second.first)));
      }
      for (const auto& [k, w] : values) {
        if (w == 0) continue;
        const int64_t sid = QTRY(storage_id(operator_id_, k.first, StateKind::Distinct));
        std::vector<Value> key = {Value::integer(sid), hash_blob(group_identity(grouped(), text)),
                                  hash_blob(k.second.cached_hash())};
        std::vector<Value> record = key;
        record.push_back(value);
        writes.push_back(PendingWrite{std::move(key), std::move(record), w});
      }
    }
  }
  return writes;
}

// Evaluates the delta, then writes the state, and returns the output once the last write is done.
// On pending I/O the caller must call again with the same deltas; the progress is in commit_.
io::IOStep<Delta> AggregateOperator::commit(DeltaPair& deltas, DbspStateCursors& cursors) {
  if (!deltas.right.empty()) return Err(TolveError::internal("AggregateOperator expects right delta to be empty in commit"));
  CommitState& s = commit_;
  // A commit abandoned midway (its transaction rolled back, its writes
  // with it) is not resumed by the next batch: that one starts afresh.
  if (s.phase != CommitState::Phase::Idle && !same_changes(s.input, deltas.left)) s = CommitState{};
  if (s.phase == CommitState::Phase::Idle) {
    // Copied rather than moved: later calls compare it with deltas.left, and state_writes reads
    // deltas.left once the evaluation ends.
    s.input = deltas.left;
    s.eval = EvalState::init(DeltaPair{deltas.left, Delta{}});
    s.phase = CommitState::Phase::Eval;
  }
  if (s.phase == CommitState::Phase::Eval) {
    auto r = eval_internal(s.eval, cursors);
    if (!r) {
      // A failed commit is rolled back: the next one starts afresh.
      s = CommitState{};
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(r->completions());
    AggregateOutput out = std::move(*r).value();
    // The writes are worked out once and kept. Later calls in Persist go on from current_idx
    // without evaluating again, which would read state that is already partly written.
    auto writes = state_writes(deltas.left, out);
    if (!writes) {
      s = CommitState{};
      return std::unexpected(std::move(writes).error());
    }
    s.writes = std::move(*writes);
    s.output = std::move(out.merged.output);
    s.current_idx = 0;
    s.write_row = WriteRow{};
    s.phase = CommitState::Phase::Persist;
  }
  while (s.current_idx < s.writes.size()) {
    const PendingWrite& w = s.writes[s.current_idx];
    auto r = s.write_row.write_row(cursors, w.key, w.record, w.weight);
    if (!r) {
      s = CommitState{};
      return std::unexpected(std::move(r).error());
    }
    if (r->is_io()) return std::move(r->completions());
    ++s.current_idx;
    s.write_row = WriteRow{};
  }
  // Taken out before the reset on the next line clears it.
  Delta output = std::move(s.output);
  s = CommitState{};
  return io::IOResult<Delta>::done(std::move(output));
}

}  // namespace quarn_core::incremental
