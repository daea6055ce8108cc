// The executor's entry, dispatch and session gates, the pipeline field
// check, the store-error mapping, set operations and COALESCE.
#include "orrindb-cal/src/executor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline_fields.h"
#include "orrindb-cal/src/set_ops.h"
#include "tests/orrindb-cal/src/recording_facade.h"
#include "tests/test_paths.h"

namespace orrindb_cal {
namespace {

using executor_test::RecordingFacade;

// Sixty-four hex digits, the text length of a 32-byte hash, so the FORGET statements below pass
// the hash check.
const std::string kHex(64, 'a');

// A text that does not parse marks the test as failed but still returns an empty statement, so the
// caller goes on. EXPECT is needed here because gtest's ASSERT macros cannot be used in a function
// that returns a value.
CalStatement parsed(std::string_view text) {
  auto q = parse_with_params(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().to_string());
  return q ? q->statement : CalStatement{};
}

// Gives a fixed word for a success because messages join several results, of which some may hold
// no error to read.
std::string error_text(const CalResult<CalExecResult>& r) { return r ? "(ok)" : r.error().to_string(); }

// Compares payloads as JSON text, so a mismatch prints readably and an unexpected error shows up
// in the same string.
std::string payload_text(const CalResult<CalExecResult>& r) {
  return r ? to_json_text(r->payload) : "error: " + r.error().to_string();
}

// ---- Entry

TEST(CalExecutorEntry, QueryHashIgnoresOuterWhiteSpaceAndNormalForm) {
  // Three spellings of one query must share a hash. The composed and decomposed accents differ in
  // bytes but have the same composed normal form, and the padding falls away when the text is
  // trimmed.
  RecordingFacade f;
  CalExecutor ex;
  const std::string plain = "RECALL facts ABOUT \"caf\xC3\xA9\"";       // é composed
  const std::string decomposed = "RECALL facts ABOUT \"cafe\xCC\x81\"";  // e and a combining acute
  const std::string padded = " \t" + plain + "\n\n";
  auto a = ex.execute(plain, f);
  auto b = ex.execute(decomposed, f);
  auto c = ex.execute(padded, f);
  ASSERT_TRUE(a && b && c) << error_text(a) << error_text(b) << error_text(c);
  EXPECT_EQ(a->query_hash, b->query_hash);
  EXPECT_EQ(a->query_hash, c->query_hash);
  // Pins down what is hashed: the UTF-8 bytes of the trimmed, composed text. Equality among a, b
  // and c alone would also hold for some other common form.
  EXPECT_EQ(a->query_hash, orrindb_core::Hash::of({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()})
                               .to_string());
  // Trimming and normalizing serve the hash; the result still reports the query exactly as the
  // caller passed it.
  EXPECT_EQ(c->query, padded);
  EXPECT_NE(a->query_hash, ex.execute("RECALL facts", f)->query_hash);
  EXPECT_EQ(ex.execute("RECALL facts", f)->query_hash, ex.execute(" RECALL facts\n", f)->query_hash);
  // White space in Unicode's sense, not only ASCII's: no-break, ideographic.
  EXPECT_EQ(query_hash("\xC2\xA0RECALL facts\xE3\x80\x80"), query_hash("RECALL facts"));
  // Text made of white space alone trims to nothing and so hashes like empty text.
  EXPECT_EQ(query_hash(" \xC2\xA0 "), query_hash(""));
  // White space inside the query is kept, so one space and two give different hashes, even where
  // the statements mean the same.
  EXPECT_NE(query_hash("RECALL  facts"), query_hash("RECALL facts"));
}

TEST(CalExecutorEntry, ParseErrorsComeBackUnchanged) {
  RecordingFacade f;
  CalExecutor ex;
  // An incomplete statement, empty text, a malformed ADD and a hash that is too short. Each error
  // must equal the one the parser gives when called directly, position and hint included as far as
  // equality covers them.
  for (std::string_view text : {"RECALL", "", "ADD fact SET a = 1", "FORGET 12"}) {
    auto r = ex.execute(text, f);
    auto p = parse_with_params(text);
    ASSERT_FALSE(r) << text;
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(r.error(), p.error()) << text;
  }
  // Text that does not parse leaves no trace on the facade, because execution starts after parsing
  // has succeeded.
  EXPECT_TRUE(f.calls.empty());
}

TEST(CalExecutorEntry, ResultCarriesTypeCountAndWarningsInOrder) {
  RecordingFacade f;
  CalExecutor ex;
  // The bare pipe is the parser's warning; the won branch the executor's.
  auto r = ex.execute(fmt::format("COALESCE {{ FORGET sha256:{} }} OR {{ RECALL facts }} | LIMIT 3", kHex), f);
  // FORGET is branch 1 and its payload counts as having results, so the RECALL after it is skipped
  // and the warning reports one remaining branch.
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_TRUE(r->warnings[0].starts_with("CAL-W007: ")) << r->warnings[0];
  EXPECT_EQ(r->warnings[1], "COALESCE: branch 1 returned results; short-circuited 1 remaining branch(es)");
  // The type names the outer statement, while the payload checked below is that of the winning
  // branch: "coalesce" here, with a "forgotten" payload.
  EXPECT_EQ(r->statement_type, "coalesce");
  EXPECT_EQ(r->result_count, 1u);  // forgotten
  EXPECT_EQ(r->cal_version, 1u);
  // A loose upper bound: it catches a wrong unit or a wrapped subtraction without depending on the
  // speed of the machine.
  EXPECT_LT(r->elapsed_ms, 10'000u);
  EXPECT_EQ(payload_text(r), fmt::format(R"({{"type":"forgotten","target":"hash:{}","count":1}})", kHex));

  // A refused FORGET is a successful result with an unsupported payload. Callers therefore have to
  // look at the payload, or at the count of 0, and not just at whether an error came back.
  ex.destructive_ops_enabled = false;
  auto refused = ex.execute(fmt::format("FORGET sha256:{}", kHex), f);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_count, 0u);
  EXPECT_EQ(refused->statement_type, "forget");
}

// Set operations compare grains by hash, so short made-up ids are enough for them. The score helps
// to tell apart two grains with the same hash.
CalGrainResult grain(std::string id, double score = 0) {
  CalGrainResult g;
  g.hash = std::move(id);
  g.grain_type = "fact";
  g.score = score;
  return g;
}

payload::Assembled assembled(std::vector<CalGrainResult> grains) {
  payload::Assembled a;
  a.grains = std::move(grains);
  return a;
}

// The count says how much the payload delivers, not what it says. Exists{false} and Count{0} are
// still one answer each and give 1, whereas Unsupported and StreamAssemble give 0.
TEST(CalExecutorEntry, ResultCountByPayloadKind) {
  const CalGrainResult g = grain(kHex);
  payload::Formatted formatted;
  formatted.grain_count = 7;
  // List payloads count their entries, so two history entries give 2. Formatted has no list to
  // count and relies on its own grain_count, here 7; Purged passes on its number, here 9.
  const std::vector<std::pair<CalResultPayload, uint64_t>> cases = {
      {{payload::Grains{{g, g, g}, 3}}, 3},
      {{assembled({g, g})}, 2},
      {{payload::History{{{}, {}}}}, 2},
      {{formatted}, 7},
      {{payload::Purged{9}}, 9},
      {{payload::Unsupported{"add", "no"}}, 0},
      {{payload::StreamAssemble{}}, 0},
      {{payload::Exists{false, ""}}, 1},
      {{payload::Count{0}}, 1},
      {{payload::Forgotten{"hash:x", 1}}, 1},
      {{payload::Added{}}, 1},
  };
  for (const auto& [p, n] : cases) EXPECT_EQ(result_count(p), n) << p.type_name();
}

// ---- Field check

TEST(CalExecutorFields, RecallPipelineFieldsAreChecked) {
  RecordingFacade f;
  CalExecutor ex;
  // One unknown field is enough to refuse the query: subject is valid on facts, yet the statement
  // fails because of sensor.
  auto sensor = ex.execute("RECALL facts SELECT subject, sensor", f);
  ASSERT_FALSE(sensor);
  EXPECT_EQ(sensor.error().to_string(), "CAL-E060: Field \"sensor\" is not available on grain type \"facts\"");
  // The hint depends on why the name was refused. A field known on another type gets this
  // sentence; a near miss such as subj, below, gets just the suggested name.
  EXPECT_EQ(sensor.error().hint(), "'sensor' exists on a different grain type, not on facts");
  EXPECT_TRUE(sensor.error().position().has_value());

  auto subj = ex.execute("RECALL facts ORDER BY subj", f);
  ASSERT_FALSE(subj);
  EXPECT_EQ(subj.error().hint(), "subject");

  struct Case {
    std::string text;
    bool ok;
  };
  // The same field can pass or fail by grain type: role is refused on facts and accepted on
  // events. PROJECT is checked by the source name, so an alias does not hide sensor.
  const std::vector<Case> cases = {
      {"RECALL facts SELECT subject, confidence, scope_path", true},
      {"RECALL observations SELECT sensor, unit", true},
      {"RECALL all SELECT sensor", false},  // no type: common fields only
      {"RECALL all SELECT status, priority", true},
      {"RECALL facts GROUP BY role", false},
      {"RECALL events GROUP BY role", true},
      {"RECALL facts PROJECT subject AS who, sensor AS s", false},
      {"RECALL all WHERE sensor = 1", true},  // conditions are not this check's
  };
  for (const auto& c : cases) {
    auto r = ex.execute(c.text, f);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << ": " << error_text(r);
    // The error may be read only when there is one; a wrongly accepted query has already failed
    // the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().code(), "CAL-E060") << c.text;
    }
  }
  auto star = ex.execute("RECALL all SELECT sensor", f);
  ASSERT_FALSE(star);
  // With RECALL all there is no type to name, so message and hint print an asterisk in its place.
  EXPECT_EQ(star.error().to_string(), "CAL-E060: Field \"sensor\" is not available on grain type \"*\"");
  EXPECT_EQ(star.error().hint(), "'sensor' exists on a different grain type, not on *");
  // Namespaced and domain names pass on any type.
  EXPECT_TRUE(validate_pipeline_fields(0, "app:mood", std::nullopt));
  EXPECT_TRUE(validate_pipeline_fields(11, "x:y", std::nullopt));
  // The same type refuses a plain unknown name, which shows that the prefix with its colon is what
  // lets "x:y" through.
  EXPECT_FALSE(validate_pipeline_fields(11, "mood", std::nullopt));
}

TEST(CalExecutorFields, OnlyRecallPipelinesAreChecked) {
  RecordingFacade f;
  CalExecutor ex;
  // The stages belong to the set operation, not to a RECALL.
  auto r = ex.execute("RECALL facts UNION RECALL events SELECT sensor", f);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->statement_type, "set_op");
  // A name close to no field yields no suggestion at all, so callers must handle an absent value.
  EXPECT_EQ(suggest_field("zzz", 0), std::nullopt);
  EXPECT_EQ(suggest_field("goal", 6), "goal_state");
}

// ---- Store errors

TEST(CalExecutorErrors, MapStoreErr) {
  using E = orrindb_core::OrrinDbError;
  // Four different numbers, so a mapping that lost or swapped a part of the span would fail the
  // position check in the loop.
  const Span at{3, 9, 1, 4};
  // Validation and crypto errors have codes of their own; the storage, internal and not-found
  // errors here share CAL-E030. The store's own code and text follow the prefix in each case, and
  // that is what tells the last three apart.
  const std::vector<std::pair<E, std::string>> cases = {
      {E::validation("bad"), "CAL-E092: Invalid query: VAL-E001: validation error: bad"},
      {E::crypto("key"), "CAL-E090: Crypto error during query execution: CRY-E001: crypto error: key"},
      {E::storage("disk"), "CAL-E030: Budget exceeded: STO-E001: storage error: disk"},
      {E::internal("x"), "CAL-E030: Budget exceeded: SYS-E001: internal error: x"},
      {E::grain_not_found(orrindb_core::Hash{}),
       "CAL-E030: Budget exceeded: MEM-E001: grain not found: " + std::string(64, '0')},
  };
  for (const auto& [e, text] : cases) {
    const CalError c = map_store_err(e, at);
    EXPECT_EQ(c.to_string(), text);
    EXPECT_EQ(c.position(), at);
  }
}

// ---- Gates

TEST(CalExecutorGates, ScopeGate) {
  // FORGET needs the admin scope and ADD the write scope, so with a plain RECALL these cover the
  // three levels.
  const std::string forget = fmt::format("FORGET sha256:{}", kHex);
  const std::string add = "ADD fact SET subject = \"a\" SET relation = \"b\" SET object = \"c\" REASON \"r\"";
  struct Case {
    std::vector<std::string> scopes;
    std::string text;
    std::string error;  // empty: allowed
  };
  // The scopes form a ladder: admin includes write, and write includes read. One sufficient entry
  // in the list is enough, as in {"other", "admin"}, and an unknown name grants nothing. An empty
  // list switches the check off, so it is the widest setting and not the narrowest.
  const std::vector<Case> cases = {
      {{"read"}, "RECALL facts", ""},
      {{"read"}, add, "CAL-E114: insufficient scope: 'add' requires 'write' scope"},
      // Past the gate: a read may run a saved query, this one is not stored.
      {{"read"}, "RUN \"weekly\"", "CAL-E051: Saved query \"weekly\" not found"},
      {{"read"}, "REVERT sha256:abababab REASON \"r\"", "CAL-E114: insufficient scope: 'revert' requires 'write' scope"},
      {{"write"}, "RECALL facts", ""},
      {{"write"}, add, ""},
      {{"write"}, forget, "CAL-E114: insufficient scope: 'forget' requires 'admin' scope"},
      {{"write"}, "DROP QUERY \"q\"", "CAL-E114: insufficient scope: 'drop_query' requires 'admin' scope"},
      {{"admin"}, forget, ""},
      {{"admin"}, add, ""},
      {{"other", "admin"}, "DEFINE QUERY \"q\" AS { RECALL facts }", ""},
      {{"other"}, "RECALL facts", "CAL-E114: insufficient scope: 'recall' requires 'read' scope"},
      {{}, forget, ""},  // no scopes: no check
      {{"read"}, "RECALL facts UNION RECALL events", ""},
  };
  for (const auto& c : cases) {
    // A new facade per case keeps the store calls of an allowed statement from being blamed on a
    // refused one after it.
    RecordingFacade f;
    CalExecutor ex;
    ex.scopes = c.scopes;
    auto r = ex.execute(c.text, f);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << error_text(r);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
      // The gate comes before dispatch, so a refused statement leaves no store call behind. The
      // RUN case gets past the gate and fails later, and it too records none.
      EXPECT_TRUE(f.store_calls().empty()) << c.text;
    }
  }
}

TEST(CalExecutorGates, TierOneGate) {
  RecordingFacade f;
  CalExecutor ex;
  // This gate refuses with an error, CAL-E044, unlike the gate for destructive operations, which
  // answers with an unsupported payload.
  ex.tier1_enabled = false;
  // The second text is the word the error must end with. The workflow forms carry their own names,
  // so they must not be reported as plain ADD or SUPERSEDE.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ADD workflow \"x\" a -> b REASON \"r\"", "ADD WORKFLOW"},
      {"ADD fact SET subject = \"a\" REASON \"r\"", "ADD"},
      {"SUPERSEDE sha256:abababab SET object = \"b\" REASON \"r\"", "SUPERSEDE"},
      {"SUPERSEDE sha256:abababab ON \"push\" a -> b REASON \"r\"", "SUPERSEDE WORKFLOW"},
      {"ACCUMULATE fact sha256:abababab ADD n = 1 REASON \"r\"", "ACCUMULATE"},
  };
  for (const auto& [text, word] : refused) {
    auto r = ex.execute(text, f);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), "CAL-E044: Tier 1 (Evolve) is not enabled: " + word);
    EXPECT_TRUE(r.error().position().has_value());
  }
  // REVERT does not end in CAL-E044 even with the tier shut: it succeeds with an unsupported
  // payload that says why nothing was done.
  auto revert = ex.execute("REVERT sha256:abababab REASON \"r\"", f);
  ASSERT_TRUE(revert) << error_text(revert);
  EXPECT_EQ(payload_text(revert),
            R"({"type":"unsupported","statement":"revert","message":"Tier 1 REVERT semantics are not yet defined. )"
            R"(Use EXPLAIN to preview without execution."})");
  // Checked once at the end, so it covers the refused statements and the REVERT together.
  EXPECT_TRUE(f.store_calls().empty());
}

TEST(CalExecutorGates, DestructiveGateAnswersWithoutTheStore) {
  RecordingFacade f;
  CalExecutor ex;
  ex.destructive_ops_enabled = false;
  const std::string message =
      "Destructive operations are disabled for this session (started with --no-destructive-ops).";
  for (const auto& [text, name] : std::vector<std::pair<std::string, std::string>>{
           {fmt::format("FORGET sha256:{}", kHex), "forget"},
           {"DROP TEMPLATE \"t\"", "drop_template"},
           {"DROP QUERY \"q\"", "drop_query"}}) {
    auto r = ex.execute(text, f);
    ASSERT_TRUE(r) << text << ": " << error_text(r);
    // The payload names the exact statement kind, so DROP TEMPLATE and DROP QUERY remain
    // distinguishable although they share one message.
    EXPECT_EQ(r->payload, unsupported(name, message)) << text;
  }
  Warnings w;
  // Handing a hand-built PURGE straight to execute_statement shows that the gate holds there as
  // well, and not just on the way in through execute().
  auto purge = ex.execute_statement(CalStatement{PurgeStmt{}}, f, CalQuery{}, w);
  ASSERT_TRUE(purge);
  EXPECT_EQ(*purge, unsupported("purge", message));
  EXPECT_TRUE(f.store_calls().empty());
  // Not destructive: still dispatched.
  auto define = ex.execute("DEFINE QUERY \"q\" AS { RECALL facts }", f);
  ASSERT_TRUE(define);
  EXPECT_EQ(define->statement_type, "define_query");
  EXPECT_NE(define->payload, unsupported("define_query", message));
  // The same facade served the refusals above, so a list with this single entry also proves that
  // none of them reached the store.
  EXPECT_EQ(f.store_calls(), std::vector<std::string>{"define_query"});
}

TEST(CalExecutorWrites, InjectWriteNamespace) {
  RecordingFacade f;
  f.default_ns = "home";
  CalExecutor ex;
  // The statement's own namespace beats the store's default: "mine" stays although the default is
  // "home".
  Json given = {{"namespace", "mine"}};
  ex.inject_write_namespace(given, f);
  EXPECT_EQ(given["namespace"], "mine");
  Json none = Json::object();
  ex.inject_write_namespace(none, f);
  EXPECT_EQ(none["namespace"], "home");
  // The session's override beats both. It replaces even a namespace that the statement gave, so
  // "mine" becomes "session".
  ex.namespace_override = "session";
  ex.inject_write_namespace(given, f);
  EXPECT_EQ(given["namespace"], "session");
  RecordingFacade no_default;
  CalExecutor plain;
  Json empty = Json::object();
  plain.inject_write_namespace(empty, no_default);
  // With neither an override nor a default the key stays out altogether, rather than being sent as
  // null or as empty text.
  EXPECT_FALSE(empty.contains("namespace"));
}

// ---- Set operations and COALESCE

std::string hashes(const std::vector<CalGrainResult>& gs) {
  // Joins the hashes in order, so one string comparison checks members, order and repeats
  // together.
  std::string out;
  for (const auto& g : gs) out += (out.empty() ? "" : ",") + g.hash;
  return out;
}

TEST(CalSetOps, CombineByHash) {
  using G = std::vector<CalGrainResult>;
  // The two lists share g2 alone, so union, intersect and except each give a different answer.
  const G a = {grain("g1"), grain("g2")};
  const G b = {grain("g2"), grain("g3")};
  struct Case {
    SetOperator op;
    std::vector<G> operands;
    std::string expected;
  };
  // Operands are folded from the left. For the repeats case the list starts as x,x; the second
  // operand y,x,y loses its x, which is already there, and keeps both y, since it is compared with
  // the list as it stood before. Except with three operands goes g1,g2 to g1 to nothing.
  const std::vector<Case> cases = {
      {SetOperator::Union, {a, b}, "g1,g2,g3"},
      {SetOperator::Intersect, {a, b}, "g2"},
      {SetOperator::Except, {a, b}, "g1"},
      // An operand's own repeats all stay; the accumulated list's do too.
      {SetOperator::Union, {{grain("x"), grain("x")}, {grain("y"), grain("x"), grain("y")}}, "x,x,y,y"},
      // Intersect and except keep the accumulated order, not the operand's.
      {SetOperator::Intersect, {{grain("c"), grain("a"), grain("b")}, {grain("b"), grain("c")}}, "c,b"},
      {SetOperator::Except, {{grain("c"), grain("a"), grain("c")}, {grain("a")}}, "c,c"},
      {SetOperator::Intersect, {a, {}}, ""},  // an EXISTS operand contributes nothing
      {SetOperator::Union, {a, b, {grain("g1"), grain("g4")}}, "g1,g2,g3,g4"},
      {SetOperator::Except, {a, b, {grain("g1")}}, ""},
      {SetOperator::Union, {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hashes(combine_set_operands(c.op, c.operands)), c.expected) << set_operator_name(c.op);

  // The first operand's grains keep everything but their place.
  const G scored = {grain("g2", 0.75)};
  // The grain g2 is in both operands, with scores 0.75 and 0. Union keeps the copy it met first,
  // so the score of 0.75 survives.
  EXPECT_EQ(combine_set_operands(SetOperator::Union, {scored, a})[0].score, 0.75);

  // An EXISTS answer holds a hash but no grain, so it gives a set operation nothing to combine,
  // even when it is true.
  EXPECT_TRUE(operand_grains(CalResultPayload{payload::Exists{true, kHex}}).empty());
  EXPECT_EQ(operand_grains(CalResultPayload{assembled(a)}).size(), 2u);
  // The total is taken from the length of the list, 2 here and 0 for an empty one.
  EXPECT_EQ(grains_payload(a), (CalResultPayload{payload::Grains{a, 2}}));
  EXPECT_EQ(grains_payload({}), (CalResultPayload{payload::Grains{{}, 0}}));
}

TEST(CalSetOps, BranchResultsAndSubQueries) {
  // Decides whether a COALESCE stops at a branch. Grains, Exists, Count and History are judged by
  // their content, so Count{0} lets the next branch run. Unsupported and Assembled count as
  // results even when they hold nothing, so a refused or empty answer of those kinds still ends
  // the search.
  EXPECT_FALSE(branch_has_results({payload::Grains{}}));
  EXPECT_TRUE(branch_has_results({payload::Grains{{grain("a")}, 1}}));
  EXPECT_FALSE(branch_has_results({payload::Exists{false, ""}}));
  EXPECT_TRUE(branch_has_results({payload::Exists{true, ""}}));
  EXPECT_FALSE(branch_has_results({payload::Count{0}}));
  EXPECT_TRUE(branch_has_results({payload::Count{2}}));
  EXPECT_FALSE(branch_has_results({payload::History{}}));
  EXPECT_TRUE(branch_has_results({payload::Unsupported{"recall", "x"}}));
  EXPECT_TRUE(branch_has_results({payload::Assembled{}}));

  auto context = parse_with_params("RECALL facts SELECT subject WITH superseded, score_breakdown FORMAT yaml");
  ASSERT_TRUE(context) << context.error().to_string();
  const CalStatement operand = parsed("RECALL events");
  // An operand runs as a query of its own built from the outer one. It takes over the WITH
  // options, since they govern how grains are fetched.
  const CalQuery sub = sub_query(operand, *context);
  EXPECT_EQ(sub.statement, operand);
  EXPECT_EQ(sub.with_options, context->with_options);
  EXPECT_EQ(sub.with_options.size(), 2u);
  // The pipeline and format stay with the outer query. If an operand inherited them, the stages
  // would run on each part as well as on the combined result.
  EXPECT_TRUE(sub.pipeline.empty());
  EXPECT_FALSE(sub.format);
  EXPECT_TRUE(sub.let_bindings.empty());
  EXPECT_TRUE(sub.user_vars.empty());
}

// Wraps a statement as a branch with its optional first member left empty.
CoalesceBranch branch(CalStatement s) { return CoalesceBranch{std::nullopt, Box<CalStatement>(std::move(s))}; }

const CalStatement kEmptyGrains{SetOpStmt{}};  // a set operation without operands answers no grains

TEST(CalCoalesce, FirstBranchWithResultsWins) {
  // ADD serves as the winning branch because it leaves a store call, which makes it visible how
  // many branches ran.
  const CalStatement add = parsed("ADD fact SET subject = \"a\" SET relation = \"b\" SET object = \"c\" REASON \"r\"");
  CalQuery context;
  {
    RecordingFacade f;
    CalExecutor ex;
    // An entry already in the list shows that the executor appends its warning and does not
    // replace what was there.
    Warnings w = {"earlier"};
    CoalesceStmt c;
    // Branch 1 answers no grains and is passed over, branch 2 adds and wins, and branch 3 is the
    // one reported as short-circuited.
    c.branches = {branch(kEmptyGrains), branch(add), branch(add)};
    auto r = ex.execute_coalesce(c, f, context, w);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind(), CalResultPayload::Kind::Added);
    EXPECT_EQ(w, (Warnings{"earlier", "COALESCE: branch 2 returned results; short-circuited 1 remaining branch(es)"}));
    EXPECT_EQ(f.store_calls(), std::vector<std::string>{"cal_add"});  // branch 3 never ran

    // An ELSE that was not needed counts as a remaining branch too: branch 3 plus the ELSE make 2.
    c.else_branch = Box<CalStatement>(kEmptyGrains);
    w.clear();
    ASSERT_TRUE(ex.execute_coalesce(c, f, context, w));
    EXPECT_EQ(w, Warnings{"COALESCE: branch 2 returned results; short-circuited 2 remaining branch(es)"});
  }
  {
    RecordingFacade f;
    CalExecutor ex;
    Warnings w;
    CoalesceStmt c;
    // With no winner and no ELSE the statement still succeeds, with an empty list of grains rather
    // than an error.
    c.branches = {branch(kEmptyGrains), branch(kEmptyGrains)};
    auto none = ex.execute_coalesce(c, f, context, w);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (CalResultPayload{payload::Grains{{}, 0}}));
    c.else_branch = Box<CalStatement>(add);
    auto otherwise = ex.execute_coalesce(c, f, context, w);
    ASSERT_TRUE(otherwise);
    EXPECT_EQ(otherwise->kind(), CalResultPayload::Kind::Added);
    // Reaching the ELSE skips nothing, so there is no short-circuit warning.
    EXPECT_TRUE(w.empty());
  }
  {
    // A branch's error ends the statement.
    RecordingFacade f;
    CalExecutor ex;
    // The tier gate applies to the statement inside a branch. Branch 1 is empty, so the ADD in
    // branch 2 is tried and its CAL-E044 becomes the answer, instead of counting as a branch
    // without results.
    ex.tier1_enabled = false;
    Warnings w;
    CoalesceStmt c;
    c.branches = {branch(kEmptyGrains), branch(add)};
    auto r = ex.execute_coalesce(c, f, context, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "CAL-E044");
  }
}

}  // namespace
}  // namespace orrindb_cal

namespace orrindb_cal {
namespace {

// Every query of the parser's case table through the whole entry, with every
// gate shut and open: parse errors come back as the parser gives them, every
// other query answers without a crash, and no refused statement reaches the
// store (reads may run before a refusal in a compound statement).
bool wrote(const executor_test::RecordingFacade& f) {
  // Any call apart from these two names counts as a write. A new read recorded under another name
  // has to be listed here, or refused queries that read first will fail the test.
  for (const auto& c : f.store_calls())
    if (c != "recall" && c != "open_forks") return true;
  return false;
}

TEST(CalExecutorEntry, EveryParserCaseRunsThroughTheEntry) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/orrindb-cal/data/parser_cases.json");
  ASSERT_TRUE(in);
  const auto cases = nlohmann::json::parse(in);
  // Guards against a cut-down table, with which the loops below would pass while checking next to
  // nothing.
  ASSERT_GT(cases.size(), 100u);
  for (const bool open : {true, false}) {
    CalExecutor ex;
    ex.tier1_enabled = open;
    ex.destructive_ops_enabled = open;
    // The open round sets no scopes. In the shut round the read scope refuses writes by error, on
    // top of the two switches.
    if (!open) ex.scopes = {"read"};
    for (const auto& c : cases) {
      // A case without a query becomes empty text, which does not parse and so goes through the
      // error comparison below.
      const std::string text = c.value("query", "");
      // The executor is shared by the round, but each query gets its own facade, so wrote() judges
      // that query alone.
      executor_test::RecordingFacade f;
      auto r = ex.execute(text, f);
      auto parsed = parse_with_params(text);
      if (!parsed) {
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), parsed.error()) << text;
        continue;
      }
      // Some queries parse and then fail, at a gate or while running. Reads made before that are
      // fine, writes are not.
      if (!r) {
        EXPECT_FALSE(wrote(f)) << text << ": " << r.error().to_string();
        continue;
      }
      EXPECT_EQ(r->query_hash.size(), 64u);
      EXPECT_EQ(r->statement_type, parsed->statement.kind_name());
      // Success does not mean that something was written: a destructive statement behind a shut
      // gate succeeds with an unsupported payload. So the store calls are checked here too.
      if (!open) {
        EXPECT_FALSE(wrote(f)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace orrindb_cal
