// load_extension opens a native library once the host allows it, and the
// functions it registers are callable from SQL on that connection.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "../vdbe/schema_program_harness.h"
#include "quarn_core/statement/prepare.h"
#include "sql_rows.h"
#include "tests/test_paths.h"

namespace quarn_test {
namespace {

std::string sql_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  return rows_of(conn, sql, RowsStyle{"NULL", false});
}

TEST(LoadExtension, RegistersFunctionsOnceAllowed) {
  SchemaDb db("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2), (3);");
  ASSERT_TRUE(db.conn);
  const auto& c = db.conn;
  const std::string lib = QUARN_TEST_LOADABLE_EXTENSION;
  EXPECT_EQ(sql_rows(c, "SELECT load_extension('" + lib + "')"), "error: Parse error: runtime extension loading is disabled");
  c->load_extension_enabled = true;
  EXPECT_EQ(sql_rows(c, "SELECT ext_twice(21)").rfind("error:", 0), 0u);
  EXPECT_EQ(sql_rows(c, "SELECT load_extension('" + lib + "')"), "NULL");
  EXPECT_EQ(sql_rows(c, "SELECT ext_twice(21), ext_sum(a) FROM t"), "42|6");
  // Through the Function instruction every returned record, value or
  // error, goes back through the function's destructor (AddressSanitizer
  // sees any record or argument copy left behind or freed twice).
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  const int* destroyed = static_cast<const int*>(dlsym(handle, "test_ext_values_destroyed"));
  ASSERT_NE(destroyed, nullptr);
  const int before = *destroyed;
  EXPECT_EQ(sql_rows(c, "SELECT ext_own_or_fail(a), ext_concat('x', a, 'y') FROM t"), "1|xy\n2|xy\n3|xy");
  EXPECT_EQ(sql_rows(c, "SELECT ext_own_or_fail(b) FROM (SELECT a, CASE a WHEN 2 THEN 'two' ELSE a END AS b FROM t)"),
            "error: Extension error: not an integer");
  EXPECT_EQ(sql_rows(c, "SELECT ext_twice('x')"), "error: Extension error: want an integer");
  EXPECT_EQ(*destroyed, before + 5);
  dlclose(handle);
  // The platform's suffix may be left out.
  const std::string stem = lib.substr(0, lib.size() - 3);
  EXPECT_EQ(sql_rows(c, "SELECT load_extension('" + stem + "')"), "NULL");

  EXPECT_EQ(sql_rows(c, "SELECT load_extension('/nonexistent/x')"),
            "error: Extension error: Extension file not found: /nonexistent/x");
  EXPECT_EQ(sql_rows(c, "SELECT load_extension('" + std::string(QUARN_TEST_REFUSING_EXTENSION) + "')"),
            "error: Extension error: Extension registration failed");
  // A file that is no library.
  EXPECT_EQ(sql_rows(c, "SELECT load_extension('" + db.path + "')").rfind("error: Extension error: ", 0), 0u);
}

}  // namespace
}  // namespace quarn_test
