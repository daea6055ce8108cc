// The text index rebuilt from the stored grains: the projected text of every
// grain written without one (indexing off, or a bundle import), then fts_post
// and fts_doc emptied and filled again from every grain with text, live or
// superseded. Two transactions, however many grains: the backfill, then all
// postings and document rows; the two deletes between them commit on their
// own. Every statement runs through execute or run, so the postings kept for
// search are dropped with the old rows.
#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"
#include "orrindb-store/src/write_statements.h"

namespace orrindb_store {
namespace {

struct IndexedDoc {
  int64_t seq = 0;
  int64_t ns = 0;
  int64_t len = 0;
  std::vector<std::pair<int64_t, int64_t>> postings{};  // (vocabulary id, tf)
};

}  // namespace

Result<uint64_t> OrrinDB::rebuild_text_index() {
  if (!text_index_)
    return Err(OrrinDbError::validation(
        "text indexing is off for this file — reopen with --index-text true (open_with index_text) before "
        "rebuilding the FTS index"));

  // Backfill: decoded as they are read, so that only the texts, not every
  // blob, are held until the write.
  std::vector<std::pair<int64_t, std::string>> backfill;
  {
    auto rows = STORE_TRY(from_engine(runtime_.block_on(conn_.query("SELECT seq, blob FROM grains WHERE text IS NULL"))));
    for (;;) {
      auto row = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
      if (!row) break;
      const int64_t seq = row_int(*row, 0).value_or(0);
      auto blob = STORE_TRY(from_engine(row->get_value(1)));
      const auto* bytes = blob.as_blob();
      if (!bytes) continue;
      const auto grain = STORE_TRY(orrindb_core::deserialize_blob(*bytes));
      if (auto text = projected_text(grain)) backfill.emplace_back(seq, std::move(*text));
    }
  }
  STORE_TRY_VOID(write_transaction([&]() -> Result<void> {
    if (backfill.empty()) return {};
    quarn::Statement st = STORE_TRY(from_engine(runtime_.block_on(conn_.prepare("UPDATE grains SET text = ?1 WHERE seq = ?2"))));
    for (const auto& [seq, text] : backfill) STORE_TRY_VOID(run(st, std::tuple(std::string_view(text), seq)));
    return {};
  }));
  const uint64_t backfilled = backfill.size();
  backfill = {};
  defer_text_index_ = false;

  STORE_TRY(execute("DELETE FROM fts_post"));
  STORE_TRY(execute("DELETE FROM fts_doc"));
  std::vector<IndexedDoc> docs;
  std::vector<std::string> texts;
  {
    auto rows = STORE_TRY(from_engine(runtime_.block_on(conn_.query("SELECT seq, ns, text FROM grains WHERE text IS NOT NULL"))));
    for (;;) {
      auto row = STORE_TRY(from_engine(runtime_.block_on(rows.next())));
      if (!row) break;
      auto text = STORE_TRY(from_engine(row->get_value(2)));
      auto* t = text.as_text();
      if (!t) continue;
      docs.push_back({.seq = row_int(*row, 0).value_or(0), .ns = row_int(*row, 1).value_or(0)});
      texts.push_back(std::move(*t));
    }
  }

  // New tokens commit together rather than one statement each; those
  // interned before a failing lookup stay, as they would one by one.
  int64_t n = 0, total = 0;
  size_t kept = 0;
  STORE_TRY_VOID(interning_outside_write([&]() -> Result<void> {
    for (size_t i = 0; i < docs.size(); ++i) {
      const TokenFreqs freqs = token_freqs(texts[i]);
      texts[i] = {};
      if (freqs.terms.empty()) continue;
      IndexedDoc d = std::move(docs[i]);
      d.len = static_cast<int64_t>(freqs.doc_len);
      d.postings.reserve(freqs.terms.size());
      for (const auto& [token, count] : freqs.terms)
        d.postings.emplace_back(STORE_TRY(fts_term_id(token)), static_cast<int64_t>(count));
      ++n;
      total = add_saturating(total, d.len);
      docs[kept++] = std::move(d);
    }
    return {};
  }));
  docs.resize(kept);
  texts = {};

  STORE_TRY_VOID(write_transaction([&]() -> Result<void> {
    auto* doc = STORE_TRY(write_stmt(WriteStmt::FtsDocUpsert));
    for (const IndexedDoc& d : docs) {
      STORE_TRY_VOID(insert_postings(d.seq, d.ns, d.postings));
      STORE_TRY_VOID(run(*doc, std::tuple(d.seq, d.len)));
    }
    return {};
  }));
  fts_doc_count_ = n;
  fts_total_len_ = total;
  return backfilled;
}

}  // namespace orrindb_store
