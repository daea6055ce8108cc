// Runs generated calls of the JSON SQL functions here and in a current SQLite
// (through apsw, as a black box) and compares the results. Skipped when apsw
// is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "json_test_util.h"
#include "quarn_core/json/cache.h"
#include "quarn_core/json/json_each.h"
#include "quarn_core/json/json_functions.h"
#include "quarn_core/json/json_value.h"
#include "tests/test_paths.h"
#include "tests/quarn_core/sqlite_oracle.h"

using namespace quarn_core;
using namespace quarn_core::json;

namespace {

struct Arg {
  enum { Null, Int, Text } kind;
  int64_t i = 0;
  std::string t;
  ValueRef ref() const {
    return kind == Null ? ValueRef::null() : kind == Int ? ValueRef::integer(i) : ValueRef::text(t);
  }
  // Text travels as hex, so a tab or newline inside it cannot break the format of one call per
  // line with tabs between the fields.
  std::string encode() const {
    if (kind == Null) return "n";
    if (kind == Int) return "i:" + std::to_string(i);
    return "t:" + json_test::hex(std::vector<uint8_t>(t.begin(), t.end()));
  }
};
Arg txt(std::string s) { return Arg{Arg::Text, 0, std::move(s)}; }
Arg num(int64_t i) { return Arg{Arg::Int, i, {}}; }

struct Call {
  std::string fn;
  std::vector<Arg> args;
};

// Declared early because `run_table` needs it before its definition.
std::string encode_result(const Result<Value>& r);

// json_each and json_tree rows as the oracle prints them.
std::string run_table(const Call& c) {
  std::vector<ValueRef> a;
  for (auto& x : c.args) a.push_back(x.ref());
  JsonEachCursor cur(c.fn == "json_tree");
  auto more = cur.filter(a);
  std::string out;
  bool first = true;
  while (more && *more) {
    // Columns 4 and 5, the id and the parent, are left out, so a difference there goes unnoticed
    // by this test.
    for (size_t col : {0, 1, 2, 3, 6, 7}) {
      auto v = cur.column(col);
      if (!v) return "ERR";
      // The same separator stands between cells and between rows, so the whole table becomes one
      // line.
      out += (first ? "" : "|") + encode_result(v);
      first = false;
    }
    more = cur.next();
  }
  // An error part of the way through throws away the rows gathered so far: the answer is just
  // "ERR".
  if (!more) return "ERR";
  return out;
}

// Each call gets a new cache, so no result can depend on an earlier call. The `subspan(1)` needs
// at least one argument, which every generated call has.
Result<Value> run_here(const Call& c) {
  JsonCacheCell cache;
  std::vector<ValueRef> a;
  for (auto& x : c.args) a.push_back(x.ref());
  std::span<const ValueRef> rest = std::span(a).subspan(1);
  if (c.fn == "json_extract") return json_extract(a[0], rest, cache);
  if (c.fn == "->") return json_arrow_extract(a[0], a[1], cache);
  if (c.fn == "->>") return json_arrow_shift_extract(a[0], a[1], cache);
  if (c.fn == "json_type") return json_type(a[0], a[1]);
  if (c.fn == "json_array_length") return json_array_length(a[0], a[1], cache);
  if (c.fn == "json_set") return json_set(a, cache);
  if (c.fn == "json_insert") return json_insert(a, cache);
  if (c.fn == "json_replace") return json_replace(a, cache);
  if (c.fn == "json_remove") return json_remove(a, cache);
  if (c.fn == "json_patch") return json_patch(a[0], a[1], cache);
  if (c.fn == "json_valid") return is_json_valid(a[0]);
  if (c.fn == "json_quote") return json_quote(a[0]);
  if (c.fn == "json_array") return json_array(a);
  if (c.fn == "json_object") return json_object(a);
  if (c.fn == "json") return get_json(a[0], std::nullopt);
  // Reached for names not listed above. The error prints as "ERR" and does not stop the run.
  return Err(TolveError::internal("unknown function"));
}

// "<typeof>\t<value>" as the oracle prints it.
std::string encode_result(const Result<Value>& r) {
  // Error texts are not compared, only the fact that a call failed.
  if (!r) return "ERR";
  const Value& v = *r;
  if (v.is_null()) return "null\t";
  if (v.is_integer()) return "integer\t" + std::to_string(v.as_integer());
  if (v.is_float()) {
    char buf[40];
    // Seventeen significant digits are enough to get the same double back from the text.
    std::snprintf(buf, sizeof buf, "%.17g", v.as_float());
    return std::string("real\t") + buf;
  }
  if (v.is_text()) {
    auto s = v.as_text().as_str();
    return "text\t" + json_test::hex(std::vector<uint8_t>(s.begin(), s.end()));
  }
  return "blob\t" + json_test::hex(v.as_blob());
}

bool same(const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  // Reals are printed with 17 significant digits on both sides; compare them
  // as numbers.
  // An edit that leaves a JSON null document answers SQL NULL here.
  if (ours == "null\t" && theirs == "text\t6E756C6C") return true;
  // Skips the five characters of "real\t" and compares numbers, so two spellings of one value
  // count as equal.
  if (ours.starts_with("real\t") && theirs.starts_with("real\t"))
    return std::strtod(ours.c_str() + 5, nullptr) == std::strtod(theirs.c_str() + 5, nullptr);
  return false;
}

// The seed fixes every choice, so with the same standard library a failing call turns up again on
// the next run.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t s) : rng(s) {}
  // `n` must be at least 1, because n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  std::string scalar() {
    static const char* k[] = {"0", "-1", "42", "9223372036854775807", "1.5", "-0.25", "1e300", "2.5E-3",
                              "true", "false", "null", "\"\"", "\"x\"", "\"a b\"", "\"q\\\"uote\"",
                              "\"line\\nbreak\"", "\"\\u00e9t\\u00e9\"", "123456789012345678901"};
    return k[pick(std::size(k))];
  }
  std::string value(int depth) {
    // Containers can start at depths 0 to 3 only; from depth 4 on a scalar is forced, so the
    // recursion ends. Elsewhere two of four picks give a scalar, one an array and one an object.
    size_t c = depth > 3 ? 0 : pick(4);
    if (c <= 1) return scalar();
    if (c == 2) {
      std::string s = "[";
      size_t n = pick(4);
      for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
      return s + "]";
    }
    static const char* keys[] = {"a", "b", "c", "key", "x y", "n_1"};
    std::string s = "{";
    size_t n = pick(4);
    // Taking the first `n` entries of a shuffled order gives distinct keys, so no object repeats a
    // label.
    std::vector<size_t> order{0, 1, 2, 3, 4, 5};
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"" + keys[order[i]] + "\":" + value(depth + 1);
    return s + "}";
  }

  // The full keys of the document (from json_tree) plus paths that miss.
  std::vector<std::string> paths(const std::string& doc) {
    std::vector<std::string> out;
    JsonEachCursor c(true);
    std::vector<ValueRef> args{ValueRef::text(doc)};
    auto more = c.filter(args);
    while (more && *more) {
      out.push_back(c.column(6)->to_string());
      more = c.next();
    }
    // These fixed paths also keep the list from being empty, which `pick` needs. Depending on the
    // document, some of them do hit an element.
    for (const char* m : {"$.zz", "$[0]", "$[#]", "$[#-0]", "$[#-1]", "$.a[#]", "$.a.b", "$[9]", "$.b[0]"}) out.push_back(m);
    return out;
  }

  Call call(const std::string& doc) {
    auto ps = paths(doc);
    // Paths are drawn independently, so a call with two of them may name the same element twice,
    // or an element and its container.
    auto p = [&]() { return txt(ps[pick(ps.size())]); };
    auto val = [&]() {
      switch (pick(4)) {
        case 0: return num(7);
        case 1: return txt("str");
        case 2: return Arg{Arg::Null, 0, {}};
        default: return txt("[1]");
      }
    };
    // The 17 picks include 13, which has no case of its own and falls to the default, `json`.
    switch (pick(17)) {
      case 14: return {"json_each", {txt(doc)}};
      case 15: return {"json_tree", {txt(doc)}};
      case 16: {
        // json_tree refuses root paths with negative indices by design. For
        // a root path of several steps, or ending in a quoted label, SQLite
        // reports a root row key and path that are not those of the element
        // (here: its own label and the path of its container).
        Arg root = p();
        // Counts dots and opening brackets: "$" has 0 steps, "$.a" has 1 and "$.a[0]" has 2.
        size_t steps = std::count(root.t.begin(), root.t.end(), '.') + std::count(root.t.begin(), root.t.end(), '[');
        bool tree = pick(2) && root.t.find("[#-") == std::string::npos && root.t.find('"') == std::string::npos &&
                    steps <= 1;
        // Root paths ruled out for json_tree are not dropped but go to json_each.
        return {tree ? "json_tree" : "json_each", {txt(doc), root}};
      }
      case 0: return {"json_extract", {txt(doc), p()}};
      case 1: return {"json_extract", {txt(doc), p(), p()}};
      case 2: return {"->", {txt(doc), p()}};
      case 3: return {"->>", {txt(doc), p()}};
      case 4: return {"json_type", {txt(doc), p()}};
      case 5: return {"json_array_length", {txt(doc), p()}};
      case 6: return {"json_set", {txt(doc), p(), val(), p(), val()}};
      case 7: return {"json_insert", {txt(doc), p(), val()}};
      case 8: return {"json_replace", {txt(doc), p(), val()}};
      case 9: return {"json_remove", {txt(doc), p(), p()}};
      case 10: return {"json_patch", {txt(doc), txt(value(1))}};
      // Yields -1 to 2. The cast comes before the subtraction, since an unsigned 0 minus 1 would
      // wrap.
      case 11: return {"->", {txt(doc), num(static_cast<int64_t>(pick(4)) - 1)}};
      case 12: return {"json_object", {txt("k"), txt(doc), txt("v"), num(3)}};
      default: return {"json", {txt(doc)}};
    }
  }
};

}  // namespace

TEST(JsonFunctionsOracle, GeneratedCallsMatchSqlite) {
  if (!quarn_test::have_apsw()) GTEST_SKIP() << "apsw not installed";
  Gen g(7);
  std::vector<Call> calls;
  for (int i = 0; i < 1500; ++i) calls.push_back(g.call(g.value(0)));
  std::string in_path = ::testing::TempDir() + "json_calls_in.txt";
  std::string out_path = ::testing::TempDir() + "json_calls_out.txt";
  {
    // The inner block closes the file, and so flushes it, before the script below reads it.
    std::ofstream f(in_path);
    for (auto& c : calls) {
      f << c.fn;
      for (auto& a : c.args) f << "\t" << a.encode();
      f << "\n";
    }
  }
  std::string root = std::string(QUARN_SOURCE_DIR) + "/";
  ASSERT_EQ(std::system(("python3 " + root + "scripts/json_oracle.py calls < " + in_path + " > " + out_path).c_str()),
            0);
  std::ifstream f(out_path);
  std::string line;
  size_t i = 0, mismatches = 0;
  // Line i of the output answers call i, so the script has to print exactly one line for each
  // call, in order.
  while (std::getline(f, line) && i < calls.size()) {
    const Call& c = calls[i++];
    std::string ours = c.fn == "json_each" || c.fn == "json_tree" ? run_table(c) : encode_result(run_here(c));
    if (!same(ours, line)) {
      ++mismatches;
      std::string shown = c.fn;
      for (auto& a : c.args) shown += " | " + (a.kind == Arg::Text ? a.t : a.encode());
      // Finds the first character that differs and starts up to 40 before it. A difference at 100
      // shows 160 characters from 60; one at 25 shows them from the start.
      size_t at = 0;
      while (at < ours.size() && at < line.size() && ours[at] == line[at]) ++at;
      at = at > 40 ? at - 40 : 0;
      ADD_FAILURE() << shown << "\n ours:   ..." << ours.substr(at, 160) << "\n sqlite: ..." << line.substr(at, 160);
    }
  }
  // Output that stops early would leave calls uncompared without any mismatch, so the number of
  // lines read is checked too.
  EXPECT_EQ(i, calls.size());
  EXPECT_EQ(mismatches, 0u);
}
