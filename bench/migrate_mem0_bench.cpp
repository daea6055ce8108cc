// The mem0 import of a generated history beside the JSON Lines import of as
// many grains, in one run. The history holds five events per memory (an
// ADD, then UPDATEs; every tenth memory ends with a DELETE), stamped in
// time order but listed shuffled, so the import sorts them; the JSON Lines
// export holds one stamped fact with a text per event. Both run through the
// dispatch, which defers the text index and rebuilds it at the end.
//
//   bench_migrate_mem0 [memories]        (default: 20000, 100,000 events)
#include <algorithm>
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

constexpr int64_t kEventsPerMemory = 5;

std::string make_history(int64_t memories) {
  std::mt19937 rng(7);
  std::vector<nlohmann::json> events;
  events.reserve(static_cast<size_t>(memories * kEventsPerMemory));
  for (int64_t m = 0; m < memories; ++m) {
    for (int64_t e = 0; e < kEventsPerMemory; ++e) {
      nlohmann::json row;
      row["id"] = "h" + std::to_string(m * kEventsPerMemory + e);
      row["memory_id"] = "mem-" + std::to_string(m);
      const bool deletes = e == kEventsPerMemory - 1 && m % 10 == 0;
      row["event"] = deletes ? "DELETE" : e == 0 ? "ADD" : "UPDATE";
      if (!deletes) row["new_memory"] = bench_memory::sentence(rng, 6 + static_cast<int>(rng() % 10));
      row["created_at"] = 1'700'000'000'000 + e * memories + m;
      row["updated_at"] = nullptr;
      events.push_back(std::move(row));
    }
  }
  std::shuffle(events.begin(), events.end(), rng);
  return nlohmann::json(std::move(events)).dump();
}

std::string make_jsonl(int64_t n) {
  std::mt19937 rng(7);
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    nlohmann::json line;
    line["subject"] = "mem0/mem-" + std::to_string(i % 20'000);
    line["relation"] = "mem0_memory";
    line["object"] = "v" + std::to_string(i);
    line["content"] = bench_memory::sentence(rng, 6 + static_cast<int>(rng() % 10));
    line["created_at"] = 1'700'000'000'000 + i;
    out += line.dump();
    out += '\n';
  }
  return out;
}

std::unique_ptr<OrrinDB> open_memory(const std::string& path) {
  return bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t memories = argc > 1 ? std::stoll(argv[1]) : 20'000;
  const int64_t events = memories * kEventsPerMemory;
  const fs::path dir = fs::temp_directory_path() / ("bench_migrate_mem0_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int64_t deleted = (memories + 9) / 10;
  // As many lines as the history leaves versions written.
  const int64_t written = events - deleted;
  const std::string history = make_history(memories);
  const std::string lines = make_jsonl(written);

  double mem0_ms = 0;
  orrindb_store::migrate::MigrateReport mem0;
  {
    auto s = open_memory((dir / "mem0.db").string());
    const double t0 = bench::now_ms();
    mem0 = bench::must(orrindb_store::migrate::migrate_payload(*s, "bench", "mem0-history", history, std::nullopt));
    mem0_ms = bench::now_ms() - t0;
  }
  const uint64_t grains = mem0.added + mem0.superseded;
  if (mem0.added != static_cast<uint64_t>(memories) || grains != static_cast<uint64_t>(written) ||
      mem0.forgotten != static_cast<uint64_t>(deleted * (kEventsPerMemory - 1)))
    bench::fail("the mem0 import lost events");

  double jsonl_ms = 0;
  {
    auto s = open_memory((dir / "jsonl.db").string());
    const double t0 = bench::now_ms();
    auto report = bench::must(orrindb_store::migrate::migrate_payload(*s, "bench", "jsonl", lines, std::nullopt));
    jsonl_ms = bench::now_ms() - t0;
    if (report.added != static_cast<uint64_t>(written)) bench::fail("the jsonl import lost lines");
  }
  std::printf("mem0 history: %lld events over %lld memories (%llu grains written, %llu forgotten) in %.0f ms, "
              "%.0f events/s\n",
              static_cast<long long>(events), static_cast<long long>(memories), static_cast<unsigned long long>(grains),
              static_cast<unsigned long long>(mem0.forgotten), mem0_ms, events / mem0_ms * 1000);
  std::printf("jsonl: %lld lines in %.0f ms, %.0f lines/s; mem0 / jsonl time ratio %.2f\n",
              static_cast<long long>(written), jsonl_ms, written / jsonl_ms * 1000, mem0_ms / jsonl_ms);
  fs::remove_all(dir);
  return 0;
}
