/*
 * Builds one typed grain from a type name and a JSON object, with build_grain driving the steps.
 * check_values looks over the raw entries, build_own_fields makes the concrete type, and
 * apply_common_fields then sets the shared members through std::visit. Last, collect_extras walks
 * the object once more and sorts the remaining entries by the role bits that KeyRoleTable holds
 * for their keys. The extras are merged after the typed fields because those may already have put
 * something into the context. The role table is the one piece of shared state: it is filled on
 * first use and only read afterwards.
 */
#include "orrindb-cal/src/json_build.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "orrindb-cal/src/json_build_structured.h"
#include "orrindb-text/number_text.h"
#include "orrindb-cal/src/text_util.h"
#include "orrindb-core/grain_map.h"
#include "orrindb-core/registry.h"

namespace orrindb_cal {

using orrindb_core::Err;
using orrindb_core::GrainCommon;
using orrindb_core::GrainType;
using orrindb_core::Result;

namespace {

// The lists are kept in byte order for the reader; the builder looks keys up
// in one table of roles (below).
// The keys every grain type knows; only some are read, none becomes an
// extra field.
constexpr std::string_view kCommonFieldKeys[] = {
    "author_did", "confidence", "consolidation_level", "content_refs", "context", "created_at",
    "derived_from", "embedding_refs", "embedding_text", "failure_count", "grain_type", "importance",
    "invalidation_policy", "namespace", "origin_did", "origin_namespace", "provenance_chain", "related_to",
    "source_type", "structural_tags", "success_count", "superseded_by", "supersession_auth",
    "supersession_justification", "system_valid_from", "system_valid_to", "tags", "temporal_type", "type",
    "user_id", "valid_from", "valid_to", "verification_status",
};
// The keys that never reach the context, whatever the type.
constexpr std::string_view kContextExcludedKeys[] = {
    "confidence", "content", "context", "context_data", "created_at", "data", "derived_from", "description",
    "embedding_text", "expiry", "grain_type", "grantee_did", "importance", "inference_method", "input",
    "is_error", "namespace", "object", "objective", "observer_id", "observer_type", "output", "purpose",
    "reason", "relation", "scope", "source_text", "source_type", "steps", "structural_tags", "subject",
    "subject_did", "supersession_justification", "tags", "threshold", "tool_call_id", "tool_name", "trigger",
    "type", "user_id",
};
// Each type's own keys, read or merely known.
constexpr std::string_view kFactKeys[] = {
    "object", "relation", "subject",
};
constexpr std::string_view kEventKeys[] = {
    "content", "object", "subject",
};
constexpr std::string_view kStateKeys[] = {
    "context_data", "data",
};
constexpr std::string_view kWorkflowKeys[] = {
    "bindings", "edges", "name", "nodes", "retries", "status", "trigger",
};
constexpr std::string_view kToolKeys[] = {
    "content", "duration_ms", "error", "input", "is_error", "output_schema", "parent_task_id", "tool_name",
};
constexpr std::string_view kObservationKeys[] = {
    "compression_ratio", "content", "frame_id", "object", "observation_mode", "observation_scope",
    "observer_id", "observer_model", "observer_type", "subject", "sync_group",
};
// Listing a key here keeps it out of the extra fields but not out of the context. So "priority",
// which build_own_fields does not read, still survives in a goal's context, while on a fact it
// lands in both places.
constexpr std::string_view kGoalKeys[] = {
    "allowed_transitions", "criteria", "criteria_structured", "delegate_from", "delegate_to", "description",
    "evidence_required", "expiry_policy", "goal_state", "object", "parent_goals", "priority", "progress",
    "recurrence", "rollback_on_failure", "satisfaction_evidence", "state_reason", "subject",
};
constexpr std::string_view kReasoningKeys[] = {
    "alternatives_considered", "conclusion", "inference_method", "premises", "thinking_content",
    "thinking_redacted",
};
constexpr std::string_view kConsensusKeys[] = {
    "agreed_content", "agreement_count", "dissent_count", "dissent_grains", "participating_observers",
    "threshold",
};
constexpr std::string_view kConsentKeys[] = {
    "basis", "grantee_did", "is_withdrawal", "jurisdiction", "prior_consent", "scope", "subject_did",
    "witness_dids",
};
constexpr std::string_view kSkillKeys[] = {
    "allowed_tools", "dependencies", "description", "domain", "holder_did", "input_modalities",
    "instructions", "last_practiced_at", "name", "output_modalities", "practice_count", "proficiency",
    "resources", "strategies", "transferable", "version", "when_to_use",
};

// The position in this array is the bit number in KeyRoles, and not_extra_for derives the same bit
// from the enum value, so the order must match GrainType. A row left out at the end would compile
// as an empty span, and that type's own keys would then turn up as extra fields.
constexpr std::array<std::span<const std::string_view>, orrindb_core::kGrainTypeCount> kTypeKeys = {
    kFactKeys, kEventKeys,     kStateKeys,    kWorkflowKeys,  kToolKeys,  kObservationKeys,
    kGoalKeys, kReasoningKeys, kConsensusKeys, kConsentKeys, kSkillKeys,
};

// What a key is, as bits: bit i when it is an own key of the grain type of
// index i, then the two lists every type shares. One probe per key serves
// both the extra fields and the context extras.
using KeyRoles = uint16_t;
// With 11 types, bits 0 to 10 belong to the types, this is bit 11 (2048) and the next constant is
// bit 12 (4096). Sixteen bits therefore leave room for at most 14 types before KeyRoles must be
// widened.
constexpr KeyRoles kCommonKey = 1u << orrindb_core::kGrainTypeCount;
constexpr KeyRoles kNotInContext = kCommonKey << 1;

// Every write probes it once per key of its object, so it is a small open
// table with a cheap hash rather than a general map.
class KeyRoleTable {
 public:
  // A key found in several lists collects all their bits in one slot. "subject" is an own key of
  // fact, event, observation and goal (1 + 2 + 32 + 64) and is kept from the context (4096), so
  // its roles are 4195.
  KeyRoleTable() {
    for (size_t i = 0; i < kTypeKeys.size(); ++i)
      for (std::string_view k : kTypeKeys[i]) add(k, static_cast<KeyRoles>(1u << i));
    for (std::string_view k : kCommonFieldKeys) add(k, kCommonKey);
    for (std::string_view k : kContextExcludedKeys) add(k, kNotInContext);
  }

  // Linear probing: the search walks on from the hashed slot until it meets the key or an empty
  // slot, which proves the key was never added. It ends for unknown keys only because the table is
  // never full. Emptiness is a null data pointer, which the string literals used as keys never
  // have.
  KeyRoles find(std::string_view key) const {
    for (size_t i = hash(key) & kMask;; i = (i + 1) & kMask) {
      const Slot& slot = slots_[i];
      if (slot.key.data() == nullptr) return 0;
      if (slot.key == key) return slot.roles;
    }
  }

 private:
  // Well above twice the number of distinct keys, so probes stay short.
  static constexpr size_t kSlots = 512;
  // Masking replaces the modulo only while kSlots is a power of two.
  static constexpr size_t kMask = kSlots - 1;
  struct Slot {
    std::string_view key;
    KeyRoles roles = 0;
  };

  // FNV-1a over the bytes. The upper half is folded into the lower at the end because the mask
  // keeps just the low nine bits. The loop variable is unsigned so that bytes above 127 are not
  // sign-extended.
  static size_t hash(std::string_view key) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }

  // Claims the first empty slot by writing the key into it, after which the comparison below
  // matches for new and known keys alike. There is no check for a full table, so the distinct keys
  // must stay fewer than kSlots. The stored views point at string literals and need no owner.
  void add(std::string_view key, KeyRoles roles) {
    for (size_t i = hash(key) & kMask;; i = (i + 1) & kMask) {
      Slot& slot = slots_[i];
      if (slot.key.data() == nullptr) slot.key = key;
      if (slot.key == key) {
        slot.roles |= roles;
        return;
      }
    }
  }

  std::array<Slot, kSlots> slots_{};
};

// The table is built on the first call; the language makes that initialisation happen once even
// when several threads arrive together, and later calls read it without a lock.
KeyRoles roles_of(std::string_view key) {
  static const KeyRoleTable table;
  return table.find(key);
}

// The mask of roles that bar a key from the extra fields. For "goal", index 6, it is 2048 + 64 =
// 2112; for a name that is no type only the common bit remains.
KeyRoles not_extra_for(std::string_view grain_type) {
  const auto type = orrindb_core::registry::from_str(grain_type);
  return kCommonKey | (type ? static_cast<KeyRoles>(1u << static_cast<unsigned>(*type)) : 0);
}

// Null when the fields are not an object, which the callers here treat as having no entries.
const Json::object_t* as_object(const Json& fields) { return fields.get_ptr<const Json::object_t*>(); }

// Deeper containers could never be encoded, and copying them recurses once
// per level: they are refused before any copy is made.
bool nests_deeper_than(const Json& value, int limit) {
  if (!value.is_structured()) return false;
  // Flat containers are the usual case and are settled here without allocating the stack. Such a
  // value has depth 1, so it is too deep only for a limit below 1.
  if (std::ranges::none_of(value, [](const Json& e) { return e.is_structured(); })) return limit < 1;
  // The walk keeps its own stack instead of recursing, so deep input cannot exhaust the call
  // stack. The value itself counts as level 1: with a limit of 2, [[[]]] reaches its inner array
  // at depth 3 and is reported as too deep.
  std::vector<std::pair<const Json*, int>> stack = {{&value, 1}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    for (const Json& e : *at)
      if (e.is_structured()) stack.emplace_back(&e, depth + 1);
  }
  return false;
}

Result<void> check_values(const Json& fields) {
  const auto* object = as_object(fields);
  // Fields of another kind pass here, because build_grain refuses them itself once the type name
  // has been checked.
  if (!object) return {};
  for (const auto& [key, value] : *object) {
    const auto* text = value.get_ptr<const Json::string_t*>();
    if (text && text->find('\0') != std::string::npos)
      return refuse(fmt::format("field '{}' contains null bytes, which are not permitted in text fields", key));
  }
  // A second loop rather than a second test in the first one: a zero byte in a later key must be
  // reported before excessive nesting in an earlier key. Depth is counted from each field's value,
  // not from the enclosing object.
  for (const auto& [key, value] : *object) {
    if (nests_deeper_than(value, orrindb_core::kMaxJsonDepth))
      return refuse(fmt::format("field '{}' is nested more than {} levels deep", key, orrindb_core::kMaxJsonDepth));
  }
  return {};
}

Result<AnyGrain> build_own_fields(GrainType type, std::string_view name, const Json& f) {
  using namespace orrindb_core;
  switch (type) {
    case GrainType::Fact: {
      // Each required key is checked before the next is read, so a fact missing several of them is
      // refused for the first in the order subject, relation, object.
      auto subject = required_string_field(f, "subject", name);
      if (!subject) return Err(subject.error());
      auto relation = required_string_field(f, "relation", name);
      if (!relation) return Err(relation.error());
      auto object = required_string_field(f, "object", name);
      if (!object) return Err(object.error());
      return AnyGrain(std::in_place_type<Fact>, std::move(*subject), std::move(*relation), std::move(*object));
    }
    case GrainType::Event: {
      auto content = required_string_field(f, "content", name);
      if (!content) return Err(content.error());
      Event e(std::move(*content));
      if (auto v = string_field(f, "subject")) e.with_subject(std::move(*v));
      if (auto v = string_field(f, "object")) e.with_object(std::move(*v));
      return AnyGrain(std::move(e));
    }
    case GrainType::State: {
      State s;
      const Json* data = find_field(f, "data");
      // Data of whatever kind is stored as it is. When it is missing, an empty object takes its
      // place, which gives merge_into_state something to add the extras to.
      s.context = data ? *data : Json::object();
      return AnyGrain(std::move(s));
    }
    case GrainType::Workflow: {
      auto wf = build_workflow_from_json(f);
      if (!wf) return Err(wf.error());
      return AnyGrain(std::move(*wf));
    }
    case GrainType::Tool: {
      auto tool_name = required_string_field(f, "tool_name", name);
      if (!tool_name) return Err(tool_name.error());
      Tool t(std::move(*tool_name));
      if (const Json* input = find_field(f, "input")) {
        if (input->is_string())
          t.with_input_str(*input->get_ptr<const Json::string_t*>());
        else
          t.with_input(*input);
      }
      if (auto v = string_field(f, "content")) t.with_content(std::move(*v));
      // The kind is tested before get<bool>, which throws for a value that is not a boolean. The
      // other flags are read the same way.
      if (const Json* e = find_field(f, "is_error"); e && e->is_boolean()) t.is_error = e->get<bool>();
      // A negative duration is ignored, since the cast to unsigned would turn -1 into
      // 18446744073709551615.
      if (auto ms = integer_field(f, "duration_ms"); ms && *ms >= 0) t.duration_ms = static_cast<uint64_t>(*ms);
      return AnyGrain(std::move(t));
    }
    case GrainType::Observation: {
      auto content = required_string_field(f, "content", name);
      if (!content) return Err(content.error());
      Observation o(string_field(f, "observer_id").value_or("unknown"),
                    string_field(f, "observer_type").value_or("agent"));
      if (auto v = string_field(f, "subject")) o.with_subject(std::move(*v));
      if (auto object = string_field(f, "object")) {
        o.with_object(std::move(*object));
        // The record has no content of its own; with an object given, the
        // context is the one place that keeps what was observed.
        Json context = Json::object();
        // The later walk does not carry "content" over, as it is in kContextExcludedKeys, so it
        // has to be put in here. merge_context then adds the extras to this object instead of
        // replacing it.
        context["content"] = std::move(*content);
        o.common.context = std::move(context);
      } else {
        // Without a separate object, the observed content itself becomes the object and the
        // context needs no copy.
        o.with_object(std::move(*content));
      }
      return AnyGrain(std::move(o));
    }
    case GrainType::Goal: {
      auto description = string_field(f, "description");
      // The fallback applies only when no description was read. A description that is present but
      // blank is refused below, even if there is a usable object.
      if (!description) description = string_field(f, "object");
      if (!description || is_blank(*description))
        return refuse("goal requires non-empty 'description' (or 'object' as fallback)");
      Goal g(std::move(*description));
      if (auto v = string_field(f, "subject")) g.with_subject(std::move(*v));
      // Read afresh from the fields, so an object that served as the description is also kept as
      // the object.
      if (auto v = string_field(f, "object")) g.with_object(std::move(*v));
      return AnyGrain(std::move(g));
    }
    case GrainType::Reasoning: {
      Reasoning r;
      if (auto v = string_field(f, "conclusion")) r.conclusion = std::move(*v);
      if (auto v = string_field(f, "inference_method")) r.inference_method = std::move(*v);
      return AnyGrain(std::move(r));
    }
    case GrainType::Consensus: {
      Consensus c;
      if (const Json* v = find_field(f, "participating_observers"); v && v->is_array())
        c.participating_observers = string_list(*v);
      if (auto v = number_field(f, "threshold")) c.threshold = *v;
      if (auto v = integer_field(f, "agreement_count")) c.agreement_count = *v;
      if (auto v = integer_field(f, "dissent_count")) c.dissent_count = *v;
      if (const Json* v = find_field(f, "dissent_grains"); v && v->is_array()) c.dissent_grains = string_list(*v);
      if (auto v = string_field(f, "agreed_content")) c.agreed_content = std::move(*v);
      return AnyGrain(std::move(c));
    }
    case GrainType::Consent: {
      auto subject_did = required_string_field(f, "subject_did", name);
      if (!subject_did) return Err(subject_did.error());
      // Only a check: the user id is stored later by apply_common_fields. It comes after
      // subject_did, so a consent lacking both is refused for subject_did.
      if (auto user = string_field(f, "user_id"); !user || is_blank(*user))
        return refuse("consent grains require a non-empty 'user_id' field");
      Consent c(std::move(*subject_did));
      if (auto v = string_field(f, "grantee_did")) c.grantee_did = std::move(*v);
      if (auto v = string_field(f, "scope")) c.scope = std::move(*v);
      if (const Json* v = find_field(f, "is_withdrawal"); v && v->is_boolean()) c.is_withdrawal = v->get<bool>();
      if (auto v = string_field(f, "basis")) c.basis = std::move(*v);
      if (auto v = string_field(f, "jurisdiction")) c.jurisdiction = std::move(*v);
      return AnyGrain(std::move(c));
    }
    case GrainType::Skill: {
      auto skill = build_skill_from_json(f);
      if (!skill) return Err(skill.error());
      return AnyGrain(std::move(*skill));
    }
  }
  // Reached only if the enum holds a value outside its named cases, as each of those returns
  // above.
  return Err(orrindb_core::OrrinDbError::internal("grain type out of range"));
}

// The keys every grain shares, in a fixed order; only the confidence range
// can refuse.
template <class G>
Result<void> apply_common_fields(G& g, const Json& f) {
  if (auto v = string_field(f, "namespace")) g.namespace_(std::move(*v));
  if (auto v = string_field(f, "user_id")) g.user_id(std::move(*v));
  if (auto c = number_field(f, "confidence")) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The bounds 0.0 and 1.0 are accepted.
    if (!(*c >= 0.0 && *c <= 1.0))
      return refuse(fmt::format("confidence must be between 0.0 and 1.0, got {}", orrindb_text::plain_decimal(*c)));
    g.common.confidence = *c;
  }
  if (auto v = string_field(f, "source_type")) g.source_type(std::move(*v));
  if (auto v = integer_field(f, "created_at")) g.common.created_at = *v;
  if (auto v = number_field(f, "importance")) g.common.importance = *v;
  if (auto v = string_field(f, "embedding_text")) g.common.embedding_text = std::move(*v);
  if (auto v = string_field(f, "derived_from")) g.common.derived_from = std::move(*v);
  // `structural_tags` stands in only when `tags` is missing altogether.
  const Json* tags = find_field(f, "tags");
  if (!tags) tags = find_field(f, "structural_tags");
  if (tags && tags->is_array()) {
    // An empty result leaves the grain's tags untouched. An empty `tags` array still counts as
    // given, so `structural_tags` is not consulted then.
    if (auto list = string_list(*tags); !list.empty()) g.common.structural_tags = std::move(list);
  }
  return {};
}

void merge_context(GrainCommon& common, Json extras) {
  // Entries join an existing context object, replacing any of the same key; a context that is
  // absent or of another kind is replaced whole. The extras must be an object, since get_ref
  // throws otherwise, and collect_extras always creates them as one.
  if (common.context && common.context->is_object()) {
    for (auto& [key, value] : extras.get_ref<Json::object_t&>()) (*common.context)[key] = std::move(value);
  } else {
    common.context = std::move(extras);
  }
}

// A state's data and the common context are stored in one place, where the
// common one would win and the data be lost. So the extras join the data
// when it is an object, its own entries kept; next to data of another kind
// they are left out, and those that are no known key survive as extra
// fields.
void merge_into_state(orrindb_core::State& state, Json extras) {
  if (!state.context.is_object()) return;
  // emplace does nothing when the key exists. With data {"mode": 1} and the fields "mode": 2 and
  // "rank": 3, the state ends as {"mode": 1, "rank": 3}, and the losing 2 is still kept among the
  // extra fields.
  for (auto& [key, value] : extras.get_ref<Json::object_t&>()) state.context.emplace(key, std::move(value));
}

// Both collections in one walk; either may be left out. A value nested too
// deeply to be stored is never copied (the builder has refused it already).
void collect_extras(const Json& fields, KeyRoles not_extra, std::map<std::string, Json>* extra_fields,
                    std::optional<Json>* context_extras) {
  const auto* object = as_object(fields);
  if (!object) return;
  for (const auto& [key, value] : *object) {
    if (value.is_null() || nests_deeper_than(value, orrindb_core::kMaxJsonDepth)) continue;
    // The two destinations are decided independently. A key in no list has roles 0 and goes to
    // both; "content" on a fact becomes an extra field only; "user_id" goes to neither, because
    // apply_common_fields handles it.
    const KeyRoles roles = roles_of(key);
    // The end is the right hint for keys arriving in ascending order, and a wrong hint would cost
    // time but not correctness.
    if (extra_fields && !(roles & not_extra)) extra_fields->emplace_hint(extra_fields->end(), key, value);
    if (context_extras && !(roles & kNotInContext)) {
      // Created with the first entry that qualifies, so that no extras stays distinct from an
      // empty object and build_grain can skip the merge.
      if (!*context_extras) context_extras->emplace(Json::object());
      (**context_extras)[key] = value;
    }
  }
}

}  // namespace

std::map<std::string, Json> collect_extra_fields(const Json& fields, std::string_view grain_type) {
  std::map<std::string, Json> out;
  collect_extras(fields, not_extra_for(grain_type), &out, nullptr);
  return out;
}

std::optional<Json> collect_context_extras(const Json& fields) {
  std::optional<Json> out;
  // The mask of 0 has no effect here, because it is consulted only when extra fields are
  // collected.
  collect_extras(fields, 0, nullptr, &out);
  return out;
}

Result<AnyGrain> build_grain(std::string_view grain_type, const Json& fields) {
  if (auto checked = check_values(fields); !checked) return Err(checked.error());
  const auto type = orrindb_core::registry::from_str(grain_type);
  // The type names in the message are written out by hand and must be extended along with the
  // registry.
  if (!type)
    return refuse(fmt::format("unknown grain type: '{}'. Valid types: fact, event, state, workflow, tool, "
                              "observation, goal, reasoning, consensus, consent, skill",
                              grain_type));
  // Any other kind would read as an object without keys and quietly make an
  // empty grain of the types that need no key.
  if (!fields.is_object()) return refuse("grain fields must be a JSON object");
  auto grain = build_own_fields(*type, grain_type, fields);
  if (!grain) return grain;
  if (auto applied = std::visit([&fields](auto& g) { return apply_common_fields(g, fields); }, *grain); !applied)
    return Err(applied.error());
  // A reference into the variant inside `grain`, so `grain` must not be reassigned while `common`
  // is in use.
  GrainCommon& common = std::visit([](auto& g) -> GrainCommon& { return g.common; }, *grain);
  std::optional<Json> context_extras;
  std::map<std::string, Json> extra_fields;
  collect_extras(fields, not_extra_for(grain_type), &extra_fields, &context_extras);
  if (context_extras) {
    // A state is singled out because its data lives in its own `context` member, not in the common
    // one.
    if (auto* state = std::get_if<orrindb_core::State>(&*grain))
      merge_into_state(*state, std::move(*context_extras));
    else
      merge_context(common, std::move(*context_extras));
  }
  common.extra_fields = std::move(extra_fields);
  return grain;
}

}  // namespace orrindb_cal
