// ATTACH and DETACH through SQL: files the sqlite3 command made are joined
// and aggregated across databases with sqlite3's results, and every refusal
// of the connection's attach and detach has its text.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../storage/btree_test_harness.h"
#include "quarn_core/connection.h"
#include "../sql_harness.h"

namespace quarn_test {
namespace {

// Options with ATTACH switched on. A connection opened without them refuses both ATTACH and
// DETACH, which the `plain` connection below relies on.
DatabaseOptions with_attach() {
  DatabaseOptions o;
  o.enable_attach = 1;
  return o;
}

// Renders the listing as "index:name " per database. The space after the last entry stays, so
// expected strings end in one too, as in "0:main 2:aux ".
std::string databases(const Connection& c) {
  std::string out;
  for (const auto& d : c.list_all_databases()) out += std::to_string(d.index) + ":" + d.name + " ";
  return out;
}

// Runs each query here and in sqlite3 over the same rows, with the same alias on both sides, so
// the query text needs no change between them.
TEST(Attach, JoinsAcrossFilesAsSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string aux = dir / "aux.db";
  db_test::sqlite(aux, "CREATE TABLE u(k INTEGER PRIMARY KEY, label TEXT); INSERT INTO u VALUES (1,'one'),(2,'two'),(4,'four');");
  const std::string setup = "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v REAL);"
                            "INSERT INTO t VALUES (1,1,1.5),(2,2,2.5),(3,2,3.0),(4,3,4.0);";
  // sqlite3 reads its own copy: this connection holds the file's lock.
  const std::string copy = dir / "aux_copy.db";
  std::filesystem::copy_file(aux, copy);
  SqlDb db(setup, with_attach());
  ASSERT_EQ(db.error("ATTACH '" + aux + "' AS Aux"), "");
  // ATTACH is put in front of every query because each sqlite_text call has to attach the copy for
  // itself.
  const std::string attach_sql = "ATTACH '" + copy + "' AS Aux;\n";
  // The keys overlap only in part, so both join kinds have an unmatched row. The inner join drops
  // t.id 4, as u has no k = 3, and gives 1 one, 2 two, 3 two. The left join keeps 'four' with
  // count(*) 1 and a NULL sum, next to 'two' with 2 rows and 2.5 + 3.0 = 5.5.
  for (const char* q : {"SELECT t.id, u.label FROM t JOIN aux.u ON u.k = t.k ORDER BY t.id",
                        "SELECT u.label, count(*), sum(t.v) FROM aux.u LEFT JOIN t ON t.k = u.k GROUP BY u.label ORDER BY 1",
                        "SELECT label FROM Aux.u WHERE k = 2"}) {
    EXPECT_EQ(db.text(q), db.sqlite_text(attach_sql + q)) << q;
  }
  EXPECT_EQ(databases(*db.connection()), "0:main 2:aux ");  // a bare alias is folded
  // DETACH folds its bare name as ATTACH does, so Aux removes aux. The query after it must fail on
  // the database name, not on a missing table.
  ASSERT_EQ(db.error("DETACH Aux"), "");
  EXPECT_EQ(db.error("SELECT * FROM aux.u"), "Invalid argument supplied: no such database: aux");
}

TEST(Attach, RefusalsAndIndexes) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string a = dir / "a.db", b = dir / "b.db", big = dir / "big.db";
  db_test::sqlite(a, "CREATE TABLE x(v);");
  db_test::sqlite(b, "CREATE TABLE y(v);");
  // The page size has to be set before the first table is created, since SQLite fixes it once the
  // file has content.
  db_test::sqlite(big, "PRAGMA page_size=8192; CREATE TABLE z(v);");
  SqlDb db("CREATE TABLE t(v);", with_attach());
  auto& c = *db.connection();
  ASSERT_TRUE(c.attach_database(a, "a"));
  ASSERT_TRUE(c.attach_database(b, "b"));
  EXPECT_EQ(databases(c), "0:main 2:a 3:b ");
  // Detaching a frees index 2 while b keeps 3. The next attach therefore lands on 2 and is listed
  // ahead of the older b.
  ASSERT_TRUE(c.detach_database("a"));
  ASSERT_TRUE(c.attach_database(":memory:", "m"));
  EXPECT_EQ(databases(c), "0:main 2:m 3:b ");  // the lowest free index is reused
  // Names are matched without regard to case. 0 and 1 belong to main and temp, which is why
  // attached databases start at 2; temp resolves here although the listing leaves it out.
  EXPECT_EQ(c.get_database_id_by_name("MAIN"), 0u);
  EXPECT_EQ(c.get_database_id_by_name("Temp"), 1u);
  EXPECT_FALSE(c.get_database_name_by_index(7));

  const std::string p = "Invalid argument supplied: ";
  // These run in order on the connection above and need m still attached for the first case. The
  // quoted 'MAIN' keeps its spelling in the message, while the match against the reserved name
  // ignores case.
  const struct {
    std::string sql, want;
  } cases[] = {
      {"ATTACH ':memory:' AS m", p + "database m is already in use"},
      {"ATTACH ':memory:' AS 'MAIN'", p + "reserved name MAIN is already in use"},
      {"ATTACH 'file:" + big + "' AS big",
       p + "cannot attach database 'big': page size mismatch (main=PageSize(4096), attached=PageSize(8192))"},
      {"ATTACH 'file:x.db?vfs=nope' AS v", p + "no such VFS: nope"},
      {"ATTACH 'file:x.db?mode=bad' AS v", p + "Invalid mode: 'bad'. Expected one of 'ro', 'rw', 'memory', 'rwc'"},
      {"DETACH main", p + "cannot detach database: main"},
      {"DETACH nothere", p + "no such database: nothere"},
  };
  for (const auto& k : cases) EXPECT_EQ(db.error(k.sql), k.want) << k.sql;
  EXPECT_EQ(databases(c), "0:main 2:m 3:b ");  // failed attaches leave no trace

  // Default options, so the feature is off. DETACH m reports the disabled feature and not an
  // unknown database: the option is checked before the name is looked up.
  SqlDb plain("CREATE TABLE t(v);");
  EXPECT_EQ(plain.error("ATTACH ':memory:' AS m"),
            "Parse error: ATTACH is an experimental feature. Enable with --experimental-attach flag");
  EXPECT_EQ(plain.error("DETACH m"),
            "Parse error: DETACH is an experimental feature. Enable with --experimental-attach flag");
}

TEST(Attach, ReadOnlyModeAndTheMainFileUnderAnotherName) {
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string a = dir / "a.db";
  db_test::sqlite(a, "CREATE TABLE x(v); INSERT INTO x VALUES (7);");
  SqlDb db("CREATE TABLE t(v); INSERT INTO t VALUES (1);", with_attach());
  auto& c = *db.connection();
  ASSERT_TRUE(c.attach_database("file:" + a + "?mode=ro", "r"));
  // Index 2 is r, the first database attached to this connection.
  EXPECT_TRUE(c.is_readonly(2));
  EXPECT_EQ(db.text("SELECT v FROM r.x"), "7");
  // The main file again: the process's open database is shared, no second lock.
  auto again = c.attach_database(db.path(), "self");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(db.text("SELECT v FROM self.t"), "1");
}


// With reads that finish only when the host waits for them, the attach
// returns to the host at each read and continues where it stopped; the
// attached file then reads as sqlite3 wrote it.
TEST(Attach, ResumesAcrossWaitingReads) {
  // Steps the program by hand, because the test has to see each return to the host that waits for
  // a read.
  if (!have_sqlite3()) GTEST_SKIP();
  db_test::TempDir dir;
  const std::string aux = dir / "aux.db", main_path = dir / "main.db";
  db_test::sqlite(aux, "CREATE TABLE u(k INTEGER PRIMARY KEY, s TEXT); INSERT INTO u VALUES (1,'one'),(2,'two');");
  db_test::sqlite(main_path, "CREATE TABLE t(v);");
  auto io = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
  auto d = Database::open_file_with_flags(io, main_path, OpenFlags::Create(), with_attach(), std::nullopt);
  ASSERT_TRUE(d) << d.error().to_string();
  auto conn = (*d)->connect();
  ASSERT_TRUE(conn) << conn.error().to_string();
  // Parses, translates and steps one statement, collecting its rows. `waits` may be null;
  // otherwise it is raised once per return for I/O. Failures to translate or step come back as the
  // Result's error.
  auto run = [&](const std::string& sql, size_t* waits) -> Result<std::vector<std::vector<Value>>> {
    quarn_parser::parser::Parser parser(sql);
    auto cmd = parser.next_cmd();
    if (!cmd || !*cmd) return Err(TolveError::parse("no statement"));
    std::shared_ptr<const ext::SymbolTable> syms;
    {
      // The lock covers only taking the shared symbol table and is released before translation
      // starts.
      std::shared_lock g((*conn)->syms_lock);
      syms = (*conn)->syms.share();
    }
    Program program = QTRY(translate::translate((*conn)->schema(), std::move((**cmd).stmt), (*conn)->pager(), *conn,
                                                std::move(syms), QueryMode::Normal, sql));
    ProgramState state(program.prepared->max_registers, program.prepared->cursor_ref.size(), nullptr);
    std::vector<std::vector<Value>> rows;
    // The same state goes into every step, so after a wait the program continues where it stopped.
    // A result other than Done, Row or I/O ends the run with an error.
    for (;;) {
      const StepResult r = QTRY(program.step(state, (*conn)->pager(), QueryMode::Normal));
      if (r == StepResult::Done) return rows;
      if (r == StepResult::Row) {
        // The result row is a start register and a count. Its values are taken out before the next
        // step, which may write those registers again.
        auto [start, n] = *state.result_row;
        std::vector<Value> row;
        for (size_t i = 0; i < n; ++i) row.push_back(register_to_value(state.registers[start + i]).value());
        rows.push_back(std::move(row));
      } else if (r == StepResult::IO || r == StepResult::IoYield) {
        if (waits) ++*waits;
        QTRY_VOID(io->wait_for_completion(*state.io_completions));
      } else {
        return Err(TolveError::internal("unexpected step result"));
      }
    }
  };
  size_t waits = 0;
  // Opening the main file may already have delayed some reads, so only the growth from here on
  // counts for the attach.
  const size_t reads_before = io->delayed();
  auto attached = run("ATTACH '" + aux + "' AS aux", &waits);
  ASSERT_TRUE(attached) << attached.error().to_string();
  EXPECT_GT(waits, 0u);
  EXPECT_GT(io->delayed(), reads_before);
  auto rows = run("SELECT k, s FROM aux.u ORDER BY k", nullptr);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(quote((*rows)[1][1]), "'two'");
  ASSERT_TRUE(run("DETACH aux", nullptr));
  EXPECT_EQ(run("SELECT * FROM aux.u", nullptr).error().to_string(), "Invalid argument supplied: no such database: aux");
  (void)(*conn)->close();
}

}  // namespace
}  // namespace quarn_test
