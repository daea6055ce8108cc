// The term dictionary (table terms, ids given by the store) and the BM25
// vocabulary (table fts_vocab, ids given by the engine), each behind an
// in-memory cache that only grows.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"

namespace orrindb_store {

Result<quarn::Statement*> OrrinDB::write_stmt(WriteStmt which) {
  if (write_stmts_.empty()) write_stmts_.resize(kWriteStmtCount);
  const auto i = static_cast<size_t>(which);
  return ensure_stmt(runtime_, write_stmts_[i], conn_, kWriteStmtSql[i]);
}

Result<int64_t> OrrinDB::term_id(std::string_view text) {
  if (auto id = term_cache_.find(text)) return *id;
  // Taken before the insert: a failed insert loses the id, never reuses it.
  const int64_t id = next_term_id_;
  next_term_id_ = add_saturating(next_term_id_, 1);
  if (fresh_.active && fresh_.defer_terms) {
    term_cache_.emplace(text, id);
    fresh_.terms.emplace_back(id, std::string(text));
    return id;
  }
  auto* st = STORE_TRY(write_stmt(WriteStmt::TermInsert));
  STORE_TRY_VOID(run(*st, std::tuple(id, text)));
  term_cache_.emplace(text, id);
  if (fresh_.active) fresh_.terms.emplace_back(id, std::string(text));
  return id;
}

Result<void> OrrinDB::write_fresh_terms(size_t first) {
  // A batch makes hundreds of new terms; one statement run each cost the
  // engine several times the row.
  for (size_t at = first; at < fresh_.terms.size();) {
    const size_t n = std::min(kGatheredRowsPerRun, fresh_.terms.size() - at);
    GatheredRows rows;
    auto& values = rows.values[static_cast<size_t>(Gathered::Terms)];
    values.reserve(2 * n);
    for (size_t i = at; i < at + n; ++i) {
      values.emplace_back(fresh_.terms[i].first);
      values.emplace_back(fresh_.terms[i].second);
    }
    if (auto done = flush_gathered(rows, Gathered::Terms); !done) {
      // As a failed insert of one term: the texts not written are not
      // cached, and nothing keeps them after a rollback.
      for (size_t i = at; i < fresh_.terms.size(); ++i) term_cache_.erase(fresh_.terms[i].second);
      fresh_.terms.resize(at);
      return done;
    }
    at += n;
  }
  return {};
}

std::optional<int64_t> OrrinDB::term_lookup(std::string_view text) const { return term_cache_.find(text); }

Result<int64_t> OrrinDB::fts_term_id(std::string_view token) {
  if (auto id = fts_vocab_cache_.find(token)) return *id;
  auto* ins = STORE_TRY(write_stmt(WriteStmt::VocabInsert));
  ++write_gen_;
  const uint64_t added = STORE_TRY(from_engine(runtime_.block_on(ins->execute(std::tuple(token)))));
  int64_t id = 0;
  if (added == 1) {
    // The row just made: its id is the rowid the insert gave it, and the
    // lookup would only read it back.
    id = conn_.inner()->last_insert_rowid();
  } else {
    // Already in the file (a store opened on it starts with an empty cache).
    auto* sel = STORE_TRY(write_stmt(WriteStmt::VocabSelect));
    auto rows = STORE_TRY(from_engine(runtime_.block_on(sel->query(std::tuple(token)))));
    auto row = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
    if (!row) return Err(db_err("fts_vocab insert vanished"));
    id = v_int_or_zero(STORE_TRY(from_engine(row->get_value(0))));
    // Finish the lookup so the statement holds no read open between adds.
    (void)sel->reset();
  }
  fts_vocab_cache_.emplace(token, id);
  if (fresh_.active) fresh_.tokens.emplace_back(token);
  return id;
}

Result<void> OrrinDB::interning_outside_write(const std::function<Result<void>()>& body) {
  if (fresh_.active || !execute("BEGIN")) return body();
  fresh_.active = true;
  Result<void> done = body();
  if (auto c = execute("COMMIT"); !c) {
    (void)execute("ROLLBACK");
    keep_fresh_rows();
    if (done) return Err(std::move(c).error());
    return done;
  }
  fresh_ = {};
  return done;
}

void OrrinDB::keep_fresh_rows() {
  FreshRows fresh = std::move(fresh_);
  fresh_ = {};
  if (fresh.terms.empty() && fresh.tokens.empty()) return;
  // The engine gives vocabulary ids: let it give them again.
  for (const auto& token : fresh.tokens) fts_vocab_cache_.erase(token);
  auto again = write_transaction([&]() -> Result<void> {
    auto* st = STORE_TRY(write_stmt(WriteStmt::TermInsert));
    for (const auto& [id, text] : fresh.terms) STORE_TRY_VOID(run(*st, std::tuple(id, text)));
    for (const auto& token : fresh.tokens) (void)STORE_TRY(fts_term_id(token));
    return {};
  });
  if (again) return;
  spdlog::warn("new terms of a rolled-back write are not kept: {}", again.error().to_string());
  // Their term ids are lost, never handed out again.
  for (const auto& entry : fresh.terms) term_cache_.erase(entry.second);
  for (const auto& token : fresh.tokens) fts_vocab_cache_.erase(token);
}

}  // namespace orrindb_store
