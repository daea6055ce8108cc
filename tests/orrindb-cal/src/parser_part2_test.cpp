// Positions and whole-query checks for FORMAT, writes, workflows, ASSEMBLE,
// COALESCE, BATCH, definitions and saved-query bodies (the case table in
// tests/orrindb-cal/data covers their texts).
#include <gtest/gtest.h>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/query_registry.h"

namespace orrindb_cal {
namespace {

// Returns a value, so it can only use EXPECT, as ASSERT needs a void function. If the query parses
// after all, the failure is recorded and a stand-by error is returned, which lets the caller's own
// checks still run.
CalError error_of(std::string_view q) {
  auto r = parse_with_params(q);
  EXPECT_FALSE(r) << q;
  return r ? CalError::empty_query() : r.error();
}

// Its 15 bytes count in the spans below: in the ACCUMULATE case with SET, 16 bytes come before it,
// it ends at 31, and REASON then starts at 47.
const std::string H = "sha256:abababab";

// A Span is written as start byte, end byte (exclusive), line and column, with bytes from 0 and
// lines and columns from 1. In the first case REASON fills bytes 9 to 15 and so starts at column
// 10. Errors take three forms here: a token's span, the end-of-input marker, or no position at
// all.
TEST(CalParserPart2, ErrorPositions) {
  EXPECT_EQ(error_of("ADD fact REASON \"r\"").position(), (Span{9, 15, 1, 10}));
  EXPECT_EQ(error_of("ADD fact").position(), Span::end_of_input());
  EXPECT_EQ(error_of("ADD fact SET a = 1").position(), Span::end_of_input());
  EXPECT_EQ(error_of("ADD fact SET a = 1, b = 2 REASON \"r\"").position(), (Span{18, 19, 1, 19}));
  // The span covers the whole string token with its quotes: it opens at 26 and runs for 501 + 2
  // bytes, to 529.
  EXPECT_EQ(error_of("ADD fact SET a = 1 REASON \"" + std::string(501, 'x') + "\"").position(), (Span{26, 529, 1, 27}));
  EXPECT_EQ(error_of("ACCUMULATE fact " + H + " SET note = \"x\" REASON \"r\"").position(), (Span{47, 53, 1, 48}));
  const CalError subject = error_of("ACCUMULATE fact WHERE relation = \"r\" ADD n = 1 REASON \"x\"");
  EXPECT_EQ(subject.position(), (Span{37, 40, 1, 38}));
  EXPECT_EQ(subject.hint(), "ACCUMULATE WHERE requires subject = \"...\"");
  // A repeated output name is noticed only once the entry has been read, so the position is the
  // closing bracket that follows it and not the second "out".
  EXPECT_EQ(error_of("RECALL facts FORMAT [json AS out, yaml AS out]").position(), (Span{45, 46, 1, 46}));
  EXPECT_EQ(error_of("RECALL facts FORMAT [json, yaml, markdown, text, sml, toon]").position(), (Span{20, 21, 1, 21}));
  EXPECT_EQ(error_of("ASSEMBLE FROM a: RECALL facts, a: RECALL events").position(), (Span{31, 32, 1, 32}));
  EXPECT_EQ(error_of("ASSEMBLE FROM facts BUDGET 0").position(), (Span{27, 28, 1, 28}));
  EXPECT_EQ(error_of("ASSEMBLE FROM a: RECALL facts PRIORITY a: 0.5, c: 0.5").position(), (Span{47, 48, 1, 48}));
  // Errors about the statement as a whole, such as an overlong topic, point at its leading keyword
  // and not at the offending part.
  EXPECT_EQ(error_of("ASSEMBLE \"" + std::string(65, 'x') + "\" FROM facts").position(), (Span{0, 8, 1, 1}));
  EXPECT_EQ(error_of("COALESCE(RECALL facts)").position(), (Span{0, 8, 1, 1}));
  EXPECT_EQ(error_of("BATCH { }").position(), (Span{0, 5, 1, 1}));
  // Two unfinished workflows differ: a bare trailing arrow carries no position, while the unclosed
  // group in the next case reports end of input.
  EXPECT_EQ(error_of("ADD workflow \"x\" a ->").position(), std::nullopt);
  EXPECT_EQ(error_of("ADD workflow \"x\" a -> (b, c").position(), Span::end_of_input());
  EXPECT_EQ(error_of("DEFINE QUERY \"q\" AS { RECALL facts").position(), Span::end_of_input());
  // The write sits inside the body, but the error is placed on the DEFINE keyword.
  EXPECT_EQ(error_of("DEFINE QUERY \"q\" AS { ADD fact SET a = 1 REASON \"r\" }").position(), (Span{0, 6, 1, 1}));
  EXPECT_EQ(error_of("DEFINE QUERY \" q\" AS { RECALL facts }").position(), (Span{18, 20, 1, 19}));
  // Here the span takes in the whole second HEADER block, from its keyword at 29 to the end of {b}
  // at 39.
  EXPECT_EQ(error_of("DEFINE TEMPLATE t HEADER {a} HEADER {b}").position(), (Span{29, 39, 1, 30}));
  EXPECT_EQ(error_of("ADD workflow \"x\" a -> -> b REASON \"r\"").position(), (Span{22, 24, 1, 23}));
  EXPECT_EQ(error_of("ADD workflow \"x\" a -> REASON \"r\"").hint(),
            "expected node name after '->' \u2014 the arrow is dangling. Add a target node: a -> b REASON \"...\"");
}

TEST(CalParserPart2, WarningsCarryTheirPositions) {
  // Both warnings leave the query usable. The first points at the second "a" (byte 23), the second
  // at "bogus" (byte 40); the repeated field is kept in the statement, which is why fields[1]
  // exists below.
  auto q = parse_with_params("ADD fact SET a = 1 SET a = 2 WITH sync, bogus REASON \"r\"");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->warnings.size(), 2u);
  EXPECT_EQ(q->warnings[0].position(), (Span{23, 24, 1, 24}));
  EXPECT_EQ(q->warnings[1].position(), (Span{40, 45, 1, 41}));
  const auto& add = *q->statement.get<AddStmt>();
  EXPECT_EQ(add.fields[1].span, (Span{23, 24, 1, 24}));
  EXPECT_EQ(add.span, (Span{0, 56, 1, 1}));
}

TEST(CalParserPart2, DefineQueryCutsTheBodyFromTheNormalisedText) {
  // The input spells the accented letter as "e" plus a combining accent (three bytes) and the
  // expected body holds the composed two-byte form. Offsets taken from the raw text would
  // therefore cut in the wrong place after such a letter. The blanks and newline next to the
  // braces are not part of the body.
  auto q = parse_with_params("DEFINE QUERY \"q\" AS {   \n RECALL facts WHERE s = \"e\xCC\x81\" }");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->statement.get<DefineQueryStmt>()->body, "RECALL facts WHERE s = \"\xC3\xA9\"");
}

TEST(CalParserPart2, EveryBuiltinBodyParsesWithItsParametersBoundAndIsReadOnly) {
  for (const auto& b : builtin_queries()) {
    ParamMap params;
    // The value is the same for every parameter, as the checks in this loop look only at the shape
    // of the parsed query.
    for (auto p : b.params) params.emplace(std::string(p), Value::string("v"));
    auto q = parse_with_params(b.body, params);
    ASSERT_TRUE(q) << b.name << ": " << q.error().to_string();
    EXPECT_EQ(q->statement.kind(), CalStatement::Kind::Assemble) << b.name;
    // An empty result means the statement is read-only; otherwise the result holds the error.
    EXPECT_FALSE(check_read_only_statement(q->statement, Span{})) << b.name;
    const auto& a = *q->statement.get<AssembleStmt>();
    ASSERT_TRUE(a.sources) << b.name;
    ASSERT_TRUE(a.budget) << b.name;
    EXPECT_TRUE(a.format) << b.name;
    // DEDUP first: ASSEMBLE takes the WITH clause; otherwise the query does.
    EXPECT_TRUE(!a.assemble_with.empty() || !q->with_options.empty()) << b.name;
    EXPECT_TRUE(q->warnings.empty()) << b.name;
    // And it stores: DEFINE QUERY accepts it under its own name.
    std::string define = "DEFINE QUERY \"" + std::string(b.name) + "\" (";
    // Builds the declaration list with a comma before all but the first name, so user_id and topic
    // become "$user_id, $topic".
    for (size_t i = 0; i < b.params.size(); ++i) define += (i ? ", $" : "$") + std::string(b.params[i]);
    define += ") AS { " + std::string(b.body) + " }";
    auto d = parse_with_params(define);
    ASSERT_TRUE(d) << b.name << ": " << d.error().to_string();
    // The stored body must equal the built-in text byte for byte, so the blanks added around it
    // inside the braces have to be dropped again.
    EXPECT_EQ(d->statement.get<DefineQueryStmt>()->body, b.body);
  }
  // One in detail: labels, recalls, budget, format and options.
  ParamMap params{{"user_id", Value::string("u1")}, {"topic", Value::string("billing")}};
  // Tied to the first entry of the built-in list; putting another query in front of it breaks the
  // checks below.
  auto q = parse_with_params(builtin_queries()[0].body, params);
  ASSERT_TRUE(q);
  const auto& a = *q->statement.get<AssembleStmt>();
  EXPECT_EQ(a.topic, "Customer Support Context");
  ASSERT_EQ(a.sources->size(), 4u);
  EXPECT_EQ((*a.sources)[0].label, "preferences");
  const auto& r = *(*a.sources)[0].query->get<RecallStmt>();
  EXPECT_EQ(r.about->text, "billing");
  EXPECT_EQ(r.recent->count, 10u);
  EXPECT_EQ(a.budget->tokens, 4000u);
  EXPECT_EQ(a.format->single.kind, FormatSpec::Kind::Markdown);
  ASSERT_EQ(a.assemble_with.size(), 1u);
  ASSERT_EQ(a.with_options.size(), 2u);
  EXPECT_EQ(a.with_options[1].kind, WithOption::Kind::RecencyWeight);
  EXPECT_EQ(a.with_options[1].real, 0.7);
}

TEST(CalParserPart2, ReadOnlyCheckWalksNestedStatements) {
  // An arbitrary span that matches none of the parsed texts, so finding it in the error proves
  // that the position comes from the caller and not from the nested statement.
  const Span at{1, 2, 3, 4};
  // The plain `auto` return type makes this a copy, so the statement outlives the temporary parse
  // result. The text has to parse, since the result is dereferenced directly.
  auto stmt = [](std::string_view text) { return parse_with_params(text)->statement; };
  EXPECT_FALSE(check_read_only_statement(stmt("RECALL facts UNION (RECALL events)"), at));
  const auto add = check_read_only_statement(stmt("RECALL facts UNION (ADD fact SET a = 1 REASON \"r\")"), at);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->to_string(), "CAL-E058: Write statement \"ADD\" not allowed in DEFINE QUERY body");
  EXPECT_EQ(add->position(), at);
  // RUN has its own code, E057, while writes give E058. Both are found even when a harmless
  // statement stands before them.
  EXPECT_EQ(check_read_only_statement(stmt("BATCH { RECALL facts ; RUN \"x\" }"), at)->to_string(),
            "CAL-E057: RUN is not allowed inside DEFINE QUERY body");
  EXPECT_EQ(check_read_only_statement(stmt("COALESCE { RECALL facts } ELSE { REVERT " + H + " REASON \"r\" }"), at)
                ->to_string(),
            "CAL-E058: Write statement \"REVERT\" not allowed in DEFINE QUERY body");
  EXPECT_EQ(check_read_only_statement(stmt("ADD workflow \"w\" a -> b REASON \"r\""), at)->to_string(),
            "CAL-E058: Write statement \"ADD\" not allowed in DEFINE QUERY body");
  EXPECT_EQ(check_read_only_statement(stmt("ACCUMULATE fact " + H + " ADD n = 1 REASON \"r\""), at)->to_string(),
            "CAL-E058: Write statement \"ACCUMULATE\" not allowed in DEFINE QUERY body");
  // Built by hand because the parser refuses PURGE, so no query text can produce this statement.
  EXPECT_EQ(check_read_only_statement(CalStatement{PurgeStmt{}}, at)->to_string(),
            "CAL-E058: Write statement \"PURGE\" not allowed in DEFINE QUERY body");
  // EXPLAIN around a write is accepted as read-only.
  EXPECT_FALSE(check_read_only_statement(stmt("EXPLAIN FORGET " + H), at));
}

// Two forms are accepted: a plain name, or agent/<id>/<name>. The pairs show the borders: 64
// characters pass and 65 do not, the id "ab" passes but "a" is too short, and the last segment
// takes "x" but neither "Notes", "a1" nor 17 letters.
TEST(CalQueryRegistry, NameRule) {
  for (const char* ok : {"Weekly Report", "a", "agent/ab/notes", "agent/build-bot-2/x", "x-y_z 9"})
    EXPECT_TRUE(QueryRegistry::is_valid_name(ok)) << ok;
  EXPECT_TRUE(QueryRegistry::is_valid_name(std::string(64, 'a')));
  for (const std::string& bad :
       {std::string(" Weekly Report"), std::string("Weekly Report "), std::string("Weekly  Report"), std::string("9lives"),
        std::string("r\xC3\xA9sum\xC3\xA9"), std::string(65, 'a'), std::string("agent/a/notes"),
        std::string("agent/-ab/notes"), std::string("agent/ab-/notes"), std::string("agent/AB/notes"),
        std::string("agent/ab/"), std::string("agent/ab/Notes"), std::string("agent/ab/a1"),
        std::string("agent/ab/") + std::string(17, 'a'), std::string("agent/ab"), std::string(""),
        std::string("Weekly\n"), std::string("Weekly\xC2\xA0")})
    EXPECT_FALSE(QueryRegistry::is_valid_name(bad)) << bad;
}

}  // namespace
}  // namespace orrindb_cal
