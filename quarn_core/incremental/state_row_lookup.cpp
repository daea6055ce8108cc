#include "quarn_core/incremental/state_row_lookup.h"

#include <vector>

#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::incremental {

io::IOStep<std::optional<StoredStateRow>> StateRowLookup::find(DbspStateCursors c, std::span<const Value> key) {
  using Out = io::IOResult<std::optional<StoredStateRow>>;
  if (!c.table || !c.index) return Err(TolveError::internal("State rows need the state table's cursors"));
  if (!key_) key_ = QTRY(ImmutableRecord::from_values(key));
  if (step_ == 0) {
    const SeekResult r = QTRY_IO(c.index->seek(SeekKey::index_key(*key_), SeekOp::ge(true)));
    if (r == SeekResult::NotFound) return Out::done(std::nullopt);
    step_ = r == SeekResult::Found ? 2 : 1;
  }
  if (step_ == 1) {
    // An entry held by an interior page is one step past the leaf the
    // seek stopped on.
    QTRY_IO(c.index->next());
    step_ = 2;
  }
  if (step_ == 2) {
    if (!c.index->has_record()) return Out::done(std::nullopt);
    const ImmutableRecord* entry = QTRY_IO(c.index->record());
    if (!entry) return Out::done(std::nullopt);
    const std::vector<Value> values = QTRY(record::values_owned(entry->get_payload()));
    if (values.size() < key.size() + 1 || !values[key.size()].is_integer()) return Out::done(std::nullopt);
    for (size_t i = 0; i < key.size(); ++i) {
      if (values[i] != key[i]) return Out::done(std::nullopt);
    }
    rowid_ = values[key.size()].as_integer();
    step_ = 3;
  }
  if (step_ == 3) {
    const SeekResult r = QTRY_IO(c.table->seek(SeekKey::table_rowid(rowid_), SeekOp::ge(true)));
    if (r != SeekResult::Found) return Out::done(std::nullopt);
    step_ = 4;
  }
  const ImmutableRecord* row = QTRY_IO(c.table->record());
  if (!row) return Out::done(std::nullopt);
  auto value = QTRY(row->get_value_opt(3));
  auto weight = QTRY(row->get_value_opt(4));
  StoredStateRow out{rowid_, value ? value->to_owned() : Value(), 0};
  if (weight) {
    const Value w = weight->to_owned();
    if (w.is_integer()) out.weight = w.as_integer();
  }
  return Out::done(std::move(out));
}

}  // namespace quarn_core::incremental
