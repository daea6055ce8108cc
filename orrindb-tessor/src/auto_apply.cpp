/*
 * Decides whether a recommendation may be applied without a human, and applies it under the
 * policy's name. offer_auto_apply runs the gate first and reaches the store's write path only when
 * the gate opens. The gate goes from facts held in memory to the policy, and last to a
 * line-by-line comparison of the proposal with the stored grains. No state is kept here; the
 * caller passes in the persisted state and has to save it afterwards.
 */
#include "orrindb-tessor/src/auto_apply.h"

#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/lifecycle.h"
#include "tessor/src/cal.h"
#include "tessor/src/unicode_text.h"

namespace orrindb_tessor {

using tessor::Json;
using tessor::Recommendation;

namespace {

// Differs from the "engine:" plus analyzer id that a creation audit carries, so the audit trail
// tells proposing from applying.
constexpr std::string_view kPolicyActor = "policy:auto";
constexpr std::string_view kPolicyReason = "auto-applied per host policy";

// Only a pair of texts gets the lenient comparison: " Paris" equals "paris", while the text "1"
// never equals the number 1.
bool same_value(const Json& proposed, const tessor::FieldValue& stored) {
  if (proposed.is_string() && stored.is_string())
    return tessor::normalize_text(proposed.get_ref<const std::string&>()) == tessor::normalize_text(stored.text());
  return proposed == stored.to_json();
}

bool line_is_noop(const orrindb_cal::OrrinDbFacade& facade, std::string_view line) {
  auto statement = tessor::cal::parse_own_supersede(line);
  if (!statement || statement->fields.empty()) return false;
  auto target = grain(facade, statement->old_hash);
  // A failed lookup and a missing grain both answer false here, so a read error can't open the
  // gate.
  if (!target || !*target || (*target)->valid_to_ms()) return false;
  const tessor::GrainRecord& g = **target;
  for (const auto& [key, value] : statement->fields) {
    // The namespace is compared exactly, with no trimming or case folding, and against the
    // record's own namespace instead of its field map.
    if (key == "namespace") {
      if (!value.is_string() || value.get_ref<const std::string&>() != g.namespace_()) return false;
      continue;
    }
    auto stored = g.fields().find(key);
    if (stored == g.fields().end() || !same_value(value, stored->second)) return false;
  }
  return true;
}

}  // namespace

bool proposal_is_noop(const orrindb_cal::OrrinDbFacade& facade, std::string_view cal) {
  size_t start = 0;
  // The bound is inclusive because start may equal the size after a final newline; that turn sees
  // an empty line and moves start past the end. For "a\nb" the turns begin at 0 and 2, then start
  // is 4 and the loop stops.
  while (start <= cal.size()) {
    size_t end = cal.find('\n', start);
    if (end == std::string_view::npos) end = cal.size();
    std::string_view line = cal.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = tessor::trim_white_space(line);
    if (line.empty()) continue;
    if (!line_is_noop(facade, line)) return false;
  }
  return true;
}

bool can_auto_apply(const tessor::AnalyzerList& analyzers, const tessor::Policy& policy,
                    const orrindb_cal::OrrinDbFacade& facade, const Recommendation& rec) {
  if (rec.origin.kind != tessor::Origin::Kind::Builtin || rec.destructive) return false;
  const tessor::Analyzer* owner = nullptr;
  for (const auto& a : analyzers) {
    if (a->manifest().id == rec.analyzer) {
      owner = a.get();
      break;
    }
  }
  if (!owner || !owner->manifest().auto_apply) return false;
  auto target = tessor::TargetRef::parse(rec.target_ref);
  if (!target) return false;
  // Asked before the proposal is examined, so without a grant no grain is read from the store.
  if (!policy.grants_auto_apply(tessor::analyzer_family(rec.analyzer),
                                tessor::TargetRef::target_class(target->scheme), rec.severity))
    return false;
  if (rec.proposal.kind != tessor::Proposal::Kind::Cal) return false;
  return proposal_is_noop(facade, rec.proposal.cal);
}

tessor::Result<void> auto_apply(const orrindb_cal::OrrinDbFacade& facade, tessor::TessorPersisted& state,
                                const Recommendation& rec, int64_t now_ms) {
  return apply_and_record(facade, state, rec,
                          {.actor = kPolicyActor,
                           .because = kPolicyReason,
                           .observer = tessor::ObserverType::Policy,
                           .from = tessor::RecStatus::Pending,
                           .to = tessor::RecStatus::Applied},
                          now_ms);
}

// False means the gate withheld the grant and nothing was changed; an error means that applying
// was tried and failed.
tessor::Result<bool> offer_auto_apply(const tessor::AnalyzerList& analyzers, const tessor::Policy& policy,
                                      const orrindb_cal::OrrinDbFacade& facade, tessor::TessorPersisted& state,
                                      const Recommendation& rec, int64_t now_ms) {
  if (!can_auto_apply(analyzers, policy, facade, rec)) return false;
  TTRY(auto_apply(facade, state, rec, now_ms));
  return true;
}

}  // namespace orrindb_tessor
