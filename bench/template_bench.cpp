// Output-template parsing: the nine built-in preset sources parsed as the
// registry parses them, and, as the baseline in the same run, the same texts
// through the CAL lexer. The lexer stops at the first character CAL refuses
// ("!" of a comment tag, a dash outside ASCII), so it reads only a prefix of
// three plain presets; the second pair of runs leaves those three out.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "orrindb-cal/src/lexer.h"
#include "orrindb-cal/src/template_parser.h"
#include "orrindb-cal/src/template_presets.h"

namespace {

// Range 0: all nine presets. Range 1: only those the CAL lexer reads to the
// end, so both sides do the whole text.
std::vector<std::string_view> corpus(int64_t which) {
  std::vector<std::string_view> out;
  for (const auto& p : orrindb_cal::preset_templates())
    if (which == 0 || orrindb_cal::Lexer::tokenize(p.source)) out.push_back(p.source);
  return out;
}

void report(benchmark::State& state, const std::vector<std::string_view>& texts) {
  size_t bytes = 0;
  for (std::string_view t : texts) bytes += t.size();
  state.counters["templates/s"] =
      benchmark::Counter(static_cast<double>(texts.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.SetLabel(std::to_string(texts.size()) + " presets");
}

void BM_ParsePresets(benchmark::State& state) {
  const std::vector<std::string_view> texts = corpus(state.range(0));
  for (auto _ : state) {
    for (std::string_view source : texts) {
      auto t = orrindb_cal::parse_template_any(source);
      if (!t) state.SkipWithError("a preset failed to parse");
      benchmark::DoNotOptimize(t);
    }
  }
  report(state, texts);
}
BENCHMARK(BM_ParsePresets)->Arg(0)->Arg(1);

void BM_LexPresets(benchmark::State& state) {
  const std::vector<std::string_view> texts = corpus(state.range(0));
  for (auto _ : state) {
    for (std::string_view source : texts) {
      auto r = orrindb_cal::Lexer::tokenize(source);
      benchmark::DoNotOptimize(r);
    }
  }
  report(state, texts);
}
BENCHMARK(BM_LexPresets)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
