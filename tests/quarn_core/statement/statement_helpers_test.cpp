// Key material masked in logged SQL, and the types inferred for result
// columns that are expressions.
#include <gtest/gtest.h>

#include "../parse_helpers.h"
#include "quarn_core/log.h"
#include "quarn_core/translate/expr/infer_expression_primitive.h"
#include "quarn_core/statement/redact_sql.h"
#include "quarn_core/statement/reset_error.h"

namespace {

using quarn_core::translate::infer_expression_primitive;
using quarn_core::statement::redact_sql;

TEST(RedactSql, KeyMaterialIsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"PRAGMA hexkey = 'deadbeef'", "PRAGMA hexkey =***"},
      {"pragma main.HEXKEY('deadbeef'); SELECT 1", "pragma main.HEXKEY(***; SELECT 1"},
      {"PRAGMA key='secret'", "PRAGMA key=***"},
      {"PRAGMA hexrekey = 'ab'", "PRAGMA hexrekey =***"},
      {"ATTACH 'other.db' AS o KEY 'secret'", "ATTACH 'other.db' AS o KEY***"},
      {"ATTACH 'file:o.db?cipher=aegis256&hexkey=00ff' AS o", "ATTACH 'file:o.db?cipher=aegis256&hexkey=***' AS o"},
      {"SELECT 'x?key=abc&mode=ro'", "SELECT 'x?key=***&mode=ro'"},
      // Nothing to mask.
      {"PRAGMA page_size = 4096", "PRAGMA page_size = 4096"},
      {"SELECT keyword, monkey FROM t WHERE key = 1", "SELECT keyword, monkey FROM t WHERE key = 1"},
      {"PRAGMA keyed = 1", "PRAGMA keyed = 1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_sql(in), out) << in;
}

TEST(InferExpressionPrimitive, ByOperatorLiteralAndAffinity) {
  // An empty type means that none is inferred, as for NULL and blobs. Arithmetic turns NUMERIC
  // once an operand is text or NULL, while 1 + 2.5 is REAL.
  const std::pair<const char*, const char*> cases[] = {
      {"1 + 2.5", "REAL"},        {"1 + 'x'", "NUMERIC"},      {"'a' || 'b'", "TEXT"},
      {"1 = 2", "INTEGER"},       {"(1)", "INTEGER"},          {"NULL", ""},
      {"x'00'", ""},              {"1 * 2", "INTEGER"},        {"2.0 / 1", "REAL"},
      {"-3", "INTEGER"},          {"'a' COLLATE nocase", "TEXT"}, {"1 AND 0", "INTEGER"},
      {"5 >> 1", "INTEGER"},      {"CAST(1 AS TEXT)", "TEXT"}, {"CAST('1' AS REAL)", "REAL"},
      {"TRUE", "INTEGER"},        {"NULL + 1", "NUMERIC"},     {"0x10", "INTEGER"},
  };
  for (const auto& [sql, type] : cases) {
    const auto e = quarn_test::parse_expr(sql);
    // value_or folds a missing type into the empty string the table uses; the std::string makes
    // the comparison one of contents, not of pointers.
    EXPECT_EQ(std::string(infer_expression_primitive(e, nullptr).value_or("")), type) << sql;
  }
}

TEST(CaptureResetError, FirstFailureIsKeptAndAllAreLogged) {
  std::vector<std::string> logged;
  // The subscriber holds logged by reference, so it must be gone before this test returns.
  auto old = quarn_core::log::set_subscriber([&](quarn_core::log::Level, std::string_view m) { logged.emplace_back(m); });
  std::optional<quarn_core::TolveError> first;
  quarn_core::statement::capture_reset_error(first, quarn_core::TolveError::internal("one"), "Abort failed during statement reset");
  // first is already set, so this error reaches the log alone.
  quarn_core::statement::capture_reset_error(first, quarn_core::TolveError::internal("two"), "Error halting statement during reset");
  // Restored ahead of ASSERT_TRUE, which returns from the test when it fails.
  quarn_core::log::set_subscriber(old);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to_string(), "Internal error: one");
  // The context text prefixes the logged lines but is not part of the kept error.
  EXPECT_EQ(logged, (std::vector<std::string>{"Abort failed during statement reset: Internal error: one",
                                              "Error halting statement during reset: Internal error: two"}));
}

}  // namespace
