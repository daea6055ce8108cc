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
  GrainPrep prep;
  int64_t seq = 0;
  const uint64_t gen_before = write_gen_;
  STORE_TRY_VOID(interning_transaction([&]() -> Result<void> {
    prep = STORE_TRY(prep_from_blob(std::move(blob), hash));
    seq = next_seq_;
    next_seq_ = add_saturating(next_seq_, 1);
    const int64_t op_seq = next_op_seq_;
    next_op_seq_ = add_saturating(next_op_seq_, 1);
    // Clock values handed out later stay above every imported one.
    last_hlc_ = std::max(last_hlc_, hlc);

    const quarn::Value h = hash_value(hash);
    std::optional<int64_t> s, pr, o;
    if (prep.triple) s = prep.triple->s, pr = prep.triple->p, o = prep.triple->o;
    STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::GrainsInsert)),
                       std::tuple(seq, h, prep.ns, prep.gtype, prep.created_at, s, pr, o, prep.valid_from,
                                  prep.valid_to, prep.created_at, prep.text, quarn::Value::blob(prep.blob))));
    if (!prep.postings.empty()) {
      auto* post = STORE_TRY(write_stmt(WriteStmt::FtsPostInsert));
      for (const auto& [term, tf] : prep.postings) STORE_TRY_VOID(run(*post, std::tuple(term, seq, prep.ns, tf)));
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::FtsDocUpsert)), std::tuple(seq, prep.doc_len)));
    }
    if (const auto& t = prep.triple) {
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::TriplesInsert)), std::tuple(prep.ns, t->s, t->p, t->o, seq)));
      if (prep.is_entity_relation)
        STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::OspInsert)), std::tuple(prep.ns, t->o, t->s, t->p, seq)));
      // The other heads stay: this is one more.
      STORE_TRY(execute("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
                        std::tuple(prep.ns, t->s, t->p, seq, h, prep.created_at)));
      (void)STORE_TRY(latest_if_newer(*this, prep.ns, t->s, t->p, t->o, seq, hash, prep.created_at));
    }
    if (prep.session)
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::ThreadInsert)), std::tuple(prep.ns, *prep.session, seq)));
    return run(*STORE_TRY(write_stmt(WriteStmt::OplogInsert)),
               std::tuple(op_seq, hlc, static_cast<int64_t>(op), h));
  }));
  const FtsDelta delta = fts_delta(std::span(&prep, 1));
  fts_doc_count_ = add_saturating(fts_doc_count_, delta.documents);
  fts_total_len_ = add_saturating(fts_total_len_, delta.length);
  keep_added_postings(std::span(&prep, 1), seq, gen_before);
  return {};
}

}  // namespace orrindb_store
