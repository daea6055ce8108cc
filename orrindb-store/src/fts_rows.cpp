#include "orrindb-store/src/fts_rows.h"

#include <string>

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

namespace {

// The insert of `n` posting rows of one grain: its seq and namespace bound
// once as ?1 and ?2, then each row's term and tf.
std::string postings_insert_sql(size_t n) {
  std::string sql = "INSERT INTO fts_post(term,seq,ns,tf) VALUES ";
  for (size_t i = 0; i < n; ++i) {
    const std::string term = std::to_string(3 + 2 * i), tf = std::to_string(4 + 2 * i);
    sql.append(i ? ",(?" : "(?").append(term).append(",?1,?2,?").append(tf).append(")");
  }
  return sql;
}

}  // namespace

Result<void> OrrinDB::insert_postings(int64_t seq, int64_t ns, std::span<const std::pair<int64_t, int64_t>> postings) {
  // A grain's postings went in one statement run each; most of such a run
  // was the run itself rather than its row. The rows and their order are
  // the same however they are grouped.
  while (!postings.empty()) {
    const size_t n = std::min(postings.size(), kPostingsPerRun);
    auto& slot = posting_stmts_[n - 1];
    if (!slot) STORE_TRY(ensure_stmt(runtime_, slot, conn_, postings_insert_sql(n)));
    quarn::Params::Positional values;
    values.reserve(2 + 2 * n);
    values.emplace_back(seq);
    values.emplace_back(ns);
    for (const auto& [term, tf] : postings.first(n)) {
      values.emplace_back(term);
      values.emplace_back(tf);
    }
    STORE_TRY_VOID(run(*slot, quarn::Params::positional(std::move(values))));
    // Reset at once rather than at its next run: a finished run keeps its
    // cursors awake, and every row a statement of another length writes
    // into these trees then stops to tell each of them.
    STORE_TRY_VOID(from_engine(slot->reset()));
    postings = postings.subspan(n);
  }
  return {};
}

}  // namespace orrindb_store
