/*
 * Pins the grain type registry, a fixed table indexed by the GrainType value, together with the
 * lookups built on it. The first test walks the table beside a hand-written copy and sends each
 * type through its name, code and printed form and back. The rest check field lists in order,
 * exact name matching, and the list of addable types.
 */
#include "orrindb-core/registry.h"

#include <cctype>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace {
using namespace orrindb_core;

// Joins any range whose elements convert to string_view, keeping their order. An empty range gives
// "", which is how rows without required fields are written below.
std::string join(auto&& range) {
  std::string s;
  for (std::string_view x : range) s += (s.empty() ? "" : ", ") + std::string(x);
  return s;
}

TEST(Registry, RowsInVariantOrder) {
  struct Row {
    GrainType t;
    const char *name, *plural, *debug, *required;
    bool addable;
  } rows[] = {
      {GrainType::Fact, "fact", "facts", "Fact", "subject, relation, object", true},
      {GrainType::Event, "event", "events", "Event", "content", false},
      {GrainType::State, "state", "states", "State", "", false},
      {GrainType::Workflow, "workflow", "workflows", "Workflow", "nodes", false},
      {GrainType::Tool, "tool", "tools", "Tool", "tool_name", false},
      {GrainType::Observation, "observation", "observations", "Observation", "observer_id, observer_type", true},
      {GrainType::Goal, "goal", "goals", "Goal", "description", true},
      {GrainType::Reasoning, "reasoning", "reasonings", "Reasoning", "", false},
      {GrainType::Consensus, "consensus", "consensuses", "Consensus", "", false},
      {GrainType::Consent, "consent", "consents", "Consent", "subject_did", false},
      {GrainType::Skill, "skill", "skills", "Skill", "name, description", true},
  };
  // Must stop the test on a mismatch, because the loop indexes REGISTRY by row number.
  ASSERT_EQ(std::size(rows), REGISTRY.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const GrainTypeMeta& m = REGISTRY[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(static_cast<size_t>(r.t), i);
    EXPECT_EQ(m.grain_type, r.t);
    // Codes start at 1 while indexes start at 0: Fact is index 0 with code 1, and Skill is index
    // 10 with code 11.
    EXPECT_EQ(m.code, i + 1);
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(as_str(r.t), r.name);
    EXPECT_EQ(m.plural, r.plural);
    EXPECT_EQ(join(m.required_fields), r.required);
    EXPECT_EQ(m.addable, r.addable);
    std::ostringstream os;
    os << r.t;
    EXPECT_EQ(os.str(), r.debug);
    std::string lower = os.str();
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower, r.name);
    // Both ways back to the type are checked: from its name and from its numeric code.
    EXPECT_EQ(registry::from_str(as_str(r.t)), r.t);
    EXPECT_EQ(from_code(m.code), r.t);
  }
  // 0 and 12 lie just outside the used codes 1 to 11, so both ends of the range check are covered.
  EXPECT_EQ(from_code(0), std::nullopt);
  EXPECT_EQ(from_code(12), std::nullopt);
}

// The lists are compared as joined text, so a changed order fails as well as an added or missing
// name.
TEST(Registry, FieldListsAsStored) {
  EXPECT_EQ(join(meta(GrainType::Event).cal_fields),
            "role, session_id, parent_message_id, model_id, content, created_at, stop_reason");
  EXPECT_EQ(join(meta(GrainType::Workflow).cal_fields),
            "trigger, node, binding, nodes, edges, bindings, name, retries");
  EXPECT_EQ(join(meta(GrainType::Consensus).cal_fields), "threshold, agreement_count, participating_observers");
  EXPECT_EQ(join(meta(GrainType::Consent).cal_fields),
            "consent_action, purpose, grantor_did, grantee_did, expires_at, granted, subject_did");
  EXPECT_EQ(join(meta(GrainType::Skill).cal_fields),
            "name, version, domain, holder_did, proficiency, transferable, practice_count, last_practiced_at");
  EXPECT_EQ(join(meta(GrainType::Fact).display_columns), "subject, content, confidence");
  EXPECT_EQ(join(meta(GrainType::Consent).display_columns), "grantor, grantee, action, content");
  EXPECT_EQ(join(meta(GrainType::Goal).display_columns), "subject, content, state");
  EXPECT_EQ(join(meta(GrainType::State).cal_fields), "context, plan, checkpoint_data");
}

TEST(Registry, FromStrIsExact) {
  // Near misses: plurals, other letter case, stray spaces, a cut-off name and the empty text. None
  // may match, so callers must normalize input before the lookup.
  for (const char* s : {"facts", "Fact", "", "fact ", " fact", "FACT", "observations", "consensuses", "skil"})
    EXPECT_EQ(registry::from_str(s), std::nullopt) << '"' << s << '"';
  EXPECT_EQ(registry::from_str("consensus"), GrainType::Consensus);
  EXPECT_EQ(registry::from_str("reasoning"), GrainType::Reasoning);
}

TEST(Registry, AddableNames) {
  // Begin and end come from two separate calls, so addable_names must hand out the same underlying
  // range each time; a fresh container per call would make this iterator pair invalid.
  std::vector<std::string_view> names(registry::addable_names().begin(), registry::addable_names().end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"fact", "observation", "goal", "skill"}));
  EXPECT_EQ(join(registry::addable_names()), "fact, observation, goal, skill");
}

}  // namespace
