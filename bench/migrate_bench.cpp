// The JSON Lines import of an export beside the batch add of the same grains,
// in one run. Half the lines are triples (facts with a text and a source
// time), half texts (events with a session and a source time), their words
// drawn from a Zipf-distributed vocabulary. The import runs through the
// dispatch, so it defers the text index and rebuilds it at the end; the batch
// add writes the grains the import made, 1,000 to a batch with indexing on.
//
//   bench_migrate [lines]        (default: 100000)
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "bench/memory_fill.h"
#include "orrindb-store/src/migrate.h"
#include "orrindb-store/src/store.h"

namespace {

using orrindb_store::OrrinDB;
namespace fs = std::filesystem;

std::string make_export(int64_t n) {
  std::mt19937 rng(11);
  const char* relations[] = {"works_on", "knows", "owns", "reports_to", "prefers"};
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    nlohmann::json line;
    if (i % 2 == 0) {
      line["subject"] = "user" + std::to_string(rng() % bench_memory::kSubjects);
      line["relation"] = relations[rng() % 5];
      line["object"] = bench_memory::words().pick(rng);
      line["content"] = bench_memory::sentence(rng, 6 + static_cast<int>(rng() % 8));
    } else {
      line["content"] = bench_memory::sentence(rng, 8 + static_cast<int>(rng() % 16));
      line["session_id"] = "session" + std::to_string(rng() % 500);
    }
    line["created_at"] = 1'700'000'000'000 + i;
    out += line.dump();
    out += '\n';
  }
  return out;
}

std::unique_ptr<OrrinDB> open_memory(const std::string& path) {
  return bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
}

// The grains the import stored, as records the batch add takes: their blobs
// added again unchanged.
class StoredBlob final : public orrindb_core::AddableDyn {
 public:
  explicit StoredBlob(std::vector<uint8_t> blob) : blob_(std::move(blob)) {}
  orrindb_core::Result<orrindb_core::SerializedGrain> serialize_dyn() const override {
    return orrindb_core::SerializedGrain{blob_, orrindb_core::Hash::of(blob_)};
  }

 private:
  std::vector<uint8_t> blob_;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::stoll(argv[1]) : 100000;
  const fs::path dir = fs::temp_directory_path() / ("bench_migrate_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string payload = make_export(n);

  const std::string imported = (dir / "import.db").string();
  double import_ms = 0;
  {
    auto s = open_memory(imported);
    const double t0 = bench::now_ms();
    auto report = bench::must(orrindb_store::migrate::migrate_payload(*s, "bench", "jsonl", payload, std::nullopt));
    import_ms = bench::now_ms() - t0;
    if (report.added != static_cast<uint64_t>(n)) bench::fail("import lost lines");
  }

  std::vector<StoredBlob> blobs;
  {
    auto s = open_memory(imported);
    for (int64_t seq = 1; seq <= n; ++seq) blobs.emplace_back(*bench::must(s->blob_by_seq(seq)));
  }
  const std::string added = (dir / "add.db").string();
  double add_ms = 0;
  {
    auto s = open_memory(added);
    const double t0 = bench::now_ms();
    for (size_t from = 0; from < blobs.size(); from += 1000) {
      std::vector<const orrindb_core::AddableDyn*> items;
      for (size_t i = from; i < std::min(blobs.size(), from + 1000); ++i) items.push_back(&blobs[i]);
      (void)bench::must(s->add_batch_inner(items));
    }
    add_ms = bench::now_ms() - t0;
  }
  if (bench::sqlite_int_at(imported, "SELECT count(*) FROM fts_post") !=
      bench::sqlite_int_at(added, "SELECT count(*) FROM fts_post"))
    bench::fail("the two memories index differently");
  std::printf("%lld lines: jsonl import %.0f grains/s (%.0f ms), batch add of the same grains %.0f grains/s "
              "(%.0f ms), ratio %.2f\n",
              static_cast<long long>(n), n / import_ms * 1000, import_ms, n / add_ms * 1000, add_ms,
              import_ms / add_ms);
  fs::remove_all(dir);
  return 0;
}
