// The language-model stages with scripted backends over an in-memory
// substrate: what each request holds, which backend it goes to, and which
// proposals come out as recommendations.
#include "tessor/src/llm_stages.h"

#include <gtest/gtest.h>

#include "tessor/src/stamp.h"
#include "tests/tessor/src/fake_substrate.h"
#include "tests/tessor/src/scripted_llm.h"

namespace tessor::engine {
namespace {

using llm::EvidenceItem;
using testing::ScriptedBackend;

Json parsed(const std::string& request) { return Json::parse(request); }

// Builds a draft as it looks after filtering, with target and citations both in the model's own
// draft and in the checked fields beside it. The inner copies are made first because the later
// moves empty the parameters.
DraftInput draft(std::string summary, std::string target, std::vector<std::string> cited, std::string guidance = "") {
  DraftInput d;
  d.draft.summary = std::move(summary);
  d.draft.target = target;
  d.draft.guidance = std::move(guidance);
  d.draft.evidence = cited;
  d.target = std::move(target);
  d.cited = std::move(cited);
  return d;
}

// Two grains of different types, so that a test can tell from hash, type and text which one a
// request carries.
const std::vector<EvidenceItem> kBundle = {{"h1", "fact", "ada lives_in paris"}, {"h2", "observation", "ada moved"}};

// A grounding reply that supports the ids 0 to n - 1, which are the positions of the drafts in the
// request.
std::string ground_all(size_t n) {
  Json results = Json::array();
  for (size_t i = 0; i < n; ++i) results.push_back({{"id", i}, {"supported", true}});
  return Json{{"results", results}}.dump();
}

// An id is the position of a draft in the input and stays the same through both requests.
// Grounding decides which drafts reach the verify request, and the verify reply decides which of
// those become recommendations.
TEST(VerifyDrafts, GroundsThenVerifiesAndBuildsRecommendations) {
  ScriptedBackend main("main-model"), ground("ground-model");
  const std::vector<DraftInput> drafts = {draft("unsupported", "entity:ns/bob", {"h1"}),
                                          draft("Ada moved", "entity:ns/ada", {"h2", "h1"}, " check it ")};
  // Just draft 1 is supported. Id 9 names no draft and is ignored, and id 0 without a "supported"
  // value counts as not supported.
  ground.replies.push_back(R"({"results":[{"id":1,"supported":true},{"id":9,"supported":true},{"id":0}]})");
  // The kept result for draft 0 names a draft grounding did not support.
  main.replies.push_back(
      R"({"results":[{"id":1,"keep":true,"confidence":0.9,"reason":"r"},{"id":0,"keep":true,"confidence":1}]})");
  auto recs = verify_drafts(main, ground, drafts, kBundle, 1234);

  ASSERT_EQ(ground.requests.size(), 1u);
  const Json g = parsed(ground.requests[0]);
  EXPECT_EQ(g["op"], "ground");
  EXPECT_EQ(g["claims"].size(), 2u);
  EXPECT_EQ(g["claims"][1]["id"], 1);
  EXPECT_EQ(g["claims"][1]["claim"], "Ada moved");
  // Evidence follows the order of the citations, h2 before h1, and not the order of the bundle.
  EXPECT_EQ(g["claims"][1]["evidence"][0]["hash"], "h2");
  EXPECT_EQ(g["claims"][1]["evidence"][1]["hash"], "h1");
  ASSERT_EQ(main.requests.size(), 1u);
  const Json v = parsed(main.requests[0]);
  EXPECT_EQ(v["op"], "verify");
  // Draft 0 is gone, yet the remaining finding keeps id 1 and is not renumbered to 0. Otherwise
  // the reply's id 1 would miss it.
  ASSERT_EQ(v["findings"].size(), 1u);
  EXPECT_EQ(v["findings"][0], (Json{{"id", 1},
                                    {"summary", "Ada moved"},
                                    {"target", "entity:ns/ada"},
                                    {"evidence", Json::array({Json{{"hash", "h2"}, {"grain_type", "observation"}, {"text", "ada moved"}},
                                                              Json{{"hash", "h1"}, {"grain_type", "fact"}, {"text", "ada lives_in paris"}}})}}));

  // The reply also keeps id 0 with confidence 1, but a draft that was not grounded cannot come
  // back at this stage.
  ASSERT_EQ(recs.size(), 1u);
  const Recommendation& r = recs[0];
  EXPECT_EQ(r.analyzer, "tessor.llm/1");
  // The origin names the model that proposed and verified, not the one that did the grounding.
  EXPECT_EQ(r.origin, Origin::llm("main-model"));
  EXPECT_EQ(r.target_ref, "entity:ns/ada");
  EXPECT_EQ(r.dedup_key, dedup_key("llm", "entity:ns/ada", ActionKind::Flag));
  EXPECT_EQ(r.summary, (Summary{"llm.discover", {{"text", "Ada moved"}}}));
  EXPECT_EQ(r.evidence, (std::vector<std::string>{"h2", "h1"}));
  // Guidance keeps its outer spaces. Trimming matters just for the test whether it is blank.
  EXPECT_EQ(r.guidance, " check it ");
  EXPECT_EQ(r.proposal, Proposal::data_payload(Json{{"source", "llm"}}));
  EXPECT_TRUE(r.params_snapshot.empty());
  EXPECT_EQ(r.confidence, 0.9);
  // From here on the values are the same for a model proposal whatever the replies say. Of the
  // numbers, just the confidence comes from the verify reply.
  EXPECT_EQ(r.importance, 0.3);
  EXPECT_EQ(r.created_at_ms, 1234);
  EXPECT_EQ(r.severity, Severity::Low);
  EXPECT_EQ(r.action_kind, ActionKind::Flag);
  EXPECT_FALSE(r.destructive);
  EXPECT_FALSE(r.rollbackable);
  EXPECT_FALSE(r.evidence_query);
  EXPECT_FALSE(r.metric);
  // The finished recommendation must also convert to a grain, or it could not be stored.
  EXPECT_TRUE(r.to_grain_spec("tessor"));
}

// A draft is admitted from a confidence of 0.75 upward, the bound included, and values above 1 are
// cut to 1. When an id comes twice, the last kept result counts: 0.9 then 0.5 ends at 0.5 and
// fails, while 0.5 then 0.9 passes. A result with keep false does not undo an earlier kept one,
// and a missing keep counts as false. One malformed id, such as 0.5, voids the whole reply.
TEST(VerifyDrafts, VerifiedConfidence) {
  struct Case {
    std::string results;
    std::optional<double> admitted;
  } cases[] = {
      {R"([{"id":0,"keep":true,"confidence":0.75}])", 0.75},
      {R"([{"id":0,"keep":true,"confidence":0.7499}])", std::nullopt},
      {R"([{"id":0,"keep":true,"confidence":1.7}])", 1.0},
      {R"([{"id":0,"keep":true,"confidence":-0.2}])", std::nullopt},
      {R"([{"id":0,"keep":true,"confidence":0.9},{"id":0,"keep":true,"confidence":0.5}])", std::nullopt},
      {R"([{"id":0,"keep":true,"confidence":0.5},{"id":0,"keep":true,"confidence":0.9}])", 0.9},
      {R"([{"id":0,"keep":true,"confidence":0.8},{"id":0,"keep":false,"confidence":0.1}])", 0.8},
      {R"([{"id":0,"keep":false,"confidence":0.99}])", std::nullopt},
      {R"([{"id":0,"confidence":0.99}])", std::nullopt},
      {R"([{"id":0,"keep":true,"confidence":0.99},{"id":0.5}])", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedBackend main;
    // One backend plays both roles here, so the replies are queued in call order: grounding first,
    // then verifying.
    main.replies.push_back(ground_all(1));
    main.replies.push_back(R"({"results":)" + c.results + "}");
    auto recs = verify_drafts(main, main, std::vector{draft("s", "grain:h1", {"h1"})}, kBundle, 0);
    // Has to be an ASSERT, since recs[0] is read right after it.
    ASSERT_EQ(recs.size(), c.admitted ? 1u : 0u) << c.results;
    if (c.admitted) {
      EXPECT_EQ(recs[0].confidence, *c.admitted) << c.results;
    }
  }
}

// Four ways to end without a supported draft: results that deny or omit support, an empty list, a
// reply that is not JSON, and a failed call. In each of them the stage stops before it spends a
// verify call.
TEST(VerifyDrafts, NoVerifyRequestWithoutGrounding) {
  const Result<std::string> grounds[] = {
      std::string(R"({"results":[{"id":0,"supported":false},{"id":1}]})"),
      std::string(R"({"results":[]})"),
      std::string("not json"),
      Err(ErrorKind::LlmFailed, "--llm-cmd exited with exit status: 1"),
  };
  for (const auto& reply : grounds) {
    ScriptedBackend main, ground;
    ground.replies.push_back(reply);
    // This reply would admit draft 0 if it were asked for, so an empty result cannot come from a
    // missing reply.
    main.replies.push_back(R"({"results":[{"id":0,"keep":true,"confidence":1}]})");
    auto recs = verify_drafts(main, ground,
                              std::vector{draft("a", "grain:h1", {"h1"}), draft("b", "grain:h2", {"h2"})}, kBundle, 0);
    EXPECT_TRUE(recs.empty());
    EXPECT_TRUE(main.requests.empty());
  }
  // A failed verify call admits nothing.
  ScriptedBackend main;
  // Just the grounding reply is queued, so the verify call finds none and fails. The count of two
  // below shows that the call was really made.
  main.replies.push_back(ground_all(1));
  EXPECT_TRUE(verify_drafts(main, main, std::vector{draft("a", "grain:h1", {"h1"})}, kBundle, 0).empty());
  EXPECT_EQ(main.requests.size(), 2u);
}

TEST(VerifyDrafts, CutsTexts) {
  std::string summary;
  // Mixes two-byte and one-byte characters, 250 characters in 375 bytes, so that a cut counted in
  // bytes would give a different text.
  for (int i = 0; i < 250; ++i) summary += i % 2 ? "s" : "\u00df";
  // One space and 699 letters make 700 characters. The leading space shows that the limit of 600
  // counts the text as it stands, without trimming it first.
  std::string guidance = " ";
  for (int i = 0; i < 699; ++i) guidance += "g";
  ScriptedBackend main;
  main.replies.push_back(ground_all(2));
  main.replies.push_back(
      R"({"results":[{"id":0,"keep":true,"confidence":0.8},{"id":1,"keep":true,"confidence":0.8}]})");
  auto recs = verify_drafts(main, main,
                            std::vector{draft(summary, "grain:h1", {"h1"}, guidance),
                                        draft("blank guidance", "grain:h2", {"h2"}, " \t\u3000\n")},
                            kBundle, 0);
  const std::string cut = summary.substr(0, 300);  // 200 characters, alternating 2 and 1 bytes
  // The cut comes before the first request, so the text that is grounded, the text that is
  // verified and the text that is stored are the same.
  EXPECT_EQ(parsed(main.requests[0])["claims"][0]["claim"], cut);
  EXPECT_EQ(parsed(main.requests[1])["findings"][0]["summary"], cut);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].summary.args["text"], cut);
  EXPECT_EQ(recs[0].guidance, guidance.substr(0, 600));
  // Guidance made of white space is left unset, and the ideographic space U+3000 counts as white
  // space too.
  EXPECT_FALSE(recs[1].guidance);
}

// The summary is built before the target is moved out of the parameter. In the other order it
// could read an emptied string.
Recommendation rec(std::string target, std::optional<std::string> guidance = std::nullopt) {
  Recommendation r;
  r.analyzer = "tessor.cold_grains/1";
  r.summary = {"llm.discover", {{"text", "about " + target}}};
  r.target_ref = std::move(target);
  r.guidance = std::move(guidance);
  return r;
}

TEST(Enrich, AttachesNotesToRecommendationsWithoutGuidance) {
  // The first finding already has guidance, and two more share its target, so the test can see how
  // several notes for one target are handed out.
  std::vector<Recommendation> recs = {rec("grain:a", "kept"), rec("grain:a"), rec("grain:b"), rec("grain:a"),
                                      rec("grain:c")};
  std::string long_note(700, 'n');
  long_note[0] = ' ';
  ScriptedBackend main;
  // Each note is used at most once, on a finding with exactly that target and no guidance yet. For
  // grain:a, "first" goes to recs[1] and "second" to recs[3], and "third" finds no place. The
  // blank note for grain:b gives nothing, "grain:B" differs by case, and "late" comes after
  // grain:c has been filled.
  main.replies.push_back(Json{{"notes", Json::array({Json{{"target", "grain:a"}, {"guidance", "first"}},
                                                     Json{{"target", "grain:b"}, {"guidance", " \n"}},
                                                     Json{{"target", "grain:B"}, {"guidance", "case"}},
                                                     Json{{"target", "grain:a"}, {"guidance", "second"}},
                                                     Json{{"target", "grain:a"}, {"guidance", "third"}},
                                                     Json{{"target", "grain:zz"}, {"guidance", "none"}},
                                                     Json{{"target", "grain:c"}, {"guidance", long_note}},
                                                     Json{{"target", "grain:c"}, {"guidance", "late"}}})}}
                              .dump());
  enrich(main, recs);
  ASSERT_EQ(main.requests.size(), 1u);
  const Json request = parsed(main.requests[0]);
  EXPECT_EQ(request["op"], "enrich");
  // The request lists the finding that already has guidance as well. It is passed over when the
  // notes are attached, not when the request is built.
  ASSERT_EQ(request["findings"].size(), 5u);
  EXPECT_EQ(request["findings"][1], (Json{{"analyzer", "tessor.cold_grains/1"},
                                          {"summary", "about grain:a"},
                                          {"target", "grain:a"},
                                          {"severity", "info"}}));
  EXPECT_EQ(recs[0].guidance, "kept");
  EXPECT_EQ(recs[1].guidance, "first");
  EXPECT_FALSE(recs[2].guidance);
  EXPECT_EQ(recs[3].guidance, "second");
  // Cut to 600 characters with the leading space kept, as for the guidance of a draft.
  EXPECT_EQ(recs[4].guidance, long_note.substr(0, 600));

  // Nothing to enrich sends nothing; a failure or an unreadable reply
  // changes nothing.
  std::vector<Recommendation> none;
  enrich(main, none);
  EXPECT_EQ(main.requests.size(), 1u);
  for (Result<std::string> reply : {Result<std::string>(Err(ErrorKind::LlmFailed, "x")),
                                    Result<std::string>("```{\"notes\":[{\"target\":\"grain:b\",\"guidance\":\"g\"}]}```")}) {
    // By now recs[2] is the one finding without guidance, so a note for grain:b is what would show
    // a change. The second reply holds such a note, but the code fence around it keeps it from
    // being read.
    main.replies.push_back(reply);
    enrich(main, recs);
    EXPECT_FALSE(recs[2].guidance);
  }
}

// Runs the whole discover stage over one substrate and one state. Tests fill these first, then
// call run, then look at the requests that the backends recorded.
class Discover : public ::testing::Test {
 protected:
  GrainRecord& add(std::string type, std::string hash, std::string ns, int64_t at, JsonMap fields = {}) {
    // Gives a grain some text when the test does not care about its content, so that it has
    // something to show as evidence.
    if (fields.empty()) fields = {{"content", "text of " + hash}};
    return substrate.add(std::move(type), std::move(hash), std::move(ns), at, std::move(fields));
  }
  std::vector<Recommendation> run(std::vector<Recommendation> recs = {}, std::optional<int64_t> watermark = {},
                                  std::vector<std::string> namespaces = {}) {
    // Without a grounding backend set by the test, the stage gets a null pointer. The fixed time
    // of 99 lets a test recognise the creation time of the results.
    return discover(main, ground ? &*ground : nullptr, substrate, state,
                    {.recs = recs, .watermark_ms = watermark, .namespaces = namespaces, .now_ms = 99});
  }
  std::vector<std::string> evidence_hashes(size_t request = 0) {
    std::vector<std::string> out;
    // The parsed request needs a name of its own. Looping straight over a member of the temporary
    // would leave the loop with a destroyed object.
    const Json r = parsed(main.requests.at(request));
    for (const Json& e : r["evidence"]) out.push_back(e["hash"]);
    return out;
  }

  fake::FakeSubstrate substrate;
  TessorPersisted state;
  ScriptedBackend main{"main"};
  std::optional<ScriptedBackend> ground;
};

TEST_F(Discover, EvidenceFromCitedGrainsThenFactsThenObservations) {
  // Added before the facts and with a later time, yet it must come last in the evidence: type goes
  // before time and before order of insertion.
  add("observation", "o1", "ns", 50);
  // One millisecond before the watermark of 10 used below, so it is left out, while f1 at exactly
  // 10 is taken.
  add("fact", "f_old", "ns", 9);
  add("fact", "f1", "ns", 10, {{"subject", "ada"}, {"relation", "city"}, {"object", "rome"}});
  add("fact", "f2", "other", 20);
  add("fact", "f_superseded", "ns", 30);
  // Because f3 derives from f_superseded, the older fact is no longer live and does not reach the
  // evidence.
  add("fact", "f3", "ns", 40, {{"content", "x"}, {"derived_from", "f_superseded"}});
  add("tool", "t1", "ns", 60);
  Recommendation cited = rec("grain:t1");
  // Cited grains come first, in citation order. "missing" is skipped since no grain has that hash,
  // and the second t1 adds nothing. t1 gets in although it is a tool grain, and f2 is not repeated
  // when the facts are read.
  cited.evidence = {"t1", "missing", "f2", "t1"};
  EXPECT_TRUE(run({cited}, 10).empty());  // no reply scripted
  EXPECT_EQ(evidence_hashes(), (std::vector<std::string>{"t1", "f2", "f1", "f3", "o1"}));
  // f1 has no content field, so its text is made of subject, relation and object joined by spaces.
  EXPECT_EQ(parsed(main.requests[0])["evidence"][2]["text"], "ada city rome");

  // Namespace filters in their order, facts first.
  main.requests.clear();
  (void)run({}, std::nullopt, {"other", "ns"});
  // Without a watermark f_old is taken too. The namespace order puts f2 first, and the observation
  // still waits until the facts of both namespaces are in. t1 is absent because nothing cites it
  // now.
  EXPECT_EQ(evidence_hashes(), (std::vector<std::string>{"f2", "f_old", "f1", "f3", "o1"}));
}

// The fact is older than the watermark, the tool grain is not cited, and the finding has a target
// but no evidence. A target alone does not bring its grain into the bundle, so the bundle stays
// empty.
TEST_F(Discover, NoRequestWithoutEvidence) {
  add("fact", "f_old", "ns", 5);
  add("tool", "t1", "ns", 60);
  EXPECT_TRUE(run({rec("grain:x")}, 10).empty());
  EXPECT_TRUE(main.requests.empty());
}

TEST_F(Discover, FullBundleStopsGathering) {
  // Six more facts than the bundle holds.
  for (int i = 0; i < 70; ++i) add("fact", "f" + std::to_string(i), "ns", i);
  add("observation", "o1", "ns", 1);
  (void)run();
  EXPECT_EQ(evidence_hashes().size(), 64u);
  // The log has no read of observations, since the facts alone filled the bundle. The read of
  // recommendations serves the history and not the evidence.
  EXPECT_EQ(substrate.calls, (std::vector<std::string>{"grains fact *", "grains recommendation *"}));
}

TEST_F(Discover, FindingsAndHistory) {
  add("fact", "f1", "ns", 1);
  std::vector<Recommendation> recs;
  // More than the 32 findings that a request carries. The first 32 are taken in input order, so
  // the last one sent is r31.
  for (int i = 0; i < 40; ++i) recs.push_back(rec("grain:r" + std::to_string(i)));
  // Earlier proposals of the model: statuses from the state, newest first.
  auto stored = [&](std::string hash, int64_t at, std::optional<RecStatus> status, Origin origin = Origin::llm("m")) {
    Recommendation r = rec("entity:ns/" + hash);
    r.analyzer = "tessor.llm/1";
    r.origin = std::move(origin);
    // The hash serves as dedup key as well, so the status stored under it below is found again for
    // this grain.
    r.dedup_key = hash;
    r.created_at_ms = at;
    r.summary = {"llm.discover", {{"text", "was " + hash}}};
    r.proposal = Proposal::data_payload(Json{{"source", "llm"}});
    // The grain's fields come from the real conversion, so the stage reads back what would be
    // stored in practice.
    auto spec = r.to_grain_spec("tessor");
    // A failed ASSERT returns from this lambda and not from the test, which is why the lambda
    // returns nothing.
    ASSERT_TRUE(spec);
    substrate.add("recommendation", hash, "tessor", at, spec->fields);
    // Without an entry in the state, as for e_pending, the proposal lands in neither list.
    if (status) state.status_index[hash] = *status;
  };
  stored("b_rolled", 5, RecStatus::RolledBack);
  stored("a_rejected", 5, RecStatus::Rejected);
  stored("c_approved", 7, RecStatus::Approved);
  stored("d_applied", 1, RecStatus::Applied);
  stored("e_pending", 9, std::nullopt);
  stored("f_expired", 9, RecStatus::Expired);
  // Newer than the other rejected ones, so it would lead that list if the origin were not checked.
  stored("g_builtin", 9, RecStatus::Rejected, Origin::builtin());
  // With a_rejected this makes 26 rejected proposals, more than the 20 that are sent. Starting at
  // 100 keeps the numbers at three digits, so their order by name and by insertion is the same.
  for (int i = 0; i < 25; ++i) stored("z_rejected" + std::to_string(100 + i), 0, RecStatus::Rejected);

  (void)run(recs);
  const Json request = parsed(main.requests[0]);
  ASSERT_EQ(request["findings"].size(), 32u);
  EXPECT_EQ(request["findings"][31]["target"], "grain:r31");
  // A proposal that was applied or rolled back was approved once, so it counts as approved. Times
  // 7, 5 and 1 give the order. The expired one is in neither list.
  EXPECT_EQ(request["approved"], Json::array({"was c_approved", "was b_rolled", "was d_applied"}));
  ASSERT_EQ(request["rejected"].size(), 20u);
  EXPECT_EQ(request["rejected"][0], "was a_rejected");
  // a_rejected at time 5 takes place 0, so places 1 to 19 hold z_rejected100 to z_rejected118.
  EXPECT_EQ(request["rejected"][19], "was z_rejected118");

  // Without findings or history those keys are left out.
  main.requests.clear();
  // Removes just the grains. The statuses stay in the state, but without a grain they add nothing
  // to the history.
  substrate.grains.erase("recommendation");
  (void)run();
  const Json bare = parsed(main.requests[0]);
  EXPECT_FALSE(bare.contains("findings"));
  EXPECT_FALSE(bare.contains("approved"));
  EXPECT_FALSE(bare.contains("rejected"));
  EXPECT_EQ(bare["instructions"], llm::kDiscoverInstructions);
}

// Proposals are filtered before grounding, and the ids of the later requests count just those that
// passed. Dropped are the one without a citation from the bundle, the doc and host targets, and
// the target that does not parse.
TEST_F(Discover, ProposalsFilteredThenVerified) {
  add("fact", "f1", "ns", 1);
  add("fact", "f2", "ns", 2);
  ground.emplace("grounder");
  Json proposals = Json::array({
      Json{{"summary", "outside"}, {"target", "entity:ns/a"}, {"evidence", Json::array({"zz"})}},
      Json{{"summary", "doc"}, {"target", "doc:readme"}, {"evidence", Json::array({"f1"})}},
      Json{{"summary", "host"}, {"target", "host:x"}, {"evidence", Json::array({"f1"})}},
      Json{{"summary", "bad"}, {"target", "nonsense"}, {"evidence", Json::array({"f1"})}},
      Json{{"summary", "kept"}, {"target", "entity:ns/ada"}, {"evidence", Json::array({"zz", "f2"})}},
      Json{{"summary", "query"}, {"target", "template:t:1"}, {"evidence", Json::array({"f1"})}},
  });
  // Eight equal proposals join "kept" and "query", which makes ten claims with the ids 0 to 9.
  // Being equal does not merge them.
  for (int i = 0; i < 8; ++i) proposals.push_back({{"summary", "more"}, {"target", "grain:f1"}, {"evidence", Json::array({"f1"})}});
  main.replies.push_back(Json{{"recommendations", proposals}}.dump());
  ground->replies.push_back(ground_all(10));
  // Id 0 is "kept", and id 9 is the last of the eight added in the loop.
  main.replies.push_back(R"({"results":[{"id":0,"keep":true,"confidence":0.8},{"id":9,"keep":true,"confidence":1}]})");
  auto recs = run();
  ASSERT_EQ(ground->requests.size(), 1u);
  const Json claims = parsed(ground->requests[0])["claims"];
  ASSERT_EQ(claims.size(), 10u);  // every proposal, not only the first eight
  EXPECT_EQ(claims[0]["claim"], "kept");
  // The unknown hash zz was taken out and f2 stayed. One valid citation is enough for a proposal
  // to pass.
  EXPECT_EQ(claims[0]["evidence"].size(), 1u);
  EXPECT_EQ(claims[1]["claim"], "query");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target_ref, "entity:ns/ada");
  EXPECT_EQ(recs[0].evidence, std::vector<std::string>{"f2"});
  EXPECT_EQ(recs[0].origin, Origin::llm("main"));
  EXPECT_EQ(recs[0].created_at_ms, 99);
  EXPECT_EQ(recs[1].target_ref, "grain:f1");

  // Failures on the way give nothing and no further request.
  for (Result<std::string> reply : {Result<std::string>(Err(ErrorKind::LlmFailed, "x")),
                                    Result<std::string>("{\"recommendations\":[{\"target\":\"grain:f1\",\"evidence\":[\"f1\"],\"x\":}]}"),
                                    Result<std::string>(R"({"recommendations":[{"target":"doc:x","evidence":["f1"]}]})")}) {
    ground->requests.clear();
    // Replaces whatever is queued, so each round sees just its own reply: a failed call, JSON
    // broken by a missing value, and a readable proposal whose doc target is filtered out.
    main.replies.assign({reply});
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(ground->requests.empty());
  }
}

}  // namespace
}  // namespace tessor::engine
