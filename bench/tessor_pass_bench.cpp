// One analysis pass over a filled memory: 100,000 facts, 10,000 tool calls
// and 10,000 observations added through the store. Times the whole pass of
// the built-in analyzers, then each analyzer alone in a pass of its own, and
// in the same run the adapter's grains_of_type reads of the three types
// alone: the baseline that shows the analyzers' own share. The clock is
// pinned so that every pass sees the same memory as new.
//
//   bench_tessor_pass [rounds]        (default: 1)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-core/fact.h"
#include "orrindb-core/observation.h"
#include "orrindb-core/tool.h"
#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/engine_pass.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "tessor/src/analyzers/builtin_analyzers.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFacts = 100'000;
constexpr size_t kTools = 10'000;
constexpr size_t kObservations = 10'000;
// All three grain counts are multiples of this, so each loop in fill hands over its last full
// batch itself, and no batch mixes two grain types.
constexpr size_t kBatch = 1'000;
constexpr int64_t kT0 = 1'700'000'000'000;

// Adds one batch and leaves the vector empty for the caller's next one. The store gets borrowed
// pointers, so the grains must stay owned by the vector until add_batch_inner has returned; only
// then does clear free them.
void add_all(orrindb_store::OrrinDB& store, std::vector<std::unique_ptr<orrindb_core::AddableDyn>>& grains) {
  std::vector<const orrindb_core::AddableDyn*> items;
  for (const auto& g : grains) items.push_back(g.get());
  (void)bench::must(store.add_batch_inner(items));
  grains.clear();
}

void fill(const std::string& path) {
  // Removing a file that does not exist is no error here, so a first run passes straight through.
  for (const char* sfx : {"", "-wal", "-shm", "-qshm"}) fs::remove(path + sfx);
  auto store = bench::must(orrindb_store::OrrinDB::open_internal(path, std::nullopt,
                                                                 orrindb_store::telemetry::TelemetryMode::Off));
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  static const char* kToolNames[] = {"db_query", "http_get", "search", "send_mail"};
  std::vector<std::unique_ptr<orrindb_core::AddableDyn>> batch;
  // One counter runs through all three loops, so no two grains share a time. They span kT0 + 1 to
  // kT0 + 120,000, and main pins the clock at kT0 + 86,400,000, which puts even the newest grain
  // in the past.
  int64_t t = kT0;
  for (size_t i = 0; i < kFacts; ++i) {
    // 5 divides 20,000, so a user keeps one relation: user:7 has only lives_in, in five facts with
    // the objects 7, 20007, 40007, 10007 and 30007. No triple repeats within the 100,000.
    auto f = std::make_unique<orrindb_core::Fact>("user:" + std::to_string(i % 20'000), kRelations[i % 5],
                                                  "object number " + std::to_string(i % 50'000));
    f->common.namespace_ = "shared";
    f->common.created_at = ++t;
    batch.push_back(std::move(f));
    if (batch.size() == kBatch) add_all(*store, batch);
  }
  for (size_t i = 0; i < kTools; ++i) {
    auto g = std::make_unique<orrindb_core::Tool>(kToolNames[i % 4]);
    g->is_error = i % 3 == 0;
    // A third of the calls fail, 3,334 in all, with seven different texts. As 3, 4 and 7 share no
    // factor, each tool meets every text.
    if (g->is_error) g->content = "Connection refused at 10.0.0." + std::to_string(i % 7) + ":5432";
    g->common.namespace_ = "ops";
    g->common.created_at = ++t;
    batch.push_back(std::move(g));
    if (batch.size() == kBatch) add_all(*store, batch);
  }
  for (size_t i = 0; i < kObservations; ++i) {
    // 10 divides 500, so a topic belongs to one agent: topic 123 is seen 20 times, each time by
    // agent:3, with a different object.
    auto o = std::make_unique<orrindb_core::Observation>("agent:" + std::to_string(i % 10), "agent");
    o->subject = "topic" + std::to_string(i % 500);
    o->object = "saw event " + std::to_string(i);
    o->common.namespace_ = "shared";
    o->common.created_at = ++t;
    batch.push_back(std::move(o));
    if (batch.size() == kBatch) add_all(*store, batch);
  }
  // Takes a remainder if a count stops being a multiple of kBatch.
  if (!batch.empty()) add_all(*store, batch);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number gives 0 and is raised to 1; timed_pass needs at least one round to have
  // a time to return.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps runs at the same time out of each other's files.
  const fs::path dir = root / ("bench_tessor_pass_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "mem.db").string();
  fill(path);
  ::setenv("TESSOR_NOW_MS", std::to_string(kT0 + 86'400'000).c_str(), 1);

  const orrindb_cal::OrrinDbFacade facade(
      bench::must(orrindb_store::OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off)),
      "shared");
  // Forgets the engine's state and stored findings.
  auto reset = [&] {
    (void)facade.with_store("reset", [](orrindb_store::OrrinDB& s) -> orrindb_core::Result<void> {
      // A failed read leaves here before anything is forgotten.
      auto engine = s.recent_inner("tessor", std::nullopt, 1'000'000, false);
      if (!engine) return std::unexpected(engine.error());
      for (const auto& g : *engine) (void)s.forget(g.hash);
      return {};
    });
  };
  auto run = [&](const tessor::AnalyzerList& list) {
    auto r = orrindb_tessor::run_pass_with(facade, list, {}, {});
    if (!r) bench::fail(r.error());
    return *r;
  };

  // Runs before the first pass, so the reads see only what fill wrote.
  const double reads_ms = bench::best_ms(rounds, [&] {
    for (const char* type : {"fact", "tool", "observation"}) {
      auto r = orrindb_tessor::grains_of_type(facade, type, std::nullopt, {.since_ms = std::nullopt, .exclude_derived = true});
      if (!r) bench::fail(r.error().display());
    }
  });
  std::printf("grains_of_type of facts, tools and observations: %.1f ms\n", reads_ms);

  // Each round starts from a memory never analysed; the reset is not timed.
  auto timed_pass = [&](const tessor::AnalyzerList& list, orrindb_tessor::RunResult& result) {
    // Any real time is below this, so the first round always replaces it.
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
      reset();
      const double t0 = bench::now_ms();
      // The result kept is the last round's, while the time is the best round's.
      result = run(list);
      best = std::min(best, bench::now_ms() - t0);
    }
    return best;
  };
  const tessor::AnalyzerList all = tessor::analyzers::builtin_analyzers();
  orrindb_tessor::RunResult whole;
  const double pass_ms = timed_pass(all, whole);
  std::printf("whole pass: %.1f ms (%.2f x the reads), %llu proposed, %llu stored\n", pass_ms, pass_ms / reads_ms,
              static_cast<unsigned long long>(whole.proposed), static_cast<unsigned long long>(whole.stored));
  // Reuses whole as a throwaway, so the counts of the full pass must be printed before this.
  const double empty_ms = timed_pass(tessor::AnalyzerList{}, whole);
  std::printf("pass without analyzers (state, counts, keys): %.1f ms\n", empty_ms);
  for (size_t i = 0; i < all.size(); ++i) {
    // Moving an analyzer out empties its slot, so each turn builds a new list and all stays intact
    // for its size.
    tessor::AnalyzerList one = tessor::analyzers::builtin_analyzers();
    tessor::AnalyzerList single;
    single.push_back(std::move(one[i]));
    orrindb_tessor::RunResult r;
    const double ms = timed_pass(single, r);
    std::printf("  %-32s %9.1f ms  %s\n", single[0]->manifest().id.c_str(), ms,
                r.analyzers_run.empty() ? "skipped" : ("proposed " + std::to_string(r.proposed)).c_str());
  }
  fs::remove_all(dir);
  return 0;
}
