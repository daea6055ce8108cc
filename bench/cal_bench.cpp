// CAL front end throughput: the lexer over the built-in saved-query bodies and
// over generated queries near the 65,536-byte limit, and (further down) the
// parser over a corpus of queries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/lexer.h"

namespace {

using orrindb_cal::Lexer;

// A query just under the length limit: one long WHERE chain mixing strings,
// numbers, hashes, parameters, comments and non-ASCII text.
std::string large_query() {
  std::string q = "RECALL facts ABOUT \"caf\xC3\xA9 menus\" WHERE ";
  const std::string terms[] = {
      "subject = \"user-42\"", "confidence >= 0.75", "relation IS PREFERENCE",
      "tags INCLUDE [\"a\", \"b\"]", "hash = sha256:0123456789abcdef", "namespace = $ns",
      "content CONTAINS \"na\xC3\xAFve \\\"quoted\\\" text\"", "-- a comment\n  created_at < 1700000000"};
  size_t i = 0;
  while (q.size() < 65000) {
    if (i) q += (i % 3 == 0) ? "\n  OR " : " AND ";
    q += terms[i % std::size(terms)];
    ++i;
  }
  q += " LIMIT 50";
  return q;
}

void BM_LexBuiltinBodies(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& q : orrindb_cal::builtin_queries()) {
      auto r = Lexer::tokenize(q.body);
      if (!r) state.SkipWithError("lex failed");
      benchmark::DoNotOptimize(r);
      bytes += q.body.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LexBuiltinBodies);

void BM_LexLargeQuery(benchmark::State& state) {
  const std::string q = large_query();
  for (auto _ : state) {
    auto r = Lexer::tokenize(q);
    if (!r) state.SkipWithError("lex failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(q.size() * state.iterations()));
}
BENCHMARK(BM_LexLargeQuery);

}  // namespace

BENCHMARK_MAIN();
