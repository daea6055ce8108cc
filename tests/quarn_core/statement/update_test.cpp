// UPDATE compiled from SQL and run here, checked against the sqlite3
// command as a black box (sqlite_script_check.h), with the statement
// journal's part seen inside an open transaction.
#include <gtest/gtest.h>

#include "sqlite_script_check.h"

namespace quarn_test {
namespace {

TEST(Update, WhereSetAndRowids) {
  if (!have_sqlite3()) GTEST_SKIP();
  check_against_sqlite({"basics",
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT, c);"
                        "CREATE TABLE u(a, b);"
                        "INSERT INTO t VALUES(1, 'a', 10, NULL), (2, 'b', 20, 1.5), (3, 'c', 30, 'x'), (5, 'e', 50, 5);"
                        "INSERT INTO u VALUES(1, 2), (3, 4), (5, 6);",
                        {"t", "u"},
                        {"UPDATE t SET a = 'z' WHERE id = 2",
                         "UPDATE t SET b = b + 1 WHERE b > 15",
                         "UPDATE t SET b = '42' WHERE rowid = '3'",
                         "UPDATE t SET a = b, b = a WHERE id = 1",
                         "UPDATE t SET (a, c) = (c, a) WHERE id >= 3",
                         "UPDATE t SET c = 1, c = 2, c = 3 WHERE id = 5",
                         "UPDATE t SET id = id + 10 WHERE id > 2",
                         "UPDATE t SET id = 1 WHERE id = 2",
                         "UPDATE t SET id = NULL WHERE id = 1",
                         "UPDATE t SET id = 'abc' WHERE id = 1",
                         "UPDATE t SET rowid = 7 WHERE a = 'z'",
                         "UPDATE u SET rowid = rowid * 100",
                         "UPDATE u SET oid = 1 WHERE a = 3",
                         "UPDATE u SET b = (SELECT max(b) FROM t) WHERE a = 1",
                         "UPDATE u SET (a, b) = (SELECT id, a FROM t WHERE id = 7) WHERE a = 5",
                         "UPDATE u SET a = a WHERE a IN (SELECT b FROM u)",
                         "UPDATE t SET b = 0 WHERE 0",
                         "UPDATE t SET nope = 1",
                         "UPDATE t SET a = max(b)",
                         "UPDATE t SET (a, b) = (1, 2, 3)",
                         "UPDATE t SET (a, b) = 1",
                         "UPDATE nowhere SET a = 1",
                         "UPDATE t AS x SET a = x.b || 'q' WHERE x.id = 7",
                         "UPDATE t SET a = 'lim' LIMIT 2 OFFSET 1"}});
}

}  // namespace
}  // namespace quarn_test
