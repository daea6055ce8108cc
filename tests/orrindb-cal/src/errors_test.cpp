/*
 * Holds the printed text of errors and warnings to a fixed catalogue, one row for each variant.
 * Two large tables pair a factory call with its exact message, and a loop compares kind number,
 * text and, for errors, the code prefix. The row index has to equal the variant's kind value and
 * the table size has to equal kVariantCount, so a new variant needs a row at the matching place.
 * Three smaller tests cover hints and positions that are kept but not printed, the decimal form of
 * numbers, and text passed through unescaped.
 */
#include "orrindb-cal/src/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace orrindb_cal {
namespace {

using E = CalError;
using W = CalWarning;

// One position shared by the rows that need one. No expected message mentions it, so a position
// that leaked into the text would fail the comparison.
const Span kAt{3, 5, 1, 4};

TEST(CalErrors, EveryVariantPrintsItsCatalogueText) {
  // The last row joins this to its literal pieces with +, which needs a std::string on one side.
  // Taking the constant keeps the expected text in step when the address changes.
  const std::string link(kFeatureRequestUrl);
  // Rows follow the kind numbers, not the code numbers: CAL-E092 sits at index 24, before CAL-E090
  // at 25 and CAL-E091 at 26, and CAL-E060 at 27 comes before CAL-E032. Sorting the rows by code
  // would break the index check in the loop. Some arguments don't reach the text:
  // unknown_grain_type gets a "did you mean" hint, but the message stops at the type name. A limit
  // of 0 gets the same message as one that is too high.
  const std::vector<std::pair<E, std::string>> cases = {
      {E::query_too_long(65537, 65536), "CAL-E001: Query exceeds maximum length (65537 bytes, max 65536)"},
      {E::unexpected_token("a hint", "end of query", "RECALL", kAt),
       "CAL-E002: Unexpected token: expected end of query, found RECALL"},
      {E::unknown_grain_type("did you mean \"facts\"?", "fact", kAt), "CAL-E003: Unknown grain type \"fact\""},
      {E::unknown_field(std::nullopt, "x"), "CAL-E004: Unknown field \"x\""},
      {E::unterminated_string(kAt), "CAL-E005: Unterminated string literal"},
      {E::invalid_number(1.5, kAt), "CAL-E006: Invalid number \"1.5\""},
      {E::nesting_too_deep(9, 8, kAt), "CAL-E007: Nesting too deep (9 levels, max 8)"},
      {E::unbound_parameter("who"), "CAL-E008: Unbound parameter \"$who\""},
      {E::duplicate_parameter("x"), "CAL-E009: Duplicate parameter \"$x\""},
      {E::limit_too_large(0, 1000), "CAL-E010: Limit 0 exceeds maximum allowed (1000)"},
      {E::in_set_too_large(101, 100, kAt), "CAL-E011: IN set too large (101 elements, max 100)"},
      {E::too_many_pipeline_stages(11, 10, kAt), "CAL-E012: Too many pipeline stages (11, max 10)"},
      {E::too_many_set_operands(5, 4, kAt), "CAL-E013: Too many set operands (5, max 4)"},
      {E::empty_query(), "CAL-E014: Empty query"},
      {E::invalid_hash("zz"), "CAL-E015: Invalid hash \"zz\""},
      {E::reason_too_long(501, 500, kAt), "CAL-E016: Reason too long (501 chars, max 500)"},
      {E::unknown_evolve_field(std::nullopt, "f"), "CAL-E017: Unknown EVOLVE field \"f\""},
      {E::missing_reason(kAt), "CAL-E018: Missing BECAUSE reason clause"},
      {E::missing_set(kAt), "CAL-E019: Missing SET clause"},
      {E::incompatible_types("expected a numeric value", "number", "String { value: \"a\" }"),
       "CAL-E020: Incompatible types: number vs String { value: \"a\" }"},
      {E::pipeline_type_mismatch("count", "grains", "number"),
       "CAL-E021: Pipeline type mismatch: stage \"count\" expected grains, got number"},
      {E::extractor_requires_facts("subjects", "events"), "CAL-E022: Extractor \"subjects\" requires facts, got events"},
      {E::budget_exceeded("disk full"), "CAL-E030: Budget exceeded: disk full"},
      {E::query_timeout(10001, 10000), "CAL-E031: Query timeout after 10001ms (limit 10000ms)"},
      {E::invalid_query("bad"), "CAL-E092: Invalid query: bad"},
      {E::crypto_error("tag"), "CAL-E090: Crypto error during query execution: tag"},
      {E::grain_not_found("ab"), "CAL-E091: Grain not found for hash \"ab\""},
      {E::field_not_available("h", "ABOUT + LIKE", "RECALL"),
       "CAL-E060: Field \"ABOUT + LIKE\" is not available on grain type \"RECALL\""},
      {E::too_many_assemble_sources(9, 8, kAt), "CAL-E032: Too many ASSEMBLE sources (9, max 8)"},
      {E::assemble_budget_exceeded(16001, 16000, "tokens", kAt),
       "CAL-E033: ASSEMBLE budget exceeded (16001 tokens, max 16000)"},
      {E::duplicate_source_label("a"), "CAL-E034: Duplicate ASSEMBLE source label \"a\""},
      {E::unknown_priority_label("c", kAt), "CAL-E035: PRIORITY references unknown source label \"c\""},
      {E::too_many_let_bindings(6, 5), "CAL-E036: Too many LET bindings (6, max 5)"},
      {E::circular_let_reference("x"), "CAL-E037: Circular reference in LET binding \"$x\""},
      {E::let_chain_too_deep(4, 3), "CAL-E038: LET chain depth exceeded (4, max 3)"},
      {E::too_many_coalesce_branches(6, 5, kAt), "CAL-E039: Too many COALESCE branches (6, max 5)"},
      {E::assemble_timeout(5, 4), "CAL-E071: ASSEMBLE timeout after 5ms (limit 4ms)"},
      {E::template_nesting_too_deep(5), "CAL-E117: Template nesting too deep (max 5 levels)"},
      {E::too_many_templates(50, 50), "CAL-E118: Too many templates (50, max 50)"},
      {E::cannot_extend_data_preset("t"), "CAL-E119: Template \"t\" cannot extend the 'data' preset"},
      {E::invalid_json_cal("x"), "CAL-E120: Invalid JSON+CAL: x"},
      {E::unsafe_character("bidi override U+202E is not permitted (spec \u00a73.1)", kAt),
       "CAL-E070: Invalid UTF-8 or unsafe character in query: bidi override U+202E is not permitted (spec \u00a73.1)"},
      {E::accumulate_without_add(kAt), "CAL-E080: ACCUMULATE requires at least one ADD operation"},
      {E::non_numeric_delta("n", "\"x\""), "CAL-E081: ADD delta applied to non-numeric field \"n\" (current value: \"x\")"},
      {E::accumulate_target_missing("s", "r"), "CAL-E082: No grain found for ACCUMULATE target (subject=\"s\", relation=\"r\")"},
      {E::accumulate_retry_exhausted("s", "r"), "CAL-E083: ACCUMULATE retry budget exhausted (subject=\"s\", relation=\"r\")"},
      {E::accumulate_internal_failure(), "CAL-E084: ACCUMULATE internal failure"},
      {E::accumulate_backpressure("s", "r"),
       "CAL-E085: ACCUMULATE backpressure: per-key inflight cap exceeded (subject=\"s\", relation=\"r\")"},
      {E::template_too_large(4097, 4096), "CAL-E040: Template too large (4097 bytes, max 4096)"},
      {E::nested_each(), "CAL-E041: Nested {{#each}} blocks are not allowed"},
      {E::unknown_template_variable("user variable names must match $[a-zA-Z_][a-zA-Z0-9_]*", "x"),
       "CAL-E042: Unknown template variable \"x\""},
      {E::unknown_template_filter("f"), "CAL-E043: Unknown template filter \"f\""},
      {E::invalid_template_name("n"), "CAL-E115: Invalid template name \"n\""},
      {E::tier_one_disabled("ADD WORKFLOW"), "CAL-E044: Tier 1 (Evolve) is not enabled: ADD WORKFLOW"},
      {E::template_not_found("t"), "CAL-E045: Template \"t\" not found"},
      {E::builtin_template_immutable("t"), "CAL-E046: Built-in template \"t\" cannot be modified"},
      {E::unknown_parent_template("t", "p"), "CAL-E047: Template \"t\" extends unknown parent \"p\""},
      {E::inheritance_too_deep("t"), "CAL-E048: Template \"t\" exceeds maximum inheritance depth (1 level)"},
      {E::template_syntax("x"), "CAL-E049: Template syntax error: x"},
      {E::rendered_output_too_large(2, 1), "CAL-E050: Rendered output too large (2 bytes, max 1)"},
      {E::saved_query_not_found("q"), "CAL-E051: Saved query \"q\" not found"},
      {E::saved_query_exists("q"), "CAL-E052: Saved query \"q\" already exists"},
      {E::too_many_saved_queries(100, 100), "CAL-E053: Too many saved queries (100, max 100)"},
      {E::query_body_too_large(8193, 8192, kAt), "CAL-E054: Query body too large (8193 bytes, max 8192)"},
      {E::too_many_query_parameters(11, 10, kAt), "CAL-E055: Too many query parameters (11, max 10)"},
      {E::missing_required_parameter("user", "weekly"), "CAL-E056: Missing required parameter \"$user\" for query \"weekly\""},
      {E::run_inside_query_body(kAt), "CAL-E057: RUN is not allowed inside DEFINE QUERY body"},
      {E::write_in_query_body("ADD", kAt), "CAL-E058: Write statement \"ADD\" not allowed in DEFINE QUERY body"},
      {E::invalid_query_body("CAL-E014: Empty query"), "CAL-E059: Invalid query body: CAL-E014: Empty query"},
      {E::unsupported_version(2, kAt), "CAL-E100: Unsupported CAL version 2"},
      {E::too_many_formats(6, 5, kAt), "CAL-E110: Too many formats in multi-format list (6, max 5)"},
      {E::too_many_user_variables(11, 10, kAt), "CAL-E111: Too many user variables (11, max 10)"},
      {E::user_variable_too_large(1025, 1024, "v", kAt), "CAL-E112: User variable \"v\" too large (1025 bytes, max 1024)"},
      {E::duplicate_format_key("out", kAt), "CAL-E113: Duplicate format key \"out\" in multi-format list"},
      {E::insufficient_scope("write", "ADD"), "CAL-E114: insufficient scope: 'ADD' requires 'write' scope"},
      {E::llm_feature_unavailable("llm_rerank"),
       "CAL-E116: WITH llm_rerank needs an external LLM and is not implemented in OrrinDB \u2014 the engine takes no LLM "
       "dependency by design (these belong in your agent loop). Want it built in? Open a feature request at " +
           link + " \u2014 we'll build it if there's demand."},
  };
  // ASSERT stops the test on a size mismatch. The loop alone would not notice a variant missing at
  // the end of the table, since it visits just the rows that exist.
  ASSERT_EQ(cases.size(), static_cast<size_t>(E::kVariantCount));
  // A set drops repeats, so its size falls below the number of rows when two variants share a
  // code. It holds views, which relies on the text behind code() staying alive until the size
  // check.
  std::set<std::string_view> codes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [err, text] = cases[i];
    // Pins the numeric value of each kind. If a variant is added in the middle but its row at the
    // end, this fails from that place on, with the row's text as the label.
    EXPECT_EQ(static_cast<size_t>(err.kind()), i) << text;
    EXPECT_EQ(err.to_string(), text);
    // rfind with start position 0 can match at index 0 and nowhere else, so this is a starts-with
    // test: the text has to open with code(), a colon and a space.
    EXPECT_EQ(text.rfind(std::string(err.code()) + ": ", 0), 0u) << text;
    codes.insert(err.code());
  }
  EXPECT_EQ(codes.size(), cases.size());
}

// Two errors of one kind with the same texts, one carrying a hint and a position, the other
// neither. They have to print alike while the accessors still tell them apart.
TEST(CalErrors, HintAndPositionTravelButAreNotPrinted) {
  const E with = E::unexpected_token("a hint", "x", "y", kAt);
  const E without = E::unexpected_token(std::nullopt, "x", "y", std::nullopt);
  EXPECT_EQ(with.to_string(), without.to_string());
  EXPECT_EQ(with.hint(), "a hint");
  EXPECT_EQ(with.position(), kAt);
  EXPECT_FALSE(without.position());
  // A copy compares equal to its source, and equality looks beyond the printed text: with and
  // without print the same, yet differ by hint and position.
  E copy = with;
  EXPECT_EQ(copy, with);
  EXPECT_NE(copy, without);
}

// The number is written with the fewest digits that still give back the same double, and without
// an exponent. So 1e20 prints as 21 digits, 1e-7 as 0.0000001, and 0.1 + 0.2 needs 17 significant
// digits because it isn't the double nearest to 0.3.
TEST(CalErrors, InvalidNumberIsPlainShortestDecimal) {
  // Special values have fixed spellings: infinity is inf with a minus when negative, not-a-number
  // is NaN, and negative zero keeps its sign. A whole number such as -3 gets no trailing .0.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"}, {-3, "-3"}, {-0.25, "-0.25"}, {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"}, {1e-7, "0.0000001"}, {-0.0, "-0"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, text] : cases)
    EXPECT_EQ(E::invalid_number(v, kAt).to_string(), "CAL-E006: Invalid number \"" + text + "\"");
}

// Quotes, a dollar name and a line break in the argument come out as they went in, so a reader of
// these messages can't assume one line per error.
TEST(CalErrors, TextPlaceholdersArePrintedVerbatim) {
  EXPECT_EQ(E::template_syntax("a \"b\" $c\nd").to_string(), "CAL-E049: Template syntax error: a \"b\" $c\nd");
}

// Works like the error table but without the prefix and uniqueness checks; each warning's code is
// pinned by its full text alone.
TEST(CalWarnings, EveryVariantPrintsItsCatalogueText) {
  // Here kind order and code order agree, from CAL-W001 at index 0 to CAL-W012 at 11. The CAL-W009
  // row passes two labels to fix the separator between them, a comma and a space.
  const std::vector<std::pair<W, std::string>> cases = {
      {W::unknown_relation("mg:flies"), "CAL-W001: Unknown relation \"mg:flies\""},
      {W::domain_field_without_tag("f"), "CAL-W002: Domain field \"f\" used without @tag"},
      {W::unknown_domain_prefix("p"), "CAL-W003: Unknown domain prefix \"p\""},
      {W::unknown_extension_option("foo"), "CAL-W004: Unknown extension option \"foo\" (ignored)"},
      {W::duplicate_set_field("subject"), "CAL-W005: Duplicate SET field \"subject\" \u2014 only the last value is used"},
      {W::unreferenced_parameter("p", "q"), "CAL-W006: Parameter \"$p\" supplied but not referenced in query \"q\""},
      {W::bare_pipe_deprecated(kAt),
       "CAL-W007: Bare pipe operator `|` is deprecated (CAL 1.1). Use direct clause syntax instead, e.g. `RECALL "
       "facts ORDER BY confidence DESC LIMIT 10`"},
      {W::category_on_non_relation_field("subject", "knowledge"),
       "CAL-W008: IS knowledge used on field 'subject' \u2014 IS CATEGORY is only meaningful on the 'relation' field; "
       "this condition was ignored"},
      {W::sources_without_subject_filter({"alpha", "beta"}),
       "CAL-W009: ASSEMBLE source(s) [alpha, beta] have no subject filter while other sources do \u2014 results may "
       "include data from unrelated subjects"},
      {W::unrecognized_where_field("f"), "CAL-W010: WHERE field 'f' is not a recognized structural filter and was ignored"},
      {W::each_iteration_capped(200, 250, 200),
       "CAL-W011: {{#each}} rendered 200 of 250 grains (\u00a710.8 caps iteration at 200) \u2014 the result set is "
       "complete, this rendering is not"},
      {W::contradictions_scan_capped(1000),
       "CAL-W012: CONTRADICTIONS examined the first 1000 matching grains (the executor's max_limit) \u2014 grains "
       "past that were not checked, so this is not a complete all-clear. Narrow the query with WHERE/ABOUT/SINCE "
       "to be sure."},
  };
  ASSERT_EQ(cases.size(), static_cast<size_t>(W::kVariantCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
  }
  // With one label there is no separator, and the wording keeps its plural "have".
  EXPECT_NE(W::sources_without_subject_filter({"solo"}).to_string().find(" [solo] have "), std::string::npos);
}

}  // namespace
}  // namespace orrindb_cal
