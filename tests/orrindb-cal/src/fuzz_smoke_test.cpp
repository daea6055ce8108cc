// Runs the CAL fuzz targets for a short while inside the test suite.
#include <gtest/gtest.h>

#include "orrindb-cal/src/builtin_queries.h"
#include "orrindb-cal/src/token.h"
#include "tests/orrindb-cal/src/fuzz_smoke.h"

// Each target file defines the entry point under the one name libFuzzer expects. Renaming it
// around each include gives six separate functions that can live in this one source file; without
// the macro the second include would redefine the first. Each undef clears the name for the next
// define.
#define LLVMFuzzerTestOneInput cal_lexer_fuzz_one
#include "fuzz/cal_lexer_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput cal_parser_fuzz_one
#include "fuzz/cal_parser_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput cal_value_reader_fuzz_one
#include "fuzz/cal_value_reader_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput json_build_fuzz_one
#include "fuzz/json_build_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput cal_render_fuzz_one
#include "fuzz/cal_render_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput cal_recall_fuzz_one
#include "fuzz/cal_recall_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace orrindb_cal {
namespace {

// The words that mutations insert into CAL text. Token words are padded with spaces so that they
// tend to stay separate tokens when they land in the middle of a query, and token kinds without a
// fixed word are skipped.
std::vector<std::string> cal_dictionary() {
  std::vector<std::string> words;
  for (int k = 0; k < kTokenKindCount; ++k) {
    const std::string_view w = token_word(static_cast<TokenKind>(k));
    if (!w.empty()) words.emplace_back(std::string(" ") + std::string(w) + " ");
  }
  // These go in unpadded and so can split or join tokens. Among them are a lone quote, unbalanced
  // braces, 0xFF, which never occurs in valid UTF-8, and 1e400, which is too large for a double.
  for (const char* w : {"\"", "\\", "sha256:0123abcd", "$p", "{{", "}}", "--", "\n", "\xE2\x80\xAE", "\xC5\xBF",
                        "e\xCC\x81", "\xFF", "1e400", "-0", "(", ")", "facts", "workflow", "else"})
    words.emplace_back(w);
  return words;
}

// Adds the bodies of the built-in queries, so mutation starts from real queries even when the seed
// directory is missing.
std::vector<std::string> seeds_with_builtins(const std::string& target) {
  auto seeds = testing::read_seed_dir(target);
  for (const auto& q : builtin_queries()) seeds.emplace_back(q.body);
  return seeds;
}

TEST(CalFuzzSmoke, Lexer) {
  testing::run_fuzz_smoke(&cal_lexer_fuzz_one, seeds_with_builtins("fuzz_cal_lexer"), cal_dictionary(), 20000);
}

TEST(CalFuzzSmoke, Parser) {
  testing::run_fuzz_smoke(&cal_parser_fuzz_one, seeds_with_builtins("fuzz_cal_parser"), cal_dictionary(), 30000);
}

TEST(CalFuzzSmoke, Executor) {
  auto seeds = seeds_with_builtins("fuzz_cal_recall");
  // Longer queries that combine subqueries, set operators and pipeline stages, which random edits
  // of short seeds would rarely put together.
  for (const char* q :
       {"RECALL all WHERE subject = \"alice\" OR NOT (role = \"user\") | ORDER BY confidence DESC LIMIT 3",
        "RECALL facts ABOUT \"x\" WHERE relation IS knowledge AND goal_state IN (1, \"a\") CONTRADICTIONS OF "
        "(RECALL all WHERE subject = \"alice\")",
        "RECALL consents WHERE subject IN (\"a\", \"did:a\") SINCE \"2024-01-01\" UNTIL \"9\" WITH "
        "contradiction_detection, diversity(3), session_census(0, 9) | GROUP BY role PROJECT role AS r",
        "RECALL events RECENT 3 UNION RECALL all WHERE tool_name NOT IN (\"x\") INTERSECT RECALL facts | HASHES",
        "RECALL facts | SUBJECTS OBJECTS COUNT FORMAT json"})
    seeds.emplace_back(q);
  std::vector<std::string> words = cal_dictionary();
  // Operators and field names padded like the token words. The quoted "alice" matches the value in
  // the seed queries above, so mutated conditions can still name the same subject.
  for (const char* w : {" subject ", " role ", " confidence ", " = ", " != ", " IN (", " NOT IN (", " IS NULL ",
                        " CONTRADICTIONS ", " OF (", " | ", " ORDER BY ", " GROUP BY ", " WITH ", "\"alice\""})
    words.emplace_back(w);
  testing::run_fuzz_smoke(&cal_recall_fuzz_one, seeds, words, 20000);
}

TEST(CalFuzzSmoke, ValueReaders) {
  const std::vector<std::string> words = {"{", "}", "[", "]", ",", ":", "\"kind\"", "\"value\"", "\"values\"",
                                          "\"name\"", "\"default\"", "\"string\"", "\"array\"", "null", "true",
                                          "-0", "1e400", "18446744073709551616", "\"\\ud800\"", "6", "\xFF"};
  testing::run_fuzz_smoke(&cal_value_reader_fuzz_one, testing::read_seed_dir("fuzz_cal_value_reader"), words, 20000);
}

TEST(CalFuzzSmoke, JsonGrainBuilder) {
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer, and 2.0 is a whole
  // number written as a float.
  std::vector<std::string> words = {"{", "}", "[", "]", ",", ":", "null", "true", "\"\\u0000\"", "-0", "1e400",
                                    "18446744073709551616", "9223372036854775808", "-1", "2.0", "\"  \"", "\n"};
  // Field names are wrapped in quotes so that an insertion can form a JSON key in one step; byte
  // mutations would hardly ever spell one.
  for (const char* key : {"subject", "relation", "object", "content", "data", "tool_name", "input", "is_error",
                          "duration_ms", "observer_id", "description", "subject_did", "user_id", "confidence",
                          "created_at", "tags", "structural_tags", "context", "name", "proficiency", "strategies",
                          "condition", "workflow", "nodes", "edges", "src", "dst", "max_cycles", "bindings",
                          "retries", "fact", "skill", "state"})
    words.push_back(std::string("\"") + key + "\"");
  testing::run_fuzz_smoke(&json_build_fuzz_one, testing::read_seed_dir("fuzz_json_build"), words, 20000);
}

TEST(CalFuzzSmoke, GrainRenderers) {
  // Here the integers are the largest unsigned and the smallest signed 64-bit values, which still
  // fit. The strings with <, & and quotes aim at the escaping in the renderers.
  std::vector<std::string> words = {"{", "}", "[", "]", ",", ":", "null", "true", "\"\\u0000\"", "\"\\n\"", "-0",
                                    "1e400", "1e21", "18446744073709551615", "-9223372036854775808", "2.5", "\"<\"",
                                    "\"&\"", "\"\\\"\"", "\"a\\\"><x\"", "\"42\"", "\xFF", "\n"};
  for (const char* key : {"subject", "relation", "object", "content", "body", "tool_content", "description",
                          "tool_name", "is_error", "name", "proficiency", "practice_count", "goal_state", "progress",
                          "confidence", "created_at", "superseded_by", "role", "speaker", "context_data", "label",
                          "nodes", "edges", "agreement_count", "threshold", "observer_id", "is_withdrawal"})
    words.push_back(std::string("\"") + key + "\"");
  testing::run_fuzz_smoke(&cal_render_fuzz_one, testing::read_seed_dir("fuzz_cal_render"), words, 20000);
}

}  // namespace
}  // namespace orrindb_cal
