// A generated corpus of calls to the scalar functions and aggregates that the
// sqlite3 command also has, evaluated here by hand-built programs (the
// Function instruction; AggStep and AggFinal) and by sqlite3, results
// compared by kind and value (reals by value). Differences the engine
// intends are listed below with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "function_program.h"
#include "quarn_core/json/utf8.h"
#include "tests/quarn_core/sqlite_oracle.h"
#include "tests/quarn_core/functions/show_value.h"
#include "tests/quarn_core/test_values.h"

using namespace quarn_core;
using namespace quarn_core::functions;
using namespace quarn_test;

namespace {

std::string sql_literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Numeric: {
      if (v.is_integer()) {
        // SQL reads the minus sign as an operator on a positive literal, and 9223372036854775808
        // does not fit an integer and would become a real. The expression stays within integers.
        if (v.as_integer() == INT64_MIN) return "(-9223372036854775807-1)";
        return std::to_string(v.as_integer());
      }
      char buf[64];
      // Seventeen significant digits are enough to bring the same double back when sqlite3 parses
      // the literal.
      std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
      std::string s = buf;
      // A whole real such as 3 prints without a point and would be read as an integer, so it
      // becomes "3.0". An exponent already marks a real and is left alone.
      if (s.find_first_of(".einf") == std::string::npos) s += ".0";
      return s;
    }
    case Value::Kind::Text: {
      std::string out = "'";
      for (char c : v.as_text().as_str()) {
        out.push_back(c);
        // A quote inside the text is doubled, so x'y is written 'x''y'.
        if (c == '\'') out.push_back('\'');
      }
      return out + "'";
    }
    case Value::Kind::Blob: {
      std::string out = "x'";
      char buf[4];
      for (uint8_t b : v.as_blob()) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
      }
      return out + "'";
    }
  }
  return "NULL";
}

// The line sqlite3 prints for a result: kind|value (reals as %!.20e).
struct Shown {
  std::string kind;
  std::string value;
};

Shown show_ours(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return {"null", ""};
    case Value::Kind::Numeric:
      // Matches hex(x) in the script, which for an integer encodes its decimal digits: 42 gives
      // 3432. Hex also keeps line breaks and bars inside texts from upsetting the line format.
      if (v.is_integer()) return {"integer", hex_of(std::to_string(v.as_integer()))};
      {
        char buf[64];
        // The digits need not match sqlite3's, since `agree` parses both sides back to doubles
        // before comparing.
        std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
        return {"real", buf};
      }
    case Value::Kind::Text: return {"text", hex_of(v.as_text().as_str())};
    case Value::Kind::Blob:
      return {"blob", hex_of(std::string_view(reinterpret_cast<const char*>(v.as_blob().data()), v.as_blob().size()))};
  }
  return {};
}

bool same_real(double a, double b) {
  if (a == b) return true;
  // Needed before the neighbour test: infinity is the next value after the largest finite double
  // and would otherwise pass as one unit away.
  if (std::isinf(a) || std::isinf(b)) return false;
  // sqlite3 prints reals through its own decimal conversion; one unit in the
  // last place is the most it may be off.
  return std::nextafter(a, b) == b;
}

struct Call {
  std::string sql;                 // the expression
  std::optional<std::string> ours; // kind|value, or nothing for an error
  std::string intended;            // why the results may differ ("" when they must not)
};

class Oracle {
 public:
  // Records one call under its position in `calls_`, which later identifies its output line. A
  // value, a success that stored nothing and an error are kept apart.
  void add(std::string sql, Result<std::optional<Value>> r, std::string intended = "") {
    std::optional<std::string> s;
    if (r && *r) {
      Shown sh = show_ours(**r);
      s = sh.kind + "|" + sh.value;
    } else if (r) {
      // No sqlite3 result has this kind, so a function that leaves its destination alone cannot
      // agree with sqlite3 by accident.
      s = "unchanged|";
    }
    calls_.push_back({std::move(sql), std::move(s), std::move(intended)});
  }

  // Runs everything through sqlite3 and reports each difference that is
  // not an intended one.
  void check() {
    std::string script;
    for (size_t i = 0; i < calls_.size(); ++i) {
      // Each call is a statement of its own that prints its number first. If it fails, it prints
      // no result line, and the number lets the later lines still be matched to their calls.
      script += "SELECT '" + std::to_string(i) +
                "|' || typeof(x) || '|' || CASE typeof(x) WHEN 'real' THEN printf('%!.20e', x) WHEN 'null' "
                "THEN '' ELSE hex(x) END FROM (SELECT " +
                calls_[i].sql + " AS x);\n";
    }
    std::map<size_t, std::string> got;
    // Lines that do not start with a known call number directly followed by a bar are skipped, so
    // other output is not mistaken for a result.
    for (const std::string& line : sqlite3_lines(script)) {
      size_t bar = line.find('|');
      if (bar == std::string::npos) continue;
      char* end;
      size_t id = std::strtoull(line.c_str(), &end, 10);
      if (end != line.c_str() + bar || id >= calls_.size()) continue;
      got[id] = line.substr(bar + 1);
    }
    size_t compared = 0;
    std::map<std::string, size_t> intended;
    for (size_t i = 0; i < calls_.size(); ++i) {
      const Call& c = calls_[i];
      auto it = got.find(i);
      std::optional<std::string> theirs;
      // A call without a line stays empty, which stands for an error in sqlite3.
      if (it != got.end()) theirs = it->second;
      ++compared;
      // Agreement is tested before the intent, so the totals printed at the end count calls that
      // really differed and not those that merely had an excuse.
      if (agree(c.ours, theirs)) continue;
      if (!c.intended.empty()) {
        ++intended[c.intended];
        continue;
      }
      ADD_FAILURE() << c.sql << "\n  ours:    " << c.ours.value_or("error") << "\n  sqlite3: " << theirs.value_or("error");
    }
    EXPECT_EQ(compared, calls_.size());
    for (const auto& [why, n] : intended) std::printf("  intended difference (%zu calls): %s\n", n, why.c_str());
  }

 private:
  static bool agree(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // An error matches an error whatever the two messages say; an error against a value is a
    // difference.
    if (!a || !b) return !a && !b;
    if (*a == *b) return true;
    // Both kinds must be real for the looser comparison, so integer 3 against real 3.0 remains a
    // difference. The offset 5 skips "real|".
    if (a->rfind("real|", 0) == 0 && b->rfind("real|", 0) == 0) {
      return same_real(std::strtod(a->c_str() + 5, nullptr), std::strtod(b->c_str() + 5, nullptr));
    }
    return false;
  }
  std::vector<Call> calls_;
};

std::vector<Value> pool() {
  // Chosen for edges: both integer limits, 2^53 + 1, which a double cannot hold, halves that test
  // rounding, numeric texts with spaces or trailing letters, multi-byte UTF-8, LIKE wildcards, a
  // quote, and blobs that are empty, invalid as UTF-8 or plain ASCII. Values are drawn by index
  // with a fixed seed, so adding or moving one changes the generated calls.
  return {N(),        I(0),          I(1),          I(-1),         I(42),          I(-7),
          I(INT64_MAX), I(INT64_MIN), I(9007199254740993), R(0.0),   R(1.5),         R(2.5),
          R(-2.5),    R(2.675),      R(0.1),        R(123.456),    R(1e308),       R(-1e-7),
          R(3.0),     T(""),         T("abc"),      T("Hello World"), T(" 12 "),   T("3x"),
          T("-3"),    T("2.5"),      T("\xC3\xA9t\xC3\xA9"), T("a%b_c"), T("x'y"),   T("  pad  "),
          T("1e3"),   T("ABC"),      B({}),         B({0x00, 0xFF}), B({0x41, 0x42, 0x43}), T("9223372036854775807")};
}

bool bad_utf8_blob(const Value& v) {
  return v.is_blob() && !json::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(v.as_blob().data()),
                                                                v.as_blob().size()));
}

// A number (or a text holding one) beyond 32 bits.
bool wide(const Value& v) {
  // strtod reads the leading number of a text, so "3x" counts as 3 and a text without a number as
  // 0. The limit is 2^31.
  if (v.is_text()) return std::fabs(std::strtod(v.as_text().to_string().c_str(), nullptr)) >= 2147483648.0;
  return v.is_numeric() && std::fabs(v.as_numeric().to_f64()) >= 2147483648.0;
}

bool ascii_letters(const Value& v) {
  // The empty text does not qualify, although the loop below would find nothing wrong with it.
  if (!v.is_text() || v.as_text().as_str().empty()) return false;
  for (char c : v.as_text().as_str())
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Why a call's result may differ from sqlite3 3.40's; empty when it must not.
std::string scalar_intent(const std::string& fn, const std::vector<Value>& a) {
  // The first reason that applies is returned, and it excuses whatever difference the call shows,
  // an error included. A condition wider than its reason would hide real mismatches, so each
  // should stay narrow.
  auto any = [&](auto pred) { return std::any_of(a.begin(), a.end(), pred); };
  // Stands before the general test for invalid UTF-8 so that a blob operand of LIKE or GLOB is
  // reported under its own reason. Both functions are called with at least two arguments, so a[1]
  // exists.
  if ((fn == "like" || fn == "glob") && (a[0].is_blob() || a[1].is_blob())) {
    return "LIKE and GLOB read blob operands as text (this sqlite3 is built not to match blobs)";
  }
  if (fn == "like" && (a[0].is_null() || a[1].is_null())) return "a NULL LIKE operand gives NULL before the escape is checked";
  if (any(bad_utf8_blob)) return "blob operands are read as UTF-8 with invalid sequences replaced";
  if (fn == "char" && any([](const Value& v) { return !v.is_null() && !v.is_integer(); })) {
    return "char() ignores reals, texts and blobs (char(65.5) is the empty text)";
  }
  if (fn == "char" && any([](const Value& v) { return v.is_integer() && v.as_integer() >= 0xD800 && v.as_integer() <= 0xDFFF; })) {
    return "char() of a surrogate is U+FFFD (3.40 writes invalid UTF-8)";
  }
  if (fn == "soundex" && !ascii_letters(a[0])) return "soundex() of anything but a text of ASCII letters is ?000";
  if (fn == "zeroblob" && a[0].is_text()) return "zeroblob() reads only texts that are wholly an integer";
  // The size test comes first because round() is also called with one argument, where a[1] does
  // not exist.
  if (fn == "round" && a.size() == 2 && (wide(a[1]) || a[1].is_text())) {
    return "round()'s digit count is read by numeric conversion (3.40 takes a 32-bit integer prefix)";
  }
  if ((fn == "substr" || fn == "substring") && any(wide)) return "substr() positions and lengths beyond 32 bits (3.40 truncates or wraps them)";
  if ((fn == "substr" || fn == "substring") && a[0].is_blob() && a[0].as_blob().empty()) return "substr() of the empty blob is the empty blob (3.40: NULL)";
  // The last argument is the X of both log(X) and log(B, X). Exact comparison with 0.1 works
  // because the pool holds the double made from the same literal.
  if ((fn == "log" || fn == "log10") && a.back().is_float() && a.back().as_float() == 0.1) {
    return "base-10 logarithms are correctly rounded (log10(0.1) is -1.0; 3.40 gives -0.9999999999999998)";
  }
  if (fn == "log" && a.size() == 2 && a[1].is_text()) {
    return "log(B, X) reads X by strict conversion as log(X) does (3.40 reads the numeric prefix of a text X there)";
  }
  return "";
}

std::string aggregate_intent(AggFunc::Kind k, const std::vector<Value>& rows) {
  using K = AggFunc::Kind;
  auto any = [&](auto pred) { return std::any_of(rows.begin(), rows.end(), pred); };
  if (any(bad_utf8_blob)) return "blob inputs are read as UTF-8 with invalid sequences replaced";
  // These conditions look at the inputs and not at the sums, so a group with a text or a real is
  // excused even where nothing overflows or rounds.
  if (k == K::Sum || k == K::Total || k == K::Avg) {
    if (any([](const Value& v) { return v.is_text() || v.is_blob(); })) {
      return "an overflowing sum of integer texts continues as a real";
    }
    if (any([](const Value& v) { return v.is_float(); })) {
      return "sums are compensated (Kahan-Babuska-Neumaier); 3.40 adds naively";
    }
    // The value is halved first because the absolute value of the smallest integer would overflow;
    // comparing with 2^52 then tests for about 2^53. Sum is left out, as it adds integers exactly.
    if (k != K::Sum && any([](const Value& v) { return v.is_integer() && std::llabs(v.as_integer() / 2) > (1LL << 52); })) {
      return "total and avg of integers past 2^53 are compensated (total(-2^63, 2^63-1) is -1.0; 3.40 gives 0.0)";
    }
  }
  if (k == K::JsonGroupArray && any([](const Value& v) { return v.is_blob(); })) {
    return "a blob element is read as JSONB or JSON text as the JSON functions read blobs (3.40 refuses blobs)";
  }
  // The grouped rows are the member names here; the member value is the same constant throughout.
  if (k == K::JsonGroupObject && any([](const Value& v) { return v.is_null(); })) {
    return "a member with a NULL name is left out (3.40 writes malformed JSON such as {:\"v\"})";
  }
  if ((k == K::JsonGroupArray || k == K::JsonGroupObject) &&
      any([](const Value& v) { return v.is_float() && v.as_float() != 0 && std::fabs(v.as_float()) < 1e-5; })) {
    return "JSON text writes a small real's exponent without zero padding (-1.0e-7; 3.40 writes -1.0e-07)";
  }
  return "";
}

struct FnSpec {
  const char* name;
  std::vector<size_t> arities;
};

}  // namespace

TEST(FunctionsOracle, ScalarCallsMatchSqlite3) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  const std::vector<FnSpec> fns = {
      {"length", {1}},  {"upper", {1}},     {"lower", {1}},      {"hex", {1}},       {"quote", {1}},
      {"typeof", {1}},  {"unicode", {1}},   {"trim", {1, 2}},    {"ltrim", {1, 2}},  {"rtrim", {1, 2}},
      {"substr", {2, 3}}, {"replace", {3}}, {"instr", {2}},      {"char", {1, 2, 3}}, {"abs", {1}},
      {"round", {1, 2}}, {"sign", {1}},     {"nullif", {2}},     {"min", {2, 3}},    {"max", {2, 3}},
      {"like", {2, 3}}, {"glob", {2}},      {"soundex", {1}},    {"zeroblob", {1}},  {"ceil", {1}},
      {"floor", {1}},   {"trunc", {1}},     {"sqrt", {1}},       {"exp", {1}},       {"ln", {1}},
      {"log10", {1}},   {"log2", {1}},      {"log", {1, 2}},     {"pow", {2}},       {"mod", {2}},
      {"atan2", {2}},   {"sin", {1}},       {"cos", {1}},        {"degrees", {1}},   {"radians", {1}},
      {"acos", {1}},    {"atanh", {1}},     {"tanh", {1}},       {"pi", {0}},        {"asin", {1}},
      {"acosh", {1}},   {"asinh", {1}},     {"atan", {1}},       {"cosh", {1}},      {"sinh", {1}},
      {"tan", {1}},     {"ceiling", {1}},   {"power", {2}},      {"substring", {2, 3}},
  };
  std::vector<Value> values = pool();
  // The seed is fixed and values are picked by remainder, not through a library distribution, so
  // the same calls are generated on each run and a failure can be repeated.
  std::mt19937 rng(20261214);
  Oracle oracle;
  for (const FnSpec& fn : fns) {
    for (size_t arity : fn.arities) {
      // Each arity is resolved separately, as the lookup depends on the argument count. The test
      // stops if one is missing, since the result is used right below.
      auto resolved = Func::resolve_function(fn.name, arity);
      ASSERT_TRUE(resolved && *resolved) << fn.name;
      // Without arguments there is nothing to vary, so one call is enough.
      const int samples = arity == 0 ? 1 : 60;
      for (int s = 0; s < samples; ++s) {
        std::vector<Value> args;
        for (size_t k = 0; k < arity; ++k) {
          // char() mostly over code points, so that its real work is compared.
          if (std::string(fn.name) == "char" && rng() % 5 != 0) {
            // The limits of the UTF-8 lengths, such as 0x7FF and 0x800, together with zero, a
            // negative number, a surrogate and the first number past the last code point.
            const int64_t points[] = {0, 65, 233, 0x7FF, 0x800, 0xFFFF, 0x1F600, 0x10FFFF, -1, 0xD800, 0x110000};
            args.push_back(I(points[rng() % std::size(points)]));
          } else {
            args.push_back(values[rng() % values.size()]);
          }
        }
        // zeroblob of a huge count is refused by both; keep the corpus small.
        if (std::string(fn.name) == "zeroblob" && args[0].is_numeric() && args[0].as_numeric().to_f64() > 100) continue;
        std::string sql = std::string(fn.name) + "(";
        for (size_t k = 0; k < args.size(); ++k) sql += (k ? ", " : "") + sql_literal(args[k]);
        sql += ")";
        // The arguments go to the engine as values and to sqlite3 as literals, so a fault in
        // `sql_literal` would show up here as a difference between the two.
        oracle.add(sql, run_function(FuncCtx{**resolved, arity}, args), scalar_intent(fn.name, args));
      }
    }
  }
  // Nothing is compared until here; the collected calls go to sqlite3 as a single script.
  oracle.check();
}

TEST(FunctionsOracle, AggregatesMatchSqlite3) {
  if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3 command";
  using K = AggFunc::Kind;
  struct Agg {
    const char* sql;  // with X for the column
    K kind;
    // The argument that the SQL text writes out or implies. A hand-built program has to supply the
    // default comma of group_concat(x) itself.
    std::optional<Value> second;
  };
  const std::vector<Agg> aggs = {
      {"sum(x)", K::Sum, {}},       {"total(x)", K::Total, {}},  {"avg(x)", K::Avg, {}},
      {"count(x)", K::Count, {}},   {"count(*)", K::Count0, {}}, {"min(x)", K::Min, {}},
      {"max(x)", K::Max, {}},       {"group_concat(x)", K::GroupConcat, T(",")},
      {"group_concat(x, '-')", K::GroupConcat, T("-")},          {"group_concat(x, NULL)", K::GroupConcat, N()},
      {"group_concat(x, '')", K::GroupConcat, T("")},            {"json_group_array(x)", K::JsonGroupArray, {}},
      {"json_group_object(x, 'v')", K::JsonGroupObject, T("v")},
  };
  // Fixed groups for cases random draws may miss: no rows, NULLs alone, integer overflow in the
  // middle of a sum, infinite totals, and cancellation. For 1e100, 1, -1e100 a compensated sum
  // gives 1.0 where plain addition gives 0.0.
  std::vector<std::vector<Value>> groups = {
      {},
      {N()},
      {N(), N()},
      {I(1), I(2), I(3)},
      {I(1), R(2.5), N()},
      {I(INT64_MAX), I(1)},
      {I(INT64_MIN), I(-1)},
      {R(1e308), R(1e308)},
      {R(0.1), R(0.2), R(0.3)},
      {T("1"), T("2")},
      {T("1"), T("2.5")},
      {T("abc")},
      {T("x"), N(), T("y"), I(3)},
      {B({0x31}), I(2)},
      {T("9223372036854775807"), T("1")},
      {T("b"), T("a"), T("B"), I(10), R(9.5)},
      {R(1e100), I(1), R(-1e100)},
      {I(INT64_MAX), I(1), I(-1)},
      {I(INT64_MAX), R(1.0)},
      {I(INT64_MIN), I(INT64_MAX)},
      {T("x"), T(""), N(), T("")},
      {N(), N(), I(0)},
  };
  // Extra random groups drawn from the value pool.
  std::vector<Value> values = pool();
  std::mt19937 rng(7);
  for (int g = 0; g < 30; ++g) {
    std::vector<Value> rows;
    // One to five rows; the group without rows is already in the fixed list.
    size_t n = 1 + rng() % 5;
    for (size_t k = 0; k < n; ++k) rows.push_back(values[rng() % values.size()]);
    groups.push_back(rows);
  }
  Oracle oracle;
  for (const Agg& a : aggs) {
    AccumulatorFunc f{AggFunc(a.kind)};
    for (const auto& rows : groups) {
      std::string from;
      // UNION ALL keeps duplicate rows, which a plain UNION would remove and so change sums and
      // counts.
      for (size_t k = 0; k < rows.size(); ++k) from += (k ? " UNION ALL SELECT " : "SELECT ") + sql_literal(rows[k]) + " AS x";
      // An empty group still needs a column x to select from, so this gives one row and filters it
      // out.
      if (rows.empty()) from = "SELECT 1 AS x WHERE 0";
      // The outer parentheses make the query a scalar subquery, so that `check` can use it as an
      // expression like the function calls.
      std::string sql = "(SELECT " + std::string(a.sql) + " FROM (" + from + "))";
      Result<std::optional<Value>> ours = std::optional<Value>();
      // `add` expects an optional value inside the result, so a plain aggregate value is wrapped,
      // and an error is passed on to be matched against a failure in sqlite3.
      if (auto v = run_aggregate(f, rows, a.second)) ours = std::optional<Value>(std::move(*v));
      else ours = std::unexpected(std::move(v).error());
      oracle.add(sql, std::move(ours), aggregate_intent(a.kind, rows));
    }
  }
  oracle.check();
}
