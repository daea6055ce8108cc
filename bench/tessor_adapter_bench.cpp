// The analysis engine's grain reads through the store adapter: 100,000 facts
// of one namespace read with grains_of_type on both of its roads (the
// namespace's recent-grains read, and the walk over the operation log that
// fetches each grain by hash), and in the same run the same work in the
// SQLite library on the same file: the same range scans, each blob decoded
// and mapped into the same records by the same code. So the ratio compares
// the reads alone, the decode being the same on both sides; the records of
// each side must agree, and their digest is printed so that two builds can
// be compared. Beside it, as before, the sqlite3 command reading the rows
// without decoding them. Prints the time and peak memory of each side and
// their ratios, best of several rounds. BENCH_CPU_TIME=1 times CPU instead
// of wall time (bench_support.h); the sqlite3 command is always wall time
// of its own process. BENCH_FACTS sets the number of facts (100,000), for
// instruction counts at two sizes.
//
//   bench_tessor_adapter [rounds] [road] [file]   (default: 3; road
//   "namespace" or "log" times that road alone, for profiling,
//   "sqlite-namespace" or "sqlite-log" SQLite's side of it alone (the same
//   rows, decoded the same way), "sqlite-rows" SQLite reading the
//   namespace's rows alone without decoding them, "open" the store's open
//   of the memory alone, "both" compares them all; with `file` the memory
//   is kept there and reused by the next run, so that a profiler or
//   callgrind run over one road does not pay for the fill)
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
#include "orrindb-tessor/src/user_records.h"

namespace {

namespace fs = std::filesystem;

// The facts of the memory: BENCH_FACTS, or 100,000.
const size_t kFacts = [] {
  const char* v = std::getenv("BENCH_FACTS");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<size_t>(n) : size_t{100'000};
}();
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

// The rows of a namespace read: every fact of the namespace, hash and
// blob, newest first as the namespace road returns them.
constexpr const char* kNamespaceRowsSql =
    "SELECT g.hash, g.blob FROM grains g JOIN terms t ON t.id = g.ns "
    "WHERE t.term = 'shared' AND g.gtype = 0 ORDER BY g.seq DESC";

// A 32-byte hash cell as a hash; the bench's own file holds no other.
orrindb_core::Hash hash_cell(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
  auto h = orrindb_core::Hash::try_from_bytes({p, static_cast<size_t>(sqlite3_column_bytes(st, col))});
  if (!h) bench::fail("a hash cell holds no hash");
  return *h;
}

// The namespace road's work on SQLite's side: the same rows, each blob read
// where the row holds it and decoded into a record by the road's own code.
std::vector<tessor::GrainRecord> sqlite_namespace_records(sqlite3* db) {
  const tessor::GrainSelection sel{};
  orrindb_tessor::detail::UserRecords records(orrindb_core::GrainType::Fact, false, sel);
  records.reserve(kFacts);
  bench::SqliteStmt rows(db, kNamespaceRowsSql);
  int rc;
  while ((rc = sqlite3_step(rows.st)) == SQLITE_ROW) {
    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(rows.st, 1));
    if (!records.take(hash_cell(rows.st, 0), {b, static_cast<size_t>(sqlite3_column_bytes(rows.st, 1))}))
      bench::fail(records.error()->to_string());
  }
  if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
  return std::move(records).finish();
}

// The log road's work on SQLite's side: the two range scans the store runs
// for it (the log rows in order, and beside them the grains in table
// order, each blob's type read from its header), each hash taken once as the
// walk takes it, each blob read where the row holds it and decoded into a
// record by the road's own code. The bench's grains are stored in the
// order they are logged, which the store's read relies on too.
std::vector<tessor::GrainRecord> sqlite_log_records(sqlite3* db) {
  const tessor::GrainSelection sel{};
  orrindb_tessor::detail::UserRecords records(orrindb_core::GrainType::Fact, true, sel);
  const int64_t upto = bench::sqlite_int(db, "SELECT max(op_seq) FROM oplog");
  records.reserve(static_cast<size_t>(upto));
  orrindb_tessor::detail::SeenHashes seen(static_cast<size_t>(upto));
  bench::SqliteStmt log(db, "SELECT op_seq, hash FROM oplog WHERE op_seq > 0 AND op_seq <= ?1 AND op <> ?2 "
                            "ORDER BY op_seq");
  sqlite3_bind_int64(log.st, 1, upto);
  sqlite3_bind_int64(log.st, 2, static_cast<int64_t>(orrindb_store::OpCode::Forget));
  bench::SqliteStmt grains(db, "SELECT hash, blob FROM grains ORDER BY seq");
  const uint8_t type_code = static_cast<uint8_t>(static_cast<uint8_t>(orrindb_core::GrainType::Fact) + 1);
  int rc;
  while ((rc = sqlite3_step(log.st)) == SQLITE_ROW) {
    if (sqlite3_step(grains.st) != SQLITE_ROW) bench::fail("the log names more grains than are stored");
    const orrindb_core::Hash h = hash_cell(log.st, 1);
    if (hash_cell(grains.st, 0) != h) bench::fail("the grains are not stored in log order");
    // The type from the blob's header, as the store's scan judges it.
    if (sqlite3_column_type(grains.st, 1) != SQLITE_BLOB) continue;
    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(grains.st, 1));
    const auto n = static_cast<size_t>(sqlite3_column_bytes(grains.st, 1));
    if (n < orrindb_core::kHeaderSize || b[2] != type_code || seen.contains(h)) continue;
    const uint8_t* kept = nullptr;
    records.take(h, {b, n}, &kept);
    seen.insert(h, kept);
  }
  if (rc != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
  return std::move(records).finish();
}

// The namespace's rows stepped in SQLite with their cells read, nothing
// decoded: what the sqlite3 command's figure measures, in this process.
size_t sqlite_rows(sqlite3* db) {
  bench::SqliteStmt rows(db, kNamespaceRowsSql);
  size_t n = 0, bytes = 0;
  int rc;
  while ((rc = sqlite3_step(rows.st)) == SQLITE_ROW) {
    bytes += static_cast<size_t>(sqlite3_column_bytes(rows.st, 0)) + static_cast<size_t>(sqlite3_column_bytes(rows.st, 1));
    if (sqlite3_column_blob(rows.st, 0) == nullptr || sqlite3_column_blob(rows.st, 1) == nullptr) bench::fail("no cell");
    ++n;
  }
  if (rc != SQLITE_DONE || bytes == 0) bench::fail(sqlite3_errmsg(db));
  return n;
}

// A digest of everything the records hold, in their order: two builds
// that read the same file give the same records when their digests agree.
uint64_t digest_of(const std::vector<tessor::GrainRecord>& records) {
  bench::Digest d;
  auto mix = [&](std::string_view s) {
    d.add(s);
    d.close();
  };
  for (const tessor::GrainRecord& r : records) {
    mix(r.hash().view());
    mix(r.grain_type().view());
    mix(r.namespace_().view());
    mix(std::to_string(r.created_at_ms()));
    mix(r.valid_to_ms() ? std::to_string(*r.valid_to_ms()) : "none");
    mix(r.superseded_by().view());
    mix(tessor::Json(r.fields().to_map()).dump());
  }
  return d.value;
}

// One side's best time, peak memory and records, measured in children.
struct Side {
  double ms = 0;
  long kib = 0;
  uint64_t digest = 0;
  size_t records = 0;
};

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

  const std::string_view road = argc > 2 ? std::string_view(argv[2]) : std::string_view("both");
  // SQLite's sides, each round on a connection of its own, timed from its
  // first statement; run before the store opens the file here, whose lock
  // would keep SQLite out.
  auto sqlite_work = [&](std::string_view which, sqlite3* db) -> std::vector<tessor::GrainRecord> {
    if (which == "sqlite-namespace") return sqlite_namespace_records(db);
    if (which == "sqlite-log") return sqlite_log_records(db);
    if (sqlite_rows(db) != kFacts) bench::fail("sqlite read other rows");
    return {};
  };
  if (road.starts_with("sqlite-")) {
    sqlite3* db = bench::open_sqlite_read_only(path, "");
    const double ms = bench::best_ms(rounds, [&] { (void)sqlite_work(road, db); });
    sqlite3_close(db);
    std::printf("%.*s: %.1f ms, best of %d\n", static_cast<int>(road.size()), road.data(), ms, rounds);
    if (!kept) fs::remove_all(dir);
    return 0;
  }
  // All rounds in one child, as this side's rounds run in one process: a
  // child per round would pay the first touch of the records' memory in
  // every timed round.
  auto sqlite_side = [&](std::string_view which) {
    return bench::in_child<Side>([&] {
        const long base = bench::reset_peak_kib();
        sqlite3* db = bench::open_sqlite_read_only(path, "");
        Side best{1e300, 0, 0, 0};
        for (int i = 0; i < rounds; ++i) {
          const double t0 = bench::now_ms();
          const auto records = sqlite_work(which, db);
          best.ms = std::min(best.ms, bench::now_ms() - t0);
          best.digest = digest_of(records);
          best.records = records.size();
        }
        sqlite3_close(db);
        best.kib = bench::peak_growth_kib(base);
        return best;
      }, "sqlite side failed");
  };
  const bool compare = road == "both";
  const Side sqlite_ns = compare ? sqlite_side("sqlite-namespace") : Side{};
  const Side sqlite_log = compare ? sqlite_side("sqlite-log") : Side{};
  if (compare && (sqlite_ns.records != kFacts || sqlite_log.records != kFacts))
    bench::fail("sqlite decoded other records");

  // The same rows through the sqlite3 command, undecoded.
  const std::string sql = kNamespaceRowsSql;
  auto best_sqlite3 = [&](const std::string& q) {
    Run best{1e300, 0};
    for (int i = 0; i < rounds; ++i) {
      const Run r = run_sqlite3(path, q);
      best.ms = std::min(best.ms, r.ms);
      best.kib = std::max(best.kib, r.kib);
    }
    return best;
  };
  const Run sqlite = compare ? best_sqlite3(sql) : Run{};
  const Run sqlite_open = compare ? best_sqlite3(kOpenSql) : Run{};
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
  if (road == "open") {
    const Run o = time_open();
    std::printf("open: %.1f ms, best of %d\n", o.ms, rounds);
    if (!kept) fs::remove_all(dir);
    return 0;
  }
  const Run open = compare ? time_open() : Run{};

  // What both roads must return: the same grains' hashes, newest first on
  // the namespace road and in log (insertion) order on the other.
  const std::vector<std::string> newest_first = !compare ? std::vector<std::string>(kFacts) : sqlite3_lines(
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
    return std::move(*r);
  };
  if (road != "both") {
    const bool log_road = road == "log";
    const double ms =
        bench::best_ms(rounds, [&] { (void)read(log_road ? std::nullopt : std::optional<std::string_view>("shared")); });
    std::printf("%s road: %.1f ms, best of %d\n", log_road ? "operation-log" : "namespace", ms, rounds);
    if (!kept) fs::remove_all(dir);
    return 0;
  }
  // Both sides read the same records: the digests agree, and are printed
  // for a comparison with another build's.
  const uint64_t ns_digest = digest_of(read("shared", true));
  const uint64_t log_digest = digest_of(read(std::nullopt, true));
  if (ns_digest != sqlite_ns.digest || log_digest != sqlite_log.digest)
    bench::fail("the records differ from those decoded from SQLite's rows");
  std::printf("digest of the records: namespace road %016llx, operation-log road %016llx\n",
              static_cast<unsigned long long>(ns_digest), static_cast<unsigned long long>(log_digest));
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
  const double ns_ms = bench::best_ms(rounds, [&] { (void)read("shared"); });
  const double log_ms = bench::best_ms(rounds, [&] { (void)read(std::nullopt); });
  const long ns_kib = bench::peak_kib_of([&] { (void)read("shared"); });
  const long log_kib = bench::peak_kib_of([&] { (void)read(std::nullopt); });

  std::printf("grains_of_type(\"fact\") over %zu facts, best of %d\n", kFacts, rounds);
  std::printf("against SQLite reading the same rows, decoded into the same records:\n");
  bench::print_header();
  bench::print_line("namespace road", ns_ms, sqlite_ns.ms, ns_kib, sqlite_ns.kib);
  bench::print_line("operation-log road", log_ms, sqlite_log.ms, log_kib, sqlite_log.kib);
  std::printf("against the sqlite3 command reading the namespace's rows, nothing decoded:\n");
  bench::print_header();
  bench::print_line("namespace road", ns_ms, sqlite.ms, ns_kib, sqlite.kib);
  bench::print_line("operation-log road", log_ms, sqlite.ms, log_kib, sqlite.kib);
  bench::print_line("open (counters)", open.ms, sqlite_open.ms, open.kib, sqlite_open.kib);
  if (!kept) fs::remove_all(dir);
  return 0;
}
