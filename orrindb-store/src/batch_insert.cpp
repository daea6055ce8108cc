// The ordinary write road: a batch of grains prepared, then every row of
// every grain written in one transaction together with one operation-log
// row per grain; the BM25 counters move only once the COMMIT succeeded.
#include <algorithm>
#include <iterator>
#include <optional>

#include "orrindb-store/src/fts_rows.h"
#include "orrindb-store/src/posting_cache.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {

quarn::Value hash_value(const Hash& h) { return quarn::Value::blob({h.bytes().begin(), h.bytes().end()}); }

Result<std::vector<Hash>> OrrinDB::add_batch_inner(std::span<const orrindb_core::AddableDyn* const> items) {
  // The batch's new terms and tokens are written inside its transaction and
  // share its one commit; after a rollback they are written again on their
  // own, so they stay as if committed before it.
  //
  // Prepared and written a chunk at a time, each chunk's preps dropped once
  // its rows are written: a batch of a thousand held every grain's blob,
  // text and postings until its end. The outcome is the whole batch
  // prepared first: the numbers are reserved, and the clock read, only
  // once every item is prepared; a grain that cannot be written ends the
  // writing but not the preparation, whose error comes first.
  std::vector<Hash> hashes;
  hashes.reserve(items.size());
  FtsDelta delta;
  // The kept postings take each chunk's as it is written. A batch that
  // fails leaves them a generation behind (its writes moved it on), so the
  // next search drops them.
  const bool keep_postings = postings_ && postings_->gen == write_gen_;
  auto done = interning_transaction([&]() -> Result<void> {
    const int64_t first_seq = next_seq_;
    std::optional<Result<void>> write_failed;
    GatheredRows gather;
    for (size_t at = 0; at < items.size(); at += kPreparedChunk) {
      const auto chunk = items.subspan(at, std::min(kPreparedChunk, items.size() - at));
      const std::vector<GrainPrep> preps = STORE_TRY(prep_items(chunk));
      for (const auto& p : preps) hashes.push_back(p.hash);
      if (write_failed) continue;
      const int64_t seq = add_saturating(first_seq, static_cast<int64_t>(at));
      if (auto w = write_added(preps, seq, gather); !w) {
        write_failed = std::move(w);
        continue;
      }
      const FtsDelta d = fts_delta(preps);
      delta.documents = add_saturating(delta.documents, d.documents);
      delta.length = add_saturating(delta.length, d.length);
      if (keep_postings) append_kept_postings(preps, seq);
    }
    const ReservedBatch batch = reserve(static_cast<int64_t>(items.size()));
    if (write_failed) return std::move(*write_failed);
    STORE_TRY_VOID(flush_gathered(gather));
    // The log's rows last, with the clock read once all is prepared.
    STORE_TRY_VOID(gather_add_log(gather, hashes.size(), batch.first_op_seq, batch.first_hlc,
                                  [&](size_t i) -> const Hash& { return hashes[i]; }));
    return flush_gathered(gather, Gathered::Oplog);
  });
  if (!done) return Err(std::move(done).error());
  if (keep_postings) postings_->gen = write_gen_;
  fts_doc_count_ = add_saturating(fts_doc_count_, delta.documents);
  fts_total_len_ = add_saturating(fts_total_len_, delta.length);
  return hashes;
}

Result<void> OrrinDB::interning_transaction(const std::function<Result<void>()>& body) {
  // Prepared once like the inserts: a single add would otherwise parse
  // BEGIN and COMMIT each time.
  auto control = [&](WriteStmt which) -> Result<void> { return run(*STORE_TRY(write_stmt(which)), std::tuple<>()); };
  // Every write that interns starts here, with no token pending yet.
  age_vocab_cache();
  age_term_cache();
  STORE_TRY_VOID(control(WriteStmt::Begin));
  fresh_.active = true;
  Result<void> done = body();
  if (done) {
    if (auto c = control(WriteStmt::Commit); !c) done = Err(std::move(c).error());
  }
  if (!done) {
    // Also after a failed COMMIT, which can leave the transaction open.
    (void)control(WriteStmt::Rollback);
    keep_fresh_rows();
    return done;
  }
  fresh_ = {};
  return {};
}

Result<Hash> OrrinDB::add(const orrindb_core::AddableDyn& grain) {
  const orrindb_core::AddableDyn* items[] = {&grain};
  auto hashes = STORE_TRY(add_batch_inner(items));
  return hashes.front();
}

Result<void> OrrinDB::write_grain_rows(const GrainPrep& p, int64_t seq, GatheredRows* gather) {
  auto* grains = STORE_TRY(write_stmt(WriteStmt::GrainsInsert));
  std::optional<int64_t> s, pr, o;
  if (p.triple) s = p.triple->s, pr = p.triple->p, o = p.triple->o;
  const std::optional<std::string_view> text = p.text();
  // The hash, text and blob are lent to the run from the prep, which
  // outlives it: the statement copies no bytes but into the row.
  STORE_TRY_VOID(run(*grains, std::tuple(seq, hash_lent(p.hash), p.ns, p.gtype, p.created_at, s, pr, o, p.valid_from,
                                         p.valid_to, p.created_at, text ? quarn::lend(*text) : quarn::Lent(),
                                         quarn::lend(std::span<const uint8_t>(p.blob)),
                                         p.supersedes ? hash_lent(*p.supersedes) : quarn::Lent())));
  if (!p.postings.empty()) {
    if (gather) {
      for (const auto& [term, tf] : p.postings)
        STORE_TRY_VOID(gather_row(*gather, Gathered::FtsPost, term, seq, p.ns, tf));
      STORE_TRY_VOID(gather_row(*gather, Gathered::FtsDoc, seq, p.doc_len));
    } else {
      STORE_TRY_VOID(insert_postings(seq, p.ns, p.postings));
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::FtsDocUpsert)), std::tuple(seq, p.doc_len)));
    }
  }
  if (const auto& t = p.triple) {
    if (gather) {
      STORE_TRY_VOID(gather_row(*gather, Gathered::Triples, p.ns, t->s, t->p, t->o, seq));
      if (p.is_entity_relation) STORE_TRY_VOID(gather_row(*gather, Gathered::Osp, p.ns, t->o, t->s, t->p, seq));
    } else {
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::TriplesInsert)), std::tuple(p.ns, t->s, t->p, t->o, seq)));
      if (p.is_entity_relation)
        STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::OspInsert)), std::tuple(p.ns, t->o, t->s, t->p, seq)));
    }
  }
  if (p.embedding)
    STORE_TRY_VOID(
        run(*STORE_TRY(write_stmt(WriteStmt::EmbeddingInsert)), std::tuple(seq, vec_to_json(*p.embedding))));
  if (p.session) {
    if (gather)
      STORE_TRY_VOID(gather_row(*gather, Gathered::Thread, p.ns, *p.session, seq));
    else
      STORE_TRY_VOID(run(*STORE_TRY(write_stmt(WriteStmt::ThreadInsert)), std::tuple(p.ns, *p.session, seq)));
  }
  return {};
}

std::string gathered_insert_sql(Gathered t, size_t rows) {
  const GatheredTable& table = kGatheredSql[static_cast<size_t>(t)];
  std::string sql(table.insert);
  for (size_t r = 0, n = 1; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (size_t c = 0; c < table.width; ++c, ++n) sql.append(c ? ",?" : "?").append(std::to_string(n));
    sql.append(table.tail).append(")");
  }
  return sql;
}

Result<void> OrrinDB::flush_gathered(GatheredRows& g, Gathered t) {
  const auto ti = static_cast<size_t>(t);
  auto& values = g.values[ti];
  const size_t width = kGatheredSql[ti].width;
  size_t at = 0;
  for (size_t rows = values.size() / width; rows > 0;) {
    const size_t n = gathered_run_rows(t, rows, g.full_run[ti]);
    auto& slot = gathered_stmts_[ti][n - 1];
    if (!slot) STORE_TRY(ensure_stmt(runtime_, slot, conn_, gathered_insert_sql(t, n)));
    // Lent to the run where they were gathered: no list made for it, and
    // no text or blob moved or copied but into the rows.
    STORE_TRY_VOID(run(*slot, quarn::Params::lent(std::span<const quarn::Value>(values).subspan(at, n * width))));
    // Reset at once, as the postings' runs are: the statement lets go of
    // its bound values and run state now rather than at its next run,
    // which may come many batches later.
    STORE_TRY_VOID(from_engine(slot->reset()));
    at += n * width;
    rows -= n;
  }
  values.clear();
  return {};
}

Result<void> OrrinDB::flush_gathered(GatheredRows& g) {
  for (size_t t = 0; t < kGatheredTables; ++t) STORE_TRY_VOID(flush_gathered(g, static_cast<Gathered>(t)));
  return {};
}

Result<void> OrrinDB::write_added(std::span<const GrainPrep> preps, int64_t first_seq, GatheredRows& gather) {
  auto* latest = STORE_TRY(write_stmt(WriteStmt::LatestUpsert));
  auto* heads_delete = STORE_TRY(write_stmt(WriteStmt::HeadsDelete));
  auto* heads_insert = STORE_TRY(write_stmt(WriteStmt::HeadsInsert));
  // The current values and heads are written grain by grain: a later grain
  // of the same subject and relation replaces them.
  for (size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& p = preps[i];
    const int64_t seq = add_saturating(first_seq, static_cast<int64_t>(i));
    STORE_TRY_VOID(write_grain_rows(p, seq, &gather));
    // An added grain is the newest of its subject and relation: it replaces
    // the current value and is the one head.
    if (const auto& t = p.triple) {
      STORE_TRY_VOID(run(*latest, std::tuple(p.ns, t->s, t->p, t->o, seq, hash_lent(p.hash))));
      STORE_TRY_VOID(run(*heads_delete, std::tuple(p.ns, t->s, t->p)));
      STORE_TRY_VOID(run(*heads_insert, std::tuple(p.ns, t->s, t->p, seq, hash_lent(p.hash), p.created_at)));
    }
  }
  return {};
}

Result<void> OrrinDB::insert_prepped(std::span<const GrainPrep> preps, int64_t first_seq, int64_t first_op_seq,
                                     int64_t first_hlc) {
  if (preps.empty()) return {};
  GatheredRows gather;
  STORE_TRY_VOID(write_added(preps, first_seq, gather));
  // The log's rows wait for the batch's end: its hash is a copy.
  STORE_TRY_VOID(gather_add_log(gather, preps.size(), first_op_seq, first_hlc,
                                [&](size_t i) -> const Hash& { return preps[i].hash; }));
  return flush_gathered(gather);
}

Result<void> OrrinDB::log_op(OpCode op, const Hash& hash, int64_t hlc) {
  const int64_t op_seq = next_op_seq_;
  next_op_seq_ = add_saturating(next_op_seq_, 1);
  auto* st = STORE_TRY(write_stmt(WriteStmt::OplogInsert));
  return run(*st, std::tuple(op_seq, hlc, static_cast<int64_t>(op), hash_value(hash)));
}

}  // namespace orrindb_store
