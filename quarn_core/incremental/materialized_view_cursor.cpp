/*
 * Merges a view's stored rows with the transaction's uncommitted change, one rowid at a time. A
 * positioning seek first refreshes change_ through the view's circuit; do_seek then finds the
 * nearest stored entry, and merge_step weighs it together with the change's entries for the same
 * rowid. next and prev run a fresh seek from the current rowid and use the change as last
 * computed. Progress is kept in members, so a call that returned for IO is simply repeated.
 */
#include "quarn_core/incremental/materialized_view_cursor.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/incremental/view_tx_state.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core {

MaterializedViewCursor::MaterializedViewCursor(std::unique_ptr<storage::BTreeCursor> btree,
                                               std::shared_ptr<schema::GuardedIncrementalView> view,
                                               std::shared_ptr<const schema::Schema> schema,
                                               std::shared_ptr<storage::Pager> pager,
                                               std::shared_ptr<incremental::ViewTransactionState> tx)
    : btree_(std::move(btree)),
      view_(std::move(view)),
      schema_(std::move(schema)),
      pager_(std::move(pager)),
      tx_(std::move(tx)) {}

// Defined here because the header only declares BTreeCursor, and destroying the unique_ptr needs
// the complete type.
MaterializedViewCursor::~MaterializedViewCursor() = default;

void destroy_materialized_view_cursor(MaterializedViewCursor* c) { delete c; }

io::IOStep<io::Unit> MaterializedViewCursor::ensure_tx_changes_computed() {
  // Recording only appends (a rollback to a mark starts a new statement,
  // and with it new cursors): an unchanged count means nothing new.
  const size_t count = tx_->change_count();
  // change_count_ starts at 0, so a transaction that recorded nothing leaves here with an empty
  // change and never takes the lock.
  if (count == change_count_) return io::io_done();
  // The lock covers this call only: a return for IO releases it, and the repeated call takes it
  // again.
  std::lock_guard g(view_->mu);
  if (!view_->view) return Err(TolveError::internal("materialized view without its incremental view"));
  incremental::ViewCircuit* circuit = QTRY(view_->view->circuit(*schema_));
  incremental::Delta delta = QTRY_IO(circuit->execute_with_uncommitted(tx_->get_delta_set(), pager_));
  change_ = incremental::SimpleZSet::from_delta(delta.changes);
  // Set only once the change is complete. After IO or an error the old count stays, so the next
  // call does not mistake a stale change for a current one.
  change_count_ = count;
  return io::io_done();
}

// A stored record holds the view's columns followed by the row's weight: [a, b, 1] yields the
// values [a, b] and weight 1. No rowid means the tree cursor stands on no row, which is a normal
// end and not an error.
io::IOStep<std::optional<MaterializedViewCursor::Entry>> MaterializedViewCursor::read_btree_entry() {
  const std::optional<int64_t> rowid = QTRY_IO(btree_->rowid());
  if (!rowid) return std::optional<Entry>{};
  const ImmutableRecord* rec = QTRY_IO(btree_->record());
  if (!rec) return Err(TolveError::internal("Invalid data in materialized view: found a rowid, but not the row!"));
  std::vector<Value> values = QTRY(record::values_owned(rec->get_payload()));
  if (values.empty()) return Err(TolveError::internal("Invalid data in materialized view: no weight column found"));
  const Value weight = std::move(values.back());
  values.pop_back();
  if (!weight.is_integer()) {
    return Err(TolveError::internal(
        fmt::format("Invalid data in materialized view: expected integer weight, found {}", weight.debug())));
  }
  // A stored row must be present at least once; rows the transaction removes show up as negative
  // weights in the change, not here.
  if (weight.as_integer() <= 0) {
    return Err(TolveError::internal(
        fmt::format("Invalid data in materialized view: expected a positive weight, found {}", weight.as_integer())));
  }
  return std::optional<Entry>(Entry{*rowid, std::move(values), weight.as_integer()});
}

void MaterializedViewCursor::merge_step(std::optional<Entry> stored) {
  // The nearest rowid the stored rows or the change have from the step
  // rowid, in the seek's direction; its entries together say whether a row
  // is there.
  const bool forward = op_.is_forward();
  const auto changed = change_.seek(step_rowid_, op_);
  std::optional<int64_t> candidate;
  if (stored) candidate = stored->rowid;
  if (!changed.empty()) {
    const int64_t c = changed.front().first.rowid();
    // Forwards the smaller rowid is nearer, backwards the larger. With 7 stored and 5 in the
    // change, a forward step takes 5 and drops the stored entry; a later seek from 5 reads 7
    // again.
    if (!candidate || (forward ? c < *candidate : c > *candidate)) candidate = c;
  }
  if (!candidate) {
    state_ = SeekState::Done;
    return;
  }
  std::vector<std::pair<incremental::HashableRow, int64_t>> entries;
  // The stored entry takes part only if it lies at the candidate; one further on belongs to a
  // later step.
  if (stored && stored->rowid == *candidate) {
    entries.emplace_back(incremental::HashableRow(stored->rowid, std::move(stored->values)), stored->weight);
  }
  for (const auto& e : changed) {
    if (e.first.rowid() == *candidate) entries.push_back(e);
  }
  // Adding up the weights settles the row. Stored (5, x) with weight 1, plus a change of (5, x) by
  // -1 and (5, y) by +1, leaves (5, y): a rewritten row with its new values.
  const auto merged = incremental::SimpleZSet::from_delta(entries);
  for (const auto& [row, weight] : merged.entries()) {
    if (weight <= 0) continue;
    current_rowid_ = row.rowid();
    current_values_ = row.values();
    state_ = SeekState::Done;
    return;
  }
  // Everything there cancelled out: an exact seek found nothing, any other
  // goes on past it in its direction.
  if (op_.eq_only) {
    state_ = SeekState::Done;
    return;
  }
  // The next round starts strictly beyond the cancelled rowid, or it would find the same one
  // forever. With 1, 2 and 3 stored and 2 deleted, moving on from 1 tries 2, then seeks past 2 and
  // lands on 3.
  step_rowid_ = *candidate;
  op_ = forward ? SeekOp::gt() : SeekOp::lt();
  state_ = SeekState::Seek;
}

// The arguments are read only in the Start state. A call after IO re-enters at the saved state and
// carries on with step_rowid_ and op_, which merge_step may have moved on.
io::IOStep<SeekResult> MaterializedViewCursor::do_seek(int64_t rowid, SeekOp op) {
  for (;;) {
    switch (state_) {
      case SeekState::Start:
        current_rowid_.reset();
        current_values_.reset();
        start_rowid_ = step_rowid_ = rowid;
        op_ = op;
        state_ = SeekState::Seek;
        continue;
      case SeekState::Seek: {
        const SeekResult r = QTRY_IO(btree_->seek(SeekKey::table_rowid(step_rowid_), op_));
        // TryAdvance means the tree cursor has to move once in the seek's direction before there
        // is an entry to read.
        if (r == SeekResult::TryAdvance) {
          state_ = SeekState::Advance;
        } else if (r == SeekResult::NotFound) {
          // No stored row qualifies, yet the change may still add one, so the merge runs all the
          // same.
          merge_step(std::nullopt);
        } else {
          state_ = SeekState::Read;
        }
        continue;
      }
      case SeekState::Advance:
        if (op_.is_forward()) QTRY_IO(btree_->next());
        else QTRY_IO(btree_->prev());
        state_ = SeekState::Read;
        continue;
      case SeekState::Read: {
        std::optional<Entry> stored = QTRY_IO(read_btree_entry());
        merge_step(std::move(stored));
        continue;
      }
      case SeekState::Done:
        // Back to Start before returning, so that the next call begins a new seek; next and prev
        // also rely on this to tell a finished seek from one waiting for IO.
        state_ = SeekState::Start;
        return current_rowid_ ? SeekResult::Found : SeekResult::NotFound;
    }
  }
}

io::IOStep<bool> MaterializedViewCursor::seek(int64_t rowid, SeekOp op) {
  null_flag_ = false;
  QTRY_IO(ensure_tx_changes_computed());
  const SeekResult r = QTRY_IO(do_seek(rowid, op));
  return r == SeekResult::Found;
}

io::IOStep<bool> MaterializedViewCursor::rewind() {
  // The bound is inclusive, so a row at the smallest possible rowid is found too.
  return seek(std::numeric_limits<int64_t>::min(), SeekOp::ge(false));
}

io::IOStep<bool> MaterializedViewCursor::last() {
  return seek(std::numeric_limits<int64_t>::max(), SeekOp::le(false));
}

io::IOStep<bool> MaterializedViewCursor::next() {
  null_flag_ = false;
  // Without a row there is nothing to move from. The state is tested as well because a seek
  // waiting for IO has already cleared current_rowid_ and must be resumed, not ended.
  if (state_ == SeekState::Start && !current_rowid_) return false;
  // The 0 is never used as a position: the rowid is empty only while resuming, when do_seek
  // ignores its arguments.
  const SeekResult r = QTRY_IO(do_seek(current_rowid_.value_or(0), SeekOp::gt()));
  return r == SeekResult::Found;
}

io::IOStep<bool> MaterializedViewCursor::prev() {
  null_flag_ = false;
  if (state_ == SeekState::Start && !current_rowid_) return false;
  const SeekResult r = QTRY_IO(do_seek(current_rowid_.value_or(0), SeekOp::lt()));
  return r == SeekResult::Found;
}

io::IOStep<bool> MaterializedViewCursor::seek_rowid(int64_t rowid) { return seek(rowid, SeekOp::ge(true)); }

io::IOStep<size_t> MaterializedViewCursor::count() {
  // Walks the merged rows: the stored count alone would count rows the
  // change cancels and miss those it adds.
  if (count_state_ == CountState::Idle) {
    count_state_ = CountState::Rewind;
    counted_ = 0;
  }
  for (;;) {
    // count_state_ remembers which move was under way, so a repeated call resumes the rewind or
    // the step that stopped for IO. The walk moves this cursor and leaves it without a current
    // row.
    auto r = count_state_ == CountState::Rewind ? rewind() : next();
    if (!r) {
      count_state_ = CountState::Idle;
      return Err(std::move(r).error());
    }
    if (r->is_io()) return std::move(r->completions());
    count_state_ = CountState::Step;
    if (!r->value()) {
      count_state_ = CountState::Idle;
      return counted_;
    }
    ++counted_;
  }
}

std::optional<int64_t> MaterializedViewCursor::rowid() const {
  if (null_flag_) return std::nullopt;
  return current_rowid_;
}

Value MaterializedViewCursor::column(size_t i) const {
  // The null flag hides the row without losing it: clearing the flag shows the same values again,
  // while a seek, next or prev clears it by itself.
  if (null_flag_ || !current_values_ || i >= current_values_->size()) return Value::null();
  return (*current_values_)[i];
}

}  // namespace quarn_core
