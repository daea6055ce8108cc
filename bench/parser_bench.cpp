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

// The corpus: its queries, or every statement expected to succeed.
std::vector<std::string> read_corpus(bool queries_only) {
  std::vector<std::string> out;
  // Queries are kept whatever their expect_error says; the flag filters only the other statements.
  // The non-const reference lets the text be moved out instead of copied.
  for (auto& r : sql_corpus::read_dir(std::string(QUARN_SHARED_DIR) + "/sqllogictest"))
    if (r.is_query || (!queries_only && !r.expect_error)) out.push_back(std::move(r.sql));
  return out;
}

// Read on the first call and kept; callers fetch it before their timing loop, so file reading is
// not measured.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> sql = read_corpus(true);
  return sql;
}

const std::vector<std::string>& all_statements() {
  static const std::vector<std::string> sql = read_corpus(false);
  return sql;
}

void BM_LexCorpus(benchmark::State& state) {
  const auto& sql = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    size_t tokens = 0;
    for (const auto& s : sql) {
      quarn_parser::lexer::Lexer lx(s);
      // The outer test ends at the end of input, the inner one at a token that failed. The rest of
      // such a text is not lexed, yet its bytes still count in the rate.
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

// Building the parser is part of the measured time, and one next_cmd call is made per text.
void parse_all(benchmark::State& state, const std::vector<std::string>& sql) {
  size_t failed = 0;
  for (auto _ : state) {
    for (const auto& s : sql) {
      quarn_parser::parser::Parser p(s);
      auto cmd = p.next_cmd();
      if (!cmd) ++failed;
      benchmark::DoNotOptimize(cmd);
    }
  }
  // Failures add up over all iterations, while statements counts one pass: 2 failing texts in 5
  // iterations give failed = 10.
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["statements"] = static_cast<double>(sql.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}
void BM_ParseCorpus(benchmark::State& state) { parse_all(state, corpus()); }
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

void BM_ParseAllStatements(benchmark::State& state) { parse_all(state, all_statements()); }
BENCHMARK(BM_ParseAllStatements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
