// The full-text library's query language against sqlite3's FTS5 on the same
// work: 100,000 generated two-column documents, then 1,000 generated queries
// mixing phrases, AND, NOT, alternatives and column filters, top 10 by BM25.
// The library works over the in-memory directory, FTS5 over an in-memory
// contentless table. Query time includes parsing on both sides. Prints both
// times, their ratio and the hit counts.
//
//   bench_fts_query [documents] [queries]
#include <sqlite3.h>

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
#include "quarn_fts/query_parser.h"
#include "quarn_fts/ram_directory.h"

using namespace quarn_fts;

namespace {

// As it never returns, callers can use a result right after testing it, with no other branch for
// the failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_fts_query: %s\n", what.c_str());
  std::exit(1);
}

// Read from a steady clock, which setting the system time does not move. The value has no meaning
// alone; only the difference of two calls does.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using bench_fts::vocabulary;
using bench_fts::Zipf;

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // The message can be null even on failure, hence the fallback text. It is not freed, since die
  // ends the process.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "sqlite3_exec");
}

// Keeps word positions in the vocabulary instead of text, so that a phrase can be cut out as a run
// of neighbouring words.
struct Doc {
  std::vector<size_t> title, body;  // word ranks
};

}  // namespace

int main(int argc, char** argv) {
  const size_t n_docs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t n_queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  std::mt19937 rng(42);
  const auto vocab = vocabulary(30000, rng);
  const Zipf zipf(vocab.size());
  std::vector<Doc> docs(n_docs);
  std::vector<std::pair<std::string, std::string>> texts;
  auto join = [&](const std::vector<size_t>& ws) {
    std::string s;
    for (size_t w : ws) s += (s.empty() ? "" : " ") + vocab[w];
    return s;
  };
  for (auto& d : docs) {
    // The length n is drawn once, in the loop's first part, and not on every turn: 2 to 7 title
    // words, and 8 to 47 body words below.
    for (size_t k = 0, n = 2 + rng() % 6; k < n; ++k) d.title.push_back(zipf.draw(rng));
    for (size_t k = 0, n = 8 + rng() % 40; k < n; ++k) d.body.push_back(zipf.draw(rng));
    // The text of docs[i] is texts[i], and both engines store it under rowid i + 1.
    texts.emplace_back(join(d.title), join(d.body));
  }

  // Queries in both syntaxes. Phrases are taken from documents so that they
  // occur; single words come from the common and the middle ranks.
  auto word = [&] { return vocab[rng() % 3 == 0 ? rng() % 50 : zipf.draw(rng) % 5000]; };
  auto phrase = [&] {
    const Doc& d = docs[rng() % docs.size()];
    // The start is chosen so that the run fits: with 8 body words and a length of 3 it is 0 to 5,
    // and the last run takes words 5, 6 and 7. The body's minimum of 8 words keeps the subtraction
    // from wrapping below zero.
    const size_t len = 2 + rng() % 2, at = rng() % (d.body.size() - len + 1);
    return join(std::vector<size_t>(d.body.begin() + static_cast<ptrdiff_t>(at),
                                    d.body.begin() + static_cast<ptrdiff_t>(at + len)));
  };
  std::vector<std::pair<std::string, std::string>> queries;  // ours, fts5
  for (size_t i = 0; i < n_queries; ++i) {
    // All three are drawn for every query, even where the case uses none, as the plain phrase
    // does.
    const std::string a = word(), b = word(), c = word();
    // The six shapes take turns, so the mix is even: of 1,000 queries the first four shapes get
    // 167 each and the last two 166.
    switch (i % 6) {
      case 0:
        // FTS5 reads two words side by side as AND, so its version has to spell out the OR.
        queries.emplace_back(a + " " + b, a + " OR " + b);
        break;
      case 1: {
        const std::string p = phrase();
        queries.emplace_back("\"" + p + "\"", "\"" + p + "\"");
        break;
      }
      case 2:
        queries.emplace_back(a + " AND " + b, a + " AND " + b);
        break;
      case 3:
        queries.emplace_back(a + " NOT " + b, a + " NOT " + b);
        break;
      case 4:
        queries.emplace_back("title:" + a + " body:" + b, "title : " + a + " OR body : " + b);
        break;
      default: {
        const std::string p = phrase();
        // The parentheses matter: AND binds tighter than OR in FTS5, so without them any row with
        // the last word would match, phrase or not. The column filter covers the phrase alone.
        queries.emplace_back("body:\"" + p + "\" AND (" + a + " OR " + c + ")",
                             "body : \"" + p + "\" AND (" + a + " OR " + c + ")");
        break;
      }
    }
  }

  auto dir = std::make_shared<RamDirectory>();
  Schema schema;
  const FieldId title = *schema.add_text_field("title", "default");
  const FieldId body = *schema.add_text_field("body", "default");
  auto index = Index::create(dir, schema);
  if (!index) die(index.error().message);
  {
    // The writer lives in this block and is gone, its work committed, before the searcher is
    // opened.
    auto w = index->writer();
    if (!w) die(w.error().message);
    for (size_t i = 0; i < texts.size(); ++i) {
      Document d;
      d.rowid = static_cast<int64_t>(i) + 1;
      d.add_text(title, texts[i].first).add_text(body, texts[i].second);
      if (auto s = w->add_document(d); !s) die(s.error().message);
    }
    if (auto c = w->commit(); !c) die(c.error().message);
  }
  auto searcher = index->searcher();
  if (!searcher) die(searcher.error().message);
  // Words without a column filter are looked up in both fields, as FTS5 looks in all columns of
  // its table.
  const QueryParser parser(schema, {title, body});
  // The clock starts after the index is built, so only parsing and searching are measured.
  double t0 = now_ms();
  size_t ours_hits = 0;
  for (const auto& q : queries) {
    auto parsed = parser.parse(q.first);
    if (!parsed) die(parsed.error().message);
    auto hits = searcher->search(*parsed, 10);
    if (!hits) die(hits.error().message);
    ours_hits += hits->size();
  }
  const double ours_ms = now_ms() - t0;

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite3_open");
  // With content='' FTS5 keeps the index but not the column values, so the queries below can read
  // back only the rowid.
  exec(db, "CREATE VIRTUAL TABLE t USING fts5(title, body, content='', tokenize='unicode61 remove_diacritics 0')");
  // Without it each INSERT would be a transaction of its own.
  exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, title, body) VALUES(?, ?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i) + 1);
    // Bound without a copy: texts is complete by now and does not change while the statement is in
    // use.
    sqlite3_bind_text(ins, 2, texts[i].first.data(), static_cast<int>(texts[i].first.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, texts[i].second.data(), static_cast<int>(texts[i].second.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  exec(db, "COMMIT");
  sqlite3_stmt* st = nullptr;
  // The SQL is compiled before the clock starts, but the MATCH text is a bound value, so FTS5
  // parses each query while stepping, inside the measured time.
  sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &st, nullptr);
  t0 = now_ms();
  size_t fts5_hits = 0;
  for (const auto& q : queries) {
    sqlite3_bind_text(st, 1, q.second.data(), static_cast<int>(q.second.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++fts5_hits;
    // The loop also ends on an error. A malformed MATCH text shows up here and not at prepare, so
    // the query is added to the message.
    if (rc != SQLITE_DONE) die(std::string(sqlite3_errmsg(db)) + ": " + q.second);
    sqlite3_reset(st);
  }
  const double fts5_ms = now_ms() - t0;
  sqlite3_finalize(st);
  sqlite3_close(db);

  std::printf("corpus: %zu documents (title, body); %zu queries mixing phrases, AND, NOT, OR and column filters (top 10)\n",
              n_docs, n_queries);
  // A ratio below 1 means less time here: 50 ms against 100 ms prints 0.50. The hit counts are
  // printed for comparison and not checked.
  std::printf("queries: ours %8.1f ms   fts5 %8.1f ms   ratio %.2f   (hits %zu / %zu)\n", ours_ms, fts5_ms,
              ours_ms / fts5_ms, ours_hits, fts5_hits);
  return 0;
}
