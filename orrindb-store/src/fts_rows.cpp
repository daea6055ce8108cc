#include "orrindb-store/src/fts_rows.h"

namespace orrindb_store {

FtsDelta fts_delta(std::span<const GrainPrep> preps) {
  FtsDelta d;
  for (const auto& p : preps) {
    if (!p.postings.empty()) ++d.documents;
    d.length += p.doc_len;
  }
  return d;
}

}  // namespace orrindb_store
