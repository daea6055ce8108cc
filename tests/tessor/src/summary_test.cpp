// Rendering summaries from their template table.
#include <gtest/gtest.h>

#include "tessor/src/summary.h"

using namespace tessor;

TEST(Summary, Render) {
  struct Case {
    const char* id;
    // A braced list of pairs that each start with a string becomes a JSON object. The case without
    // arguments spells out Json::object(), since empty braces would make a null, which the
    // conversion to JsonMap below rejects by throwing.
    Json args;
    const char* out;
  };
  // Strings go in bare and other values as their JSON text: 40.0 keeps its point, a null reads
  // "null", and object keys come out sorted. A placeholder without an argument stays as written,
  // as {signature} does. An id without a template gives the id, a colon and the "summary"
  // argument, so "x.y" yields "x.y: free text".
  const Case cases[] = {
      {"tool_failure.cluster",
       {{"tool", "search"}, {"count", 7}, {"rate", 12.5}, {"signature", "timeout"}},
       "Tool \"search\" failed 7 times (12.5% of calls): timeout"},
      {"tool_failure.cluster", {{"tool", "search"}, {"count", 7}, {"rate", 12.5}},
       "Tool \"search\" failed 7 times (12.5% of calls): {signature}"},
      {"x.y", {{"summary", "free text"}}, "x.y: free text"},
      {"x.y", Json::object(), "x.y: {summary}"},
      {"x.y", {{"template_id", "ignored"}}, "x.y: {summary}"},
      {"duplicate.near", {{"count", 2}, {"threshold", 0.9}},
       "Consolidate 2 near-duplicate observations (similarity \u2265 0.9)"},
      {"duplicate.near", {{"count", 2}, {"threshold", "0.90"}},
       "Consolidate 2 near-duplicate observations (similarity \u2265 0.90)"},
      {"command.finding", {{"text", "exact"}}, "exact"},
      {"command.finding", {{"text", Json::array({"a", "b"})}}, "[\"a\",\"b\"]"},
      {"llm.discover", {{"text", {{"b", 1}, {"a", 40.0}}}}, "{\"a\":40.0,\"b\":1}"},
      {"cold.grain", {{"subject", "deploy_target"}, {"age_days", 120}},
       "Cold memory: \"deploy_target\" (120d old) has never been recalled \u2014 retire candidate"},
      {"skill.stall", {{"skill", "s"}, {"practice_count", 5}, {"proficiency", 0.4}},
       "Skill \"s\" isn't improving: practiced 5\u00d7 but proficiency is still 0.4"},
      {"outcome.regression", {{"metric", "m"}, {"baseline", 2}, {"current", nullptr}},
       "Applied recommendation regressed: m moved 2 \u2192 null"},
      {"budget.pressure", {{"overflow_rate", 50}, {"samples", 20}},
       "Assembly budget overflowed on 50% of 20 recalls \u2014 raise the budget or curate memory"},
      {"coverage.gap", {{"query", "q"}, {"count", 5}, {"empty_rate", 80}},
       "Recurring question with no matching memory: \"q\" asked 5\u00d7 (80% empty)"},
      {"Cold.Grain", {{"summary", "s"}}, "Cold.Grain: s"},  // ids match case-sensitively
      // A value is not scanned for placeholders.
      {"fork.multi_head", {{"entity", "{count}"}, {"count", 3}}, "Entity \"{count}\" has 3 competing heads"},
  };
  for (const Case& c : cases) {
    Summary s{c.id, c.args.get<JsonMap>()};
    EXPECT_EQ(s.render(), c.out) << c.id;
  }
}

// This rests on the fallback for unknown ids. With no arguments a known template keeps its
// placeholders but does not print its own id and a colon.
TEST(Summary, EveryTemplateIdIsKnown) {
  const char* ids[] = {"contradiction.functional", "tool_failure.cluster", "staleness.expired", "fork.multi_head",
                       "skill.stall",      "goal.stagnation",    "cold.grain",     "coverage.gap",
                       "budget.pressure",  "outcome.regression", "llm.discover",   "command.finding",
                       "duplicate.near",   "duplicate.exact"};
  for (const char* id : ids) {
    Summary s{id, {}};
    // Were "cold.grain" missing from the table, the text would be "cold.grain: {summary}" and the
    // search would find the prefix at 0 instead of npos.
    EXPECT_EQ(s.render().find(std::string(id) + ": "), std::string::npos) << id;
  }
}
