// Compares jsonb() and json() over a generated corpus with a current SQLite
// (through apsw, as a black box). Skipped when apsw is not installed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json_test_util.h"
#include "quarn_core/json/json_value.h"
#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/path.h"
#include "tests/test_paths.h"
#include "tests/quarn_core/sqlite_oracle.h"

using quarn_core::json::Jsonb;

namespace {

// Two upper-case digits per byte, high half first: "\xc3" gives "C3". The loop variable must be
// unsigned, since with a signed char 0xC3 would be negative and c >> 4 would index before the
// table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

// All draws come from one engine, so the corpus follows from the seed and the sequence of pick()
// calls; one more draw anywhere changes every input after it. The standard leaves the
// distribution's algorithm to the library, so the same seed may give another corpus elsewhere.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  // Uniform over 0 to n - 1, both ends included. n must be at least 1, because n - 1 wraps around
  // at zero.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

  std::string number() {
    static const char* kNums[] = {
        "0", "-0", "1", "-1", "42", "9223372036854775807", "-9223372036854775808",
        "18446744073709551616", "123456789012345678901234567890", "1.5", "-2.25", "0.0",
        "1e10", "1E-7", "1.7976931348623157e308", "4.9e-324", "2.5e+3", "-0.000001",
        "0x1F", "-0xff", "0X7fffffffffffffff", "0x10000000000000000", ".5", "-.25", "5.", "1.e5",
        "Infinity", "-Infinity", "NaN", "nan", "+7"};
    return kNums[pick(std::size(kNums))];
  }

  // Joins zero to three pieces of source text. Most entries spell an escape, so "\\n" is a
  // backslash and an n, while the last two JSON5 pieces carry a real newline after a backslash and
  // a real tab.
  std::string string_lit() {
    static const char* kParts[] = {
        "a",  "hello world", "\\n", "\\t", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud83d\\ude00",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\b\\f\\r", "\\u001f", "v9.0e+999", " ", "'"};
    static const char* kJson5[] = {"\\'", "\\x41", "\\0", "\\v", "\\\n", "\t"};
    std::string s;
    bool single = pick(4) == 0;
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      if (pick(5) == 0)
        s += kJson5[pick(std::size(kJson5))];
      else {
        std::string p = kParts[pick(std::size(kParts))];
        // A bare apostrophe would close a single-quoted literal early and make the rest a syntax
        // error; between double quotes it stays as it is.
        if (p == "'" && single) p = "\\'";
        s += p;
      }
    }
    if (single) {
      std::string o;
      for (char c : s) o += c;
      return "'" + o + "'";
    }
    std::string o;
    for (char c : s) o += c == '\'' && false ? std::string("\\'") : std::string(1, c);
    return "\"" + o + "\"";
  }

  // The line comment carries its own newline, without which it would swallow the token that
  // follows. The empty string is listed twice to be drawn two times in six.
  std::string ws() {
    static const char* kWs[] = {"", "", " ", "\n\t", " /* c */ ", "// line\n"};
    return kWs[pick(std::size(kWs))];
  }

  std::string key() {
    static const char* kKeys[] = {"a", "b", "key", "$x", "_y", "k1"};
    // An unquoted key runs to whitespace, a comment or ':', so one of the
    // first two follows it.
    if (pick(4) == 0) return std::string(kKeys[pick(std::size(kKeys))]) + (pick(2) ? " " : "/* c */");
    return string_lit();
  }

  // Containers stop below depth 4: from depth 5 on, pick(4) reaches only the scalar cases, so at
  // most five containers nest. Above that, three draws in seven open a container with two children
  // on average, which is 6/7 of a child per value and keeps documents small.
  std::string value(int depth) {
    size_t k = depth > 4 ? pick(4) : pick(7);
    switch (k) {
      case 0: return number();
      case 1: return string_lit();
      case 2: {
        static const char* kLit[] = {"null", "true", "false"};
        return kLit[pick(3)];
      }
      case 3: return number();
      case 4:
      case 5: {
        std::string s = "[" + ws();
        size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) s += "," + ws();
          s += value(depth + 1) + ws();
        }
        // A trailing comma is added only after an element, since a comma alone in the brackets is
        // an error even in JSON5.
        if (n && pick(5) == 0) s += ",";
        return s + "]";
      }
      default: {
        std::string s = "{" + ws();
        size_t n = pick(5);
        for (size_t i = 0; i < n; ++i) {
          if (i) s += "," + ws();
          s += key() + ws() + ":" + ws() + value(depth + 1) + ws();
        }
        if (n && pick(5) == 0) s += ",";
        return s + "}";
      }
    }
  }
};

// Runs the oracle in `mode` over hex lines; one output line per input.
std::vector<std::string> oracle_lines(const std::vector<std::string>& hex_inputs, const std::string& mode) {
  std::string in_path = ::testing::TempDir() + "json_oracle_in_" + mode + ".txt";
  std::string out_path = ::testing::TempDir() + "json_oracle_out_" + mode + ".txt";
  {
    // The inner block closes the stream, and so flushes it, before the shell command reads the
    // file.
    std::ofstream f(in_path);
    for (auto& s : hex_inputs) f << s << "\n";
  }
  std::string root = std::string(QUARN_SOURCE_DIR) + "/";
  std::string cmd = "python3 " + root + "scripts/json_oracle.py " + mode + " < " + in_path + " > " + out_path;
  std::vector<std::string> res;
  // A failed script gives an empty list, which callers notice by comparing its size with the
  // number of inputs.
  if (std::system(cmd.c_str()) != 0) return res;
  std::ifstream f(out_path);
  std::string line;
  while (std::getline(f, line)) res.push_back(line);
  return res;
}

// Runs the oracle over the inputs; empty when apsw is missing.
std::vector<std::pair<std::string, std::string>> oracle(const std::vector<std::string>& inputs) {
  std::string in_path = ::testing::TempDir() + "json_oracle_in.txt";
  std::string out_path = ::testing::TempDir() + "json_oracle_out.txt";
  {
    std::ofstream f(in_path);
    // Inputs hold real newlines, from whitespace and line continuations, so they travel as hex to
    // keep one input on one line.
    for (auto& s : inputs) f << hex(s) << "\n";
  }
  std::string root = std::string(QUARN_SOURCE_DIR) + "/";
  std::string cmd = "python3 " + root + "scripts/json_oracle.py < " + in_path + " > " + out_path;
  int rc = std::system(cmd.c_str());
  std::vector<std::pair<std::string, std::string>> res;
  if (rc != 0) return res;
  std::ifstream f(out_path);
  std::string line;
  while (std::getline(f, line)) {
    auto tab = line.find('\t');
    // The fields are the JSONB in hex, or ERR, and the JSON text in hex. A line without a tab
    // lands whole in both fields: find() gives npos, and npos + 1 wraps to 0.
    res.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return res;
}

// The SQLite version behind the oracle, as {major, minor, patch}; zeros when
// it cannot be read.
std::array<int, 3> oracle_sqlite_version() {
  // The static initializer starts Python once per process; later calls return the stored value.
  static const std::array<int, 3> v = [] {
    std::array<int, 3> r{0, 0, 0};
    if (FILE* p = popen("python3 -c 'import apsw; print(apsw.sqlite_lib_version())' 2>/dev/null", "r")) {
      // A partial match is reset, so a half-read version is not compared with a `since` value.
      if (std::fscanf(p, "%d.%d.%d", &r[0], &r[1], &r[2]) != 3) r = {0, 0, 0};
      pclose(p);
    }
    return r;
  }();
  return v;
}

// Spellings whose JSONB or JSON text differ from the oracle's on purpose, each
// with the first SQLite version that differs ({0,0,0}: every version).
struct IntendedDifference {
  const char* spelling;
  std::array<int, 3> since;
  bool in_both_readings;  // also where one side renders the other's JSONB
  const char* why;
};
constexpr IntendedDifference kIntendedDifferences[] = {
    {"Infinity", {0, 0, 0}, false, "infinity is kept as the JSON5 text 9.0e+999"},
    {"0x10000000000000000", {3, 55, 0}, true,
     "a hex literal beyond 64 bits reads as infinity (9.0e999), as SQLite did up to 3.54; "
     "3.55 reads it as 1.8446744073709552e+19"},
};

// Spellings match as substrings, so "Infinity" also covers "-Infinity", even deep in a document.
// Versions compare element by element: {3, 54, 0} is below {3, 55, 0} and {3, 55, 1} is above it.
// With in_both_readings set, only entries carrying that flag count, so "[Infinity]" gives true by
// default and false with the flag.
bool has_intended_difference(const std::string& s, bool in_both_readings = false) {
  for (const auto& d : kIntendedDifferences)
    if (s.find(d.spelling) != std::string::npos && oracle_sqlite_version() >= d.since &&
        (!in_both_readings || d.in_both_readings))
      return true;
  return false;
}

std::string oracle_name() {
  auto v = oracle_sqlite_version();
  return "oracle SQLite " + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
         " through apsw";
}

}  // namespace

// The script runs once for the whole corpus, and answers are matched to inputs by index. Both
// sides must agree on which inputs are errors, then on the text rendered from SQLite's bytes, then
// on the bytes and text made here.
TEST(JsonOracle, JsonbAndJsonMatchSqliteOverGeneratedCorpus) {
  if (!quarn_test::have_apsw()) GTEST_SKIP() << "apsw not installed";
  SCOPED_TRACE(oracle_name());
  Gen g(20261214);
  std::vector<std::string> inputs;
  for (int i = 0; i < 1500; ++i) inputs.push_back(g.ws() + g.value(0) + g.ws());
  auto expected = oracle(inputs);
  // Stops the test when the script failed or dropped a line, as the loop below indexes both lists
  // with the same i.
  ASSERT_EQ(expected.size(), inputs.size());
  size_t compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& in = inputs[i];
    auto j = Jsonb::from_str(in);
    if (expected[i].first == "ERR") {
      EXPECT_FALSE(j.has_value()) << "input: " << in;
      continue;
    }
    ASSERT_TRUE(j.has_value()) << "input: " << in << " error: " << j.error().message;
    auto text = j->to_string_short_infinity(std::nullopt);
    ASSERT_TRUE(text.has_value()) << in;
    // SQLite's own JSONB for the input reads here as the same document.
    auto theirs_bytes = json_test::unhex(expected[i].first);
    auto from_theirs = quarn_core::json::get_json(quarn_core::ValueRef::blob(theirs_bytes), std::nullopt);
    ASSERT_TRUE(from_theirs) << in;
    // The narrow exemption comes first and the wide one after the next check. An input with
    // Infinity is thus still checked for how SQLite's bytes render, and leaves only the comparison
    // of the two encodings.
    if (has_intended_difference(in, true)) continue;
    EXPECT_EQ(hex(from_theirs->as_text().to_string()), expected[i].second) << "SQLite JSONB of: " << in;
    if (has_intended_difference(in)) continue;
    ++compared;
    std::string bytes(j->data().begin(), j->data().end());
    EXPECT_EQ(hex(bytes), expected[i].first) << "input: " << in;
    EXPECT_EQ(hex(*text), expected[i].second) << "input: " << in << "\nours: " << *text;
  }
  // Keeps the test from passing on exemptions and errors alone: more than 375 of the 1500 inputs
  // must reach the full comparison.
  EXPECT_GT(compared, inputs.size() / 4);
}

// SQLite reads the JSONB written here, including the forms that differ from
// its own (infinity as 9.0e+999, keys created from quoted path labels), and
// renders the same JSON text as the writer here.
TEST(JsonOracle, SqliteReadsOurJsonb) {
  if (!quarn_test::have_apsw()) GTEST_SKIP() << "apsw not installed";
  SCOPED_TRACE(oracle_name());
  Gen g(99);
  std::vector<Jsonb> docs;
  for (const char* t : {"[Infinity,-Infinity,+7,+1.5,+.5,-0x1f,0XFF]", "{\"a\":{\"b\":[+1,'x\\vy']}}"})
    docs.push_back(*Jsonb::from_str(t));
  for (int i = 0; i < 400; ++i) {
    std::string text = g.value(0);
    // Only spellings whose rendering differs are left out; documents with Infinity stay in, as
    // both sides must render them alike.
    if (has_intended_difference(text, true)) continue;
    auto j = Jsonb::from_str(text);
    // Texts refused here are dropped silently, since agreement on errors is the other test's
    // concern.
    if (j) docs.push_back(std::move(*j));
  }
  // Keys and elements created by path edits.
  {
    // The four paths edit one document in turn, so it ends up holding a key from each kind of
    // label, nested arrays and an appended element.
    Jsonb j = *Jsonb::from_str("{}");
    Jsonb v = *Jsonb::from_str("[1,\"two\"]");
    for (const char* p : {"$.\"a b\"", "$.\"q\\\"x\".y[#]", "$.plain[0][0]", "$.\"\\u00e9\""}) {
      quarn_core::json::ReplaceOperation op{v.data(), quarn_core::json::PathMode::Upsert};
      ASSERT_TRUE(j.operate_on_path(*quarn_core::json::json_path(p), op)) << p;
    }
    docs.push_back(std::move(j));
  }
  std::vector<std::string> hexes;
  for (auto& d : docs) hexes.push_back(hex(std::string(d.data().begin(), d.data().end())));
  auto theirs = oracle_lines(hexes, "blob");
  // An empty or short answer must stop here, before theirs[i] is read.
  ASSERT_EQ(theirs.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    auto ours = docs[i].to_string();
    ASSERT_TRUE(ours);
    EXPECT_EQ(hex(*ours), theirs[i]) << "ours: " << *ours;
  }
}
