// The text-index rebuild of a memory beside the batch add of the same grains,
// in one run, and the rebuild against the same statements replayed through
// the SQLite library. Grains are facts whose subjects recur and events of 8
// to 23 words of a Zipf-distributed vocabulary, added in batches of 1,000
// through the store's add: once with indexing on (the rebuild then reads
// every text again), once with indexing off (the rebuild first decodes every
// blob and fills in its text). Each rebuild runs on a fresh copy of the
// closed file, opened first (not timed); the replay does what the rebuild
// does, statement for statement, with the store's own decoder and tokenizer.
//
//   bench_store_rebuild [grains]        (default: 100000)
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "bench/memory_fill.h"
#include "orrindb-core/deserialize.h"
#include "orrindb-store/src/grain_prep.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"

namespace {

using orrindb_core::AddableDyn;
using orrindb_store::OrrinDB;
namespace fs = std::filesystem;

// The mt19937 engine starts from the fixed seed 7, so repeated runs of one build draw the same
// numbers. Even indices become facts and odd ones events. The returned vector owns the grains;
// both batch adds in main borrow from it, so the two memories receive the same input.
std::vector<std::unique_ptr<orrindb_core::GrainRecord>> make_grains(int64_t n) {
  std::vector<std::unique_ptr<orrindb_core::GrainRecord>> out;
  std::mt19937 rng(7);
  const char* relations[] = {"works_on", "knows", "owns", "reports_to", "prefers"};
  const int64_t t0 = 1'700'000'000'000;
  for (int64_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      auto f = std::make_unique<orrindb_core::Fact>("user" + std::to_string(rng() % bench_memory::kSubjects),
                                                    relations[rng() % 5], bench_memory::words().pick(rng));
      f->common.namespace_ = "bench";
      // Timestamps climb by one per index, so no two grains share a created_at.
      f->common.created_at = t0 + i;
      out.push_back(std::move(f));
    } else {
      auto e = std::make_unique<orrindb_core::Event>(bench_memory::sentence(rng, 8 + static_cast<int>(rng() % 16)));
      e->common.namespace_ = "bench";
      e->common.created_at = t0 + i;
      e->session_id = "session" + std::to_string(rng() % 500);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::unique_ptr<OrrinDB> open_memory(const std::string& path, bool text_index) {
  auto options = orrindb_store::OrrinDbOptions::defaults();
  options.text_index = text_index;
  return bench::must(OrrinDB::open_internal(path, options, orrindb_store::telemetry::TelemetryMode::Off));
}

// Grains per second of adding every grain in batches of 1,000.
double add_all(const std::string& path, const std::vector<std::unique_ptr<orrindb_core::GrainRecord>>& grains,
               bool text_index) {
  // The store is opened before the clock starts and closed when it goes out of scope, after the
  // rate has been computed, so neither step is timed. Closing it here also means that
  // compare_rebuild copies a file this function no longer holds open.
  auto s = open_memory(path, text_index);
  const double start = bench::now_ms();
  for (size_t from = 0; from < grains.size(); from += 1000) {
    // Holds borrowed pointers only; `grains` must outlive the call. The last batch may be short:
    // 2,500 grains go in as 1,000, 1,000 and 500.
    std::vector<const AddableDyn*> items;
    for (size_t i = from; i < std::min(grains.size(), from + 1000); ++i) items.push_back(grains[i].get());
    (void)bench::must(s->add_batch_inner(items));
  }
  // The clock counts milliseconds, hence the factor 1000: 100,000 grains in 4,000 ms are 25 per
  // ms, or 25,000 per second.
  return static_cast<double>(grains.size()) / (bench::now_ms() - start) * 1000;
}

// ---- the replay

struct Doc {
  // `postings` pairs a vocabulary id with the number of times that term occurs in the text. `len`
  // stays 0 until the text has been tokenized.
  int64_t seq, ns, len;
  std::vector<std::pair<int64_t, int64_t>> postings;
};

// Works in phases whose order matters: missing texts are filled in first, because the later read
// picks up only rows with a text; then the old index rows go, terms get their ids, and postings
// are written last, since they refer to those ids.
void replay_rebuild(sqlite3* db) {
  // Collected in full before any UPDATE runs, so the SELECT is not walking rows by `text IS NULL`
  // while that same column is being changed.
  std::vector<std::pair<int64_t, std::string>> backfill;
  {
    bench::SqliteStmt read(db, "SELECT seq, blob FROM grains WHERE text IS NULL");
    while (sqlite3_step(read.st) == SQLITE_ROW) {
      if (sqlite3_column_type(read.st, 1) != SQLITE_BLOB) continue;
      const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(read.st, 1));
      // The blob pointer from SQLite is valid only until the statement moves on, so the bytes are
      // copied into a vector for the decoder.
      const auto g = bench::must(orrindb_core::deserialize_blob(
          std::vector<uint8_t>(b, b + sqlite3_column_bytes(read.st, 1))));
      // A grain without projected text keeps its NULL and is therefore left out of the index
      // below.
      if (auto text = orrindb_store::projected_text(g)) backfill.emplace_back(sqlite3_column_int64(read.st, 0), *text);
    }
  }
  bench::sqlite_exec(db, "BEGIN");
  {
    bench::SqliteStmt update(db, "UPDATE grains SET text = ?1 WHERE seq = ?2");
    for (const auto& [seq, text] : backfill) {
      // SQLITE_STATIC makes SQLite use the bytes in place without copying; `backfill` keeps them
      // alive and unchanged until the statement has run.
      sqlite3_bind_text(update.st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_bind_int64(update.st, 2, seq);
      update.run();
    }
  }
  bench::sqlite_exec(db, "COMMIT");
  // Only postings and document lengths are cleared. fts_vocab keeps its rows, so terms indexed
  // earlier keep their ids.
  bench::sqlite_exec(db, "DELETE FROM fts_post");
  bench::sqlite_exec(db, "DELETE FROM fts_doc");
  // `docs` and `texts` run in parallel: entry i of both belongs to the same grain, so they must be
  // appended to together.
  std::vector<Doc> docs;
  std::vector<std::string> texts;
  {
    bench::SqliteStmt read(db, "SELECT seq, ns, text FROM grains WHERE text IS NOT NULL");
    while (sqlite3_step(read.st) == SQLITE_ROW) {
      if (sqlite3_column_type(read.st, 2) != SQLITE_TEXT) continue;
      docs.push_back({sqlite3_column_int64(read.st, 0), sqlite3_column_int64(read.st, 1), 0, {}});
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read.st, 2)));
    }
  }
  // Looked up by the counted views, as the store's cache is.
  std::unordered_map<std::string, int64_t, orrindb_core::TextHash, std::equal_to<>> vocab;
  bench::sqlite_exec(db, "BEGIN");
  {
    // A term may already have a row from earlier indexing. OR IGNORE passes over a uniqueness
    // conflict, and the SELECT then fetches the id whether the row is new or old.
    bench::SqliteStmt ins(db, "INSERT OR IGNORE INTO fts_vocab(term) VALUES (?1)");
    bench::SqliteStmt sel(db, "SELECT id FROM fts_vocab WHERE term = ?1");
    for (size_t i = 0; i < docs.size(); ++i) {
      const auto freqs = orrindb_store::token_freqs(texts[i]);
      docs[i].len = static_cast<int64_t>(freqs.doc_len);
      for (const auto& [token, count] : freqs.terms) {
        // Only the first sighting of a term in this run goes to SQL; later ones take the id from
        // the map.
        auto it = vocab.find(token);
        if (it == vocab.end()) {
          sqlite3_bind_text(ins.st, 1, token.data(), static_cast<int>(token.size()), SQLITE_STATIC);
          ins.run();
          sqlite3_bind_text(sel.st, 1, token.data(), static_cast<int>(token.size()), SQLITE_STATIC);
          if (sqlite3_step(sel.st) != SQLITE_ROW) bench::fail("vocabulary row vanished");
          it = vocab.emplace(std::string(token), sqlite3_column_int64(sel.st, 0)).first;
          // Without the reset, binding the next term to this statement would fail, as SQLite
          // refuses binds on a statement still in mid-step. The id has been read out by then.
          sqlite3_reset(sel.st);
        }
        // A token found three times in a text gives one pair, (id, 3), not three.
        docs[i].postings.emplace_back(it->second, static_cast<int64_t>(count));
      }
    }
  }
  bench::sqlite_exec(db, "COMMIT");
  bench::sqlite_exec(db, "BEGIN");
  {
    bench::SqliteStmt post(db, "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)");
    bench::SqliteStmt doc(db, "INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)");
    for (const Doc& d : docs) {
      // A text that yields no tokens gets neither postings nor an fts_doc row.
      if (d.postings.empty()) continue;
      for (const auto& [term, tf] : d.postings) {
        sqlite3_bind_int64(post.st, 1, term);
        sqlite3_bind_int64(post.st, 2, d.seq);
        sqlite3_bind_int64(post.st, 3, d.ns);
        sqlite3_bind_int64(post.st, 4, tf);
        post.run();
      }
      sqlite3_bind_int64(doc.st, 1, d.seq);
      sqlite3_bind_int64(doc.st, 2, d.len);
      doc.run();
    }
  }
  bench::sqlite_exec(db, "COMMIT");
}

// Best of three of the rebuild on fresh copies of `base`, each side opened
// before the clock starts; the rows both leave are compared.
void compare_rebuild(const char* label, const std::string& base, int64_t grains) {
  // Larger than any real timing, so the first round always replaces it.
  double ours = 1e300, theirs = 1e300;
  std::string ours_path, theirs_path;
  for (int round = 0; round < 3; ++round) {
    // A rebuild changes its file, so each round needs a new copy; on a reused one the missing
    // texts would already be filled in.
    ours_path = bench::fresh_copy(base, "ours");
    {
      // The inner scope closes the store before the totals are read from this file further down.
      auto s = open_memory(ours_path, true);
      const double t0 = bench::now_ms();
      (void)bench::must(s->rebuild_text_index());
      ours = std::min(ours, bench::now_ms() - t0);
    }
    theirs_path = bench::fresh_copy(base, "sqlite");
    sqlite3* db = nullptr;
    if (sqlite3_open(theirs_path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
    bench::sqlite_exec(db, "PRAGMA journal_mode = wal");
    const double t0 = bench::now_ms();
    replay_rebuild(db);
    theirs = std::min(theirs, bench::now_ms() - t0);
    sqlite3_close(db);
  }
  // Both paths now name the copies of the last round. Totals are compared, not single rows: number
  // of postings, summed document lengths and number of filled texts.
  for (const char* sql : {"SELECT count(*) FROM fts_post", "SELECT sum(len) FROM fts_doc",
                          "SELECT count(*) FROM grains WHERE text IS NOT NULL"})
    if (bench::sqlite_int_at(ours_path, sql) != bench::sqlite_int_at(theirs_path, sql))
      bench::fail(std::string(label) + ": rows differ: " + sql);
  // Peak memory is taken in separate runs on their own copies, outside the timed rounds. Opening
  // the database falls inside the measured call here.
  const long kib_ours = bench::peak_kib_of([&] {
    auto s = open_memory(bench::fresh_copy(base, "ours-mem"), true);
    (void)bench::must(s->rebuild_text_index());
  });
  const long kib_theirs = bench::peak_kib_of([&] {
    sqlite3* db = nullptr;
    if (sqlite3_open(bench::fresh_copy(base, "sqlite-mem").c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
    replay_rebuild(db);
    sqlite3_close(db);
  });
  bench::print_line(label, ours, theirs, kib_ours, kib_theirs);
  std::printf("%-24s %10.0f %10.0f grains/s\n", "", static_cast<double>(grains) / ours * 1000,
              static_cast<double>(grains) / theirs * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::stoll(argv[1]) : 100000;
  const fs::path dir = fs::temp_directory_path() / ("bench_store_rebuild_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto grains = make_grains(n);
  // Each base memory is built once; the comparisons work on copies and leave it as it was.
  const std::string on = (dir / "on.db").string(), off = (dir / "off.db").string();
  const double add_on = add_all(on, grains, true);
  const double add_off = add_all(off, grains, false);
  std::printf("%lld grains: batch add (1,000 a batch) %.0f grains/s with indexing on, %.0f with it off\n",
              static_cast<long long>(n), add_on, add_off);
  bench::print_header();
  compare_rebuild("rebuild", on, n);
  compare_rebuild("fill in texts + rebuild", off, n);
  fs::remove_all(dir);
  return 0;
}
