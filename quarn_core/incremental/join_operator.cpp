/*
 * Computes how an inner equi-join's result changes when a batch of weighted row changes arrives on
 * its two inputs, then records the batch in the two stores that later batches read. Commit drives
 * the work: eval consolidates the batch and hands it to process, which joins the changes with each
 * other and with the stored rows, and write_side then adds the changes to the stores. Evaluation
 * must finish before the first write, because its lookups need the stores as they were before the
 * batch. Each step may return on an I/O wait, so positions, keys and partial output live in the
 * evaluation and commit states, and the caller repeats the call with the same arguments.
 */
#include "quarn_core/incremental/join_operator.h"

#include <cmath>
#include <unordered_map>

#include "quarn_core/incremental/aggregate_state.h"

namespace quarn_core::incremental {

namespace {

Value hash_blob(const Hash128& h) { return Value::blob(std::span<const uint8_t>(h.uuid.data(), h.uuid.size())); }

// Order counts: the same changes listed in another order compare as different. Commit uses this to
// tell a resumed batch from a new one.
bool same_changes(const Delta& a, const Delta& b) {
  if (a.changes.size() != b.changes.size()) return false;
  for (size_t i = 0; i < a.changes.size(); ++i) {
    if (a.changes[i].second != b.changes[i].second || !(a.changes[i].first == b.changes[i].first)) return false;
  }
  return true;
}

// An integral real within the 64-bit range stands for the integer it
// equals, so that 1 and 1.0 (and -0.0 and 0) find each other's rows.
Value hash_form(const Value& v) {
  if (!v.is_float()) return v;
  const double d = v.as_float();
  // The upper bound is exclusive because 2^63 does not fit an int64_t and casting it would be
  // undefined, while -2^63 fits exactly. NaN fails both comparisons and keeps its form. So 2.0
  // becomes 2, and 2.5 stays a real.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
    return Value::integer(static_cast<int64_t>(d));
  }
  return v;
}

}  // namespace

// Rows are identified by their cached hash, and `at` maps that hash to the row's position in
// `out`. For example r +1, s +1, r -1 leaves only s +1.
Delta consolidate(const Delta& delta) {
  Delta out;
  std::unordered_map<Hash128, size_t, Hash128Hasher> at;
  for (const auto& [row, w] : delta.changes) {
    // The size is taken before the append, so it is the index the new entry is about to get.
    auto [it, added] = at.try_emplace(row.cached_hash(), out.changes.size());
    if (added) {
      out.changes.emplace_back(row, w);
    } else {
      add_wrapping(out.changes[it->second].second, w);
    }
  }
  // Zero weights are dropped only after the loop: erasing earlier would shift the positions held
  // in `at`, and a row that nets to 0 midway may still gain weight from a later change.
  std::erase_if(out.changes, [](const auto& c) { return c.second == 0; });
  return out;
}

// Refuses what the evaluation cannot handle before anything is built, so a JoinOperator that
// exists is an inner join with key lists of equal length.
Result<std::unique_ptr<JoinOperator>> JoinOperator::create(int64_t operator_id, JoinType join_type,
                                                           std::vector<size_t> left_key_indices,
                                                           std::vector<size_t> right_key_indices,
                                                           std::vector<std::string> left_columns,
                                                           std::vector<std::string> right_columns,
                                                           std::vector<KeyConversion> conversions) {
  switch (join_type) {
    case JoinType::Inner: break;
    case JoinType::Left:
      return Err(TolveError::parse("LEFT OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Right:
      return Err(TolveError::parse("RIGHT OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Full:
      return Err(TolveError::parse("FULL OUTER JOIN is not yet supported in incremental views"));
    case JoinType::Cross:
      return Err(TolveError::parse("CROSS JOIN is not yet supported in incremental views"));
  }
  if (left_key_indices.size() != right_key_indices.size()) {
    return Err(TolveError::internal("join key lists of different lengths"));
  }
  std::unique_ptr<JoinOperator> op(new JoinOperator());
  op->operator_id_ = operator_id;
  op->join_type_ = join_type;
  op->left_keys_ = std::move(left_key_indices);
  op->right_keys_ = std::move(right_key_indices);
  op->left_columns_ = std::move(left_columns);
  op->right_columns_ = std::move(right_columns);
  // Sized from the member, as the parameter has been moved from. Missing entries become Blob
  // pairs, meaning no conversion, and side_key can then index conversions_ by key position without
  // a check.
  conversions.resize(op->left_keys_.size());
  op->conversions_ = std::move(conversions);
  return op;
}

std::string JoinOperator::debug() const {
  auto list = [](const std::vector<size_t>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
  };
  return "JoinOperator { operator_id: " + std::to_string(operator_id_) + ", join_type: " + incremental::debug(join_type_) +
         ", left_key_indices: " + list(left_keys_) + ", right_key_indices: " + list(right_keys_) + " }";
}

// Takes the values as they are, without the conversions side_key applies, so the result is not the
// key the stores are searched by.
HashableRow JoinOperator::extract_join_key(std::span<const Value> values, std::span<const size_t> key_indices) {
  std::vector<Value> key;
  key.reserve(key_indices.size());
  for (size_t i : key_indices) key.push_back(i < values.size() ? values[i] : Value::null());
  return HashableRow(0, std::move(key));
}

std::vector<Value> JoinOperator::side_key(std::span<const Value> values, bool left) const {
  const std::vector<size_t>& keys = left ? left_keys_ : right_keys_;
  std::vector<Value> key;
  key.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const size_t i = keys[k];
    // A key column past the end of the row reads as NULL, which makes the row join nothing.
    Value v = i < values.size() ? values[i] : Value::null();
    const Affinity a = left ? conversions_[k].left : conversions_[k].right;
    if (a != Affinity::Blob && !v.is_null()) {
      // When the conversion yields nothing, the value stays as it was and is compared in that
      // form.
      if (auto converted = convert_for_compare(a, v.as_ref())) v = std::move(*converted);
    }
    key.push_back(std::move(v));
  }
  return key;
}

bool JoinOperator::has_null(std::span<const Value> key) {
  for (const Value& v : key) {
    if (v.is_null()) return true;
  }
  return false;
}

// Two empty keys match, so an operator created with no key columns pairs every left row with every
// right row.
bool JoinOperator::keys_match(std::span<const Value> l, std::span<const Value> r) {
  if (l.size() != r.size()) return false;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i].is_null() || r[i].is_null() || !(l[i] == r[i])) return false;
  }
  return true;
}

// These hashes are written into the state table, so a change to the leading 0 or to hash_form
// would leave rows stored earlier unreachable. Equal hashes only nominate candidates; keys_match
// still has to confirm them.
Hash128 JoinOperator::key_hash(std::span<const Value> key) {
  std::vector<Value> values;
  values.reserve(key.size() + 1);
  values.push_back(Value::integer(0));
  for (const Value& v : key) values.push_back(hash_form(v));
  return Hash128::hash_values(values);
}

void JoinOperator::combine_rows(const HashableRow& left, int64_t left_weight, const HashableRow& right,
                                int64_t right_weight, Delta& output) {
  const auto& lv = left.values();
  const auto& rv = right.values();
  std::vector<Value> joined;
  joined.reserve(lv.size() + rv.size());
  joined.insert(joined.end(), lv.begin(), lv.end());
  joined.insert(joined.end(), rv.begin(), rv.end());
  // The pair's identity: each input row's hash covers its rowid and values.
  const Value pair[] = {hash_blob(left.cached_hash()), hash_blob(right.cached_hash())};
  // The same pair yields the same rowid in whichever batch or phase it is met, which lets a later
  // deletion cancel the earlier insert. Left and right must not be swapped, since the hash depends
  // on their order.
  const int64_t rowid = Hash128::hash_values(pair).low_i64();
  // A plain machine-word product, wrapping as the weights of a change list do.
  const int64_t weight = static_cast<int64_t>(static_cast<uint64_t>(left_weight) * static_cast<uint64_t>(right_weight));
  output.insert(HashableRow(rowid, std::move(joined)), weight);
}

// Example of the three parts adding up: a stored left row and its stored match, each of weight 1,
// are both deleted in one batch. The changes joined together give -1 * -1 = +1, the left change
// against the right store gives -1, and the right change against the left store gives -1. The net
// is -1, one retraction of the joined row.
io::IOStep<Delta> JoinEvalState::process(const JoinOperator& op, DbspStateCursors cursors) {
  auto count = [&] {
    if (op.tracker()) op.tracker()->add(ComputationTracker::Counter::JoinLookups);
  };
  for (;;) {
    switch (phase) {
      // Runs wholly in memory with no I/O wait, so its loops need no saved position. The right
      // keys are computed once, at the same indexes as the right changes, instead of once per
      // pair.
      case Phase::ProcessDeltaJoin: {
        std::vector<std::vector<Value>> right_keys;
        right_keys.reserve(deltas.right.changes.size());
        for (const auto& [row, w] : deltas.right.changes) right_keys.push_back(op.side_key(row.values(), false));
        for (const auto& [lrow, lw] : deltas.left.changes) {
          const std::vector<Value> lkey = op.side_key(lrow.values(), true);
          if (JoinOperator::has_null(lkey)) continue;
          for (size_t j = 0; j < deltas.right.changes.size(); ++j) {
            if (!JoinOperator::keys_match(lkey, right_keys[j])) continue;
            count();
            const auto& [rrow, rw] = deltas.right.changes[j];
            JoinOperator::combine_rows(lrow, lw, rrow, rw, output);
          }
        }
        phase = Phase::ProcessLeftJoin;
        current_idx = 0;
        last_row_scanned.reset();
        break;
      }
      case Phase::ProcessLeftJoin:
      case Phase::ProcessRightJoin: {
        const bool left = phase == Phase::ProcessLeftJoin;
        const Delta& changes = left ? deltas.left : deltas.right;
        // A change on one side is looked up in the store of the other side.
        const int64_t store = left ? op.right_store() : op.left_store();
        while (current_idx < changes.changes.size()) {
          const auto& [row, w] = changes.changes[current_idx];
          if (!current_key) {
            std::vector<Value> k = op.side_key(row.values(), left);
            // A key with a NULL gets an empty hash as a filler; the check below skips the row
            // before that hash is used.
            const Hash128 h = JoinOperator::has_null(k) ? Hash128{} : JoinOperator::key_hash(k);
            current_key.emplace(std::move(k), h);
          }
          const std::vector<Value>& key = current_key->first;
          if (JoinOperator::has_null(key)) {
            ++current_idx;
            current_key.reset();
            continue;
          }
          // The reader outlives an I/O wait so that the repeated call continues the same read. It
          // is dropped after each finished read, and the next one starts from last_row_scanned.
          if (!reader) reader.emplace();
          const auto stored =
              QTRY_IO(reader->read_next_join_row(store, current_key->second, last_row_scanned, cursors));
          reader.reset();
          if (!stored) {
            ++current_idx;
            current_key.reset();
            last_row_scanned.reset();
            continue;
          }
          // Set before the row is filtered: the `continue` below keeps the same change, and
          // without this step it would read the same stored row again.
          last_row_scanned = stored->element;
          // The hash found the key's group; the values decide, as between
          // two changes.
          if (stored->weight == 0 || !JoinOperator::keys_match(key, op.side_key(stored->row.values(), !left))) continue;
          count();
          // The left row goes first whichever side changed, so the column order and the derived
          // rowid agree with those of the other phases.
          if (left) {
            JoinOperator::combine_rows(row, w, stored->row, stored->weight, output);
          } else {
            JoinOperator::combine_rows(stored->row, stored->weight, row, w, output);
          }
        }
        current_idx = 0;
        current_key.reset();
        last_row_scanned.reset();
        phase = left ? Phase::ProcessRightJoin : Phase::Done;
        break;
      }
      case Phase::Done: {
        // The three parts may hold one joined row with weights that net
        // out (an old row's -1 from the batch with itself, its +1 from the
        // stored rows): applied one by one, a -1 met first would retract
        // nothing and the +1 after it would stay.
        Delta out = consolidate(output);
        output = Delta();
        return io::IOResult<Delta>::done(std::move(out));
      }
    }
  }
}

// Init is turned into Join on the first call, and later calls with the same state resume there.
// Only the evaluation state changes here; writing the batch to the stores is left to commit.
io::IOStep<Delta> JoinOperator::eval(EvalState& state, DbspStateCursors& cursors) {
  if (auto* init = std::get_if<EvalState::Init>(&state.v)) {
    auto work = std::make_shared<JoinEvalState>();
    work->deltas.left = consolidate(init->deltas.left);
    work->deltas.right = consolidate(init->deltas.right);
    state.v = EvalState::Join{std::move(work)};
  }
  if (auto* j = std::get_if<EvalState::Join>(&state.v)) return j->state->process(*this, cursors);
  if (std::holds_alternative<EvalState::Uninitialized>(state.v)) {
    return Err(TolveError::internal("Cannot eval JoinOperator with Uninitialized state"));
  }
  if (std::holds_alternative<EvalState::Aggregate>(state.v)) {
    return Err(TolveError::internal("Aggregate state should not appear in join operator"));
  }
  return io::IOResult<Delta>::done(Delta());
}

// Progress is kept in commit_: after a wait the row at current_idx is prepared again, with the
// same result, and its unfinished write_row carries on.
io::IOStep<io::Unit> JoinOperator::write_side(const Delta& delta, bool left, DbspStateCursors& cursors) {
  CommitState& s = commit_;
  const int64_t store = left ? left_store() : right_store();
  while (s.current_idx < delta.changes.size()) {
    const auto& [row, w] = delta.changes[s.current_idx];
    const std::vector<Value> key = side_key(row.values(), left);
    // A row with a NULL in its key joins nothing, now or later.
    if (has_null(key)) {
      ++s.current_idx;
      continue;
    }
    // Store, key hash and row hash together name one entry: the first two are what a lookup
    // searches by, and the third keeps different rows with the same key apart. The record repeats
    // these three values and adds the serialized row.
    const std::vector<Value> index_key = {Value::integer(store), hash_blob(key_hash(key)), hash_blob(row.cached_hash())};
    std::vector<Value> record = index_key;
    record.push_back(Value::blob(QTRY(serialize_hashable_row(row))));
    QTRY_IO(s.write_row.write_row(cursors, index_key, record, w));
    ++s.current_idx;
    // A finished writer must not be reused for the next row.
    s.write_row = WriteRow{};
  }
  return io::io_done();
}

// Why evaluation precedes the writes: with empty stores and one matching insert on each side, the
// changes joined together give weight 1. Had both rows been stored first, each lookup would find
// its partner and add 1 more, for a total of 3.
io::IOStep<Delta> JoinOperator::commit(DeltaPair& deltas, DbspStateCursors& cursors) {
  CommitState& s = commit_;
  // A commit abandoned midway (its transaction rolled back, its writes with
  // it) is not resumed by the next batch: that one starts afresh.
  if (s.phase != CommitState::Phase::Idle &&
      !(same_changes(s.input.left, deltas.left) && same_changes(s.input.right, deltas.right))) {
    s = CommitState{};
  }
  // Any error puts the operator back to Idle, so the next call begins a new evaluation.
  auto fail = [&](TolveError e) -> io::IOStep<Delta> {
    s = CommitState{};
    return std::unexpected(std::move(e));
  };
  for (;;) {
    switch (s.phase) {
      case CommitState::Phase::Idle:
        // Kept as given, not consolidated, because it is compared with the caller's deltas on
        // every later call.
        s.input = deltas;
        s.eval = EvalState::init(deltas);
        s.phase = CommitState::Phase::Eval;
        break;
      case CommitState::Phase::Eval: {
        auto r = eval(s.eval, cursors);
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return std::move(r->completions());
        s.output = std::move(*r).value();
        s.current_idx = 0;
        s.write_row = WriteRow{};
        s.phase = CommitState::Phase::CommitLeftDelta;
        break;
      }
      case CommitState::Phase::CommitLeftDelta:
      case CommitState::Phase::CommitRightDelta: {
        const bool left = s.phase == CommitState::Phase::CommitLeftDelta;
        // The evaluation holds the consolidated batch: each row written once.
        const auto* j = std::get_if<EvalState::Join>(&s.eval.v);
        if (!j) return fail(TolveError::internal("Invalid join commit state"));
        auto r = write_side(left ? j->state->deltas.left : j->state->deltas.right, left, cursors);
        if (!r) return fail(std::move(r).error());
        if (r->is_io()) return std::move(r->completions());
        // Both sides share the index and the writer, so the right side must start again from the
        // first row.
        s.current_idx = 0;
        s.write_row = WriteRow{};
        if (left) {
          s.phase = CommitState::Phase::CommitRightDelta;
          break;
        }
        // Taken out before the reset, which would otherwise discard the result.
        Delta out = std::move(s.output);
        s = CommitState{};
        return io::IOResult<Delta>::done(std::move(out));
      }
      case CommitState::Phase::Invalid: return fail(TolveError::internal("Invalid join commit state"));
    }
  }
}

}  // namespace quarn_core::incremental
