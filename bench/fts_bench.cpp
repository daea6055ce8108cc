// The full-text library against sqlite3's FTS5 on the same work: index
// 100,000 generated documents, then run 1,000 single- and multi-word queries
// (words joined by OR, top 10 by BM25). The library works over the in-memory
// directory; FTS5 over an in-memory database, contentless so that neither
// side keeps the documents' text. Prints both times, their ratio and the
// index sizes.
//
// The writer's memory budget is the third argument, in MiB (default 8): a
// smaller budget writes more segments before the commit.
//
//   bench_fts [documents] [queries] [budget MiB]
#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/fts_corpus.h"
#include "quarn_fts/index.h"
#include "quarn_fts/ram_directory.h"

using namespace quarn_fts;

namespace {

// Being noreturn, it lets callers test a result and then use it straight away with no else branch.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_fts: %s\n", what.c_str());
  std::exit(1);
}

// Adds the bytes in use inside the allocator's arenas to those in blocks it mapped separately.
// Large buffers usually land in the second group, so one figure alone would miss part of the heap.
size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

// The steady clock never jumps, but its zero point is arbitrary, so only differences between two
// calls mean anything.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using bench_fts::vocabulary;
using bench_fts::Zipf;

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "sqlite3_exec");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_docs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t n_queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  WriterOptions options;
  // The argument is in MiB and the option in bytes: 8 becomes 8388608. The report shifts it right
  // by 20 to get back to MiB.
  options.memory_budget = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8) * 1024 * 1024;
  // The fixed seed repeats the same corpus on each run. Vocabulary, documents and queries draw
  // from this one generator in that order, so changing the document count also changes the
  // queries.
  std::mt19937 rng(42);
  const auto vocab = vocabulary(30000, rng);
  const Zipf zipf(vocab.size());
  std::vector<std::string> docs;
  size_t text_bytes = 0;
  for (size_t i = 0; i < n_docs; ++i) {
    std::string d;
    // Documents have 8 to 47 words.
    const size_t len = 8 + rng() % 40;
    for (size_t k = 0; k < len; ++k) d += (k ? " " : "") + vocab[zipf.draw(rng)];
    text_bytes += d.size();
    docs.push_back(std::move(d));
  }
  // Queries: half one word, half two or three; words from the middle of the
  // ranking as well as common ones.
  std::vector<std::vector<std::string>> queries;
  for (size_t i = 0; i < n_queries; ++i) {
    std::vector<std::string> q;
    const size_t words = i % 2 == 0 ? 1 : 2 + rng() % 2;
    // One word in three is picked evenly from the 50 most common. The others are Zipf draws folded
    // into the first 5000 ranks, so a draw of 12345 becomes 2345.
    for (size_t k = 0; k < words; ++k) q.push_back(vocab[rng() % 3 == 0 ? rng() % 50 : zipf.draw(rng) % 5000]);
    queries.push_back(std::move(q));
  }

  // The library. Its peak heap is sampled while it indexes (the corpus
  // itself is left out); FTS5's comes from SQLite's own high-water mark.
  const size_t heap_base = heap_in_use();
  size_t ours_peak = 0;
  // The directory is kept here as well as in the index, because its total size is read after the
  // commit.
  auto dir = std::make_shared<RamDirectory>();
  Schema schema;
  const FieldId body = *schema.add_text_field("body", "default");
  double t0 = now_ms();
  auto index = Index::create(dir, schema);
  if (!index) die(index.error().message);
  {
    // The writer lives only in this block, so its teardown is part of the indexing time.
    auto w = index->writer(options);
    if (!w) die(w.error().message);
    for (size_t i = 0; i < docs.size(); ++i) {
      Document d;
      // Rowids start at 1, the same numbering the FTS5 side binds.
      d.rowid = static_cast<int64_t>(i) + 1;
      d.add_text(body, docs[i]);
      if (auto s = w->add_document(d); !s) die(s.error().message);
      // Sampling every 1000th document keeps the cost of asking the allocator small within the
      // timed span.
      if (i % 1000 == 0) ours_peak = std::max(ours_peak, heap_in_use() - heap_base);
    }
    // Taken again before and after the commit, as the last partial batch and the commit's own
    // buffers would otherwise go unseen.
    ours_peak = std::max(ours_peak, heap_in_use() - heap_base);
    if (auto c = w->commit(); !c) die(c.error().message);
    ours_peak = std::max(ours_peak, heap_in_use() - heap_base);
  }
  const double ours_index_ms = now_ms() - t0;
  const size_t ours_segments = index->load_meta()->segments.size();
  const uint64_t ours_bytes = dir->total_bytes();
  auto searcher = index->searcher();
  if (!searcher) die(searcher.error().message);
  const FieldId fields[] = {body};
  size_t terms = 0;
  uint64_t raw_postings = 0;
  // Each segment has its own dictionary, so a word found in three segments counts three times in
  // terms.
  for (size_t i = 0; i < searcher->segment_count(); ++i)
    for (const auto& t : searcher->segment(i).terms()) {
      ++terms;
      raw_postings += t.length;
    }
  // The clock restarts here, leaving the dictionary walk out of the query time.
  t0 = now_ms();
  size_t ours_hits = 0;
  for (const auto& q : queries) {
    std::string text;
    for (const auto& w : q) text += w + " ";
    auto hits = searcher->search(searcher->words_query(text, fields), 10);
    if (!hits) die(hits.error().message);
    // A query adds at most 10, so 1000 queries give at most 10000. The totals of both sides are
    // printed side by side, not compared.
    ours_hits += hits->size();
  }
  const double ours_query_ms = now_ms() - t0;

  // FTS5.
  sqlite3_memory_highwater(1);
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite3_open");
  t0 = now_ms();
  exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, content='', tokenize='unicode61 remove_diacritics 0')");
  exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < docs.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i) + 1);
    // SQLITE_STATIC avoids a copy; it holds because docs is not changed or freed before the
    // statement is finalized.
    sqlite3_bind_text(ins, 2, docs[i].data(), static_cast<int>(docs[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  const double fts5_index_ms = now_ms() - t0;
  // Read before any query runs, so it covers indexing only. The in-memory database's pages count
  // towards it, just as the RAM directory's files count towards the other side's heap.
  const auto fts5_peak = static_cast<size_t>(sqlite3_memory_highwater(0));
  sqlite3_stmt* st = nullptr;
  int64_t pages = 0, page_size = 0;
  // Page count times page size is the size of the whole database: 100 pages of 4096 bytes make
  // 409600.
  sqlite3_prepare_v2(db, "SELECT (SELECT page_count FROM pragma_page_count), (SELECT page_size FROM pragma_page_size)", -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW) {
    pages = sqlite3_column_int64(st, 0);
    page_size = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_stmt* q = nullptr;
  // FTS5's rank column is its BM25 score by default, with better matches sorting first.
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &q, nullptr);
  t0 = now_ms();
  size_t fts5_hits = 0;
  for (const auto& words : queries) {
    std::string text;
    // FTS5 reads bare words side by side as AND, so OR has to be written out. The generated words
    // are lower-case letters and digits, so they need no quoting and cannot be mistaken for an
    // operator.
    for (const auto& w : words) text += (text.empty() ? "" : " OR ") + w;
    sqlite3_bind_text(q, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(q) == SQLITE_ROW) ++fts5_hits;
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(q);
  }
  const double fts5_query_ms = now_ms() - t0;
  sqlite3_finalize(q);
  sqlite3_close(db);

  std::printf("corpus: %zu documents, %.1f MiB of text; %zu queries (top 10); writer budget %zu MiB, %zu segments\n",
              n_docs, text_bytes / 1048576.0, n_queries, options.memory_budget >> 20, ours_segments);
  std::printf("ours: %zu dictionary entries, %.2f MiB of postings before compression\n", terms, raw_postings / 1048576.0);
  std::printf("index:   ours %8.1f ms   fts5 %8.1f ms   ratio %.2f\n", ours_index_ms, fts5_index_ms, ours_index_ms / fts5_index_ms);
  std::printf("queries: ours %8.1f ms   fts5 %8.1f ms   ratio %.2f   (hits %zu / %zu)\n", ours_query_ms, fts5_query_ms,
              ours_query_ms / fts5_query_ms, ours_hits, fts5_hits);
  std::printf("size:    ours %8.2f MiB  fts5 %8.2f MiB  ratio %.2f\n", ours_bytes / 1048576.0,
              static_cast<double>(pages * page_size) / 1048576.0,
              static_cast<double>(ours_bytes) / static_cast<double>(pages * page_size));
  std::printf("memory:  ours %8.1f MiB  fts5 %8.1f MiB  ratio %.2f   (peak heap while indexing)\n", ours_peak / 1048576.0,
              fts5_peak / 1048576.0, static_cast<double>(ours_peak) / static_cast<double>(fts5_peak));
  return 0;
}
