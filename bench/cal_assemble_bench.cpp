// A three-source ASSEMBLE with a token budget on a memory of 100,000 facts,
// as one text through CalExecutor::execute; in the same run its three
// source RECALLs through execute one by one, the baseline that shows the
// assembly's own share (running the sources through the dispatch,
// deduplication, the cap, the token estimates and the fill, the budget
// note and the payload). Prints statements per second for both roads,
// their time ratio and the assembly's overhead per statement, best of
// several rounds. BENCH_CPU_TIME=1 times CPU instead of wall time
// (bench_support.h).
//
//   bench_cal_assemble [rounds] [fill] [queries]   (defaults: 3, 100000, 300)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/cal_memory.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-store/src/store.h"

namespace {

using bench_cal::kSubjects;
using bench_cal::kTopics;

struct Statement {
  std::string assemble;
  std::vector<std::string> recalls;  // its sources, each alone
};

// Three sources of up to 40 facts each against a budget of 1,500 tokens:
// the grains cost about 45 tokens, so the fill cuts.
Statement statement(size_t i) {
  const std::string subject = "user:" + std::to_string((i * 31) % kSubjects);
  const std::string other = "user:" + std::to_string((i * 17 + 5) % kSubjects);
  Statement s;
  s.recalls = {"RECALL facts ABOUT \"" + std::string(kTopics[i % 10]) + "\" WHERE subject = \"" + subject + "\" LIMIT 40",
               "RECALL facts WHERE subject = \"" + other + "\" LIMIT 40",
               "RECALL facts ABOUT \"" + std::string(kTopics[(i + 3) % 10]) + "\" LIMIT 40"};
  s.assemble = "ASSEMBLE \"ctx\" FROM a: " + s.recalls[0] + ", b: " + s.recalls[1] + ", c: " + s.recalls[2] +
               " BUDGET 1500 tokens";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t fill_count = bench_cal::fill_count_arg(argc, argv, 2);
  const size_t count = argc > 3 ? std::max<size_t>(1, std::strtoull(argv[3], nullptr, 10)) : 300;
  bench_cal::FilledMemory memory("bench_cal_assemble", fill_count);
  orrindb_cal::OrrinDbFacade& f = memory.facade();
  std::vector<Statement> statements;
  for (size_t i = 0; i < count; ++i) statements.push_back(statement(i));

  const orrindb_cal::CalExecutor ex;
  size_t kept = 0, recalled = 0;
  double assemble_ms = 1e300, recall_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    kept = recalled = 0;
    double t0 = bench::now_ms();
    for (const auto& s : statements) {
      auto res = ex.execute(s.assemble, f);
      if (!res) bench::fail(res.error().to_string());
      kept += res->result_count;
    }
    assemble_ms = std::min(assemble_ms, bench::now_ms() - t0);
    t0 = bench::now_ms();
    for (const auto& s : statements)
      for (const auto& text : s.recalls) {
        auto res = ex.execute(text, f);
        if (!res) bench::fail(res.error().to_string());
        recalled += res->result_count;
      }
    recall_ms = std::min(recall_ms, bench::now_ms() - t0);
  }
  if (kept > recalled) bench::fail("the assembly kept more grains than its sources found");

  std::printf("on %zu grains, %zu three-source ASSEMBLEs (BUDGET 1500): %zu grains kept of %zu recalled\n",
              fill_count, count, kept, recalled);
  std::printf("%-12s %12s %12s %8s %14s\n", "statement", "assemble/s", "3 recalls/s", "ratio", "overhead us");
  std::printf("%-12s %12.0f %12.0f %8.2f %14.1f\n", "ASSEMBLE", count / assemble_ms * 1e3, count / recall_ms * 1e3,
              assemble_ms / recall_ms, (assemble_ms - recall_ms) / count * 1e3);
  return 0;
}
