// Vector recall of the memory store with an in-process backend of dimension
// 384 (deterministic pseudo-vectors, no model): the vector leg alone and
// hybrid recall with diversity (k 10, lambda 0.5, pool 64), p50 and p95 on
// memories of 10,000 and 100,000 grains. Beside them, in the same run:
//  - the vector leg's SQL through the engine alone, with the query's vector
//    text made before the clock: the baseline for the store's share;
//  - the same ordering through the SQLite library, with a C cosine function
//    registered over the same stored blobs (SQLite has no vector functions).
//
//   bench_store_vector_recall [dir]     (default: /dev/shm or the temporary directory)
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/memory_fill.h"
#include "orrindb-store/src/embed_backend.h"
#include "orrindb-store/src/store.h"

namespace fs = std::filesystem;
using orrindb_store::OrrinDB;

namespace {

constexpr uint64_t kK = 10;
constexpr size_t kDim = 384;
constexpr const char* kLegSql =
    "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
    "WHERE g.ns = ?1 AND g.svt IS NULL\n"
    "ORDER BY vector_distance_cos(e.vec, vector32(?2)) LIMIT ?3";

// A unit vector seeded by the text's bytes: equal texts, equal vectors.
std::vector<float> pseudo_vector(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::mt19937_64 rng(h);
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  double norm = 0;
  for (float& x : v) {
    x = n(rng);
    norm += double(x) * x;
  }
  const float inv = static_cast<float>(1 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

class PseudoEmbed final : public orrindb_store::EmbedBackend {
 public:
  uint64_t dim() const override { return kDim; }
  std::string_view model() const override { return "pseudo-384"; }
  orrindb_store::Result<std::vector<float>> embed(std::string_view text) override { return pseudo_vector(text); }
};

// Every grain's vector, as the store's add would have written it: the
// engine's float32 vector blob is the components' little-endian bytes.
void fill_vectors(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_stmt* read = bench_memory::prepare(db, "SELECT seq, text FROM grains");
  sqlite3_stmt* ins = bench_memory::prepare(db, "INSERT INTO embeddings(seq, vec) VALUES (?1, ?2)");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  while (sqlite3_step(read) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(read, 1));
    const std::vector<float> v = pseudo_vector(t ? t : "");
    sqlite3_bind_int64(ins, 1, sqlite3_column_int64(read, 0));
    sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    bench_memory::step_done(db, ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(read);
  sqlite3_finalize(ins);
  // The stamp the first backend would have written.
  sqlite3_exec(db,
               "INSERT OR REPLACE INTO meta(k, v) VALUES ('embedding_model', 'pseudo-384'), ('embedding_dim', '384')",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

struct Percentiles {
  double p50, p95;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.95)};
}

double now_us() { return bench::now_ms() * 1e3; }

template <class F>
Percentiles time_each(const std::vector<std::string>& qs, F&& one) {
  std::vector<double> us;
  for (const std::string& q : qs) {
    const double t0 = now_us();
    one(q);
    us.push_back(now_us() - t0);
  }
  return percentiles(std::move(us));
}

// 1 - cos(a, b) over two float32 blobs of equal length, in doubles.
void sqlite_cos(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int na = sqlite3_value_bytes(argv[0]), nb = sqlite3_value_bytes(argv[1]);
  const auto* a = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
  const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
  if (na != nb || na % 4 != 0 || !a || !b) return sqlite3_result_error(ctx, "Vectors must have the same dimensions", -1);
  double ab = 0, aa = 0, bb = 0;
  for (int i = 0; i < na; i += 4) {
    float x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    ab += double(x) * y, aa += double(x) * x, bb += double(y) * y;
  }
  sqlite3_result_double(ctx, 1 - ab / std::sqrt(aa * bb));
}

Percentiles time_sqlite(const std::string& path, const std::vector<std::string>& qs) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::fail("sqlite3_open");
  sqlite3_create_function(db, "cos_dist", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlite_cos, nullptr, nullptr);
  const int64_t ns = bench::sqlite_int(db, "SELECT id FROM terms WHERE term = 'bench'");
  sqlite3_stmt* st = bench_memory::prepare(
      db,
      "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq WHERE g.ns = ?1 AND g.svt IS NULL "
      "ORDER BY cos_dist(e.vec, ?2) LIMIT ?3");
  std::vector<double> us;
  for (const std::string& q : qs) {
    const std::vector<float> v = pseudo_vector(q);
    const double t0 = now_us();
    sqlite3_bind_int64(st, 1, ns);
    sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 2 * kK);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
    us.push_back(now_us() - t0);
    if (rows == 0) bench::fail("sqlite: no rows");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return percentiles(std::move(us));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1])
                                 : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path dir = root / ("store_vector_recall_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("%-8s %-22s %10s %10s %8s\n", "grains", "recall (k 10, dim 384)", "p50 us", "p95 us", "p50 x");
  for (int n : {10'000, 100'000}) {
    const std::string path = (dir / ("mem" + std::to_string(n) + ".db")).string();
    bench_memory::fill(path, n);
    fill_vectors(path);
    std::mt19937 rng(11);
    std::vector<std::string> qs;
    const int count = n >= 100'000 ? 100 : 400;
    for (int i = 0; i < count; ++i) qs.push_back(bench_memory::sentence(rng, 2));

    auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
    store->set_embedder(std::make_unique<PseudoEmbed>());
    if (!store->open_warnings().empty()) bench::fail(store->open_warnings().front());
    const int64_t ns = *bench::must(store->term_lookup("bench"));
    const std::vector<std::string> warm(qs.begin(), qs.begin() + 20);

    auto engine_sql = [&](const std::string& q) {
      const std::string vec = orrindb_store::vec_to_json(pseudo_vector(q));
      const double t0 = now_us();
      auto rows = bench::must(store->query_all(kLegSql, std::tuple(ns, vec, static_cast<int64_t>(2 * kK))));
      if (rows.empty()) bench::fail("engine: no rows");
      return now_us() - t0;
    };
    // The same statement with the query vector bound as the engine's blob
    // form instead of text: how much of the leg is vector32 reading the
    // text again for every row.
    auto engine_blob = [&](const std::string& q) {
      const std::vector<float> v = pseudo_vector(q);
      std::vector<uint8_t> bytes(v.size() * 4);
      std::memcpy(bytes.data(), v.data(), bytes.size());
      const double t0 = now_us();
      auto rows = bench::must(store->query_all(
          "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
          "WHERE g.ns = ?1 AND g.svt IS NULL\n"
          "ORDER BY vector_distance_cos(e.vec, ?2) LIMIT ?3",
          std::tuple(ns, quarn::Value::blob(std::move(bytes)), static_cast<int64_t>(2 * kK))));
      if (rows.empty()) bench::fail("engine: no rows");
      return now_us() - t0;
    };
    auto leg = [&](const std::string& q) {
      const double t0 = now_us();
      if (bench::must(store->search_vector("bench", q, 2 * kK)).empty()) bench::fail("leg: no rows");
      return now_us() - t0;
    };
    for (const auto& q : warm) (void)engine_sql(q), (void)engine_blob(q), (void)leg(q);
    // Interleaved, so that no variant runs on a colder cache than another.
    std::vector<double> base_us, blob_us, leg_us;
    for (const auto& q : qs) {
      base_us.push_back(engine_sql(q));
      blob_us.push_back(engine_blob(q));
      leg_us.push_back(leg(q));
    }
    const Percentiles base = percentiles(base_us), blob = percentiles(blob_us), vec_leg = percentiles(leg_us);

    const orrindb_store::RecallTuning diverse{.diversity_lambda = 0.5f};
    auto hybrid = [&](const std::string& q) {
      auto r = bench::must(store->recall_hybrid_tuned("bench", std::nullopt, std::nullopt, q, kK, diverse));
      if (r.size() != kK) bench::fail("hybrid: short result");
    };
    for (const auto& q : warm) hybrid(q);
    const Percentiles hyb = time_each(qs, hybrid);
    store.reset();

    (void)time_sqlite(path, warm);
    const Percentiles lite = time_sqlite(path, qs);

    std::printf("%-8d %-22s %10.0f %10.0f %8s\n", n, "engine: leg SQL alone", base.p50, base.p95, "1.00");
    std::printf("%-8d %-22s %10.0f %10.0f %8.2f\n", n, "engine: query as blob", blob.p50, blob.p95,
                blob.p50 / base.p50);
    std::printf("%-8d %-22s %10.0f %10.0f %8.2f\n", n, "store: vector leg", vec_leg.p50, vec_leg.p95,
                vec_leg.p50 / base.p50);
    std::printf("%-8d %-22s %10.0f %10.0f %8.2f\n", n, "store: hybrid+divers.", hyb.p50, hyb.p95, hyb.p50 / base.p50);
    std::printf("%-8d %-22s %10.0f %10.0f %8.2f\n", n, "sqlite: leg, C cosine", lite.p50, lite.p95,
                lite.p50 / base.p50);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
