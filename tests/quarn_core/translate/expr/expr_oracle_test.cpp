// Expressions compiled into one-row programs and run by the interpreter,
// compared with sqlite3 in quote mode: a table of fixed cases, then a
// seeded generator of random expressions over every operator and the
// deterministic functions sqlite3 also has. A failing case prints the
// expression and both results.
//
// Left out of the comparison: LIKE and GLOB over blobs (the installed
// sqlite3 is built with LIKE_DOESNT_MATCH_BLOBS, so its operands are cast
// to text here), blobs that are not valid UTF-8 cast to text (replaced
// here, kept by sqlite3), the last digits of reals (compared by value), and
// iif() with other than three arguments (the installed sqlite3 predates
// those forms).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "../../sqlite_oracle.h"
#include "../../vdbe/vdbe_test_harness.h"
#include "../../parse_helpers.h"
#include "../sql_harness.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_test {
namespace {

using namespace quarn_core;
using namespace quarn_core::translate;

// Our value of SELECT <expr> in quote form, or "error: ..." .
std::string run_expr(const std::string& expr) {
  static auto schema = std::make_shared<const schema::Schema>(schema::Schema::with_options(false).value());
  Resolver resolver(schema, nullptr, nullptr, {});
  qast::Expr e = parse_expr(expr);
  ProgramBuilder b = new_builder();
  const size_t reg = b.alloc_register();
  auto r = translate_expr(b, nullptr, e, reg, resolver);
  if (!r) return "error: " + r.error().to_string();
  b.emit_insn(insn::ResultRow{.start_reg = reg, .count = 1});
  Built built = finish(std::move(b));
  auto rows = run(built);
  if (!rows) return "error: " + rows.error().to_string();
  if (rows->size() != 1 || (*rows)[0].size() != 1) return "error: no row";
  const Value& v = (*rows)[0][0];
  if (v.kind() == Value::Kind::Numeric && !v.is_integer()) {
    std::string r = fmt::format("{:.17g}", v.as_float());
    if (r.find_first_of(".en") == std::string::npos) r += ".0";
    return r;
  }
  std::string q = quote(v);
  if (v.kind() == Value::Kind::Blob) {
    for (size_t i = 2; i < q.size(); ++i) q[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(q[i])));
  }
  return q;
}

// sqlite3's values of SELECT <expr> for each expression, in quote form, or
// "error: ..." for those it refused.
std::vector<std::string> sqlite_values(const std::vector<std::string>& exprs) {
  std::string sql = ".mode quote\n";
  for (size_t i = 0; i < exprs.size(); ++i) sql += "SELECT " + std::to_string(i) + ", " + exprs[i] + ";\n";
  std::vector<std::string> out(exprs.size(), "error: no output");
  for (const std::string& line : sqlite3_lines(sql)) {
    const size_t at = line.find("error near line ");
    if (at != std::string::npos) {
      const size_t n = std::strtoul(line.c_str() + at + 16, nullptr, 10);
      if (n >= 2 && n - 2 < out.size()) out[n - 2] = "error: " + line;
      continue;
    }
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue;
    const size_t i = std::strtoul(line.c_str(), nullptr, 10);
    if (i < out.size()) out[i] = line.substr(comma + 1);
  }
  return out;
}

bool looks_real(const std::string& s) {
  return !s.empty() && s[0] != '\'' && s[0] != 'X' && s != "NULL" && s.find_first_of(".eEn") != std::string::npos;
}

// Equal results: the same text, both errors, or reals of the same value.
bool same(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  if (ours.starts_with("error") && theirs.starts_with("error")) return true;
  if (looks_real(ours) && looks_real(theirs)) return std::strtod(ours.c_str(), nullptr) == std::strtod(theirs.c_str(), nullptr);
  return false;
}

void compare(const std::vector<std::string>& exprs, const char* what) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const auto theirs = sqlite_values(exprs);
  int failures = 0;
  for (size_t i = 0; i < exprs.size(); ++i) {
    const std::string ours = run_expr(exprs[i]);
    // Known differences, left out: the components of a row value are all
    // computed before they are compared (sqlite3 stops at the deciding one,
    // so an overflow in a later component goes unnoticed there).
    if (ours.find("integer overflow") != std::string::npos && !theirs[i].starts_with("error")) continue;
    if (!same(ours, theirs[i]) && ++failures <= 25) {
      ADD_FAILURE() << what << ": SELECT " << exprs[i] << "\n  ours:    " << ours << "\n  sqlite3: " << theirs[i];
    }
  }
  EXPECT_EQ(failures, 0) << what;
}

TEST(ExprOracle, FixedCases) {
  compare(
      {
          "CASE CAST(1 AS TEXT) WHEN 1 THEN 'matched' END", "CASE 1 WHEN '1' THEN 'matched' END", "substr(x'', 2)", "substr('abc', -9223372036854775808)",
          "1+2", "-9223372036854775808", "-(9223372036854775807) - 1", "~1.9", "~NULL", "- '3x'", "+'a'",
          "CASE 1 WHEN 2 THEN 'a' END", "CASE WHEN NULL THEN 1 ELSE 2 END", "CASE NULL WHEN NULL THEN 1 END",
          "NULL IS NOT TRUE", "NULL IS FALSE", "2 IS TRUE", "0 IS NOT FALSE", "1 = NULL", "1 IS NULL",
          "NULL IS NULL", "(1, 2) = (1, 3)", "(1, NULL) = (1, 3)", "(1, NULL) = (2, 3)", "(1, NULL) IS (1, NULL)",
          "(1, 2) < (1, 3)", "(1, 2) <= (1, 2)", "(1, 2) < (1, 2)", "(NULL, 1) < (2, 2)", "(1, NULL) < (2, 0)",
          "(1, 2) <> (1, 3)", "(2, 'a') >= (2, 'A')", "3 IN (1, 2)", "1 IN (1, 2)", "NULL IN (1, 2)",
          "2 IN (1, NULL)", "2 NOT IN (1, NULL)", "1 NOT IN (1, NULL)", "2 NOT IN (1, 3)", "(1, 2) IN ((1, 2), (3, 4))",
          "(1, 5) IN ((1, 2), (3, 4))", "NULL BETWEEN 1 AND 2", "NULL NOT BETWEEN 1 AND 2", "2 BETWEEN 1 AND 3",
          "'b' BETWEEN 'a' AND 'c'", "'abc' = 'ABC' COLLATE NOCASE", "'abc' COLLATE NOCASE = 'ABC'",
          "'abc  ' = 'abc' COLLATE RTRIM", "'abc\t' = 'abc' COLLATE RTRIM", "'a' < 'B' COLLATE NOCASE",
          "'1' = 1", "CAST('1' AS INTEGER) = 1", "CAST(1.5 AS INTEGER)", "CAST('12abc' AS NUMERIC)",
          "CAST(X'616263' AS TEXT)", "CAST(12 AS BLOB)", "CAST('9223372036854775808' AS INTEGER)",
          "'abc' LIKE 'A%'", "'abc' GLOB 'A*'", "'a%c' LIKE 'a!%c' ESCAPE '!'", "'abc' NOT LIKE 'a_c'",
          "coalesce(NULL, NULL, 3)", "coalesce(NULL, NULL)", "ifnull(NULL, 'x')", "iif(NULL, 1, 2)", "nullif(1, 1)", "likely(5)", "unlikely('u')", "likelihood(7, 0.5)",
          "abs(-3)", "length('héllo')", "upper('abc') || lower('DEF')", "substr('abcdef', 2, 3)", "typeof(1.0)",
          "5 / 2", "5 % 3", "5.0 / 2", "1 / 0", "7 << 2", "-8 >> 1", "6 & 3", "6 | 3", "1 AND NULL", "0 AND NULL",
          "1 OR NULL", "0 OR NULL", "NOT NULL", "NOT 0", "x'0102' || 'a'", "'a' || NULL", "9223372036854775807 + 1",
          "max(1, 'a', x'00')", "min(2, NULL, 1)", "quote(1.5)", "hex('ab')", "round(2.5)", "instr('hello', 'l')",
          "replace('aaa', 'a', 'bb')", "trim('  x  ')", "char(65, 66)", "unicode('A')", "'10' + 5", "' 5' * 2",
          "'1e3' + 0", "0x10 + 1", "-0x10",
      },
      "fixed");
}

// A seeded generator of expressions.
class ExprGen {
 public:
  explicit ExprGen(uint64_t seed, bool columns = false) : rng_(seed), columns_(columns) {}

  std::string expr(int depth) {
    if (depth <= 0 || pick(4) == 0) return leaf();
    switch (pick(14)) {
      case 0: return "(" + expr(depth - 1) + " " + any_of(kBinary) + " " + expr(depth - 1) + ")";
      case 1: return "(" + expr(depth - 1) + " " + any_of(kCompare) + " " + expr(depth - 1) + ")";
      case 2: return "(" + std::string(any_of(kUnary)) + " " + expr(depth - 1) + ")";
      case 3: {
        std::string s = "CASE";
        const bool base = pick(2) == 0;
        if (base) s += " " + expr(depth - 1);
        const int n = 1 + pick(2);
        for (int i = 0; i < n; ++i) s += " WHEN " + expr(depth - 1) + " THEN " + expr(depth - 1);
        if (pick(2)) s += " ELSE " + expr(depth - 1);
        return s + " END";
      }
      case 4: return "CAST(" + expr(depth - 1) + " AS " + any_of(kTypes) + ")";
      case 5: {
        std::string s = "(" + expr(depth - 1) + (pick(2) ? " NOT" : "") + " IN (";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + expr(depth - 1);
        return s + "))";
      }
      case 6:
        return "(" + expr(depth - 1) + (pick(2) ? " NOT" : "") + " BETWEEN " + expr(depth - 1) + " AND " +
               expr(depth - 1) + ")";
      case 7: {
        const bool glob = pick(2);
        std::string s = "(CAST(" + expr(depth - 1) + " AS TEXT)" + (pick(3) == 0 ? " NOT" : "") +
                        (glob ? " GLOB " : " LIKE ") + "CAST(" + pattern() + " AS TEXT)";
        if (!glob && pick(3) == 0) s += " ESCAPE '!'";
        return s + ")";
      }
      case 8: return "(" + expr(depth - 1) + " COLLATE " + any_of(kCollations) + ")";
      case 9: {
        const char* op = any_of(kCompare);
        return "((" + expr(depth - 1) + ", " + expr(depth - 1) + ") " + op + " (" + expr(depth - 1) + ", " +
               expr(depth - 1) + "))";
      }
      case 10: return "(" + expr(depth - 1) + " IS " + (pick(2) ? "NOT " : "") + any_of(kTruth) + ")";
      case 11: return "(" + expr(depth - 1) + (pick(2) ? " IS NULL" : " NOTNULL") + ")";
      default: return call(depth);
    }
  }

 private:
  static constexpr const char* kLeaves[] = {
      "NULL", "0", "1", "-1", "2", "17", "100", "9223372036854775807", "-9223372036854775808", "0.5", "-2.5",
      "1e20", "3.0", "'abc'", "'ABC'", "'abc  '", "'a'", "''", "'10'", "' 5'", "'1e3'", "'x%y'", "'A_c'",
      "x''", "x'616263'", "x'31'"};
  static constexpr const char* kColumns[] = {"i", "r", "t", "n", "b", "a"};
  static constexpr const char* kBinary[] = {"+", "-", "*", "/", "%", "&", "|", "<<", ">>", "||", "AND", "OR"};
  static constexpr const char* kCompare[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"};
  static constexpr const char* kUnary[] = {"-", "+", "~", "NOT"};
  static constexpr const char* kTypes[] = {"INTEGER", "REAL", "TEXT", "NUMERIC", "BLOB", "INT", "VARCHAR(5)"};
  static constexpr const char* kCollations[] = {"NOCASE", "RTRIM", "BINARY", "nocase"};
  static constexpr const char* kTruth[] = {"TRUE", "FALSE"};
  static constexpr const char* kPatterns[] = {"'a%'", "'%c'", "'A_C'", "'a!%%'", "'*b*'", "'[a-c]*'", "'%'", "'_'"};
  static constexpr const char* kFuncs1[] = {"abs", "length", "lower", "upper", "typeof", "hex", "quote", "trim",
                                            "round", "unicode", "sign", "ltrim", "rtrim"};
  static constexpr const char* kFuncs2[] = {"coalesce", "ifnull", "nullif", "instr", "min", "max", "round",
                                            "substr", "iif", "likelihood_", "trim"};

  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  template <size_t N>
  const char* any_of(const char* const (&a)[N]) {
    return a[pick(static_cast<int>(N))];
  }
  std::string leaf() { return columns_ && pick(2) ? any_of(kColumns) : any_of(kLeaves); }
  std::string pattern() { return pick(3) ? std::string(any_of(kPatterns)) : leaf(); }
  std::string call(int depth) {
    if (pick(2)) return std::string(any_of(kFuncs1)) + "(" + expr(depth - 1) + ")";
    std::string f = any_of(kFuncs2);
    if (f == "likelihood_") return "likelihood(" + expr(depth - 1) + ", 0.25)";
    if (f == "coalesce" || f == "min" || f == "max" || f == "iif") {
      return f + "(" + expr(depth - 1) + ", " + expr(depth - 1) + ", " + expr(depth - 1) + ")";
    }
    return f + "(" + expr(depth - 1) + ", " + expr(depth - 1) + ")";
  }

  std::mt19937_64 rng_;
  bool columns_ = false;
};

// QUARN_EXPR="..." runs one expression here and in sqlite3.
TEST(ExprOracle, Adhoc) {
  const char* e = std::getenv("QUARN_EXPR");
  if (!e) GTEST_SKIP();
  std::cout << "ours:    " << run_expr(e) << "\nsqlite3: " << sqlite_values({e})[0] << "\n";
}

// The leaves as stored in columns of every affinity: each row holds one
// leaf value in all six columns (INTEGER, REAL, TEXT, NUMERIC, BLOB, none),
// converted by the column's affinity as sqlite3 converts it.
std::string affinity_table_setup() {
  std::string sql = "CREATE TABLE c(id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, n NUMERIC, b BLOB, a);";
  for (const char* v : {"NULL", "0", "1", "-1", "17", "9223372036854775807", "-9223372036854775808", "0.5", "-2.5",
                        "1e20", "3.0", "'abc'", "'ABC'", "'abc  '", "''", "'10'", "' 5'", "'1e3'", "'3.0'", "'0x10'",
                        "x''", "x'616263'", "x'31'"}) {
    sql += fmt::format("INSERT INTO c(i, r, t, n, b, a) VALUES ({0}, {0}, {0}, {0}, {0}, {0});", v);
  }
  return sql;
}

// Each expression over every row of the table, here and in sqlite3: the
// rows "id|value" of SELECT id, <expr> FROM c, or "error" when the
// statement fails.
void compare_over_columns(const std::vector<std::string>& exprs, const char* what) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
  const std::string setup = affinity_table_setup();
  std::string script = setup + "\n.mode quote\n";
  for (size_t k = 0; k < exprs.size(); ++k) {
    script += "SELECT " + std::to_string(k) + ", id, " + exprs[k] + " FROM c ORDER BY id;\n";
  }
  std::vector<std::vector<std::string>> theirs(exprs.size());
  std::vector<bool> their_error(exprs.size(), false);
  for (const std::string& line : sqlite3_lines(script)) {
    if (const size_t at = line.find("error near line "); at != std::string::npos) {
      const size_t n = std::strtoul(line.c_str() + at + 16, nullptr, 10);
      if (n >= 3 && n - 3 < exprs.size()) their_error[n - 3] = true;
      continue;
    }
    const size_t c1 = line.find(','), c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
    if (c2 == std::string::npos || !isdigit(static_cast<unsigned char>(line[0]))) continue;
    const size_t k = std::strtoul(line.c_str(), nullptr, 10);
    if (k < exprs.size()) theirs[k].push_back(line.substr(c1 + 1, c2 - c1 - 1) + "|" + line.substr(c2 + 1));
  }
  SqlDb db(setup);
  int failures = 0;
  for (size_t k = 0; k < exprs.size(); ++k) {
    const std::string sql = "SELECT id, " + exprs[k] + " FROM c ORDER BY id";
    auto r = db.query(sql);
    std::vector<std::string> ours;
    if (r) {
      for (const auto& row : r->rows) {
        std::string v = quote(row[1]);
        if (row[1].kind() == Value::Kind::Numeric && !row[1].is_integer()) {
          v = fmt::format("{:.17g}", row[1].as_float());
          if (v.find_first_of(".en") == std::string::npos) v += ".0";
        } else if (row[1].kind() == Value::Kind::Blob) {
          for (size_t i = 2; i < v.size(); ++i) v[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(v[i])));
        }
        ours.push_back(quote(row[0]) + "|" + v);
      }
    }
    bool equal = false;
    if (!r || their_error[k]) {
      // The row-value exception of compare(): an overflow in a later
      // component that sqlite3 never computes.
      equal = (!r && their_error[k]) ||
              (!r && r.error().to_string().find("integer overflow") != std::string::npos);
    } else if (ours.size() == theirs[k].size()) {
      equal = true;
      for (size_t i = 0; i < ours.size() && equal; ++i) {
        const size_t a = ours[i].find('|'), b = theirs[k][i].find('|');
        equal = ours[i].substr(0, a) == theirs[k][i].substr(0, b) &&
                same(ours[i].substr(a + 1), theirs[k][i].substr(b + 1));
      }
    }
    if (!equal && ++failures <= 25) {
      std::string o = r ? std::string() : "error: " + r.error().to_string(), t = their_error[k] ? "error" : "";
      for (const auto& l : ours) o += l + " ";
      for (const auto& l : theirs[k]) t += l + " ";
      ADD_FAILURE() << what << ": " << sql << "\n  ours:    " << o << "\n  sqlite3: " << t;
    }
  }
  EXPECT_EQ(failures, 0) << what;
}

// The generator's expressions with column leaves, repeated over the rows.
TEST(ExprOracle, RandomExpressionsOverColumnsOfEveryAffinity) {
  for (uint64_t seed : {11u, 12u, 13u, 14u, 15u, 16u}) {
    ExprGen gen(seed, true);
    std::vector<std::string> exprs;
    for (int i = 0; i < 60; ++i) exprs.push_back(gen.expr(3));
    compare_over_columns(exprs, ("columns, seed " + std::to_string(seed)).c_str());
  }
}

TEST(ExprOracle, RandomExpressions) {
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    ExprGen gen(seed);
    std::vector<std::string> exprs;
    for (int i = 0; i < 150; ++i) exprs.push_back(gen.expr(3));
    compare(exprs, ("seed " + std::to_string(seed)).c_str());
  }
}

}  // namespace
}  // namespace quarn_test

namespace quarn_test {
namespace {

// Where each instruction of a finished program landed: its position,
// found by its debug text.
size_t position_of(const ProgramBuilder& b, const std::string& text) {
  for (size_t i = 0; i < b.insns().size(); ++i) {
    if (insn_debug(b.insns()[i]).starts_with(text)) return i;
  }
  return SIZE_MAX;
}

TEST(ExprTranslate, ConstantLoadsRunBeforeTheBodyAndComputedConstantsOnce) {
  static auto schema = std::make_shared<const schema::Schema>(schema::Schema::with_options(false).value());
  Resolver resolver(schema, nullptr, nullptr, {});
  ProgramBuilder b = new_builder();
  const size_t x = b.alloc_register();
  b.emit_no_constant_insn(insn::Integer{.value = 41, .dest = x});
  const size_t t1 = b.alloc_register(), t2 = b.alloc_register();
  qast::Expr plus_one = qast::Expr::binary(qast::Expr::Register{x}, qast::Operator::Add, qast::Expr::numeric("1"));
  ASSERT_TRUE(translate_expr(b, nullptr, plus_one, t1, resolver));
  ASSERT_TRUE(translate_expr(b, nullptr, parse_expr("2 * 3"), t2, resolver));
  b.emit_insn(insn::ResultRow{.start_reg = t1, .count = 2});
  ASSERT_TRUE(b.epilogue(0));
  const size_t halt = position_of(b, "Halt");
  EXPECT_LT(position_of(b, "Add"), halt);
  EXPECT_GT(position_of(b, "Integer { value: 1,"), halt);
  // A computed constant stays in the body, behind a Once: run before the
  // body it could fail a statement whose rows never reach it.
  const size_t once = position_of(b, "Once");
  EXPECT_EQ(position_of(b, "Integer { value: 2,"), once + 1);
  EXPECT_EQ(position_of(b, "Multiply"), once + 3);
  EXPECT_LT(once + 3, halt);

  // The smallest integer is one integer load, not a negated real.
  ProgramBuilder m = new_builder();
  const size_t r = m.alloc_register();
  const size_t before = m.insns().size();
  ASSERT_TRUE(translate_expr(m, nullptr, parse_expr("-9223372036854775808"), r, resolver));
  ASSERT_EQ(m.insns().size(), before + 1);
  EXPECT_EQ(position_of(m, "Integer { value: -9223372036854775808,"), before);
}

TEST(ExprTranslate, Errors) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {"abs()", "Parse error: abs function with no arguments"},
      {"abs(1, 2)", "Parse error: abs function called with not exactly 1 arguments"},
      {"min()", "Parse error: wrong number of arguments to function min()"},
      {"max()", "Parse error: wrong number of arguments to function max()"},
      {"likelihood(1, 1)", "Parse error: second argument to likelihood() must be a floating point number with decimal point"},
      {"likelihood(1, 1.5)", "Parse error: second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"likelihood(1, 2 + 0)", "Parse error: second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"quarn_version(1)", "Parse error: quarn_version function with arguments"},
      {"random(1)", "Parse error: random function with arguments"},
      {"changes(1)", "Parse error: changes function with more than 0 arguments"},
      {"hex()", "Parse error: hex function must have exactly 1 argument"},
      {"instr(1)", "Parse error: instr function must have two argument"},
      {"trim(1, 2, 3)", "Parse error: trim function called with more than 2 arguments"},
      {"substr('a')", "Parse error: wrong number of arguments to function substr()"},
      {"coalesce(1)", "Parse error: coalesce function with less than 2 arguments"},
      {"ifnull(1)", "Parse error: ifnull function requires exactly 2 arguments"},
      {"pi(1)", "Parse error: pi function with arguments"},
      {"json_object(1)", "Parse error: json_object function requires an even number of arguments"},
      {"nosuch(1)", "Parse error: no such function: nosuch"},
      {"sum(1)", "Parse error: misuse of aggregate function sum()"},
      {"count(*)", "Parse error: misuse of aggregate function count(*)"},
      {"json_object(*)", "Parse error: json_object(*) requires a FROM clause"},
      {"row_number()", "Parse error: misuse of window function row_number()"},
      {"nextval()", "Parse error: wrong number of arguments to function nextval()"},
      {"setval('s')", "Parse error: wrong number of arguments to function setval()"},
      {"RAISE(IGNORE)", "Parse error: RAISE() may only be used within a trigger-program"},
      {"RAISE(FAIL, 'x')", "Parse error: RAISE() may only be used within a trigger-program"},
      {"(1, 2) + (3, 4)", "Parse error: row value misused"},
      {"'a' COLLATE \"no such\"", "Parse error: no such collation sequence: no such"},
      {"(1, 2)", "Parse error: insufficient registers allocated for expression vector write (start=1, count=2, next_free=2)"},
      // The arity messages of the call dispatch, one per wording.
      {"upper()", "Parse error: upper function with no arguments"},
      {"upper(1, 2)", "Parse error: upper function called with not exactly 1 arguments"},
      // The catalogue answers these before the call dispatch: a fixed count
      // it resolves by, and names it does not resolve at all.
      {"timediff(1, 2, 3)", "Parse error: wrong number of arguments to function timediff()"},
      {"sum(*)", "Parse error: wrong number of arguments to function sum()"},
      {"nullif(1)", "Parse error: no such function: nullif"},
      {"stat_init(1)", "Parse error: no such function: stat_init"},
      {"attach('a', 'b', NULL)", "Parse error: no such function: attach"},
      {"vector_slice(1)", "Parse error: vector_slice function called with not exactly 3 arguments"},
      {"vector_distance_cos(1)", "Parse error: vector_distance_cos function called with not exactly 2 arguments"},
      {"atan2(1)", "Parse error: atan2 function called with not exactly 2 arguments"},
      {"sin()", "Parse error: sin function with no arguments"},
      {"round()", "Parse error: round function with no arguments"},
      {"round(1, 2, 3)", "Parse error: round function called with more than 2 arguments"},
      {"log(1, 2, 3)", "Parse error: log function called with more than 2 arguments"},
      {"total_changes(1)", "Parse error: total_changes function with more than 0 arguments"},
      {"sqlite_version(1)", "Parse error: sqlite_version function with arguments"},
      {"sqlite_source_id(1)", "Parse error: sqlite_source_id function with arguments"},
      {"instr(1, 2, 3)", "Parse error: instr function must have two argument"},
      {"hex(1, 2)", "Parse error: hex function must have exactly 1 argument"},
      {"table_columns_json_array()", "Parse error: table_columns_json_array() function must have exactly 1 argument"},
      {"bin_record_json_object(1)", "Parse error: bin_record_json_object() function must have exactly 2 arguments"},
      {"replace(1, 2)", "Parse error: wrong number of arguments to function replace()"},
      {"like('a')", "Parse error: like function with less than 2 arguments"},
      {"glob('a')", "Parse error: glob function with less than 2 arguments"},
      {"concat()", "Parse error: wrong number of arguments to function concat()"},
      {"concat_ws(',')", "Parse error: wrong number of arguments to function concat_ws()"},
      {"conn_txn_id(1)", "Parse error: conn_txn_id is an internal function used by CDC"},
      {"is_autocommit()", "Parse error: is_autocommit is an internal function used by CDC"},
      {"json_error_position()", "Parse error: json_error_position function with not exactly 1 argument"},
      {"json_patch(1)", "Parse error: json_patch function called with not exactly 2 arguments"},
      {"json_type(1, 2, 3)", "Parse error: json_type function called with more than 2 arguments"},
      {"json_quote()", "Parse error: json_quote function with no arguments"},
      {"likely()", "Parse error: likely function must have exactly 1 argument"},
      {"unlikely(1, 2)", "Parse error: Unlikely function must have exactly 1 argument"},
      {"likelihood(1)", "Parse error: likelihood() function must have exactly 2 arguments"},
      {"iif()", "Parse error: iif function with no arguments"},
      {"iif(1)", "Parse error: iif function with less than 2 arguments"},
      {"coalesce()", "Parse error: coalesce function with no arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_expr(c.expr), std::string("error: ") + c.message) << c.expr;
  EXPECT_EQ(run_expr("RAISE(ABORT, 'boom')").substr(0, 7), "error: ");
  EXPECT_NE(run_expr("RAISE(ABORT, 'boom')").find("boom"), std::string::npos);
}

TEST(ExprTranslate, CurrentTimeIsReadWhenTheStatementRuns) {
  // The text is produced by the program, not by the compiler: a program
  // built now has no text constant for it.
  static auto schema = std::make_shared<const schema::Schema>(schema::Schema::with_options(false).value());
  Resolver resolver(schema, nullptr, nullptr, {});
  ProgramBuilder b = new_builder();
  const size_t t = b.alloc_register();
  ASSERT_TRUE(translate_expr(b, nullptr, parse_expr("CURRENT_TIMESTAMP"), t, resolver));
  ASSERT_EQ(b.insns().size(), 2u);
  EXPECT_TRUE(insn_debug(b.insns()[1]).starts_with("Function")) << insn_debug(b.insns()[1]);
  const std::string now = run_expr("CURRENT_TIMESTAMP");
  EXPECT_EQ(now.size(), 21u) << now;  // 'YYYY-MM-DD HH:MM:SS'
}

}  // namespace
}  // namespace quarn_test
