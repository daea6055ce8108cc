// Bundle export and import of a whole memory beside the batch add of the
// same grains, in one run. Half the grains are facts (subjects recur, a few
// relations), half events of a sentence or two with a session id, their
// words drawn from a Zipf-distributed vocabulary. The batch add writes them
// 1,000 to a batch into an empty memory; that memory is exported to a
// bundle, and the bundle imported into another empty memory, grain by
// grain as the import replays it.
//
//   bench_store_bundle [grains]        (default: 100000)
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/memory_fill.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/store.h"

namespace {

using orrindb_store::OrrinDB;
namespace fs = std::filesystem;

std::vector<std::unique_ptr<orrindb_core::GrainRecord>> make_grains(int64_t n) {
  std::mt19937 rng(7);
  const char* relations[] = {"works_on", "knows", "owns", "reports_to", "prefers"};
  std::vector<std::unique_ptr<orrindb_core::GrainRecord>> out;
  for (int64_t i = 0; i < n; ++i) {
    std::unique_ptr<orrindb_core::GrainRecord> g;
    if (i % 2 == 0) {
      auto f = std::make_unique<orrindb_core::Fact>("user" + std::to_string(rng() % bench_memory::kSubjects),
                                                    relations[rng() % 5], bench_memory::words().pick(rng));
      g = std::move(f);
    } else {
      auto e = std::make_unique<orrindb_core::Event>(bench_memory::sentence(rng, 8 + static_cast<int>(rng() % 16)));
      e->session_id = "session" + std::to_string(rng() % 500);
      g = std::move(e);
    }
    g->common.created_at = 1'700'000'000'000 + i;
    out.push_back(std::move(g));
  }
  return out;
}

std::unique_ptr<OrrinDB> open_memory(const std::string& path) {
  return bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::stoll(argv[1]) : 100'000;
  const fs::path dir = fs::temp_directory_path() / ("bench_store_bundle_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto grains = make_grains(n);

  auto source = open_memory((dir / "source.db").string());
  const double add_start = bench::now_ms();
  for (size_t from = 0; from < grains.size(); from += 1000) {
    std::vector<const orrindb_core::AddableDyn*> items;
    for (size_t i = from; i < std::min(grains.size(), from + 1000); ++i) items.push_back(grains[i].get());
    (void)bench::must(source->add_batch_inner(items));
  }
  const double add_ms = bench::now_ms() - add_start;

  const std::string bundle = (dir / "all.mgb").string();
  const double export_start = bench::now_ms();
  const auto exported = bench::must(source->bundle_since(0, bundle));
  const double export_ms = bench::now_ms() - export_start;
  source.reset();

  auto target = open_memory((dir / "target.db").string());
  const double import_start = bench::now_ms();
  const auto imported = bench::must(target->import_bundle_until(bundle, std::nullopt));
  const double import_ms = bench::now_ms() - import_start;
  if (imported.applied != static_cast<uint64_t>(n)) bench::fail("import applied " + std::to_string(imported.applied));
  target.reset();

  auto rate = [&](double ms) { return static_cast<double>(n) / (ms / 1000.0); };
  std::printf("%lld grains, bundle of %llu bytes\n", static_cast<long long>(n),
              static_cast<unsigned long long>(exported.bytes));
  std::printf("%-28s %10.0f ms %10.0f grains/s\n", "add_batch_inner (1,000)", add_ms, rate(add_ms));
  std::printf("%-28s %10.0f ms %10.0f grains/s\n", "bundle_since (export)", export_ms, rate(export_ms));
  std::printf("%-28s %10.0f ms %10.0f grains/s\n", "import_bundle_until", import_ms, rate(import_ms));
  std::printf("import time / batch add time: %.2fx\n", import_ms / add_ms);
  fs::remove_all(dir);
  return 0;
}
