// The external analyzer command's manifest, its findings as drafts and the
// grains it is sent.
#include "tessor/src/command_analyzer.h"

#include <gtest/gtest.h>

#include "tessor/src/json_write.h"
#include "tessor/src/stamp.h"
#include "tests/tessor/src/fake_substrate.h"

namespace tessor {
namespace {

TEST(CommandManifest, IdFromTheProbeOrTheProgramWord) {
  struct Case {
    std::string_view probe_id, program, id;
  };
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
  const std::string command = "/opt/bin/my-checker.py  --strict";
  AnalyzerManifest m = command_manifest(ProbeReply{}, "/opt/bin/my-checker.py", command);
  EXPECT_EQ(m.name, "command.my_checker/1");
  EXPECT_EQ(m.description, "External analyzer: /opt/bin/my-checker.py  --strict");
  EXPECT_TRUE(m.params.empty());
  EXPECT_TRUE(m.capabilities.empty());
  EXPECT_FALSE(m.auto_apply);
  EXPECT_TRUE(m.enabled_by_default);
  EXPECT_TRUE(m.external);
  EXPECT_EQ(m.family(), "command.my_checker");

  // Kept as given, blanks and all, unless blank.
  m = command_manifest(ProbeReply{"team.audit", "  Audit  ", " Checks. "}, "x", command);
  EXPECT_EQ(m.name, "  Audit  ");
  EXPECT_EQ(m.description, " Checks. ");
  m = command_manifest(ProbeReply{"team.audit", " \n", "\t"}, "x", command);
  EXPECT_EQ(m.name, "team.audit/1");
  EXPECT_EQ(m.description, "External analyzer: /opt/bin/my-checker.py  --strict");
}

TEST(CommandFinding, DefaultsOfAFindingWithOnlySummaryAndTarget) {
  auto d = finding_draft(ExternalFinding{.summary = "Stale runbook", .target = "grain:ab"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target_ref, "grain:ab");
  EXPECT_EQ(d->summary.template_id, "command.finding");
  EXPECT_EQ(d->summary.render(), "Stale runbook");
  EXPECT_TRUE(d->evidence.empty());
  EXPECT_FALSE(d->evidence_query);
  EXPECT_FALSE(d->metric);
  EXPECT_EQ(d->proposal, Proposal::data_payload(Json{{"source", "command"}}));
  EXPECT_EQ(d->confidence, 0.5);
  EXPECT_EQ(d->importance, 0.3);
  EXPECT_EQ(d->severity, Severity::Low);
  EXPECT_EQ(d->action_kind, ActionKind::Flag);

  d = finding_draft(ExternalFinding{"  s  ", " grain:ab", "", {"h1", "h1"}, " keep it ", 0.25, 0.75});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->target_ref, " grain:ab");  // not trimmed: stamping refuses it
  EXPECT_EQ(d->summary.args.at("text"), "  s  ");
  EXPECT_EQ(d->evidence, (std::vector<std::string>{"h1", "h1"}));
  EXPECT_EQ(write_json(d->proposal.data), R"({"guidance":" keep it ","source":"command"})");
  EXPECT_EQ(d->confidence, 0.25);
  EXPECT_EQ(d->importance, 0.75);
  EXPECT_FALSE(stamp(command_manifest({}, "x", "x"), {}, *d, 0));
}

TEST(CommandFinding, SeverityConfidenceImportanceAndDrops) {
  struct Case {
    std::string_view severity;
    Severity expected;
  };
  const Case severities[] = {
      {"info", Severity::Info},      {" HIGH \t", Severity::High},  {"Med", Severity::Medium},
      {"medium", Severity::Medium},  {"low", Severity::Low},        {"critical", Severity::Low},
      {"", Severity::Low},           {"h igh", Severity::Low},      {"\u00a0high\u00a0", Severity::High},
  };
  for (const Case& c : severities) {
    auto d = finding_draft(ExternalFinding{.summary = "s", .target = "t:x", .severity = std::string(c.severity)});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->severity, c.expected) << c.severity;
  }

  struct Number {
    double given, confidence, importance;
  };
  const Number numbers[] = {
      {7, 1.0, 1.0},     {1, 1.0, 1.0},   {0, 0.5, 0.3},
      {-2, 0.5, 0.3},    {1e-300, 1e-300, 1e-300},
      {std::numeric_limits<double>::quiet_NaN(), 0.5, 0.3},
      {std::numeric_limits<double>::infinity(), 1.0, 1.0},
  };
  for (const Number& n : numbers) {
    auto d = finding_draft(ExternalFinding{.summary = "s", .target = "t:x", .confidence = n.given, .importance = n.given});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->confidence, n.confidence) << n.given;
    EXPECT_EQ(d->importance, n.importance) << n.given;
  }

  EXPECT_FALSE(finding_draft(ExternalFinding{.summary = "", .target = "t:x"}));
  EXPECT_FALSE(finding_draft(ExternalFinding{.summary = " \u3000", .target = "t:x"}));
  EXPECT_FALSE(finding_draft(ExternalFinding{.summary = "s", .target = ""}));
  EXPECT_FALSE(finding_draft(ExternalFinding{.summary = "s", .target = "\n"}));
  auto d = finding_draft(ExternalFinding{.summary = "s", .target = "t:x", .guidance = " \t"});
  ASSERT_TRUE(d);
  EXPECT_EQ(write_json(d->proposal.data), R"({"source":"command"})");
}

class RequestGrains : public ::testing::Test {
 protected:
  std::vector<GrainRecord> grains() {
    AnalyzeCtx ctx{0, std::nullopt, sub_, params_, namespaces_, outcomes_};
    return request_grains(ctx);
  }
  void fill(const std::string& type, int n) {
    for (int i = 0; i < n; ++i) sub_.add(type, type + std::to_string(i), "n", i);
  }

  fake::FakeSubstrate sub_;
  JsonMap params_;
  std::vector<std::string> namespaces_;
  std::vector<OutcomeInput> outcomes_;
};

TEST_F(RequestGrains, TypesInOrderUpToTheLimit) {
  fill("fact", 2500);
  fill("observation", 10);
  auto g = grains();
  ASSERT_EQ(g.size(), 2000u);
  EXPECT_EQ(g.front().hash, "fact0");
  EXPECT_EQ(g.back().hash, "fact1999");
  EXPECT_EQ(sub_.calls, std::vector<std::string>{"grains fact *"});

  sub_.grains.clear();
  sub_.calls.clear();
  fill("fact", 1500);
  fill("observation", 800);
  fill("tool", 3);
  g = grains();
  ASSERT_EQ(g.size(), 2000u);
  EXPECT_EQ(g[1499].hash, "fact1499");
  EXPECT_EQ(g[1500].hash, "observation0");
  EXPECT_EQ(g.back().hash, "observation499");
  EXPECT_EQ(sub_.calls, (std::vector<std::string>{"grains fact *", "grains observation *"}));
}

TEST_F(RequestGrains, FailingTypeLeftOutDerivedGrainsExcludedNamespacesRead) {
  fill("fact", 2);
  sub_.add("fact", "newer", "n", 5, {{"derived_from", "fact0"}});
  fill("tool", 1);
  fill("skill", 1);
  fill("goal", 1);
  sub_.failing["observation"] = "disk on fire";
  sub_.failing["skill"] = "disk on fire";
  std::vector<std::string> hashes;
  for (const GrainRecord& r : grains()) hashes.push_back(r.hash);
  EXPECT_EQ(hashes, (std::vector<std::string>{"fact1", "newer", "tool0", "goal0"}));
  EXPECT_EQ(sub_.calls, (std::vector<std::string>{"grains fact *", "grains observation *", "grains tool *",
                                                  "grains skill *", "grains goal *"}));

  sub_.calls.clear();
  namespaces_ = {"a", "b"};
  (void)grains();
  // A type failing in one namespace is left out whole.
  EXPECT_EQ(sub_.calls.size(), 8u);
  EXPECT_EQ(sub_.calls[1], "grains fact b");
}

}  // namespace
}  // namespace tessor
