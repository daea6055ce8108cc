// The external analyzer command's manifest, its findings as drafts and the
// grains it is sent.
#include "tessor/src/command_analyzer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>

#include "tessor/src/json_write.h"
#include "tessor/src/stamp.h"
#include "tests/tessor/src/analyzer_stub.h"
#include "tests/tessor/src/fake_substrate.h"

namespace tessor {
namespace {

// A finding with a summary and a target, then whatever `more` sets.
ExternalFinding finding(std::string summary, std::string target, const std::function<void(ExternalFinding&)>& more = {}) {
  ExternalFinding f;
  f.summary = std::move(summary);
  f.target = std::move(target);
  if (more) more(f);
  return f;
}

// A probe id wins once its Unicode blanks are trimmed, and gets "/1" only when it carries no
// version. A blank id falls back to the program word.
TEST(CommandManifest, IdFromTheProbeOrTheProgramWord) {
  struct Case {
    std::string_view probe_id, program, id;
  };
  // For the fallback, both slash kinds end a directory, then trailing .sh suffixes go before .py
  // ones: "a.py.sh" loses both and gives a, but "run.sh.py" loses only .py and its inner dot
  // becomes an underscore, giving run_sh. Other characters outside the id's set also turn into
  // underscores, and outer ones are trimmed: "__x--y__" becomes x__y. When nothing is left, as
  // with "--" or "dir/.py", the name is external.
  const Case cases[] = {
      {"", "/opt/bin/my-checker.py", "command.my_checker/1"},
      {"team.audit", "x", "team.audit/1"},
      {"team.audit/3", "x", "team.audit/3"},
      {" \t team.audit/3\u3000", "x", "team.audit/3"},
      {"  \u00a0 ", "/opt/bin/my-checker.py", "command.my_checker/1"},
      {"", "C:\\tools\\lint.sh.sh", "command.lint/1"},
      {"", "a.py.sh", "command.a/1"},
      {"", "run.sh.py", "command.run_sh/1"},
      {"", "./__x--y__", "command.x__y/1"},
      {"", "caf\u00e9.py", "command.caf/1"},
      {"", "\u00e9t\u00e9", "command.t/1"},
      {"", "--", "command.external/1"},
      {"", "dir/.py", "command.external/1"},
      {"", "dir/", "command.external/1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command_manifest(ProbeReply{std::string(c.probe_id), "", ""}, c.program, "cmd").id, c.id)
        << c.probe_id << " " << c.program;
}

TEST(CommandManifest, TextsAndFlags) {
  // The double blank is deliberate input: the description must repeat the command line as typed,
  // not rejoin its split words.
  const std::string command = "/opt/bin/my-checker.py  --strict";
  AnalyzerManifest m = command_manifest(ProbeReply{}, "/opt/bin/my-checker.py", command);
  EXPECT_EQ(m.name, "command.my_checker/1");
  EXPECT_EQ(m.description, "External analyzer: /opt/bin/my-checker.py  --strict");
  EXPECT_TRUE(m.params.empty());
  EXPECT_TRUE(m.capabilities.empty());
  EXPECT_FALSE(m.auto_apply);
  EXPECT_TRUE(m.enabled_by_default);
  EXPECT_TRUE(m.external);
  // The family is the id without its version part.
  EXPECT_EQ(m.family(), "command.my_checker");

  // Kept as given, blanks and all, unless blank.
  m = command_manifest(ProbeReply{"team.audit", "  Audit  ", " Checks. "}, "x", command);
  EXPECT_EQ(m.name, "  Audit  ");
  EXPECT_EQ(m.description, " Checks. ");
  // A blank title falls back to the finished id, version included, and a blank description to the
  // command line.
  m = command_manifest(ProbeReply{"team.audit", " \n", "\t"}, "x", command);
  EXPECT_EQ(m.name, "team.audit/1");
  EXPECT_EQ(m.description, "External analyzer: /opt/bin/my-checker.py  --strict");
}

TEST(CommandFinding, DefaultsOfAFindingWithOnlySummaryAndTarget) {
  auto d = finding_draft(finding("Stale runbook", "grain:ab"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target_ref, "grain:ab");
  EXPECT_EQ(d->summary.template_id, "command.finding");
  EXPECT_EQ(d->summary.render(), "Stale runbook");
  EXPECT_TRUE(d->evidence.empty());
  EXPECT_FALSE(d->evidence_query);
  EXPECT_FALSE(d->metric);
  // The source entry is present in the payload even when the finding offers no guidance.
  EXPECT_EQ(d->proposal, Proposal::data_payload(Json{{"source", "command"}}));
  EXPECT_EQ(d->confidence, 0.5);
  EXPECT_EQ(d->importance, 0.3);
  EXPECT_EQ(d->severity, Severity::Low);
  EXPECT_EQ(d->action_kind, ActionKind::Flag);

  // Positional fields run summary, target, severity, evidence, guidance, confidence, importance.
  // Texts keep their blanks and the duplicate evidence hash stays, because drafting only copies
  // them.
  d = finding_draft(ExternalFinding{"  s  ", " grain:ab", "", {"h1", "h1"}, " keep it ", 0.25, 0.75});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target_ref, " grain:ab");  // not trimmed: stamping refuses it
  EXPECT_EQ(d->summary.args.at("text"), "  s  ");
  EXPECT_EQ(d->evidence, (std::vector<std::string>{"h1", "h1"}));
  EXPECT_EQ(write_json(d->proposal.data), R"({"guidance":" keep it ","source":"command"})");
  EXPECT_EQ(d->confidence, 0.25);
  EXPECT_EQ(d->importance, 0.75);
  // Drafting rejects just a blank target; the form of the reference is checked later, by stamp,
  // which gives no result for this one.
  EXPECT_FALSE(stamp(command_manifest({}, "x", "x"), {}, *d, 0));
}

TEST(CommandFinding, SeverityConfidenceImportanceAndDrops) {
  struct Case {
    std::string_view severity;
    Severity expected;
  };
  // Severity is trimmed of Unicode blanks and compared without case. Unknown words, "critical"
  // among them, fall to Low instead of being rounded up to High.
  const Case severities[] = {
      {"info", Severity::Info},      {" HIGH \t", Severity::High},  {"Med", Severity::Medium},
      {"medium", Severity::Medium},  {"low", Severity::Low},        {"critical", Severity::Low},
      {"", Severity::Low},           {"h igh", Severity::Low},      {"\u00a0high\u00a0", Severity::High},
  };
  for (const Case& c : severities) {
    auto d = finding_draft(finding("s", "t:x", [&](ExternalFinding& f) { f.severity = c.severity; }));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->severity, c.expected) << c.severity;
  }

  struct Number {
    double given, confidence, importance;
  };
  // Zero, negative numbers and NaN count as not given and take the defaults, 0.5 for confidence
  // and 0.3 for importance. Positive values are capped at 1, so 7 and infinity both give 1.0,
  // while 1e-300 passes unchanged: there is no lower floor above zero.
  const Number numbers[] = {
      {7, 1.0, 1.0},     {1, 1.0, 1.0},   {0, 0.5, 0.3},
      {-2, 0.5, 0.3},    {1e-300, 1e-300, 1e-300},
      {std::numeric_limits<double>::quiet_NaN(), 0.5, 0.3},
      {std::numeric_limits<double>::infinity(), 1.0, 1.0},
  };
  for (const Number& n : numbers) {
    auto d = finding_draft(finding("s", "t:x", [&](ExternalFinding& f) { f.confidence = f.importance = n.given; }));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->confidence, n.confidence) << n.given;
    EXPECT_EQ(d->importance, n.importance) << n.given;
  }

  // A summary or target made of blanks alone yields no draft at all, unlike a bad severity or
  // number, which only falls back to a default.
  EXPECT_FALSE(finding_draft(finding("", "t:x")));
  EXPECT_FALSE(finding_draft(finding(" \u3000", "t:x")));
  EXPECT_FALSE(finding_draft(finding("s", "")));
  EXPECT_FALSE(finding_draft(finding("s", "\n")));
  // Blank guidance is left out of the payload, so a reader of the proposal never meets a guidance
  // key with nothing in it.
  auto d = finding_draft(finding("s", "t:x", [](ExternalFinding& f) { f.guidance = " \t"; }));
  ASSERT_TRUE(d);
  EXPECT_EQ(write_json(d->proposal.data), R"({"source":"command"})");
}

// Holds the inputs of an AnalyzeCtx so that a test can change the substrate or the namespaces
// between two calls of grains().
class RequestGrains : public ::testing::Test {
 protected:
  // With namespaces_ empty the read covers all namespaces, which the fake substrate logs as "*".
  std::vector<GrainRecord> grains() {
    AnalyzeCtx ctx{0, std::nullopt, sub_, params_, namespaces_, outcomes_};
    return request_grains(ctx);
  }
  // Hashes are the type and a running number from 0, so "fact1999" is the 2000th fact. Numbering
  // restarts with each call, so filling one type twice without clearing would repeat hashes.
  void fill(const std::string& type, int n) {
    for (int i = 0; i < n; ++i) sub_.add(type, type + std::to_string(i), "n", i);
  }

  fake::FakeSubstrate sub_;
  JsonMap params_;
  std::vector<std::string> namespaces_;
  std::vector<OutcomeInput> outcomes_;
};

// The limit of 2000 grains is shared by all types, taken in a fixed order, so an early type can
// crowd out later ones. Here 2500 facts use it up and observations are not even queried.
TEST_F(RequestGrains, TypesInOrderUpToTheLimit) {
  fill("fact", 2500);
  fill("observation", 10);
  auto g = grains();
  ASSERT_EQ(g.size(), 2000u);
  EXPECT_EQ(g.front().hash(), "fact0");
  EXPECT_EQ(g.back().hash(), "fact1999");
  EXPECT_EQ(sub_.calls, std::vector<std::string>{"grains fact *"});

  // Grains and the call log are both cleared, since fill adds to what is there. Then 1500 facts
  // leave room for 500 of the 800 observations, the last being observation499, and tool is not
  // read.
  sub_.grains.clear();
  sub_.calls.clear();
  fill("fact", 1500);
  fill("observation", 800);
  fill("tool", 3);
  g = grains();
  ASSERT_EQ(g.size(), 2000u);
  EXPECT_EQ(g[1499].hash(), "fact1499");
  EXPECT_EQ(g[1500].hash(), "observation0");
  EXPECT_EQ(g.back().hash(), "observation499");
  EXPECT_EQ(sub_.calls, (std::vector<std::string>{"grains fact *", "grains observation *"}));
}

TEST_F(RequestGrains, FailingTypeLeftOutDerivedGrainsExcludedNamespacesRead) {
  fill("fact", 2);
  // Because newer is derived from fact0, fact0 is superseded for this purpose and drops out of the
  // result, while newer itself stays.
  sub_.add("fact", "newer", "n", 5, {{"derived_from", "fact0"}});
  fill("tool", 1);
  fill("skill", 1);
  fill("goal", 1);
  // An unreadable type is skipped without failing the whole request: its read still shows in the
  // log, and the types after it are read as usual.
  sub_.failing["observation"] = "disk on fire";
  sub_.failing["skill"] = "disk on fire";
  std::vector<std::string> hashes;
  for (const GrainRecord& r : grains()) hashes.emplace_back(r.hash());
  EXPECT_EQ(hashes, (std::vector<std::string>{"fact1", "newer", "tool0", "goal0"}));
  EXPECT_EQ(sub_.calls, (std::vector<std::string>{"grains fact *", "grains observation *", "grains tool *",
                                                  "grains skill *", "grains goal *"}));

  sub_.calls.clear();
  // Namespaces are walked inside each type. Three readable types in two namespaces make six reads,
  // and the two failing types stop after their first namespace, which adds two: eight in all, not
  // ten.
  namespaces_ = {"a", "b"};
  (void)grains();
  // A type failing in one namespace is left out whole.
  EXPECT_EQ(sub_.calls.size(), 8u);
  EXPECT_EQ(sub_.calls[1], "grains fact b");
}

// Success turns into "<ok>", so comparing with an expected message fails readably when a call
// unexpectedly succeeds. The parameter is generic because create and analyze return different
// result types.
std::string failure(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// Only ECHILD proves that every child was reaped: with WNOHANG a running child gives 0 and a
// zombie gives its pid, and both make this false.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(CommandAnalyzer, ProbeGivesTheManifest) {
  stub::AnalyzerStub stub;
  // Line breaks around the object and the unknown key x are tolerated, and the title keeps its
  // blanks.
  stub.set("probe", "reply", "\n{\"id\":\"team.audit\",\"title\":\" Audit \",\"x\":1}\n");
  auto a = CommandAnalyzer::create(" " + stub.command() + "\t");
  ASSERT_TRUE(a) << failure(a);
  EXPECT_EQ(stub.request("probe"), std::string(kAnalyzerProbeRequest));
  // The manifest is built from the command line before splitting, so the outer blank and tab reach
  // the description although the program word has none.
  EXPECT_EQ((*a)->manifest(), command_manifest({"team.audit", " Audit ", ""}, stub.program(), " " + stub.command() + "\t"));
  EXPECT_EQ((*a)->manifest().id, "team.audit/1");
  EXPECT_EQ((*a)->manifest().description, "External analyzer:  " + stub.command() + "\t");

  // A silent or malformed probe is no error: the names come from the command.
  const std::string checker = stub.copy_as("my-checker.py");
  // No output, plain text, a null id and a repeated key all count as a probe without names, and
  // creation goes on with the fallback id.
  for (const char* reply : {"", "ready", "{\"id\":null}", "{\"id\":\"a\",\"id\":\"b\"}"}) {
    stub.set("probe", "reply", reply);
    a = CommandAnalyzer::create(checker + " " + stub.dir());
    ASSERT_TRUE(a) << failure(a);
    EXPECT_EQ((*a)->manifest().id, "command.my_checker/1") << reply;
    EXPECT_EQ((*a)->manifest().name, "command.my_checker/1");
    EXPECT_EQ((*a)->manifest().description, "External analyzer: " + checker + " " + stub.dir());
  }
  EXPECT_TRUE(no_child_left());
}

TEST(CommandAnalyzer, ProbeFailuresNameTheCommand) {
  EXPECT_EQ(failure(CommandAnalyzer::create(" \t\u3000")), "TES-E030 analyzer command failed: --analyzer-cmd is empty");
  EXPECT_EQ(failure(CommandAnalyzer::create("")), "TES-E030 analyzer command failed: --analyzer-cmd is empty");
  // The spawn message quotes just the program word, without its arguments.
  EXPECT_EQ(failure(CommandAnalyzer::create("/nonexistent/my-checker --flag")),
            "TES-E030 analyzer command failed: spawn --analyzer-cmd \"/nonexistent/my-checker\": "
            "No such file or directory (os error 2)");

  stub::AnalyzerStub stub;
  stub.set("probe", "reply", R"({"id":"team.audit"})");
  // The reply is valid, so this shows that a failing exit status still makes the probe an error.
  stub.set("probe", "exit", "3");
  EXPECT_EQ(failure(CommandAnalyzer::create(stub.command())),
            "TES-E030 analyzer command failed: --analyzer-cmd exited with exit status: 3");
  stub.set("probe", "exit", "0");
  // Bytes that are not UTF-8 are an error, in contrast to text that is merely not the expected
  // JSON.
  stub.set("probe", "reply", "{\"id\":\"\xff\"}");
  EXPECT_TRUE(failure(CommandAnalyzer::create(stub.command()))
                  .starts_with("TES-E030 analyzer command failed: --analyzer-cmd stdout not UTF-8: "));

  // A hung program is killed and reaped at the deadline.
  stub.set("probe", "reply", "");
  stub.set("probe", "sleep", "30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(CommandAnalyzer::create(stub.command(), std::chrono::milliseconds(500))),
            "TES-E030 analyzer command failed: --analyzer-cmd timed out after 0.5 s");
  // The bound is loose enough for a slow machine but well under the 30 s sleep, so waiting for the
  // program to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(no_child_left());
}

// Creates an analyzer through a real probe before each test. The id given there, as team.audit/1,
// is the one later failure messages carry, and the 3 s limit also governs each analysis.
class CommandAnalyzerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_.set("probe", "reply", R"({"id":"team.audit"})");
    auto a = CommandAnalyzer::create(stub_.command(), std::chrono::milliseconds(3000));
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use analyzer_ without
    // checking it for null.
    ASSERT_TRUE(a) << failure(a);
    analyzer_ = std::move(*a);
  }
  Result<std::vector<RecDraft>> analyze(std::optional<int64_t> watermark = std::nullopt) {
    AnalyzeCtx ctx{kNow, watermark, sub_, params_, namespaces_, outcomes_};
    return analyzer_->analyze(ctx);
  }

  static constexpr int64_t kNow = 1'700'000'000'000;
  stub::AnalyzerStub stub_;
  std::unique_ptr<CommandAnalyzer> analyzer_;
  fake::FakeSubstrate sub_;
  JsonMap params_;
  std::vector<std::string> namespaces_;
  std::vector<OutcomeInput> outcomes_;
};

TEST_F(CommandAnalyzerRun, SendsTheSnapshotAndTurnsFindingsIntoDrafts) {
  // This fact's validity ended at 20 ms, long before kNow, and it is still expected in the
  // request: expiry does not filter the snapshot.
  sub_.add("fact", "f1", "ops", 10, {{"subject", "db"}}).set_valid_to_ms(20);
  sub_.add("goal", "g1", "ops", 11);
  // The unreadable type is simply missing from the request; the analysis still succeeds.
  sub_.failing["tool"] = "unreadable";
  // Three findings give two drafts, because the blank summary drops the middle one without
  // touching its neighbours. The confidence of 7 is capped at 1.0.
  stub_.set("analyze", "reply", R"({"findings":[
      {"summary":"Runbook is stale","target":"grain:f1","severity":"HIGH","evidence":["f1"],"confidence":7},
      {"summary":"  ","target":"grain:g1"},
      {"summary":"Goal drifts","target":"grain:g1","guidance":"Ask the owner","importance":0.9}]})");
  auto drafts = analyze();
  ASSERT_TRUE(drafts) << failure(drafts);
  std::vector<GrainRecord> sent = {sub_.grains["fact"][0], sub_.grains["goal"][0]};
  EXPECT_EQ(stub_.request("analyze"), analyze_request(kNow, std::nullopt, sent));
  // Without a watermark the key is left out, not sent as null.
  EXPECT_EQ(stub_.request("analyze")->find("watermark_ms"), std::string::npos);
  ASSERT_EQ(drafts->size(), 2u);
  EXPECT_EQ((*drafts)[0].target_ref, "grain:f1");
  EXPECT_EQ((*drafts)[0].severity, Severity::High);
  EXPECT_EQ((*drafts)[0].confidence, 1.0);
  EXPECT_EQ((*drafts)[0].evidence, std::vector<std::string>{"f1"});
  EXPECT_EQ((*drafts)[1].summary.render(), "Goal drifts");
  EXPECT_EQ(write_json((*drafts)[1].proposal.data), R"({"guidance":"Ask the owner","source":"command"})");
  EXPECT_EQ((*drafts)[1].importance, 0.9);

  // A watermark is sent between now_ms and grains: 1700000000000 - 5 gives 1699999999995.
  ASSERT_TRUE(analyze(kNow - 5));
  EXPECT_NE(stub_.request("analyze")->find(R"("now_ms":1700000000000,"watermark_ms":1699999999995,"grains":[)"),
            std::string::npos);
}

TEST_F(CommandAnalyzerRun, MalformedRepliesGiveNoFindings) {
  // One finding of the wrong shape voids the whole reply. The last two replies hold a usable
  // summary and target, yet a second finding lacking both, or a null confidence, leaves no drafts.
  // Blank texts, by contrast, cost only their own finding.
  for (const char* reply : {"", "no findings today", R"({"findings":[{"summary":"a","target":"grain:x"},{"evidence":"h"}]})",
                            R"({"findings":[{"summary":"a","target":"grain:x","confidence":null}]})"}) {
    stub_.set("analyze", "reply", reply);
    auto drafts = analyze();
    ASSERT_TRUE(drafts) << failure(drafts);
    EXPECT_TRUE(drafts->empty()) << reply;
  }
}

TEST_F(CommandAnalyzerRun, FailuresNameTheManifestId) {
  stub_.set("analyze", "reply", R"({"findings":[{"summary":"a","target":"grain:x"}]})");
  stub_.set("analyze", "exit", "3");
  EXPECT_EQ(failure(analyze()), "TES-E030 analyzer team.audit/1 failed: --analyzer-cmd exited with exit status: 3");
  stub_.set("analyze", "exit", "0");
  stub_.set("analyze", "sleep", "30");
  EXPECT_EQ(failure(analyze()), "TES-E030 analyzer team.audit/1 failed: --analyzer-cmd timed out after 3 s");
  // The stub's settings are files that last between runs; left in place, this one would also delay
  // the analysis at the end of the test.
  std::filesystem::remove(stub_.dir() + "/analyze.sleep");

  // The program gone between the probe and the analysis.
  const std::string copy = stub_.copy_as("audit.sh");
  // The probe has already succeeded from this copy, so removing it makes just the later spawn
  // fail, and the message names the manifest id instead of the generic "command".
  auto gone = CommandAnalyzer::create(copy + " " + stub_.dir());
  ASSERT_TRUE(gone) << failure(gone);
  std::filesystem::remove(copy);
  AnalyzeCtx ctx{kNow, std::nullopt, sub_, params_, namespaces_, outcomes_};
  EXPECT_EQ(failure((*gone)->analyze(ctx)), "TES-E030 analyzer team.audit/1 failed: spawn --analyzer-cmd \"" + copy +
                                                "\": No such file or directory (os error 2)");

  // A program that answers without reading a request larger than a pipe
  // holds: the write fails, the child is killed and reaped.
  for (int i = 0; i < 2000; ++i) sub_.add("fact", "f" + std::to_string(i), "ops", i, {{"object", std::string(200, 'x')}});
  stub_.set("analyze", "noread", "");
  EXPECT_TRUE(failure(analyze()).starts_with("TES-E030 analyzer team.audit/1 failed: write to --analyzer-cmd: "))
      << failure(analyze());
  EXPECT_TRUE(no_child_left());
}

}  // namespace
}  // namespace tessor
