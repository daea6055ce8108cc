/*
 * Goes from key to index entry to rowid to table row. key_ and rowid_ keep finished work across
 * IO, so once the entry has matched, a repeated call goes directly to the table.
 */
#include "quarn_core/incremental/state_row_lookup.h"

#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::incremental {

io::IOStep<std::optional<StoredStateRow>> StateRowLookup::find(DbspStateCursors c, std::span<const Value> key) {
  using Out = io::IOResult<std::optional<StoredStateRow>>;
  if (!c.table || !c.index) return Err(TolveError::internal("State rows need the state table's cursors"));
  if (!key_) key_ = QTRY(ImmutableRecord::from_values(key));
  if (!rowid_) {
    const auto values = QTRY_IO(read_.entry(*c.index, *key_, SeekOp::ge(true)));
    // The rowid follows the key columns: a three-value key needs at least 4 values, with an
    // integer at position 3.
    if (!values || values->size() < key.size() + 1 || !(*values)[key.size()].is_integer()) {
      return Out::done(std::nullopt);
    }
    // The seek accepts a greater key, so every key column must match before the rowid is used.
    for (size_t i = 0; i < key.size(); ++i) {
      if ((*values)[i] != key[i]) return Out::done(std::nullopt);
    }
    rowid_ = (*values)[key.size()].as_integer();
  }
  const ImmutableRecord* row = QTRY_IO(read_.row(*c.table, *rowid_));
  if (!row) return Out::done(std::nullopt);
  auto value = QTRY(row->get_value_opt(3));
  auto weight = QTRY(row->get_value_opt(4));
  StoredStateRow out{*rowid_, value ? value->to_owned() : Value(), 0};
  if (weight) {
    const Value w = weight->to_owned();
    if (w.is_integer()) out.weight = w.as_integer();
  }
  return Out::done(std::move(out));
}

}  // namespace quarn_core::incremental
