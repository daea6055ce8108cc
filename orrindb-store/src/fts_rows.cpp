#include "orrindb-store/src/fts_rows.h"

#include "orrindb-store/src/store.h"

namespace orrindb_store {

FtsDelta fts_delta(std::span<const GrainPrep> preps) {
  FtsDelta d;
  for (const auto& p : preps) {
    if (!p.postings.empty()) ++d.documents;
    d.length += p.doc_len;
  }
  return d;
}

Result<void> OrrinDB::insert_postings(int64_t seq, int64_t ns, std::span<const std::pair<int64_t, int64_t>> postings) {
  // Many rows to a run, through the statements a batch's gathered postings
  // use: most of a run of one row was the run itself.
  GatheredRows rows;
  for (const auto& [term, tf] : postings) STORE_TRY_VOID(gather_row(rows, Gathered::FtsPost, term, seq, ns, tf));
  return flush_gathered(rows, Gathered::FtsPost);
}

}  // namespace orrindb_store
