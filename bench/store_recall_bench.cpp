// Hybrid recall latency of the memory store (structural and text legs, k 10)
// on memories of 10,000 and 100,000 grains, for a text query, a subject and
// both; beside it the same SQL the legs run (per-term postings, liveness,
// structural triples, blob reads) through the SQLite library on the same
// file, as the baseline for the engine's share. The store keeps the postings
// its searches read, so after the warm-up a text recall reads only the terms
// it has not met, while the SQLite side reads every posting of every term.
// The cold line opens each side afresh for every recall (the store reads
// every posting through the engine there), so that both start with an
// empty page cache and prepare their statements inside the clock.
//
// Before the clocks, every recall of the table is checked against a replay
// of its legs through SQLite (the structural rows, BM25 over the posting
// rows SQLite reads, liveness, fusion): the grains each returns must be the
// replay's, and a digest of all of them is printed so that two builds can
// be seen to answer alike.
//
//   bench_store_recall [dir [grains...]]
//        (default: /dev/shm or the temporary directory; 10000 100000)
//
// BENCH_COLD=1 runs the cold line alone, so that a profiler attached to the
// run sees the recalls of stores just opened and not the warm ones.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "bench/memory_fill.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/bm25.h"
#include "orrindb-store/src/rank_fusion.h"
#include "orrindb-store/src/search_text.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"

namespace fs = std::filesystem;
using orrindb_store::OrrinDB;

namespace {

constexpr uint64_t kK = 10;
using bench_memory::fill;
using bench_memory::prepare;
using bench_memory::kSubjects;
using bench_memory::sentence;

struct Percentiles {
  double p50, p95, p99;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.95), at(0.99)};
}

double now_us() { return bench::now_ms() * 1e3; }

struct Query {
  std::optional<std::string> subject;
  std::optional<std::string> text;
};

std::vector<Query> queries(const char* kind, int n) {
  std::mt19937 rng(7);
  std::vector<Query> out;
  for (int i = 0; i < n; ++i) {
    Query q;
    if (kind[0] != 't') q.subject = "user" + std::to_string(rng() % kSubjects);
    if (kind[0] != 's') q.text = sentence(rng, 2);
    out.push_back(q);
  }
  return out;
}

Percentiles time_store(OrrinDB& store, const std::vector<Query>& qs) {
  std::vector<double> us;
  for (const Query& q : qs) {
    const double t0 = now_us();
    auto r = store.recall_hybrid_tuned("bench", q.subject, std::nullopt, q.text, kK, {});
    us.push_back(now_us() - t0);
    if (!r) bench::fail(r.error().to_string());
  }
  return percentiles(std::move(us));
}

// The store's own SQL for a subject recall, without decoding the grains:
// the structural leg and the read-back of the first k, as the SQLite side
// runs them.
Percentiles time_store_sql(OrrinDB& store, const std::vector<Query>& qs) {
  std::vector<double> us;
  const int64_t ns = *bench::must(store.term_lookup("bench"));
  for (const Query& q : qs) {
    const auto s = bench::must(store.term_lookup(*q.subject));
    const double t0 = now_us();
    if (s) {
      auto seqs = bench::must(store.recall_seqs(ns, *s, std::nullopt, 2 * kK));
      for (size_t i = 0; i < seqs.size() && i < kK; ++i) (void)bench::must(store.blob_by_seq(seqs[i]));
    }
    us.push_back(now_us() - t0);
  }
  return percentiles(std::move(us));
}

// Text recalls each on a store just opened, so that every posting is read
// through the engine as on the SQLite side.
Percentiles time_store_cold(const std::string& path, const std::vector<Query>& qs) {
  std::vector<double> us;
  for (const Query& q : qs) {
    auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
    const double t0 = now_us();
    auto r = store->recall_hybrid_tuned("bench", q.subject, std::nullopt, q.text, kK, {});
    us.push_back(now_us() - t0);
    if (!r) bench::fail(r.error().to_string());
  }
  return percentiles(std::move(us));
}

constexpr const char* kSpoSql = "SELECT seq FROM triples WHERE ns=?1 AND s=?2 AND cur=1 ORDER BY seq DESC LIMIT ?3";
constexpr const char* kBlobSql = "SELECT blob FROM grains WHERE seq = ?1";

// The statements the two legs run for one recall, through SQLite: the
// structural query, each term's postings, the liveness list and a blob
// read per result. Scoring and fusion are left out (they are not SQL).
void run_legs(sqlite3* db, int64_t ns, int64_t s, const Query& q, sqlite3_stmt* spo, sqlite3_stmt* blob) {
  std::vector<int64_t> seqs;
  if (s >= 0) {
    sqlite3_bind_int64(spo, 1, ns);
    sqlite3_bind_int64(spo, 2, s);
    sqlite3_bind_int64(spo, 3, 2 * kK);
    while (sqlite3_step(spo) == SQLITE_ROW) seqs.push_back(sqlite3_column_int64(spo, 0));
    sqlite3_reset(spo);
  }
  if (q.text) {
    sqlite3_stmt* post = prepare(db,
                                 "SELECT p.seq, p.tf, d.len FROM fts_post p\nJOIN fts_vocab v ON v.id = p.term\n"
                                 "JOIN fts_doc d ON d.seq = p.seq\nWHERE v.term = ?1 AND p.ns = ?2");
    std::vector<int64_t> cand;
    for (const std::string& term : orrindb_store::tokenize(*q.text)) {
      sqlite3_bind_text(post, 1, term.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(post, 2, ns);
      // Every posting row is read, as scoring needs them all.
      while (sqlite3_step(post) == SQLITE_ROW) {
        const int64_t seq = sqlite3_column_int64(post, 0);
        (void)sqlite3_column_int64(post, 1);
        (void)sqlite3_column_int64(post, 2);
        if (cand.size() < 4 * 2 * kK) cand.push_back(seq);
      }
      sqlite3_reset(post);
    }
    sqlite3_finalize(post);
    // Liveness one candidate at a time, as the store checks it, until
    // the text leg has its 2k.
    sqlite3_stmt* live = prepare(db, "SELECT 1 FROM grains WHERE seq = ?1 AND svt IS NULL");
    for (size_t i = 0; i < cand.size() && seqs.size() < 2 * kK; ++i) {
      sqlite3_bind_int64(live, 1, cand[i]);
      if (sqlite3_step(live) == SQLITE_ROW) seqs.push_back(cand[i]);
      sqlite3_reset(live);
    }
    sqlite3_finalize(live);
  }
  for (size_t i = 0; i < seqs.size() && i < kK; ++i) {
    sqlite3_bind_int64(blob, 1, seqs[i]);
    if (sqlite3_step(blob) == SQLITE_ROW) (void)sqlite3_column_bytes(blob, 0);
    sqlite3_reset(blob);
  }
}

int64_t subject_id(sqlite3_stmt* term_id, const Query& q) {
  int64_t s = -1;
  if (q.subject) {
    sqlite3_bind_text(term_id, 1, q.subject->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(term_id) == SQLITE_ROW) s = sqlite3_column_int64(term_id, 0);
    sqlite3_reset(term_id);
  }
  return s;
}

Percentiles time_sqlite(const std::string& path, const std::vector<Query>& qs) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  const int64_t ns = bench::sqlite_int(db, "SELECT id FROM terms WHERE term = 'bench'");
  sqlite3_stmt* term_id = prepare(db, "SELECT id FROM terms WHERE term = ?1");
  sqlite3_stmt* spo = prepare(db, kSpoSql);
  sqlite3_stmt* blob = prepare(db, kBlobSql);
  std::vector<double> us;
  for (const Query& q : qs) {
    // Term ids come from the store's cache: look them up before the clock.
    const int64_t s = subject_id(term_id, q);
    const double t0 = now_us();
    run_legs(db, ns, s, q, spo, blob);
    us.push_back(now_us() - t0);
  }
  sqlite3_finalize(term_id);
  sqlite3_finalize(spo);
  sqlite3_finalize(blob);
  sqlite3_close(db);
  return percentiles(std::move(us));
}

// The same on a connection just opened for each recall, the pair of the
// store's cold line: its page cache starts empty and every statement is
// prepared inside the clock, as the store prepares its own on first use.
// The schema and the term ids are read before the clock (the store reads
// its vocabulary when it opens).
Percentiles time_sqlite_cold(const std::string& path, const std::vector<Query>& qs) {
  std::vector<double> us;
  for (const Query& q : qs) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
    const int64_t ns = bench::sqlite_int(db, "SELECT id FROM terms WHERE term = 'bench'");
    sqlite3_stmt* term_id = prepare(db, "SELECT id FROM terms WHERE term = ?1");
    const int64_t s = subject_id(term_id, q);
    sqlite3_finalize(term_id);
    const double t0 = now_us();
    sqlite3_stmt* spo = prepare(db, kSpoSql);
    sqlite3_stmt* blob = prepare(db, kBlobSql);
    run_legs(db, ns, s, q, spo, blob);
    sqlite3_finalize(spo);
    sqlite3_finalize(blob);
    us.push_back(now_us() - t0);
    sqlite3_close(db);
  }
  return percentiles(std::move(us));
}

// The grains a recall should return, replayed through SQLite: the same
// legs, scored and fused by the store's own arithmetic, as hashes.
class Replay {
 public:
  explicit Replay(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
    ns_ = bench::sqlite_int(db_, "SELECT id FROM terms WHERE term = 'bench'");
    stats_ = orrindb_store::bm25_stats(bench::sqlite_int(db_, "SELECT count(*) FROM fts_doc"),
                                       bench::sqlite_int(db_, "SELECT coalesce(sum(len), 0) FROM fts_doc"));
    term_id_ = prepare(db_, "SELECT id FROM terms WHERE term = ?1");
    spo_ = prepare(db_, kSpoSql);
    post_ = prepare(db_,
                    "SELECT p.seq, p.tf, d.len FROM fts_post p JOIN fts_vocab v ON v.id = p.term "
                    "JOIN fts_doc d ON d.seq = p.seq WHERE v.term = ?1 AND p.ns = ?2");
    live_ = prepare(db_, "SELECT 1 FROM grains WHERE seq = ?1 AND svt IS NULL");
    hash_ = prepare(db_, "SELECT hash FROM grains WHERE seq = ?1");
  }
  ~Replay() {
    for (sqlite3_stmt* st : {term_id_, spo_, post_, live_, hash_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  std::vector<std::string> hashes(const Query& q) {
    const uint64_t pool = orrindb_store::recall_pool_size(kK, false);
    std::vector<std::vector<int64_t>> lists;
    if (q.subject) {
      std::vector<int64_t>& seqs = lists.emplace_back();
      if (const int64_t s = subject_id(term_id_, q); s >= 0) {
        sqlite3_bind_int64(spo_, 1, ns_);
        sqlite3_bind_int64(spo_, 2, s);
        sqlite3_bind_int64(spo_, 3, static_cast<int64_t>(pool));
        while (sqlite3_step(spo_) == SQLITE_ROW) seqs.push_back(sqlite3_column_int64(spo_, 0));
        sqlite3_reset(spo_);
      }
    }
    if (q.text) lists.push_back(text_leg(*q.text, pool));
    std::vector<std::string> out;
    const auto fused = orrindb_store::fuse_ranked_lists(lists);
    for (size_t i = 0; i < fused.size() && out.size() < kK; ++i) {
      sqlite3_bind_int64(hash_, 1, fused[i].first);
      if (sqlite3_step(hash_) == SQLITE_ROW)
        out.emplace_back(static_cast<const char*>(sqlite3_column_blob(hash_, 0)), sqlite3_column_bytes(hash_, 0));
      sqlite3_reset(hash_);
    }
    return out;
  }

 private:
  std::vector<int64_t> text_leg(const std::string& text, uint64_t k) {
    std::unordered_map<int64_t, double> scores;
    for (const std::string& term : orrindb_store::tokenize(text)) {
      sqlite3_bind_text(post_, 1, term.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(post_, 2, ns_);
      std::vector<std::array<int64_t, 3>> rows;
      while (sqlite3_step(post_) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(post_, 0), sqlite3_column_int64(post_, 1),
                        std::max<int64_t>(sqlite3_column_int64(post_, 2), 1)});
      sqlite3_reset(post_);
      const double idf = orrindb_store::bm25_idf(stats_.docs, rows.size());
      for (const auto& [seq, tf, len] : rows) scores[seq] += orrindb_store::bm25_contribution(idf, tf, len, stats_.avgdl);
    }
    std::vector<int64_t> live;
    for (const auto& [seq, score] : orrindb_store::rank_by_score(scores)) {
      if (live.size() == k) break;
      sqlite3_bind_int64(live_, 1, seq);
      if (sqlite3_step(live_) == SQLITE_ROW) live.push_back(seq);
      sqlite3_reset(live_);
    }
    return live;
  }

  sqlite3* db_ = nullptr;
  int64_t ns_ = 0;
  orrindb_store::Bm25Stats stats_;
  sqlite3_stmt *term_id_, *spo_, *post_, *live_, *hash_;
};

// Every recall of `qs` against its replay (made first: the store holds the
// file while it is open); the digest folds the hashes of all the grains
// returned, in order.
void check_against_replay(const std::string& path, const std::vector<Query>& qs, bench::Digest& digest) {
  std::vector<std::vector<std::string>> expected;
  {
    Replay replay(path);
    for (const Query& q : qs) expected.push_back(replay.hashes(q));
  }
  auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
  for (size_t i = 0; i < qs.size(); ++i) {
    const Query& q = qs[i];
    auto got = bench::must(store->recall_hybrid_tuned("bench", q.subject, std::nullopt, q.text, kK, {}));
    std::vector<std::string> hashes;
    for (const auto& g : got) hashes.emplace_back(g.hash.bytes().begin(), g.hash.bytes().end());
    if (hashes != expected[i])
      bench::fail("a recall differs from its SQLite replay: subject " + q.subject.value_or("-") + ", text " +
                  q.text.value_or("-"));
    for (const std::string& h : hashes) digest.add(h);
    digest.close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1])
                                 : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path dir = root / ("store_recall_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%-8s %-8s %28s %28s %7s\n", "grains", "recall", "store p50/p95/p99 us", "sqlite p50/p95/p99 us",
              "p50 x");
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000};
  const char* cold_env = std::getenv("BENCH_COLD");
  const bool cold_only = cold_env && *cold_env && *cold_env != '0';
  for (int n : sizes) {
    const std::string path = (dir / ("mem" + std::to_string(n) + ".db")).string();
    fill(path, n);
    if (cold_only) {
      const std::vector<Query> qs = queries("text", 300);
      const Percentiles cold = time_store_cold(path, qs);
      const Percentiles theirs_cold = time_sqlite_cold(path, qs);
      std::printf("%-8d %-8s %9.0f %8.0f %9.0f %9.0f %8.0f %9.0f %7.2f  (each just opened)\n", n, "  cold", cold.p50,
                  cold.p95, cold.p99, theirs_cold.p50, theirs_cold.p95, theirs_cold.p99, cold.p50 / theirs_cold.p50);
      continue;
    }
    {
      bench::Digest digest;
      for (const char* kind : {"text", "subject", "both"}) check_against_replay(path, queries(kind, 2000), digest);
      std::printf("%-8d every recall equals its SQLite replay; digest of the grains returned %016llx\n", n,
                  static_cast<unsigned long long>(digest.value));
    }
    for (const char* kind : {"text", "subject", "both"}) {
      const std::vector<Query> qs = queries(kind, 2000);
      Percentiles ours, ours_sql{};
      {
        auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
        (void)time_store(*store, std::vector<Query>(qs.begin(), qs.begin() + 200));  // warm the cache
        ours = time_store(*store, qs);
        if (kind[0] == 's') ours_sql = time_store_sql(*store, qs);
      }
      (void)time_sqlite(path, std::vector<Query>(qs.begin(), qs.begin() + 200));
      const Percentiles theirs = time_sqlite(path, qs);
      std::printf("%-8d %-8s %9.0f %8.0f %9.0f %9.0f %8.0f %9.0f %7.2f\n", n, kind, ours.p50, ours.p95, ours.p99,
                  theirs.p50, theirs.p95, theirs.p99, ours.p50 / theirs.p50);
      if (kind[0] == 't') {
        const std::vector<Query> few(qs.begin(), qs.begin() + 300);
        const Percentiles cold = time_store_cold(path, few);
        const Percentiles theirs_cold = time_sqlite_cold(path, few);
        std::printf("%-8d %-8s %9.0f %8.0f %9.0f %9.0f %8.0f %9.0f %7.2f  (each just opened)\n", n, "  cold",
                    cold.p50, cold.p95, cold.p99, theirs_cold.p50, theirs_cold.p95, theirs_cold.p99,
                    cold.p50 / theirs_cold.p50);
      }
      if (kind[0] == 's')
        std::printf("%-8d %-8s %9.0f %8.0f %9.0f %28s %7.2f\n", n, "  sql", ours_sql.p50, ours_sql.p95, ours_sql.p99,
                    "(the store's SQL, no decoding)", ours_sql.p50 / theirs.p50);
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  return 0;
}
