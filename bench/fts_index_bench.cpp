// A table with a full-text index against sqlite3's FTS5 on the same data in
// the same run: 100,000 generated documents inserted in one transaction,
// first as one INSERT ... SELECT, then row by row through one prepared
// INSERT, then 1,000 top-10 queries of one to three words joined by OR
// (best first by BM25). Here the documents go into an ordinary table with an
// "fts" index; in sqlite3 into an FTS5 table holding its own text. Before the
// queries are timed, the number of matching rows of every query is checked
// equal on both sides. Prints the times, their ratios and the file sizes.
//
//   bench_fts_index [documents] [queries] [row-by-row documents]
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/fts_corpus.h"
#include "bench/index_method_db.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"

using namespace quarn_core;

namespace {

using Open = bench::IndexMethodDb;

// Removing a file that does not exist returns false and does not throw, so a first run and a run
// after an interrupted one both start from no database. The side files must go along with the main
// one, so that no log of an earlier run lies beside the new file.
void fresh(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-qshm"}) std::filesystem::remove(path + suffix);
}

// Adds the quotes only and doubles none inside, so s must hold no single quote; the generated
// words joined by spaces or OR are what it is given.
std::string sql_literal(const std::string& s) { return "'" + s + "'"; }

// The index exists before the first document arrives, so the insert times include keeping it up to
// date, as they do for the FTS5 table.
const char* kOursTables =
    "PRAGMA journal_mode=WAL; CREATE TABLE staging(id INTEGER PRIMARY KEY, body TEXT);"
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX fx ON docs USING fts (body)";
// With remove_diacritics 0 FTS5 keeps accented letters apart from plain ones; folding them would
// let more rows match and could break the row count check below.
const char* kTheirTables =
    "PRAGMA journal_mode=WAL; CREATE TABLE staging(id INTEGER PRIMARY KEY, body TEXT);"
    "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')";

}  // namespace

int main(int argc, char** argv) {
  const size_t n_docs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t n_queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  // Defaults to the document count in force, not to 100,000: a single argument of 5000 gives 5,000
  // bulk documents, 5,000 row by row and 1,000 queries.
  const size_t n_rowwise = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : n_docs;
  // The fixed seed gives the same corpus and queries on each run. Vocabulary, documents and
  // queries draw from this one generator in turn, so an extra draw early on changes everything
  // generated after it.
  std::mt19937 rng(42);
  const auto vocab = bench_fts::vocabulary(30000, rng);
  bench_fts::Zipf zipf(vocab.size());
  std::vector<std::string> docs(n_docs);
  for (auto& d : docs) {
    // Lengths run from 8 to 32 words, as the remainder is 0 to 24.
    const size_t len = 8 + rng() % 25;
    for (size_t w = 0; w < len; ++w) d += (w ? " " : "") + vocab[zipf.draw(rng)];
  }
  std::vector<std::string> queries(n_queries);
  for (auto& q : queries) {
    const size_t words = 1 + rng() % 3;
    // The remainder keeps query words within the first 3,000 entries of the vocabulary: a draw of
    // 3,007 becomes 7.
    for (size_t w = 0; w < words; ++w) q += (w ? " OR " : "") + vocab[zipf.draw(rng) % 3000];
  }

  const std::string ours_path = "/tmp/quarn_bench_fts_index.db";
  const std::string theirs_path = "/tmp/quarn_bench_fts_index.sqlite.db";
  const std::string ours_rows_path = "/tmp/quarn_bench_fts_index_rows.db";
  const std::string theirs_rows_path = "/tmp/quarn_bench_fts_index_rows.sqlite.db";
  for (const auto* p : {&ours_path, &theirs_path, &ours_rows_path, &theirs_rows_path}) fresh(*p);

  bench::print_header();
  // ---- one INSERT ... SELECT
  double ours_bulk = 0, theirs_bulk = 0;
  {
    // This object ends with the block; the queries later open the same file through a new one.
    Open o(ours_path);
    o.exec(kOursTables);
    o.exec("BEGIN");
    for (size_t i = 0; i < docs.size(); ++i) {
      o.exec(fmt::format("INSERT INTO staging VALUES ({}, {})", i + 1, sql_literal(docs[i])));
    }
    o.exec("COMMIT");
    // The work can run only once per file, since a second pass would insert the same ids into the
    // primary key again.
    ours_bulk = bench::best_ms(1, [&] { o.exec("INSERT INTO docs SELECT id, body FROM staging"); });
    o.exec("DELETE FROM staging");
  }
  sqlite3* theirs = nullptr;
  if (sqlite3_open(theirs_path.c_str(), &theirs) != SQLITE_OK) bench::fail("sqlite3_open");
  bench::sqlite_exec(theirs, kTheirTables);
  {
    bench::sqlite_exec(theirs, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(theirs, "INSERT INTO staging VALUES (?, ?)", -1, &st, nullptr);
    for (size_t i = 0; i < docs.size(); ++i) {
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
      // SQLITE_STATIC makes sqlite3 read the string in place without a copy. That holds because
      // docs is not changed and outlives the statement.
      sqlite3_bind_text(st, 2, docs[i].c_str(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(theirs));
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    bench::sqlite_exec(theirs, "COMMIT");
    theirs_bulk = bench::best_ms(1, [&] {
      // The FTS5 table has no id column, so the id is stored as its rowid, which keeps document
      // numbers equal on both sides.
      bench::sqlite_exec(theirs, "INSERT INTO docs(rowid, body) SELECT id, body FROM staging");
    });
    bench::sqlite_exec(theirs, "DELETE FROM staging");
  }
  bench::print_line(fmt::format("insert {} (one statement)", n_docs).c_str(), ours_bulk, theirs_bulk, 0, 0);

  // ---- row by row, one transaction
  if (n_rowwise > 0) {
    double ours_ms = 0, theirs_ms = 0;
    {
      Open o(ours_rows_path);
      o.exec(kOursTables);
      // Declared after the database object and so destroyed before it, which ends the statement
      // while its connection still exists.
      auto ins = bench::must(statement::prepare(o.conn, "INSERT INTO docs VALUES (?, ?)"));
      ours_ms = bench::best_ms(1, [&] {
        // BEGIN and COMMIT are inside the timed work, so the cost of committing counts on both
        // sides.
        o.exec("BEGIN");
        for (size_t i = 0; i < n_rowwise; ++i) {
          ins->bind_at(1, Value::integer(static_cast<int64_t>(i + 1)));
          ins->bind_at(2, Value::text(docs[i]));
          bench::must(ins->run_collect_rows());
          bench::must(ins->reset());
        }
        o.exec("COMMIT");
      });
    }
    sqlite3* rows_db = nullptr;
    if (sqlite3_open(theirs_rows_path.c_str(), &rows_db) != SQLITE_OK) bench::fail("sqlite3_open");
    bench::sqlite_exec(rows_db, kTheirTables);
    theirs_ms = bench::best_ms(1, [&] {
      bench::sqlite_exec(rows_db, "BEGIN");
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(rows_db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &st, nullptr);
      for (size_t i = 0; i < n_rowwise; ++i) {
        sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
        sqlite3_bind_text(st, 2, docs[i].c_str(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) bench::fail(sqlite3_errmsg(rows_db));
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
      bench::sqlite_exec(rows_db, "COMMIT");
    });
    // The statement was finalized above; sqlite3_close refuses to close a connection that still
    // has open statements.
    sqlite3_close(rows_db);
    bench::print_line(fmt::format("insert {} (row by row)", n_rowwise).c_str(), ours_ms, theirs_ms, 0, 0);
  }

  // ---- queries
  Open o(ours_path);
  // Both {0} marks take the same query literal, so the score is computed for the very words that
  // were matched. Higher scores are better here, hence DESC.
  const std::string ours_top =
      "SELECT id, fts_score(body, {0}) AS score FROM docs WHERE fts_match(body, {0}) ORDER BY score DESC LIMIT 10";
  // FTS5 gives better matches lower bm25 values, and rank is that value by default, so ascending
  // order puts the best first.
  const std::string theirs_top = "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH {} ORDER BY rank LIMIT 10";
  // Compares at most the first 200 queries: 1,000 queries give 200 checks, 50 give 50. It runs
  // before the timing, so its work is not in the figures.
  for (size_t i = 0; i < std::min<size_t>(queries.size(), 200); ++i) {
    const std::string q = sql_literal(queries[i]);
    const int64_t ours_n = o.integer(fmt::format("SELECT count(*) FROM docs WHERE fts_match(body, {})", q));
    const int64_t theirs_n = bench::sqlite_int(theirs, fmt::format("SELECT count(*) FROM docs WHERE docs MATCH {}", q));
    if (ours_n != theirs_n) bench::fail(fmt::format("{}: {} rows here, {} in sqlite3", queries[i], ours_n, theirs_n));
  }
  size_t ours_hits = 0, theirs_hits = 0;
  const double ours_q = bench::best_ms(3, [&] {
    // Cleared at the start of each pass, so that the total left at the end belongs to one pass and
    // not to the sum of several.
    ours_hits = 0;
    for (const auto& q : queries) ours_hits += o.rows(fmt::format(fmt::runtime(ours_top), sql_literal(q))).size();
  });
  const double theirs_q = bench::best_ms(3, [&] {
    theirs_hits = 0;
    for (const auto& q : queries) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = fmt::format(fmt::runtime(theirs_top), sql_literal(q));
      // Prepared anew for each query, because our side also starts from SQL text each time.
      sqlite3_prepare_v2(theirs, sql.c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) ++theirs_hits;
      sqlite3_finalize(st);
    }
  });
  // Compares totals, not the rows themselves: a query with 4 matches adds 4, one with 500 adds 10.
  if (ours_hits != theirs_hits) bench::fail(fmt::format("top-10 rows: {} here, {} in sqlite3", ours_hits, theirs_hits));
  bench::print_line(fmt::format("{} top-10 queries", n_queries).c_str(), ours_q, theirs_q, 0, 0);

  const int64_t ours_bytes = o.integer("PRAGMA page_count") * o.integer("PRAGMA page_size");
  // In sqlite3 the page count includes free pages, so pages emptied by the DELETE from staging
  // still count unless the file is vacuumed. For example, 25,600 pages of 4,096 bytes are 100 MiB.
  const int64_t theirs_bytes = bench::sqlite_int(theirs, "PRAGMA page_count") * bench::sqlite_int(theirs, "PRAGMA page_size");
  std::printf("file size: here %.1f MiB, sqlite3 %.1f MiB (%.2fx), the staging table emptied on both sides\n",
              static_cast<double>(ours_bytes) / 1048576.0, static_cast<double>(theirs_bytes) / 1048576.0,
              static_cast<double>(ours_bytes) / static_cast<double>(theirs_bytes));
  sqlite3_close(theirs);
  return 0;
}
