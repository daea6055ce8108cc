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

namespace {

// A head with the object of its triples row, as the current value takes it.
struct NewestHead {
  int64_t o = 0, seq = 0;
  std::vector<uint8_t> hash;
};

// The first row `which` gives for (ns, s, p): o and seq 0 unless integers,
// the hash empty unless a blob; with `pick`, the newest of every row, read
// unordered. A row whose created_at is no integer or whose hash is no blob
// makes the pick give up (`ordered` false): the SQL order ranks those by
// kind, which the pair order does not.
Result<std::optional<NewestHead>> read_head(OrrinDB& store, WriteStmt which, int64_t ns, int64_t s, int64_t p,
                                            bool pick, bool& ordered) {
  std::optional<NewestHead> out;
  int64_t out_at = 0;
  auto take = [&](quarn::rows::RowView row) {
    if (!ordered || row.size() < 4) return;
    const bool pair = row[2].is_blob() && row[3].is_integer();
    if (pick && !pair) {
      ordered = false;
      return;
    }
    if (out && (!pick || !head_is_newer(row[3].as_integer(), row[2].as_blob(), out_at, out->hash))) return;
    out = NewestHead{.o = row_int(row, 0).value_or(0), .seq = row_int(row, 1).value_or(0), .hash = {}};
    if (row[2].is_blob()) out->hash.assign(row[2].as_blob().begin(), row[2].as_blob().end());
    if (pair) out_at = row[3].as_integer();
  };
  STORE_TRY_VOID(store.each_prepared(*STORE_TRY(store.write_stmt(which)), std::tuple(ns, s, p), take));
  return out;
}

}  // namespace

Result<void> retire_head(OrrinDB& store, int64_t ns, int64_t s, int64_t p, int64_t seq) {
  STORE_TRY_VOID(store.run(*STORE_TRY(store.write_stmt(WriteStmt::HeadDelete)), std::tuple(ns, s, p, seq)));
  STORE_TRY_VOID(store.run(*STORE_TRY(store.write_stmt(WriteStmt::LatestDelete)), std::tuple(ns, s, p, seq)));
  // A key has one head or a few: picking the newest of them here costs less
  // than the engine's sort for the ordered read, which stays for heads the
  // pair order cannot rank.
  bool ordered = true;
  auto newest = STORE_TRY(read_head(store, WriteStmt::HeadsOfKey, ns, s, p, true, ordered));
  if (!ordered) newest = STORE_TRY(read_head(store, WriteStmt::NewestHead, ns, s, p, false, ordered = true));
  if (!newest) return {};
  return store.run(*STORE_TRY(store.write_stmt(WriteStmt::LatestUpsert)),
                   std::tuple(ns, s, p, newest->o, newest->seq, quarn::Value::blob(std::move(newest->hash))));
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
