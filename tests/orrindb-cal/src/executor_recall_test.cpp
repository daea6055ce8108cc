// RECALL through the executor over a recording facade: the request it
// sends, its refusals, and what it makes of the hits and forks it is given.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/recall_request.h"
#include "orrindb-cal/src/recall_results.h"
#include "orrindb-core/iso8601.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace orrindb_cal {
namespace {

using executor_test::RecordingFacade;
using nlohmann::json;
using orrindb_core::GrainType;

// Usable on success as well: "(ok)" makes a comparison with an expected error fail readably
// instead of asking a successful result for its error.
std::string error_text(const CalResult<CalExecResult>& r) { return r ? "(ok)" : r.error().to_string(); }

// Writes n big-endian into bytes 30 and 31, so numbers up to 65535 give distinct hashes. Two bytes
// are needed because one test makes 1000 hits: 999 is 0x03E7, stored as 0x03 and 0xE7.
Hash hash_of(int n) {
  std::array<uint8_t, Hash::kSize> b{};
  b[30] = static_cast<uint8_t>(n >> 8);
  b[31] = static_cast<uint8_t>(n);
  return Hash(b);
}

// Builds a store hit from the parts that tests vary. Score breakdown and explanation are left
// unset, and the answer test depends on that for its third hit.
SearchHit hit(int n, orrindb_core::GrainFields fields, GrainType type = GrainType::Fact, double score = 1.0) {
  SearchHit h;
  h.grain.hash = hash_of(n);
  h.grain.grain_type = type;
  h.grain.fields = std::move(fields);
  h.score = score;
  return h;
}

// The request a query sends, through the whole entry.
RecallParams request(std::string_view text, const CalExecutor& ex = CalExecutor{}, RecordingFacade f = {}) {
  // The facade is a by-value copy, so a caller can pass the same one several times without an
  // earlier call's recorded request showing up in a later one.
  auto r = ex.execute(text, f);
  EXPECT_TRUE(r) << text << ": " << error_text(r);
  EXPECT_TRUE(f.last_recall) << text;
  // If nothing was recorded, the failure is already noted and default parameters are returned, so
  // the caller's comparison goes on without reading an empty optional.
  return f.last_recall.value_or(RecallParams{});
}

TEST(RecallRequest, LimitsTypesAndText) {
  using P = RecallParams;
  // The function sets the expected fields on default parameters. Since the whole struct is
  // compared, a field that a query changes without being expected to fails the case as well.
  struct Case {
    std::string query;
    std::function<void(P&)> expect;
  };
  const std::vector<Case> cases = {
      {"RECALL facts", [](P& p) { p.grain_type = GrainType::Fact, p.limit = 50; }},
      {"RECALL all WHERE subject = \"a\"", [](P& p) { p.subject = "a", p.limit = 50; }},
      {"RECALL goals LIMIT 7", [](P& p) { p.grain_type = GrainType::Goal, p.limit = 7; }},
      {"RECALL events RECENT 3", [](P& p) { p.grain_type = GrainType::Event, p.limit = 3; }},
      {"RECALL facts LIKE \"jam\"", [](P& p) { p.grain_type = GrainType::Fact, p.limit = 50, p.query_text = "jam"; }},
      // CONTRADICTIONS asks for as much as it may.
      {"RECALL facts LIMIT 5 CONTRADICTIONS", [](P& p) { p.grain_type = GrainType::Fact, p.limit = 1000; }},
      // Consents: subjects asked bare and as DIDs, first occurrences kept.
      {"RECALL consents WHERE subject = \"ann\"",
       [](P& p) { p.grain_type = GrainType::Consent, p.limit = 50, p.subjects = {{"ann", "did:ann"}}; }},
      {"RECALL consents WHERE subject = \"did:ann\"",
       [](P& p) { p.grain_type = GrainType::Consent, p.limit = 50, p.subjects = {{"did:ann"}}; }},
      {"RECALL consents WHERE subject IN (\"ann\", \"did:bob\", \"did:ann\", \"bob\")",
       [](P& p) { p.grain_type = GrainType::Consent, p.limit = 50, p.subjects = {{"ann", "did:ann", "did:bob", "bob"}}; }},
  };
  for (const auto& c : cases) {
    P want;
    c.expect(want);
    EXPECT_EQ(request(c.query), want) << c.query;
  }

  // Sizes past the executor's ceiling, and RECENT with LIMIT (which the
  // parser refuses in one text, so built by hand).
  CalExecutor small;
  // With a ceiling of 100 and a default of 20, LIMIT 500 becomes 100, RECENT 300 becomes 100, and
  // a query with no size asks for 20.
  small.max_limit = 100;
  small.default_limit = 20;
  EXPECT_EQ(request("RECALL facts LIMIT 500", small).limit, 100u);
  EXPECT_EQ(request("RECALL facts", small).limit, 20u);
  EXPECT_EQ(request("RECALL facts RECENT 300", small).limit, 100u);
  // Gives both sizes different values so the winner can be told apart: the request checked at the
  // end of this test has limit 7, so LIMIT beats RECENT.
  RecallStmt both;
  both.grain_type = GrainTypePlural::Facts;
  both.recent = RecentClause{3, std::nullopt};
  both.limit = 7;
  // Past the ceiling even when built by hand (the parser stops at 1000).
  RecallStmt huge;
  huge.grain_type = GrainTypePlural::Facts;
  huge.limit = 5000;
  // execute_statement takes a statement that is already built, which is how a value the parser
  // would refuse reaches the executor.
  RecordingFacade hf;
  Warnings hw;
  ASSERT_TRUE(CalExecutor{}.execute_statement(CalStatement{huge}, hf, CalQuery{}, hw));
  // A default executor has a ceiling of 1000, so the 5000 is cut rather than refused.
  EXPECT_EQ(hf.last_recall->limit, 1000u);
  // ABOUT wins over LIKE.
  both.about = AboutClause{"tea", std::nullopt};
  both.like = LikeClause{"jam", std::nullopt};
  RecordingFacade f;
  Warnings w;
  ASSERT_TRUE(CalExecutor{}.execute_statement(CalStatement{both}, f, CalQuery{}, w));
  EXPECT_EQ(f.last_recall->limit, 7u);
  EXPECT_EQ(f.last_recall->query_text, "tea");
}

TEST(RecallRequest, NamespaceAndUser) {
  RecordingFacade home;
  // The order of precedence, strongest first: the session's override, the query's own namespace
  // condition, the facade's default. With none of them the field stays unset.
  home.default_ns = "home";
  EXPECT_EQ(request("RECALL facts", CalExecutor{}, home).namespace_, "home");
  EXPECT_EQ(request("RECALL facts WHERE namespace = \"n\"", CalExecutor{}, home).namespace_, "n");
  EXPECT_FALSE(request("RECALL facts").namespace_);
  CalExecutor session;
  session.namespace_override = "s";
  session.user_override = "u";
  // The query names both a namespace and a user, and the session's values replace them without an
  // error.
  const RecallParams p = request("RECALL facts WHERE namespace = \"n\" AND user_id = \"x\"", session, home);
  EXPECT_EQ(p.namespace_, "s");
  EXPECT_EQ(p.user_id, "u");
}

TEST(RecallRequest, WithOptions) {
  using P = RecallParams;
  struct Case {
    std::string with;
    std::function<void(P&)> expect;
  };
  // Out-of-range numbers are clamped, not refused: diversity to at most 1, hops to 1..3,
  // min_per_ns to 1..10, max_namespaces to 1..100, rounds to 1..5, so multi_hop(9) gives 3 hops.
  // recency_weight and min_score pass unclamped, as 7.5 and -2 show. A bare option takes its
  // default, such as 0.5 for diversity. When an option is repeated the last one wins, and locale,
  // cache, consistency and progressive_disclosure leave the request as it was.
  const std::vector<Case> cases = {
      {"superseded", [](P& p) { p.exclude_superseded = false; }},
      {"score_breakdown, explanation, provenance, dedup",
       [](P& p) { p.score_breakdown = p.explanation = p.provenance = p.dedup = true; }},
      {"diversity", [](P& p) { p.diversity = 0.5f; }},
      {"diversity(2.0)", [](P& p) { p.diversity = 1.0f; }},
      {"diversity(0.25)", [](P& p) { p.diversity = 0.25f; }},
      {"rerank", [](P& p) { p.rerank = RerankSettings{}; }},
      {"multi_hop(0)", [](P& p) { p.multi_hop = true, p.hops = 1; }},
      {"multi_hop(9)", [](P& p) { p.multi_hop = true, p.hops = 3; }},
      {"multi_hop(2)", [](P& p) { p.multi_hop = true, p.hops = 2; }},
      {"session_coverage(0), max_namespaces(500)", [](P& p) { p.min_per_ns = 1, p.max_namespaces = 100; }},
      {"session_coverage(40), max_namespaces(0)", [](P& p) { p.min_per_ns = 10, p.max_namespaces = 1; }},
      {"recency_weight(7.5), min_score(-2)", [](P& p) { p.recency_weight = 7.5, p.min_score = -2; }},
      {"session_affinity(3), subject_affinity(0.4)", [](P& p) { p.session_affinity = 1.0, p.subject_affinity = 0.4; }},
      {"exhaustive", [](P& p) { p.exhaustive = ExhaustiveSettings{.rounds = 3}; }},
      {"exhaustive(0)", [](P& p) { p.exhaustive = ExhaustiveSettings{.rounds = 1}; }},
      {"exhaustive(9)", [](P& p) { p.exhaustive = ExhaustiveSettings{.rounds = 5}; }},
      {"session_census", [](P& p) { p.session_census = SessionCensusSettings{}; }},
      {"session_census(0, 2.0)", [](P& p) { p.session_census = SessionCensusSettings{.min_score = 1.0, .min_per_session = 1}; }},
      {"session_census(40, 0.5)", [](P& p) { p.session_census = SessionCensusSettings{.min_score = 0.5, .min_per_session = 10}; }},
      {"query_expansion, query_decompose, conflict_resolution, include_sources, annotate_relative_time, "
       "aggregation_intent, preference_enrichment, contradiction_detection",
       [](P& p) {
         p.query_expansion = p.query_decompose = p.conflict_resolution = p.include_sources = true;
         p.annotate_relative_time = p.aggregation_intent = p.preference_enrichment = p.contradiction_detection = true;
       }},
      {"locale(\"en\"), cache(ttl = 60), consistency(Bounded), progressive_disclosure", [](P&) {}},
      {"diversity(0.1), diversity(0.9)", [](P& p) { p.diversity = 0.9f; }},
  };
  for (const auto& c : cases) {
    const std::string query = "RECALL facts ABOUT \"tea\" WITH " + c.with;
    auto parsed = parse_with_params(query);
    // Reports a case that doesn't parse and goes on, so one bad query neither hides the remaining
    // cases nor leads to reading an absent parse result.
    if (!parsed) {
      ADD_FAILURE() << query << ": " << parsed.error().to_string();
      continue;
    }
    P got;
    // Only the options are applied here, to fresh parameters. The type, the text and the limit of
    // the query therefore don't appear in the expected values.
    ASSERT_TRUE(apply_with_options(parsed->with_options, got, std::nullopt)) << query;
    P want;
    c.expect(want);
    EXPECT_EQ(got, want) << query;
  }
  // Through the entry too: the options reach the store.
  EXPECT_EQ(request("RECALL facts ABOUT \"t\" WITH diversity(2.0)").diversity, 1.0f);
}

TEST(RecallRequest, Refusals) {
  struct Case {
    std::string query;
    std::string error;  // its start
  };
  const std::string e116 = "CAL-E116: WITH llm_rerank needs an external LLM and is not implemented";
  // In the first case a valid option stands before the refused one, and the whole query still
  // fails. In the last, the field check has to go down through NOT, OR and IN: goal_state is fine
  // for goals, tool_name in the other branch is not.
  const std::vector<Case> cases = {
      {"RECALL facts ABOUT \"t\" WITH diversity, llm_rerank(\"m\")", e116},
      {"RECALL facts WITH hyde", "CAL-E116: WITH hyde needs an external LLM"},
      {"RECALL facts LIKE \"t\" WITH exhaustive",
       "CAL-E002: Unexpected token: expected ABOUT clause (WITH exhaustive requires a semantic search query), found "
       "no ABOUT clause"},
      {"RECALL facts WHERE subject = 42", "CAL-E020: Incompatible types: string vs Number { value: 42.0 }"},
      {"RECALL goals WHERE sensor = \"x\"", "CAL-E060: Field \"sensor\" is not available on grain type \"goals\""},
      {"RECALL goals WHERE NOT (goal_state = 1 OR tool_name IN (\"x\"))",
       "CAL-E060: Field \"tool_name\" is not available on grain type \"goals\""},
  };
  for (const auto& c : cases) {
    // A new facade for each case, so the count of recorded calls below belongs to this query
    // alone.
    RecordingFacade f;
    auto r = CalExecutor{}.execute(c.query, f);
    ASSERT_FALSE(r) << c.query;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.query << "\n got: " << r.error().to_string();
    EXPECT_EQ(std::ranges::count(f.calls, "recall"), 0) << c.query;  // refused before the store is asked
  }
  RecordingFacade f;
  auto e002 = CalExecutor{}.execute("RECALL facts WITH exhaustive", f);
  ASSERT_FALSE(e002);
  // The hint carries a corrected query built around the caller's own grain type, separate from the
  // message text.
  EXPECT_EQ(e002.error().hint(), "Add an ABOUT clause: RECALL facts ABOUT \"...\" WITH exhaustive");
  auto e060 = CalExecutor{}.execute("RECALL goals WHERE sensor = \"x\"", f);
  EXPECT_EQ(e060.error().hint(), "'sensor' exists on a different grain type, not on goals");
  // The accepted counterparts of two refusals: exhaustive passes once there is an ABOUT, and "all"
  // names no single grain type, so sensor can't be foreign to it.
  EXPECT_TRUE(CalExecutor{}.execute("RECALL facts ABOUT \"t\" WITH exhaustive", f));
  EXPECT_TRUE(CalExecutor{}.execute("RECALL all WHERE sensor = \"x\"", f));

  // Store failures, converted.
  RecordingFacade failing;
  // The facade answers its recall with this error. The executor picks the CAL code by the kind of
  // store error, validation giving E092 and storage E030, and keeps the store's text after its
  // own.
  failing.recall_error = orrindb_core::OrrinDbError::validation(
      "RECALL needs a subject filter, a free-text (LIKE) query, or a specific grain type with RECENT/LIMIT");
  auto r = CalExecutor{}.execute("RECALL *", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "CAL-E092: Invalid query: VAL-E001: validation error: RECALL needs a subject filter, a free-text (LIKE) "
            "query, or a specific grain type with RECENT/LIMIT");
  failing.recall_error = orrindb_core::OrrinDbError::storage("disk");
  EXPECT_EQ(error_text(CalExecutor{}.execute("RECALL facts", failing)),
            "CAL-E030: Budget exceeded: STO-E001: storage error: disk");
}

TEST(RecallRequest, TimeClauses) {
  // time is the text description of the range, while since and until are the bounds in epoch
  // milliseconds. They are checked apart because a text that can't be read still appears in time
  // but sets no bound.
  struct Case {
    std::string clauses;
    std::optional<std::string> time;
    std::optional<int64_t> since;
    std::optional<int64_t> until;
    std::vector<std::string> warnings;
  };
  const int64_t day = 86'400'000;
  const int64_t jan5 = 1'704'412'800'000;  // 2024-01-05
  auto unread = [](std::string_view e) {
    return fmt::format("time filter '{}' not applied: give an ISO-8601 date or time", e);
  };
  // 01:00 at +01:00 is midnight UTC, hence jan5. BETWEEN treats its upper date as UNTIL does, so
  // the 5th to the 6th ends at jan5 + 2 * day - 1, the last millisecond of the 6th. One unreadable
  // end leaves the other in force and adds one warning.
  const std::vector<Case> cases = {
      {"SINCE \"2024-01-05\"", "2024-01-05", jan5, std::nullopt, {}},
      // A date alone as the upper bound counts to the end of its day.
      {"UNTIL \"2024-01-05\"", "before 2024-01-05", std::nullopt, jan5 + day - 1, {}},
      {"UNTIL \"2024-01-05T10:00:00Z\"", "before 2024-01-05T10:00:00Z", std::nullopt, jan5 + 10 * 3'600'000, {}},
      {"SINCE \"2024-01-05T01:00:00+01:00\" UNTIL \"1704500000000\"",
       "between 2024-01-05T01:00:00+01:00 and 1704500000000", jan5, 1'704'500'000'000, {}},
      {"SINCE \"7d\"", "7d", std::nullopt, std::nullopt, {unread("7d")}},
      {"SINCE \"a\" UNTIL \"2024-01-05\"", "between a and 2024-01-05", std::nullopt, jan5 + day - 1, {unread("a")}},
      {"BETWEEN \"2024-01-05\" AND \"2024-01-06\"", "between 2024-01-05 and 2024-01-06", jan5, jan5 + 2 * day - 1, {}},
      {"BETWEEN \"2024-01-05\" AND \"y\"", "between 2024-01-05 and y", jan5, std::nullopt, {unread("y")}},
      {"", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_with_params("RECALL facts " + c.clauses);
    if (!parsed) {
      ADD_FAILURE() << c.clauses << ": " << parsed.error().to_string();
      continue;
    }
    RecallParams p;
    Warnings w;
    // Called directly on the parsed statement, so the parameters hold nothing but what the time
    // clauses put there.
    apply_time_clauses(*parsed->statement.get<RecallStmt>(), p, w);
    EXPECT_EQ(p.time, c.time) << c.clauses;
    EXPECT_EQ(p.created_since, c.since) << c.clauses;
    EXPECT_EQ(p.created_until, c.until) << c.clauses;
    EXPECT_EQ(w, c.warnings) << c.clauses;
  }
  // BETWEEN wins over SINCE and UNTIL (the parser refuses them together; built
  // by hand).
  RecallStmt both;
  // A readable date far from the other one: had SINCE been used, created_since would be in the
  // year 2000 instead of jan5.
  both.since = SinceClause{"2000-01-01", std::nullopt};
  both.between = BetweenClause{"2024-01-05", "x", std::nullopt};
  RecallParams p;
  Warnings w;
  apply_time_clauses(both, p, w);
  EXPECT_EQ(p.time, "between 2024-01-05 and x");
  EXPECT_EQ(p.created_since, jan5);
  // Exactly one warning, for the unreadable upper end; the SINCE that lost leaves none.
  EXPECT_EQ(w, Warnings{unread("x")});
  // A WHERE on time keeps its text when no clause is written.
  EXPECT_EQ(request("RECALL facts WHERE time = \"t\"").time, "t");

  // The reader itself at its edges.
  const std::pair<std::string_view, std::optional<int64_t>> iso[] = {
      {"  2024-01-02T03:04:05Z ", 1'704'164'645'000},
      {"2024-01-02T03:04:05z", 1'704'164'645'000},
      {"2024-01-02T03:04:05", 1'704'164'645'000},
      {"2024-01-02T03:04:05.5+01:00", 1'704'161'045'500},
      {"2024-01-02T03:04:05.123456Z", 1'704'164'645'123},
      {"2024-01-02T03:04:05.", 1'704'164'645'000},
      {"2024-01-02 03:04:05-0530", 1'704'184'445'000},
      {"2024-01-02T03:04:05+01:xx", 1'704'161'045'000},
      {"2024-01-02T25:00:00Z", 1'704'243'600'000},
      {"2024-01-02T03:04:05+", std::nullopt},
      {"2024-01-02T03:04:05+1", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024/01/02", std::nullopt},
      {"", std::nullopt},
      {"2024-01-02T0\xC3\xA9:04:05", std::nullopt},
  };
  // An offset is subtracted to reach UTC, so +01:00 gives 3'600'000 less and -0530 gives
  // 19'800'000 more. Fractions are cut to milliseconds, .123456 counting as 123. A missing zone
  // means UTC, and unreadable offset minutes count as zero, but an offset without two hour digits
  // is refused. Hour 25 rolls over to 01:00 on the next day.
  for (const auto& [text, want] : iso) EXPECT_EQ(orrindb_core::iso8601_to_ms(text), want) << text;
  EXPECT_EQ(orrindb_core::iso8601_to_ms("2024-01-02T03:04:05.5Z"), 1'704'164'645'500);
  // Times before the epoch are negative, so absence has to be told by the empty optional and not
  // by the sign.
  EXPECT_EQ(orrindb_core::iso8601_to_ms(" 1969-12-31 "), -day);
  // The day is checked against 31, not against the month's length, so 31 February rolls on to 3
  // March 2023.
  EXPECT_EQ(orrindb_core::iso8601_to_ms("2023-02-31"), 1'677'801'600'000);
  // Once a time is given its seconds are required; hours and minutes alone are refused rather than
  // completed.
  EXPECT_EQ(orrindb_core::iso8601_to_ms("2024-01-02T03:04"), std::nullopt);
  EXPECT_EQ(orrindb_core::iso8601_to_ms("2024-13-01"), std::nullopt);
  EXPECT_EQ(orrindb_core::iso8601_to_ms("2024-01-02T03:04:05 UTC"), std::nullopt);
  EXPECT_TRUE(orrindb_core::iso8601_is_date_only("2024-01-02abc"));
  EXPECT_FALSE(orrindb_core::iso8601_is_date_only("2024-01-02 03:04:05"));
}

// ---- The answer

TEST(RecallAnswer, HitsBecomeResults) {
  RecordingFacade f;
  f.hits.push_back(hit(1, {{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}}, GrainType::Fact, 0.75));
  f.hits.push_back(hit(2, {{"content", "hi"}, {"role", "user"}}, GrainType::Event, 0.5));
  // One breakdown serves two hits. The first gets a copy with just two scores set, and the values
  // added afterwards reach the second hit alone.
  ScoreBreakdown b;
  b.rrf_score = 0.1;
  b.final_score = 0.2;
  f.hits[0].score_breakdown = b;
  b.bm25_rank = 3;
  // JSON has no infinity, so this score must come out as null, the same as one that was never set.
  b.vector_score = std::numeric_limits<double>::infinity();
  b.recency_decay = 0.5;
  f.hits[1].score_breakdown = b;
  f.hits[1].explanation = "matched hi";
  // A hit with no fields, breakdown or explanation: fields is still written, as an empty object,
  // while the other two keys are left out entirely.
  f.hits.push_back(hit(3, {}, GrainType::Skill));

  auto about = CalExecutor{}.execute("RECALL all ABOUT \"tea\"", f);
  ASSERT_TRUE(about) << error_text(about);
  const std::string h1 = hash_of(1).to_string(), h2 = hash_of(2).to_string(), h3 = hash_of(3).to_string();
  // Scores that aren't set are written as null rather than omitted, so the expected breakdown
  // always has all eleven keys. Mind the argument order: bm25, recency, vector.
  auto breakdown = [](json bm25, json recency, json vector) {
    return json{{"bm25_rank", bm25}, {"vector_score", vector}, {"rrf_score", 0.1}, {"interference_penalty", nullptr},
                {"recency_decay", recency}, {"session_affinity", nullptr}, {"subject_affinity", nullptr},
                {"target_date_proximity", nullptr}, {"supersession_demotion", nullptr},
                {"temporal_decay_boost", nullptr}, {"final_score", 0.2}};
  };
  // Comparing parsed JSON ignores the order of keys, which is why the order is checked separately
  // on the text further down.
  const json got = to_json_value(about->payload);
  EXPECT_EQ(got["grains"],
            json::array({
                {{"hash", h1}, {"grain_type", "fact"}, {"score", 0.75},
                 {"fields", {{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}}},
                 {"score_breakdown", breakdown(nullptr, nullptr, nullptr)}},
                {{"hash", h2}, {"grain_type", "event"}, {"score", 0.5}, {"fields", {{"content", "hi"}, {"role", "user"}}},
                 {"score_breakdown", breakdown(3, 0.5, nullptr)}, {"explanation", "matched hi"}},
                {{"hash", h3}, {"grain_type", "skill"}, {"score", 1.0}, {"fields", json::object()}},
            }))
      << got.dump();
  EXPECT_EQ(got["total_available"], 3);
  // The breakdown's keys by bytes: bm25_rank first, vector_score last.
  const std::string text = to_json_text(about->payload);
  EXPECT_NE(text.find(R"("score_breakdown":{"bm25_rank":null,"final_score":0.2,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("temporal_decay_boost":null,"vector_score":null})"), std::string::npos) << text;
  EXPECT_EQ(about->result_count, 3u);
  EXPECT_EQ(about->statement_type, "recall");

  // Without ABOUT every result is deterministic.
  auto plain = CalExecutor{}.execute("RECALL all WHERE subject = \"ann\" OR content = \"hi\"", f);
  ASSERT_TRUE(plain);
  // The condition is matched exactly here, so no grain's place in the answer rests on a search
  // score.
  for (const auto& g : std::get<payload::Grains>(plain->payload.node).grains) EXPECT_TRUE(g.is_deterministic);
}

TEST(RecallAnswer, PostFilter) {
  // The facade hands back these five hits whatever is asked, so a grain missing from an answer was
  // removed by the executor.
  RecordingFacade f;
  f.hits = {hit(1, {{"role", "user"}, {"session_id", "s1"}}, GrainType::Event),
            hit(2, {{"role", "assistant"}, {"session_id", "s1"}}, GrainType::Event),
            hit(3, {{"role", "system"}}, GrainType::Event),
            hit(4, {{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}}),
            hit(5, {{"subject", "bob"}, {"relation", "likes"}, {"object", "tea"}})};
  // Turns an answer into a string of hit numbers in answer order: hits 1 and 2 read "12", and an
  // empty answer reads "".
  auto kept = [&](std::string_view query) {
    auto r = CalExecutor{}.execute(query, f);
    EXPECT_TRUE(r) << query << ": " << error_text(r);
    std::string out;
    if (r)
      for (const auto& g : std::get<payload::Grains>(r->payload.node).grains)
        for (int n = 1; n <= 5; ++n)
          if (g.hash == hash_of(n).to_string()) out += std::to_string(n);
    return out;
  };
  EXPECT_EQ(kept("RECALL events WHERE role = \"user\""), "1");
  // The facts 4 and 5 have no role, so the equality is false for them and NOT keeps them. They
  // also show that the grain type isn't checked again after the store has answered.
  EXPECT_EQ(kept("RECALL events WHERE NOT (role = \"user\")"), "2345");
  EXPECT_EQ(kept("RECALL events WHERE role = \"user\" OR role = \"assistant\""), "12");
  // Both conditions must hold: hit 3 has a listed role but no session_id, and hit 1 has the
  // session but the wrong role, which leaves hit 2.
  EXPECT_EQ(kept("RECALL events WHERE role IN (\"system\", \"assistant\") AND session_id = \"s1\""), "2");
  // A field no grain here has: every grain lacks an equal value.
  EXPECT_EQ(kept("RECALL all WHERE goal_state = \"done\""), "");
  // Subject and object are checked by the executor too; bob's tea is not alice's.
  EXPECT_EQ(kept("RECALL facts ABOUT \"tea\" WHERE subject = \"alice\""), "4");
  EXPECT_EQ(kept("RECALL facts WHERE subject IN (\"bob\", \"carol\")"), "5");
  EXPECT_EQ(kept("RECALL facts WHERE object = \"tea\" AND relation = \"likes\""), "45");
  // A consent's subject is rewritten into DIDs, so it is the store's to match.
  EXPECT_EQ(kept("RECALL consents WHERE subject = \"alice\""), "12345");
}

// Two open forks, given as namespace, subject, relation and the competing hashes. A grain is
// contested by the others in its group, so 3 is contested by 4 and 5. Hit 6 of the test below
// belongs to neither.
std::vector<ForkGroupInfo> two_forks() {
  return {{"shared", "ann", "likes", {hash_of(1).to_string(), hash_of(2).to_string()}},
          {"other", "bob", "owns", {hash_of(3).to_string(), hash_of(4).to_string(), hash_of(5).to_string()}}};
}

TEST(RecallAnswer, Contradictions) {
  // Pairs a grain's hash with the hashes contesting it. "(none)" stands for a field that isn't
  // set, so that case can't be mistaken for an empty list.
  auto contested = [](const CalResult<CalExecResult>& r) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    if (!r) return out;
    for (const auto& g : std::get<payload::Grains>(r->payload.node).grains)
      out.emplace_back(g.hash, g.contested_by.value_or(std::vector<std::string>{"(none)"}));
    return out;
  };
  const std::string h1 = hash_of(1).to_string(), h2 = hash_of(2).to_string(), h3 = hash_of(3).to_string(),
                    h4 = hash_of(4).to_string(), h5 = hash_of(5).to_string(), h6 = hash_of(6).to_string();
  RecordingFacade f;
  // The hits carry a subject but no relation or namespace, so marking them as contested has to
  // work by hash and not by the fork's key.
  for (int n = 1; n <= 6; ++n) f.hits.push_back(hit(n, {{"subject", n < 3 ? "ann" : "bob"}}));

  // No open forks: nothing is contested.
  auto none = CalExecutor{}.execute("RECALL facts CONTRADICTIONS", f);
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_TRUE(contested(none).empty());

  f.forks = two_forks();
  // Five grains are contested and the limit is applied after that filter, so four remain. Grain 3
  // still names 5 as a rival although 5 itself was cut.
  auto all = CalExecutor{}.execute("RECALL facts LIMIT 4 CONTRADICTIONS", f);
  ASSERT_TRUE(all) << error_text(all);
  using V = std::vector<std::string>;
  EXPECT_EQ(contested(all), (std::vector<std::pair<std::string, V>>{
                                {h1, V{h2}}, {h2, V{h1}}, {h3, V{h4, h5}}, {h4, V{h3, h5}}}));  // cut to 4
  EXPECT_TRUE(all->warnings.empty());

  // Marking alone removes nothing.
  auto marked = CalExecutor{}.execute("RECALL facts WITH contradiction_detection", f);
  ASSERT_TRUE(marked);
  // With the option alone, all six grains stay and the contested ones are marked: index 4 is grain
  // 5, contested by 3 and 4, and index 5 is the uncontested grain 6.
  auto m = contested(marked);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[4].second, (V{h3, h4}));
  EXPECT_EQ(m[5].second, V{"(none)"});

  // OF a sub-query: only the forks of its grains' keys count.
  RecordingFacade scoped = f;
  // The same three hits answer both the sub-query and the outer query. The subject condition
  // leaves hit 1 in the sub-query, whose key shared/ann/likes selects the first fork. Of that fork
  // only grain 1 is among the outer hits; grain 2 appears just as its rival.
  scoped.hits = {hit(1, {{"subject", "ann"}, {"relation", "likes"}, {"namespace", "shared"}}),
                 hit(3, {{"subject", "bob"}, {"relation", "owns"}, {"namespace", "elsewhere"}}),
                 hit(4, {{"subject", "bob"}, {"relation", "owns"}})};
  auto of = CalExecutor{}.execute("RECALL facts CONTRADICTIONS OF (RECALL facts WHERE subject = \"ann\")", scoped);
  ASSERT_TRUE(of) << error_text(of);
  EXPECT_EQ(contested(of), (std::vector<std::pair<std::string, V>>{{h1, V{h2}}}));
  // The sub-query's keys take the request's namespace when a grain has none.
  CalExecutor in_other;
  // Hit 4 has no namespace and takes "other", which makes its key that of the second fork. Hit 3's
  // own key, in "elsewhere", matches no fork, yet grain 3 is returned because its hash is listed
  // in the fork that hit 4 brought into scope.
  in_other.namespace_override = "other";
  auto of_other = in_other.execute("RECALL facts CONTRADICTIONS OF (RECALL facts)", scoped);
  ASSERT_TRUE(of_other);
  EXPECT_EQ(contested(of_other),
            (std::vector<std::pair<std::string, V>>{{h1, V{h2}}, {h3, V{h4, h5}}, {h4, V{h3, h5}}}));

  // EXISTS answers without grains, so there is no key to scope by. The result is then empty, with
  // a warning, and doesn't fall back to all the forks.
  auto of_count = CalExecutor{}.execute("RECALL facts CONTRADICTIONS OF (EXISTS facts)", f);
  ASSERT_TRUE(of_count);
  EXPECT_TRUE(contested(of_count).empty());
  EXPECT_EQ(of_count->warnings,
            Warnings{"CONTRADICTIONS OF (...) sub-query returned no grains; no keys to scope by"});

  // A failed fork listing is a warning; CONTRADICTIONS then finds nothing.
  RecordingFacade broken = f;
  // The recall itself still works and only the fork listing fails. The filter then has nothing to
  // keep and returns no grains, while plain marking returns all six unmarked; both give the same
  // warning.
  broken.forks_error = orrindb_core::OrrinDbError::internal("no forks here");
  const std::string unavailable =
      "contradiction detection unavailable (SYS-E001: internal error: no forks here); fork status not applied";
  auto b1 = CalExecutor{}.execute("RECALL facts CONTRADICTIONS", broken);
  ASSERT_TRUE(b1);
  EXPECT_TRUE(contested(b1).empty());
  EXPECT_EQ(b1->warnings, Warnings{unavailable});
  auto b2 = CalExecutor{}.execute("RECALL facts WITH contradiction_detection", broken);
  ASSERT_TRUE(b2);
  EXPECT_EQ(contested(b2).size(), 6u);
  EXPECT_EQ(b2->warnings, Warnings{unavailable});
}

TEST(RecallAnswer, ContradictionsWarnWhenThePoolIsFull) {
  const std::string w012 =
      "CAL-W012: CONTRADICTIONS examined the first 1000 matching grains (the executor's max_limit) \u2014 grains "
      "past that were not checked, so this is not a complete all-clear. Narrow the query with WHERE/ABOUT/SINCE to "
      "be sure.";
  // The two sides of the limit: 999 hits mean the store had no more to give, while 1000 fill the
  // pool and may hide others, so only then is the warning due.
  for (const int n : {999, 1000}) {
    RecordingFacade f;
    for (int i = 0; i < n; ++i) f.hits.push_back(hit(i, {}));
    // Both contested grains exist in either run, since 999 hits are numbered 0 to 998. Grain 7 is
    // the eighth hit, so it can be found only if LIMIT 1 is kept out of the store request and
    // applied at the end.
    f.forks = {{"shared", "s", "r", {hash_of(7).to_string(), hash_of(998).to_string()}}};
    auto r = CalExecutor{}.execute("RECALL facts LIMIT 1 CONTRADICTIONS", f);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->warnings, n == 1000 ? Warnings{w012} : Warnings{}) << n;
    // The contested grain past the requested size was found, then the cut.
    const auto& grains = std::get<payload::Grains>(r->payload.node).grains;
    ASSERT_EQ(grains.size(), 1u);
    EXPECT_EQ(grains[0].hash, hash_of(7).to_string());
  }
}

TEST(RecallAnswer, FormatWithoutPipeline) {
  RecordingFacade f;
  f.hits = {hit(1, {{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}})};
  auto formatted = CalExecutor{}.execute("RECALL facts FORMAT triples", f);
  ASSERT_TRUE(formatted) << error_text(formatted);
  // FORMAT replaces the list of grains with one text, so the payload holds a different alternative
  // and the grain count is carried beside it.
  const auto* text = std::get_if<payload::Formatted>(&formatted->payload.node);
  ASSERT_NE(text, nullptr) << to_json_text(formatted->payload);
  EXPECT_EQ(text->grain_count, 1u);
  EXPECT_NE(text->text.find("ann"), std::string::npos) << text->text;
  // With a pipeline the pipeline runs first, then the format.
  auto piped = CalExecutor{}.execute("RECALL facts | COUNT FORMAT triples", f);
  ASSERT_TRUE(piped) << error_text(piped);
  // COUNT has already reduced the grains to a number, and FORMAT leaves that payload as it is.
  EXPECT_EQ(piped->payload, (CalResultPayload{payload::Count{1}}));
}

TEST(RecallResults, ScopeKeys) {
  // Grains a and d share one key and merge in the set, and b lacks a namespace and takes the given
  // one. c has a number for its relation and e has an array in place of fields; both are passed
  // over without an error.
  const std::vector<CalGrainResult> grains = {
      {.hash = "a", .fields = {{"subject", "s"}, {"relation", "r"}, {"namespace", "n"}}},
      {.hash = "b", .fields = {{"subject", "s"}, {"relation", "r"}}},
      {.hash = "c", .fields = {{"subject", "s"}, {"relation", 4}}},
      {.hash = "d", .fields = {{"subject", "s"}, {"relation", "r"}, {"namespace", "n"}}},
      {.hash = "e", .fields = json::array()},
  };
  EXPECT_EQ(contradiction_scope_keys(grains, "home"), (std::set<EntityKey>{{"n", "s", "r"}, {"home", "s", "r"}}));
  // With no namespace to fall back on, b's key gets an empty one instead of being dropped.
  EXPECT_EQ(contradiction_scope_keys(grains, std::nullopt), (std::set<EntityKey>{{"n", "s", "r"}, {"", "s", "r"}}));
}

}  // namespace
}  // namespace orrindb_cal
