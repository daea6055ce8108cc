// The sqllogictest corpus through the engine and through the SQLite library
// in one run: every file on a fresh database file per side, each side checked
// against the recorded results (the engine may fail only the records its
// known-failures list names, the library none), so both did the same work.
// Prints per file and in total the time of each side and their ratio, for
// all records and for the query records alone; then the peak memory each side adds over the whole run, each in a child
// process of its own.
//
//   bench_sqllogictest [--rounds N] [--no-memory] [PATH...]
//
// PATH: files or directories of test files; by default the corpus in the
// repository. Time is the best of N rounds (default 1) per file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/sqllogictest/runner/backends.h"
#include "tests/sqllogictest/runner/runner.h"

namespace fs = std::filesystem;

namespace {

const std::string kCorpus = QUARN_SOURCE_DIR "/tests/shared/sqllogictest";
const std::string kKnown = QUARN_SOURCE_DIR "/tests/sqllogictest/engine.known";

struct Input {
  fs::path path;
  std::string name;  // relative to the corpus, as the list names it
  slt::Script script;
};

std::vector<Input> collect(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const auto& a : args) {
    if (fs::is_directory(a)) {
      for (const auto& e : fs::recursive_directory_iterator(a))
        if (e.is_regular_file() && e.path().extension() == ".test") files.push_back(e.path());
    } else if (fs::is_regular_file(a)) {
      files.push_back(a);
    } else {
      bench::fail("no such file or directory: " + a);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<Input> out;
  for (auto& f : files) {
    auto text = slt::read_file(f.string());
    if (!text) bench::fail("cannot read " + f.string());
    std::error_code ec;
    fs::path rel = fs::relative(f, kCorpus, ec);
    std::string name = ec || rel.empty() || *rel.begin() == ".." ? f.generic_string() : rel.generic_string();
    out.push_back({f, std::move(name), slt::parse_script(*text)});
  }
  return out;
}

struct Side {
  const char* backend;
  const slt::KnownFailures* known;
};

struct Times {
  double all = 0, queries = 0;
  size_t passed = 0, failed = 0;
};

// One file on one side, `rounds` times: the best times, and the counts of
// the last round. Fails the run on any result the side should not give.
Times run_file(const Input& in, const Side& side, const std::string& db, int rounds) {
  std::string error;
  auto backend = slt::make_backend(side.backend, error);
  if (!backend) bench::fail(error);
  Times best{1e300, 1e300, 0, 0};
  for (int i = 0; i < rounds; ++i) {
    slt::FileReport r = slt::run_script(in.script, in.name, *backend, db, side.known);
    if (!r.ok()) {
      std::string why = r.list_errors.empty() ? std::string() : r.list_errors.front();
      for (const auto& f : r.failures)
        if (!f.known) {
          why = slt::describe(in.name, f);
          break;
        }
      bench::fail(std::string(side.backend) + ": " + why);
    }
    best.all = std::min(best.all, r.seconds * 1e3);
    best.queries = std::min(best.queries, r.query_seconds * 1e3);
    best.passed = r.passed;
    best.failed = r.failed;
  }
  return best;
}

// A ratio over a time too short to measure is left out.
void print_line(const char* name, const Times& e, const Times& s) {
  auto ratio = [](double a, double b) {
    char out[16] = "     -";
    if (b >= 0.05) std::snprintf(out, sizeof out, "%6.2f", a / b);
    return std::string(out);
  };
  std::printf("%-40s %10.1f %10.1f %s %10.1f %10.1f %s\n", name, e.all, s.all, ratio(e.all, s.all).c_str(), e.queries,
              s.queries, ratio(e.queries, s.queries).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  bool memory = true;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-memory") memory = false;
    else paths.push_back(a);
  }
  if (paths.empty()) paths.push_back(kCorpus);
  const std::vector<Input> inputs = collect(paths);

  auto known = slt::KnownFailures::load(kKnown);
  if (!known) bench::fail(known.error());
  const Side engine{"engine", &*known};
  const Side sqlite{"sqlite", nullptr};

  std::string dir = (fs::temp_directory_path() / "quarn_bench_slt_XXXXXX").string();
  if (!::mkdtemp(dir.data())) bench::fail("mkdtemp");

  std::printf("SQLite library %s; %zu files, best of %d round(s)\n", sqlite3_libversion(), inputs.size(), rounds);
  std::printf("%-40s %10s %10s %6s %10s %10s %6s\n", "", "here ms", "sqlite3 ms", "ratio", "queries", "sqlite3",
              "ratio");
  Times total_engine, total_sqlite;
  for (const auto& in : inputs) {
    const Times e = run_file(in, engine, dir + "/engine.db", rounds);
    const Times s = run_file(in, sqlite, dir + "/sqlite.db", rounds);
    print_line(in.name.c_str(), e, s);
    total_engine.all += e.all, total_engine.queries += e.queries;
    total_sqlite.all += s.all, total_sqlite.queries += s.queries;
    total_engine.passed += e.passed, total_engine.failed += e.failed;
    total_sqlite.passed += s.passed, total_sqlite.failed += s.failed;
  }
  print_line("total", total_engine, total_sqlite);
  std::printf("records: here %zu passed, %zu failed (all on the known list); sqlite3 %zu passed, %zu failed\n",
              total_engine.passed, total_engine.failed, total_sqlite.passed, total_sqlite.failed);

  if (memory) {
    auto whole_run = [&](const Side& side, const char* file) {
      return [&, file] {
        for (const auto& in : inputs) (void)run_file(in, side, dir + "/" + file, 1);
      };
    };
    const long here = bench::peak_kib_of(whole_run(engine, "engine-mem.db"));
    const long theirs = bench::peak_kib_of(whole_run(sqlite, "sqlite-mem.db"));
    std::printf("peak memory added: here %.1f MiB, sqlite3 %.1f MiB, ratio %.2f\n", here / 1024.0, theirs / 1024.0,
                static_cast<double>(here) / static_cast<double>(theirs));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
