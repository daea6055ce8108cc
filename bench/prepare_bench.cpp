// Statement preparation, here and in the SQLite library, on one schema in
// one run: the memory store prepares its statements on every call, so the
// parse and compile of typical statements is on its hot path. Each side
// prepares the same statements through its public path (here
// statement::prepare and dropping the statement, there sqlite3_prepare_v2
// and sqlite3_finalize), checked to give the same number of result columns
// and parameters; statements this engine does not compile yet are listed
// and left out of both sides.
//
// A second part runs each statement prepared once again and again (bind,
// step to the end, reset; the reads on the empty tables, the writes in a
// transaction rolled back each round): the cost a prepared statement pays
// per run, with nothing of preparation in it.
//
//   bench_prepare [rounds] [--each] [--prepare-only] [--stack]
//                 [--explain [script.sql ...]] [--parts [script.sql ...]] [--insns]
//
// Prints the best round for each side and the ratio (ours / SQLite; below 1
// means faster here), and the calls a prepare makes to the C library's
// allocator on each side; --each adds a line per statement. --explain prints
// this engine's query plan and EXPLAIN listing of every statement and stops: a change to
// compilation that must not change programs is checked by comparing two.
// Given scripts (one statement a line, as the compare scripts are), it
// lists each line's statement instead and then runs it, on a database of
// its own per script, so that later lines see the tables earlier ones made.
//
// Under callgrind (`valgrind --tool=callgrind bench_prepare 1 --each`) the
// run also dumps one profile part per statement and side, named
// "prepare ours|sqlite <n>", each covering the 200 prepares of a round
// there: the part's instruction total over 200 is the cost of one prepare.
// The runs again are parts "run ours|sqlite reads|writes", 200 rounds each.
//
// --prepare-only stops after the prepares and dumps no parts, so that one
// side's prepares make one profile, with its misses per function:
//   valgrind --tool=callgrind --cache-sim=yes --toggle-collect='*ours_prepare*'
//     bench_prepare 1 --prepare-only
// (or '*sqlite_prepare*'), then callgrind_annotate --show=Ir,I1mr,D1mw,D1mr.
// --stack prints, per statement and side, the stack a prepare reaches below
// its caller (the deepest byte it changed in a painted region) and stops.
// --parts prints, per statement, what one prepared statement holds after
// its first run, block by block as the meter's allocation trace saw them,
// summed by the function that allocated each (the first frame outside the
// allocator and the standard library), against SQLite's
// sqlite3_memory_used after its prepare and after its run; then stops.
// Given scripts, it measures their lines instead, after running the lines
// that begin with CREATE on both sides.
// --insns prints what the statements' instruction lists are made of (see
// insn_stats.h) and stops.
#include <sqlite3.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_CALLGRIND 1
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "heap_meter.h"
#include "insn_stats.h"
#include "trace_parts.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/vdbe/program_state.h"

using namespace quarn_core;

namespace {

// The run's files share this prefix: a failing run removes them too.
std::string g_files_base;

void remove_files() {
  if (g_files_base.empty()) return;
  for (const char* side : {"_sqlite.db", "_quarn.db", "_script.db"}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ignored;
      std::filesystem::remove(g_files_base + side + suffix, ignored);
    }
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_prepare: %s\n", what.c_str());
  remove_files();
  std::exit(1);
}

const char* const kSchema =
    "CREATE TABLE grains(id INTEGER PRIMARY KEY, hash BLOB NOT NULL UNIQUE, ns TEXT NOT NULL, type INTEGER,"
    " subject TEXT, relation TEXT, object TEXT, created_at INTEGER, superseded_by BLOB, blob BLOB);"
    "CREATE INDEX grains_ns_subject ON grains(ns, subject, relation);"
    "CREATE TABLE triples(s TEXT, p TEXT, o TEXT, grain_id INTEGER, PRIMARY KEY(s, p, o, grain_id)) WITHOUT ROWID;"
    "CREATE TABLE heads(key TEXT PRIMARY KEY, grain_id INTEGER, updated_at INTEGER);"
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE fts_post(term_id INTEGER, doc_id INTEGER, tf INTEGER);"
    "CREATE TABLE fts_doc(doc_id INTEGER PRIMARY KEY, len INTEGER);";

const char* const kStatements[] = {
    "SELECT id, hash, blob FROM grains WHERE id = ?1",
    "SELECT blob FROM grains WHERE hash = ?1",
    "SELECT id, blob FROM grains WHERE ns = ?1 AND subject = ?2 AND relation = ?3 AND superseded_by IS NULL",
    "SELECT v FROM meta WHERE k = ?1",
    "SELECT grain_id, updated_at FROM heads WHERE key = ?1",
    "SELECT g.id, g.blob FROM grains AS g JOIN fts_post AS p ON p.doc_id = g.id WHERE p.term_id = ?1",
    "SELECT d.len, p.tf FROM fts_post p, fts_doc d WHERE p.term_id = ?1 AND d.doc_id = p.doc_id LIMIT ?2",
    "SELECT h.updated_at, g.blob, d.len FROM heads AS h JOIN grains AS g ON g.id = h.grain_id"
    " JOIN fts_doc AS d ON d.doc_id = g.id WHERE h.key = ?1",
    "SELECT id FROM grains WHERE hash = ?1 OR ns = ?2",
    "SELECT DISTINCT subject FROM grains WHERE ns = ?1 LIMIT 100",
    "SELECT * FROM grains WHERE created_at BETWEEN ?1 AND ?2 LIMIT 50 OFFSET ?3",
    "SELECT count(*) FROM grains WHERE ns = ?1",
    "SELECT max(created_at) FROM grains",
    "SELECT ns, count(*) FROM grains GROUP BY ns",
    "SELECT id FROM grains WHERE ns = ?1 ORDER BY created_at DESC LIMIT 10",
    "INSERT INTO grains(hash, ns, type, blob) VALUES (?1, ?2, ?3, ?4)",
    "UPDATE heads SET grain_id = ?2, updated_at = ?3 WHERE key = ?1",
};

// Prepares of one statement per round; a tenth under callgrind.
int kPerRound = 2000;

using Clock = std::chrono::steady_clock;

struct Shape {
  size_t columns;
  size_t parameters;
  bool operator==(const Shape&) const = default;
};

// Out of line so that a profile can collect inside one side alone.
[[gnu::noinline]] Result<Shape> ours_prepare(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto stmt = QTRY(statement::prepare(conn, sql));
  return Shape{stmt->column_count(), stmt->parameter_count()};
}

[[gnu::noinline]] Shape sqlite_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    fail("sqlite3 cannot prepare " + sql + ": " + sqlite3_errmsg(db));
  }
  const Shape s{size_t(sqlite3_column_count(stmt)), size_t(sqlite3_bind_parameter_count(stmt))};
  sqlite3_finalize(stmt);
  return s;
}

// The stack reach: a region below the caller's frame is painted, the
// prepare runs from the same depth, and the painted bytes left untouched
// from the region's far end give the reach.
constexpr size_t kStackProbe = 64 * 1024;
constexpr unsigned char kPaint = 0xa5;

[[gnu::noinline]] void paint_stack() {
  volatile unsigned char pad[kStackProbe];
  for (size_t i = 0; i < kStackProbe; ++i) pad[i] = kPaint;
}

[[gnu::noinline]] size_t painted_reach() {
  volatile unsigned char pad[kStackProbe];
  size_t i = 0;
  while (i < kStackProbe && pad[i] == kPaint) ++i;
  return kStackProbe - i;
}

template <typename F>
[[gnu::noinline]] size_t stack_reach(F&& run) {
  paint_stack();
  run();
  return painted_reach();
}

bool dump_parts = true;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void profile_part([[maybe_unused]] const char* side, [[maybe_unused]] size_t n) {
#ifdef BENCH_CALLGRIND
  if (!dump_parts) return;
  char name[96];  // room for the longest side name profile_run builds
  std::snprintf(name, sizeof name, "prepare %s %zu", side, n);
  CALLGRIND_DUMP_STATS_AT(name);
#endif
}

void profile_run(const char* side, bool writes) {
  char name[64];
  std::snprintf(name, sizeof name, "run %s %s", side, writes ? "writes" : "reads");
  profile_part(name, 0);
}

void profile_start() {
#ifdef BENCH_CALLGRIND
  if (dump_parts) CALLGRIND_ZERO_STATS;
#endif
}

// What a statement prepared and run once holds, block by block, here and
// in SQLite (see --parts).
// A script's statements, one a line; empty lines and "--" comments left out.
std::vector<std::string> script_lines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) fail("cannot read " + path);
  std::vector<std::string> lines;
  std::string line;
  for (int ch = 0; ch != EOF;) {
    ch = std::fgetc(f);
    if (ch != '\n' && ch != EOF) {
      line += char(ch);
      continue;
    }
    if (!line.empty() && !line.starts_with("--")) lines.push_back(line);
    line.clear();
  }
  std::fclose(f);
  return lines;
}

void held_parts(const std::shared_ptr<Connection>& conn, sqlite3* sdb, const std::vector<std::string>& used) {
  if (!bench::meter_hooked()) fail("--parts needs the hooked meter (not a sanitizer build)");
  static bench::TracedBlock blocks[bench::kTracedBlocks];
  std::printf("sizes: statement %zu B, program state %zu B, prepared program %zu B, instruction %zu B, register %zu B,"
              " cursor slot %zu B, bound parameter %zu B\n",
              sizeof(statement::Statement), sizeof(vdbe::ProgramState), sizeof(vdbe::PreparedProgram),
              sizeof(vdbe::Insn), sizeof(vdbe::Register), sizeof(std::optional<quarn_core::Cursor>),
              sizeof(vdbe::BoundValue));
  // Each run binds numbers of its own: the warming run's INSERT must not
  // make the measured one's fail its unique key.
  int64_t next_value = 1;
  auto run_ours = [&](statement::Statement& st) {
    for (size_t p = 1; p <= st.parameter_count(); ++p) st.bind_at(p, Value::integer(next_value++));
    for (;;) {
      auto step = st.step();
      if (!step) fail(step.error().to_string());
      if (*step == vdbe::StepResult::Done) break;
    }
    if (!st.reset()) fail("reset failed");
  };
  for (size_t k = 0; k < used.size(); ++k) {
    const std::string& s = used[k];
    // A first statement of the text, held while the measured one is made,
    // so that the measured one finds no spare room of a dropped one and
    // the connection's caches are as a later prepare finds them.
    if (auto r = statement::execute(conn, "BEGIN"); !r) fail(r.error().to_string());
    auto warm = statement::prepare(conn, s);
    if (!warm) fail(warm.error().to_string());
    run_ours(**warm);
    bench::meter_start();
    bench::meter_trace(true);
    const int64_t before = bench::meter_live_bytes();
    auto st = statement::prepare(conn, s);
    if (!st) fail(st.error().to_string());
    const int64_t prepared = bench::meter_live_bytes();
    run_ours(**st);
    const int64_t ran = bench::meter_live_bytes();
    const size_t n = std::min(bench::meter_traced(blocks, bench::kTracedBlocks), bench::kTracedBlocks);
    bench::meter_trace(false);
    bench::meter_stop();
    if (auto r = statement::execute(conn, "ROLLBACK"); !r) fail(r.error().to_string());

    const sqlite3_int64 s0 = sqlite3_memory_used();
    sqlite3_stmt* t = nullptr;
    if (sqlite3_prepare_v2(sdb, s.c_str(), int(s.size()), &t, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sdb));
    const sqlite3_int64 s1 = sqlite3_memory_used();
    sqlite3_exec(sdb, "BEGIN", nullptr, nullptr, nullptr);
    for (int p = 1; p <= sqlite3_bind_parameter_count(t); ++p) sqlite3_bind_int64(t, p, p);
    while (sqlite3_step(t) == SQLITE_ROW) {
    }
    sqlite3_reset(t);
    const sqlite3_int64 s2 = sqlite3_memory_used();
    sqlite3_exec(sdb, "ROLLBACK", nullptr, nullptr, nullptr);
    const sqlite3_int64 s3 = sqlite3_memory_used();
    sqlite3_finalize(t);
    const sqlite3_int64 s4 = sqlite3_memory_used();

    std::printf("%2zu  %s\n    quarn: %lld B prepared, %lld B after its run (%zu blocks%s); sqlite: %lld B "
                "prepared, %lld B after its run, %lld B at its finalize\n",
                k, s.c_str(), static_cast<long long>(prepared - before), static_cast<long long>(ran - before), n,
                bench::meter_trace_lost() ? ", some lost" : "", static_cast<long long>(s1 - s0),
                static_cast<long long>(s2 - s0), static_cast<long long>(s3 - s4));
    bench::print_traced_parts(blocks, n, "    ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
#ifdef BENCH_CALLGRIND
  if (RUNNING_ON_VALGRIND) kPerRound = 200;
#endif
  bool each = false, explain = false, prepare_only = false, stack = false, parts = false, insns = false;
  std::vector<std::string> scripts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--each") == 0) {
      each = true;
    } else if (std::strcmp(argv[i], "--prepare-only") == 0) {
      prepare_only = true;
      dump_parts = false;
    } else if (std::strcmp(argv[i], "--stack") == 0) {
      stack = true;
    } else if (std::strcmp(argv[i], "--parts") == 0) {
      parts = true;
    } else if (std::strcmp(argv[i], "--insns") == 0) {
      insns = true;
    } else if (std::strcmp(argv[i], "--explain") == 0) {
      explain = true;
    } else if (explain || parts) {
      scripts.emplace_back(argv[i]);
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  // One file a side, both made by SQLite with the same schema: this engine
  // takes the file's lock for itself.
  const std::string base =
      (std::filesystem::temp_directory_path() / ("bench_prepare_" + std::to_string(getpid()))).string();
  g_files_base = base;
  const std::string path = base + "_sqlite.db", ours_path = base + "_quarn.db";
  for (const std::string* p : {&ours_path, &path}) {
    sqlite3* sdb = nullptr;
    if (sqlite3_open(p->c_str(), &sdb) != SQLITE_OK) fail("cannot create " + *p);
    if (sqlite3_exec(sdb, (std::string("PRAGMA journal_mode=WAL;") + kSchema).c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      fail(sqlite3_errmsg(sdb));
    }
    sqlite3_close(sdb);
  }
  sqlite3* sdb = nullptr;
  if (sqlite3_open(path.c_str(), &sdb) != SQLITE_OK) fail("cannot open " + path);
  auto db = Database::open_file_with_flags(Database::io_for_path(ours_path), ours_path, OpenFlags::Create(), {},
                                           std::nullopt);
  if (!db) fail(db.error().to_string());
  auto opened = (*db)->connect();
  if (!opened) fail(opened.error().to_string());
  const std::shared_ptr<Connection> conn = *opened;
  auto finish = [&] {
    (void)conn->close();
    sqlite3_close(sdb);
    remove_files();
  };

  if (explain) {
    const auto list = [](const std::shared_ptr<Connection>& c, const std::string& s) {
      std::printf("%s\n", s.c_str());
      for (const char* prefix : {"EXPLAIN QUERY PLAN ", "EXPLAIN "}) {
        auto stmt = statement::prepare(c, prefix + s);
        auto rows = stmt ? (*stmt)->run_collect_rows() : Result<std::vector<std::vector<Value>>>(Err(stmt.error()));
        if (!rows) {
          std::printf("error: %s\n", rows.error().to_string().c_str());
          continue;
        }
        for (const auto& row : *rows) {
          std::string line;
          for (const Value& v : row) line += v.to_string() + "|";
          std::printf("%s\n", line.c_str());
        }
      }
    };
    if (scripts.empty()) {
      for (const char* s : kStatements) list(conn, s);
    }
    for (const std::string& script : scripts) {
      const std::vector<std::string> script_text = script_lines(script);
      const std::string file = base + "_script.db";
      auto sdb_ours = Database::open_file_with_flags(Database::io_for_path(file), file, OpenFlags::Create(), {},
                                                     std::nullopt);
      if (!sdb_ours) fail(sdb_ours.error().to_string());
      auto c = (*sdb_ours)->connect();
      if (!c) fail(c.error().to_string());
      std::printf("-- %s\n", script.c_str());
      for (const std::string& line : script_text) {
        list(*c, line);
        if (auto r = statement::execute(*c, line); !r) std::printf("run: %s\n", r.error().to_string().c_str());
      }
      (void)(*c)->close();
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file + suffix);
    }
    finish();
    return 0;
  }

  std::vector<std::string> used;
  for (const char* s : kStatements) {
    auto ours = ours_prepare(conn, s);
    if (!ours) {
      std::printf("left out (%s): %s\n", ours.error().to_string().c_str(), s);
      continue;
    }
    if (!(*ours == sqlite_prepare(sdb, s))) fail("result columns or parameters differ for " + std::string(s));
    used.emplace_back(s);
  }

  if (insns) {
    bench::InsnListStats stats;
    for (const std::string& s : used) {
      auto st = statement::prepare(conn, s);
      if (!st) fail(st.error().to_string());
      stats.add(*(*st)->program().prepared);
    }
    stats.print("bench_prepare's statements");
    finish();
    return 0;
  }

  if (parts) {
    // Given scripts, their lines instead: a CREATE runs on both sides
    // unmeasured, every other line is measured.
    std::vector<std::string> lines;
    for (const std::string& script : scripts) {
      for (std::string& line : script_lines(script)) {
        if (line.starts_with("CREATE")) {
          if (auto r = statement::execute(conn, line); !r) fail(r.error().to_string());
          if (sqlite3_exec(sdb, line.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sdb));
        } else {
          lines.push_back(std::move(line));
        }
      }
    }
    held_parts(conn, sdb, scripts.empty() ? used : lines);
    finish();
    return 0;
  }

  if (stack) {
    for (size_t k = 0; k < used.size(); ++k) {
      const std::string& s = used[k];
      // Twice each, the first filling the caches a later prepare reuses.
      size_t ours = 0, theirs = 0;
      for (int i = 0; i < 2; ++i) {
        ours = stack_reach([&] { (void)ours_prepare(conn, s); });
        theirs = stack_reach([&] { sqlite_prepare(sdb, s); });
      }
      std::printf("%2zu  stack %6zu B  %6zu B  %s\n", k, ours, theirs, s.c_str());
    }
    finish();
    return 0;
  }

  // Per statement, the allocator calls of one prepare on each side (the
  // average of a few, after the first ones above filled the caches).
  constexpr int kCounted = 10;
  std::vector<double> allocs_ours(used.size()), allocs_sqlite(used.size());
  // Both end in the C library's allocator (this engine's operator new, and
  // SQLite's past its lookaside slots), whose calls the bench meter counts.
  for (size_t k = 0; k < used.size(); ++k) {
    bench::meter_start();
    for (int i = 0; i < kCounted; ++i) (void)ours_prepare(conn, used[k]);
    allocs_ours[k] = double(bench::meter_allocations()) / kCounted;
    bench::meter_start();
    for (int i = 0; i < kCounted; ++i) sqlite_prepare(sdb, used[k]);
    allocs_sqlite[k] = double(bench::meter_allocations()) / kCounted;
  }
  bench::meter_stop();

  // Per statement, the best round of kPerRound prepares on each side.
  std::vector<double> best_ours(used.size(), 1e300), best_sqlite(used.size(), 1e300);
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < used.size(); ++k) {
      const std::string& s = used[k];
      profile_start();
      auto t0 = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        if (!ours_prepare(conn, s)) fail("prepare failed: " + s);
      }
      auto t1 = Clock::now();
      profile_part("ours", k);
      for (int i = 0; i < kPerRound; ++i) sqlite_prepare(sdb, s);
      auto t2 = Clock::now();
      profile_part("sqlite", k);
      best_ours[k] = std::min(best_ours[k], seconds(t0, t1));
      best_sqlite[k] = std::min(best_sqlite[k], seconds(t1, t2));
    }
  }
  double total_ours = 0, total_sqlite = 0, total_allocs_ours = 0, total_allocs_sqlite = 0;
  for (size_t k = 0; k < used.size(); ++k) {
    total_ours += best_ours[k];
    total_sqlite += best_sqlite[k];
    total_allocs_ours += allocs_ours[k];
    total_allocs_sqlite += allocs_sqlite[k];
    if (each) {
      std::printf("%2zu  %6.2f us  %6.2f us  %5.2f  %5.1f / %5.1f allocs  %s\n", k, best_ours[k] / kPerRound * 1e6,
                  best_sqlite[k] / kPerRound * 1e6, best_ours[k] / best_sqlite[k], allocs_ours[k], allocs_sqlite[k],
                  used[k].c_str());
    }
  }
  const double n = double(kPerRound) * double(used.size());
  std::printf("%zu statements, %d prepares each per round, best of %d rounds\n", used.size(), kPerRound, rounds);
  std::printf("quarn:  %.2f us/prepare\nsqlite: %.2f us/prepare\nratio:  %.2f\n", total_ours / n * 1e6,
              total_sqlite / n * 1e6, total_ours / total_sqlite);
  std::printf("allocator calls a prepare: quarn %.1f, sqlite %.1f\n", total_allocs_ours / double(used.size()),
              total_allocs_sqlite / double(used.size()));
  if (prepare_only) {
    finish();
    return 0;
  }

  // Runs of statements prepared once: bind every parameter, step to the
  // end, reset. The reads run on the empty tables; the writes inside one
  // transaction a round, rolled back at its end, so each round starts from
  // the empty tables again.
  for (const bool writes : {false, true}) {
    std::vector<statement::StatementPtr> ours;
    std::vector<sqlite3_stmt*> theirs;
    for (const auto& s : used) {
      const bool write = s.starts_with("INSERT") || s.starts_with("UPDATE");
      if (write != writes) continue;
      auto st = statement::prepare(conn, s);
      if (!st) fail(st.error().to_string());
      ours.push_back(std::move(*st));
      sqlite3_stmt* t = nullptr;
      if (sqlite3_prepare_v2(sdb, s.c_str(), int(s.size()), &t, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sdb));
      theirs.push_back(t);
    }
    auto sql_ours = [&](const char* text) {
      if (auto r = statement::execute(conn, text); !r) fail(r.error().to_string());
    };
    auto sql_sqlite = [&](const char* text) {
      if (sqlite3_exec(sdb, text, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sdb));
    };
    double run_ours = 1e300, run_sqlite = 1e300;
    for (int r = 0; r < rounds; ++r) {
      if (writes) sql_ours("BEGIN");
      profile_start();
      auto t0 = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        for (auto& st : ours) {
          for (size_t p = 1; p <= st->parameter_count(); ++p) st->bind_at(p, Value::integer(int64_t(i)));
          for (;;) {
            auto step = st->step();
            if (!step) fail(step.error().to_string());
            if (*step == vdbe::StepResult::Done) break;
          }
          if (!st->reset()) fail("reset failed");
        }
      }
      auto t1 = Clock::now();
      profile_run("ours", writes);
      if (writes) {
        sql_ours("ROLLBACK");
        sql_sqlite("BEGIN");
      }
      profile_start();
      auto t2 = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        for (auto* st : theirs) {
          for (int p = 1; p <= sqlite3_bind_parameter_count(st); ++p) sqlite3_bind_int64(st, p, i);
          int rc;
          while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          }
          if (rc != SQLITE_DONE) fail(sqlite3_errmsg(sdb));
          sqlite3_reset(st);
        }
      }
      auto t3 = Clock::now();
      profile_run("sqlite", writes);
      if (writes) sql_sqlite("ROLLBACK");
      run_ours = std::min(run_ours, seconds(t0, t1));
      run_sqlite = std::min(run_sqlite, seconds(t2, t3));
    }
    for (auto* t : theirs) sqlite3_finalize(t);
    const double runs = double(kPerRound) * double(ours.size());
    std::printf("%zu %s prepared once, run again: quarn %.2f us/run, sqlite %.2f us/run, ratio %.2f\n", ours.size(),
                writes ? "writes" : "reads", run_ours / runs * 1e6, run_sqlite / runs * 1e6, run_ours / run_sqlite);
  }

  // The memory a prepared statement holds while it waits for its next run
  // (the memory store keeps dozens prepared): each statement prepared
  // kHeld times and run once (every parameter bound, stepped to its end,
  // reset; the writes in a transaction rolled back before the count), the
  // bytes held then over the count, on each side.
  if (bench::meter_hooked()) {
    constexpr int kHeld = 64;
    std::vector<double> held_ours(used.size()), held_sqlite(used.size());
    std::vector<statement::StatementPtr> ours;
    std::vector<sqlite3_stmt*> theirs;
    auto sql_ours = [&](const char* text) {
      if (auto r = statement::execute(conn, text); !r) fail(r.error().to_string());
    };
    auto sql_sqlite = [&](const char* text) {
      if (sqlite3_exec(sdb, text, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sdb));
    };
    for (size_t k = 0; k < used.size(); ++k) {
      const std::string& s = used[k];
      sql_ours("BEGIN");
      bench::meter_start();
      const long ours_before = bench::meter_mark_kib();
      for (int n = 0; n < kHeld; ++n) {
        auto st = statement::prepare(conn, s);
        if (!st) fail(st.error().to_string());
        for (size_t p = 1; p <= (*st)->parameter_count(); ++p) (*st)->bind_at(p, Value::integer(int64_t(n)));
        for (;;) {
          auto step = (*st)->step();
          if (!step) fail(step.error().to_string());
          if (*step == vdbe::StepResult::Done) break;
        }
        if (!(*st)->reset()) fail("reset failed");
        ours.push_back(std::move(*st));
      }
      sql_ours("ROLLBACK");
      held_ours[k] = double(bench::meter_mark_kib() - ours_before) * 1024.0 / kHeld;
      ours.clear();
      sql_sqlite("BEGIN");
      const long sqlite_before = bench::meter_mark_kib();
      for (int n = 0; n < kHeld; ++n) {
        sqlite3_stmt* t = nullptr;
        if (sqlite3_prepare_v2(sdb, s.c_str(), int(s.size()), &t, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sdb));
        for (int p = 1; p <= sqlite3_bind_parameter_count(t); ++p) sqlite3_bind_int64(t, p, n);
        int rc;
        while ((rc = sqlite3_step(t)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) fail(sqlite3_errmsg(sdb));
        sqlite3_reset(t);
        theirs.push_back(t);
      }
      sql_sqlite("ROLLBACK");
      held_sqlite[k] = double(bench::meter_mark_kib() - sqlite_before) * 1024.0 / kHeld;
      for (auto* t : theirs) sqlite3_finalize(t);
      theirs.clear();
    }
    bench::meter_stop();
    double total_held_ours = 0, total_held_sqlite = 0;
    for (size_t k = 0; k < used.size(); ++k) {
      total_held_ours += held_ours[k];
      total_held_sqlite += held_sqlite[k];
      if (each) std::printf("%2zu  held %6.0f B  %6.0f B  %s\n", k, held_ours[k], held_sqlite[k], used[k].c_str());
    }
    std::printf("memory a prepared statement holds after a run: quarn %.0f B, sqlite %.0f B, ratio %.2f\n",
                total_held_ours / double(used.size()), total_held_sqlite / double(used.size()),
                total_held_ours / total_held_sqlite);
  }

  finish();
  return 0;
}
