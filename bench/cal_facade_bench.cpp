// The CAL store bridge's write road: 100,000 facts added from JSON through
// OrrinDbFacade::cal_add_batch in batches of 1,000, and 10,000 more one by
// one through cal_add; in the same run the same grains, built beforehand,
// through the store's add_batch_inner in the same batches, the baseline
// that shows the facade's own share (JSON building, the store lock, the
// sink). Prints grains per second for both roads and their time ratio,
// best of several rounds, each round on fresh memory files. BENCH_CPU_TIME=1
// times CPU instead of wall time (bench_support.h).
//
//   bench_cal_facade [rounds]        (default: 3)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-cal/src/grain_sinks.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-store/src/store.h"

namespace {

namespace fs = std::filesystem;
using orrindb_cal::AddBatchItem;
using orrindb_cal::AnyGrain;
using orrindb_cal::Json;
using orrindb_core::AddableDyn;

constexpr size_t kBatchFacts = 100'000;
constexpr size_t kBatch = 1'000;
constexpr size_t kSingleFacts = 10'000;
constexpr int64_t kT0 = 1'700'000'000'000;

AddBatchItem fact_item(size_t i) {
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  Json j = {{"subject", "user:" + std::to_string(i % 997)},
            {"relation", kRelations[i % 5]},
            {"object", "object number " + std::to_string(i)},
            {"namespace", "shared"},
            {"user_id", "user" + std::to_string(i % 13)},
            {"confidence", (i % 10) / 10.0},
            {"tags", Json::array({"tag" + std::to_string(i % 7), "bench"})},
            {"created_at", kT0 + static_cast<int64_t>(i)}};
  return {"fact", std::move(j)};
}

std::unique_ptr<orrindb_store::OrrinDB> open_fresh(const fs::path& path) {
  for (const char* sfx : {"", "-wal", "-shm", "-qshm"}) fs::remove(path.string() + sfx);
  fs::remove_all(path.string() + ".blobs");
  return bench::must(orrindb_store::OrrinDB::open_internal(path.string(), std::nullopt,
                                                          orrindb_store::telemetry::TelemetryMode::Off));
}

struct Times {
  double batch_ms = 1e300;
  double single_ms = 1e300;
};

void keep_best(Times& best, double batch_ms, double single_ms) {
  best.batch_ms = std::min(best.batch_ms, batch_ms);
  best.single_ms = std::min(best.single_ms, single_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Memory-backed when the machine has it: the facade's share is CPU work,
  // which the commits' waits for the disk would drown.
  const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("bench_cal_facade_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<AddBatchItem> batch_items, single_items;
  for (size_t i = 0; i < kBatchFacts; ++i) batch_items.push_back(fact_item(i));
  for (size_t i = 0; i < kSingleFacts; ++i) single_items.push_back(fact_item(kBatchFacts + i));

  // The baseline's grains, built once, outside every clock.
  auto build_all = [](const std::vector<AddBatchItem>& items) {
    std::vector<AnyGrain> out;
    out.reserve(items.size());
    for (const auto& [type, fields] : items) out.push_back(bench::must(orrindb_cal::build_grain(type, fields)));
    return out;
  };
  const std::vector<AnyGrain> batch_grains = build_all(batch_items), single_grains = build_all(single_items);

  Times facade, store;
  for (int r = 0; r < rounds; ++r) {
    {
      orrindb_cal::OrrinDbFacade f(open_fresh(dir / "facade.db"), "shared");
      const double t0 = bench::now_ms();
      for (size_t from = 0; from < batch_items.size(); from += kBatch)
        (void)bench::must(f.cal_add_batch(std::span(batch_items).subspan(from, kBatch)));
      const double t1 = bench::now_ms();
      for (const auto& [type, fields] : single_items) (void)bench::must(f.cal_add(type, fields));
      keep_best(facade, t1 - t0, bench::now_ms() - t1);
      if (bench::must(f.count()) != kBatchFacts + kSingleFacts) bench::fail("facade stored the wrong count");
    }
    {
      auto s = open_fresh(dir / "store.db");
      std::vector<const AddableDyn*> refs;
      const double t0 = bench::now_ms();
      for (size_t from = 0; from < batch_grains.size(); from += kBatch) {
        refs.clear();
        for (size_t i = from; i < from + kBatch; ++i) refs.push_back(&orrindb_cal::as_addable(batch_grains[i]));
        (void)bench::must(s->add_batch_inner(refs));
      }
      const double t1 = bench::now_ms();
      for (const auto& g : single_grains) {
        const AddableDyn* one[] = {&orrindb_cal::as_addable(g)};
        (void)bench::must(s->add_batch_inner(one));
      }
      keep_best(store, t1 - t0, bench::now_ms() - t1);
    }
  }

  std::printf("%-34s %12s %12s %8s\n", "road", "facade g/s", "store g/s", "ratio");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "cal_add_batch, 100,000 in 1,000s", kBatchFacts / facade.batch_ms * 1e3,
              kBatchFacts / store.batch_ms * 1e3, facade.batch_ms / store.batch_ms);
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "cal_add, 10,000 one by one", kSingleFacts / facade.single_ms * 1e3,
              kSingleFacts / store.single_ms * 1e3, facade.single_ms / store.single_ms);
  fs::remove_all(dir);
  return 0;
}
