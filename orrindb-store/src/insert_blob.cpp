// A grain that arrives encoded, from a bundle. Bundles of several memories
// interleave, so the grain need not be the newest of its (ns, s, p): it
// joins the heads beside the others (an open fork when there are several)
// and takes the current value only when it is newer by the newest-first
// order. Its postings are written as an add writes them, so it is found by
// text at once.
#include <algorithm>

#include "orrindb-store/src/fts_rows.h"
#include "orrindb-store/src/heads.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {

Result<void> OrrinDB::insert_blob(std::vector<uint8_t> blob, const Hash& hash, OpCode op, int64_t hlc) {
  ImportedBlob item{.blob = std::move(blob), .hash = hash, .op = op, .hlc = hlc};
  return insert_blobs(std::span(&item, 1));
}

Result<void> OrrinDB::insert_blobs(std::span<const ImportedBlob> items) {
  if (items.empty()) return {};
  std::vector<GrainPrep> preps;
  preps.reserve(items.size());
  int64_t first_seq = 0;
  const uint64_t gen_before = write_gen_;
  STORE_TRY_VOID(interning_transaction([&]() -> Result<void> {
    for (const ImportedBlob& item : items) preps.push_back(STORE_TRY(prep_from_blob(item.blob, item.hash)));
    const auto n = static_cast<int64_t>(items.size());
    first_seq = next_seq_;
    next_seq_ = add_saturating(next_seq_, n);
    const int64_t first_op_seq = next_op_seq_;
    next_op_seq_ = add_saturating(next_op_seq_, n);
    // Clock values handed out later stay above every imported one.
    for (const ImportedBlob& item : items) last_hlc_ = std::max(last_hlc_, item.hlc);

    auto* latest = STORE_TRY(write_stmt(WriteStmt::LatestUpsert));
    auto* oplog = STORE_TRY(write_stmt(WriteStmt::OplogInsert));
    // Prepared for this batch only: no other road needs them.
    auto prepare = [&](std::string_view sql) { return from_engine(runtime_.block_on(conn_.prepare(sql))); };
    quarn::Statement head_upsert = STORE_TRY(
        prepare("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)"));
    quarn::Statement current_head = STORE_TRY(prepare(kCurrentHeadSql));
    for (size_t i = 0; i < preps.size(); ++i) {
      const GrainPrep& p = preps[i];
      const auto k = static_cast<int64_t>(i);
      const int64_t seq = add_saturating(first_seq, k), op_seq = add_saturating(first_op_seq, k);
      const quarn::Value h = hash_value(p.hash);
      STORE_TRY_VOID(write_grain_rows(p, seq));
      if (const auto& t = p.triple) {
        // The other heads stay: this is one more.
        STORE_TRY_VOID(run(head_upsert, std::tuple(p.ns, t->s, t->p, seq, h, p.created_at)));
        if (STORE_TRY(newer_than_current(*this, p.ns, t->s, t->p, p.hash, p.created_at, &current_head)))
          STORE_TRY_VOID(run(*latest, std::tuple(p.ns, t->s, t->p, t->o, seq, h)));
      }
      STORE_TRY_VOID(run(*oplog, std::tuple(op_seq, items[i].hlc, static_cast<int64_t>(items[i].op), h)));
    }
    return {};
  }));
  const FtsDelta delta = fts_delta(preps);
  fts_doc_count_ = add_saturating(fts_doc_count_, delta.documents);
  fts_total_len_ = add_saturating(fts_total_len_, delta.length);
  keep_added_postings(preps, first_seq, gen_before);
  return {};
}

}  // namespace orrindb_store
