/*
 * Converts recommendations to grain fields and back, and writes audit records as observation
 * grains. The proposal has no nested object of its own: merge_into spreads its members among those
 * of the record, and decoding gathers the members the record does not claim and rebuilds the
 * proposal from them. Writing and reading therefore have to agree on every key name. The hash and
 * status are not among the written fields, so from_node fills them in after decoding.
 */
#include "tessor/src/recommendation.h"

#include <cmath>

#include <fmt/format.h>

namespace tessor {

// Writes the tag and only the members of the current kind. The tags must match kProposalKinds, and
// the member names the lists in decode_proposal. None may equal a key of the record itself, since
// both share one map and the later write would replace the earlier.
void Proposal::merge_into(JsonMap& fields) const {
  switch (kind) {
    case Kind::Cal:
      fields["proposal"] = "cal";
      fields["cal"] = cal;
      break;
    case Kind::Edit:
      fields["proposal"] = "edit";
      fields["format"] = format;
      fields["base_digest"] = base_digest;
      fields["diff"] = diff;
      break;
    case Kind::Data:
      fields["proposal"] = "data";
      fields["data"] = data;
      break;
  }
}

Decoded<RecStatus> decode_rec_status(const JsonNode& node) {
  auto i = decode_enum(node, kRecStatusNames);
  if (!i) return std::unexpected(std::move(i).error());
  // Valid because kRecStatusNames lists the names in enum order.
  return static_cast<RecStatus>(*i);
}

Result<GrainSpec> Recommendation::to_grain_spec(std::string_view namespace_) const {
  // A number that is not finite would be written as null, and the stored
  // record could then never be read back (nor any listing that holds it).
  auto not_finite = [](std::string_view member) {
    return Err(ErrorKind::Internal, fmt::format("serialize recommendation: {} is not a finite number", member));
  };
  // Rejects NaN and both infinities before any field is built, so a failure yields no partial
  // spec.
  if (!std::isfinite(confidence)) return not_finite("confidence");
  if (!std::isfinite(importance)) return not_finite("importance");
  if (metric && !std::isfinite(metric->baseline)) return not_finite("metric.baseline");
  GrainSpec spec{"recommendation", std::string(namespace_), {}};
  JsonMap& f = spec.fields;
  f["analyzer"] = analyzer;
  f["params_snapshot"] = Json(params_snapshot);
  f["origin"] = origin.to_json();
  f["target_ref"] = target_ref;
  f["action_kind"] = action_kind_name(action_kind);
  f["dedup_key"] = dedup_key;
  f["summary"] = summary.to_json();
  f["severity"] = severity_name(severity);
  proposal.merge_into(f);
  f["destructive"] = destructive;
  f["rollbackable"] = rollbackable;
  f["evidence"] = evidence;
  // Empty optionals are left out rather than written as null; decode_recommendation does not
  // require these members.
  if (evidence_query) f["evidence_query"] = *evidence_query;
  if (metric) f["metric"] = metric->to_json();
  f["confidence"] = confidence;
  f["importance"] = importance;
  f["created_at_ms"] = created_at_ms;
  if (guidance) f["guidance"] = *guidance;
  return spec;
}

namespace {

// In the order of Proposal::Kind, because proposal_kind casts the index straight to the enum.
constexpr std::array<std::string_view, 3> kProposalKinds = {"cal", "edit", "data"};

Decoded<Proposal::Kind> proposal_kind(const JsonNode& node) {
  // The tag may be a name or an unsigned index: "edit" and 1 both give Kind::Edit, while 3 is out
  // of range.
  if (node.kind == JsonNode::Kind::UInt) {
    if (node.uint_value >= kProposalKinds.size())
      return std::unexpected(invalid_value(node, "variant index 0 <= i < 3"));
    return static_cast<Proposal::Kind>(node.uint_value);
  }
  if (!node.is_string()) return std::unexpected(invalid_type(node, "variant identifier"));
  for (size_t i = 0; i < kProposalKinds.size(); ++i)
    if (kProposalKinds[i] == node.text) return static_cast<Proposal::Kind>(i);
  return std::unexpected(unknown_variant(node.text, kProposalKinds, node.offset));
}

using Entries = std::vector<std::pair<std::string, const JsonNode*>>;

// The proposal from the members the record itself does not read.
Decoded<Proposal> decode_proposal(const Entries& entries, size_t end_offset) {
  // The tag is looked up in a pass of its own, because the members it governs may come before it
  // in the record. The scan runs to the end so that a second tag is reported as a duplicate.
  const JsonNode* tag = nullptr;
  for (const auto& [key, node] : entries) {
    if (key != "proposal") continue;
    if (tag) return std::unexpected(duplicate_field("proposal", node->offset));
    tag = node;
  }
  if (!tag) return std::unexpected(missing_field("proposal", end_offset));
  auto kind = proposal_kind(*tag);
  if (!kind) return std::unexpected(std::move(kind).error());

  static constexpr std::string_view kCal[] = {"cal"};
  static constexpr std::string_view kEdit[] = {"format", "base_digest", "diff"};
  static constexpr std::string_view kData[] = {"data"};
  std::span<const std::string_view> names = *kind == Proposal::Kind::Cal    ? std::span<const std::string_view>(kCal)
                                            : *kind == Proposal::Kind::Edit ? std::span<const std::string_view>(kEdit)
                                                                            : std::span<const std::string_view>(kData);
  Proposal p;
  p.kind = *kind;
  // Runs parallel to names: slot 0 is cal for a Cal proposal and format for an Edit, slots 1 and 2
  // serve Edit alone. A Data proposal does not use it.
  std::string* texts[] = {*kind == Proposal::Kind::Cal ? &p.cal : &p.format, &p.base_digest, &p.diff};
  // One bit per entry of names. An Edit with only format and diff ends at binary 101, so
  // base_digest is reported missing.
  uint32_t seen = 0;
  for (const auto& [key, node] : entries) {
    for (size_t i = 0; i < names.size(); ++i) {
      // Keys outside names fall through without an error, so a stray "cal" beside an edit proposal
      // is ignored, as is an unknown member of the record.
      if (names[i] != key) continue;
      if ((seen >> i) & 1) return std::unexpected(duplicate_field(key, node->offset));
      seen |= 1u << i;
      if (*kind == Proposal::Kind::Data) {
        auto data = decode_object(*node);
        if (!data) return std::unexpected(std::move(data).error());
        p.data = std::move(*data);
      } else {
        auto text = decode_string(*node);
        if (!text) return std::unexpected(std::move(text).error());
        *texts[i] = std::move(*text);
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (!((seen >> i) & 1)) return std::unexpected(missing_field(names[i], end_offset));
  return p;
}

}  // namespace

Decoded<Recommendation> decode_recommendation(const JsonNode& node) {
  static constexpr std::string_view kFields[] = {
      "analyzer",    "params_snapshot", "origin",         "target_ref", "action_kind", "dedup_key",
      "summary",     "severity",        "destructive",    "rollbackable", "evidence",  "evidence_query",
      "metric",      "confidence",      "importance",     "created_at_ms", "guidance"};
  static const RecordShape kShape{"Recommendation", kFields, false, false};
  Recommendation r;
  // Holds pointers into node, so it must not be used after the node is gone. decode_proposal
  // consumes it before this function returns.
  Entries entries;
  auto visit = visit_record(
      node, kShape,
      [&](size_t field, const JsonNode& v) -> DecodeStatus {
        // The case numbers are positions in kFields, and the list of required members below uses
        // the same numbers. Inserting a field shifts both. Positions 11, 12 and 16 are the
        // optional members.
        switch (field) {
          case 0: return assign(r.analyzer, decode_string(v));
          case 1: {
            auto o = decode_object(v);
            if (!o) return std::unexpected(std::move(o).error());
            r.params_snapshot = std::move(o->get_ref<JsonMap&>());
            return {};
          }
          case 2: return assign(r.origin, decode_origin(v));
          case 3: return assign(r.target_ref, decode_string(v));
          case 4: return assign(r.action_kind, decode_action_kind(v));
          case 5: return assign(r.dedup_key, decode_string(v));
          case 6: return assign(r.summary, decode_summary(v));
          case 7: return assign(r.severity, decode_severity(v));
          case 8: return assign(r.destructive, decode_bool(v));
          case 9: return assign(r.rollbackable, decode_bool(v));
          case 10: return assign(r.evidence, decode_string_list(v));
          case 11: return assign(r.evidence_query, decode_optional_string(v));
          case 12: return assign(r.metric, decode_optional_metric(v));
          case 13: return assign(r.confidence, decode_f64(v));
          case 14: return assign(r.importance, decode_f64(v));
          case 15: return assign(r.created_at_ms, decode_i64(v));
          default: return assign(r.guidance, decode_optional_string(v));
        }
      },
      [&](const std::string& key, const JsonNode& v) { entries.emplace_back(key, &v); });
  if (!visit) return std::unexpected(std::move(visit).error());
  // Absent members first, then the proposal (even though it sits between
  // severity and destructive in the record).
  for (size_t required : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 15})
    if (!visit->has(required)) return std::unexpected(visit->missing(kShape, required));
  // A missing proposal member has no position of its own, so the end of the record's object is
  // passed for the error.
  auto proposal = decode_proposal(entries, node.end_offset);
  if (!proposal) return std::unexpected(std::move(proposal).error());
  r.proposal = std::move(*proposal);
  return r;
}

namespace {

// Takes the node as a result, so both from_fields overloads share one path for conversion and
// decoding errors.
Result<Recommendation> from_node(std::string hash, JsonResult<JsonNode> node) {
  auto fail = [&](const std::string& message) {
    return Err(ErrorKind::InvalidRecommendation, fmt::format("decode {}: {}", hash, message));
  };
  if (!node) return fail(node.error().message);
  auto rec = decode_recommendation(*node);
  if (!rec) return fail(rec.error().message);
  // Moved only after the last possible failure, because fail refers to hash for its message.
  rec->hash = std::move(hash);
  // The record carries no status, so this is only a starting value; the real one is kept in the
  // engine state's status index.
  rec->status = RecStatus::Pending;
  return std::move(*rec);
}

}  // namespace

Result<Recommendation> Recommendation::from_fields(std::string hash, const FieldMap& fields) {
  return from_node(std::move(hash), node_from_members(fields));
}

Result<Recommendation> Recommendation::from_fields(std::string hash, const JsonMap& fields) {
  return from_node(std::move(hash), node_from_members(fields));
}

GrainSpec AuditRecord::to_grain_spec(std::string_view namespace_) const {
  GrainSpec spec{"observation", std::string(namespace_), {}};
  JsonMap& f = spec.fields;
  f["observation_kind"] = "tessor_audit";
  f["rec_hash"] = rec_hash;
  f["to_status"] = as_str(to_status);
  // Left out when the transition has no earlier status, so the key's absence carries that meaning.
  if (from_status) f["from_status"] = as_str(*from_status);
  f["actor"] = actor;
  f["observer_type"] = as_str(observer_type);
  f["because"] = because;
  f["at_ms"] = at_ms;
  // Always an array, even with the recommendation's hash alone. The previous audit hash, when set,
  // comes second, which links the audit grains of one recommendation into a chain.
  Json derived = Json::array({rec_hash});
  if (previous) derived.push_back(*previous);
  f["derived_from"] = std::move(derived);
  return spec;
}

}  // namespace tessor
