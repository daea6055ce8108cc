/*
 * Fetches one stored join row in two steps: a seek in the state index finds the entry that follows
 * the given position, then the rowid in that entry leads to the table row holding the value and
 * weight. Either step may suspend for IO. The key, the element id and the rowid are members, so a
 * repeated call skips what is already finished and resumes at the step that was waiting.
 */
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
  // Built on the first call only, so a resumed seek goes on with the same key.
  if (!key_) {
    // (op, key, NULL) sorts before every element of the group.
    std::vector<Value> key = {Value::integer(operator_id), hash_blob(zset_hash),
                              last_element ? hash_blob(*last_element) : Value::null()};
    key_ = QTRY(ImmutableRecord::from_values(key));
  }
  if (!rowid_) {
    // Strictly greater skips the element handed out last; without one, the NULL key lands on the
    // group's first entry.
    const auto entry = QTRY_IO(read_.entry(*c.index, *key_, last_element ? SeekOp::gt() : SeekOp::ge(false)));
    if (!entry) return Out::done(std::nullopt);
    const std::vector<Value>& values = *entry;
    if (values.size() < 4 || !values[0].is_integer() || !values[1].is_blob()) return Out::done(std::nullopt);
    // The seek stops at the next entry in index order, whichever group owns it, so operator and
    // key are compared to notice the group's end.
    if (values[0].as_integer() != operator_id) return Out::done(std::nullopt);
    // The length is checked first because memcmp reads 16 bytes.
    if (values[1].as_blob().size() != 16) return Err(TolveError::internal("Invalid zset_hash blob"));
    if (std::memcmp(values[1].as_blob().data(), zset_hash.uuid.data(), 16) != 0) return Out::done(std::nullopt);
    if (!values[2].is_blob() || values[2].as_blob().size() != 16) {
      return Err(TolveError::internal("Invalid element_hash blob"));
    }
    if (!values[3].is_integer()) return Out::done(std::nullopt);
    // The id is copied into a member because the entry is gone when a later call resumes at the
    // row read. Setting rowid_ last marks the index step as done.
    std::memcpy(element_.uuid.data(), values[2].as_blob().data(), 16);
    rowid_ = values[3].as_integer();
  }
  const ImmutableRecord* row = QTRY_IO(read_.row(*c.table, *rowid_));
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
