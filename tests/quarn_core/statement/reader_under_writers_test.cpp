// A reader stepping through a table or an index while writers of the same
// connection insert and delete at random places, enough to split and merge
// the pages it stands on. Every row there at the start and never deleted
// comes exactly once and in order; and the whole read, step by step, is what
// sqlite3's library reads doing the same interleaving.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

using statement::Statement;

const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, pad TEXT);"
    "CREATE INDEX t_k ON t(k);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
    " INSERT INTO t SELECT i * 10, printf('k%07d-%.20c', (i * 7919) % 100003, 'x'), printf('%.90c', 'p') FROM n;";

const char* kInsert = "INSERT INTO t(id, k, pad) VALUES(?1, ?2, printf('%.90c', 'q'))";
const char* kDelete = "DELETE FROM t WHERE id = ?1";

std::string key_of(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%07lld-", static_cast<long long>(n));
  return std::string(buf) + std::string(20, 'x');
}

// The same statements through sqlite3's library.
struct Reference {
  sqlite3* db = nullptr;
  sqlite3_stmt* reader = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* del = nullptr;
  Reference(const std::string& path, const char* reader_sql) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_prepare_v2(db, reader_sql, -1, &reader, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_prepare_v2(db, kDelete, -1, &del, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  ~Reference() {
    sqlite3_finalize(reader);
    sqlite3_finalize(insert);
    sqlite3_finalize(del);
    sqlite3_close(db);
  }
  std::optional<std::string> next() {
    const int rc = sqlite3_step(reader);
    if (rc != SQLITE_ROW) {
      EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(reader, 0))) + "|" +
           reinterpret_cast<const char*>(sqlite3_column_text(reader, 1));
  }
  void run(sqlite3_stmt* s) {
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(s);
  }
  void insert_row(int64_t id, const std::string& k) {
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_text(insert, 2, k.c_str(), -1, SQLITE_TRANSIENT);
    run(insert);
  }
  void delete_row(int64_t id) {
    sqlite3_bind_int64(del, 1, id);
    run(del);
  }
};

std::unique_ptr<Statement> prep(const SchemaDb& db, const char* sql) {
  auto s = statement::prepare(db.conn, sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().to_string();
  return s ? std::move(*s) : nullptr;
}

std::optional<std::string> next_row(Statement& s) {
  for (;;) {
    auto r = s.step();
    if (!r) {
      ADD_FAILURE() << s.sql() << ": " << r.error().to_string();
      return std::nullopt;
    }
    if (*r == vdbe::StepResult::Done) return std::nullopt;
    if (*r != vdbe::StepResult::Row) continue;
    return s.column_value(0).to_string() + "|" + s.column_value(1).to_string();
  }
}

void run_once(Statement& s) {
  while (next_row(s)) {
  }
  auto r = s.reset();
  EXPECT_TRUE(r) << r.error().to_string();
}

TEST(ReaderUnderWriters, RandomInsertsAndDeletesAroundAScan) {
  if (!have_sqlite3()) GTEST_SKIP();
  struct Case {
    const char* reader;
    bool by_key;  // ordered by the index key rather than by id
  };
  const Case cases[] = {
      {"SELECT id, k FROM t WHERE id >= 0 ORDER BY id", false},
      {"SELECT k, id FROM t WHERE k >= '' ORDER BY k", true},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(c.reader) + " seed " + std::to_string(seed));
      SchemaDb ours(kSetup);
      SchemaDb ref_db(kSetup, false);
      ASSERT_TRUE(ours.conn);
      Reference ref(ref_db.path, c.reader);
      auto reader = prep(ours, c.reader);
      auto insert = prep(ours, kInsert);
      auto del = prep(ours, kDelete);
      ASSERT_TRUE(reader && insert && del);

      // id -> key of every row now; the rows of the start that stay.
      std::map<int64_t, std::string> live;
      for (int64_t i = 1; i <= 1500; ++i) live[i * 10] = key_of((i * 7919) % 100003);
      std::map<int64_t, std::string> kept = live;
      std::mt19937 rng(seed);
      std::vector<std::string> got;
      for (;;) {
        const auto row = next_row(*reader);
        const auto want = ref.next();
        ASSERT_EQ(row, want) << "after " << got.size() << " rows";
        if (!row) break;
        got.push_back(*row);
        // Bursts of writes: single rows anywhere, and runs of deletes that
        // empty pages around one place.
        const int burst = static_cast<int>(rng() % 4);
        for (int w = 0; w < burst; ++w) {
          const uint32_t what = rng() % 10;
          if (what < 5 || live.size() < 100) {
            int64_t id = 1 + static_cast<int64_t>(rng() % 16000);
            while (live.contains(id)) ++id;
            const std::string k = key_of(rng() % 100003);
            insert->bind_at(1, Value::integer(id));
            insert->bind_at(2, Value::text(k));
            run_once(*insert);
            ref.insert_row(id, k);
            live[id] = k;
          } else {
            auto it = live.lower_bound(1 + static_cast<int64_t>(rng() % 15000));
            const int run = what < 8 ? 1 : 1 + static_cast<int>(rng() % 30);
            for (int d = 0; d < run && it != live.end(); ++d) {
              del->bind_at(1, Value::integer(it->first));
              run_once(*del);
              ref.delete_row(it->first);
              kept.erase(it->first);
              it = live.erase(it);
            }
          }
        }
      }
      ASSERT_TRUE(reader->reset());
      // The kept rows, each once and in the reader's order.
      std::vector<std::string> expected_kept;
      if (c.by_key) {
        std::set<std::pair<std::string, int64_t>> by_key;
        for (const auto& [id, k] : kept) by_key.emplace(k, id);
        for (const auto& [k, id] : by_key) expected_kept.push_back(k + "|" + std::to_string(id));
      } else {
        for (const auto& [id, k] : kept) expected_kept.push_back(std::to_string(id) + "|" + k);
      }
      std::set<std::string> kept_set(expected_kept.begin(), expected_kept.end());
      std::vector<std::string> got_kept;
      for (const auto& r : got)
        if (kept_set.contains(r)) got_kept.push_back(r);
      EXPECT_EQ(got_kept, expected_kept);
      reader.reset();
      insert.reset();
      del.reset();
      ours.close();
      EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
      EXPECT_EQ(dump(ours, {"t"}), dump(ref_db, {"t"}));
    }
  }
}

// One connection's statements share one view while any of them reads: its
// own commit in the middle of a scan is seen, another connection's commit
// after it is not, neither by the scan nor by a new statement, and a write
// then is refused as busy, until the scan is done (what sqlite3 does, run
// on its library with the same steps).
TEST(ReaderUnderWriters, StatementsShareTheViewWhileOneReads) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE t(x INTEGER PRIMARY KEY);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT INTO t SELECT i FROM n;";
  const char* steps[] = {"INSERT INTO t VALUES(1000)", "INSERT INTO t VALUES(2000)", "SELECT count(*) FROM t",
                         "INSERT INTO t VALUES(3000)", "SELECT count(*) FROM t"};
  // Per step: the connection it runs on (0 the reader's), and what it gives.
  auto run_ours = [&]() {
    SchemaDb db(setup);
    std::vector<std::string> out;
    auto other = *db.db->connect();
    auto reader = prep(db, "SELECT x, x FROM t ORDER BY x");
    out.push_back(next_row(*reader).value_or("-"));
    const int on[] = {0, 1, 0, 0, 0};
    for (size_t i = 0; i < std::size(steps); ++i) {
      if (i == 4) {
        size_t n = 1;
        while (next_row(*reader)) ++n;
        EXPECT_TRUE(reader->reset());
        out.push_back("read " + std::to_string(n));
      }
      auto s = statement::prepare(on[i] ? other : db.conn, steps[i]);
      if (!s) {
        out.push_back("prepare error");
        continue;
      }
      std::string line;
      for (;;) {
        auto r = (*s)->step();
        if (!r) {
          line = r.error().is(TolveError::Kind::Busy) || r.error().is(TolveError::Kind::BusySnapshot) ? "busy" : "error";
          break;
        }
        if (*r == vdbe::StepResult::Row) line = (*s)->column_value(0).to_string();
        else if (*r == vdbe::StepResult::Done) break;
      }
      out.push_back(line);
      (void)(*s)->reset();
    }
    reader.reset();
    (void)other->close();
    return out;
  };
  auto run_sqlite = [&]() {
    SchemaDb db(setup, false);
    std::vector<std::string> out;
    sqlite3* c[2] = {nullptr, nullptr};
    EXPECT_EQ(sqlite3_open(db.path.c_str(), &c[0]), SQLITE_OK);
    EXPECT_EQ(sqlite3_open(db.path.c_str(), &c[1]), SQLITE_OK);
    sqlite3_stmt* reader = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c[0], "SELECT x, x FROM t ORDER BY x", -1, &reader, nullptr), SQLITE_OK);
    out.push_back(sqlite3_step(reader) == SQLITE_ROW ? std::to_string(sqlite3_column_int64(reader, 0)) + "|" +
                                                          std::to_string(sqlite3_column_int64(reader, 1))
                                                    : "-");
    const int on[] = {0, 1, 0, 0, 0};
    for (size_t i = 0; i < std::size(steps); ++i) {
      if (i == 4) {
        size_t n = 1;
        while (sqlite3_step(reader) == SQLITE_ROW) ++n;
        sqlite3_reset(reader);
        out.push_back("read " + std::to_string(n));
      }
      sqlite3_stmt* s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(c[on[i]], steps[i], -1, &s, nullptr), SQLITE_OK);
      std::string line;
      for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) line = std::to_string(sqlite3_column_int64(s, 0));
        else if (rc == SQLITE_DONE) break;
        else {
          line = (rc & 0xff) == SQLITE_BUSY ? "busy" : "error";
          break;
        }
      }
      out.push_back(line);
      sqlite3_finalize(s);
    }
    sqlite3_finalize(reader);
    sqlite3_close(c[0]);
    sqlite3_close(c[1]);
    return out;
  };
  const auto want = run_sqlite();
  EXPECT_EQ(want, (std::vector<std::string>{"1|1", "", "", "101", "busy", "read 101", "102"}));
  EXPECT_EQ(run_ours(), want);
}


// A write of the reader's connection that fails and rolls back leaves the
// reader its view: it goes on from the row it stood on, over pages the
// failed write had changed, another connection's commit made meanwhile is
// seen neither by it nor by a new statement of its connection, and a write
// then is refused as busy, until the scan is done (what sqlite3 does, run on
// its library with the same steps).
TEST(ReaderUnderWriters, AFailedWriteLeavesReadersTheirView) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE t(x INTEGER PRIMARY KEY, u INTEGER UNIQUE, pad TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
      " INSERT INTO t SELECT i, i, printf('%.150c', 'p') FROM n;";
  // Per step: the connection (0 the reader's) and the statement. The first
  // writes rows between the reader's and then fails on its last row; the
  // second fails after updating rows the reader has still to read; the
  // third is an explicit transaction rolled back.
  struct Step {
    int on;
    const char* sql;
  };
  const Step steps[] = {
      {0, "INSERT INTO t SELECT x + 1000, CASE WHEN x = 60 THEN 1 ELSE x + 1000 END, printf('%.300c', 'w')"
          " FROM t WHERE x <= 60"},
      {0, "SELECT count(*) FROM t"},
      {0, "UPDATE t SET u = CASE WHEN x = 399 THEN 1 ELSE u + 5000 END, pad = 'changed' WHERE x >= 10"},
      {0, "BEGIN"},
      {0, "DELETE FROM t WHERE x BETWEEN 20 AND 300"},
      {0, "ROLLBACK"},
      {1, "INSERT INTO t VALUES(5000, 5000, 'other')"},
      {0, "SELECT count(*) FROM t"},
      {0, "INSERT INTO t VALUES(6000, 6000, 'mine')"},
  };
  auto run_ours = [&]() {
    SchemaDb db(setup);
    std::vector<std::string> out;
    auto other = *db.db->connect();
    auto reader = prep(db, "SELECT x, pad FROM t ORDER BY x");
    out.push_back(next_row(*reader).value_or("-"));
    for (const Step& st : steps) {
      auto s = statement::prepare(st.on ? other : db.conn, st.sql);
      if (!s) {
        out.push_back("prepare error");
        continue;
      }
      std::string line;
      for (;;) {
        auto r = (*s)->step();
        if (!r) {
          line = r.error().is(TolveError::Kind::Busy) || r.error().is(TolveError::Kind::BusySnapshot) ? "busy" : "error";
          break;
        }
        if (*r == vdbe::StepResult::Row) line = (*s)->column_value(0).to_string();
        else if (*r == vdbe::StepResult::Done) break;
      }
      out.push_back(line);
      (void)(*s)->reset();
      // A row read between the steps, from pages the failed writes touched.
      out.push_back(next_row(*reader).value_or("-"));
    }
    size_t n = 0;
    int64_t sum = 0;
    while (auto row = next_row(*reader)) {
      ++n;
      sum += std::stoll(row->substr(0, row->find('|')));
    }
    EXPECT_TRUE(reader->reset());
    out.push_back("read " + std::to_string(n) + " sum " + std::to_string(sum));
    {
      auto after = statement::prepare(db.conn, "SELECT count(*) FROM t");
      out.push_back(after && (*after)->step().value_or(vdbe::StepResult::Done) == vdbe::StepResult::Row ? (*after)->column_value(0).to_string() : "-");
    }
    reader.reset();
    (void)other->close();
    other.reset();
    db.close();
    out.push_back(db.sqlite("PRAGMA integrity_check;"));
    return out;
  };
  auto run_sqlite = [&]() {
    SchemaDb db(setup, false);
    std::vector<std::string> out;
    sqlite3* c[2] = {nullptr, nullptr};
    EXPECT_EQ(sqlite3_open(db.path.c_str(), &c[0]), SQLITE_OK);
    EXPECT_EQ(sqlite3_open(db.path.c_str(), &c[1]), SQLITE_OK);
    sqlite3_stmt* reader = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c[0], "SELECT x, pad FROM t ORDER BY x", -1, &reader, nullptr), SQLITE_OK);
    auto read_one = [&]() -> std::string {
      if (sqlite3_step(reader) != SQLITE_ROW) return "-";
      return std::to_string(sqlite3_column_int64(reader, 0)) + "|" +
             reinterpret_cast<const char*>(sqlite3_column_text(reader, 1));
    };
    out.push_back(read_one());
    for (const Step& st : steps) {
      sqlite3_stmt* s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(c[st.on], st.sql, -1, &s, nullptr), SQLITE_OK);
      std::string line;
      for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) line = std::to_string(sqlite3_column_int64(s, 0));
        else if (rc == SQLITE_DONE) break;
        else {
          line = (rc & 0xff) == SQLITE_BUSY ? "busy" : "error";
          break;
        }
      }
      out.push_back(line);
      sqlite3_finalize(s);
      out.push_back(read_one());
    }
    size_t n = 0;
    int64_t sum = 0;
    while (sqlite3_step(reader) == SQLITE_ROW) {
      ++n;
      sum += sqlite3_column_int64(reader, 0);
    }
    sqlite3_finalize(reader);
    out.push_back("read " + std::to_string(n) + " sum " + std::to_string(sum));
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c[0], "SELECT count(*) FROM t", -1, &s, nullptr), SQLITE_OK);
    out.push_back(sqlite3_step(s) == SQLITE_ROW ? std::to_string(sqlite3_column_int64(s, 0)) : "-");
    sqlite3_finalize(s);
    sqlite3_close(c[0]);
    sqlite3_close(c[1]);
    out.push_back("ok");
    return out;
  };
  const auto want = run_sqlite();
  // Step i's answer is at 1 + 2i, the row read after it at 2 + 2i.
  ASSERT_EQ(want.size(), 22u);
  EXPECT_EQ(want[1], "error");   // the failed insert
  EXPECT_EQ(want[3], "400");     // its rows gone, the view unchanged
  EXPECT_EQ(want[5], "error");   // the failed update
  EXPECT_EQ(want[15], "400");    // the other connection's row unseen
  EXPECT_EQ(want[17], "busy");   // and no write over the old view
  EXPECT_EQ(want[20], "401");    // seen once the scan is done
  EXPECT_EQ(run_ours(), want);
}

}  // namespace
}  // namespace quarn_test
