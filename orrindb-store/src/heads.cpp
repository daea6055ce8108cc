#include "orrindb-store/src/heads.h"

#include <algorithm>
#include <utility>

#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {

bool head_is_newer(int64_t created_at, std::span<const uint8_t> hash, int64_t other_created_at,
                   std::span<const uint8_t> other_hash) {
  if (created_at != other_created_at) return created_at > other_created_at;
  return std::lexicographical_compare(other_hash.begin(), other_hash.end(), hash.begin(), hash.end());
}

Result<void> retire_head(OrrinDB& store, int64_t ns, int64_t s, int64_t p, int64_t seq) {
  STORE_TRY_VOID(store.run(*STORE_TRY(store.write_stmt(WriteStmt::HeadDelete)), std::tuple(ns, s, p, seq)));
  STORE_TRY_VOID(store.run(*STORE_TRY(store.write_stmt(WriteStmt::LatestDelete)), std::tuple(ns, s, p, seq)));
  // The newest head read where the engine holds its row: only its object,
  // seq and hash bytes are kept.
  bool found = false;
  int64_t o = 0, head_seq = 0;
  std::vector<uint8_t> hash;
  auto take = [&](quarn::rows::RowView row) {
    if (std::exchange(found, true)) return;
    o = row_int(row, 0).value_or(0);
    head_seq = row_int(row, 1).value_or(0);
    if (row.size() > 2 && row[2].is_blob()) hash.assign(row[2].as_blob().begin(), row[2].as_blob().end());
  };
  STORE_TRY_VOID(store.each_prepared(*STORE_TRY(store.write_stmt(WriteStmt::NewestHead)), std::tuple(ns, s, p), take));
  if (!found) return {};
  return store.run(*STORE_TRY(store.write_stmt(WriteStmt::LatestUpsert)),
                   std::tuple(ns, s, p, o, head_seq, quarn::Value::blob(std::move(hash))));
}

HeadKey head_key(const quarn::rows::Row& row) {
  return {.seq = row_int(row, 0).value_or(0), .ns = row_int(row, 1), .s = row_int(row, 2), .p = row_int(row, 3)};
}

HeadKey head_key(quarn::rows::RowView row) {
  return {.seq = row_int(row, 0).value_or(0), .ns = row_int(row, 1), .s = row_int(row, 2), .p = row_int(row, 3)};
}

Result<void> retire_head(OrrinDB& store, const HeadKey& key) {
  if (!key.ns || !key.s || !key.p) return {};
  return retire_head(store, *key.ns, *key.s, *key.p, key.seq);
}

Result<bool> newer_than_current(OrrinDB& store, int64_t ns, int64_t s, int64_t p, const Hash& hash,
                                int64_t created_at, quarn::Statement* current_head) {
  auto current = current_head ? STORE_TRY(store.query_prepared(*current_head, std::tuple(ns, s, p)))
                              : STORE_TRY(store.query_all(kCurrentHeadSql, std::tuple(ns, s, p)));
  if (current.empty()) return true;
  const auto& row = current.front();
  std::vector<uint8_t> row_hash;
  if (auto v = row.get_value(1)) row_hash = v_blob(*v).value_or(std::vector<uint8_t>{});
  return head_is_newer(created_at, hash.as_span(), row_int(row, 0).value_or(0), row_hash);
}

}  // namespace orrindb_store
