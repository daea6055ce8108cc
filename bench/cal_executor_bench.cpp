// The CAL executor's write road: on a memory of 100,000 facts, 5,000 ADD
// statements and then FORGET statements of the grains they made, each as
// one text through CalExecutor::execute; in the same run the same writes
// through the facade's cal_add (with the fields the statement sends) and
// cal_delete on a second memory filled the same way, the baseline that
// shows the executor's own share (parsing, the query hash, the gates, the
// field map and the payload). Prints statements per second for both roads,
// their time ratio and the executor's overhead per statement, best of
// several rounds, each round on fresh memory files. BENCH_CPU_TIME=1 times
// CPU instead of wall time (bench_support.h).
//
//   bench_cal_executor [rounds] [fill] [writes]   (defaults: 3, 100000, 5000)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-store/src/store.h"

namespace {

namespace fs = std::filesystem;
using orrindb_cal::AddBatchItem;
using orrindb_cal::Json;

constexpr size_t kBatch = 1'000;
size_t kWrites = 5'000;  // set from the command line before any use
constexpr int64_t kT0 = 1'700'000'000'000;

AddBatchItem fill_item(size_t i) {
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  Json j = {{"subject", "user:" + std::to_string(i % 997)},
            {"relation", kRelations[i % 5]},
            {"object", "object number " + std::to_string(i)},
            {"namespace", "shared"},
            {"confidence", (i % 10) / 10.0},
            {"created_at", kT0 + static_cast<int64_t>(i)}};
  return {"fact", std::move(j)};
}

std::string add_text(size_t i) {
  return "ADD fact SET subject = \"writer:" + std::to_string(i % 101) + "\" SET relation = \"noted\" SET object = \"note " +
         std::to_string(i) + "\" SET confidence = 0.75 REASON \"bench\"";
}

// What the executor sends for add_text(i).
Json add_fields(size_t i) {
  return {{"subject", "writer:" + std::to_string(i % 101)},
          {"relation", "noted"},
          {"object", "note " + std::to_string(i)},
          {"confidence", 0.75},
          {"add_reason", "bench"},
          {"namespace", "shared"}};
}

std::unique_ptr<orrindb_cal::OrrinDbFacade> filled(const fs::path& path, const std::vector<AddBatchItem>& fill) {
  for (const char* sfx : {"", "-wal", "-shm", "-qshm"}) fs::remove(path.string() + sfx);
  fs::remove_all(path.string() + ".blobs");
  auto store = bench::must(orrindb_store::OrrinDB::open_internal(path.string(), std::nullopt,
                                                                 orrindb_store::telemetry::TelemetryMode::Off));
  auto f = std::make_unique<orrindb_cal::OrrinDbFacade>(std::move(store), "shared");
  for (size_t from = 0; from < fill.size(); from += kBatch)
    (void)bench::must(f->cal_add_batch(std::span(fill).subspan(from, kBatch)));
  return f;
}

struct Times {
  double add_ms = 1e300;
  double forget_ms = 1e300;
  void keep(double a, double f) {
    add_ms = std::min(add_ms, a);
    forget_ms = std::min(forget_ms, f);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t fill_count = argc > 2 ? std::max<size_t>(kBatch, std::strtoull(argv[2], nullptr, 10) / kBatch * kBatch)
                                     : 100'000;
  if (argc > 3) kWrites = std::max<size_t>(1, std::strtoull(argv[3], nullptr, 10));
  const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("bench_cal_executor_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<AddBatchItem> fill;
  for (size_t i = 0; i < fill_count; ++i) fill.push_back(fill_item(i));
  std::vector<std::string> add_texts;
  std::vector<Json> add_jsons;
  for (size_t i = 0; i < kWrites; ++i) {
    add_texts.push_back(add_text(i));
    add_jsons.push_back(add_fields(i));
  }

  const orrindb_cal::CalExecutor ex;
  Times executor, facade;
  for (int r = 0; r < rounds; ++r) {
    {
      auto f = filled(dir / "executor.db", fill);
      std::vector<std::string> forgets;
      forgets.reserve(kWrites);
      const double t0 = bench::now_ms();
      for (const auto& text : add_texts) {
        auto res = ex.execute(text, *f);
        if (!res) bench::fail(res.error().to_string());
        const auto* added = std::get_if<orrindb_cal::payload::Added>(&res->payload.node);
        if (!added) bench::fail("ADD answered " + orrindb_cal::to_json_text(res->payload));
        forgets.push_back("FORGET sha256:" + added->hash);
      }
      const double t1 = bench::now_ms();
      for (const auto& text : forgets) {
        auto res = ex.execute(text, *f);
        if (!res || res->payload.kind() != orrindb_cal::CalResultPayload::Kind::Forgotten)
          bench::fail("FORGET failed: " + (res ? orrindb_cal::to_json_text(res->payload) : res.error().to_string()));
      }
      executor.keep(t1 - t0, bench::now_ms() - t1);
    }
    {
      auto f = filled(dir / "facade.db", fill);
      std::vector<orrindb_core::Hash> made;
      made.reserve(kWrites);
      const double t0 = bench::now_ms();
      for (const auto& fields : add_jsons) made.push_back(bench::must(f->cal_add("fact", fields)));
      const double t1 = bench::now_ms();
      for (const auto& h : made) (void)bench::must(f->cal_delete(h));
      facade.keep(t1 - t0, bench::now_ms() - t1);
    }
  }

  std::printf("on %zu grains, %zu statements of each kind\n", fill_count, kWrites);
  std::printf("%-28s %12s %12s %8s %14s\n", "statement", "execute/s", "facade/s", "ratio", "overhead us");
  auto row = [](const char* name, double ex_ms, double f_ms) {
    std::printf("%-28s %12.0f %12.0f %8.2f %14.1f\n", name, kWrites / ex_ms * 1e3, kWrites / f_ms * 1e3, ex_ms / f_ms,
                (ex_ms - f_ms) / kWrites * 1e3);
  };
  row("ADD fact", executor.add_ms, facade.add_ms);
  row("FORGET hash", executor.forget_ms, facade.forget_ms);
  fs::remove_all(dir);
  return 0;
}
