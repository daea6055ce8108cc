// Statement preparation, here and in the SQLite library, on one schema in
// one run: the memory store prepares its statements on every call, so the
// parse and compile of typical SELECTs is on its hot path. Each side
// prepares the same statements, checked to give the same number of result
// columns; statements this engine does not compile yet are listed and left
// out of both sides.
//
//   bench_prepare [rounds]
//
// Prints the best round for each side and the ratio (ours / SQLite; below 1
// means faster here).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/translate.h"
#include "quarn_parser/src/parser.h"

using namespace quarn_core;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_prepare: %s\n", what.c_str());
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
    "SELECT DISTINCT subject FROM grains WHERE ns = ?1 LIMIT 100",
    "SELECT * FROM grains WHERE created_at BETWEEN ?1 AND ?2 LIMIT 50 OFFSET ?3",
    "SELECT count(*) FROM grains WHERE ns = ?1",
    "SELECT max(created_at) FROM grains",
    "SELECT ns, count(*) FROM grains GROUP BY ns",
    "SELECT id FROM grains WHERE ns = ?1 ORDER BY created_at DESC LIMIT 10",
    "INSERT INTO grains(hash, ns, type, blob) VALUES (?1, ?2, ?3, ?4)",
    "UPDATE heads SET grain_id = ?2, updated_at = ?3 WHERE key = ?1",
};

using Clock = std::chrono::steady_clock;

struct Engine {
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<const ext::SymbolTable> syms;

  // The number of result columns, or an error text.
  Result<size_t> prepare(const std::string& sql) const {
    quarn_parser::parser::Parser parser(sql);
    auto cmd = parser.next_cmd();
    if (!cmd) return Err(TolveError::parse(cmd.error().to_string()));
    if (!*cmd) return Err(TolveError::parse("no statement"));
    auto p = translate::translate(conn->schema(), std::move((**cmd).stmt), conn->pager(), conn, syms,
                                  vdbe::QueryMode::Normal, sql);
    if (!p) return Err(p.error());
    return p->prepared->result_column_names.size();
  }
};

size_t sqlite_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    fail("sqlite3 cannot prepare " + sql + ": " + sqlite3_errmsg(db));
  }
  const size_t n = size_t(sqlite3_column_count(stmt));
  sqlite3_finalize(stmt);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::string path = (std::filesystem::temp_directory_path() / ("bench_prepare_" + std::to_string(getpid()) + ".db")).string();
  sqlite3* sdb = nullptr;
  if (sqlite3_open(path.c_str(), &sdb) != SQLITE_OK) fail("cannot create " + path);
  if (sqlite3_exec(sdb, (std::string("PRAGMA journal_mode=WAL;") + kSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(sdb));
  }
  Engine e;
  auto db = Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::ReadOnly(), {}, std::nullopt);
  if (!db) fail(db.error().to_string());
  e.db = *db;
  auto conn = e.db->connect();
  if (!conn) fail(conn.error().to_string());
  e.conn = *conn;
  {
    std::shared_lock g(e.conn->syms_lock);
    e.syms = std::make_shared<const ext::SymbolTable>(e.conn->syms);
  }

  std::vector<std::string> used;
  for (const char* s : kStatements) {
    auto ours = e.prepare(s);
    if (!ours) {
      std::printf("left out (%s): %s\n", ours.error().to_string().c_str(), s);
      continue;
    }
    const size_t theirs = sqlite_prepare(sdb, s);
    if (*ours != theirs) fail("column counts differ for " + std::string(s));
    used.emplace_back(s);
  }
  constexpr int kPerRound = 2000;
  double best_ours = 1e300, best_sqlite = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      for (const auto& s : used) {
        if (!e.prepare(s)) fail("prepare failed: " + s);
      }
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      for (const auto& s : used) sqlite_prepare(sdb, s);
    }
    auto t2 = Clock::now();
    best_ours = std::min(best_ours, std::chrono::duration<double>(t1 - t0).count());
    best_sqlite = std::min(best_sqlite, std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = double(kPerRound) * double(used.size());
  std::printf("%zu statements, %d prepares each per round, best of %d rounds\n", used.size(), kPerRound, rounds);
  std::printf("quarn:  %.2f us/prepare\nsqlite: %.2f us/prepare\nratio:  %.2f\n", best_ours / n * 1e6,
              best_sqlite / n * 1e6, best_ours / best_sqlite);
  (void)e.conn->close();
  sqlite3_close(sdb);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  return 0;
}
