// RUN QUERY's own share: on a memory of 100,000 facts, three built-in saved
// queries and three user-defined RECALL queries run by name with their
// parameters, and in the same run their bodies with the same values
// written in as literals, each through CalExecutor::execute. The difference
// is what a saved query costs over its body: the registry lookup, the
// parameter binding, the parse of the stored body, the read-only check and
// the last-run note. Prints both rates per query, their time ratio and the
// overhead per run, best of several rounds. BENCH_CPU_TIME=1 times CPU
// instead of wall time (bench_support.h).
//
//   bench_cal_saved_query [rounds] [fill] [runs]   (defaults: 3, 100000, 300)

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

// Each $name of the body replaced by its literal; the bench's own values
// hold no quotes and no name is the prefix of another.
std::string written_in(std::string body, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, literal] : values) {
    const std::string token = "$" + name;
    for (size_t at = body.find(token); at != std::string::npos; at = body.find(token, at + literal.size()))
      body.replace(at, token.size(), literal);
  }
  return body;
}

struct Case {
  std::string label;
  std::string run;   // RUN QUERY text
  std::string body;  // the same body with the values written in
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t fill_count = bench_cal::fill_count_arg(argc, argv, 2);
  const size_t runs = argc > 3 ? std::max<size_t>(1, std::strtoull(argv[3], nullptr, 10)) : 300;
  bench_cal::FilledMemory memory("bench_cal_saved_query", fill_count);
  orrindb_cal::OrrinDbFacade& f = memory.facade();

  const orrindb_cal::CalExecutor ex;
  const auto define = [&](std::string_view text) { (void)bench::must(ex.execute(text, f)); };
  define("DEFINE QUERY \"by subject\" ($who) AS { RECALL facts WHERE subject = $who LIMIT 10 }");
  define("DEFINE QUERY \"topic of\" ($who, $topic) AS { RECALL facts ABOUT $topic WHERE subject = $who LIMIT 10 }");
  define("DEFINE QUERY \"confident\" ($who, $min = 0.5) AS "
         "{ RECALL facts WHERE subject = $who AND confidence >= $min LIMIT 10 }");

  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> named = {
      {"User Profile Briefing", {{"user_id", "\"user:31\""}}},
      {"Knowledge Researcher", {{"topic", "\"jazz\""}}},
      {"Task Executor", {{"user_id", "\"user:62\""}}},
      {"by subject", {{"who", "\"user:93\""}}},
      {"topic of", {{"who", "\"user:124\""}, {"topic", "\"tea\""}}},
      {"confident", {{"who", "\"user:155\""}, {"min", "0.5"}}},
  };
  std::vector<Case> cases;
  for (const auto& [name, values] : named) {
    const auto stored = f.get_query(name);
    if (!stored) bench::fail("no saved query " + name);
    std::string bindings;
    for (const auto& [param, literal] : values)
      bindings += (bindings.empty() ? "$" : ", $") + param + " = " + literal;
    cases.push_back({name, "RUN \"" + name + "\" (" + bindings + ")", written_in(stored->body, values)});
  }

  std::printf("on %zu grains, %zu runs each (best of %d rounds)\n", fill_count, runs, rounds);
  std::printf("%-24s %-14s %12s %12s %8s %14s\n", "saved query", "result", "run/s", "body/s", "ratio",
              "overhead us");
  for (const Case& c : cases) {
    double run_ms = 1e300, body_ms = 1e300;
    std::string kind;
    for (int r = 0; r < rounds; ++r) {
      double t0 = bench::now_ms();
      for (size_t i = 0; i < runs; ++i) {
        auto res = ex.execute(c.run, f);
        if (!res) bench::fail(c.run + ": " + res.error().to_string());
        if (i == 0) kind = std::string(res->payload.type_name());
      }
      run_ms = std::min(run_ms, bench::now_ms() - t0);
      t0 = bench::now_ms();
      for (size_t i = 0; i < runs; ++i) {
        auto res = ex.execute(c.body, f);
        if (!res) bench::fail(c.label + " body: " + res.error().to_string());
      }
      body_ms = std::min(body_ms, bench::now_ms() - t0);
    }
    std::printf("%-24s %-14s %12.0f %12.0f %8.2f %14.1f\n", c.label.c_str(), kind.c_str(), runs / run_ms * 1e3,
                runs / body_ms * 1e3, run_ms / body_ms, (run_ms - body_ms) / runs * 1e3);
  }
  return 0;
}
