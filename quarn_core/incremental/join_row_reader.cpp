#include "quarn_core/incremental/join_row_reader.h"

#include <cstring>
#include <vector>

#include "quarn_core/incremental/operator_state.h"
#include "quarn_core/storage/btree_cursor.h"

namespace quarn_core::incremental {

namespace {

Value hash_blob(const Hash128& h) { return Value::blob(std::vector<uint8_t>(h.uuid.begin(), h.uuid.end())); }

}  // namespace

io::IOStep<std::optional<StoredJoinRow>> JoinRowReader::read_next_join_row(int64_t operator_id,
                                                                            const Hash128& zset_hash,
                                                                            const std::optional<Hash128>& last_element,
                                                                            DbspStateCursors c) {
  using Out = io::IOResult<std::optional<StoredJoinRow>>;
  if (!c.table || !c.index) return Err(TolveError::internal("Join rows need the state table's cursors"));
  if (!key_) {
    // (op, key, NULL) sorts before every element of the group.
    std::vector<Value> key = {Value::integer(operator_id), hash_blob(zset_hash),
                              last_element ? hash_blob(*last_element) : Value::null()};
    key_ = QTRY(ImmutableRecord::from_values(key));
  }
  if (step_ == 0) {
    const SeekOp op = last_element ? SeekOp::gt() : SeekOp::ge(false);
    const SeekResult r = QTRY_IO(c.index->seek(SeekKey::index_key(*key_), op));
    if (r == SeekResult::NotFound) return Out::done(std::nullopt);
    step_ = r == SeekResult::TryAdvance ? 1 : 2;
  }
  if (step_ == 1) {
    QTRY_IO(c.index->next());
    step_ = 2;
  }
  if (step_ == 2) {
    if (!c.index->has_record()) return Out::done(std::nullopt);
    const ImmutableRecord* entry = QTRY_IO(c.index->record());
    if (!entry) return Out::done(std::nullopt);
    std::vector<Value> values = QTRY(record::values_owned(entry->get_payload()));
    if (values.size() < 4 || !values[0].is_integer() || !values[1].is_blob()) return Out::done(std::nullopt);
    if (values[0].as_integer() != operator_id) return Out::done(std::nullopt);
    if (values[1].as_blob().size() != 16) return Err(TolveError::internal("Invalid zset_hash blob"));
    if (std::memcmp(values[1].as_blob().data(), zset_hash.uuid.data(), 16) != 0) return Out::done(std::nullopt);
    if (!values[2].is_blob() || values[2].as_blob().size() != 16) {
      return Err(TolveError::internal("Invalid element_hash blob"));
    }
    if (!values[3].is_integer()) return Out::done(std::nullopt);
    std::memcpy(element_.uuid.data(), values[2].as_blob().data(), 16);
    rowid_ = values[3].as_integer();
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
  if (!value || !weight) return Out::done(std::nullopt);
  const Value v = value->to_owned();
  const Value w = weight->to_owned();
  if (!v.is_blob() || !w.is_integer()) return Out::done(std::nullopt);
  HashableRow stored = QTRY(deserialize_hashable_row(v.as_blob()));
  return Out::done(StoredJoinRow{element_, std::move(stored), w.as_integer()});
}

}  // namespace quarn_core::incremental
