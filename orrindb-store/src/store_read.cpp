// Lookups by hash and seq, the latest value and heads of a subject's
// relation, and the listings. Texts reach SQL only as term ids from the
// in-memory term cache: a text without an id cannot name a row, so such a
// read answers empty without running SQL.
#include <algorithm>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store {
namespace {

constexpr std::string_view kHeadsSql =
    "SELECT hash, created_at FROM heads WHERE ns=?1 AND s=?2 AND p=?3\n"
    "                     ORDER BY created_at DESC, hash DESC";

// Column 0 of the first row as blob bytes; nothing without a row or for
// another kind of value.
std::optional<std::vector<uint8_t>> first_blob(const std::vector<quarn::rows::Row>& rows) {
  if (rows.empty()) return std::nullopt;
  auto v = rows.front().get_value(0);
  if (!v) return std::nullopt;
  return v_blob(*v);
}

}  // namespace

Result<orrindb_core::DeserializedGrain> OrrinDB::get(const Hash& hash) {
  auto rows = STORE_TRY(query_all("SELECT blob FROM grains WHERE hash = ?1", std::tuple(hash_value(hash))));
  if (rows.empty()) return Err(OrrinDbError::grain_not_found(hash));
  const auto& values = rows.front().values();
  if (values.empty() || !values[0].is_blob()) return Err(db_err("blob column not a blob"));
  return orrindb_core::deserialize_blob(values[0].as_blob());
}

Result<bool> OrrinDB::has_grain(const Hash& hash) {
  auto rows = STORE_TRY(query_all("SELECT 1 FROM grains WHERE hash = ?1", std::tuple(hash_value(hash))));
  return !rows.empty();
}

Result<uint64_t> OrrinDB::count() {
  return static_cast<uint64_t>(STORE_TRY(query_i64("SELECT COUNT(*) FROM grains")));
}

Result<StoreStats> OrrinDB::stats() {
  StoreStats s;
  auto n = [&](std::string_view sql) -> Result<uint64_t> { return static_cast<uint64_t>(STORE_TRY(query_i64(sql))); };
  s.grains = STORE_TRY(n("SELECT COUNT(*) FROM grains"));
  s.current = STORE_TRY(n("SELECT COUNT(*) FROM grains WHERE svt IS NULL"));
  s.triples = STORE_TRY(n("SELECT COUNT(*) FROM triples"));
  s.terms = STORE_TRY(n("SELECT COUNT(*) FROM terms"));
  s.ops = STORE_TRY(n("SELECT COUNT(*) FROM oplog"));
  s.events_indexed = STORE_TRY(n("SELECT COUNT(*) FROM thread_idx"));
  return s;
}

Result<std::optional<orrindb_core::DeserializedGrain>> OrrinDB::latest(std::string_view ns, std::string_view subject,
                                                         std::string_view relation) {
  auto ns_id = STORE_TRY(term_lookup(ns));
  auto s_id = STORE_TRY(term_lookup(subject));
  auto p_id = STORE_TRY(term_lookup(relation));
  if (!ns_id || !s_id || !p_id) return std::nullopt;
  quarn::Statement* st = STORE_TRY(cached(CachedStmt::Latest));
  auto rows = STORE_TRY(query_prepared(*st, std::tuple(*ns_id, *s_id, *p_id)));
  auto bytes = first_blob(rows);
  if (!bytes) return std::nullopt;
  auto hash = STORE_TRY(Hash::try_from_bytes(*bytes));
  return STORE_TRY(get(hash));
}

Result<std::vector<std::pair<Hash, int64_t>>> OrrinDB::heads(std::string_view ns, std::string_view subject,
                                                              std::string_view relation) {
  std::vector<std::pair<Hash, int64_t>> out;
  auto ns_id = STORE_TRY(term_lookup(ns));
  auto s_id = STORE_TRY(term_lookup(subject));
  auto p_id = STORE_TRY(term_lookup(relation));
  if (!ns_id || !s_id || !p_id) return out;
  auto rows = STORE_TRY(query_all(kHeadsSql, std::tuple(*ns_id, *s_id, *p_id)));
  for (const auto& row : rows) {
    auto v = row.get_value(0);
    const quarn::Value::Blob* bytes = v ? v->as_blob() : nullptr;
    // A short hash names no grain; the other heads still answer.
    if (!bytes || bytes->size() < Hash::kSize) continue;
    auto hash = Hash::try_from_bytes(*bytes);
    if (!hash) continue;
    out.emplace_back(*hash, row_int(row, 1).value_or(0));
  }
  return out;
}

Result<std::optional<std::vector<uint8_t>>> OrrinDB::head_hash_for_object(int64_t ns, int64_t s, int64_t p,
                                                                         int64_t o) {
  auto rows = STORE_TRY(
      query_all("SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND o=?4", std::tuple(ns, s, p, o)));
  return first_blob(rows);
}

Result<std::vector<orrindb_core::DeserializedGrain>> OrrinDB::recent_inner(std::string_view ns,
                                                             std::optional<orrindb_core::GrainType> type,
                                                             int64_t limit, bool live_only) {
  std::vector<orrindb_core::DeserializedGrain> out;
  auto ns_id = STORE_TRY(term_lookup(ns));
  if (!ns_id) return out;
  std::vector<quarn::rows::Row> rows;
  if (type) {
    rows = STORE_TRY(query_all(live_only ? "SELECT blob FROM grains WHERE ns=?1 AND gtype=?2 AND superseded_by IS "
                                           "NULL ORDER BY seq DESC LIMIT ?3"
                                         : "SELECT blob FROM grains WHERE ns=?1 AND gtype=?2 ORDER BY seq DESC LIMIT ?3",
                               std::tuple(*ns_id, static_cast<int64_t>(*type), limit)));
  } else {
    rows = STORE_TRY(query_all(live_only ? "SELECT blob FROM grains WHERE ns=?1 AND superseded_by IS NULL ORDER BY "
                                           "seq DESC LIMIT ?2"
                                         : "SELECT blob FROM grains WHERE ns=?1 ORDER BY seq DESC LIMIT ?2",
                               std::tuple(*ns_id, limit)));
  }
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto v = row.get_value(0);
    const quarn::Value::Blob* blob = v ? v->as_blob() : nullptr;
    if (!blob) continue;
    out.push_back(STORE_TRY(orrindb_core::deserialize_blob(*blob)));
  }
  return out;
}

Result<std::vector<std::string>> OrrinDB::subjects_with_relation(std::string_view ns, std::string_view relation) {
  std::vector<std::string> out;
  auto ns_id = STORE_TRY(term_lookup(ns));
  auto p_id = STORE_TRY(term_lookup(relation));
  if (!ns_id || !p_id) return out;
  // The subjects' texts joined from the file; an id without one is passed
  // over.
  auto rows = runtime_.block_on(conn_.query(
      "SELECT t.term FROM (SELECT DISTINCT s FROM triples WHERE ns=?1 AND p=?2 AND cur=1) x JOIN terms t ON t.id = x.s",
      std::tuple(*ns_id, *p_id)));
  if (!rows) return Err(db_err(rows.error()));
  auto take = [&](quarn::rows::RowView row) {
    if (row.size() > 0 && row[0].is_text()) out.emplace_back(row[0].as_text());
  };
  STORE_TRY(from_engine(runtime_.block_on(rows->each(take))));
  std::stable_sort(out.begin(), out.end());
  return out;
}

Result<std::optional<quarn::rows::Row>> OrrinDB::row_by_seq(int64_t seq) {
  quarn::Statement* st = STORE_TRY(cached(CachedStmt::BlobBySeq));
  auto rows = STORE_TRY(from_engine(runtime_.block_on(st->query(std::tuple(seq)))));
  auto row = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
  // seq is the rowid, so there is no second row to step to: the statement
  // is finished here, and holds no read open until its next use.
  (void)st->reset();
  return row;
}

Result<std::optional<std::vector<uint8_t>>> OrrinDB::blob_by_seq(int64_t seq) {
  auto row = STORE_TRY(row_by_seq(seq));
  const quarn_core::types::Value* v = row && row->column_count() > 0 ? &row->values()[0] : nullptr;
  if (!v || !v->is_blob()) return std::nullopt;
  return v->as_blob();
}

Result<std::optional<orrindb_core::DeserializedGrain>> OrrinDB::grain_by_seq(int64_t seq) {
  // Decoded from the bytes where the engine holds them, the statement run
  // to its end in one wait (seq is the key): recall reads k of these per
  // call, and a row copied out and stepped past cost as much as the decoding.
  quarn::Statement* st = STORE_TRY(cached(CachedStmt::BlobBySeq));
  auto rows = STORE_TRY(from_engine(runtime_.block_on(st->query(std::tuple(seq)))));
  std::optional<Result<orrindb_core::DeserializedGrain>> grain;
  auto take = [&](quarn::rows::RowView row) {
    if (!row.empty() && row[0].is_blob()) grain = orrindb_core::deserialize_blob(row[0].as_blob());
  };
  STORE_TRY(from_engine(runtime_.block_on(rows.each(take))));
  if (!grain) return std::nullopt;
  return STORE_TRY(std::move(*grain));
}

Result<std::optional<std::vector<uint8_t>>> OrrinDB::blob_by_hash(const Hash& hash) {
  return first_blob(STORE_TRY(query_all("SELECT blob FROM grains WHERE hash = ?1", std::tuple(hash_value(hash)))));
}

}  // namespace orrindb_store
