// The analysis engine's grain reads through the store adapter: 100,000 facts
// of one namespace read with grains_of_type on both of its roads (the
// namespace's recent-grains read, and the walk over the operation log that
// fetches each grain by hash), and in the same run the same rows of the
// memory file's grains table read by the sqlite3 command. Prints the time
// and peak memory of each side and their ratios, best of several rounds.
// BENCH_CPU_TIME=1 times CPU instead of wall time (bench_support.h); the
// sqlite3 side is always wall time of its own process.
//
//   bench_tessor_adapter [rounds] [road] [file]   (default: 3; road
//   "namespace" or "log" times that road alone, for profiling, "open" the
//   store's open of the memory alone, "both" compares all three; with
//   `file`
//   the memory is kept there and reused by the next run, so that a profiler
//   or callgrind run over one road does not pay for the fill)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "orrindb-cal/src/orrindb_facade.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/grain_reads.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFacts = 100'000;
constexpr size_t kBatch = 1'000;
constexpr int64_t kT0 = 1'700'000'000'000;

// What the store's open reads to learn its counters, as sqlite3 is asked
// for it: the vocabulary, the largest keys, the log's clock, the text
// index's size.
constexpr const char* kOpenSql =
    "SELECT id, term FROM terms; SELECT COALESCE(MAX(seq),0) FROM grains; "
    "SELECT COALESCE(MAX(op_seq),0) FROM oplog; SELECT COALESCE(MAX(hlc),0) FROM oplog; "
    "SELECT COUNT(*) FROM fts_doc; SELECT COALESCE(SUM(len),0) FROM fts_doc";

std::unique_ptr<orrindb_store::OrrinDB> open_store(const std::string& path) {
  return bench::must(
      orrindb_store::OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
}

// The memory: kFacts facts of namespace "shared", added through the store.
void fill(const std::string& path) {
  for (const char* sfx : {"", "-wal", "-shm", "-qshm"}) fs::remove(path + sfx);
  auto store = bench::must(orrindb_store::OrrinDB::open_internal(path, std::nullopt,
                                                                 orrindb_store::telemetry::TelemetryMode::Off));
  static const char* kRelations[] = {"prefers", "works_at", "lives_in", "knows", "owns"};
  for (size_t first = 0; first < kFacts; first += kBatch) {
    std::vector<orrindb_core::Fact> facts;
    facts.reserve(kBatch);
    for (size_t i = first; i < first + kBatch; ++i) {
      orrindb_core::Fact f("user:" + std::to_string(i % 997), kRelations[i % 5], "object number " + std::to_string(i));
      f.common.namespace_ = "shared";
      f.common.created_at = kT0 + static_cast<int64_t>(i);
      facts.push_back(std::move(f));
    }
    std::vector<const orrindb_core::AddableDyn*> items;
    for (const auto& f : facts) items.push_back(&f);
    (void)bench::must(store->add_batch_inner(items));
  }
}

struct Run {
  double ms = 0;
  long kib = 0;
};

// The sqlite3 command run on `path` with `sql`, its output thrown away:
// wall time and the peak resident memory of its process.
Run run_sqlite3(const std::string& path, const std::string& sql) {
  const double t0 = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) bench::fail("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0) std::_Exit(127);
    ::execlp("sqlite3", "sqlite3", "-readonly", path.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    bench::fail("sqlite3 failed");
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6 - t0, ru.ru_maxrss};
}

// The lines sqlite3 prints for `sql` on `path`.
std::vector<std::string> sqlite3_lines(const std::string& path, const std::string& sql) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) bench::fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) bench::fail("fork");
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], 1) < 0) std::_Exit(127);
    ::execlp("sqlite3", "sqlite3", "-readonly", path.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    bench::fail("sqlite3 failed");
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("bench_tessor_adapter_" + std::to_string(::getpid()));
  const bool kept = argc > 3;
  const std::string path = kept ? std::string(argv[3]) : (dir / "mem.db").string();
  if (!kept) fs::create_directories(dir);
  // The fill runs in a child of its own: the sqlite3 runs below are forked
  // from this process, and a child's peak resident figure keeps what it
  // shared with its parent before exec, so a parent grown by the fill
  // would be counted as sqlite3's memory.
  if (!kept || !fs::exists(path)) (void)bench::in_child<int>([&] {
      fill(path);
      return 0;
    }, "fill failed");

  // The same rows: every fact of the namespace, hash and blob, newest first
  // as the namespace read returns them. Read before the store opens the
  // file here, whose lock would keep sqlite3 out.
  const std::string sql =
      "SELECT g.hash, g.blob FROM grains g JOIN terms t ON t.id = g.ns "
      "WHERE t.term = 'shared' AND g.gtype = 0 ORDER BY g.seq DESC";
  auto best_sqlite3 = [&](const std::string& q) {
    Run best{1e300, 0};
    for (int i = 0; i < rounds; ++i) {
      const Run r = run_sqlite3(path, q);
      best.ms = std::min(best.ms, r.ms);
      best.kib = std::max(best.kib, r.kib);
    }
    return best;
  };
  const Run sqlite = best_sqlite3(sql);
  const Run sqlite_open = best_sqlite3(kOpenSql);
  // Each open in a child of its own, so that its peak is its own and the
  // file's lock goes with it; on a thread of its own there, whose stack
  // bounds a profiler's emulated main thread leaves readable.
  auto time_open = [&] {
    Run best{1e300, 0};
    for (int i = 0; i < rounds; ++i) {
      const Run r = bench::in_child<Run>([&] {
          const long base = bench::reset_peak_kib();
          double ms = 0;
          std::thread([&] {
            const double t0 = bench::now_ms();
            auto store = open_store(path);
            ms = bench::now_ms() - t0;
          }).join();
          return Run{ms, bench::peak_growth_kib(base)};
        }, "open failed");
      best.ms = std::min(best.ms, r.ms);
      best.kib = std::max(best.kib, r.kib);
    }
    return best;
  };
  if (argc > 2 && std::string_view(argv[2]) == "open") {
    const Run o = time_open();
    std::printf("open: %.1f ms, best of %d\n", o.ms, rounds);
    if (!kept) fs::remove_all(dir);
    return 0;
  }
  const Run open = time_open();

  // What both roads must return: the same grains' hashes, newest first on
  // the namespace road and in log (insertion) order on the other.
  const std::vector<std::string> newest_first = sqlite3_lines(
      path, "SELECT lower(hex(g.hash)) FROM grains g JOIN terms t ON t.id = g.ns "
            "WHERE t.term = 'shared' AND g.gtype = 0 ORDER BY g.seq DESC");
  if (newest_first.size() != kFacts) bench::fail("sqlite3 read " + std::to_string(newest_first.size()) + " facts");

  const orrindb_cal::OrrinDbFacade facade(open_store(path), "shared");

  // Checked once per road against sqlite3's rows, outside the timed reads
  // (a road timed alone for profiling is not checked).
  auto read = [&](std::optional<std::string_view> ns, bool check = false) {
    auto r = orrindb_tessor::grains_of_type(facade, "fact", ns, {});
    if (!r) bench::fail(r.error().display());
    if (r->size() != kFacts) bench::fail("read " + std::to_string(r->size()) + " facts");
    for (size_t i = 0; check && i < kFacts; ++i) {
      const std::string& want = ns ? newest_first[i] : newest_first[kFacts - 1 - i];
      if ((*r)[i].hash() != want) bench::fail("record " + std::to_string(i) + " differs from sqlite3's row");
    }
  };
  if (argc > 2 && std::string_view(argv[2]) != "both") {
    const bool log_road = std::string_view(argv[2]) == "log";
    const double ms = bench::best_ms(rounds, [&] { read(log_road ? std::nullopt : std::optional<std::string_view>("shared")); });
    std::printf("%s road: %.1f ms, best of %d\n", log_road ? "operation-log" : "namespace", ms, rounds);
    if (!kept) fs::remove_all(dir);
    return 0;
  }
  read("shared", true);
  read(std::nullopt, true);
  {
    // What the result itself holds, the floor of the read's peak: the
    // records, and the buffer their texts and fields live in.
    auto r = orrindb_tessor::grains_of_type(facade, "fact", "shared", {});
    if (!r || r->empty()) bench::fail("no records");
    const double records = static_cast<double>(r->capacity() * sizeof(tessor::GrainRecord)) / (1 << 20);
    const double buffer = static_cast<double>(r->front().storage()->used()) / (1 << 20);
    std::printf("the result holds %.1f MiB: %zu records of %zu bytes (%.1f MiB), their buffer %.1f MiB\n",
                records + buffer, r->size(), sizeof(tessor::GrainRecord), records, buffer);
  }
  const double ns_ms = bench::best_ms(rounds, [&] { read("shared"); });
  const double log_ms = bench::best_ms(rounds, [&] { read(std::nullopt); });
  const long ns_kib = bench::peak_kib_of([&] { read("shared"); });
  const long log_kib = bench::peak_kib_of([&] { read(std::nullopt); });

  std::printf("grains_of_type(\"fact\") over %zu facts, best of %d\n", kFacts, rounds);
  bench::print_header();
  bench::print_line("namespace road", ns_ms, sqlite.ms, ns_kib, sqlite.kib);
  bench::print_line("operation-log road", log_ms, sqlite.ms, log_kib, sqlite.kib);
  bench::print_line("open (counters)", open.ms, sqlite_open.ms, open.kib, sqlite_open.kib);
  if (!kept) fs::remove_all(dir);
  return 0;
}
