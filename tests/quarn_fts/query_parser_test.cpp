/*
 * Feeds query strings to QueryParser and checks what comes back as text. Accepted queries are
 * turned into a string by describe() and compared with the expected tree; refused ones must give
 * the exact message, position included. The tests build their parsers from the same small schema,
 * whose analyzers decide how the words in a query are split and folded.
 */
#include "quarn_fts/query_parser.h"

#include <gtest/gtest.h>

namespace quarn_fts {
namespace {

// title and body split words and lower-case them; tag keeps its value whole.
struct Parsers {
  Schema schema;
  FieldId title = 0, body = 0, tag = 0;
  // The order of these calls fixes the field numbers that appear in the expected trees, so a new
  // field belongs at the end.
  Parsers() {
    title = *schema.add_text_field("title", "default");
    body = *schema.add_text_field("body", "default");
    tag = *schema.add_text_field("tag", "raw");
  }
  // Words without a prefix go to title and body; tag is reached only by writing "tag:". Each call
  // returns a new parser, so settings made in one test don't carry over to another.
  QueryParser parser() const { return QueryParser(schema, {title, body}); }
};

// In the trees, + marks a required part, - an excluded one and no sign an optional one. AND binds
// tighter than OR, so "a OR b AND c" groups b with c, and NOT makes the part before it required.
// Text that yields no words disappears: "title:!!! body:x" leaves just 2:x, without a group around
// it. Lower-case "and" and "or" are ordinary words.
TEST(QueryParser, BuildsTheQueryTree) {
  const Parsers p;
  const auto parser = p.parser();
  // describe() names fields by identifier: title 1, body 2, tag 3.
  const std::pair<const char*, const char*> cases[] = {
      {"Foo", "(1:foo 2:foo)"},
      {"foo bar foo", "(1:foo 2:foo 1:bar 2:bar)"},
      {"  title:foo ", "1:foo"},
      {"title:Foo-Bar", "(1:foo 1:bar)"},
      {"title:\"a  B,c\"", "1:\"a b c\""},
      {"title:\"x\"", "1:x"},
      {"\"a b\"", "(1:\"a b\" 2:\"a b\")"},
      {"+title:a -body:b title:c", "(+1:a -2:b 1:c)"},
      {"title:a AND body:b AND title:c", "(+1:a +2:b +1:c)"},
      {"title:a OR body:b", "(1:a 2:b)"},
      {"title:a OR title:b AND title:c", "(1:a (+1:b +1:c))"},
      {"title:a NOT body:b NOT title:c", "(+1:a -2:b -1:c)"},
      {"NOT title:a", "(-1:a)"},
      {"title:a AND (body:b OR NOT body:c)", "(+1:a +(2:b (-2:c)))"},
      {"title:(a \"b c\")^2.5", "(1:a 1:\"b c\")^2.5"},
      {"title:a^3 body:b", "(1:a^3 2:b)"},
      {"title:x AND (title:y title:z)", "(+1:x +(1:y 1:z))"},
      {"title:and or", "(1:and 1:or 2:or)"},
      {"title:!!! body:x", "2:x"},
      {"title:\"!!!\"", "()"},
      {"", "()"},
      {"-!!!", "()"},
      {"tag:Foo-Bar", "3:Foo-Bar"},
      {"tag:a:b", "3:a:b"},
      {"title:(a tag:B)", "(1:a 3:B)"},
      {"title:a\\:b body:\\(c\\)", "(1:a 1:b 2:c)"},
      {"body:\"say \\\"hi\\\"\"", "2:\"say hi\""},
      {"title:日本語 title:Straße", "(1:日本語 1:straße)"},
  };
  for (const auto& [text, tree] : cases) {
    auto q = parser.parse(text);
    ASSERT_TRUE(q) << text << ": " << q.error().message;
    EXPECT_EQ(describe(*q), tree) << text;
  }
}

TEST(QueryParser, ConjunctionAndFieldBoosts) {
  const Parsers p;
  auto parser = p.parser();
  // The boost applies to title terms only, also when a bare word is spread over the default
  // fields. It stays set for the checks that follow, hence the ^2 in the last one.
  parser.set_field_boost(p.title, 2.0f);
  EXPECT_EQ(describe(*parser.parse("foo body:bar")), "(1:foo^2 2:foo 2:bar)");
  parser.set_conjunction_by_default(true);
  EXPECT_EQ(describe(*parser.parse("body:a body:b -body:c")), "(+2:a +2:b -2:c)");
  // A word searched in several fields still matches in any of them.
  EXPECT_EQ(describe(*parser.parse("a body:b")), "(+(1:a^2 2:a) +2:b)");
}

TEST(QueryParser, ErrorsNameTheFaultAndItsPosition) {
  const Parsers p;
  const auto parser = p.parser();
  // One level too many. Positions count from 0, so the 33rd parenthesis is reported at position
  // 32.
  const std::string deep = std::string(QueryParser::kMaxDepth + 1, '(') + "a" +
                           std::string(QueryParser::kMaxDepth + 1, ')');
  // Exactly at the limit, which must still parse.
  const std::string ok_deep = std::string(QueryParser::kMaxDepth, '(') + "a" + std::string(QueryParser::kMaxDepth, ')');
  EXPECT_TRUE(parser.parse(ok_deep));
  // Positions name the spot where something else was expected, which is the text length at the end
  // of the query: 5 for "a AND". Unclosed parentheses and quotes are reported where they open. The
  // sixty nines exceed what a float can hold. The depth message spells out 32, so it has to change
  // along with kMaxDepth.
  const std::pair<std::string, const char*> cases[] = {
      {"(a", "missing ')' for this '(' at position 0"},
      {"a)", "unexpected ')' at position 1"},
      {"a \"bc", "missing closing '\"' for this phrase at position 2"},
      {"nope:x", "unknown field 'nope' at position 0"},
      {"a rowid:5", "unknown field 'rowid' at position 2"},
      {":a", "missing field name before ':' at position 0"},
      {"title:", "expected a term after 'title:', found end of query at position 6"},
      {"title: a", "expected a term after 'title:', found ' ' at position 6"},
      {"a AND", "expected a term, found end of query at position 5"},
      {"AND a", "unexpected 'AND' at position 0"},
      {"a OR OR b", "expected a term, found 'OR' at position 5"},
      {"a NOT -b", "expected a term after 'NOT', found '-' at position 6"},
      {"- a", "expected a term after '-', found ' ' at position 1"},
      {"+", "expected a term after '+', found end of query at position 1"},
      {"a^", "expected a number after '^', found end of query at position 2"},
      {"a^x", "expected a number after '^', found 'x' at position 2"},
      {"a^1.", "expected digits after '.' in a boost, found end of query at position 4"},
      {"a^" + std::string(60, '9'), "boost out of range at position 2"},
      {"a^2^3", "unexpected '^' at position 3"},
      {"a\\", "nothing to escape after '\\' at position 1"},
      {deep, "parentheses nested deeper than 32 at position 32"},
  };
  for (const auto& [text, message] : cases) {
    auto q = parser.parse(text);
    // The streamed text is evaluated only on failure, when q does hold a tree to describe.
    ASSERT_FALSE(q) << text << " gave " << describe(*q);
    EXPECT_EQ(q.error().kind, FtsErrorKind::InvalidArgument);
    EXPECT_EQ(q.error().message, message) << text;
  }
}

}  // namespace
}  // namespace quarn_fts
