// The CAL executor's main road: on a memory of 100,000 facts, RECALL
// statements with ABOUT, a subject condition, ORDER BY and LIMIT, each as
// one text through CalExecutor::execute; in the same run the facade's
// recall with the parameters the statement sends, the baseline that shows
// the executor's own share (parsing, the query hash, the request, the hit
// conversion, the post-filter, the pipeline and the payload). Prints
// queries per second for both roads, their time ratio and the executor's
// overhead per query, best of several rounds. BENCH_CPU_TIME=1 times CPU
// instead of wall time (bench_support.h).
//
//   bench_cal_recall [rounds] [fill] [queries]   (defaults: 3, 100000, 500)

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

struct Query {
  std::string text;
  orrindb_cal::RecallParams params;  // what the statement sends
};

Query query(size_t i) {
  const std::string topic = kTopics[i % 10];
  const std::string subject = "user:" + std::to_string((i * 31) % kSubjects);
  Query q;
  q.text = "RECALL facts ABOUT \"" + topic + "\" WHERE subject = \"" + subject + "\" ORDER BY confidence DESC LIMIT 10";
  q.params.grain_type = orrindb_core::GrainType::Fact;
  q.params.query_text = topic;
  q.params.subject = subject;
  // LIMIT after ORDER BY is a pipeline stage: the statement asks the store
  // for the executor's default size and cuts the sorted list to 10.
  q.params.limit = orrindb_cal::CalExecutor{}.default_limit;
  q.params.namespace_ = "shared";
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t fill_count = bench_cal::fill_count_arg(argc, argv, 2);
  const size_t count = argc > 3 ? std::max<size_t>(1, std::strtoull(argv[3], nullptr, 10)) : 500;
  bench_cal::FilledMemory memory("bench_cal_recall", fill_count);
  orrindb_cal::OrrinDbFacade& f = memory.facade();
  std::vector<Query> queries;
  for (size_t i = 0; i < count; ++i) queries.push_back(query(i));

  const orrindb_cal::CalExecutor ex;
  size_t ex_hits = 0, f_hits = 0;
  double ex_ms = 1e300, f_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    ex_hits = f_hits = 0;
    double t0 = bench::now_ms();
    for (const auto& q : queries) {
      auto res = ex.execute(q.text, f);
      if (!res) bench::fail(res.error().to_string());
      ex_hits += res->result_count;
    }
    ex_ms = std::min(ex_ms, bench::now_ms() - t0);
    t0 = bench::now_ms();
    for (const auto& q : queries) f_hits += bench::must(f.recall(q.params)).size();
    f_ms = std::min(f_ms, bench::now_ms() - t0);
  }
  // The executor keeps at most 10 of each answer, never more than the store gave.
  if (ex_hits > f_hits) bench::fail("the executor found more hits than the facade");

  std::printf("on %zu grains, %zu RECALL queries (ABOUT, WHERE subject, ORDER BY, LIMIT 10): %zu and %zu hits\n",
              fill_count, count, ex_hits, f_hits);
  std::printf("%-12s %12s %12s %8s %14s\n", "statement", "execute/s", "recall/s", "ratio", "overhead us");
  std::printf("%-12s %12.0f %12.0f %8.2f %14.1f\n", "RECALL", count / ex_ms * 1e3, count / f_ms * 1e3, ex_ms / f_ms,
              (ex_ms - f_ms) / count * 1e3);
  return 0;
}
