/*
 * Runs the store's basic database steps and hands out its clock values. The hot read statements
 * are prepared on first use: cached() picks the member slot, cached_stmt_sql() supplies the text,
 * and ensure_stmt() fills the slot or reuses it. Each engine call is blocked on through the
 * runtime, and its error is passed on as a store error.
 */
#include "orrindb-store/src/store.h"

#include "orrindb-store/src/posting_cache.h"
#include "orrindb-store/src/telemetry.h"

namespace orrindb_store {

std::string_view cached_stmt_sql(CachedStmt which) {
  switch (which) {
    // The limit is ?4 here but ?3 without a relation, so the two recall statements take parameter
    // tuples of different lengths.
    case CachedStmt::RecallSpo:
      return "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND p=?3 AND cur=1 ORDER BY seq DESC LIMIT ?4";
    case CachedStmt::RecallSp:
      return "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND cur=1 ORDER BY seq DESC LIMIT ?3";
    case CachedStmt::BlobBySeq: return "SELECT blob FROM grains WHERE seq = ?1";
    case CachedStmt::Latest: return "SELECT hash FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3";
  }
  return {};
}

Result<quarn::Statement*> ensure_stmt(const Runtime& rt, std::optional<quarn::Statement>& slot,
                                      const quarn::Connection& conn, std::string_view sql) {
  if (!slot) slot.emplace(STORE_TRY(from_engine(rt.block_on(conn.prepare(sql)))));
  return &*slot;
}

std::optional<std::vector<uint8_t>> v_blob(const quarn::Value& v) {
  if (const auto* b = v.as_blob()) return *b;
  return std::nullopt;
}

int64_t v_int_or_zero(const quarn::Value& v) { return v.as_integer().value_or(0); }

std::optional<int64_t> row_int(const quarn::rows::Row& row, size_t i) {
  auto v = row.get_value(i);
  if (!v) return std::nullopt;
  return v->as_integer();
}

std::optional<int64_t> row_int(quarn::rows::RowView row, size_t i) {
  if (i < row.size() && row[i].is_integer()) return row[i].as_integer();
  return std::nullopt;
}

OrrinDB::OrrinDB(Runtime runtime, quarn::Database db, quarn::Connection conn, WallClock clock)
    : runtime_(std::move(runtime)), db_(std::move(db)), conn_(std::move(conn)), clock_(std::move(clock)) {}

// The flush runs in the body because the members, runtime and clock included, are still alive
// there.
OrrinDB::~OrrinDB() {
  // Telemetry is best effort: a failed last flush must not stop the close.
  if (telemetry_) (void)telemetry_->flush(runtime_, now_ms());
}

int64_t OrrinDB::next_hlc() { return reserve_hlc(1); }

int64_t OrrinDB::reserve_hlc(int64_t n) {
  // The millisecond in the upper 48 bits, a counter within it below.
  const int64_t c = static_cast<int64_t>(static_cast<uint64_t>(now_ms()) << 16);
  // With last_hlc_ at 65536005 and the clock at 1000 ms, c is 65536000, so first becomes 65536006;
  // reserving three leaves last_hlc_ at 65536008.
  const int64_t first = c > last_hlc_ ? c : add_saturating(last_hlc_, 1);
  last_hlc_ = add_saturating(first, n - 1);
  return first;
}

// A new enumerator needs a case here too, or the null slot is dereferenced below.
Result<quarn::Statement*> OrrinDB::cached(CachedStmt which) {
  std::optional<quarn::Statement>* slot = nullptr;
  switch (which) {
    case CachedStmt::RecallSpo: slot = &stmt_recall_spo_; break;
    case CachedStmt::RecallSp: slot = &stmt_recall_sp_; break;
    case CachedStmt::BlobBySeq: slot = &stmt_blob_by_seq_; break;
    case CachedStmt::Latest: slot = &stmt_latest_; break;
  }
  return ensure_stmt(runtime_, *slot, conn_, cached_stmt_sql(which));
}

// An error midway discards the rows already gathered; callers never get a partial list.
Result<std::vector<quarn::rows::Row>> OrrinDB::collect_rows(quarn::rows::Rows& rows) const {
  std::vector<quarn::rows::Row> out;
  for (;;) {
    auto r = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
    if (!r) return out;
    out.push_back(std::move(*r));
  }
}

// Steps the statement once, leaving further rows unread.
Result<int64_t> OrrinDB::first_int(quarn::rows::Rows& rows) const {
  auto r = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
  if (!r || r->column_count() == 0) return 0;
  return v_int_or_zero(STORE_TRY(from_engine(r->get_value(0))));
}

}  // namespace orrindb_store
