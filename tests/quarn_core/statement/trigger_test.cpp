// CREATE TRIGGER and DROP TRIGGER compiled from SQL and run here: the
// stored texts are the canonical ones and sqlite3 parses them (and fires
// them), the triggers sqlite3 makes are dropped here, and every refusal has
// its text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/translate/schema/trigger.h"
#include "quarn_parser/src/parser.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// The single row in t exists before any trigger a test adds, so inserting it logs nothing, and log
// starts empty. Tests that append triggers wrap one operand in std::string, because two plain C
// strings cannot be joined with +.
const char* kTables =
    "CREATE TABLE t(a INTEGER, b TEXT);"
    "CREATE TABLE log(x);"
    "INSERT INTO t VALUES (1, 'x');";

// Opens the file of f again with ATTACH enabled and stores the new database and connection in f,
// so later calls through f use them too. Returns null when the open fails, so callers must assert
// on the result before using it.
std::shared_ptr<Connection> open_with_attach(SchemaDb& f) {
  DatabaseOptions opts;
  opts.enable_attach = 1;
  auto db = db_test::open_path(f.path, OpenFlags::Create(), opts);
  // EXPECT, not ASSERT: ASSERT returns without a value, which does not compile in a function that
  // returns a pointer. The null return below ends the failed case, and error() is evaluated only
  // when the check fails.
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return nullptr;
  f.db = *db;
  f.conn = *f.db->connect();
  return f.conn;
}

// Works on text alone: each statement is parsed and printed again without a database, so the
// tables named need not exist.
TEST(Trigger, StoredTextIsCanonical) {
  // Keywords become upper case and spacing is made uniform, while names keep their spelling and
  // quotes. The second case loses aux. before the trigger name, yet the third keeps it before the
  // table. An omitted BEFORE or AFTER stays omitted, and so does an omitted FOR EACH ROW.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"create trigger tr after insert on t for each row begin insert into log values(new.x); end",
       "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (new.x); END"},
      {"CREATE TEMP TRIGGER IF NOT EXISTS aux.tr BEFORE UPDATE OF a, b ON t WHEN new.a > 0 BEGIN SELECT 1; END",
       "CREATE TEMP TRIGGER IF NOT EXISTS tr BEFORE UPDATE OF a, b ON t WHEN new.a > 0 BEGIN SELECT 1; END"},
      {"CREATE TRIGGER tr INSERT ON aux.t BEGIN DELETE FROM log; UPDATE log SET x = 1 WHERE x IS NULL; END",
       "CREATE TRIGGER tr INSERT ON aux.t BEGIN DELETE FROM log; UPDATE log SET x = 1 WHERE x IS NULL; END"},
      {"CREATE TRIGGER \"Odd Name\" INSTEAD OF DELETE ON \"v w\" BEGIN SELECT 1; END",
       "CREATE TRIGGER \"Odd Name\" INSTEAD OF DELETE ON \"v w\" BEGIN SELECT 1; END"},
  };
  for (const auto& [sql, want] : cases) {
    quarn_parser::parser::Parser p(sql);
    auto cmd = p.next_cmd();
    // Two tests in one: the parse must succeed, and it must yield a command rather than the end of
    // the input. The double dereference below relies on both.
    ASSERT_TRUE(cmd && *cmd) << sql;
    const auto* ct = (**cmd).stmt.as<quarn_parser::ast::Stmt::CreateTrigger>();
    ASSERT_TRUE(ct) << sql;
    auto text = translate::create_trigger_to_sql(*ct);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, want);
  }
}

// Triggers made here: the rows hold the lower-cased names, the texts parse
// in sqlite3, which fires them; the file stays sound.
TEST(Trigger, TriggersMadeHereFireInSqlite) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kTables);
  ASSERT_TRUE(f.conn);
  // Taken before the script runs, so the check after it measures only the script's own schema
  // changes.
  const uint32_t before = f.conn->schema()->schema_version;
  // The IF NOT EXISTS statement asks for an UPDATE trigger, but tr_ins already matches TR_ins
  // without regard to case, so it does nothing. tr_upd is created and dropped within the script
  // and must leave no trace.
  EXPECT_EQ(run(f.conn,
                "CREATE TRIGGER TR_ins AFTER INSERT ON T FOR EACH ROW WHEN new.a > 0 BEGIN "
                "INSERT INTO log VALUES (new.a * 10); END;"
                "CREATE TRIGGER main.\"tr'del\" BEFORE DELETE ON main.t BEGIN INSERT INTO log SELECT old.b; END;"
                "CREATE TRIGGER IF NOT EXISTS tr_ins UPDATE ON t BEGIN SELECT 1; END;"
                "CREATE TRIGGER tr_upd UPDATE OF b ON t BEGIN UPDATE log SET x = x + 1; END;"
                "DROP TRIGGER TR_UPD;"),
            "");
  // Three triggers created (TR_ins, tr'del, tr_upd) and one dropped give 4; the IF NOT EXISTS
  // statement adds nothing.
  EXPECT_EQ(f.conn->schema()->schema_version, before + 4);
  // A trigger owns no b-tree, hence rootpage 0. The quote sorts before the underscore, so tr'del
  // comes first. tbl_name is t although the first trigger was written ON T.
  EXPECT_EQ(rows_of(f.conn, "SELECT type, name, tbl_name, rootpage FROM sqlite_schema WHERE type = 'trigger' "
                              "ORDER BY name"),
            "trigger|tr'del|t|0\ntrigger|tr_ins|t|0");
  EXPECT_EQ(f.conn->schema()->get_triggers_for_table("t").size(), 2u);
  // The connection is closed before sqlite3 opens the same file.
  f.close();
  EXPECT_EQ(f.sqlite("PRAGMA integrity_check;"), "ok");
  // Unlike the name column, the stored text keeps TR_ins and T as typed. The main. prefix is gone
  // from the trigger name but stays on the table.
  EXPECT_EQ(f.sqlite("SELECT sql FROM sqlite_schema WHERE type = 'trigger' ORDER BY name;"),
            "CREATE TRIGGER \"tr'del\" BEFORE DELETE ON main.t BEGIN INSERT INTO log SELECT old.b; END\n"
            "CREATE TRIGGER TR_ins AFTER INSERT ON T FOR EACH ROW WHEN new.a > 0 BEGIN INSERT INTO log VALUES "
            "(new.a * 10); END");
  // Row 2 passes WHEN and logs 2 * 10 = 20; row -1 fails it and logs nothing. Deleting the
  // original row a = 1 then logs its old b, 'x'.
  EXPECT_EQ(f.sqlite("INSERT INTO t VALUES (2, 'y'), (-1, 'z'); DELETE FROM t WHERE a = 1;"
                     "SELECT x FROM log ORDER BY rowid;"),
            "20\nx");
}

// Triggers sqlite3 made, names in any letter case, are dropped here (also
// by DROP TABLE); they stay gone at the next open.
TEST(Trigger, TriggersMadeBySqliteAreDroppedHere) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kTables +
             std::string("CREATE TRIGGER MixedCase AFTER INSERT ON t BEGIN SELECT 1; END;"
                         "CREATE TRIGGER other AFTER DELETE ON t BEGIN SELECT 1; END;"
                         "CREATE TABLE u(y); CREATE TRIGGER on_u AFTER DELETE ON u BEGIN SELECT 1; END;"));
  ASSERT_TRUE(f.conn);
  // The name alone decides the clash: letter case and the different event do not matter. The
  // refusal must leave MixedCase in place, since the next script drops it.
  EXPECT_EQ(run(f.conn, "CREATE TRIGGER mixedcase UPDATE ON t BEGIN SELECT 1; END"),
            "Parse error: Trigger mixedcase already exists");
  EXPECT_EQ(run(f.conn, "DROP TRIGGER MIXEDCASE; DROP TRIGGER IF EXISTS main.Other; DROP TABLE u"), "");
  EXPECT_EQ(run(f.conn, "DROP TRIGGER mixedcase"), "Parse error: no such trigger: mixedcase");
  EXPECT_EQ(run(f.conn, "DROP TRIGGER on_u"), "Parse error: no such trigger: on_u");
  f.close();
  EXPECT_EQ(f.sqlite("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'; PRAGMA integrity_check;"), "0\nok");
  // Opening again builds the schema from the file, so this shows the drops were stored and not
  // just made in memory.
  f.open();
  EXPECT_TRUE(f.conn->schema()->get_triggers_for_table("t").empty());
}

// The databases triggers go to, and what they may reference.
TEST(Trigger, DatabasesAndCrossDatabaseReferences) {
  SchemaDb f(kTables, false);
  auto conn = open_with_attach(f);
  ASSERT_TRUE(conn);
  // The table t is in both main and aux, while a is only in aux; the cases below depend on this to
  // tell qualified lookup from unqualified.
  ASSERT_EQ(run(conn, "ATTACH ':memory:' AS aux; CREATE TABLE aux.a(x); CREATE TABLE aux.t(y);"), "");
  // The foreign reference is placed in turn in the ON table, a body's FROM, a nested subquery of
  // WHEN and a SET expression, so each place must be searched. An unknown database gets its own
  // error instead of the cross-database one.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CREATE TRIGGER aux.tr INSERT ON main.t BEGIN SELECT 1; END",
       "Parse error: trigger tr cannot reference objects in database main"},
      {"CREATE TRIGGER Tr INSERT ON aux.a BEGIN SELECT 1; END",
       "Parse error: trigger tr cannot reference objects in database aux"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN SELECT * FROM aux.a; END",
       "Parse error: trigger tr cannot reference objects in database aux"},
      {"CREATE TRIGGER tr INSERT ON t WHEN EXISTS (SELECT 1 FROM (SELECT * FROM aux.a)) BEGIN SELECT 1; END",
       "Parse error: trigger tr cannot reference objects in database aux"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN UPDATE log SET x = (SELECT max(x) FROM aux.a); END",
       "Parse error: trigger tr cannot reference objects in database aux"},
      {"CREATE TRIGGER tr INSERT ON t BEGIN INSERT INTO log SELECT x FROM nosuch.a; END",
       "Invalid argument supplied: no such database: nosuch"},
      // The cross-database test comes before the system-table one.
      {"CREATE TRIGGER tr INSERT ON sqlite_schema BEGIN SELECT * FROM aux.a; END",
       "Parse error: trigger tr cannot reference objects in database aux"},
      {"CREATE TRIGGER tr INSERT ON sqlite_master BEGIN SELECT 1; END",
       "Parse error: cannot create trigger on system table"},
      {"CREATE TRIGGER tr INSERT ON __quarn_internal_x BEGIN SELECT 1; END",
       "Parse error: cannot create trigger on system table"},
      {"CREATE TRIGGER tr INSERT ON nosuch BEGIN SELECT 1; END", "Parse error: no such table: nosuch"},
      // Unqualified, a table only aux has is looked up in main.
      {"CREATE TRIGGER tr INSERT ON a BEGIN SELECT 1; END", "Parse error: no such table: a"},
      {"CREATE TRIGGER tr INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
       "Parse error: INSTEAD OF triggers are not supported yet"},
      {"DROP TRIGGER nosuch", "Parse error: no such trigger: nosuch"},
      {"DROP TRIGGER nosuch.tr", "Invalid argument supplied: no such database: nosuch"},
  };
  const uint32_t version = conn->schema()->schema_version;
  // Each statement runs in its own call, so one refusal does not keep the rest from being tried.
  // The unchanged version afterwards shows that none of them altered main's schema.
  for (const auto& [sql, error] : refused) EXPECT_EQ(run(conn, sql), error) << sql;
  EXPECT_EQ(conn->schema()->schema_version, version);

  // Qualifying the trigger name with aux makes the unqualified table a resolve there, and AUX
  // matches in any case. The temporary trigger may name tables of both main and aux, which the
  // others were refused.
  EXPECT_EQ(run(conn, "CREATE TRIGGER aux.tr INSERT ON a BEGIN SELECT * FROM AUX.t; END;"
                      "CREATE TRIGGER aux.tr2 INSERT ON aux.a BEGIN SELECT 1; END;"
                      "CREATE TEMP TRIGGER tt AFTER INSERT ON aux.t BEGIN SELECT * FROM main.t, aux.a; END;"
                      "CREATE TRIGGER m INSERT ON main.t BEGIN SELECT * FROM main.log; END;"),
            "");
  EXPECT_EQ(rows_of(conn, "SELECT name, tbl_name FROM aux.sqlite_schema WHERE type = 'trigger' ORDER BY name"),
            "tr|a\ntr2|a");
  // tbl_name holds the bare t, so only the stored text tells that the watched table is the one in
  // aux.
  EXPECT_EQ(rows_of(conn, "SELECT name, tbl_name, sql FROM temp.sqlite_schema"),
            "tt|t|CREATE TEMP TRIGGER tt AFTER INSERT ON aux.t BEGIN SELECT * FROM main.t, aux.a; END");
  EXPECT_EQ(rows_of(conn, "SELECT name FROM sqlite_schema WHERE type = 'trigger'"), "m");
  // Unqualified DROP TRIGGER looks in temp, main, then the attached ones.
  EXPECT_EQ(run(conn, "DROP TRIGGER tt; DROP TRIGGER tr; DROP TRIGGER aux.tr2; DROP TRIGGER m"), "");
  // tr existed only in aux, so a count of 0 shows that the unqualified DROP reached the attached
  // database.
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM aux.sqlite_schema WHERE type = 'trigger'"), "0");
  EXPECT_EQ(rows_of(conn, "SELECT count(*) FROM temp.sqlite_schema"), "0");
}

// The no-op forms only read: they run on a query-only connection and on a
// read-only file.
TEST(Trigger, NoOpFormsRunWhereWritesCannot) {
  if (!have_sqlite3()) GTEST_SKIP();
  SchemaDb f(kTables + std::string("CREATE TRIGGER tr INSERT ON t BEGIN SELECT 1; END;"), false);
  // The existing tr is an INSERT trigger on t, while this one is a DELETE trigger on log: the
  // matching name is enough to make the statement a no-op.
  const std::vector<std::string> noops = {"CREATE TRIGGER IF NOT EXISTS tr DELETE ON log BEGIN SELECT 2; END",
                                          "DROP TRIGGER IF EXISTS nosuch"};
  {
    auto db = db_test::open_path(f.path, OpenFlags::ReadOnly());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = (*db)->connect();
    ASSERT_TRUE(conn);
    for (const auto& sql : noops) EXPECT_EQ(run(*conn, sql), "") << sql;
    // The counterpart of the loop above: a CREATE that really writes must fail here, or the no-ops
    // would prove nothing about a read-only file.
    EXPECT_NE(run(*conn, "CREATE TRIGGER tr2 INSERT ON t BEGIN SELECT 1; END"), "");
    (void)(*conn)->close();
  }
  f.open();
  // The flag is set directly on the connection, after a normal open, so the refusals below come
  // from query-only mode and not from the file.
  f.conn->query_only.store(true);
  for (const auto& sql : noops) EXPECT_EQ(run(f.conn, sql), "") << sql;
  // The list holds C strings, so each is converted to a std::string by value. DROP names a trigger
  // that exists, since a missing one would give a different error.
  for (const std::string sql : {"CREATE TRIGGER tr2 INSERT ON t BEGIN SELECT 1; END", "DROP TRIGGER tr"}) {
    EXPECT_EQ(run(f.conn, sql), "Parse error: Cannot execute write statement in query_only mode") << sql;
  }
}

// A rolled-back CREATE or DROP TRIGGER leaves the catalog as it was.
TEST(Trigger, RollbackForgetsTheChange) {
  SchemaDb f(kTables + std::string("CREATE TRIGGER keep DELETE ON t BEGIN SELECT 1; END;"));
  ASSERT_TRUE(f.conn);
  // One transaction covers a create in main, a create in temp and a drop of a trigger that was
  // there before it.
  EXPECT_EQ(run(f.conn, "BEGIN; CREATE TRIGGER tr UPDATE ON t BEGIN SELECT 1; END;"
                        "CREATE TEMP TRIGGER tt UPDATE ON t BEGIN SELECT 1; END; DROP TRIGGER keep"),
            "");
  // Before the rollback the connection must already see its own change; otherwise the null check
  // after it would pass even if CREATE had done nothing.
  EXPECT_NE(f.conn->schema()->get_trigger("tr"), nullptr);
  EXPECT_EQ(run(f.conn, "ROLLBACK"), "");
  EXPECT_EQ(f.conn->schema()->get_trigger("tr"), nullptr);
  EXPECT_NE(f.conn->schema()->get_trigger("keep"), nullptr);
  // The checks above read the schema in memory; this one reads the stored catalog, and the two
  // must agree.
  EXPECT_EQ(rows_of(f.conn, "SELECT name FROM sqlite_schema WHERE type = 'trigger'"), "keep");
  // The temporary trigger must be undone as well, so dropping it finds nothing.
  EXPECT_EQ(run(f.conn, "DROP TRIGGER tt"), "Parse error: no such trigger: tt");
}

}  // namespace
}  // namespace quarn_test
