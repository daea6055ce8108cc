// Encoding and decoding grains: every add of the memory store encodes its
// grain and decodes the blob again. Reports grains per second.
#include <benchmark/benchmark.h>

#include <string>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/event.h"
#include "orrindb-core/fact.h"

namespace {
using namespace orrindb_core;

Fact typical_fact() {
  Fact f = Fact("user:ada", "prefers", "dark roast coffee in the morning")
               .namespace_("shared")
               .source_type("llm_generated")
               .tags({"preference", "pii:name"});
  // Constants, not the current time, so each run encodes the same grain.
  f.common.created_at = 1'700'000'000'000;
  f.common.confidence = 0.9;
  f.common.user_id = "ada";
  return f;
}

Event kib_event() {
  std::string content;
  while (content.size() < 1024) content += "The quick brown fox jumps over the lazy dog, again and again. ";
  // The sentence has 62 characters, so the loop stops after 17 copies, at 1,054, and this cuts the
  // text to exactly 1,024.
  content.resize(1024);
  Event e(std::move(content));
  e.role = Role::Assistant;
  e.session_id = "session-42";
  e.model_id = "model-x";
  e.token_usage = TokenUsage{812, 256, std::nullopt, std::nullopt};
  e.common.namespace_ = "shared";
  e.common.created_at = 1'700'000'000'000;
  return e;
}

// The grain is built once by the caller and stays alive through the whole loop, so building it is
// not measured.
void encode(benchmark::State& st, const GrainRecord& g) {
  for (auto _ : st) benchmark::DoNotOptimize(g.serialize_dyn());
  // One item per iteration, which makes the reported items per second grains per second.
  st.SetItemsProcessed(st.iterations());
}

void decode(benchmark::State& st, const GrainRecord& g) {
  // Encoded once before the loop, so that only decoding is timed.
  auto blob = g.serialize_dyn()->blob;
  for (auto _ : st) benchmark::DoNotOptimize(deserialize_blob(blob));
  st.SetItemsProcessed(st.iterations());
}

void round_trip(benchmark::State& st, const GrainRecord& g) {
  for (auto _ : st) {
    // Encodes afresh on each turn and decodes that very result, so one iteration costs both steps.
    auto s = g.serialize_dyn();
    benchmark::DoNotOptimize(deserialize_blob(s->blob));
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_EncodeFact(benchmark::State& st) { encode(st, typical_fact()); }
void BM_DecodeFact(benchmark::State& st) { decode(st, typical_fact()); }
void BM_AddFact(benchmark::State& st) { round_trip(st, typical_fact()); }
void BM_EncodeEvent1KiB(benchmark::State& st) { encode(st, kib_event()); }
void BM_DecodeEvent1KiB(benchmark::State& st) { decode(st, kib_event()); }
void BM_AddEvent1KiB(benchmark::State& st) { round_trip(st, kib_event()); }
// Registers the function under its own name; a benchmark without such a line is not run.
BENCHMARK(BM_EncodeFact);
BENCHMARK(BM_DecodeFact);
BENCHMARK(BM_AddFact);
BENCHMARK(BM_EncodeEvent1KiB);
BENCHMARK(BM_DecodeEvent1KiB);
BENCHMARK(BM_AddEvent1KiB);

}  // namespace

BENCHMARK_MAIN();
