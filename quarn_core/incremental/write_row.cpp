/*
 * Merges a signed weight into one keyed row held in two b-trees, the state table and its key
 * index. write_row runs a loop over the states, and a cursor call that has to wait returns to the
 * caller from the middle of it. What must survive such a return therefore lives in members:
 * state_, step_, the rowid, the final weight and the two built records. Each change of state sets
 * step_ back to 0, and the table is written before the index on both the insert and the delete
 * path. Nothing resets the object after Done, so it serves one row.
 */
#include "quarn_core/incremental/write_row.h"

#include <vector>

#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"

namespace quarn_core::incremental {

namespace {

TolveError internal(const char* m) { return TolveError::internal(m); }

// The appended integer is the rowid when an index entry is built and the weight when a table row
// is built.
Result<ImmutableRecord> record_with(std::span<const Value> values, int64_t last) {
  std::vector<Value> all(values.begin(), values.end());
  all.push_back(Value::integer(last));
  return ImmutableRecord::from_values(all);
}

// The entry under the cursor begins with the first `n` values of `key`,
// compared as the index compares them (as an exact seek finds them): a
// key holding 1.0 is the entry holding 1, never a second entry beside it.
Result<bool> entry_starts_with(const ImmutableRecord& entry, const ImmutableRecord& key, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto a = QTRY(entry.get_value_opt(i));
    auto b = QTRY(key.get_value_opt(i));
    // A value missing on either side counts as a difference, so a short entry never matches.
    if (!a || !b || a->to_owned() != b->to_owned()) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const IndexInfo> dbsp_state_index_info() {
  // Built on the first call and shared by later ones; a local static is initialized once even when
  // threads race to it.
  static const std::shared_ptr<const IndexInfo> info = [] {
    const IndexColumnKey columns[3] = {};
    return std::make_shared<const IndexInfo>(IndexInfo::from_columns(columns, true, true));
  }();
  return info;
}

// Steps: 0 seek, 1 one step on, 2 check the entry reached, 3 found.
io::IOStep<bool> WriteRow::seek_index_entry(storage::BTreeCursor& index, const ImmutableRecord& entry,
                                            size_t compared) {
  // Shares step_ with the calling state. It leaves step_ at 3 on success, and the caller then
  // moves to 4 so that a later re-entry does not search again.
  if (step_ == 0) {
    const SeekResult r = QTRY_IO(index.seek(SeekKey::index_key(entry), SeekOp::ge(true)));
    if (r == SeekResult::NotFound) return io::IOResult<bool>::done(false);
    step_ = r == SeekResult::Found ? 3 : 1;
  }
  if (step_ == 1) {
    // An entry held by an interior page is one step past the leaf the
    // seek stopped on.
    QTRY_IO(index.next());
    // Recorded before the record is read: if that read waits, the next call must not advance the
    // cursor a second time.
    step_ = 2;
  }
  if (step_ == 2) {
    if (!index.has_record()) return io::IOResult<bool>::done(false);
    const ImmutableRecord* cur = QTRY_IO(index.record());
    if (!cur || !QTRY(entry_starts_with(*cur, entry, compared))) return io::IOResult<bool>::done(false);
    step_ = 3;
  }
  return io::IOResult<bool>::done(true);
}

io::IOStep<io::Unit> WriteRow::get_record(DbspStateCursors c, std::span<const Value> index_key, int64_t weight) {
  // Kept in a member, so calls repeated after a wait go on with the same record.
  if (!key_) key_ = QTRY(ImmutableRecord::from_values(index_key));
  if (step_ < 4) {
    // Compares the three key values only; the entry's fourth value is the rowid this lookup is
    // meant to find.
    const bool found = QTRY_IO(seek_index_entry(*c.index, *key_, 3));
    if (!found) {
      state_ = State::ComputeNewRowId;
      step_ = 0;
      final_weight_ = weight;
      return io::io_done();
    }
    const ImmutableRecord* entry = QTRY_IO(c.index->record());
    if (!entry) return Err(internal("Index cursor does not have a valid rowid"));
    auto rowid = QTRY(entry->get_value_opt(3));
    if (!rowid || !rowid->to_owned().is_integer()) return Err(internal("Index cursor does not have a valid rowid"));
    rowid_ = rowid->to_owned().as_integer();
    step_ = 4;
  }
  // From here on the rowid is known, and a re-entry resumes at the table seek, or at step 5 at the
  // read of the row.
  if (step_ == 4) {
    const SeekResult r = QTRY_IO(c.table->seek(SeekKey::table_rowid(rowid_), SeekOp::ge(true)));
    if (r != SeekResult::Found) return Err(internal("Index points to non-existent table row"));
    step_ = 5;
  }
  const ImmutableRecord* row = QTRY_IO(c.table->record());
  if (!row) return Err(internal("Found rowid in table but could not read record"));
  auto stored = QTRY(row->get_value_opt(4));
  if (!stored) return Err(internal("No weight value found in storage"));
  const Value w = stored->to_owned();
  if (!w.is_integer()) return Err(internal("Invalid weight value in storage"));
  int64_t sum = 0;
  // An overflowing sum is an error instead of a wrapped weight; nothing has been written at this
  // point.
  if (__builtin_add_overflow(w.as_integer(), weight, &sum)) return Err(internal("Invalid weight value in storage"));
  step_ = 0;
  // Stored 3 with weight -1 gives 2 and updates the row; stored 2 with -2 gives 0 and deletes it,
  // as does any negative sum.
  if (sum < 1) {
    state_ = State::Delete;
  } else {
    state_ = State::UpdateExisting;
    final_weight_ = sum;
  }
  return io::io_done();
}

io::IOStep<io::Unit> WriteRow::write_row(DbspStateCursors c, std::span<const Value> index_key,
                                         std::span<const Value> record_values, int64_t weight) {
  if (!c.table || !c.index) return Err(internal("WriteRow needs the state table's cursors"));
  // A `break` below leaves only the switch, and the loop goes on with the new state_. The ways out
  // are Done, an error or a waiting cursor.
  for (;;) {
    switch (state_) {
      case State::GetRecord:
        QTRY_IO(get_record(c, index_key, weight));
        break;
      case State::Delete:
        // Finds the row by rowid_ again, without relying on where get_record left the cursor. Step
        // 1 keeps a wait in the delete from repeating the seek.
        if (step_ == 0) {
          const SeekResult r = QTRY_IO(c.table->seek(SeekKey::table_rowid(rowid_), SeekOp::ge(true)));
          if (r != SeekResult::Found) return Err(internal("Index points to non-existent table row"));
          step_ = 1;
        }
        QTRY_IO(c.table->delete_entry());
        state_ = State::DeleteIndex;
        step_ = 0;
        break;
      case State::DeleteIndex: {
        // Found again by its whole entry: the table delete may have moved
        // pages under the index cursor's saved position.
        if (!entry_) entry_ = QTRY(record_with(index_key, rowid_));
        if (step_ < 4) {
          // All four values are compared, so the entry removed is the one that points at the row
          // just deleted.
          if (!QTRY_IO(seek_index_entry(*c.index, *entry_, 4))) {
            return Err(internal("Index cursor does not have a valid rowid"));
          }
          step_ = 4;
        }
        QTRY_IO(c.index->delete_entry());
        state_ = State::Done;
        step_ = 0;
        break;
      }
      case State::ComputeNewRowId: {
        // No step is kept here: after a wait the state starts over from last(), which costs
        // nothing but the repeated calls, since it writes nothing.
        QTRY_IO(c.table->last());
        if (!c.table->has_record()) {
          rowid_ = 1;
        } else {
          auto last = QTRY_IO(c.table->rowid());
          if (!last) return Err(internal("Table cursor has rows but no valid rowid"));
          // Checked before the addition, which would overflow. A last rowid of 41 gives 42.
          if (*last == INT64_MAX) return Err(internal("State table has no rowid left"));
          rowid_ = *last + 1;
        }
        state_ = State::InsertNew;
        step_ = 0;
        break;
      }
      case State::InsertNew:
      case State::UpdateExisting: {
        if (step_ == 0) {
          // A new rowid has no row to match, so the insert asks for a position only, while the
          // update asks for the exact row.
          QTRY_IO(c.table->seek(SeekKey::table_rowid(rowid_), SeekOp::ge(state_ == State::UpdateExisting)));
          step_ = 1;
        }
        const ImmutableRecord row = QTRY(record_with(record_values, final_weight_));
        QTRY_IO(c.table->insert(storage::BTreeKey::table(rowid_, row)));
        // An update is finished here: neither the key nor the rowid changed, so the index entry
        // still holds.
        state_ = state_ == State::InsertNew ? State::InsertIndex : State::Done;
        step_ = 0;
        break;
      }
      case State::InsertIndex: {
        if (!entry_) entry_ = QTRY(record_with(index_key, rowid_));
        // The entry could be built only now, because it ends in the rowid chosen by
        // ComputeNewRowId.
        if (step_ == 0) {
          QTRY_IO(c.index->seek(SeekKey::index_key(*entry_), SeekOp::ge(true)));
          step_ = 1;
        }
        QTRY_IO(c.index->insert(storage::BTreeKey::index(*entry_)));
        state_ = State::Done;
        step_ = 0;
        break;
      }
      case State::Done:
        return io::io_done();
    }
  }
}

}  // namespace quarn_core::incremental
