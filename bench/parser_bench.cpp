// Parsing speed over the SQL of the sqllogictest corpus: statements per
// second for the lexer alone and for the whole parser.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/lexer.h"
#include "quarn_parser/src/parser.h"
#include "tests/quarn_parser/src/sql_corpus.h"

namespace {

// The corpus queries (the statements the parser covers so far).
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> sql = [] {
    std::vector<std::string> out;
    for (auto& r : sql_corpus::read_dir(std::string(QUARN_SHARED_DIR) + "/sqllogictest"))
      if (r.is_query) out.push_back(std::move(r.sql));
    return out;
  }();
  return sql;
}

void BM_LexCorpus(benchmark::State& state) {
  const auto& sql = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    size_t tokens = 0;
    for (const auto& s : sql) {
      quarn_parser::lexer::Lexer lx(s);
      while (auto t = lx.next()) {
        if (!*t) break;
        ++tokens;
      }
    }
    benchmark::DoNotOptimize(tokens);
  }
  for (const auto& s : sql) bytes += s.size();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LexCorpus)->Unit(benchmark::kMillisecond);

void BM_ParseCorpus(benchmark::State& state) {
  const auto& sql = corpus();
  size_t failed = 0;
  for (auto _ : state) {
    for (const auto& s : sql) {
      quarn_parser::parser::Parser p(s);
      auto cmd = p.next_cmd();
      if (!cmd) ++failed;
      benchmark::DoNotOptimize(cmd);
    }
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["statements"] = static_cast<double>(sql.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
