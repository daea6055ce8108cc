// Outcome measurement of applied recommendations, and the outcome listing.
#include <gtest/gtest.h>

#include "tessor/src/outcomes.h"
#include "tests/tessor/src/fake_substrate.h"

using namespace tessor;

namespace {

constexpr int64_t kDay = 86400000;

// The relation holds an error signature in normalised form: lower case, with the digits replaced
// by #, so "Timeout after 30ms" matches "timeout after #ms". The kDay before the horizons is
// review_after_ms, which counts only when the horizons are empty.
MetricSnapshot tool_metric(std::vector<int64_t> horizons, double baseline = 2.0) {
  return {"tool_error_recurrence", baseline, "count", 1, "30d", "db", std::nullopt, "timeout after #ms", "q", kDay,
          std::move(horizons)};
}

// With no horizons given, this metric falls due once, kDay after application. The baseline of 0
// means that a single contradiction is already a regression.
MetricSnapshot contradiction_metric() {
  return {"contradiction_recurrence", 0.0, "count", 2, "live", "ann", std::string("crm"), "owner", "q", kDay, {}};
}

// Fills status_index and applied under the same hash, because an entry is measured only when both
// agree that it is applied.
TessorPersisted applied_state(const std::string& hash, int64_t at, MetricSnapshot m,
                              RecStatus status = RecStatus::Applied) {
  TessorPersisted s;
  s.status_index[hash] = status;
  s.applied[hash] = AppliedRecord{at, "entity:x/" + hash, true, {}, std::move(m)};
  return s;
}

void add_failures(fake::FakeSubstrate& sub, int n, int64_t at, const char* error = "Timeout after 30ms") {
  // The counter is static so that hashes stay distinct across calls, including several calls on
  // one substrate.
  static int next = 0;
  for (int i = 0; i < n; ++i)
    sub.add("tool", "t" + std::to_string(next++), "ops", at, {{"tool_name", "db"}, {"is_error", true}, {"error", error}});
}

}  // namespace

TEST(MeasureOutcomes, HorizonsFallDueOnce) {
  fake::FakeSubstrate sub;
  const int64_t a = 1000;
  TessorPersisted s = applied_state("r", a, tool_metric({3600000, kDay}));
  // One millisecond before the first horizon, the call succeeds and records nothing.
  auto none = measure_outcomes(sub, s, a + 3600000 - 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(s.outcomes.empty());
  // The limit is inclusive: a horizon is due as soon as now equals the application time plus the
  // horizon.
  EXPECT_TRUE(measure_outcomes(sub, s, a + 3600000));
  EXPECT_EQ(s.measured["r"], std::vector<int64_t>{3600000});
  // 90000000 is past the day horizon of 86400000, while the hour horizon is already in measured,
  // so this pass adds one entry.
  EXPECT_TRUE(measure_outcomes(sub, s, a + 90000000));
  EXPECT_EQ(s.measured["r"], (std::vector<int64_t>{3600000, kDay}));
  EXPECT_TRUE(measure_outcomes(sub, s, a + 900000000));
  EXPECT_EQ(s.outcomes["r"].size(), 2u);
  EXPECT_EQ(s.outcomes["r"][1].horizon_ms, kDay);
  // The time stored is that of the pass, a + 90000000, and not the moment the horizon fell due, a
  // + 86400000.
  EXPECT_EQ(s.outcomes["r"][1].measured_at_ms, a + 90000000);

  // Duplicated horizons are measured twice in one pass; elapsed ones in order.
  TessorPersisted twice = applied_state("r", a, tool_metric({kDay, kDay}));
  EXPECT_TRUE(measure_outcomes(sub, twice, a + kDay));
  EXPECT_EQ(twice.measured["r"], (std::vector<int64_t>{kDay, kDay}));
  TessorPersisted both = applied_state("r", a, tool_metric({7 * kDay, kDay}));
  EXPECT_TRUE(measure_outcomes(sub, both, a + 8 * kDay));
  EXPECT_EQ(both.measured["r"], (std::vector<int64_t>{kDay, 7 * kDay}));
  // Empty horizons: review_after_ms alone.
  TessorPersisted single = applied_state("r", a, tool_metric({}));
  EXPECT_TRUE(measure_outcomes(sub, single, a + kDay));
  EXPECT_EQ(single.measured["r"], std::vector<int64_t>{kDay});
}

TEST(MeasureOutcomes, OnlyAppliedEntriesWithAMetric) {
  fake::FakeSubstrate sub;
  // Three ways to be left out: a status other than Applied, no status entry at all, and an applied
  // record without a metric.
  TessorPersisted rolled = applied_state("r", 0, tool_metric({}), RecStatus::RolledBack);
  TessorPersisted missing = applied_state("r", 0, tool_metric({}));
  missing.status_index.clear();
  TessorPersisted no_metric = applied_state("r", 0, tool_metric({}));
  no_metric.applied["r"].metric.reset();
  for (TessorPersisted* s : {&rolled, &missing, &no_metric}) {
    EXPECT_TRUE(measure_outcomes(sub, *s, 10 * kDay));
    EXPECT_TRUE(s->measured.empty());
  }
  // Nothing was due, so the substrate must not be queried at all.
  EXPECT_TRUE(sub.calls.empty());
}

TEST(MeasureOutcomes, ToolErrorRecurrence) {
  struct Case {
    const char* what;
    int failures_after;
    std::optional<std::string> relation;
    const char* verdict;
    double current;
  };
  // The baseline is 2 and a regression needs a strictly greater count: 3 regresses, 2 holds. In
  // the last row the relation is absent, so the three timeouts and the one "refused" failure add
  // up to 4.
  const Case cases[] = {
      {"three failures regress", 3, "timeout after #ms", "regressed", 3},
      {"two hold", 2, "timeout after #ms", "held", 2},
      {"another signature does not count", 3, "other", "held", 0},
      {"without a relation every failure counts", 3, std::nullopt, "regressed", 4},
  };
  for (const Case& c : cases) {
    fake::FakeSubstrate sub;
    const int64_t a = 5000;
    add_failures(sub, 5, a - 1);  // before application: never counted
    // These failures carry the very time of application and still count, so the lower bound is
    // inclusive.
    add_failures(sub, c.failures_after, a);
    add_failures(sub, 1, a + 1, "refused");
    // is_error must be the boolean true; the string "true" does not make the record a failure.
    sub.add("tool", "text-true", "ops", a, {{"tool_name", "db"}, {"is_error", "true"}, {"error", "Timeout after 1ms"}});
    sub.add("tool", "other-tool", "ops", a, {{"tool_name", "x"}, {"is_error", true}, {"error", "Timeout after 1ms"}});
    MetricSnapshot m = tool_metric({kDay});
    m.relation = c.relation;
    TessorPersisted s = applied_state("r", a, m);
    auto inputs = measure_outcomes(sub, s, a + kDay);
    ASSERT_TRUE(inputs) << c.what;
    ASSERT_EQ(s.outcomes["r"].size(), 1u) << c.what;
    const OutcomeResult& o = s.outcomes["r"][0];
    EXPECT_EQ(o.verdict, c.verdict) << c.what;
    EXPECT_EQ(o.current, c.current) << c.what;
    EXPECT_EQ(o.baseline, 2.0);
    EXPECT_EQ(o.rec_hash, "r");
    bool regressed = std::string(c.verdict) == "regressed";
    // Each measurement is stored in the state, but only regressions are returned as inputs for the
    // caller.
    ASSERT_EQ(inputs->size(), regressed ? 1u : 0u) << c.what;
    if (regressed) {
      EXPECT_EQ((*inputs)[0], (OutcomeInput{"r", "entity:x/r", "tool_error_recurrence", "count", 2.0, c.current}));
    }
  }
}

TEST(MeasureOutcomes, ContradictionRecurrenceAndEpsilon) {
  fake::FakeSubstrate sub;
  auto fact = [&](const char* h, const char* ns, const char* s, const char* r, Json o) {
    sub.add("fact", h, ns, 1, {{"subject", s}, {"relation", r}, {"object", std::move(o)}});
  };
  // Namespace, subject, relation and object are compared trimmed and in lower case, so f1 and f2
  // name one object, "alice". f4 lies in another namespace and f5 has an object that is not a
  // string, so neither adds to the count.
  fact("f1", "CRM ", " Ann", "Owner", "Alice");
  fact("f2", "crm", "ann", "owner", "alice ");
  fact("f3", "crm", "ann", "owner", "Bob");
  fact("f4", "other", "ann", "owner", "Carol");
  fact("f5", "crm", "ann", "owner", 7);
  sub.add("fact", "f6", "crm", 1, {{"subject", "ann"}, {"relation", "owner"}, {"object", "Dave"}, {"derived_from", "f7"}});
  fact("f7", "crm", "ann", "owner", "Erin");  // superseded by f6: not live
  TessorPersisted s = applied_state("r", 0, contradiction_metric());
  auto inputs = measure_outcomes(sub, s, kDay);
  ASSERT_TRUE(inputs);
  // The value is the number of distinct live objects less one, 3 - 1 = 2, since a single object
  // contradicts nothing.
  EXPECT_EQ(s.outcomes["r"][0].current, 2.0);  // alice, bob, dave
  EXPECT_EQ(inputs->size(), 1u);

  // Regressed only above baseline + 2^-52.
  fake::FakeSubstrate one;
  one.add("fact", "g", "crm", 1, {{"subject", "ann"}, {"relation", "owner"}, {"object", "x"}});
  one.add("fact", "h", "crm", 1, {{"subject", "ann"}, {"relation", "owner"}, {"object", "y"}});
  MetricSnapshot m = contradiction_metric();
  m.baseline = 1.0 - 1e-17;  // rounds to 1.0
  TessorPersisted held = applied_state("r", 0, m);
  EXPECT_TRUE(measure_outcomes(one, held, kDay)->empty());
  EXPECT_EQ(held.outcomes["r"][0].verdict, "held");
  // Two objects give a current value of 1. This baseline is stored as about 1 - 2^-51, so adding
  // 2^-52 still leaves it below 1 and the entry regresses.
  m.baseline = 1.0 - 4.5e-16;
  TessorPersisted regressed = applied_state("r", 0, m);
  EXPECT_EQ(measure_outcomes(one, regressed, kDay)->size(), 1u);
}

TEST(MeasureOutcomes, UnmeasurableItemsStayDueAndErrorsChangeNothing) {
  fake::FakeSubstrate sub;
  // An unknown metric name, a tool metric without a subject and a contradiction metric without a
  // relation cannot be computed. The call still succeeds, and because the horizon is not marked as
  // measured, a later pass can try again.
  MetricSnapshot unknown = tool_metric({kDay});
  unknown.metric = "latency";
  MetricSnapshot no_subject = tool_metric({kDay});
  no_subject.subject.reset();
  MetricSnapshot no_relation = contradiction_metric();
  no_relation.relation.reset();
  for (const MetricSnapshot& m : {unknown, no_subject, no_relation}) {
    TessorPersisted s = applied_state("r", 0, m);
    EXPECT_TRUE(measure_outcomes(sub, s, 2 * kDay));
    EXPECT_TRUE(s.measured.empty());
    EXPECT_TRUE(s.outcomes.empty());
  }
  // Entry "a" needs no tool records and could be measured alone, while "b" fails on reading them.
  // The comparison with the copy taken beforehand proves that a pass is all or nothing: no result
  // for "a" may remain when "b" fails.
  TessorPersisted s = applied_state("a", 0, contradiction_metric());
  s.status_index["b"] = RecStatus::Applied;
  s.applied["b"] = AppliedRecord{0, "t", true, {}, tool_metric({kDay})};
  sub.failing["tool"] = "boom";
  TessorPersisted before = s;
  auto r = measure_outcomes(sub, s, 2 * kDay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "TES-E001 substrate call failed: boom");
  EXPECT_EQ(s, before);
}

TEST(ListOutcomes, SortedByMeasuredAtThenHorizon) {
  TessorPersisted s;
  // The last two numbers are the horizon and the measuring time. b3 was measured at 10 and leads;
  // the others share 20 and go by horizon, so a1 and b1 precede a7, with a1 first where both keys
  // are equal.
  s.outcomes["a"] = {{"a", "m", 0, 0, "held", 7, 20}, {"a", "m", 0, 0, "held", 1, 20}};
  s.outcomes["b"] = {{"b", "m", 0, 0, "held", 3, 10}, {"b", "m", 0, 0, "held", 1, 20}};
  std::string order;
  for (const OutcomeResult& o : list_outcomes(s)) order += o.rec_hash + std::to_string(o.horizon_ms) + " ";
  EXPECT_EQ(order, "b3 a1 b1 a7 ");
  EXPECT_TRUE(list_outcomes(TessorPersisted{}).empty());
}
