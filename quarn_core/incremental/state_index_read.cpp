/*
 * Runs an index seek and a table seek for one keyed read, each of which may stop for IO. stepping_
 * and table_found_ let a repeated call skip a seek that has already completed.
 */
#include "quarn_core/incremental/state_index_read.h"

#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::incremental {

io::IOStep<std::optional<std::vector<Value>>> StateIndexRead::entry(storage::BTreeCursor& index,
                                                                   const ImmutableRecord& key, SeekOp op) {
  using Out = io::IOResult<std::optional<std::vector<Value>>>;
  // IO inside next() leaves stepping_ true, so the repeated call goes straight to the step. IO
  // inside record() finds it false: the call seeks afresh and, on TryAdvance, steps again to the
  // same entry.
  if (!stepping_) {
    const SeekResult r = QTRY_IO(index.seek(SeekKey::index_key(key), op));
    if (r == SeekResult::NotFound) return Out::done(std::nullopt);
    stepping_ = r == SeekResult::TryAdvance;
  }
  if (stepping_) {
    // An entry held by an interior page is one step past the leaf the
    // seek stopped on.
    QTRY_IO(index.next());
    stepping_ = false;
  }
  if (!index.has_record()) return Out::done(std::nullopt);
  const ImmutableRecord* entry = QTRY_IO(index.record());
  if (!entry) return Out::done(std::nullopt);
  return Out::done(QTRY(record::values_owned(entry->get_payload())));
}

io::IOStep<const ImmutableRecord*> StateIndexRead::row(storage::BTreeCursor& table, int64_t rowid) {
  using Out = io::IOResult<const ImmutableRecord*>;
  if (!table_found_) {
    const SeekResult r = QTRY_IO(table.seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)));
    if (r != SeekResult::Found) return Out::done(nullptr);
    table_found_ = true;
  }
  return table.record();
}

}  // namespace quarn_core::incremental
