/*
 * Prints the EXPLAIN program of the SQL held in the environment variable Q, over one table without
 * secondary indexes and one with two; it checks nothing.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include "../vdbe/schema_program_harness.h"
#include "sql_rows.h"
namespace quarn_test {
TEST(ZzTmpExplain, Show) {
  SchemaDb db("CREATE TABLE big(id INTEGER PRIMARY KEY, few INTEGER, many INTEGER, v INTEGER);"
              "CREATE TABLE mid(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, v INTEGER); CREATE INDEX mid_a ON mid(a); CREATE INDEX mid_b ON mid(b);");
  const char* q = std::getenv("Q");
  std::printf("%s\n", rows_of(db.conn, std::string("EXPLAIN ") + q).c_str());
}
}
