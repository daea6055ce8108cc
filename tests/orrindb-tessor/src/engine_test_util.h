#pragma once
// What the tests of the engine operations share: an analyzer that proposes
// what the test gives it, drafts, and a memory whose engine clock is pinned
// with TESSOR_NOW_MS, with its state and stored recommendations at hand.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "orrindb-tessor/src/engine_pass.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/state_fact.h"
#include "tessor/src/recommendation.h"
#include "tests/orrindb-tessor/src/adapter_test_util.h"

namespace engine_test {

using namespace adapter_test;
using tessor::JsonMap;

inline constexpr int64_t kNow = kT0 + 10'000'000;
inline constexpr int64_t kDay = 86'400'000;

class ScriptedAnalyzer : public tessor::Analyzer {
 public:
  ScriptedAnalyzer(std::string id, std::vector<tessor::RecDraft> drafts) : drafts_(std::move(drafts)) {
    manifest_.id = std::move(id);
  }
  const tessor::AnalyzerManifest& manifest() const override { return manifest_; }
  tessor::Result<std::vector<tessor::RecDraft>> analyze(const tessor::AnalyzeCtx&) const override { return drafts_; }
  tessor::AnalyzerManifest manifest_;

 private:
  std::vector<tessor::RecDraft> drafts_;
};

// The recommendations `analyzer` stored in the memory, in storage order.
inline std::vector<tessor::Recommendation> recommendations_by(const orrindb_cal::OrrinDbFacade& facade,
                                                              std::string_view analyzer) {
  std::vector<tessor::Recommendation> out;
  auto records = orrindb_tessor::grains_of_type(facade, "recommendation", std::nullopt, {});
  EXPECT_TRUE(records) << err(records);
  if (!records) return out;
  for (const auto& r : *records) {
    auto rec = tessor::Recommendation::from_fields(std::string(r.hash()), r.fields());
    EXPECT_TRUE(rec) << err(rec);
    if (rec && rec->analyzer == analyzer) out.push_back(std::move(*rec));
  }
  return out;
}

// A finding on `target` whose proposal is `proposal` (a data one by default).
inline tessor::RecDraft draft(std::string target, tessor::Proposal proposal = tessor::Proposal::data_payload(Json::object()),
                              tessor::Severity severity = tessor::Severity::Medium) {
  tessor::RecDraft d;
  d.target_ref = std::move(target);
  d.summary = {"note", {{"summary", "look"}}};
  d.proposal = std::move(proposal);
  d.severity = severity;
  d.action_kind = tessor::ActionKind::Flag;
  d.confidence = 0.5;
  d.importance = 0.5;
  return d;
}

class EngineTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    at(kNow);
  }
  void TearDown() override { ::unsetenv("TESSOR_NOW_MS"); }
  static void at(int64_t now) { ::setenv("TESSOR_NOW_MS", std::to_string(now).c_str(), 1); }

  // A pass of one scripted analyzer; the hashes of what it stored, in the
  // order of the drafts.
  std::vector<std::string> propose(std::vector<tessor::RecDraft> drafts, const tessor::Policy& policy = {}) {
    std::vector<std::string> targets;
    for (const auto& d : drafts) targets.push_back(d.target_ref);
    const auto before = state().status_index;
    tessor::AnalyzerList list;
    list.push_back(std::make_unique<ScriptedAnalyzer>("test.scripted/1", std::move(drafts)));
    auto r = orrindb_tessor::run_pass_with(*facade_, list, policy, {});
    EXPECT_TRUE(r) << r.error();
    const auto recs = orrindb_tessor::grains_of_type(*facade_, "recommendation", std::nullopt, {});
    std::vector<std::string> out;
    for (const std::string& t : targets) {
      std::string found;
      for (const auto& rec : *recs)
        if (rec.text_field("target_ref") == t && !before.contains(std::string(rec.hash()))) found = rec.hash();
      out.push_back(found);
    }
    return out;
  }
  tessor::TessorPersisted state() {
    auto s = orrindb_tessor::load_persisted(*facade_);
    EXPECT_TRUE(s) << err(s);
    return s ? *s : tessor::TessorPersisted{};
  }
  void save(const tessor::TessorPersisted& s) { ASSERT_TRUE(orrindb_tessor::save_persisted(*facade_, s)); }
  // The fields of the audit grain with this hash (a copy: the record's
  // views end with it).
  tessor::JsonMap audit(const std::string& hash) {
    auto g = orrindb_tessor::grain(*facade_, hash);
    EXPECT_TRUE(g && *g) << err(g);
    return g && *g ? (*g)->fields().to_map() : tessor::JsonMap{};
  }
  bool stored(const std::string& hex) {
    auto g = orrindb_tessor::grain(*facade_, hex);
    return g && *g;
  }
};

}  // namespace engine_test
