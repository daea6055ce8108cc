// Prepared statements run again and again on one connection keep their
// B-tree cursors parked between runs. A parked cursor must not hide a
// reader that is awake from the writers' position saving, nor miss what the
// others wrote meanwhile: two prepared writers run in turn on one table
// (each parked while the other writes) beside a reader that is either in
// the middle of its scan or run anew each round, and everything they read
// and leave is what sqlite3 reads and leaves for the same writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_cursor_spares.h"
#include "quarn_core/vdbe/nested_statement.h"
#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

using statement::Statement;

// 600 rows over many pages, ids 1000..1599, keys in id order.
const char* kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v INT, pad TEXT);"
    "CREATE INDEX t_v ON t(v);"
    "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 1599)"
    " INSERT INTO t SELECT i, printf('k%05d', i), i % 37, printf('%.80c', 'p') FROM n;";

const char* kUpdate = "UPDATE t SET v = v + 1, pad = pad || printf('%.30c', 'x') WHERE id = ?1";
const char* kInsert = "INSERT INTO t(id, k, v, pad) VALUES(?1, printf('a%05d', ?1), ?1 % 11, printf('%.90c', 'q'))";

std::string update_sql(int64_t id) {
  return "UPDATE t SET v = v + 1, pad = pad || printf('%.30c', 'x') WHERE id = " + std::to_string(id);
}
std::string insert_sql(int64_t id) {
  return "INSERT INTO t(id, k, v, pad) VALUES(" + std::to_string(id) + ", printf('a%05d', " + std::to_string(id) +
         "), " + std::to_string(id) + " % 11, printf('%.90c', 'q'))";
}

std::unique_ptr<Statement> prep(const SchemaDb& db, const char* sql) {
  auto s = statement::prepare(db.conn, sql);
  EXPECT_TRUE(s) << sql << ": " << s.error().to_string();
  return s ? std::move(*s) : nullptr;
}

// The next row as sqlite3 prints it ("a|b"), none when the statement is done.
std::optional<std::string> next_row(Statement& s) {
  for (;;) {
    auto r = s.step();
    if (!r) {
      ADD_FAILURE() << s.sql() << ": " << r.error().to_string();
      return std::nullopt;
    }
    if (*r == vdbe::StepResult::Done) return std::nullopt;
    if (*r != vdbe::StepResult::Row) continue;
    std::string line;
    for (size_t i = 0; i < s.column_count(); ++i) {
      const Value v = s.column_value(i);
      line += (i ? "|" : "") + (v.is_null() ? std::string() : v.to_string());
    }
    return line;
  }
}

void run_once(Statement& s, int64_t param) {
  s.bind_at(1, Value::integer(param));
  while (next_row(s)) {
  }
  auto r = s.reset();
  EXPECT_TRUE(r) << r.error().to_string();
}

std::vector<std::string> all_rows(Statement& s) {
  std::vector<std::string> out;
  while (auto row = next_row(s)) out.push_back(*row);
  EXPECT_TRUE(s.reset());
  return out;
}

// A reader in the middle of its scan while the writers, woken from their
// parked cursors, split the pages it stands on: rows are written only
// behind its position (lower ids, keys sorting before 'k', rows it already
// passed), so it must read every original row once, as it was.
TEST(ParkedCursor, ReaderMidScanSurvivesWokenWriters) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* readers[] = {
      "SELECT id, v FROM t WHERE id >= 1000 ORDER BY id",
      "SELECT k, id FROM t WHERE k >= 'k' ORDER BY k",
  };
  for (const char* reader_sql : readers) {
    SCOPED_TRACE(reader_sql);
    SchemaDb ours(kSetup);
    SchemaDb ref(kSetup, false);
    ASSERT_TRUE(ours.conn);
    const auto expected = sqlite3_lines(std::string(reader_sql) + ";", ref.path);
    auto update = prep(ours, kUpdate);
    auto insert = prep(ours, kInsert);
    auto reader = prep(ours, reader_sql);
    ASSERT_TRUE(update && insert && reader);
    // Park both writers' cursors once before the reader starts.
    run_once(*update, 999);
    run_once(*insert, 1);
    std::vector<std::string> script = {update_sql(999), insert_sql(1)};
    std::vector<std::string> got;
    int64_t next_id = 2;
    while (auto row = next_row(*reader)) {
      got.push_back(*row);
      if (got.size() % 3 != 0) continue;
      // Rows the reader passed: ids 1000 .. 1000 + got.size() - 1.
      const int64_t passed = 1000 + static_cast<int64_t>(got.size()) - 1 - static_cast<int64_t>(got.size() % 7);
      run_once(*update, passed);
      script.push_back(update_sql(passed));
      for (int j = 0; j < 4; ++j, ++next_id) {
        run_once(*insert, next_id);
        script.push_back(insert_sql(next_id));
      }
    }
    EXPECT_TRUE(reader->reset());
    EXPECT_EQ(got, expected);
    update.reset();
    insert.reset();
    reader.reset();
    std::string text;
    for (const auto& s : script) text += s + ";\n";
    (void)sqlite3_output(text, ref.path);
    ours.close();
    EXPECT_EQ(dump(ours, {"t"}), dump(ref, {"t"}));
    EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
  }
}

// Writers and a reader all run to the end each round, so that each is
// parked while the others run: every round's read is sqlite3's.
TEST(ParkedCursor, AlternatingWritersAndAReaderMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours(kSetup);
  SchemaDb ref(kSetup, false);
  ASSERT_TRUE(ours.conn);
  const char* read_sql = "SELECT count(*), sum(v), sum(length(pad)), min(k), max(id) FROM t WHERE v >= 3";
  auto update = prep(ours, kUpdate);
  auto insert = prep(ours, kInsert);
  auto reader = prep(ours, read_sql);
  ASSERT_TRUE(update && insert && reader);
  std::string script;
  std::vector<std::string> got;
  for (int64_t round = 0; round < 120; ++round) {
    const int64_t target = 1000 + (round * 53) % 600;
    run_once(*update, target);
    script += update_sql(target) + ";\n";
    run_once(*insert, 100 + round);
    script += insert_sql(100 + round) + ";\n";
    for (const auto& row : all_rows(*reader)) got.push_back(row);
    script += std::string(read_sql) + ";\n";
  }
  EXPECT_EQ(got, sqlite3_lines(script, ref.path));
  update.reset();
  insert.reset();
  reader.reset();
  ours.close();
  EXPECT_EQ(dump(ours, {"t"}), dump(ref, {"t"}));
}

// A rowid-less INSERT parked between runs gives max+1 of what the table
// holds when it wakes, whatever moved the largest rowid meanwhile: another
// statement deleting the last rows or appending enough to split the
// right-most pages, a savepoint rolled back over its own insert, a
// statement that fails after appending rows (in a transaction and on its
// own), and the same insert prepared on a second connection. Every largest
// rowid on the way, and the file, are sqlite3's.
TEST(ParkedCursor, NewRowidAfterOthersMovedTheLargestMatchesSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours(kSetup);
  SchemaDb ref(kSetup, false);
  ASSERT_TRUE(ours.conn);
  auto second = ours.db->connect();
  ASSERT_TRUE(second) << second.error().to_string();
  const std::string add = "INSERT INTO t(k, v, pad) VALUES(printf('n%05d', ?1), ?1 % 13, printf('%.70c', 'n'))";
  const char* read_sql = "SELECT max(id), count(*) FROM t";
  auto here = prep(ours, add.c_str());
  auto there = statement::prepare(*second, add);
  ASSERT_TRUE(there) << there.error().to_string();
  auto reader = prep(ours, read_sql);
  ASSERT_TRUE(here && reader);
  // 'h': the parked insert here, 'c': the one on the second connection,
  // 's': a statement run once on this connection.
  std::vector<std::pair<char, std::string>> steps;
  for (int round = 0; round < 6; ++round) {
    const std::string r = std::to_string(round);
    const std::string fails = "INSERT INTO t(k, v, pad) SELECT printf('f" + r +
                              "-%d', value % 3), 1, printf('%.90c', 'f') FROM generate_series(1, 40)";
    const std::vector<std::pair<char, std::string>> round_steps = {
        {'h', ""},
        {'s', "DELETE FROM t WHERE id = (SELECT max(id) FROM t)"},
        {'h', ""},
        {'s', "DELETE FROM t WHERE id > (SELECT max(id) - 45 FROM t)"},
        {'h', ""},
        {'s', "INSERT INTO t(k, v, pad) SELECT printf('b" + r +
                  "-%d', value), value, printf('%.90c', 'b') FROM generate_series(1, 80)"},
        {'h', ""},
        {'s', "UPDATE t SET id = id + 500 WHERE id = (SELECT max(id) FROM t)"},
        {'h', ""},
        {'s', "SAVEPOINT sp"},
        {'h', ""},
        {'s', "INSERT INTO t(k, v, pad) SELECT printf('s" + r +
                  "-%d', value), value, printf('%.90c', 's') FROM generate_series(1, 60)"},
        {'h', ""},
        {'s', "ROLLBACK TO sp"},
        {'h', ""},
        {'s', "RELEASE sp"},
        {'s', fails},
        {'h', ""},
        {'s', "BEGIN"},
        {'h', ""},
        {'s', fails + " WHERE value > 2"},
        {'h', ""},
        {'s', "COMMIT"},
        {'c', ""},
        {'h', ""},
        {'s', "DELETE FROM t WHERE id = (SELECT max(id) FROM t)"},
        {'c', ""},
        {'h', ""},
    };
    steps.insert(steps.end(), round_steps.begin(), round_steps.end());
  }
  std::string script;
  std::vector<std::string> got;
  int64_t n = 0;
  for (const auto& [kind, sql] : steps) {
    if (kind == 's') {
      // The failing statements fail in both, with the same kind of error.
      if (auto r = statement::execute(ours.conn, sql); !r) got.push_back("error: " + error_kind(r.error().to_string()));
      script += sql + ";\n";
    } else {
      ++n;
      run_once(kind == 'h' ? *here : **there, n);
      script += "INSERT INTO t(k, v, pad) VALUES(printf('n%05d', " + std::to_string(n) + "), " + std::to_string(n) +
                " % 13, printf('%.70c', 'n'));\n";
    }
    for (const auto& row : all_rows(*reader)) got.push_back(row);
    script += std::string(read_sql) + ";\n";
  }
  std::vector<std::string> want;
  for (const auto& line : sqlite3_lines(script, ref.path))
    want.push_back(line.find(" error near line ") != std::string::npos ? "error: " + error_kind(line) : line);
  EXPECT_EQ(got, want);
  here.reset();
  there->reset();
  reader.reset();
  (void)(*second)->close();
  second->reset();
  ours.close();
  EXPECT_EQ(dump(ours, {"t"}), dump(ref, {"t"}));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// A prepared INSERT run once per row whose index keys rise puts each entry
// after the one its last run wrote, its parked cursor taking back the path
// to the end, while that entry is still the last: its cursor is told
// nothing of what ran in between. Here other statements write above its
// next keys, delete the last entries, append enough to split the right-most
// leaves, roll a savepoint back over its entries, and a second connection
// runs the same insert; keys equal to the last (a unique one refused, a
// plain one going after by rowid) come in between. Every refusal, row and
// index order is sqlite3's.
TEST(ParkedCursor, RisingIndexKeysAfterOthersWroteMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* setup =
      "CREATE TABLE l(id INTEGER PRIMARY KEY, ts INT, s TEXT);"
      "CREATE INDEX l_ts ON l(ts); CREATE UNIQUE INDEX l_s ON l(s);";
  SchemaDb ours(setup);
  SchemaDb ref(setup, false);
  ASSERT_TRUE(ours.conn);
  auto second = ours.db->connect();
  ASSERT_TRUE(second) << second.error().to_string();
  const char* add = "INSERT INTO l(ts, s) VALUES(?1, ?2)";
  auto here = prep(ours, add);
  auto there = statement::prepare(*second, add);
  ASSERT_TRUE(here && there);
  std::string script;
  std::vector<std::string> got;
  auto note = [&](const std::string& sql, Result<void> r) {
    if (!r) got.push_back("error: " + error_kind(r.error().to_string()));
    script += sql + ";\n";
  };
  int64_t ts = 0;
  // The insert with ts and s given; by default the next ts and its own s.
  auto insert = [&](Statement& st, int64_t at, const std::string& s) {
    st.bind_at(1, Value::integer(at));
    st.bind_at(2, Value::text(s));
    Result<void> r;
    for (;;) {
      auto step = st.step();
      if (!step) {
        r = Err(std::move(step).error());
        break;
      }
      if (*step == vdbe::StepResult::Done) break;
    }
    EXPECT_TRUE(st.reset());
    note("INSERT INTO l(ts, s) VALUES(" + std::to_string(at) + ", '" + s + "')", std::move(r));
  };
  auto rising = [&](Statement& st, int n) {
    for (int i = 0; i < n; ++i, ++ts) insert(st, ts, "s" + std::to_string(1000000 + ts));
  };
  auto other = [&](const std::string& sql) {
    auto r = statement::execute(ours.conn, sql);
    note(sql, r ? Result<void>() : Result<void>(Err(std::move(r).error())));
  };
  for (int round = 0; round < 5; ++round) {
    const std::string r = std::to_string(round);
    rising(*here, 150);
    other("DELETE FROM l WHERE id > (SELECT max(id) - 20 FROM l)");
    rising(*here, 10);
    // Above the next keys in both indexes: those go below, by a seek.
    other("INSERT INTO l(ts, s) VALUES(" + std::to_string(ts + 5) + ", 'x" + r + "')");
    rising(*here, 10);
    other("INSERT INTO l(ts, s) SELECT " + std::to_string(ts) + " + value, printf('t" + r +
          "-%04d', value) FROM generate_series(1, 300)");
    ts += 301;
    rising(*here, 10);
    // Equal to the last entry: refused by the unique index, after it by
    // rowid in the plain one.
    insert(*here, ts - 1, "s" + std::to_string(1000000 + ts - 1));
    insert(*here, ts - 1, "e" + r);
    rising(*here, 5);
    other("SAVEPOINT sp");
    rising(*here, 40);
    other("ROLLBACK TO sp");
    other("RELEASE sp");
    rising(*here, 5);
    rising(**there, 20);
    rising(*here, 20);
  }
  here.reset();
  there->reset();
  (void)(*second)->close();
  second->reset();
  ours.close();
  std::vector<std::string> want;
  for (const auto& line : sqlite3_lines(script, ref.path))
    if (line.find(" error near line ") != std::string::npos) want.push_back("error: " + error_kind(line));
  EXPECT_EQ(got, want);
  EXPECT_EQ(dump(ours, {"l"}), dump(ref, {"l"}));
  const std::string walk =
      "PRAGMA integrity_check; SELECT group_concat(ts || ':' || id) FROM l INDEXED BY l_ts WHERE ts IS NOT NULL;"
      "SELECT group_concat(s || ':' || id) FROM l INDEXED BY l_s WHERE s IS NOT NULL;";
  EXPECT_EQ(ours.sqlite(walk), ref.sqlite(walk));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// A parked cursor serves only the program that parked it. An index
// dropped and made again over other keys takes the page the old one
// freed: a cursor left over from before would fit it by tree and page size
// and write the new entries in the old key order. The statement is
// compiled anew instead, and the index reads as sqlite3's.
TEST(ParkedCursor, AnIndexMadeAgainInItsOldPageGetsACursorOfItsOwnKeys) {
  if (!have_sqlite3()) GTEST_SKIP();
  // Small enough for the index to be its root page alone.
  const char* setup = "CREATE TABLE u(id INTEGER PRIMARY KEY, k TEXT, v INT); CREATE INDEX u_i ON u(v);";
  SchemaDb ours(setup);
  SchemaDb ref(setup, false);
  ASSERT_TRUE(ours.conn);
  const char* insert_u = "INSERT INTO u(k, v) VALUES (printf('k%03d', ?1), (?1 * 7) % 5)";
  auto insert = prep(ours, insert_u);
  const char* root_sql = "SELECT rootpage FROM sqlite_schema WHERE name = 'u_i'";
  auto root = prep(ours, root_sql);
  ASSERT_TRUE(insert && root);
  std::string script;
  auto add = [&](int64_t i) {
    run_once(*insert, i);
    script += "INSERT INTO u(k, v) VALUES (printf('k%03d', " + std::to_string(i) + "), (" + std::to_string(i) +
              " * 7) % 5);\n";
  };
  for (int64_t i = 1; i <= 3; ++i) add(i);
  const auto page_before = all_rows(*root);
  for (const char* sql : {"DROP INDEX u_i", "CREATE INDEX u_i ON u(k DESC, v)"}) {
    auto ddl = prep(ours, sql);
    ASSERT_TRUE(ddl);
    (void)all_rows(*ddl);
    script += std::string(sql) + ";\n";
  }
  root = prep(ours, root_sql);
  ASSERT_TRUE(root);
  ASSERT_EQ(all_rows(*root), page_before) << "the new index is meant to take the old one's page";
  for (int64_t i = 4; i <= 300; ++i) add(i);
  insert.reset();
  root.reset();
  ours.close();
  (void)ref.sqlite(script);
  const std::string check =
      "PRAGMA integrity_check; SELECT count(*), group_concat(k) FROM (SELECT k FROM u INDEXED BY u_i WHERE k > 'k1' "
      "ORDER BY k DESC);";
  EXPECT_EQ(ours.sqlite(check), ref.sqlite(check));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}


// Readers prepared once and run again and again take back the cursors
// their last run parked, by the short road while the connection reads
// plain files. Whatever changed in between must show: rows another
// connection wrote (splitting the pages under the parked paths), rows
// this connection rewrote, and the file rebuilt by VACUUM, the pages below
// each root laid out anew, so that a path kept from before would lead to
// pages that now hold something else. Each read is the one sqlite3 gives
// for the same writes then.
TEST(ParkedCursor, ReadersRunAgainSeeOtherWritesAndAVacuum) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours(kSetup, false);
  SchemaDb ref(kSetup, false);
  DatabaseOptions opts;
  opts.enable_vacuum = 1;
  auto d = db_test::open_path(ours.path, OpenFlags::Create(), opts);
  ASSERT_TRUE(d) << d.error().to_string();
  ours.db = *d;
  ours.conn = *ours.db->connect();
  ASSERT_TRUE(ours.conn);
  auto other = ours.db->connect();
  ASSERT_TRUE(other);
  struct Reader {
    const char* sql;
    int64_t (*key)(int64_t);
    std::unique_ptr<Statement> stmt;
  };
  std::vector<Reader> readers;
  readers.push_back({"SELECT id, k, v FROM t WHERE id = ?1", [](int64_t i) { return i; }, nullptr});
  readers.push_back({"SELECT id FROM t WHERE v = ?1 ORDER BY id", [](int64_t i) { return i % 37; }, nullptr});
  readers.push_back({"SELECT a.id, b.id FROM t a JOIN t b ON b.v = a.v WHERE a.id BETWEEN ?1 AND ?1 + 3 "
                     "ORDER BY a.id, b.id",
                     [](int64_t i) { return i; }, nullptr});
  for (auto& r : readers) {
    r.stmt = prep(ours, r.sql);
    ASSERT_TRUE(r.stmt);
  }
  const int64_t keys[] = {999, 1000, 1001, 1297, 1599, 1600, 1601, 2350, 2999, 3001};
  auto check = [&](const std::string& when) {
    for (auto& r : readers) {
      for (const int64_t k : keys) {
        r.stmt->bind_at(1, Value::integer(r.key(k)));
        std::string got;
        for (const auto& row : all_rows(*r.stmt)) got += (got.empty() ? "" : "\n") + row;
        std::string sql = r.sql;
        for (size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, std::to_string(r.key(k)));
        EXPECT_EQ(got, ref.sqlite(sql + ";")) << when << ": " << sql;
      }
    }
  };
  check("at first");
  for (const char* sql :
       {"INSERT INTO t SELECT id + 1000, printf('n%05d', id), id % 29, printf('%.200c', 'w') FROM t WHERE id < 1600",
        "UPDATE t SET v = v + 3 WHERE id % 5 = 0", "DELETE FROM t WHERE id BETWEEN 1100 AND 1180"}) {
    auto r = statement::execute(*other, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    (void)ref.sqlite(std::string(sql) + ";");
  }
  check("after another connection's writes");
  for (const char* sql : {"UPDATE t SET v = v * 2 WHERE id % 3 = 0", "DELETE FROM t WHERE id > 2900"}) {
    auto r = statement::execute(ours.conn, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    (void)ref.sqlite(std::string(sql) + ";");
  }
  check("after this connection's writes");
  (void)(*other)->close();
  other->reset();
  const std::string roots = "SELECT group_concat(rootpage) FROM sqlite_schema;";
  auto vacuum = statement::execute(ours.conn, "VACUUM");
  ASSERT_TRUE(vacuum) << vacuum.error().to_string();
  (void)ref.sqlite("VACUUM;");
  check("after VACUUM");
  for (auto& r : readers) r.stmt.reset();
  ours.close();
  d->reset();
  EXPECT_EQ(ours.sqlite(roots + "PRAGMA integrity_check;"), ref.sqlite(roots) + "\nok");
}

// Readers that ran to their end and wait for their reset hold no B-tree
// cursor: the end parks them (no page pinned, no position kept), as sqlite3
// closes its cursors when a statement halts; a sorter stays to the reset. Writes made while they
// wait, on this connection and on another, split the pages under the
// parked paths; reset and run again, each reader takes its cursors back
// and reads what sqlite3 reads after the same writes.
TEST(ParkedCursor, ReadersAtTheirEndHoldNoCursorUntilTheirReset) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours(kSetup);
  SchemaDb ref(kSetup, false);
  auto other = ours.db->connect();
  ASSERT_TRUE(other);
  struct Reader {
    const char* sql;
    int64_t key;
    std::unique_ptr<Statement> stmt;
  };
  std::vector<Reader> readers;
  readers.push_back({"SELECT id, k, v FROM t WHERE id = ?1", 1297, nullptr});
  readers.push_back({"SELECT id FROM t WHERE v = ?1 ORDER BY id", 11, nullptr});
  readers.push_back({"SELECT a.id, b.id FROM t a JOIN t b ON b.v = a.v WHERE a.id BETWEEN ?1 AND ?1 + 2 "
                     "ORDER BY a.id, b.id",
                     1500, nullptr});
  auto expected = [&](const Reader& r) {
    std::string sql = r.sql;
    for (size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, std::to_string(r.key));
    return ref.sqlite(sql + ";");
  };
  // Runs `r` to its end and leaves it there, unreset.
  auto run_to_end = [&](Reader& r, const std::string& when) {
    r.stmt->bind_at(1, Value::integer(r.key));
    std::string got;
    while (auto row = next_row(*r.stmt)) got += (got.empty() ? "" : "\n") + *row;
    EXPECT_EQ(got, expected(r)) << when << ": " << r.sql;
    size_t open = 0, parked = 0;
    for (auto& c : r.stmt->state().cursors) open += c.has_value() && c->btree_if() != nullptr;
    for (const uint64_t t : r.stmt->state().parked_spares) parked += t != 0;
    EXPECT_EQ(open, 0u) << when << ": " << r.sql;
    EXPECT_GE(parked, 1u) << when << ": " << r.sql;
  };
  for (auto& r : readers) {
    r.stmt = prep(ours, r.sql);
    ASSERT_TRUE(r.stmt);
    run_to_end(r, "at first");
  }
  for (const char* sql :
       {"INSERT INTO t SELECT id + 1000, printf('n%05d', id), id % 29, printf('%.200c', 'w') FROM t WHERE id < 1600",
        "DELETE FROM t WHERE id BETWEEN 1290 AND 1296"}) {
    auto r = statement::execute(*other, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    (void)ref.sqlite(std::string(sql) + ";");
  }
  for (const char* sql : {"UPDATE t SET v = 11 WHERE id % 7 = 0", "UPDATE t SET pad = pad || pad WHERE id > 1400"}) {
    auto r = statement::execute(ours.conn, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    (void)ref.sqlite(std::string(sql) + ";");
  }
  for (auto& r : readers) {
    ASSERT_TRUE(r.stmt->reset());
    run_to_end(r, "after the writes");
    ASSERT_TRUE(r.stmt->reset());
  }
  for (auto& r : readers) r.stmt.reset();
  (void)(*other)->close();
}

// An upsert and a read that open the same table from several subqueries,
// each run again with new text bound, while the table is dropped and made
// again between runs (with its columns swapped, over the pages the old one
// freed): the cursors kept from a run must serve only that tree,
// and each run must read the text bound for it. Every read and the table
// left are sqlite3's.
TEST(ParkedCursor, SubqueriesRunAgainAcrossATableMadeAgainReadAsSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  const char* rowid_table = "CREATE TABLE a(k TEXT PRIMARY KEY, n INT)";
  const char* swapped_table = "CREATE TABLE a(n INT, k TEXT PRIMARY KEY)";
  SchemaDb ours(std::string(rowid_table) + ";");
  SchemaDb ref(std::string(rowid_table) + ";", false);
  ASSERT_TRUE(ours.conn);
  const char* upsert_sql = "INSERT OR REPLACE INTO a(k, n) VALUES(?1, COALESCE((SELECT n FROM a WHERE k = ?1), 0) + 1)";
  const char* read_sql = "SELECT (SELECT n FROM a WHERE k = ?1), (SELECT group_concat(k, ',') FROM a WHERE k <= ?1)";
  auto upsert = prep(ours, upsert_sql);
  auto read = prep(ours, read_sql);
  ASSERT_TRUE(upsert && read);
  auto bind_sql = [](const char* sql, const std::string& key) {
    std::string out;
    for (const char* c = sql; *c; ++c) out += c[0] == '?' && c[1] == '1' ? (++c, "'" + key + "'") : std::string(1, *c);
    return out + ";\n";
  };
  std::string script;
  std::vector<std::string> got;
  for (int round = 0; round < 24; ++round) {
    if (round == 8 || round == 16) {
      for (const char* ddl : {"DROP TABLE a", round == 8 ? swapped_table : rowid_table}) {
        auto d = prep(ours, ddl);
        ASSERT_TRUE(d);
        (void)all_rows(*d);
        script += std::string(ddl) + ";\n";
      }
    }
    // Keys come back (an update of the row), and long ones follow short
    // ones in the same bind.
    const std::string key = "k" + std::string(static_cast<size_t>(round % 3) * 13, 'x') + std::to_string(round % 2);
    upsert->bind_at(1, Value::text(key));
    (void)all_rows(*upsert);
    script += bind_sql(upsert_sql, key);
    read->bind_at(1, Value::text(key));
    for (auto& row : all_rows(*read)) got.push_back(row);
    script += bind_sql(read_sql, key);
  }
  upsert.reset();
  read.reset();
  ours.close();
  std::string want = ref.sqlite(script);
  std::string mine;
  for (const auto& row : got) mine += (mine.empty() ? "" : "\n") + row;
  EXPECT_EQ(mine, want);
  const std::string check = "PRAGMA integrity_check; SELECT k, n FROM a ORDER BY k;";
  EXPECT_EQ(ours.sqlite(check), ref.sqlite(check));
}

// An UPDATE by a unique key finds the row through the index and closes the
// index's cursor before it writes the table; the close parks it, and the
// next run takes it back. Between runs the index changes under the parked
// path: inserts of neighbouring keys split its pages, the row found last
// time is deleted and made again, and another connection writes. Every
// run changes the rows sqlite3 changes.
TEST(ParkedCursor, ACursorClosedMidRunIsTakenBackByTheNextRun) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours(kSetup);
  SchemaDb ref(kSetup, false);
  ASSERT_TRUE(ours.conn);
  auto other = ours.db->connect();
  ASSERT_TRUE(other);
  auto update = prep(ours, "UPDATE t SET pad = printf('%.40c', 'u') || ?2 WHERE k = ?1");
  auto insert = prep(ours, kInsert);
  ASSERT_TRUE(update && insert);
  std::string script;
  auto run_update = [&](const std::string& key, int64_t n) {
    update->bind_at(1, Value::text(key));
    update->bind_at(2, Value::integer(n));
    while (next_row(*update)) {
    }
    ASSERT_TRUE(update->reset());
    script += "UPDATE t SET pad = printf('%.40c', 'u') || " + std::to_string(n) + " WHERE k = '" + key + "';\n";
  };
  auto run_sql = [&](const std::shared_ptr<Connection>& conn, const std::string& sql) {
    auto r = statement::execute(conn, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    script += sql + ";\n";
  };
  int64_t next_id = 1;
  for (int64_t round = 0; round < 90; ++round) {
    const int64_t id = 1000 + (round * 41) % 600;
    char key[16];
    std::snprintf(key, sizeof key, "k%05lld", static_cast<long long>(id));
    run_update(key, round);
    // Keys 'a0000n' sort before every 'k' key: they fill and split the
    // index's first pages.
    for (int j = 0; j < 5; ++j, ++next_id) {
      run_once(*insert, next_id);
      script += insert_sql(next_id) + ";\n";
    }
    if (round % 3 == 0) {
      run_sql(ours.conn, "DELETE FROM t WHERE id = " + std::to_string(id));
      run_update(key, round);  // finds nothing
      run_sql(*other, "INSERT INTO t(id, k, v, pad) VALUES(" + std::to_string(id) + ", '" + key + "', 7, 'again')");
    }
    run_update(key, round + 1000);
  }
  update.reset();
  insert.reset();
  (void)(*other)->close();
  other->reset();
  (void)ref.sqlite(script);
  ours.close();
  EXPECT_EQ(dump(ours, {"t"}), dump(ref, {"t"}));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// A trigger's statements are kept from row to row of the statement that
// fires them, and each trigger run parks its B-tree cursors as it ends:
// the next row's writes to the same trees (the firing INSERT's own, and
// the trigger's next run) have no awake cursor of a finished run to tell.
// A prepared INSERT of many rows fires a trigger that reads and rewrites
// the row just written and logs a count read through the table's index; a
// second prepared statement, finished between the INSERT's runs, rewrites
// many rows of the same table each round and runs again. After each run
// the trigger's kept statements hold no open B-tree cursor, and every read
// and the tables left are sqlite3's.
TEST(ParkedCursor, TriggerRunsParkTheirCursorsAsTheyEnd) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup = std::string(kSetup) +
                            "CREATE TABLE log(id INTEGER PRIMARY KEY, tid INT, n INT);"
                            "CREATE TRIGGER t_touch AFTER INSERT ON t BEGIN"
                            " UPDATE t SET v = v + (SELECT count(*) FROM log) % 5 WHERE id = new.id;"
                            " INSERT INTO log(tid, n) VALUES(new.id, (SELECT count(*) FROM t WHERE v = new.v));"
                            " END;";
  SchemaDb ours(setup.c_str());
  SchemaDb ref(setup.c_str(), false);
  ASSERT_TRUE(ours.conn);
  const char* fill =
      "INSERT INTO t(id, k, v, pad) SELECT ?1 + value, printf('f%06d', ?1 + value), value % 13,"
      " printf('%.60c', 'f') FROM generate_series(1, 150)";
  const char* rewrite = "UPDATE t SET v = v + 1, pad = pad || 'r' WHERE v = ?1";
  const char* read_sql = "SELECT count(*), sum(v), sum(length(pad)), max(k) FROM t WHERE v >= ?1";
  auto inserter = prep(ours, fill);
  auto rewriter = prep(ours, rewrite);
  auto reader = prep(ours, read_sql);
  ASSERT_TRUE(inserter && rewriter && reader);
  auto with = [](std::string sql, int64_t n) {
    for (size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, std::to_string(n));
    return sql + ";\n";
  };
  std::string script;
  std::vector<std::string> got;
  for (int64_t round = 0; round < 8; ++round) {
    const int64_t base = 10000 + round * 1000;
    inserter->bind_at(1, Value::integer(base));
    EXPECT_FALSE(next_row(*inserter));
    script += with(fill, base);
    // At its end, before its reset: the trigger's last run ended long ago.
    size_t kept = 0, open = 0;
    for (auto& [pc, nested] : inserter->state().extras().subprogram_statements) {
      if (!nested) continue;
      ++kept;
      for (auto& c : nested->state->cursors) open += c.has_value() && c->btree_if() != nullptr;
    }
    EXPECT_GE(kept, 1u) << "round " << round;
    EXPECT_EQ(open, 0u) << "round " << round;
    ASSERT_TRUE(inserter->reset());
    run_once(*rewriter, round % 13);
    script += with(rewrite, round % 13);
    reader->bind_at(1, Value::integer(round % 7));
    for (const auto& row : all_rows(*reader)) got.push_back(row);
    script += with(read_sql, round % 7);
  }
  EXPECT_EQ(got, sqlite3_lines(script, ref.path));
  inserter.reset();
  rewriter.reset();
  reader.reset();
  ours.close();
  EXPECT_EQ(dump(ours, {"t", "log"}), dump(ref, {"t", "log"}));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// A subquery that reads no row of its statement runs once a run and then
// closes the cursors it read with: the rest of the run (a scan going on
// past its first row, an upsert's own writes) keeps no cursor of it awake
// on those trees. A reader whose filter is such a subquery over `log`
// holds no cursor on log from its first row on, while a prepared INSERT of
// many log rows runs between its rows; an upsert whose values read the row
// it replaces through two subqueries runs again and again beside a writer
// of many rows of the same table. Every read, each run again after the
// writes, and the tables left are sqlite3's.
TEST(ParkedCursor, SubqueriesRunOnceCloseTheirCursorsAsTheyEnd) {
  if (!have_sqlite3()) GTEST_SKIP();
  const std::string setup = std::string(kSetup) +
                            "CREATE TABLE log(id INTEGER PRIMARY KEY, tid INT, n INT);"
                            "INSERT INTO log(tid, n) SELECT id, id % 29 FROM t WHERE id % 5 = 0;";
  SchemaDb ours(setup.c_str());
  SchemaDb ref(setup.c_str(), false);
  ASSERT_TRUE(ours.conn);
  auto root_of_log = prep(ours, "SELECT rootpage FROM sqlite_schema WHERE name = 'log'");
  ASSERT_TRUE(root_of_log);
  const auto log_root_text = next_row(*root_of_log);
  ASSERT_TRUE(log_root_text);
  const int64_t log_root = std::stoll(*log_root_text);
  root_of_log.reset();
  const char* read_sql = "SELECT id, v FROM t WHERE v = (SELECT max(n) FROM log WHERE n < ?1) % 37 ORDER BY id";
  const char* add_log = "INSERT INTO log(tid, n) SELECT ?1 + value, (?1 + value) % 31 FROM generate_series(1, 200)";
  const char* upsert =
      "INSERT OR REPLACE INTO t(id, k, v, pad) VALUES(?1, printf('k%05d', ?1),"
      " COALESCE((SELECT v FROM t WHERE k = printf('k%05d', ?1)), 0) + 1,"
      " COALESCE((SELECT pad FROM t WHERE k = printf('k%05d', ?1)), 'new') || 'u')";
  const char* rewrite = "UPDATE t SET v = v + 1, pad = pad || 'r' WHERE v = ?1";
  auto reader = prep(ours, read_sql);
  auto adder = prep(ours, add_log);
  auto upserter = prep(ours, upsert);
  auto rewriter = prep(ours, rewrite);
  ASSERT_TRUE(reader && adder && upserter && rewriter);
  auto with = [](std::string sql, int64_t n) {
    for (size_t at; (at = sql.find("?1")) != std::string::npos;) sql.replace(at, 2, std::to_string(n));
    return sql + ";\n";
  };
  std::string script;
  std::vector<std::string> got;
  for (int64_t round = 0; round < 6; ++round) {
    const int64_t bound = 10 + round * 3;
    reader->bind_at(1, Value::integer(bound));
    script += with(read_sql, bound);
    for (int64_t row = 0; auto line = next_row(*reader); ++row) {
      got.push_back(*line);
      size_t on_log = 0;
      for (auto& c : reader->state().cursors)
        on_log += c.has_value() && c->btree_if() && c->btree_if()->root_page() == log_root;
      EXPECT_EQ(on_log, 0u) << "round " << round << ", row " << row;
      if (row == 2) {
        const int64_t base = 100000 + round * 1000;
        run_once(*adder, base);
        script += with(add_log, base);
      }
    }
    ASSERT_TRUE(reader->reset());
    for (int64_t j = 0; j < 40; ++j) {
      const int64_t id = j % 8 == 0 ? 5000 + round * 40 + j : 1000 + (round * 97 + j * 13) % 600;
      run_once(*upserter, id);
      script += with(upsert, id);
      if (j % 10 == 9) {
        run_once(*rewriter, (round + j) % 37);
        script += with(rewrite, (round + j) % 37);
      }
    }
  }
  EXPECT_EQ(got, sqlite3_lines(script, ref.path));
  reader.reset();
  adder.reset();
  upserter.reset();
  rewriter.reset();
  ours.close();
  EXPECT_EQ(dump(ours, {"t", "log"}), dump(ref, {"t", "log"}));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// The cursors parked at the end of a run go to the connection's spares,
// which any statement of the connection opens from and which hold fewer
// cursors than a round here has trees: 20 tables with an index each,
// written and read by statements kept prepared, in an order that changes
// every round, beside statements prepared for one run and dropped. The
// spares are full from the first round on: opens take cursors other
// statements parked over the same tree, or the oldest spare built over
// another tree (a table's over an index, a writer's over a reader's), and
// statements find their own cursors gone. Every read and the files are
// sqlite3's.
TEST(ParkedCursor, SparesSharedByMoreTreesThanTheyHoldMatchSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  constexpr int kTables = 20;
  static_assert(2 * kTables > static_cast<int>(storage::BTreeCursorSpares::kCapacity));
  std::string setup;
  std::vector<std::string> tables;
  for (int t = 0; t < kTables; ++t) {
    const std::string n = "s" + std::to_string(t);
    tables.push_back(n);
    setup += "CREATE TABLE " + n + "(id INTEGER PRIMARY KEY, k TEXT, v INT); CREATE INDEX " + n + "_k ON " + n +
             "(k);";
  }
  SchemaDb ours(setup);
  SchemaDb ref(setup, false);
  ASSERT_TRUE(ours.conn);
  auto sql = [](const char* shape, const std::string& table) {
    std::string out = shape;
    for (size_t at; (at = out.find("$T")) != std::string::npos;) out.replace(at, 2, table);
    return out;
  };
  auto with = [](std::string text, int64_t p) {
    for (size_t at; (at = text.find("?1")) != std::string::npos;) text.replace(at, 2, std::to_string(p));
    return text + ";\n";
  };
  const char* kShapes[] = {
      "INSERT INTO $T(id, k, v) VALUES(?1, printf('k%05d', ?1 * 7 % 1000), ?1)",
      "UPDATE $T SET k = printf('u%05d', ?1), v = v + 1 WHERE id = ?1 - 3",
      "SELECT count(*), min(k), max(k), sum(v) FROM $T WHERE k >= 'k00400' AND id <> ?1",
  };
  std::vector<std::vector<std::unique_ptr<Statement>>> kept(kTables);
  for (int t = 0; t < kTables; ++t)
    for (const char* shape : kShapes) kept[t].push_back(prep(ours, sql(shape, tables[t]).c_str()));
  std::string script;
  std::vector<std::string> got;
  for (int64_t round = 0; round < 30; ++round) {
    for (int j = 0; j < kTables; ++j) {
      const int t = static_cast<int>((j * 7 + round * 3) % kTables);
      const int64_t id = round * 100 + t;
      for (size_t k = 0; k < kept[t].size(); ++k) {
        Statement& st = *kept[t][k];
        st.bind_at(1, Value::integer(id));
        while (auto row = next_row(st)) got.push_back(*row);
        ASSERT_TRUE(st.reset());
        script += with(sql(kShapes[k], tables[t]), id);
      }
      if (j % 5 == 0) {
        // Prepared for one run and dropped: it takes what the others parked.
        const std::string once = sql("SELECT k, v FROM $T WHERE k BETWEEN 'k00100' AND 'k00300' ORDER BY k LIMIT 3",
                                     tables[(t + 1) % kTables]);
        auto st = prep(ours, once.c_str());
        ASSERT_TRUE(st);
        for (const auto& row : all_rows(*st)) got.push_back(row);
        script += once + ";\n";
      }
    }
    EXPECT_LE(ours.conn->cursor_spares().size(), storage::BTreeCursorSpares::kCapacity);
  }
  EXPECT_EQ(got, sqlite3_lines(script, ref.path));
  kept.clear();
  ours.close();
  EXPECT_EQ(dump(ours, tables), dump(ref, tables));
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// Many statements of one text, more than the spares have room for, each
// run once and then again in turn, with a writer between them. A first
// run takes the newest spare over its tree, whoever gave it, so the
// statements run once hold only the cursors of one run (where each
// reader's cursors used to fill the list); run again, a reader whose
// cursor another took makes its own, and every row read is sqlite3's.
TEST(ParkedCursor, StatementsOverOneTreeShareItsSpares) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb ours(kSetup);
  SchemaDb ref(kSetup, false);
  ASSERT_TRUE(ours.conn);
  const char* kReader = "SELECT id, v FROM t WHERE k = printf('k%05d', ?1)";
  constexpr size_t kReaders = storage::BTreeCursorSpares::kCapacity + 8;
  std::vector<std::unique_ptr<Statement>> readers;
  for (size_t i = 0; i < kReaders; ++i) readers.push_back(prep(ours, kReader));
  auto update = prep(ours, kUpdate);
  ASSERT_TRUE(update);
  std::string script;
  std::vector<std::string> got;
  for (int64_t round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kReaders; ++i) {
      const int64_t id = 1000 + static_cast<int64_t>((i * 13 + static_cast<size_t>(round) * 7) % 600);
      ASSERT_TRUE(readers[i]);
      readers[i]->bind_at(1, Value::integer(id));
      for (const auto& row : all_rows(*readers[i])) got.push_back(row);
      script += "SELECT id, v FROM t WHERE k = printf('k%05d', " + std::to_string(id) + ");\n";
      if (i % 8 == 0) {
        run_once(*update, id);
        script += update_sql(id) + ";\n";
      }
    }
    // After the first runs, the reader's two cursors and the writer's
    // (seven in all): a few, not a list full of the readers' own.
    const size_t held = ours.conn->cursor_spares().size();
    if (round == 0) {
      EXPECT_LE(held, 8u);
    }
    EXPECT_LE(held, storage::BTreeCursorSpares::kCapacity);
  }
  EXPECT_EQ(got, sqlite3_lines(script, ref.path));
  // Statements that go leave their cursors for the next, within the bound.
  readers.clear();
  update.reset();
  EXPECT_LE(ours.conn->cursor_spares().size(), storage::BTreeCursorSpares::kCapacity);
  ours.close();
  EXPECT_EQ(ours.sqlite("PRAGMA integrity_check;"), "ok");
}

// A statement kept for many runs beside statements made for one call each
// over the same tree (the memory store's way): each one-call statement takes
// the kept one's parked cursor and gives it back when it goes, so the kept
// one finds a cursor on its next run instead of making a new one, and the
// connection holds one cursor throughout.
TEST(ParkedCursor, StatementsMadeForOneCallGiveBackTheCursorTheyTook) {
  SchemaDb ours(kSetup);
  ASSERT_TRUE(ours.conn);
  const char* kRead = "SELECT v FROM t WHERE id = ?1";
  auto kept = prep(ours, kRead);
  ASSERT_TRUE(kept);
  std::vector<std::string> first;
  for (int64_t call = 0; call < 4; ++call) {
    kept->bind_at(1, Value::integer(1000 + call));
    const auto rows = all_rows(*kept);
    EXPECT_EQ(ours.conn->cursor_spares().size(), 1u) << call;
    {
      auto once = prep(ours, kRead);
      ASSERT_TRUE(once);
      once->bind_at(1, Value::integer(1000 + call));
      EXPECT_EQ(all_rows(*once), rows) << call;
      EXPECT_EQ(ours.conn->cursor_spares().size(), 1u) << call;
    }
    EXPECT_EQ(ours.conn->cursor_spares().size(), 1u) << call;
  }
  kept.reset();
  EXPECT_EQ(ours.conn->cursor_spares().size(), 1u);
}

// Statements that outlive their connection's close: the close frees the
// spares, and a statement parked since (its tickets name nothing now),
// reset, stepped again or dropped afterwards frees what it holds and reads
// no cursor that is gone.
TEST(ParkedCursor, StatementsOutlivingTheCloseOfTheirConnection) {
  SchemaDb ours(kSetup);
  ASSERT_TRUE(ours.conn);
  auto reader = prep(ours, "SELECT id, k FROM t WHERE k = ?1");
  auto writer = prep(ours, kUpdate);
  auto unfinished = prep(ours, "SELECT id FROM t WHERE v = ?1");
  ASSERT_TRUE(reader && writer && unfinished);
  run_once(*reader, 0);
  run_once(*writer, 1100);
  unfinished->bind_at(1, Value::integer(3));
  ASSERT_TRUE(next_row(*unfinished));
  EXPECT_GE(ours.conn->cursor_spares().size(), 2u);
  // A read is still open: whatever the close says of it, the spares go.
  (void)ours.conn->close();
  EXPECT_EQ(ours.conn->cursor_spares().size(), 0u);
  for (Statement* st : {reader.get(), writer.get(), unfinished.get()}) {
    (void)st->reset();
    (void)st->step();
    (void)st->reset();
    EXPECT_EQ(ours.conn->cursor_spares().size(), 0u) << st->sql();
  }
  reader.reset();
  writer.reset();
  unfinished.reset();
}

}  // namespace
}  // namespace quarn_test
