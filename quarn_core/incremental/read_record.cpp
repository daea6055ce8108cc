/*
 * Seeks a key in the state table and takes column 3 of the row found, with found_ and state_
 * marking how far a resumed call has come.
 */
#include "quarn_core/incremental/read_record.h"

#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::incremental {

io::IOStep<std::optional<Value>> ReadRecord::read_record(SeekKey key, storage::BTreeCursor& table) {
  using Out = io::IOResult<std::optional<Value>>;
  if (state_ == State::Done) return Out::done(result_);
  if (!found_) {
    const SeekResult r = QTRY_IO(table.seek(key, SeekOp::ge(true)));
    if (r != SeekResult::Found) {
      // result_ is still empty here, so later calls also yield nothing.
      state_ = State::Done;
      return Out::done(std::nullopt);
    }
    // Set once the seek has completed, so IO while loading the record does not repeat it.
    found_ = true;
  }
  const ImmutableRecord* row = QTRY_IO(table.record());
  if (!row) {
    return Err(TolveError::internal("Found key " + key.debug() + " in aggregate storage but could not read record"));
  }
  auto value = QTRY(row->get_value(3));
  Value v = value.to_owned();
  if (!v.is_null() && !v.is_blob()) return Err(TolveError::parse("Value in aggregator not blob or null"));
  result_ = std::move(v);
  state_ = State::Done;
  return Out::done(result_);
}

}  // namespace quarn_core::incremental
