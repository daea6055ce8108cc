/*
 * Turns an analyzer's draft into a recommendation and holds the rules around it. stamp parses the
 * target first, then derives the flags and the deduplication key before moving the draft's larger
 * parts into the result. dedup_key and validate_because both lean on the shared trimming of
 * Unicode white space.
 */
#include "tessor/src/stamp.h"

#include <fmt/format.h>

#include "tessor/src/cal.h"
#include "tessor/src/unicode_text.h"

namespace tessor {

Result<Recommendation> stamp(const AnalyzerManifest& manifest, const JsonMap& params, RecDraft draft, int64_t now_ms) {
  TargetRef target = TTRY(TargetRef::parse(draft.target_ref));
  Recommendation r;
  // Reads the proposal before it is moved into r below. A Cal proposal that contains a forget is
  // destructive and so cannot be rolled back; a Data proposal is neither.
  switch (draft.proposal.kind) {
    case Proposal::Kind::Cal:
      r.destructive = cal::contains_forget(draft.proposal.cal);
      r.rollbackable = !r.destructive;
      break;
    case Proposal::Kind::Edit:
      r.destructive = false;
      r.rollbackable = true;
      break;
    case Proposal::Kind::Data:
      r.destructive = false;
      r.rollbackable = false;
      break;
  }
  // Keeps the first 64 entries and drops the rest without an error.
  if (draft.evidence.size() > kMaxEvidence) draft.evidence.resize(kMaxEvidence);
  r.analyzer = manifest.id;
  r.params_snapshot = params;
  r.origin = manifest.external ? Origin::command(manifest.id) : Origin::builtin();
  r.dedup_key = dedup_key(manifest.family(), draft.target_ref, draft.action_kind);
  r.target_ref = target.text();
  r.action_kind = draft.action_kind;
  r.summary = std::move(draft.summary);
  r.severity = draft.severity;
  r.proposal = std::move(draft.proposal);
  r.evidence = std::move(draft.evidence);
  r.evidence_query = std::move(draft.evidence_query);
  r.metric = std::move(draft.metric);
  r.confidence = draft.confidence;
  r.importance = draft.importance;
  r.created_at_ms = now_ms;
  return r;
}

std::string dedup_key(std::string_view family, std::string_view target_ref, ActionKind action) {
  // Case and outer white space do not tell two findings apart, so "Fork " and "fork" give the same
  // first part.
  std::string key = normalize_text(family);
  key += '\x1f';
  key += normalize_text(target_ref);
  key += '\x1f';
  key += action_kind_name(action);
  return key;
}

std::optional<Severity> severity_floor_for(const TessorPersisted& state, std::string_view analyzer_id) {
  auto it = state.config.find(std::string(analyzer_id));
  if (it == state.config.end()) return std::nullopt;
  return it->second.severity_floor;
}

Result<std::string> validate_because(std::string_view reason) {
  std::string_view trimmed = trim_white_space(reason);
  if (trimmed.empty()) return Err(ErrorKind::InvalidProposal, "a BECAUSE reason is required");
  // Measured after trimming and in scalar values, not bytes: 500 two-byte letters pass, although
  // they take 1000 bytes.
  if (scalar_count(trimmed) > kMaxBecauseChars)
    return Err(ErrorKind::InvalidProposal, fmt::format("BECAUSE exceeds {} chars", kMaxBecauseChars));
  return std::string(trimmed);
}

}  // namespace tessor
