// The C++ side of the Python binding's benchmark (bench/orrindb_py_bench.py
// drives it): the store calls that the module's add_fact, recall and search
// make, called directly, so that the script can set the module's calls per
// second beside them and show the binding's share.
//
//   bench_orrindb_py fill PATH N          a memory of N grains at PATH
//   bench_orrindb_py time PATH WORKLOAD   the workload's calls on PATH, one
//                                         JSON line of seconds per method
//   bench_orrindb_py migrate PATH EXPORT  the JSON Lines file EXPORT imported
//                                         into PATH as the module's migrate
//                                         imports it, one JSON line of seconds
//                                         (bench/orrindb_py_cal_bench.py)
//
// A workload line is "subject<TAB>relation<TAB>object<TAB>query": each line
// is one add_fact, one recall of the subject (k 16) and one search of the
// query (k 10), in namespace "bench", each method over all lines in turn.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/memory_fill.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/migrate.h"
#include "orrindb-store/src/store.h"

namespace {

using orrindb_store::OrrinDB;

struct Call {
  std::string subject, relation, object, query;
};

std::vector<Call> read_workload(const std::string& path) {
  std::ifstream in(path);
  if (!in) bench::fail("cannot read " + path);
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Call c;
    if (!std::getline(fields, c.subject, '\t') || !std::getline(fields, c.relation, '\t') ||
        !std::getline(fields, c.object, '\t') || !std::getline(fields, c.query))
      bench::fail("bad workload line: " + line);
    calls.push_back(std::move(c));
  }
  return calls;
}

template <class F>
double seconds(const std::vector<Call>& calls, F&& one) {
  const double t0 = bench::now_ms();
  for (const Call& c : calls) one(c);
  return (bench::now_ms() - t0) / 1e3;
}

int time_calls(const std::string& path, const std::string& workload) {
  const std::vector<Call> calls = read_workload(workload);
  auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
  // The module's add_fact: a fact in the namespace with confidence 0.9.
  const double add = seconds(calls, [&](const Call& c) {
    orrindb_core::Fact f(c.subject, c.relation, c.object);
    f.common.confidence = 0.9;
    f.common.namespace_ = "bench";
    (void)bench::must(store->add(f));
  });
  const double recall = seconds(calls, [&](const Call& c) {
    (void)bench::must(store->recall("bench", c.subject, std::nullopt, 16));
  });
  const double search = seconds(calls, [&](const Call& c) {
    (void)bench::must(store->recall_hybrid_tuned("bench", std::nullopt, std::nullopt, c.query, 10, {}));
  });
  std::printf("{\"add_fact\":%.6f,\"recall\":%.6f,\"search\":%.6f,\"calls\":%zu}\n", add, recall, search,
              calls.size());
  return 0;
}

// The module's migrate("jsonl", payload): the file read whole, then the
// import with its deferred text index, in namespace "bench".
int time_migrate(const std::string& path, const std::string& export_path) {
  std::ifstream in(export_path, std::ios::binary);
  if (!in) bench::fail("cannot read " + export_path);
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto store = bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
  const double t0 = bench::now_ms();
  auto report = bench::must(orrindb_store::migrate::migrate_payload(*store, "bench", "jsonl", payload, std::nullopt));
  const double s = (bench::now_ms() - t0) / 1e3;
  std::printf("{\"migrate\":%.6f,\"added\":%llu}\n", s, static_cast<unsigned long long>(report.added));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "fill") {
    bench_memory::fill(argv[2], std::stoi(argv[3]));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "time") return time_calls(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "migrate") return time_migrate(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s fill PATH N | time PATH WORKLOAD | migrate PATH EXPORT\n", argv[0]);
  return 2;
}
