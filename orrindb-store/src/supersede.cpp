// Supersede: the new version is stored exactly as an add stores it, and in
// the same transaction the old grain stops being live. Nothing is deleted;
// the old grain stays readable by hash and in its subject's history, and
// keeps its postings and embedding (recall skips it by its svt).
#include "orrindb-store/src/fts_rows.h"
#include "orrindb-store/src/heads.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {

Result<Hash> OrrinDB::supersede(const Hash& old_hash, orrindb_core::GrainRecord&& grain) {
  // Checked before anything is interned or reserved, so a refusal leaves
  // the file and every counter as they were.
  // The row is read where the engine holds it: only its key and whether it
  // has an svt are kept.
  std::optional<HeadKey> found;
  bool superseded = false;
  auto take = [&](quarn::rows::RowView row) {
    if (found) return;
    found = head_key(row);
    superseded = row_int(row, 4).has_value();
  };
  STORE_TRY_VOID(each_prepared(*STORE_TRY(write_stmt(WriteStmt::SupersedeLookup)),
                               std::tuple(hash_value(old_hash)), take));
  if (!found) return Err(OrrinDbError::grain_not_found(old_hash));
  if (superseded) return Err(OrrinDbError::already_superseded(old_hash));
  const HeadKey old = *found;

  // The link is part of the new grain's content, so a bundle that carries
  // only the new grain still tells which grain it replaced.
  grain.common.derived_from = old_hash.to_string();
  const orrindb_core::AddableDyn* items[] = {&grain};
  ReservedBatch batch;
  Hash new_hash;
  const uint64_t gen_before = write_gen_;
  // The new grain's terms join the transaction as an add's do; the numbers
  // reserved stay taken whatever happens.
  STORE_TRY_VOID(interning_transaction([&]() -> Result<void> {
    batch = STORE_TRY(prep_and_reserve(items));
    new_hash = batch.preps.front().hash;
    batch.preps.front().supersedes = old_hash;
    const int64_t svt = now_ms();
    // The add takes first_op_seq; the supersession logs right after it,
    // with a later clock value.
    const int64_t op_seq = next_op_seq_;
    next_op_seq_ = add_saturating(next_op_seq_, 1);
    const int64_t hlc = next_hlc();
    STORE_TRY_VOID(insert_prepped(batch.preps, batch.first_seq, batch.first_op_seq, batch.first_hlc));
    STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::MarkSuperseded)),
                       std::tuple(hash_value(new_hash), svt, old.seq)));
    STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::TriplesRetire)), std::tuple(old.seq)));
    STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::OspRetire)), std::tuple(old.seq)));
    // After an add into another (ns, s, p), or without a triple, the old
    // (ns, s, p) hands its current value on or loses it. An add into the
    // same one has just made the new grain its one head and its current
    // value: retiring the old grain would find nothing left to change.
    const auto& t = batch.preps.front().triple;
    const bool same_key = t && old.ns == batch.preps.front().ns && old.s == t->s && old.p == t->p;
    if (!same_key) STORE_TRY_VOID(retire_head(*this, old));
    STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::OplogInsert)),
                       std::tuple(op_seq, hlc, static_cast<int64_t>(OpCode::Supersede), hash_value(new_hash))));
    return {};
  }));
  const FtsDelta delta = fts_delta(batch.preps);
  fts_doc_count_ = add_saturating(fts_doc_count_, delta.documents);
  fts_total_len_ = add_saturating(fts_total_len_, delta.length);
  // None of the supersession's own statements touches postings.
  keep_added_postings(batch.preps, batch.first_seq, gen_before);
  return new_hash;
}

}  // namespace orrindb_store
