// The embedder command protocol, against small programs the tests write:
// the probe, the answer's parsing and length, the failures and their
// texts, and a program that answers before it reads its input.
#include "orrindb-store/src/command_embed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "tests/quarn_core/database_test_util.h"

namespace {

using orrindb_store::CommandEmbed;
using orrindb_store::parse_embed_output;
using orrindb_store::vec_to_json;

// An executable script in `dir`; the probe text and every other text reach
// it on standard input.
std::string script(const db_test::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

constexpr std::string_view kBadOutput = "VAL-E001: validation error: embed command output must be a JSON array of numbers: ";

TEST(VecToJson, FewestDigitsPositional) {
  EXPECT_EQ(vec_to_json(std::vector<float>{1.0f, 0.5f, -2.0f}), "[1,0.5,-2]");
  EXPECT_EQ(vec_to_json(std::vector<float>{}), "[]");
  EXPECT_EQ(vec_to_json(std::vector<float>{1e-7f, 0.1f, 0.25f}), "[0.0000001,0.1,0.25]");
  EXPECT_EQ(vec_to_json(std::vector<float>{3e38f}), "[3" + std::string(38, '0') + "]");
}

TEST(CommandEmbed, ParsesOneArrayOfNumbersToNearestFloats) {
  auto ok = [](std::string_view out) {
    auto r = parse_embed_output(out);
    EXPECT_TRUE(r) << out << ": " << error_of(r);
    return r ? *r : std::vector<float>{};
  };
  EXPECT_EQ(ok("[0.1, 2, -3e-2]"), (std::vector<float>{0.1f, 2.0f, -0.03f}));
  EXPECT_EQ(ok(" \n[ 1 ,\t2 ]\r\n "), (std::vector<float>{1, 2}));
  EXPECT_EQ(ok("[]"), std::vector<float>{});
  // The nearest float, straight from the digits, not through a double.
  EXPECT_EQ(ok("[16777217, 1.00000005960464477539062500001, 1e-50]"),
            (std::vector<float>{16777216.0f, 1.00000011920928955078125f, 0.0f}));
  EXPECT_EQ(ok("[18446744073709551615]"), std::vector<float>{18446744073709551615.0f});

  struct Bad {
    std::string_view out, why;
  };
  for (const Bad& b : {
           Bad{"[1,2] x", "parse_error"},
           Bad{"[1,2][3]", "parse_error"},
           Bad{"", "parse_error"},
           Bad{"[1,", "parse_error"},
           Bad{"[1,2,]", "parse_error"},
           Bad{"[NaN]", "parse_error"},
           Bad{"[\"a\"]", "type must be number, but is string"},
           Bad{"[[1]]", "type must be number, but is array"},
           Bad{"[{}]", "type must be number, but is object"},
           Bad{"[true]", "type must be number, but is boolean"},
           Bad{"[null]", "type must be number, but is null"},
           Bad{"{\"v\":[1]}", "type must be array, but is object"},
           Bad{"5", "type must be array, but is number"},
           Bad{"[1e39]", "number 1e39 is out of the 32-bit float range"},
       }) {
    auto r = parse_embed_output(b.out);
    ASSERT_FALSE(r) << b.out;
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with(kBadOutput)) << text;
    EXPECT_NE(text.find(b.why), std::string::npos) << b.out << " -> " << text;
  }
}

TEST(CommandEmbed, HostileOutputNeverCrashesAndGoodVectorsComeBackWhole) {
  // Mutations of well-formed answers: whatever parses is finite and reads
  // back the same through its vector text.
  const std::string seeds[] = {"[0.1, 2, -3e-2]", "[1e38,-1e-45,0,-0]", "[[1],{\"a\":2}]", " [ 7 ] ", "[1,2] 3"};
  std::mt19937 rng(5);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0 && !s.empty(); --edits) {
      const size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, "0123456789.,-+eE[] \"x"[rng() % 19]);
      }
    }
    auto v = parse_embed_output(s);
    if (!v) {
      ASSERT_TRUE(v.error().to_string().starts_with(kBadOutput)) << s;
      continue;
    }
    ++parsed;
    for (float x : *v) ASSERT_TRUE(std::isfinite(x)) << s;
    auto again = parse_embed_output(vec_to_json(*v));
    ASSERT_TRUE(again) << s;
    ASSERT_EQ(*again, *v) << s;
  }
  EXPECT_GT(parsed, 1000);
}

TEST(CommandEmbed, ProbesTheDimensionAndEnforcesIt) {
  db_test::TempDir dir;
  // Answers the probe with three numbers, then by the text it is given.
  const std::string prog = script(dir, "embed", R"sh(t=$(cat)
case "$t" in
  "dimension probe") echo '[0.1, 2, -3e-2]' ;;
  short) echo '[1,2]' ;;
  *) printf '[%s,0,%s]' "$(printf %s "$t" | wc -c)" "$#" ;;
esac)sh");
  auto e = CommandEmbed::create("  " + prog + "\u00A0a b ");
  ASSERT_TRUE(e) << error_of(e);
  EXPECT_EQ((*e)->dim(), 3u);
  EXPECT_EQ((*e)->model(), "command");
  EXPECT_EQ((*e)->argv(), (std::vector<std::string>{prog, "a", "b"}));
  // The text's bytes exactly, without a terminator; the words as arguments.
  auto v = (*e)->embed("héllo");
  ASSERT_TRUE(v) << error_of(v);
  EXPECT_EQ(*v, (std::vector<float>{6, 0, 2}));
  EXPECT_EQ(error_of((*e)->embed("short")), "VAL-E001: validation error: embed command returned 2 dims, expected 3");

  auto named = CommandEmbed::create(prog, "mini-lm");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->model(), "mini-lm");
}

TEST(CommandEmbed, Failures) {
  db_test::TempDir dir;
  const std::string empty = script(dir, "empty", "cat >/dev/null; echo '[]'");
  const std::string fails = script(dir, "fails", "cat >/dev/null; echo '[1,2]'; exit 1");
  const std::string killed = script(dir, "killed", "kill -9 $$");
  const std::string trailing = script(dir, "trailing", "echo '[1,2] and more'");
  const std::string missing = dir / "no-such-embedder";
  struct Case {
    std::string line, error;
  };
  for (const Case& c : {
           Case{" \t\u3000 ", "VAL-E001: validation error: embed command is empty"},
           Case{"", "VAL-E001: validation error: embed command is empty"},
           Case{empty, "VAL-E001: validation error: embed command returned an empty vector"},
           // A valid array does not save a failed exit.
           Case{fails + " x", "STO-E001: storage error: embed command '" + fails + "' exited with 1"},
           Case{killed, "STO-E001: storage error: embed command '" + killed + "' exited with signal 9 (SIGKILL)"},
           Case{missing, "STO-E001: storage error: embed command '" + missing + "': No such file or directory"},
           Case{"orrindb-no-such-embedder --x",
                "STO-E001: storage error: embed command 'orrindb-no-such-embedder': No such file or directory"},
       }) {
    EXPECT_EQ(error_of(CommandEmbed::create(c.line)), c.error) << c.line;
  }
  const std::string text = error_of(CommandEmbed::create(trailing));
  EXPECT_TRUE(text.starts_with(kBadOutput)) << text;
  EXPECT_NE(text.find("expected end of input"), std::string::npos) << text;
}

TEST(CommandEmbed, ProgramThatAnswersBeforeReadingItsInput) {
  db_test::TempDir dir;
  // Prints its vector, then reads everything: written first and read after,
  // a text larger than the pipe would hang; it must come back whole.
  const std::string prog = script(dir, "eager", "printf '[1,2,3]'; cat >/dev/null");
  auto e = CommandEmbed::create(prog);
  ASSERT_TRUE(e) << error_of(e);
  const std::string mib(1 << 20, 'x');
  auto v = (*e)->embed(mib);
  ASSERT_TRUE(v) << error_of(v);
  EXPECT_EQ(*v, (std::vector<float>{1, 2, 3}));
  // One that never reads its input at all is judged by its exit and output.
  const std::string deaf = script(dir, "deaf", "exec 0<&-; printf '[4,5,6]'");
  auto d = CommandEmbed::create(deaf);
  ASSERT_TRUE(d) << error_of(d);
  v = (*d)->embed(mib);
  ASSERT_TRUE(v) << error_of(v);
  EXPECT_EQ(*v, (std::vector<float>{4, 5, 6}));
}

}  // namespace
