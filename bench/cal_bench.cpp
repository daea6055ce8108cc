// CAL front end throughput: the lexer over the built-in saved-query bodies and
// over generated queries near the 65,536-byte limit, and (further down) the
// parser over a corpus of queries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/lexer.h"
#include "orrindb-cal/src/parser.h"

namespace {

using orrindb_cal::Lexer;

// A query just under the length limit: one long WHERE chain mixing strings,
// numbers, hashes, parameters, comments and non-ASCII text.
std::string large_query() {
  // A hex escape in a C++ literal takes in every hex digit that follows, so the character after
  // \xA9 must not be one; here it is a space.
  std::string q = "RECALL facts ABOUT \"caf\xC3\xA9 menus\" WHERE ";
  // The last term starts with a comment that its own newline closes, so the created_at comparison
  // after it is still part of the query. Without that newline the comment would also swallow
  // whatever is appended next on the same line.
  const std::string terms[] = {
      "subject = \"user-42\"", "confidence >= 0.75", "relation IS PREFERENCE",
      "tags INCLUDE [\"a\", \"b\"]", "hash = sha256:0123456789abcdef", "namespace = $ns",
      "content CONTAINS \"na\xC3\xAFve \\\"quoted\\\" text\"", "-- a comment\n  created_at < 1700000000"};
  size_t i = 0;
  // The size is tested before a term is added, so the text overshoots 65,000 by less than one
  // joiner and one term. That leaves room for the LIMIT clause below 65,536; a much longer term
  // would need a lower bound here.
  while (q.size() < 65000) {
    // Terms 3, 6, 9 and so on are joined with OR, the rest with AND. There are eight terms, so the
    // joiner in front of a given term changes from one pass to the next.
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
      // Bodies differ in length, so the bytes are summed as they are lexed, over all iterations.
      bytes += q.body.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LexBuiltinBodies);

void BM_LexLargeQuery(benchmark::State& state) {
  // Built before the loop, so its construction is not timed.
  const std::string q = large_query();
  for (auto _ : state) {
    auto r = Lexer::tokenize(q);
    if (!r) state.SkipWithError("lex failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(q.size() * state.iterations()));
}
BENCHMARK(BM_LexLargeQuery);

// The built-in bodies with their parameters bound, and a spread of everyday
// queries.
std::vector<std::pair<std::string, orrindb_cal::ParamMap>> query_corpus() {
  std::vector<std::pair<std::string, orrindb_cal::ParamMap>> corpus;
  for (const auto& q : orrindb_cal::builtin_queries()) {
    orrindb_cal::ParamMap params;
    // Each parameter is bound to a string made from its name: ns would get "value-of-ns".
    for (auto p : q.params) params.emplace(std::string(p), orrindb_cal::Value::string("value-of-" + std::string(p)));
    corpus.emplace_back(std::string(q.body), std::move(params));
  }
  // These run with an empty map; $ids is defined by the LET in its own text.
  for (const char* q : {
           "RECALL facts",
           "RECALL facts WHERE subject = \"user-1\" AND confidence >= 0.6 LIMIT 20",
           "RECALL events ABOUT \"deploy failures\" SINCE \"7d\" RECENT 10 WITH superseded, diversity(0.3)",
           "RECALL facts WHERE relation IS PREFERENCE OR tags INCLUDE [\"a\", \"b\"] ORDER BY confidence DESC "
           "SELECT subject, object FORMAT json",
           "LET $ids = SUBJECTS OF (RECALL facts WHERE relation = \"mg:knows\"); RECALL goals WHERE subject IN $ids",
           "EXISTS facts WHERE subject = \"a\" AND object = \"b\"",
           "HISTORY OF sha256:0123456789abcdef0123456789abcdef DIFF sha256:fedcba9876543210",
           "RECALL facts UNION RECALL events EXCEPT RECALL goals | COUNT",
           "EXPLAIN RECALL facts WHERE (a = 1 OR b = 2) AND NOT c IS NULL",
           "DESCRIBE fields facts",
       })
    corpus.emplace_back(q, orrindb_cal::ParamMap{});
  return corpus;
}

void BM_ParseCorpus(benchmark::State& state) {
  const auto corpus = query_corpus();
  for (auto _ : state) {
    for (const auto& [q, params] : corpus) {
      auto r = orrindb_cal::parse_with_params(q, params);
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  // kIsRate divides the total by the elapsed time, so this counts single queries, not passes over
  // the corpus.
  state.counters["queries_per_second"] =
      benchmark::Counter(static_cast<double>(corpus.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseCorpus);

void BM_ParseLargeQuery(benchmark::State& state) {
  const std::string q = large_query();
  for (auto _ : state) {
    // No values are passed although the text uses $ns, so the parser must accept an unbound
    // parameter or this benchmark reports an error.
    auto r = orrindb_cal::parse_with_params(q);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(q.size() * state.iterations()));
}
BENCHMARK(BM_ParseLargeQuery);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
