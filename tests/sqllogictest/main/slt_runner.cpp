// slt_runner: runs sqllogictest scripts.
//
//   slt_runner [options] PATH...
//
// Each PATH is a script (.test), a plain SQL file (.sql) or a directory
// searched for both. Every script runs on a fresh database file.
//
//   --backend NAME              sqlite (default), engine (through the C
//                               interface) or engine-internal
//   --compare                   run each record on the back end and on the
//                               SQLite library and report the first place
//                               they differ, recorded results ignored
//   --keep-going                with --compare, go on after a difference
//   --root DIR                  name files relative to DIR (as the
//                               known-failures list does)
//   --known-failures FILE       records expected to fail
//   --write-known-failures FILE rewrite FILE's entries for the files run with
//                               the records failing now, and succeed
//   --db-dir DIR                where the database files go (default: a new
//                               temporary directory)
//   --query-timeout SECS        interrupt a query after SECS seconds
//   --listed-slow-timeout SECS  the bound for queries the known-failures list
//                               gives as interrupted (default 1)
//   --report-slow SECS          name the records that take SECS or longer
//   --verbose                   print known failures too
//   --random N                  instead of scripts, compare N random
//                               programs (implies --compare); each failing
//                               program is printed whole with its seed
//   --seed S                    the first program's seed (default 1); the
//                               others follow it. With --known-failures the
//                               list names programs as random-<seed>, and a
//                               listed program that agrees fails the run
//
// Prints a line per file and closes with "N passed, N failed, N skipped";
// exits 0 when every failure is on the list and every listed record fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/sqllogictest/runner/backends.h"
#include "tests/sqllogictest/runner/program_generator.h"
#include "tests/sqllogictest/runner/runner.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string backend = "sqlite";
  bool compare = false;
  bool keep_going = false;
  bool verbose = false;
  std::string root;
  std::string known_failures;
  std::string write_known_failures;
  std::string db_dir;
  slt::QueryLimits limits{std::chrono::milliseconds(0), std::chrono::milliseconds(1000)};
  std::vector<std::string> paths;
  uint64_t random = 0;
  uint64_t seed = 1;
};

int usage(const char* why) {
  std::fprintf(stderr, "slt_runner: %s\nusage: slt_runner [--backend sqlite|engine|engine-internal] [--compare] [--keep-going] "
               "[--root DIR] [--known-failures FILE] [--write-known-failures FILE] [--db-dir DIR]\n"
               "       [--query-timeout SECS] [--listed-slow-timeout SECS] [--report-slow SECS] [--verbose] PATH...\n"
               "       slt_runner --random N [--seed S] [--backend NAME]\n",
               why);
  return 2;
}

bool is_script(const fs::path& p) { return p.extension() == ".test" || p.extension() == ".sql"; }

struct Input {
  fs::path path;
  std::string name;
};

std::string relative_name(const fs::path& file, const fs::path& base) {
  std::error_code ec;
  fs::path rel = fs::relative(file, base, ec);
  if (ec || rel.empty() || *rel.begin() == "..") return file.generic_string();
  return rel.generic_string();
}

std::vector<Input> collect(const Options& o, std::string& error) {
  std::vector<Input> out;
  for (const auto& arg : o.paths) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (auto it = fs::recursive_directory_iterator(arg, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file() && is_script(it->path())) files.push_back(it->path());
      std::sort(files.begin(), files.end());
      for (auto& f : files) out.push_back({f, relative_name(f, o.root.empty() ? fs::path(arg) : fs::path(o.root))});
    } else if (fs::is_regular_file(arg, ec)) {
      out.push_back({arg, o.root.empty() ? fs::path(arg).generic_string() : relative_name(arg, o.root)});
    } else {
      error = "no such file or directory: " + arg;
      return {};
    }
  }
  return out;
}

// The first line of a failure, short enough for one line of the list.
std::string reason_of(const slt::Failure& f) {
  std::string r = f.message.substr(0, f.message.find('\n'));
  if (r.size() > 160) r = r.substr(0, 157) + "...";
  return r;
}

constexpr const char* kListHeader =
    "# Records of the sqllogictest corpus the engine does not pass yet, one per line:\n"
    "# <file>:<line> <reason>. A record that starts passing must leave the list;\n"
    "# regenerate with scripts/slt-known-failures.sh. A reason that starts with\n"
    "# \"dialect difference:\" is written by hand: the engine's SQL differs there on\n"
    "# purpose, and the rewrite keeps that reason while the record fails as it says.\n";

std::string temporary_directory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/slt-XXXXXX";
  return mkdtemp(templ.data()) ? templ : std::string();
}

// Random programs on the back end and on the SQLite library. A program
// stops at its first difference: what follows it would differ anyway.
int run_random(const Options& o) {
  std::string error;
  std::unique_ptr<slt::Backend> db = slt::make_backend(o.backend, error);
  if (!db) return usage(error.c_str());
  std::unique_ptr<slt::Backend> reference = slt::make_backend("sqlite", error);
  std::optional<slt::KnownFailures> known;
  if (!o.known_failures.empty()) {
    auto list = slt::KnownFailures::load(o.known_failures);
    if (!list) {
      std::fprintf(stderr, "slt_runner: %s\n", list.error().c_str());
      return 2;
    }
    known = std::move(*list);
  }
  const std::string dir = o.db_dir.empty() ? temporary_directory() : o.db_dir;
  if (dir.empty()) {
    std::fprintf(stderr, "slt_runner: cannot make a temporary directory\n");
    return 2;
  }
  size_t passed = 0, failed = 0, programs_failed = 0, known_failing = 0, list_errors = 0;
  for (uint64_t k = 0; k < o.random; ++k) {
    const uint64_t seed = o.seed + k;
    const slt::Script script = slt::random_program(seed);
    const std::string name = "random-" + std::to_string(seed);
    const std::string path = dir + "/random.db";
    slt::FileReport r = slt::compare_script(script, name, *db, path, *reference, path + "-ref", false);
    passed += r.passed;
    failed += r.failed;
    const auto* listed = known ? known->of_file(name) : nullptr;
    if (r.failures.empty()) {
      if (listed) {
        ++list_errors;
        std::printf("LIST %s agrees now but is on the known-failures list\n", name.c_str());
      }
      continue;
    }
    if (listed && known->find(name, r.failures.front().line)) {
      ++known_failing;
      continue;
    }
    ++programs_failed;
    for (const auto& f : r.failures) std::printf("%s\n", slt::describe(name, f).c_str());
    std::printf("-- the program (--seed %llu --random 1):\n%s-- end of the program\n",
                static_cast<unsigned long long>(seed), slt::script_text(script).c_str());
    std::fflush(stdout);
  }
  if (o.db_dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::printf("random programs: %llu run, %zu differ, %zu of them as listed, %zu listed agree\n",
              static_cast<unsigned long long>(o.random), programs_failed + known_failing, known_failing, list_errors);
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return programs_failed || list_errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--backend") {
      if (!value(o.backend)) return usage("--backend needs a name");
    } else if (a == "--compare") {
      o.compare = true;
    } else if (a == "--keep-going") {
      o.keep_going = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--root") {
      if (!value(o.root)) return usage("--root needs a directory");
    } else if (a == "--known-failures") {
      if (!value(o.known_failures)) return usage("--known-failures needs a file");
    } else if (a == "--write-known-failures") {
      if (!value(o.write_known_failures)) return usage("--write-known-failures needs a file");
    } else if (a == "--query-timeout" || a == "--listed-slow-timeout" || a == "--report-slow") {
      std::string text;
      if (!value(text)) return usage((a + " needs seconds").c_str());
      char* end = nullptr;
      const double secs = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || *end || !(secs >= 0) || secs > 1e6) return usage((a + " needs seconds").c_str());
      auto ms = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
      (a == "--query-timeout" ? o.limits.query : a == "--report-slow" ? o.limits.report_slow : o.limits.listed_slow) = ms;
    } else if (a == "--random" || a == "--seed") {
      std::string text;
      if (!value(text)) return usage((a + " needs a number").c_str());
      char* end = nullptr;
      const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      if (end == text.c_str() || *end) return usage((a + " needs a number").c_str());
      (a == "--random" ? o.random : o.seed) = n;
    } else if (a == "--db-dir") {
      if (!value(o.db_dir)) return usage("--db-dir needs a directory");
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.random) {
    if (!o.paths.empty()) return usage("--random takes no scripts");
    return run_random(o);
  }
  if (o.paths.empty()) return usage("no scripts given");
  if (o.compare && !o.write_known_failures.empty()) return usage("--compare keeps no known-failures list");

  std::string error;
  auto inputs = collect(o, error);
  if (!error.empty()) return usage(error.c_str());

  std::unique_ptr<slt::Backend> db = slt::make_backend(o.backend, error);
  if (!db) return usage(error.c_str());
  std::unique_ptr<slt::Backend> reference;
  if (o.compare) reference = slt::make_backend("sqlite", error);

  std::optional<slt::KnownFailures> known;
  if (!o.known_failures.empty()) {
    auto list = slt::KnownFailures::load(o.known_failures);
    if (!list) {
      std::fprintf(stderr, "slt_runner: %s\n", list.error().c_str());
      return 2;
    }
    known = std::move(*list);
  }

  bool own_dir = false;
  if (o.db_dir.empty()) {
    o.db_dir = temporary_directory();
    if (o.db_dir.empty()) {
      std::fprintf(stderr, "slt_runner: cannot make a temporary directory\n");
      return 2;
    }
    own_dir = true;
  }

  size_t passed = 0, failed = 0, skipped = 0, known_failing = 0, list_errors = 0, unexpected = 0;
  std::vector<slt::FileReport> reports;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const auto& in = inputs[k];
    auto text = slt::read_file(in.path.string());
    if (!text) {
      std::printf("%s: cannot read the file\n", in.name.c_str());
      ++failed, ++unexpected;
      continue;
    }
    const slt::Script script =
        in.path.extension() == ".sql" ? slt::script_from_sql(*text) : slt::parse_script(*text);
    const std::string db_path = o.db_dir + "/" + std::to_string(k) + ".db";
    slt::FileReport r =
        o.compare ? slt::compare_script(script, in.name, *db, db_path, *reference, db_path + "-ref", o.keep_going)
                  : slt::run_script(script, in.name, *db, db_path, known ? &*known : nullptr, o.limits);
    std::printf("%s\n", slt::summary_line(r).c_str());
    size_t shown = 0;
    for (const auto& f : r.failures) {
      if (f.known && !o.verbose) continue;
      if (++shown > 50) {
        std::printf("  ... and more failures\n");
        break;
      }
      std::printf("%s\n", slt::describe(in.name, f).c_str());
    }
    for (const auto& e : r.list_errors) std::printf("LIST %s\n", e.c_str());
    for (const auto& [line, secs] : r.slow) std::printf("SLOW %s:%d %.3f s\n", in.name.c_str(), line, secs);
    std::fflush(stdout);
    passed += r.passed;
    failed += r.failed;
    skipped += r.skipped;
    known_failing += r.known();
    unexpected += r.failures.size() - r.known();
    list_errors += r.list_errors.size();
    if (!o.write_known_failures.empty()) reports.push_back(std::move(r));
  }
  if (own_dir) {
    std::error_code ec;
    fs::remove_all(o.db_dir, ec);
  }

  if (!o.write_known_failures.empty()) {
    slt::KnownFailures list;
    if (fs::exists(o.write_known_failures)) {
      auto old = slt::KnownFailures::load(o.write_known_failures);
      if (!old) {
        std::fprintf(stderr, "slt_runner: %s\n", old.error().c_str());
        return 2;
      }
      list = std::move(*old);
    }
    for (const auto& r : reports) {
      std::map<int, std::string> lines;
      for (const auto& f : r.failures) lines[f.line] = list.reason_for(r.name, f.line, reason_of(f));
      list.set_file(r.name, std::move(lines));
    }
    std::ofstream out(o.write_known_failures, std::ios::binary | std::ios::trunc);
    out << kListHeader << list.to_text();
    if (!out) {
      std::fprintf(stderr, "slt_runner: cannot write %s\n", o.write_known_failures.c_str());
      return 2;
    }
    std::printf("wrote %zu known failures to %s\n", list.size(), o.write_known_failures.c_str());
  }

  if (known)
    std::printf("known failures: %zu still failing, %zu list errors\n", known_failing, list_errors);
  if (list_errors)
    std::printf("records on the known-failures list pass now: shrink the list with scripts/slt-known-failures.sh\n");
  std::printf("%zu passed, %zu failed, %zu skipped\n", passed, failed, skipped);
  if (!o.write_known_failures.empty()) return 0;
  return unexpected == 0 && list_errors == 0 ? 0 : 1;
}
