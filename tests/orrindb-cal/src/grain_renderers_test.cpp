/*
 * Pins the exact text that the markdown, plain-text and SML renderers write for a grain, and the
 * escaping of SML text by itself. The grain() helper wraps JSON fields in a result with a known
 * type and hash, a renderer writes into a string passed to it, and the test compares that string
 * with a literal. Nothing is shared between tests. Within one test, a string that is used again
 * must be empty first.
 */
#include "orrindb-cal/src/grain_renderers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace orrindb_cal {
namespace {

using json = nlohmann::json;

// The default hash has 64 hex digits, and its start, 01234567, is what the text renderer's
// fallback lines are expected to show. A test that depends on the type or on a short hash passes
// its own.
CalGrainResult grain(json fields, std::string type = "fact",
                     std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef") {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = std::move(type);
  g.fields = std::move(fields);
  return g;
}

std::string markdown(const json& fields) {
  std::string out;
  render_grain_markdown(out, grain(fields));
  return out;
}

// A grain can fit several heads, so the cases follow the order in which heads are tried, from the
// full triple down to a list of leftover members. A subject with an object but no relation is not
// a triple: door and open give only "**door**".
TEST(MarkdownRenderer, Heads) {
  struct Case {
    json fields;
    const char* line;
  };
  // Annotations appear only when they tell something: a confidence of 1.0 or 2 is left out, and so
  // is a time that is zero, negative or stored as a float. 1700000000000 is milliseconds since
  // 1970 and falls on 2023-11-14. The value 0.125 is exact in binary, so two decimals are a true
  // tie and go to the even digit, 0.12, while 0.857 becomes 0.86.
  const Case cases[] = {
      // 1: the triple, with the confidence and the day as annotations.
      {{{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}, {"confidence", 0.9},
        {"created_at", 1700000000000}},
       "- **alice** likes tea *(0.90, 2023-11-14)*\n"},
      {{{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}, {"confidence", 1.0},
        {"created_at", 1700000000000}},
       "- **alice** likes tea *(2023-11-14)*\n"},
      // 2: relation and content, without a subject.
      {{{"relation", "note"}, {"content", "xyz"}}, "- **note**: xyz\n"},
      // 3: a tool call; only the boolean true fails.
      {{{"tool_name", "search"}, {"is_error", true}, {"content", "timeout"}}, "- **search** failed: timeout\n"},
      {{{"tool_name", "search"}, {"is_error", "true"}, {"tool_content", "3 hits"}}, "- **search** returned: 3 hits\n"},
      {{{"tool_name", "search"}, {"is_error", false}}, "- **search** returned\n"},
      // 4: a named skill; a count that is not an integer is 0.
      {{{"name", "sql"}, {"description", "Writes SQL"}, {"proficiency", 0.75}, {"practice_count", 3}},
       "- **sql** \u2014 Writes SQL (proficiency 0.75, practised 3\u00d7)\n"},
      {{{"name", "sql"}, {"proficiency", 1}, {"practice_count", 2.5}}, "- **sql** (proficiency 1.00, practised 0\u00d7)\n"},
      {{{"name", "sql"}, {"proficiency", 0.5}, {"practice_count", -4}}, "- **sql** (proficiency 0.50, practised -4\u00d7)\n"},
      {{{"name", "sql"}, {"proficiency", 0.5}, {"practice_count", 18446744073709551615ull}},
       "- **sql** (proficiency 0.50, practised 0\u00d7)\n"},
      {{{"name", "sql"}, {"body", "b"}}, "- **sql** \u2014 b\n"},
      // 5: a goal; no goal_state string, no bracket.
      {{{"subject", "u"}, {"description", "Ship"}, {"goal_state", "active"}, {"progress", 0.5}},
       "- **u**: Ship (active, 50% done)\n"},
      {{{"subject", "u"}, {"description", "Ship"}, {"goal_state", "active"}, {"progress", 0.125}},
       "- **u**: Ship (active, 12.5% done)\n"},
      {{{"subject", "u"}, {"description", "Ship"}, {"goal_state", "active"}}, "- **u**: Ship (active)\n"},
      {{{"subject", "u"}, {"description", "Ship"}, {"state", "active"}, {"progress", 0.5}}, "- **u**: Ship\n"},
      // 6 to 8.
      {{{"subject", "door"}, {"object", "open"}}, "- **door**\n"},
      {{{"relation", "says"}, {"body", "hi"}}, "- **says**: hi\n"},
      {{{"description", "plain"}}, "- plain\n"},
      // 9: the remaining members, bookkeeping left out; none left, empty head.
      {{{"b", 2}, {"a", "x"}, {"namespace", "n"}, {"observer_id", "o"}, {"tags", {"t"}}},
       "- a: x, b: 2, tags: [\"t\"]\n"},
      {{{"type", "fact"}, {"namespace", "shared"}, {"created_at", 1700000000000}}, "-  *(2023-11-14)*\n"},
      {json::object(), "- \n"},
      // Annotations: exact-value rounding, dates, superseded whatever it holds.
      {{{"content", "c"}, {"confidence", 0.857}}, "- c *(0.86)*\n"},
      {{{"content", "c"}, {"confidence", 0.125}}, "- c *(0.12)*\n"},
      {{{"content", "c"}, {"confidence", 0.5}, {"superseded_by", nullptr}}, "- c *(0.50, superseded)*\n"},
      {{{"content", "c"}, {"confidence", 2}, {"created_at", 1700000000000.0}}, "- c\n"},
      {{{"content", "c"}, {"created_at", 0}}, "- c\n"},
      {{{"content", "c"}, {"created_at", -5}}, "- c\n"},
      {{{"content", "c"}, {"created_at", 1}}, "- c *(1970-01-01)*\n"},
      {{{"content", "c"}, {"created_at", 951782400000}}, "- c *(2000-02-29)*\n"},
      {{{"content", "c"}, {"created_at", 253402300799999}}, "- c *(9999-12-31)*\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown(c.fields), c.line) << c.fields.dump();
  // Fields that are not an object give a bare newline without the dash, unlike the empty object
  // above, which still gives "- ".
  EXPECT_EQ(markdown("text"), "\n");
  EXPECT_EQ(markdown(json::array({1})), "\n");
}

// Whatever the numbers, a line is written without a fault.
TEST(MarkdownRenderer, ExtremeNumbers) {
  // These values strain the conversions: a time above the signed range, the largest signed time,
  // and doubles that need about 300 digits when written without an exponent.
  const json odd[] = {{{"content", "c"}, {"created_at", 18446744073709551615ull}},
                      {{"content", "c"}, {"created_at", std::numeric_limits<int64_t>::max()}},
                      {{"content", "c"}, {"confidence", -1e308}},
                      {{"subject", "s"}, {"description", "d"}, {"goal_state", "g"}, {"progress", 1e300}},
                      {{"name", "n"}, {"proficiency", -1e300}}};
  for (const auto& f : odd) {
    const std::string line = markdown(f);
    // Only the frame of the line is checked, because the digits in between don't matter here.
    EXPECT_TRUE(line.starts_with("- ") && line.ends_with("\n")) << line;
  }
  // The year is not cut to four digits, and the largest signed millisecond count still gives a
  // real calendar day.
  EXPECT_EQ(markdown({{"content", "c"}, {"created_at", std::numeric_limits<int64_t>::max()}}),
            "- c *(292278994-08-17)*\n");
}

TEST(TextRenderer, Lines) {
  struct Case {
    json fields;
    std::optional<uint64_t> number;
    const char* line;
  };
  // A full triple wins over content. With neither a triple nor a string content, the line falls
  // back to the type and the first eight hash digits, so the number 5 as content counts as
  // missing. An empty string does count as content and gives a blank line.
  const Case cases[] = {
      {{{"subject", "s"}, {"relation", "r"}, {"object", "o"}, {"content", "c"}}, std::nullopt, "s r o\n"},
      {{{"subject", "s"}, {"relation", "r"}, {"object", "o"}}, 3, "[3] s r o\n"},
      {{{"content", "only"}}, 1, "[1] only\n"},
      {{{"content", ""}}, std::nullopt, "\n"},
      {{{"relation", "note"}, {"content", "xyz"}}, std::nullopt, "note: xyz\n"},
      {{{"subject", "s"}, {"object", "o"}}, 2, "[2] [fact: 01234567]\n"},
      {{{"content", 5}}, std::nullopt, "[fact: 01234567]\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    render_grain_text_line(out, grain(c.fields), c.number);
    EXPECT_EQ(out, c.line) << c.fields.dump();
  }
  // Fields that are not an object write nothing, not even the number or a newline, so the next
  // call can use the same string without clearing it. A hash shorter than eight characters, such
  // as abc, is shown whole.
  std::string out;
  render_grain_text_line(out, grain("not an object"), 1);
  EXPECT_EQ(out, "");
  render_grain_text_line(out, grain(json::object(), "event", "abc"), std::nullopt);
  EXPECT_EQ(out, "[event: abc]\n");
}

TEST(SmlRenderer, Elements) {
  std::string out;
  // Children come out in key order, not in the order given here, and sit two spaces deeper than
  // the indent passed in. A string relation appears twice, as attribute and as child. The array is
  // first dumped as compact JSON and then escaped, so the backslash before the inner quote stays.
  render_grain_sml(out, grain({{"relation", "a<b"}, {"note", "x&y"}, {"n", 1.5}, {"tags", {"q\"", "'"}}}), "  ");
  EXPECT_EQ(out,
            "  <grain type=\"fact\" relation=\"a&lt;b\">\n"
            "    <n>1.5</n>\n"
            "    <note>x&amp;y</note>\n"
            "    <relation>a&lt;b</relation>\n"
            "    <tags>[&quot;q\\&quot;&quot;,&quot;'&quot;]</tags>\n"
            "  </grain>\n");
  out.clear();
  render_grain_sml(out, grain("text"), "");
  EXPECT_EQ(out, "<grain type=\"fact\">\n</grain>\n");
  out.clear();
  // A relation that is not a string gets no attribute but keeps its child element.
  render_grain_sml(out, grain({{"relation", 3}, {"content", "c"}}), "");
  EXPECT_EQ(out, "<grain type=\"fact\">\n  <content>c</content>\n  <relation>3</relation>\n</grain>\n");
}

// Keys and the grain type come from the caller's JSON: escaped like values,
// so that no key can open an element or an attribute.
TEST(SmlRenderer, KeysAndTypeCannotBreakMarkup) {
  std::string out;
  render_grain_sml(out, grain({{"a\"><x", "v"}}, "t\"><y"), "");
  EXPECT_EQ(out,
            "<grain type=\"t&quot;&gt;&lt;y\">\n"
            "  <a&quot;&gt;&lt;x>v</a&quot;&gt;&lt;x>\n"
            "</grain>\n");
  // The search starts at 1 to skip the bracket that opens the grain element. The next raw bracket
  // must be the child's own, which shows that the type let none through.
  EXPECT_EQ(out.find('<', 1), out.find("<a&quot;"));
}

TEST(SmlEscape, Order) {
  // The ampersand has to be replaced before the other characters. Done last, it would also hit the
  // entities just written, and "<" would end as "&amp;lt;".
  EXPECT_EQ(sml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(sml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
  EXPECT_EQ(sml_escape(""), "");
  EXPECT_EQ(sml_escape("caf\u00e9"), "caf\u00e9");
}

}  // namespace
}  // namespace orrindb_cal
