#pragma once
// Field names are stored as short compact keys ("subject" as "s"). These
// tables are part of the stored format: every blob, and so every content
// address, depends on them. They must never change.
//
// Lookups are exact, case-sensitive and constant-time (open addressing over
// tables laid out at compile time); they return a static text or the argument
// itself and never allocate. compact_field is constexpr so that writers can
// name their keys by full name at no run-time cost.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orrindb_core {

struct FieldPair {
  std::string_view full;
  std::string_view key;
};

namespace field_map_detail {

inline constexpr FieldPair kFieldPairs[] = {
    {"type", "t"}, {"subject", "s"}, {"relation", "r"}, {"object", "o"}, {"confidence", "c"},
    {"source_type", "st"}, {"created_at", "ca"}, {"temporal_type", "tt"}, {"valid_from", "vf"},
    {"valid_to", "vt"}, {"system_valid_from", "svf"}, {"system_valid_to", "svt"}, {"context", "ctx"},
    {"superseded_by", "sb"}, {"importance", "im"}, {"author_did", "adid"}, {"namespace", "ns"},
    {"user_id", "user"}, {"structural_tags", "tags"}, {"derived_from", "df"},
    {"consolidation_level", "cl"}, {"success_count", "sc"}, {"failure_count", "fc"},
    {"provenance_chain", "pc"}, {"origin_did", "odid"}, {"origin_namespace", "ons"},
    {"content_refs", "cr"}, {"embedding_refs", "er"}, {"related_to", "rt"}, {"_elided", "_e"},
    {"_disclosure_of", "_do"}, {"invalidation_policy", "ip"}, {"supersession_justification", "sj"},
    {"supersession_auth", "sa"}, {"verification_status", "vstatus"}, {"owner", "own"},
    {"category", "cat"}, {"run_id", "rid"}, {"role", "role"}, {"access_count", "ac"},
    {"last_accessed_at", "laa"}, {"timestamp_ms", "tms"}, {"observer_did", "obsdid"},
    {"subject_did", "sdid"}, {"session_id", "sid2"}, {"entity_id", "eid"},
    {"epistemic_status", "epstat"}, {"requires_human_review", "rhr"}, {"processing_basis", "pbasis"},
    {"identity_state", "idst"}, {"license", "lic"}, {"trusted_timestamp", "tts"},
    {"invalidation_type", "itype"}, {"invalidation_reason", "ireason"},
    {"invalidation_initiator", "iinit"}, {"retention_policy", "rpol"}, {"recall_priority", "rpri"},
    {"tool_name", "tn"}, {"input", "inp"}, {"tool_content", "cnt"}, {"is_error", "iserr"},
    {"error", "err"}, {"duration_ms", "dur"}, {"parent_task_id", "ptid"}, {"tool_phase", "aphase"},
    {"tool_call_id", "tcid"}, {"call_batch_id", "cbid"}, {"tool_type", "ttype"},
    {"tool_version", "tver"}, {"execution_mode", "emode"}, {"code", "code"}, {"stdout", "stdout"},
    {"stderr", "stderr"}, {"exit_code", "xcode"}, {"interpreter_id", "iid"}, {"error_type", "etype"},
    {"tool_description", "tdesc"}, {"input_schema", "ischema"}, {"strict", "strict"},
    {"async_mode", "amode"}, {"output_schema", "osch"}, {"kind", "aknd"}, {"executor_uri", "axu"},
    {"locked_params", "lprm"}, {"examples", "exmp"}, {"annotations", "anno"}, {"spec_hash", "shsh"},
    {"executor_kind", "exk"}, {"status", "ast"}, {"correlation_id", "acid"}, {"expires_at_sec", "axp"},
    {"transient_definition_hash", "tdh"}, {"failure_cause", "afc"}, {"failure_detail", "afd"},
    {"actor_execution_environment", "aex"}, {"int:base_url", "ib"}, {"int:http_method", "ihm"},
    {"int:http_path", "ihp"}, {"int:path_params", "ipp"}, {"int:query_params", "iqp"},
    {"int:body_params", "ibp"}, {"int:response_mapping", "irm"}, {"int:auth_type", "iat"},
    {"int:auth_scopes", "ias"}, {"int:read_only", "iro"}, {"int:connector", "ic"},
    {"int:docs_url", "idu"}, {"int:rate_limit", "irl"}, {"int:category", "icat"},
    {"int:sunset_date", "isd"}, {"int:content_type", "ict"}, {"int:poll_interval_secs", "ipis"},
    {"int:cursor_field", "icf"}, {"int:cursor_type", "icft"}, {"int:webhook_path", "iwp"},
    {"int:webhook_secret_header", "iwsh"}, {"int:cron_expression", "icron"}, {"int:timezone", "itz"},
    {"int:config_schema", "icfg"}, {"int:event_schema", "ievt"}, {"observer_id", "oid"},
    {"observer_type", "otype"}, {"frame_id", "fid"}, {"sync_group", "sg"},
    {"observation_mode", "omode"}, {"observation_scope", "oscope"}, {"observer_model", "omdl"},
    {"compression_ratio", "ocmp"}, {"description", "desc"}, {"goal_state", "gs"}, {"criteria", "crit"},
    {"criteria_structured", "crs"}, {"priority", "pri"}, {"parent_goals", "pgs"},
    {"state_reason", "sr"}, {"satisfaction_evidence", "se"}, {"progress", "prog"},
    {"delegate_to", "dto"}, {"delegate_from", "dfo"}, {"expiry_policy", "ep"}, {"recurrence", "rec"},
    {"evidence_required", "evreq"}, {"rollback_on_failure", "rof"}, {"allowed_transitions", "atr"},
    {"depends_on", "depg"}, {"assigned_agent", "asgn"}, {"expected_output", "expout"},
    {"output_grain", "outg"}, {"deadline", "dline"}, {"content_blocks", "cblocks"},
    {"model_id", "mdl"}, {"stop_reason", "stopr"}, {"token_usage", "toku"},
    {"parent_message_id", "pmid"}, {"premises", "prem"}, {"conclusion", "conc"},
    {"inference_method", "imethod"}, {"alternatives_considered", "altc"},
    {"thinking_content", "think"}, {"thinking_redacted", "tredact"},
    {"statistical_context", "statctx"}, {"software_environment", "swenv"}, {"parameter_set", "params"},
    {"random_seed", "rseed"}, {"participating_observers", "pobs"}, {"threshold", "thr"},
    {"agreement_count", "agrc"}, {"dissent_count", "disc"}, {"dissent_grains", "dgrains"},
    {"agreed_content", "acnt"}, {"grantee_did", "gdid"}, {"scope", "scope"}, {"is_withdrawal", "isw"},
    {"basis", "basis"}, {"jurisdiction", "jur"}, {"prior_consent", "pcon"}, {"witness_dids", "wdids"},
    {"name", "skname"}, {"instructions", "instr"}, {"when_to_use", "wtu"}, {"version", "sver"},
    {"allowed_tools", "atls"}, {"resources", "res"}, {"dependencies", "deps"},
    {"input_modalities", "imod"}, {"output_modalities", "omod"}, {"domain", "dom"},
    {"holder_did", "hdid"}, {"proficiency", "prof"}, {"practice_count", "prcnt"},
    {"last_practiced_at", "lpa"}, {"strategies", "strat"}, {"transferable", "xfer"},
    {"embedding_text", "et"}, {"scope_path", "scp"}, {"scope_depth", "scd"},
    {"authorized_namespaces", "ans"}, {"authorized_types", "atypes"}, {"authorized_tools", "atools"},
    {"delegation_depth", "ddepth"}, {"delegation_expiry", "dexp"}, {"context_grains", "cgrains"},
    {"return_to", "retdid"}, {"bindings", "bind"}
};

constexpr uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

// An immutable hash map over a static pair list, looked up by either side.
// Lookups compare indexes rather than pointers so that they stay constant
// expressions under the sanitizers too.
template <size_t N>
class StaticFieldMap {
 public:
  static constexpr size_t kSlots = 512;
  static_assert(N * 2 <= kSlots);

  constexpr StaticFieldMap(const FieldPair (&pairs)[N], bool by_key) : by_key_(by_key) {
    for (size_t i = 0; i < N; ++i) {
      pairs_[i] = pairs[i];
      size_t s = fnv1a(from(pairs[i])) & (kSlots - 1);
      while (slots_[s] != 0) s = (s + 1) & (kSlots - 1);
      slots_[s] = static_cast<uint16_t>(i + 1);
    }
  }

  // The index of the pair whose looked-up side is `name`, or -1.
  constexpr int index_of(std::string_view name) const {
    for (size_t s = fnv1a(name) & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      int e = slots_[s];
      if (e == 0) return -1;
      if (from(pairs_[e - 1]) == name) return e - 1;
    }
  }
  // The other side of the pair whose looked-up side is `name`, else `name`.
  constexpr std::string_view map(std::string_view name) const {
    int i = index_of(name);
    if (i < 0) return name;
    return by_key_ ? pairs_[i].full : pairs_[i].key;
  }
  constexpr bool contains(std::string_view name) const { return index_of(name) >= 0; }
  constexpr size_t size() const { return N; }
  // The pairs, full name first, in the order of the stored table.
  constexpr std::span<const FieldPair, N> pairs() const { return pairs_; }

 private:
  constexpr std::string_view from(const FieldPair& p) const { return by_key_ ? p.key : p.full; }

  std::array<FieldPair, N> pairs_{};
  bool by_key_;
  std::array<uint16_t, kSlots> slots_{};
};

// The small maps of nested records: a handful of pairs, searched in order.
template <size_t N>
constexpr std::string_view small_map(const FieldPair (&pairs)[N], std::string_view name) {
  for (const auto& p : pairs)
    if (p.full == name) return p.key;
  return name;
}

inline constexpr FieldPair kRelatedTo[] = {{"hash", "h"}, {"relation_type", "rl"}, {"weight", "w"}};
inline constexpr FieldPair kContentRef[] = {{"uri", "u"},       {"modality", "m"}, {"mime_type", "mt"},
                                            {"size_bytes", "sz"}, {"checksum", "ck"}, {"metadata", "md"}};
inline constexpr FieldPair kEmbeddingRef[] = {
    {"vector_id", "vi"},   {"model", "mo"},       {"dimensions", "dm"},     {"modality_source", "ms"},
    {"distance_metric", "di"}, {"chunk_index", "ci"}, {"chunk_text", "ct"}, {"chunk_strategy", "cs"},
    {"chunk_overlap", "co"}};
inline constexpr FieldPair kWorkflowEdge[] = {{"max_cycles", "mxc"}};

}  // namespace field_map_detail

inline constexpr size_t kFieldMapSize = std::size(field_map_detail::kFieldPairs);
static_assert(kFieldMapSize == 204);

// Full name to compact key, and its exact inverse.
inline constexpr field_map_detail::StaticFieldMap<kFieldMapSize> FIELD_MAP{field_map_detail::kFieldPairs, false};
inline constexpr field_map_detail::StaticFieldMap<kFieldMapSize> REVERSE_FIELD_MAP{field_map_detail::kFieldPairs,
                                                                                    true};

inline constexpr std::span<const FieldPair> RELATED_TO_FIELD_MAP = field_map_detail::kRelatedTo;
inline constexpr std::span<const FieldPair> CONTENT_REF_FIELD_MAP = field_map_detail::kContentRef;
inline constexpr std::span<const FieldPair> EMBEDDING_REF_FIELD_MAP = field_map_detail::kEmbeddingRef;
inline constexpr std::span<const FieldPair> WORKFLOW_EDGE_FIELD_MAP = field_map_detail::kWorkflowEdge;

// The compact key of a known full name, else the argument.
constexpr std::string_view compact_field(std::string_view full) { return FIELD_MAP.map(full); }
// The full name of a known compact key, else the argument.
constexpr std::string_view expand_field(std::string_view key) { return REVERSE_FIELD_MAP.map(key); }
// Inside a grain's context only the "int:" names are expanded again; every
// other compacted context name stays compact for good.
constexpr std::string_view expand_context_field(std::string_view key) {
  std::string_view full = REVERSE_FIELD_MAP.map(key);
  return full.starts_with("int:") ? full : key;
}
constexpr std::string_view compact_related_to_field(std::string_view f) {
  return field_map_detail::small_map(field_map_detail::kRelatedTo, f);
}
constexpr std::string_view compact_content_ref_field(std::string_view f) {
  return field_map_detail::small_map(field_map_detail::kContentRef, f);
}
constexpr std::string_view compact_embedding_ref_field(std::string_view f) {
  return field_map_detail::small_map(field_map_detail::kEmbeddingRef, f);
}
constexpr std::string_view compact_workflow_edge_field(std::string_view f) {
  return field_map_detail::small_map(field_map_detail::kWorkflowEdge, f);
}

}  // namespace orrindb_core
