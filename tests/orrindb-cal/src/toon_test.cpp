/*
 * Checks the text that the TOON writer gives for grains at four levels: a whole document, one row,
 * one text cell and one number. The levels build on each other, as a document groups grains into
 * tables of rows, and rows are made of cells that follow the quoting and number rules tested on
 * their own further down. The tests share no state. The three table-driven ones stream their input
 * into the failure message, so a failing case can be found without counting entries.
 */
#include "orrindb-cal/src/toon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

// Builds a grain with a fixed hash, as no expected text here contains it; just the type and the
// fields decide the output.
CalGrainResult grain(std::string type, json fields) {
  CalGrainResult g;
  g.hash = "h";
  g.grain_type = std::move(type);
  g.fields = std::move(fields);
  return g;
}

TEST(Toon, Document) {
  EXPECT_EQ(toon_document({}), "");
  // The input mixes the types on purpose: the facts are first and third, yet must share one table,
  // keep their relative order and come out after the event.
  const std::vector<CalGrainResult> g = {
      grain("fact", {{"subject", "alice"}, {"relation", "works_at"}, {"object", "acme"}, {"confidence", 0.9}}),
      grain("event", {{"content", "hi"}, {"role", "assistant"}}),
      grain("fact", {{"subject", "bob"}, {"relation", "likes"}, {"confidence", 1}}),
      grain("note", {{"b", 1}, {"a", "x"}}),
  };
  // The bracketed number counts rows, so two facts give facts[2], and a blank line separates
  // tables with none after the last. Relation and object join into one cell, "works_at acme", and
  // the note's cells follow key order, a before b.
  EXPECT_EQ(toon_document(g),
            "events[1]{role,time,content}:\n"
            "assistant,\"\",hi\n"
            "\n"
            "facts[2]{subject,content,confidence}:\n"
            "alice,works_at acme,0.9\n"
            "bob,likes,1\n"
            "\n"
            "note[1]{content}:\n"
            "x,1");
}

TEST(Toon, Rows) {
  struct Case {
    const char* type;
    json fields;
    const char* row;
  };
  // The key that is present wins, and its type is checked afterwards: a null role gives the
  // default "user" although speaker is "bob", and tool_content 5 gives an empty text although
  // content is "c". Missing text is written as a quoted empty string, but a fact's missing or
  // non-numeric confidence leaves the cell bare. An agreement_count must be an integer that fits
  // int64_t, so 3.0 and the largest uint64_t both become 0. Type names are case-sensitive: "Fact"
  // takes the generic path.
  const Case cases[] = {
      {"fact", {{"subject", "alice"}, {"relation", "works_at"}, {"object", "acme"}}, "alice,works_at acme,"},
      {"fact", {{"subject", ""}, {"object", "acme"}, {"confidence", -0.0}}, "\"\",acme,-0"},
      {"fact", {{"subject", "s"}, {"confidence", "0.9"}}, "s,\"\","},
      {"fact", {{"subject", "s"}, {"confidence", 1e21}}, "s,\"\",1000000000000000000000"},
      {"fact", "not an object", "\"\",\"\","},
      {"event", {{"speaker", "bob"}, {"created_at", "yesterday"}}, "bob,yesterday,\"\""},
      {"event", {{"role", nullptr}, {"speaker", "bob"}, {"created_at", 1700000000000}}, "user,\"\",\"\""},
      {"event", {{"role", ""}}, "\"\",\"\",\"\""},
      {"state", {{"context_data", {{"label", "L"}, {"title", "T"}}}}, "L,L"},
      {"state", {{"context_data", {{"label", 3}, {"title", "T"}}}}, "state,state"},
      {"state", {{"context_data", {{"title", "T"}}}}, "T,T"},
      {"state", {{"context_data", "x"}}, "state,state"},
      {"workflow", {{"nodes", {"a", "b", "c"}}, {"edges", {1, 2}}, {"trigger", "push"}}, "push,\"3 nodes, 2 edges\""},
      {"workflow", {{"nodes", "abc"}}, "\"\",\"0 nodes, 0 edges\""},
      {"tool", {{"tool_name", "search"}, {"is_error", true}, {"content", "timeout"}}, "search,fail,timeout"},
      {"tool", {{"tool_name", "search"}, {"is_error", "true"}, {"tool_content", 5}, {"content", "c"}}, "search,ok,\"\""},
      {"tool", {{"tool_name", 7}}, "unknown,ok,\"\""},
      {"observation", {{"observer_id", "cam"}, {"subject", "door"}, {"object", "open"}}, "cam,\"door: open\""},
      {"observation", {{"object", "open"}}, "?,open"},
      {"goal", {{"description", "Ship"}, {"goal_state", nullptr}, {"state", "done"}}, "Ship,Ship,active"},
      {"goal", {{"subject", "u"}, {"state", "done"}}, "u,\"\",done"},
      {"reasoning", {{"conclusion", "x holds"}}, "reasoning,x holds"},
      {"reasoning", {{"inference_method", "deduction"}, {"conclusion", 1}}, "deduction,\"\""},
      {"consensus", {{"agreement_count", 3}, {"agreed_content", "yes"}}, "\"-\",3,yes"},
      {"consensus", {{"threshold", "2/3"}, {"agreement_count", -2}}, "2/3,-2,\"\""},
      {"consensus", {{"agreement_count", 2.5}}, "\"-\",0,\"\""},
      {"consensus", {{"agreement_count", 3.0}}, "\"-\",0,\"\""},
      {"consensus", {{"agreement_count", 18446744073709551615ull}}, "\"-\",0,\"\""},
      {"consensus", {{"agreement_count", std::numeric_limits<int64_t>::min()}}, "\"-\",-9223372036854775808,\"\""},
      {"consent", {{"subject_did", "a"}, {"grantee_did", "b"}, {"is_withdrawal", true}, {"scope", "read"}},
       "a,b,withdraws,read"},
      {"consent", json::object(), "\"\",\"\",grants,\"\""},
      {"skill", {{"name", "sql"}, {"domain", "db"}, {"proficiency", 0.75}}, "sql,db,0.75"},
      {"skill", {{"name", "sql"}, {"proficiency", 1}}, "sql,\"\",1"},
      {"skill", {{"name", "sql"}, {"proficiency", -0.5}}, "sql,\"\",\"-0.5\""},
      {"skill", {{"name", "sql"}}, "sql,\"\",\"\""},
      // Types the registry does not know: one cell per member, by key; a
      // number member stays a bare number, a string that reads as one is
      // quoted.
      {"note", {{"b", 1}, {"a", "x"}, {"c", {{"k", true}}}}, "x,1,\"{\\\"k\\\":true}\""},
      {"note", json::object(), ""},
      {"note", nullptr, "\"null\""},
      {"note", {{"n", -1}, {"t", true}, {"s", "7"}}, "\"-1\",\"7\",\"true\""},
      {"note", 2.5, "2.5"},
      {"Fact", {{"subject", "s"}}, "s"},
  };
  for (const auto& c : cases) EXPECT_EQ(toon_row_from_fields(c.type, c.fields), c.row) << c.type << c.fields.dump();
}

TEST(Toon, Quoting) {
  struct Case {
    const char* cell;
    const char* out;
  };
  // Quoting depends on the whole text, not just on its characters: "1.5e-3" is a complete number
  // and gets quotes, while "1e" and "1.2.3" are not and stay bare. A no-break space at the end
  // counts as padding, and the \x01 byte passes through unescaped.
  const Case cases[] = {
      {"", "\"\""},
      {"plain words", "plain words"},
      {" padded", "\" padded\""},
      {"padded\u00a0", "\"padded\u00a0\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"True", "True"},
      {"-x", "\"-x\""},
      {"a,b", "\"a,b\""},
      {"k: v", "\"k: v\""},
      {"[1]", "\"[1]\""},
      {"{", "\"{\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines", "\"two\\nlines\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {"# | caf\u00e9 \x01", "# | caf\u00e9 \x01"},
      // Texts that read as numbers are quoted so that they read back as text.
      {"42", "\"42\""},
      {"05", "\"05\""},
      {"1.5e-3", "\"1.5e-3\""},
      {".5", "\".5\""},
      {"+1", "\"+1\""},
      {"1e", "1e"},
      {"1.2.3", "1.2.3"},
      {"e5", "e5"},
      {"42 apples", "42 apples"},
      {"0x1F", "0x1F"},
  };
  for (const auto& c : cases) EXPECT_EQ(toon_escape_simple(c.cell), c.out) << c.cell;
}

TEST(Toon, Canonicalize) {
  struct Case {
    double v;
    const char* text;
  };
  // Comparing text rather than numbers is what tells -0.0 from 0.0, since the two are equal as
  // doubles. Exponents are written out in full, and values that JSON cannot hold become null.
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {0.9, "0.9"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},

      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(toon_canonicalize(c.v), c.text) << c.v;
  // The smallest positive double has its single digit in decimal place 324, hence 323 zeros after
  // the point.
  EXPECT_EQ(toon_canonicalize(5e-324), "0." + std::string(323, '0') + "5");
  // The largest double is about 1.8e308, which takes 309 digits with no exponent, point or sign.
  EXPECT_EQ(toon_canonicalize(std::numeric_limits<double>::max()).size(), 309u);
}

}  // namespace
}  // namespace orrindb_cal
