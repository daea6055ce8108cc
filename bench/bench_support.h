#pragma once
// What the side-by-side benchmarks share: failing loudly, timing the best of
// several rounds, making the shared file with the sqlite3 command, asking
// sqlite3 for one number, opening the same file here and building programs.
#include <errno.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "heap_meter.h"
#include "quarn_core/connection.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/vdbe/builder.h"

namespace bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The value of a Result, or the end of the run with its error.
template <class R>
auto must(R&& r) {
  if (!r) fail(r.error().to_string());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

// Milliseconds on the clock the run measures: wall time, or with
// BENCH_CPU_TIME=1 the process's CPU time (user and system), which a
// machine busy with other work inflates far less.
// FNV-1a over the bytes given, `close` ending one item (so that "ab", "c"
// and "a", "bc" differ): benches print such a digest of their results, so
// that two builds reading the same file can be told to agree.
struct Digest {
  uint64_t value = 14695981039346656037u;
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) value = (value ^ c) * 1099511628211u;
  }
  void close() { value = (value ^ 0xff) * 1099511628211u; }
};

inline double now_ms() {
  static const bool cpu = [] {
    const char* v = std::getenv("BENCH_CPU_TIME");
    return v && *v == '1';
  }();
  timespec ts{};
  ::clock_gettime(cpu ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double best_ms(int rounds, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const double t0 = now_ms();
    f();
    best = std::min(best, now_ms() - t0);
  }
  return best;
}

// A line "<key>: <n> kB" of /proc/self/status, in KiB; -1 when absent.
inline long proc_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Maps every page of the program's and its libraries' files into this
// process, so that code touched for the first time does not count as
// memory of the work (a fork shares no file pages until they are touched,
// and fault-around maps 64 KiB per touch: that measured code size).
inline void touch_mapped_code() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string_view path = std::string_view(line).substr(slash);
    if (path.find(".so") == std::string_view::npos && path != program) continue;
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    for (unsigned long a = lo; a < hi; a += static_cast<unsigned long>(page)) {
      (void)*reinterpret_cast<const volatile char*>(a);
    }
  }
}

// The meter (heap_meter.h) measures; without it, the resident size stands in.
// The resident size's stand-in: hands free heap back to the system, maps
// all code and resets the high-water mark; the resident memory then.
inline long reset_resident_peak_kib() {
  ::malloc_trim(0);
  touch_mapped_code();
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  return proc_status_kib("VmRSS");
}

// Whether this process is a measuring child of in_child.
inline bool& in_measuring_child() {
  static bool child = false;
  return child;
}

// Empties the engine's own free lists of page buffers: a block taken from
// them would reach the work unseen by the allocator, and what they hold
// depends on what ran before (in a child, in its parent). A measuring
// child also hands back its arenas' unused memory (the mappings kept for
// reuse, the pages of free slots), which the meter's start would otherwise
// take for held; a process timing itself keeps them, as a store reopened
// in it would.
inline void drop_engine_free_lists() {
  namespace cache = quarn_core::io::temp_buffer_cache;
  const size_t page = cache::page_size();
  cache::reset(page, page + quarn_core::storage::kWalFrameHeaderSize);
  if (in_measuring_child()) quarn_core::storage::drop_unused_buffer_memory();
}

// Starts measuring the work that follows in this process (a measuring
// child, most often); the base that peak_growth_kib takes.
inline long reset_peak_kib() {
  if (meter_hooked()) {
    quarn_core::storage::observe_buffer_use(&meter_buffer_use);
    meter_counts_buffers();
    drop_engine_free_lists();
    meter_start();
    return 0;
  }
  return reset_resident_peak_kib();
}

// The peak memory in KiB of the work since reset_peak_kib gave `base`, or -1.
inline long peak_growth_kib(long base) {
  if (meter_hooked()) return meter_peak_kib();
  const long peak = proc_status_kib("VmHWM");
  return base >= 0 && peak >= base ? peak - base : -1;
}

// Runs `f` in a child process of its own and hands back what it returned
// (a plain value, sent through a pipe); a child that fails or sends nothing
// stops the benchmark with `what`.
template <class T>
T in_child(const std::function<T()>& f, const std::string& what = "measuring child failed",
           struct rusage* usage = nullptr) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(fds[0]);
    in_measuring_child() = true;
    const T out = f();
    if (::write(fds[1], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  T out{};
  const bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got) fail(what);
  if (usage) *usage = ru;
  return out;
}

// Peak memory in KiB that `f` adds (the meter above), run alone in a child
// process.
inline long peak_kib_of(const std::function<void()>& f) {
  struct rusage ru {};
  const long grown = in_child<long>(
      [&] {
        const long base = reset_peak_kib();
        f();
        return peak_growth_kib(base);
      },
      "measuring child failed", &ru);
  return grown >= 0 ? grown : ru.ru_maxrss;
}

// As peak_kib_of, after one unmeasured run of `f` in the child: what a run
// adds to engines that have already run it once there (their caches filled
// by it and whatever it makes on first use kept), on both sides alike.
inline long warm_peak_kib_of(const std::function<void()>& f) {
  struct rusage ru {};
  const long grown = in_child<long>(
      [&] {
        f();
        const long base = reset_peak_kib();
        f();
        return peak_growth_kib(base);
      },
      "measuring child failed", &ru);
  return grown >= 0 ? grown : ru.ru_maxrss;
}

// A second read-only sqlite3 connection to `path` after `pragmas`, for a
// measuring child that must not share the parent's connection.
inline sqlite3* open_sqlite_read_only(const std::string& path, const std::string& pragmas) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  return db;
}

// The header and one line of a side-by-side table: time per side and
// their ratio, then peak memory per side (MiB) and their ratio when
// measured (a zero means not measured).
inline void print_header() {
  std::printf("%-24s %10s %10s %6s %10s %10s %6s\n", "", "here ms", "sqlite3 ms", "ratio", "here MiB", "sqlite MiB",
              "ratio");
}
inline void print_line(const char* what, double ours_ms, double theirs_ms, long ours_kib, long theirs_kib) {
  std::printf("%-24s %10.1f %10.1f %6.2f", what, ours_ms, theirs_ms, ours_ms / theirs_ms);
  if (ours_kib > 0 && theirs_kib > 0)
    std::printf(" %10.2f %10.2f %6.2f", ours_kib / 1024.0, theirs_kib / 1024.0,
                static_cast<double>(ours_kib) / static_cast<double>(theirs_kib));
  std::printf("\n");
}

// Makes `path` afresh by running `sql` through the sqlite3 command.
inline void make_sqlite_file(const std::string& path, const std::string& sql) {
  std::remove(path.c_str());
  std::string script = path + ".sql";
  std::ofstream(script) << sql;
  std::string cmd = "sqlite3 '" + path + "' < '" + script + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) fail("sqlite3 could not make " + path);
  std::remove(script.c_str());
}

// The first column of the first row, or -1 without a row.
inline int64_t sqlite_int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  int64_t out = -1;
  if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return out;
}

// The file opened read-only here, with a page cache large enough to hold it.
// ---- write benchmarks: each side works on its own fresh copy of one file

// `base` copied to base.name, the old copy and its log files removed first.
inline std::string fresh_copy(const std::string& base, const std::string& name) {
  const std::string path = base + "." + name;
  for (const char* suffix : {"", "-wal", "-shm", "-qshm"}) std::filesystem::remove(path + suffix);
  std::filesystem::copy_file(base, path);
  return path;
}

// One number sqlite3 reads from the file at `path`.
inline int64_t sqlite_int_at(const std::string& path, const char* sql) {
  sqlite3* db = open_sqlite_read_only(path, "");
  const int64_t v = sqlite_int(db, sql);
  sqlite3_close(db);
  return v;
}

// `sql` run by SQLite on an open connection; a failure ends the benchmark.
inline void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

// A statement prepared once on SQLite's side and run to its end per use,
// then reset with its parameters cleared for the next binds.
struct SqliteStmt {
  sqlite3_stmt* st = nullptr;
  SqliteStmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  ~SqliteStmt() { sqlite3_finalize(st); }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  void run() {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// `sql` run by sqlite3 on the file at `path`.
inline void sqlite_exec_at(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

// Times `ours` and `theirs` on fresh copies of `base` (best of `rounds`,
// the copying not timed), checks that `check_sql` reads the same number from
// both results, measures each side's peak memory and prints the line.
inline void compare_on_copies(const char* label, int rounds, const std::string& base, const char* check_sql,
                              const std::function<void(const std::string&)>& ours,
                              const std::function<void(const std::string&)>& theirs) {
  // BENCH_SIDE=here or =sqlite runs that side alone, timed only: a
  // profiler attached to the run then sees one engine.
  if (const char* side = std::getenv("BENCH_SIDE"); side && *side) {
    const bool here = std::string_view(side) == "here";
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
      const std::string path = fresh_copy(base, here ? "ours" : "sqlite");
      best = std::min(best, best_ms(1, [&] { (here ? ours : theirs)(path); }));
    }
    std::printf("%-24s %s %.1f ms\n", label, side, best);
    return;
  }
  std::string ours_path, theirs_path;
  double best_ours = 1e300, best_theirs = 1e300;
  for (int i = 0; i < rounds; ++i) {
    ours_path = fresh_copy(base, "ours");
    best_ours = std::min(best_ours, best_ms(1, [&] { ours(ours_path); }));
    theirs_path = fresh_copy(base, "sqlite");
    best_theirs = std::min(best_theirs, best_ms(1, [&] { theirs(theirs_path); }));
  }
  if (sqlite_int_at(ours_path, check_sql) != sqlite_int_at(theirs_path, check_sql)) {
    fail(std::string(label) + ": rows differ");
  }
  const std::string mem_ours = fresh_copy(base, "ours-mem"), mem_theirs = fresh_copy(base, "sqlite-mem");
  const long kib_ours = peak_kib_of([&] { ours(mem_ours); });
  const long kib_theirs = peak_kib_of([&] { theirs(mem_theirs); });
  print_line(label, best_ours, best_theirs, kib_ours, kib_theirs);
}

// Removes `base` and the copies compare_on_copies made of it.
inline void remove_copies(const std::string& base) {
  for (const char* name : {"", ".ours", ".sqlite", ".ours-mem", ".sqlite-mem"}) {
    for (const char* suffix : {"", "-wal", "-shm", "-qshm"}) std::filesystem::remove(base + name + suffix);
  }
}

inline std::shared_ptr<quarn_core::storage::Pager> open_read_only(const std::string& path) {
  using namespace quarn_core;
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  storage::PagerSetup setup;
  setup.io = io;
  setup.file = must(io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false));
  setup.arena_bytes = 1 << 24;
  setup.cache_pages = 1000000;
  return must(storage::open_pager(std::move(setup)));
}

// A table's description for hand-built programs; the first column is the
// rowid alias when `rowid_alias` is set.
inline std::shared_ptr<quarn_core::vdbe::TableDesc> table(const char* name, std::initializer_list<const char*> cols,
                                                          bool rowid_alias = true) {
  auto t = std::make_shared<quarn_core::vdbe::TableDesc>();
  t->name = name;
  for (const char* n : cols) {
    quarn_core::vdbe::TableColumnDesc c;
    c.name = n;
    t->columns.push_back(std::move(c));
  }
  if (rowid_alias) t->columns[0].is_rowid_alias = true;
  return t;
}

inline quarn_core::vdbe::ProgramBuilder start_program() {
  quarn_core::vdbe::ProgramBuilder b(quarn_core::vdbe::QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  return b;
}

inline quarn_core::vdbe::Program finish_program(quarn_core::vdbe::ProgramBuilder&& b,
                                                const std::shared_ptr<quarn_core::Connection>& conn) {
  must(b.epilogue(0));
  return must(std::move(b).build(conn, false, ""));
}

// Both engines on one file: `[rows] [path]` from the command line (made by
// `make` when missing), sqlite3 opened read-only after `pragmas`, and the
// file opened here for a connection of its own.
struct SideBySide {
  int64_t rows = 0;
  std::string path;
  sqlite3* db = nullptr;
  std::shared_ptr<quarn_core::storage::Pager> pager;
  std::shared_ptr<quarn_core::Connection> conn;
};

inline SideBySide side_by_side(int argc, char** argv, const char* name, void (*make)(const std::string&, int64_t),
                               const char* pragmas) {
  SideBySide s;
  s.rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  s.path = argc > 2 ? argv[2] : "/tmp/quarn_bench_" + std::string(name) + "_" + std::to_string(s.rows) + ".db";
  if (!std::ifstream(s.path).good()) {
    std::printf("making %s with %lld rows...\n", s.path.c_str(), static_cast<long long>(s.rows));
    make(s.path, s.rows);
  }
  if (sqlite3_open_v2(s.path.c_str(), &s.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_exec(s.db, pragmas, nullptr, nullptr, nullptr);
  s.pager = open_read_only(s.path);
  s.conn = std::make_shared<quarn_core::Connection>();
  s.conn->set_pager(0, s.pager);
  return s;
}

// The best of `rounds` runs of `body`, in nanoseconds per one of its `ops`.
inline double best_ns_per_op(size_t ops, int rounds, const auto& body) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / static_cast<double>(ops));
  }
  return best;
}

}  // namespace bench
