/*
 * Checks the parser from several sides: a shared case table for texts and trees, then separate
 * tests for what the table does not compare, namely positions, hints, bound parameters and stack
 * use. Most tests parse a literal query and compare byte spans worked out from that literal, so
 * changing a query's spacing means recounting the spans. The stack test runs its parsing, copying,
 * comparing and writing inside a helper that limits the stack. The last test covers the relation
 * vocabulary and does not parse queries.
 */
#include "orrindb-cal/src/parser.h"

#include <gtest/gtest.h>

#include "orrindb-cal/src/relations.h"
#include "tests/orrindb-cal/src/parser_cases.h"
#include "tests/orrindb-cal/src/small_stack.h"

namespace orrindb_cal {
namespace {

// Inside this namespace the plain name `testing` finds orrindb_cal::testing and hides gtest's
// ::testing.
TEST(CalParser, CaseTable) { testing::run_parser_cases("parser_cases.json"); }

// Passing params runs the same check on a query with bound values; the default empty map leaves
// each $name in place.
CalError error_of(std::string_view q, const ParamMap& params = {}) {
  auto r = parse_with_params(q, params);
  EXPECT_FALSE(r) << q;
  return r ? CalError::empty_query() : r.error();
}

TEST(CalParser, LengthIsCountedInBytesBeforeAnythingElse) {
  // The padding falls inside a comment, so the query means the same at any length and only the
  // byte count decides. 65536 bytes still pass; one more is refused.
  std::string q = "RECALL facts --";
  q.resize(65536, 'x');
  EXPECT_TRUE(parse_with_params(q));
  q.push_back('x');
  EXPECT_EQ(error_of(q).to_string(), "CAL-E001: Query exceeds maximum length (65537 bytes, max 65536)");
  EXPECT_FALSE(error_of(q).position());
  // Even text the lexer would refuse.
  std::string bad(65537, '?');
  EXPECT_EQ(error_of(bad).kind(), CalError::Kind::QueryTooLong);
}

// Blank text gives no position, while text holding only a comment gives end of input, so the two
// kinds of empty query can be told apart.
TEST(CalParser, ErrorPositions) {
  EXPECT_FALSE(error_of("  ").position());
  EXPECT_EQ(error_of("-- c").position(), Span::end_of_input());
  EXPECT_EQ(error_of("CAL/2 RECALL facts").position(), (Span{0, 3, 1, 1}));
  EXPECT_EQ(error_of("RECALL facts;\n RECALL events").position(), (Span{15, 21, 2, 2}));
  EXPECT_EQ(error_of("RECALL facts |").position(), std::nullopt);
  // E007 points at the token after the opening parenthesis that is one too many.
  EXPECT_EQ(error_of("(((((((((RECALL facts)))))))))").position(), (Span{9, 15, 1, 10}));
  EXPECT_EQ(error_of("EXPLAIN DESCRIBE").position(), (Span{0, 7, 1, 1}));
  EXPECT_EQ(error_of("DROP").position(), Span::end_of_input());
  EXPECT_EQ(error_of("RECALL facts WHERE x IN ()").position(), (Span{25, 26, 1, 26}));
  EXPECT_EQ(error_of("RECALL facts LIMIT 0").position(), (Span{19, 20, 1, 20}));
  // A clash between two clauses belongs to neither of them, so it is placed on the RECALL keyword.
  EXPECT_EQ(error_of("RECALL facts ABOUT \"a\" LIKE \"b\"").position(), (Span{0, 6, 1, 1}));
  EXPECT_EQ(error_of("RECALL facts WHERE x").position(), std::nullopt);
  const CalError e060 = error_of("RECALL facts RECENT 1 LIMIT 2");
  EXPECT_EQ(e060.hint(), "Combination ambiguous per spec \u00a79.8: RECENT with LIMIT. RECENT N already caps the result "
                         "count; remove LIMIT.");
  // The hint depends on how the wrong word is recognised: a known singular or a near synonym gets
  // a suggestion, "widgets" gets none, and "observation" gets the full list of types.
  EXPECT_EQ(error_of("RECALL fact").hint(), "did you mean \"facts\"? RECALL requires the plural form.");
  EXPECT_EQ(error_of("RECALL beliefs").hint(), "did you mean \"facts\"?");
  EXPECT_FALSE(error_of("RECALL widgets").hint());
  EXPECT_EQ(error_of("RECALL observation").hint(),
            "valid grain types: facts, events, states, workflows, tools, observations, goals, reasonings, "
            "consensuses, consents, skills, *");
  EXPECT_EQ(error_of("PURGE").hint(),
            "PURGE is not part of CAL grammar. Use FORGET <hash> to tombstone a single grain; bulk erasure is a "
            "host-level operation.");
  EXPECT_EQ(error_of("RECALL facts RECALL facts").hint(), "a query is one statement; use BATCH { stmt1 ; stmt2 } to run several");
}

TEST(CalParser, SpansOfStatementsAndClauses) {
  // The spans differ in reach. The LET span includes its semicolon (0 to 22), the statement ends
  // before the pipe (58), and the where clause covers just its keyword (37 to 42) while the
  // condition holds the rest.
  auto q = parse_with_params("LET $x = RECALL facts;\nRECALL events WHERE a = 1 AND b = 2 | COUNT");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->let_bindings[0].span, (Span{0, 22, 1, 1}));
  const auto& r = *q->statement.get<RecallStmt>();
  EXPECT_EQ(r.span, (Span{23, 58, 2, 1}));
  EXPECT_EQ(r.where_clause->span, (Span{37, 42, 2, 15}));
  EXPECT_EQ(r.where_clause->condition.span, (Span{43, 58, 2, 21}));
  EXPECT_EQ(r.where_clause->condition.left->span, (Span{43, 48, 2, 21}));
  EXPECT_EQ(q->pipeline[0].span, (Span{61, 66, 2, 39}));
  EXPECT_EQ(q->warnings[0].position(), (Span{61, 66, 2, 39}));
}

TEST(CalParser, ParametersAreBoundAsLiteralTokens) {
  // The value holds a quote and an OR, which would change the condition if it were pasted into the
  // text. As one literal token it stays a single string, and the JSON below shows it whole with
  // the quote escaped.
  ParamMap params{{"who", Value::string("ann\" OR x = \"1")},
                  {"n", Value::of_number(3)},
                  {"tags", Value::array({Value::string("a"), Value::of_boolean(true), Value::hash("abcdef01")})},
                  {"user", Value::string("u")}};
  auto q = parse_with_params(
      "RECALL facts WHERE subject = $who AND n = $n AND tags INCLUDE $tags AND user_id = $user_id AND "
      "x = \"$who\" -- $who\n LIMIT 5",
      params);
  ASSERT_TRUE(q) << q.error().to_string();
  std::string text;
  write_json(text, q->statement);
  EXPECT_NE(text.find(R"({"kind":"comparison","field":"subject","comparator":"eq","value":{"kind":"string","value":"ann\" OR x = \"1"}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("field":"n","comparator":"eq","value":{"kind":"number","value":3.0})"), std::string::npos);
  EXPECT_NE(text.find(R"({"kind":"in","field":"tags","values":[{"kind":"string","value":"a"},{"kind":"boolean","value":true},{"kind":"hash","value":"abcdef01"}]})"),
            std::string::npos);
  // $user does not match inside $user_id; strings and comments are untouched.
  EXPECT_NE(text.find(R"({"kind":"parameter","name":"user_id"})"), std::string::npos);
  EXPECT_NE(text.find(R"("value":{"kind":"string","value":"$who"})"), std::string::npos);
  // A bound token keeps the place of the $name it replaced.
  const auto& left = *q->statement.get<RecallStmt>()->where_clause->condition.left->left->left->left;
  EXPECT_EQ(left.span, (Span{19, 33, 1, 20}));
  // A value cannot add syntax: an array where a count must stand fails to parse.
  EXPECT_EQ(error_of("RECALL facts LIMIT $n", {{"n", Value::array({})}}).to_string(),
            "CAL-E002: Unexpected token: expected number literal, found [");
  auto limit = parse_with_params("RECALL facts LIMIT $n", {{"n", Value::of_number(7)}});
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->statement.get<RecallStmt>()->limit, 7u);
  // An empty map parses exactly as a plain query.
  EXPECT_EQ(*parse_with_params("RECALL facts WHERE a = $b"), *parse_with_params("RECALL facts WHERE a = $b", {}));
}

TEST(CalParser, DeepestInputsOnASmallStack) {
  // Grows by 9 bytes a turn from 24, stopping at 65526: 7279 comparisons, just below the 65536
  // limit. As OR also nests to one side, the tree is thousands of levels deep without a single
  // bracket.
  std::string chain = "RECALL facts WHERE a = 1";
  while (chain.size() < 65520) chain += " OR a = 1";
  std::string nested;
  for (int i = 0; i < 7; ++i) nested += "(";
  // Seven outer parentheses, eight around the condition and eight list brackets go past the limit
  // together, though no group does so alone.
  nested += "RECALL facts WHERE ((((((((a = [[[[[[[[1]]]]]]]])))))))) CONTRADICTIONS OF (RECALL events)";
  for (int i = 0; i < 7; ++i) nested += ")";
  // Everything that walks the deep tree happens in here: parsing, copying, comparing, writing and,
  // at the end of the lambda, destroying. A version of any of these that recursed once per level
  // would need thousands of frames.
  testing::run_on_small_stack([&] {
    auto q = parse_with_params(chain);
    ASSERT_TRUE(q) << q.error().to_string();
    CalQuery copy = *q;
    EXPECT_EQ(copy, *q);
    std::string out;
    write_json(out, copy.statement);
    EXPECT_GT(out.size(), chain.size());
    EXPECT_TRUE(parse_with_params("EXPLAIN EXPLAIN EXPLAIN EXPLAIN EXPLAIN EXPLAIN EXPLAIN EXPLAIN RECALL facts"));
    EXPECT_EQ(parse_with_params(nested).error().kind(), CalError::Kind::NestingTooDeep);
    // Every bracketed construct at the deepest level the limit allows.
    const std::string h = "sha256:abababab";
    // The limit is eight levels, and a construct's own bracket counts. That is why forms such as
    // "a IN (1)", the workflow group and CONTRADICTIONS OF are wrapped in only seven parentheses.
    for (const std::string& deepest :
         {std::string(8, '(') + "RECALL facts" + std::string(8, ')'),
          "RECALL facts WHERE " + std::string(8, '(') + "a = 1" + std::string(8, ')'),
          "RECALL facts WHERE a = " + std::string(8, '[') + "1" + std::string(8, ']'),
          "RECALL facts WHERE " + std::string(7, '(') + "a IN (1)" + std::string(7, ')'),
          std::string(7, '(') + "ADD workflow \"w\" (a, b) -> c REASON \"r\"" + std::string(7, ')'),
          [] {
            std::string b;
            for (int i = 0; i < 8; ++i) b += "BATCH { ";
            b += "RECALL facts";
            for (int i = 0; i < 8; ++i) b += " }";
            return b;
          }(),
          [] {
            std::string c;
            for (int i = 0; i < 8; ++i) c += "COALESCE { ";
            c += "RECALL facts";
            for (int i = 0; i < 8; ++i) c += " }";
            return c;
          }(),
          "ASSEMBLE FROM " + [] {
            std::string a;
            for (int i = 0; i < 7; ++i) a += "a: (ASSEMBLE FROM ";
            a += "a: (RECALL facts)";
            for (int i = 0; i < 7; ++i) a += ")";
            return a;
          }(),
          std::string(7, '(') + "RECALL facts CONTRADICTIONS OF (RECALL events)" + std::string(7, ')'),
          "LET $x = SUBJECTS OF (RECALL facts WHERE " + std::string(7, '(') + "a = 1" + std::string(7, ')') +
              "); RECALL facts"}) {
      auto deep = parse_with_params(deepest);
      // gtest evaluates the streamed message only on failure, so error() is not called on a
      // successful parse.
      EXPECT_TRUE(deep) << deepest << ": " << deep.error().to_string();
      // One more parenthesis makes nine levels. Refusal is demanded just for inputs starting with
      // a parenthesis or ASSEMBLE; the others are still parsed, to show that they return on the
      // small stack.
      auto deeper = parse_with_params("(" + deepest + ")");
      if (deepest[0] == '(' || deepest.rfind("ASSEMBLE", 0) == 0) {
        EXPECT_FALSE(deeper) << deepest;
      }
    }
    (void)h;
    // 8125 repeats of 8 bytes give 65000, and with "RECALL facts" 65012, so the nesting limit is
    // hit and not the length limit.
    std::string explains;
    while (explains.size() < 65000) explains += "EXPLAIN ";
    EXPECT_EQ(parse_with_params(explains + "RECALL facts").error().kind(), CalError::Kind::NestingTooDeep);
  });
}

TEST(CalRelations, CategoriesAndVocabulary) {
  EXPECT_EQ(parse_relation_category("AGENCY"), RelationCategory::Agency);
  EXPECT_FALSE(parse_relation_category("governance"));
  EXPECT_FALSE(parse_relation_category("agencies"));
  // Names come in pairs, the "mg:" form followed by the bare one, and callers see them in this
  // order.
  const auto pref = expand_category_enum(RelationCategory::Preference);
  ASSERT_EQ(pref.size(), 8u);
  EXPECT_EQ(pref[0], "mg:requires");
  EXPECT_EQ(pref[1], "requires");
  EXPECT_EQ(pref[2], "mg:prefers");
  EXPECT_EQ(pref[3], "prefers");
  EXPECT_EQ(expand_category_enum(RelationCategory::Workflow), (std::vector<std::string_view>{"mg:requires_steps", "requires_steps"}));
  EXPECT_EQ(expand_category_enum(RelationCategory::Observation),
            (std::vector<std::string_view>{"mg:perceives", "perceives", "mg:state_at", "state_at"}));
  // Casts 0 to 8 to the enum, so each of these categories must have at least one such pair.
  for (int c = 0; c < 9; ++c) EXPECT_GE(expand_category_enum(static_cast<RelationCategory>(c)).size(), 2u);
  // An empty result means no warning. The bare "likes" passes although "mg:flies" is reported, and
  // the match is case-sensitive, as "mg:Knows" shows.
  EXPECT_FALSE(validate_relation("mg:knows"));
  EXPECT_FALSE(validate_relation("knows"));
  EXPECT_FALSE(validate_relation("likes"));
  for (const char* r : {"mg:Knows", "mg:", "mg:flies"}) {
    auto w = validate_relation(r);
    ASSERT_TRUE(w) << r;
    EXPECT_EQ(w->to_string(), std::string("CAL-W001: Unknown relation \"") + r + "\"");
    EXPECT_FALSE(w->position());
  }
}

}  // namespace
}  // namespace orrindb_cal
