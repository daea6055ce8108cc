// Forget: the one write that deletes. A grain, live or superseded, leaves
// every table in one transaction, with an op 3 in the log so that bundles
// and change feeds carry the removal. Grains that name it (supersedes,
// superseded_by) keep their links: a grain the forgotten one superseded
// stays superseded and does not become a head again.
#include <algorithm>

#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/heads.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {

Result<void> OrrinDB::forget(const Hash& hash) {
  // One read before the transaction: the grain's key, its document row's
  // length and, from its blob, the session its thread_idx row is filed
  // under (the add wrote that row exactly when the grain names a session).
  bool found = false;
  HeadKey key;
  std::optional<int64_t> len;
  std::optional<int64_t> session;
  // Looked up once the lookup's row is let go: the term may be read from
  // the file.
  std::optional<std::string> session_name;
  bool session_known = false;  // false: delete the grain's thread_idx rows by seq alone
  // The add writes a grain's triples and osp rows with its grains row, which
  // then carries their subject, and its embedding with it too: a grain
  // without a subject has neither of the first two, one without an
  // embedding row none to delete.
  bool has_subject = true, has_embedding = true;
  auto take = [&](quarn::rows::RowView row) {
    if (found) return;
    found = true;
    key = head_key(row);
    if (row.size() > 6) {
      has_subject = !row[2].is_null();
      has_embedding = !row[6].is_null();
    }
    // The counters come down by the grain's own document row rather than
    // by a recount; a grain without one was never counted.
    len = row_int(row, 5);
    if (row.size() < 5 || !row[4].is_blob()) return;
    // Viewed, not built: only the one text is wanted.
    orrindb_core::ViewedGrain grain;
    if (!orrindb_core::deserialize_viewed(row[4].as_blob(), hash, grain)) return;
    const auto* field = grain.find("session_id");
    if (auto name = field ? grain.str(*field) : std::nullopt) session_name = std::string(*name);
    else session_known = true;
  };
  STORE_TRY_VOID(each_prepared(*STORE_TRY(write_stmt(WriteStmt::ForgetLookup)), std::tuple(hash_value(hash)), take));
  if (!found) return Err(OrrinDbError::grain_not_found(hash));
  if (session_name) {
    session = STORE_TRY(term_lookup(*session_name));
    session_known = session.has_value();
  }

  const int64_t op_seq = next_op_seq_;
  next_op_seq_ = add_saturating(next_op_seq_, 1);
  const int64_t hlc = next_hlc();
  STORE_TRY_VOID(interning_transaction([&]() -> Result<void> {
    if (has_subject)
      for (WriteStmt which : {WriteStmt::ForgetTriples, WriteStmt::ForgetOsp})
        STORE_TRY_VOID(run(*STORE_TRY(write_stmt(which)), std::tuple(key.seq)));
    if (has_embedding) STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::ForgetEmbedding)), std::tuple(key.seq)));
    if (!session_known || !key.ns) {
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::ForgetThread)), std::tuple(key.seq)));
    } else if (session) {
      STORE_TRY_VOID(
          run(*STORE_TRY(write_stmt(WriteStmt::ForgetSessionThread)), std::tuple(*key.ns, *session, key.seq)));
    }
    for (WriteStmt which : {WriteStmt::ForgetPostings, WriteStmt::ForgetDoc, WriteStmt::ForgetGrain})
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(which)), std::tuple(key.seq)));
    // A superseded grain is usually no head any more: the deletes then find
    // nothing and the current value is written again unchanged.
    STORE_TRY_VOID(retire_head(*this, key));
    STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::OplogInsert)),
                       std::tuple(op_seq, hlc, static_cast<int64_t>(OpCode::Forget), hash_value(hash))));
    return {};
  }));
  // Counters loaded from a drifted file may be smaller than what one
  // grain takes away: they stop at 0.
  if (len) {
    fts_doc_count_ = std::max<int64_t>(add_saturating(fts_doc_count_, -1), 0);
    fts_total_len_ = std::max<int64_t>(add_saturating(fts_total_len_, -*len), 0);
  }
  scrub_telemetry(hash);
  return {};
}

void OrrinDB::scrub_telemetry(const Hash& hash) {
  // Telemetry is best effort: a failed scrub leaves traces of the grain in
  // the telemetry file, never a failed forget.
  if (telemetry_) (void)telemetry_->scrub(runtime_, hash);
}

}  // namespace orrindb_store
