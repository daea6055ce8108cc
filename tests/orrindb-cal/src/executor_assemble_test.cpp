// ASSEMBLE through the executor over a recording facade: the three roads,
// the time limits on a clock the test moves, the subject-filter warning,
// deduplication, the budget note, the post-merge options and the
// single-source road with its hash lists, WHERE, BUDGET and FORMAT.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "orrindb-cal/src/assemble.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/parser.h"
#include "tests/orrindb-cal/src/recording_facade.h"

namespace orrindb_cal {
namespace {

using executor_test::RecordingFacade;
using nlohmann::json;
using orrindb_core::DeserializedGrain;
using orrindb_core::GrainType;
using orrindb_core::OrrinDbError;

// Builds a test hash from a fixed first byte, n in the last byte and zeros between. n is cut to
// one byte, so hash_of(256) would equal hash_of(0); a test that needs more distinct grains hashes
// a counter instead.
Hash hash_of(int n) {
  std::array<uint8_t, Hash::kSize> b{};
  b[0] = 0xcd;
  b[31] = static_cast<uint8_t>(n);
  return Hash(b);
}
// The text form without the sha256: prefix, as used for the facade's grain keys and in the JSON
// payload. Queries add the prefix themselves.
std::string hex(int n) { return hash_of(n).to_string(); }

DeserializedGrain grain(int n, orrindb_core::GrainFields fields, GrainType type = GrainType::Fact) {
  DeserializedGrain g;
  g.hash = hash_of(n);
  g.grain_type = type;
  g.fields = std::move(fields);
  return g;
}

SearchHit hit(int n, orrindb_core::GrainFields fields, double score = 1.0) {
  SearchHit h;
  h.grain = grain(n, std::move(fields));
  h.score = score;
  return h;
}

// With a two-letter subject and the default object, the fields print as
// {"object":"o","relation":"r","subject":"u1"}, 44 bytes. The token figures in the budget tests
// rest on that size, so longer defaults would shift them.
SearchHit fact_hit(int n, std::string subject, std::string object = "o") {
  return hit(n, {{"subject", subject}, {"relation", "r"}, {"object", object}});
}

// A facade whose recall answers by the request's subject ("" for none),
// moving the test's clock by that subject's delay first.
struct Store {
  RecordingFacade f;
  // Keyed by the subject the RECALL filters on, not by the subject inside the grains: a source
  // with no subject filter reads the entry under "", whatever its hits contain.
  std::map<std::string, std::vector<SearchHit>> by_subject;
  // Milliseconds added to now during a recall, which makes a source slow without any waiting. A
  // subject with no entry costs 0.
  std::map<std::string, uint64_t> delay_ms;
  std::map<std::string, OrrinDbError> fails;
  uint64_t now = 1'000'000;
  // Subjects in the order the recalls arrived, failed ones included. An empty list means that no
  // recall reached the facade.
  std::vector<std::string> asked;

  // The callback holds this, so a Store has to stay where it was built; the facade in a copy would
  // still use the first object.
  Store() {
    f.answer = [this](const RecallParams& p) -> Result<std::vector<SearchHit>> {
      const std::string subject = p.subject.value_or("");
      // The request is logged and the clock moved before the failure check, so a failing source
      // also appears in asked and takes its time. An unknown subject yields an empty answer, not
      // an error.
      asked.push_back(subject);
      now += delay_ms[subject];
      if (auto e = fails.find(subject); e != fails.end()) return std::unexpected(e->second);
      return by_subject[subject];
    };
  }
};

std::string error_text(const CalResult<CalExecResult>& r) { return r ? "(ok)" : r.error().to_string(); }

// The query run whole; its payload as JSON and its warnings.
struct Ran {
  json payload;
  std::vector<std::string> warnings;
};
// Meant for queries that succeed: an error is recorded as a test failure and an empty Ran comes
// back. Tests of failing queries call execute directly and read error().
Ran run(std::string_view text, const CalStoreFacade& f, const CalExecutor& ex = CalExecutor{}) {
  auto r = ex.execute(text, f);
  EXPECT_TRUE(r) << text << ": " << error_text(r);
  if (!r) return {};
  return {json::parse(to_json_text(r->payload)), r->warnings};
}

// The multi-source engine alone, on the test's clock.
CalResult<CalResultPayload> assemble_on_clock(std::string_view text, Store& s, std::vector<std::string>& warnings) {
  // Parsing is done by hand here so that the engine can be built with a clock that reads s.now.
  // The statement belongs to q, which therefore has to live until execute returns.
  auto q = parse_with_params(text, {});
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().to_string());
  if (!q) return std::unexpected(q.error());
  const auto* a = q->statement.get<AssembleStmt>();
  EXPECT_TRUE(a);
  CalExecutor ex;
  return AssembleEngine([&s] { return s.now; }).execute(ex, *a, s.f, *q, warnings);
}

std::vector<std::string> hashes(const json& grains) {
  std::vector<std::string> out;
  for (const auto& g : grains) out.push_back(g["hash"]);
  return out;
}

using Strings = std::vector<std::string>;

// The source for u1 is set up to fail, so running it could not go unnoticed. A payload and an
// empty asked list show that STREAM returns the statement without a recall.
TEST(CalAssemble, StreamingHandsTheStatementBackUnrun) {
  Store s;
  s.fails.emplace("u1", OrrinDbError::storage("down"));
  const Ran r = run("STREAM ASSEMBLE \"ctx\" FROM a: RECALL facts WHERE subject = \"u1\", b: RECALL facts "
                    "BUDGET 100 WITH DEDUP(subject), provenance",
                    s.f);
  EXPECT_EQ(r.payload["type"], "stream_assemble");
  // DEDUP(subject) does not appear among these options, just provenance. In the second query dedup
  // is listed, with a null field because it names none.
  EXPECT_EQ(r.payload["with_options"], json::parse(R"([{"option":"provenance"}])"));
  EXPECT_EQ(r.payload["assemble"]["topic"], "ctx");
  EXPECT_EQ(r.payload["assemble"]["streaming"], true);
  EXPECT_TRUE(s.asked.empty());
  EXPECT_TRUE(s.f.budget_notes.empty());

  // The query's own WITH list comes first.
  const Ran q = run("STREAM ASSEMBLE FROM facts WITH score_breakdown, dedup", s.f);
  EXPECT_EQ(q.payload["with_options"], json::parse(R"([{"option":"score_breakdown"},{"option":"dedup","field":null}])"));
  EXPECT_TRUE(s.asked.empty());
}

TEST(CalAssemble, PerSourceAndTotalTimeLimits) {
  // The limits agree with 10,000 ms shared evenly, rounded down and capped at 5000: 10,000 / 3
  // gives 3333 and 10,000 / 8 gives 1250, while a single source is held at 5000.
  EXPECT_EQ(per_source_limit_ms(1), 5000u);
  EXPECT_EQ(per_source_limit_ms(2), 5000u);
  EXPECT_EQ(per_source_limit_ms(3), 3333u);
  EXPECT_EQ(per_source_limit_ms(8), 1250u);

  const std::string three = "ASSEMBLE FROM a: RECALL facts WHERE subject = \"a\", b: RECALL facts WHERE subject = "
                            "\"b\", c: RECALL facts WHERE subject = \"c\"";
  {
    // A slow source warns and keeps its grains.
    Store s;
    s.by_subject["b"] = {fact_hit(1, "b")};
    // Source a takes exactly its 3333 ms and gives no warning; b is 67 ms over and does. The sum,
    // 6833 ms, stays below the total limit.
    s.delay_ms = {{"a", 3333}, {"b", 3400}, {"c", 100}};
    std::vector<std::string> w;
    auto p = assemble_on_clock(three, s, w);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(w, Strings{"Source \"b\" took 3400ms (limit: 3333ms)"});
    EXPECT_EQ(std::get<payload::Assembled>(p->node).grains.size(), 1u);
  }
  {
    // 10,001 ms gone before the second source: it never starts.
    Store s;
    s.delay_ms = {{"a", 10'001}};
    std::vector<std::string> w;
    auto p = assemble_on_clock(three, s, w);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "CAL-E031: Query timeout after 10001ms (limit 10000ms)");
    EXPECT_EQ(s.asked, Strings{"a"});
    // The slow-source warning is written before the total limit ends the run, and it survives the
    // error because the caller owns the list.
    EXPECT_EQ(w, Strings{"Source \"a\" took 10001ms (limit: 3333ms)"});
    EXPECT_TRUE(s.f.budget_notes.empty());
  }
  {
    // Exactly 10,000 ms is still in time; a slow last source only warns.
    Store s;
    // The total is compared before a source starts: 10,000 is not over the limit when b begins,
    // and the 30,000 ms reached after b no longer matter.
    s.delay_ms = {{"a", 10'000}, {"b", 20'000}};
    std::vector<std::string> w;
    auto p = assemble_on_clock("ASSEMBLE FROM a: RECALL facts WHERE subject = \"a\", b: RECALL facts WHERE subject = \"b\"",
                               s, w);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(w, (Strings{"Source \"a\" took 10000ms (limit: 5000ms)", "Source \"b\" took 20000ms (limit: 5000ms)"}));
  }
  {
    // One source: 5,000 ms is its limit, and reaching it is no fault.
    Store s;
    s.delay_ms = {{"a", 5000}};
    std::vector<std::string> w;
    ASSERT_TRUE(assemble_on_clock("ASSEMBLE FROM a: RECALL facts WHERE subject = \"a\"", s, w));
    EXPECT_TRUE(w.empty());
    // The clock isn't reset between the runs and already stands at 1,005,000. The reported 5001 ms
    // shows that time is measured from the start of the source, not from a fixed point.
    s.delay_ms = {{"a", 5001}};
    ASSERT_TRUE(assemble_on_clock("ASSEMBLE FROM a: RECALL facts WHERE subject = \"a\"", s, w));
    EXPECT_EQ(w, Strings{"Source \"a\" took 5001ms (limit: 5000ms)"});
  }
}

TEST(CalAssemble, WarnsWhenOnlySomeSourcesFilterOnSubject) {
  const std::string w009 =
      "CAL-W009: ASSEMBLE source(s) [{}] have no subject filter while other sources do \u2014 results may include "
      "data from unrelated subjects.";
  struct Case {
    std::string sources;
    // The labels expected inside the brackets, in FROM order and joined with a comma and a space;
    // nullopt when no warning is due.
    std::optional<std::string> unfiltered;
  };
  // The warning needs a mix: two unfiltered sources give none, nor do two that both filter. In the
  // last row a's subject condition stands inside EXISTS, which doesn't count, so a is named.
  const std::vector<Case> cases = {
      {"a: RECALL facts WHERE subject = \"u1\", b: RECALL facts", "b"},
      {"a: RECALL facts WHERE subject = \"u1\", b: RECALL facts, c: RECALL facts WHERE relation = \"r\"", "b, c"},
      // IN, any comparator, and either side of AND or OR count; NOT does not.
      {"a: RECALL facts WHERE subject IN (\"u1\", \"u2\"), b: RECALL facts WHERE relation = \"r\" OR subject != "
       "\"u3\"",
       std::nullopt},
      {"a: RECALL facts WHERE subject = \"u1\", b: RECALL facts WHERE NOT (subject = \"u1\")", "b"},
      {"a: RECALL facts, b: RECALL events", std::nullopt},
      {"a: (EXISTS facts WHERE subject = \"u1\"), b: RECALL facts WHERE subject = \"u1\"", "a"},
  };
  for (const auto& c : cases) {
    // This store has no grains to return, so the warning follows from how the sources are written
    // and not from what they find.
    Store s;
    const Ran r = run("ASSEMBLE FROM " + c.sources, s.f);
    const Strings want = c.unfiltered ? Strings{fmt::format(fmt::runtime(w009), *c.unfiltered)} : Strings{};
    Strings got;
    for (const auto& w : r.warnings)
      if (w.starts_with("CAL-W009")) got.push_back(w);
    EXPECT_EQ(got, want) << c.sources;
  }
}

TEST(CalAssemble, SharedGrainsAndTheBudgetNote) {
  Store s;
  // Both sources return grain 1. Without a priority the first source in FROM order keeps it, which
  // leaves b with grain 3 alone.
  s.by_subject["u1"] = {fact_hit(1, "u1"), fact_hit(2, "u1")};
  s.by_subject[""] = {fact_hit(3, "u9"), fact_hit(1, "u1")};
  const std::string sources = "ASSEMBLE \"ctx\" FROM a: RECALL facts WHERE subject = \"u1\", b: RECALL facts";

  Ran r = run(sources, s.f);
  EXPECT_EQ(hashes(r.payload["grains"]), (Strings{hex(1), hex(2), hex(3)}));
  // One note for each run, false when the budget cut nothing. The list grows over the three runs
  // of this test, hence the three values at the end.
  EXPECT_EQ(s.f.budget_notes, std::vector<bool>{false});
  // Each fact's fields are 44 bytes of JSON: 11 tokens.
  EXPECT_EQ(r.payload, json::parse(fmt::format(
                           R"({{"type":"assembled","grains":{},"sources":[)"
                           R"({{"label":"a","tokens_allocated":2600,"tokens_used":22,"grain_count":2}},)"
                           R"({{"label":"b","tokens_allocated":1400,"tokens_used":11,"grain_count":1}}],)"
                           R"("total_tokens":33,"budget_limit":4000,"progressive":false,"total_available":3}})",
                           r.payload["grains"].dump())));

  // PRIORITY naming b higher and a dedup rule: b keeps the shared grain.
  r = run(sources + " PRIORITY a: 0.2, b: 0.9 WITH DEDUP", s.f);
  // Grain 1 moved to b, but a's grains are still listed before b's: the priority decides who keeps
  // the shared grain, not the order of the sources.
  EXPECT_EQ(hashes(r.payload["grains"]), (Strings{hex(2), hex(3), hex(1)}));
  EXPECT_EQ(r.payload["sources"][0]["grain_count"], 1);

  // A budget too small: cuts, and the note says so. The unit grains still
  // counts tokens here.
  r = run(sources + " BUDGET 20 grains", s.f);
  // The 20 tokens are split like the default 4000, 65 to 35, so a gets 13 and b 7. One 11-token
  // grain fits a's share, the second does not. Grain 3 is over b's 7 and stays all the same,
  // because a source keeps at least one grain. The result holds 22 tokens against a limit of 20.
  EXPECT_EQ(hashes(r.payload["grains"]), (Strings{hex(1), hex(3)}));
  EXPECT_EQ(r.payload["budget_limit"], 20);
  EXPECT_EQ(r.payload["sources"][0]["tokens_allocated"], 13);
  EXPECT_EQ(s.f.budget_notes, (std::vector<bool>{false, false, true}));
}

TEST(CalAssemble, CapBeforeTheBudget) {
  Store s;
  int n = 0;
  // The facade ignores LIMIT and returns each list whole, so a hands over 1500 grains despite its
  // LIMIT 1000, and the three sources reach 2500 together.
  for (auto [subject, count] : {std::pair{"a", 1500}, {"b", 900}, {"c", 100}})
    for (int i = 0; i < count; ++i) {
      SearchHit h = hit(0, {{"subject", subject}});
      // n runs on across the three subjects and is hashed from two bytes, so the 2500 inputs
      // differ and deduplication removes none. One byte would give just 256.
      h.grain.hash = Hash::of(std::vector<uint8_t>{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      ++n;
      s.by_subject[subject].push_back(std::move(h));
    }
  std::vector<std::string> w;
  // Each grain costs 3 tokens: all 2,000 left after the cap fit 16,000.
  auto p = assemble_on_clock("ASSEMBLE FROM a: RECALL facts WHERE subject = \"a\" LIMIT 1000, b: RECALL facts WHERE "
                             "subject = \"b\" LIMIT 1000, c: RECALL facts WHERE subject = \"c\" BUDGET 16000",
                             s, w);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(w, Strings{"Post-dedup grain count (2500) exceeds cap (2000); truncating"});
  const auto& a = std::get<payload::Assembled>(p->node);
  std::vector<uint64_t> counts;
  for (const auto& m : a.sources) counts.push_back(m.grain_count);
  // The cap shrinks the sources in proportion, by 2000 / 2500 = 0.8: 1500 becomes 1200, 900
  // becomes 720 and 100 becomes 80.
  EXPECT_EQ(counts, (std::vector<uint64_t>{1200, 720, 80}));
  // {"subject":"a"} is 15 bytes, and 15 / 4 rounds down to 3 tokens, so 2000 grains make 6000.
  EXPECT_EQ(a.total_tokens, 6000u);
  // Grains lost to the cap do not count as a budget overflow.
  EXPECT_FALSE(s.f.budget_notes.back());
}

TEST(CalAssemble, PostMergeOptionsLeaveTheSourceFiguresAlone) {
  Store s;
  // The two u1 grains give the relation plan different objects, and the one with the later
  // created_at, 200, is left. Grain 3 has the same relation under another subject and is
  // untouched.
  s.by_subject["u1"] = {hit(1, {{"subject", "u1"}, {"relation", "plan"}, {"object", "basic"}, {"created_at", 100}}),
                        hit(2, {{"subject", "u1"}, {"relation", "plan"}, {"object", "pro"}, {"created_at", 200}})};
  s.by_subject["u2"] = {hit(3, {{"subject", "u2"}, {"relation", "plan"}, {"object", "pro"}, {"created_at", 50}})};
  const Ran r = run("ASSEMBLE FROM a: RECALL facts WHERE subject = \"u1\", b: RECALL facts WHERE subject = \"u2\" "
                    "BUDGET 4000 WITH conflict_resolution",
                    s.f);
  EXPECT_EQ(hashes(r.payload["grains"]), (Strings{hex(2), hex(3)}));
  // These figures describe the merge before the option ran: three grains in all and two from a,
  // though the payload now lists two.
  EXPECT_EQ(r.payload["total_available"], 3);
  EXPECT_EQ(r.payload["sources"][0]["grain_count"], 2);
}

TEST(CalAssemble, AFailingSourceEndsTheAssembly) {
  Store s;
  // The storage error comes back wrapped as CAL-E030 with the store's own text after it. Source b
  // is not asked, and no budget note is sent.
  s.fails.emplace("a", OrrinDbError::storage("disk gone"));
  CalExecutor ex;
  auto r = ex.execute("ASSEMBLE FROM a: RECALL facts WHERE subject = \"a\", b: RECALL facts WHERE subject = \"b\"", s.f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "CAL-E030: Budget exceeded: STO-E001: storage error: disk gone");
  EXPECT_EQ(s.asked, Strings{"a"});
  EXPECT_TRUE(s.f.budget_notes.empty());

  // A source's statement is gated like any other: a read session runs no ADD.
  CalExecutor reader;
  reader.scopes = {"read"};
  auto w = reader.execute("ASSEMBLE FROM a: (ADD fact SET subject = \"a\" SET relation = \"b\" SET object = \"c\" REASON \"r\")",
                          s.f);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().to_string().starts_with("CAL-E114")) << w.error().to_string();
  // The refusal comes before the write: cal_add never reaches the facade.
  EXPECT_EQ(std::ranges::count(s.f.store_calls(), "cal_add"), 0);
}

// ---- Single source

TEST(CalAssemble, SingleSourceRoads) {
  Store s;
  s.by_subject["u1"] = {fact_hit(1, "u1"), fact_hit(2, "u1")};
  // One source without a label gives a payload of type grains rather than assembled, and sends no
  // budget note.
  Ran r = run("ASSEMBLE FROM RECALL facts WHERE subject = \"u1\" WITH DEDUP, score_breakdown", s.f);
  EXPECT_EQ(r.payload["type"], "grains");
  EXPECT_EQ(hashes(r.payload["grains"]), (Strings{hex(1), hex(2)}));
  EXPECT_EQ(r.payload["total_available"], 2);
  // The RECALL ran with the effective WITH options.
  ASSERT_TRUE(s.f.last_recall);
  EXPECT_EQ(s.f.last_recall->score_breakdown, true);
  EXPECT_TRUE(s.f.budget_notes.empty());

  // A parameter as source is answered with an unsupported payload, not an error, which is why run
  // accepts it.
  r = run("ASSEMBLE FROM $p", s.f);
  EXPECT_EQ(r.payload, json::parse(R"({"type":"unsupported","statement":"assemble","message":)"
                                   R"("Parameter source $p is not yet supported in single-source ASSEMBLE. )"
                                   R"(Use a RECALL subquery instead."})"));
}

TEST(CalAssemble, HashListsSkipWhatCannotBeRead) {
  RecordingFacade f;
  // Of the five listed hashes two can be read: 2 is unknown, abababab is too short for a full
  // hash, and 3 fails with a crypto error. The skips are silent, the rest keep the order of the
  // list, and total_available counts 2.
  f.grains[hex(1)] = grain(1, {{"subject", "ann"}, {"object", "tea"}, {"namespace", "team"}});
  f.grains[hex(4)] = grain(4, {{"content", "hi"}, {"namespace", "other"}}, GrainType::Event);
  f.get_errors.emplace(hex(3), OrrinDbError::crypto("bad key"));
  const std::string text = fmt::format("ASSEMBLE FROM sha256:{}, sha256:abababab, sha256:{}, sha256:{}, sha256:{}", hex(2),
                                       hex(1), hex(3), hex(4));
  Ran r = run(text, f);
  EXPECT_EQ(r.payload, json::parse(fmt::format(
                           R"({{"type":"grains","grains":[)"
                           R"({{"hash":"{}","grain_type":"fact","score":1.0,)"
                           R"("fields":{{"namespace":"team","object":"tea","subject":"ann"}},"is_deterministic":true}},)"
                           R"({{"hash":"{}","grain_type":"event","score":1.0,)"
                           R"("fields":{{"content":"hi","namespace":"other"}},"is_deterministic":true}}],)"
                           R"("total_available":2}})",
                           hex(1), hex(4))))
      << r.payload.dump();
  EXPECT_TRUE(r.warnings.empty());

  // A confined session skips grains outside its namespace as if unknown.
  CalExecutor confined;
  confined.namespace_override = "team";
  r = run(text, f, confined);
  EXPECT_EQ(hashes(r.payload["grains"]), Strings{hex(1)});
  CalExecutor user;
  // Neither grain has a user field, so nothing matches u7 and the list is empty, still without an
  // error.
  user.user_override = "u7";
  r = run(text, f, user);
  EXPECT_TRUE(r.payload["grains"].empty());
}

TEST(CalAssemble, SingleSourceWhere) {
  RecordingFacade f;
  std::string list;
  // Stores a grain and appends its hash to the query's list, so the expected results below follow
  // the order of the put calls.
  auto put = [&](int n, orrindb_core::GrainFields fields, GrainType type) {
    f.grains[hex(n)] = grain(n, std::move(fields), type);
    list += (list.empty() ? "sha256:" : ", sha256:") + hex(n);
  };
  put(1, {{"subject", "u1"}, {"confidence", 0.9}}, GrainType::Fact);
  put(2, {{"subject", "u2"}, {"confidence", 0.2}}, GrainType::Fact);
  put(3, {{"subject", "u3"}, {"confidence", 0.9}}, GrainType::Fact);
  put(4, {{"content", "a"}, {"role", "user"}}, GrainType::Event);
  put(5, {{"content", "b"}, {"role", "assistant"}}, GrainType::Event);
  put(6, {{"content", "c"}, {"role", "system"}}, GrainType::Event);
  struct Case {
    std::string where;
    Strings want;
  };
  // A comparison on confidence drops the events, which lack that field. NOT (role = "user") keeps
  // the facts, which lack a role: the inner test is false for them and NOT turns it to true.
  const std::vector<Case> cases = {
      // Common-field comparisons under OR are not tested.
      {"subject = \"u1\" OR subject = \"u2\"", {hex(1), hex(2), hex(3), hex(4), hex(5), hex(6)}},
      {"subject = \"u1\" AND confidence >= 0.5", {hex(1)}},
      {"confidence >= 0.5", {hex(1), hex(3)}},
      // Type-specific conditions keep their boolean meaning.
      {"NOT (role = \"user\")", {hex(1), hex(2), hex(3), hex(5), hex(6)}},
      {"role = \"user\" OR role = \"system\"", {hex(4), hex(6)}},
      {"role = \"assistant\"", {hex(5)}},
      {"role IN (\"assistant\", \"system\")", {hex(5), hex(6)}},
  };
  for (const auto& c : cases) {
    const Ran r = run(fmt::format("ASSEMBLE FROM {} WHERE {}", list, c.where), f);
    EXPECT_EQ(hashes(r.payload["grains"]), c.want) << c.where;
  }
}

TEST(CalAssemble, SingleSourceBudgetAndFormat) {
  Store s;
  s.by_subject["u1"] = {fact_hit(1, "u1", "tea"), fact_hit(2, "u1", "jam"), fact_hit(3, "u1", "rum"),
                        fact_hit(4, "u1", "gin")};
  Ran r = run("ASSEMBLE FROM RECALL facts WHERE subject = \"u1\" BUDGET 3 tokens", s.f);
  // On the single-source road BUDGET counts grains even when the unit says tokens: 3 keeps three
  // facts, though one alone would cost 11 tokens. total_available is taken after the cut, so it is
  // 3 and not 4.
  EXPECT_EQ(hashes(r.payload["grains"]), (Strings{hex(1), hex(2), hex(3)}));
  EXPECT_EQ(r.payload["total_available"], 3);

  r = run("ASSEMBLE \"ctx\" FOR \"bob\" FROM RECALL facts WHERE subject = \"u1\" BUDGET 2 FORMAT TEMPLATE { "
          "HEADER { {{assembly.name}} for {{assembly.intent}}: {{budget.used}}/{{budget.total}} {{budget.unit}} } "
          "ELEMENT { +{{object}} } ELEMENT_OMIT { -{{object}} ({{source.truncated}}) } }",
          s.f);
  EXPECT_EQ(r.payload["type"], "formatted");
  // The two grains within the budget go through ELEMENT; the two cut ones are still rendered, by
  // ELEMENT_OMIT with source.truncated true, but grain_count leaves them out. The spaces come from
  // the template bodies, and a line break joins the pieces.
  EXPECT_EQ(r.payload["text"], " ctx for bob: 2/2 grains \n +tea \n +jam \n -rum (true) \n -gin (true) ") << r.payload.dump();
  EXPECT_EQ(r.payload["grain_count"], 2);

  // Without BUDGET nothing is cut; without a name the label is empty.
  r = run("ASSEMBLE FROM RECALL facts WHERE subject = \"u1\" FORMAT TEMPLATE { HEADER { [{{assembly.name}}] "
          "{{budget.total}} } ELEMENT { {{object}} } }",
          s.f);
  EXPECT_EQ(r.payload["text"], " [] 0 \n tea \n jam \n rum \n gin ") << r.payload.dump();
}

TEST(CalAssemble, MultiSourceFormatGetsTheContext) {
  Store s;
  s.by_subject["u1"] = {fact_hit(1, "u1", "tea")};
  s.by_subject["u2"] = {fact_hit(2, "u2", "jam")};
  const Ran r = run("ASSEMBLE \"ctx\" FOR \"ann\" FROM a: RECALL facts WHERE subject = \"u1\", b: RECALL facts WHERE "
                    "subject = \"u2\" FORMAT TEMPLATE { HEADER { {{assembly.name}}/{{assembly.intent}} "
                    "{{budget.unit}} } ELEMENT { {{source.label}}: {{object}} } }",
                    s.f);
  // source.label names the source each grain came from, and budget.unit is tokens here, where the
  // single-source road prints grains.
  EXPECT_EQ(r.payload["text"], " ctx/ann tokens \n a: tea \n b: jam ") << r.payload.dump();
}

}  // namespace
}  // namespace orrindb_cal
