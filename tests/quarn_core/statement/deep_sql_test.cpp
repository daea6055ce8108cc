// SQL whose text nests or chains deeply: each statement gives sqlite3's
// rows or a clear error, on the calling thread and on a thread with a
// 1 MiB stack (a Python thread may have no more); the connection is usable
// afterwards either way.
#include <gtest/gtest.h>

#include <pthread.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "../vdbe/schema_program_harness.h"
#include "quarn_common/stack_room.h"
#include "sql_rows.h"

namespace quarn_test {
namespace {

// Runs `f` on a fresh thread whose stack is `bytes` long.
void on_thread_with_stack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto* arg = const_cast<std::function<void()>*>(&f);
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* a) -> void* {
                  (*static_cast<std::function<void()>*>(a))();
                  return nullptr;
                },
                arg),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

std::string terms(size_t n, const char* op) {
  std::string s = "SELECT count(*) FROM (SELECT 0";
  for (size_t i = 1; i < n; ++i) s += fmt::format(" {} SELECT {}", op, i);
  return s + ")";
}

std::string chained_ctes(size_t n) {
  std::string s = "WITH c0(x) AS (SELECT 1)";
  for (size_t i = 1; i < n; ++i) s += fmt::format(", c{}(x) AS (SELECT x + 1 FROM c{})", i, i - 1);
  return s + fmt::format(" SELECT x FROM c{}", n - 1);
}

std::string chained_views(size_t n) {
  std::string s = "CREATE VIEW v0 AS SELECT 1 AS x;";
  for (size_t i = 1; i < n; ++i) s += fmt::format("CREATE VIEW v{} AS SELECT x + 1 AS x FROM v{};", i, i - 1);
  return s;
}

std::string trigger_cascade(size_t n) {
  std::string s;
  for (size_t i = 0; i <= n; ++i) s += fmt::format("CREATE TABLE t{}(x);", i);
  for (size_t i = 0; i < n; ++i) {
    s += fmt::format("CREATE TRIGGER r{0} AFTER INSERT ON t{0} BEGIN INSERT INTO t{1} VALUES (new.x + 1); END;", i,
                     i + 1);
  }
  return s;
}

struct Case {
  const char* name;
  std::string setup;
  std::string sql;
  std::string rows;  // sqlite3's answer; "" when it refuses
  std::string refusal;
};

TEST(DeepSql, ResultOrClearErrorOnAnyStack) {
  const std::string too_deep = std::string("error: ") + quarn_common::kNestedTooDeeply;
  const std::string too_many = "error: too many terms in compound SELECT";
  const Case cases[] = {
      {"union all 20000", "", terms(20000, "UNION ALL"), "", too_many},
      {"union all 2000", "", terms(2000, "UNION ALL"), "", too_many},
      {"union all 500", "", terms(500, "UNION ALL"), "500", ""},
      {"union 500", "", terms(500, "UNION"), "500", ""},
      {"intersect 500", "", terms(500, "INTERSECT"), "0", ""},
      {"ctes 400", "", chained_ctes(400), "400", ""},
      {"views 400", chained_views(400), "SELECT x FROM v399", "400", ""},
      {"triggers 700", trigger_cascade(700), "INSERT INTO t0 VALUES (1); SELECT x FROM t700", "701", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (have_sqlite3()) {
      std::string theirs = db_test::sqlite(":memory:", c.setup + c.sql + ";");
      if (c.rows.empty()) EXPECT_NE(theirs.find(c.refusal.substr(7)), std::string::npos) << theirs;
      else EXPECT_EQ(theirs, c.rows);
    }
    for (const size_t stack : {size_t{0}, size_t{1} << 20}) {
      SCOPED_TRACE(stack ? "1 MiB thread" : "calling thread");
      // The schema is made by sqlite3; ours reads it and runs the statement.
      SchemaDb db(c.setup);
      ASSERT_TRUE(db.conn);
      auto attempt = [&] {
        std::string got;
        const auto at = c.sql.rfind("; ");
        if (at != std::string::npos) {
          got = run(db.conn, c.sql.substr(0, at));
          if (!got.empty()) got = "error: " + got;
        }
        if (got.empty()) got = rows_of(db.conn, c.sql.substr(at == std::string::npos ? 0 : at + 2),
                                       RowsStyle{.bare_errors = true});
        if (!c.rows.empty() && got == c.rows) return;
        // Refused: with the expected text, or as too deep for this stack.
        if (!c.refusal.empty()) {
          EXPECT_EQ(got, c.refusal);
        } else {
          EXPECT_NE(got.find(quarn_common::kNestedTooDeeply), std::string::npos) << got.substr(0, 200);
        }
      };
      if (stack) on_thread_with_stack(stack, attempt);
      else attempt();
      EXPECT_EQ(rows_of(db.conn, "SELECT 1"), "1");
    }
  }
}

}  // namespace
}  // namespace quarn_test
