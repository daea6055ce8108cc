// The built-in extensions against the same work elsewhere, on one file in
// one run: a REGEXP filter over a million rows (the sqlite3 command, whose
// shell brings REGEXP), median over a million rows (the SQLite that apsw
// bundles, which has median), generate_series summed over ten million values
// and a table joined with generate_series (the sqlite3 command). The other
// side is timed by itself: the shell's ".timer" and apsw's own clock around
// the statement, so that starting a process does not count. Each side's
// answer must agree. Every side runs with the same page cache (large
// enough for the whole file), so the rounds after the first read no file.
// Time is the best of several rounds. Memory is what one more run adds at
// its peak once the cache is warm: here the resident memory a child
// process gains, there SQLite's own count (the shell's ".stats" high-water
// mark, apsw's memory_high_water) over what was in use before the run.
//
//   bench_builtin_extensions [rows] [rounds] [only: a substring of the names to run]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"

using namespace quarn_core;

namespace {

// The first column of the first row, as text.
std::string run_ours(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto stmt = bench::must(statement::prepare(conn, sql));
  std::string out;
  for (;;) {
    const auto r = bench::must(stmt->step());
    if (r == vdbe::StepResult::Done) break;
    if (r == vdbe::StepResult::Row && out.empty()) out = stmt->column_value(0).to_string();
  }
  return out;
}

// Reads a whole command's output.
std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The same page cache on every side.
constexpr const char* kCachePragma = "PRAGMA cache_size=-1000000";

struct Timed {
  std::string answer;
  double ms = 1e300;
  long peak_kib = -1;  // added by one run with a warm cache
};

// The sqlite3 command: the statement `rounds` times under ".timer on".
Timed run_sqlite3_command(const std::string& path, const std::string& sql, int rounds) {
  const std::string script = path + ".bench.sql";
  {
    // The last run's ".stats" tells the memory in use before it (the
    // round before's "Memory Used") and its high-water mark.
    std::string text = std::string(kCachePragma) + ";\n.timer on\n";
    for (int i = 0; i < rounds; ++i) text += sql + ";\n";
    text += ".timer off\n.stats on\n" + sql + ";\n" + sql + ";\n";
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (!f) bench::fail("cannot write " + script);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  const std::string out = command_output("sqlite3 '" + path + "' < '" + script + "' 2>&1");
  std::remove(script.c_str());
  Timed t;
  long long before = -1;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    double real = 0;
    long long used = 0, max = 0;
    if (std::sscanf(line.c_str(), "Run Time: real %lf", &real) == 1) {
      t.ms = std::min(t.ms, real * 1e3);
    } else if (std::sscanf(line.c_str(), "Memory Used: %lld (max %lld) bytes", &used, &max) == 2) {
      // The first ".stats" run leaves `before`; the second's mark is its peak.
      if (before < 0) before = used;
      else t.peak_kib = static_cast<long>((max - before) / 1024);
    } else if (t.answer.empty()) {
      t.answer = line;
    }
  }
  if (t.ms > 1e299) bench::fail("sqlite3 printed no timing: " + out);
  return t;
}

// apsw's SQLite: the statement `rounds` times, timed by Python.
Timed run_apsw(const std::string& path, const std::string& sql, int rounds) {
  const std::string script = path + ".bench.py";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (!f) bench::fail("cannot write " + script);
    std::fprintf(f,
                 "import apsw, sys, time\n"
                 "c = apsw.Connection(sys.argv[1], flags=apsw.SQLITE_OPEN_READONLY)\n"
                 "c.execute('%s')\n"
                 "best, answer = 1e300, None\n"
                 "for _ in range(int(sys.argv[3])):\n"
                 "    t0 = time.perf_counter()\n"
                 "    answer = list(c.execute(sys.argv[2]))[0][0]\n"
                 "    best = min(best, (time.perf_counter() - t0) * 1e3)\n"
                 "before = apsw.memory_used()\n"
                 "apsw.memory_high_water(True)\n"
                 "list(c.execute(sys.argv[2]))\n"
                 "print(repr(answer))\n"
                 "print(best)\n"
                 "print((apsw.memory_high_water() - before) // 1024)\n",
                 kCachePragma);
    std::fclose(f);
  }
  const std::string out =
      command_output("python3 '" + script + "' '" + path + "' \"" + sql + "\" " + std::to_string(rounds) + " 2>&1");
  std::remove(script.c_str());
  Timed t;
  const size_t nl = out.find('\n');
  if (nl == std::string::npos) bench::fail("apsw failed: " + out);
  t.answer = out.substr(0, nl);
  const char* rest = out.c_str() + nl + 1;
  char* end = nullptr;
  t.ms = std::strtod(rest, &end);
  if (t.ms <= 0) bench::fail("apsw failed: " + out);
  t.peak_kib = std::strtol(end, nullptr, 10);
  return t;
}

bool same_number(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const double x = std::atof(a.c_str()), y = std::atof(b.c_str());
  return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y));
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::string path = "/tmp/quarn_bench_builtin_ext_" + std::to_string(getpid()) + ".db";
  bench::make_sqlite_file(
      path, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, x REAL);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                std::to_string(rows) +
                ") INSERT INTO t SELECT i, 'item-' || (i * 7919 % 1000003) || '-' || char(97 + i % 26) || 'x',"
                " (i * 104729 % 1000003) / 7.0 FROM c;"
                "CREATE TABLE k(id INTEGER PRIMARY KEY, a INTEGER);"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000)"
                " INSERT INTO k SELECT i, i * 37 % 5000 FROM c;");

  auto db = bench::must(Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {},
                                                       std::nullopt));
  auto conn = bench::must(db->connect());
  run_ours(conn, kCachePragma);

  struct Case {
    const char* name;
    std::string sql;
    bool apsw;
  };
  const Case cases[] = {
      {"REGEXP filter", "SELECT count(*) FROM t WHERE s REGEXP '^item-[0-9]*7[0-9]-[aeiou]x$'", false},
      {"median", "SELECT median(x) FROM t", true},
      {"generate_series sum", "SELECT sum(value) FROM generate_series(1, 10000000)", false},
      {"join with generate_series", "SELECT count(*), sum(g.value) FROM k, generate_series(k.a, k.a + 99) AS g", false},
  };
  std::printf("%-26s %10s %10s %6s %9s %9s %6s  (%lld rows, best of %d)\n", "", "here ms", "other ms", "ratio",
              "here KiB", "other KiB", "ratio", static_cast<long long>(rows), rounds);
  for (const Case& c : cases) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    std::string ours_answer;
    const double ours = bench::best_ms(rounds, [&] { ours_answer = run_ours(conn, c.sql); });
    const Timed theirs = c.apsw ? run_apsw(path, c.sql, rounds) : run_sqlite3_command(path, c.sql, rounds);
    if (!same_number(ours_answer, theirs.answer))
      bench::fail(std::string(c.name) + ": answers differ: " + ours_answer + " vs " + theirs.answer);
    const long ours_kib = bench::peak_kib_of([&] { (void)run_ours(conn, c.sql); });
    std::printf("%-26s %10.1f %10.1f %6.2f %9ld %9ld %6.2f  %s\n", c.name, ours, theirs.ms, ours / theirs.ms, ours_kib,
                theirs.peak_kib, theirs.peak_kib > 0 ? static_cast<double>(ours_kib) / theirs.peak_kib : 0.0,
                c.apsw ? "(apsw's SQLite)" : "(sqlite3 command)");
    std::fflush(stdout);
  }
  (void)conn->close();
  std::remove(path.c_str());
  return 0;
}
