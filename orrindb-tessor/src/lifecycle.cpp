/*
 * Moves stored recommendations through review, application and rollback, with their status kept in
 * one persisted engine state. A move checks the scope, then the reason, then the status in the
 * freshly loaded state, so a refusal there writes nothing. Effects on the store come next;
 * record_transition then stores the audit and updates the state in memory, and save_persisted
 * comes last, so the new status holds only once that save succeeds. review, apply,
 * approve_and_apply and rollback take the engine lock, and the _locked helpers rely on it being
 * held.
 */
#include "orrindb-tessor/src/lifecycle.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "orrindb-store/src/store.h"
#include "orrindb-tessor/src/engine_grains.h"
#include "orrindb-tessor/src/engine_lock.h"
#include "orrindb-tessor/src/grain_mapping.h"
#include "orrindb-tessor/src/grain_reads.h"
#include "orrindb-tessor/src/proposal.h"
#include "orrindb-tessor/src/state_fact.h"
#include "orrindb-tessor/src/store_error.h"
#include "tessor/src/stamp.h"

namespace orrindb_tessor {

using orrindb_cal::OrrinDbFacade;
using tessor::ErrorKind;
using tessor::RecStatus;
using tessor::Recommendation;
using tessor::Result;
using tessor::TessorPersisted;

namespace {

std::unexpected<tessor::Error> illegal(std::string detail) {
  return tessor::Err(ErrorKind::IllegalTransition, std::move(detail));
}

// The hash's status; TES-E040 with the hash when the state has no entry.
Result<RecStatus> status_of(const TessorPersisted& state, std::string_view hash) {
  auto it = state.status_index.find(std::string(hash));
  if (it == state.status_index.end()) return tessor::Err(ErrorKind::NotFound, std::string(hash));
  return it->second;
}

// The caller must hold the engine lock, because the state loaded here is changed and then written
// back. Admin stands in for the review scope but does not lift the bar on approving one's own
// recommendation.
Result<void> review_locked(const OrrinDbFacade& facade, std::string_view hash, Decision decision,
                           std::string_view actor, Scopes scopes, std::string_view because, int64_t now) {
  if (!scopes.admin && !scopes.review) return tessor::Err(ErrorKind::ScopeDenied, "review");
  const std::string reason = TTRY(tessor::validate_because(because));
  TessorPersisted state = TTRY(load_persisted(facade));
  const RecStatus current = TTRY(status_of(state, hash));
  const RecStatus target = decision == Decision::Approve ? RecStatus::Approved : RecStatus::Rejected;
  // Tested before the creator, so a creator who approves something already rejected gets the
  // illegal transition, not the self-approval error.
  if (current != RecStatus::Pending) return illegal(fmt::format("{} -> {}", as_str(current), as_str(target)));
  const std::string key(hash);
  if (decision == Decision::Approve) {
    auto creator = state.creators.find(key);
    // Only approval is barred: a creator may reject their own recommendation, and a hash without a
    // creator entry passes for whoever holds the scope.
    if (creator != state.creators.end() && creator->second == actor)
      return tessor::Err(ErrorKind::SelfApproval, fmt::format("{} created this recommendation", actor));
  }
  // The transition's `from` is left at its default, Pending, which the status check above has
  // already established.
  TTRY(record_transition(facade, state, key, {.actor = actor, .because = reason, .to = target}, now));
  // The cooldown goes by the dedup key, which is taken from the stored record, hence the load. It
  // enters the same state as the rejected status, so one save covers both.
  if (decision == Decision::Reject) {
    // A record that no longer loads only loses its cooldown.
    if (auto rec = load_rec(facade, hash)) state.record_rejection(rec->dedup_key, now);
  }
  return save_persisted(facade, state);
}

Result<bool> apply_locked(const OrrinDbFacade& facade, std::string_view hash, std::string_view actor, Scopes scopes,
                          std::string_view because, bool allow_destructive, int64_t now) {
  if (!scopes.admin && !scopes.apply) return tessor::Err(ErrorKind::ScopeDenied, "apply");
  const std::string reason = TTRY(tessor::validate_because(because));
  TessorPersisted state = TTRY(load_persisted(facade));
  const RecStatus current = TTRY(status_of(state, hash));
  if (current != RecStatus::Approved) return illegal(fmt::format("{} -> applied (approve first)", as_str(current)));
  const Recommendation rec = TTRY(load_rec(facade, hash));
  // Both halves are needed: admin without allow_destructive is refused, and so is the apply scope
  // with it. The refusal comes before the proposal runs and leaves the status Approved, so a later
  // call can try again.
  if (rec.destructive && !(scopes.admin && allow_destructive))
    return tessor::Err(ErrorKind::DestructiveGated, "destructive apply requires admin scope + allow_destructive");
  // Runs the proposal before the save below; if a line fails, TTRY returns here and the stored
  // state still says Approved.
  TTRY(apply_and_record(facade, state, rec,
                        {.actor = actor, .because = reason, .from = RecStatus::Approved, .to = RecStatus::Applied}, now));
  TTRY(save_persisted(facade, state));
  return rec.rollbackable;
}

// Forgets one created grain; true when it was there, false when it was gone
// already.
Result<bool> retract_created(const OrrinDbFacade& facade, std::string_view hex) {
  const orrindb_core::Hash h = WTRY(orrindb_core::Hash::from_hex(hex));
  auto done = facade.with_store("retract_op", [&](orrindb_store::OrrinDB& s) { return s.forget(h); });
  if (done) return true;
  const orrindb_core::OrrinDbError& e = done.error();
  // Only a missing grain with this very hash counts as gone already. The same error about another
  // grain is passed on as a failure.
  if (e.is(orrindb_core::OrrinDbError::Kind::GrainNotFound) && e.hash() == h) return false;
  return std::unexpected(we(e));
}

}  // namespace

Result<void> record_transition(const OrrinDbFacade& facade, TessorPersisted& state, const std::string& hash,
                               const Transition& t, int64_t now) {
  tessor::AuditRecord audit;
  audit.rec_hash = hash;
  audit.actor = std::string(t.actor);
  audit.because = std::string(t.because);
  // Links the audits of one recommendation into a chain: the first has no previous, the approval's
  // audit becomes the head, the application's audit then names it as previous, and a rollback's
  // names the application's.
  if (auto head = state.audit_heads.find(hash); head != state.audit_heads.end()) audit.previous = head->second;
  audit.at_ms = now;
  audit.observer_type = t.observer;
  audit.from_status = t.from;
  audit.to_status = t.to;
  // Stored before the state is touched, so a failed write leaves both the audit head and the
  // status as they were.
  std::string audit_hash = TTRY(put_grain(facade, audit.to_grain_spec(kEngineNamespace)));
  state.audit_heads[hash] = std::move(audit_hash);
  state.status_index[hash] = t.to;
  return {};
}

Result<void> apply_and_record(const OrrinDbFacade& facade, TessorPersisted& state, const Recommendation& rec,
                              const Transition& t, int64_t now) {
  tessor::AppliedRecord applied{.applied_at_ms = now,
                                .target_ref = rec.target_ref,
                                .rollbackable = rec.rollbackable,
                                .created_hashes = {},
                                .metric = rec.metric};
  // Other proposal kinds skip this block, so their applied record has an empty list of created
  // hashes and a rollback finds nothing to forget.
  if (rec.proposal.kind == tessor::Proposal::Kind::Cal) {
    const std::vector<tessor::Json> results = TTRY(execute_cal(facade, rec.proposal.cal));
    for (const tessor::Json& r : results) {
      if (!r.is_object()) continue;
      auto h = r.find("hash");
      // These hashes are what rollback later forgets, in this order. execute_cal gives one
      // {"hash": ...} object for each grain it reports as created.
      if (h != r.end() && h->is_string()) applied.created_hashes.push_back(h->get<std::string>());
    }
  }
  TTRY(record_transition(facade, state, rec.hash, t, now));
  // Filed only after the audit is stored, under the same hash as the status; rollback needs both
  // entries.
  state.applied[rec.hash] = std::move(applied);
  return {};
}

Result<std::vector<Recommendation>> recommendations(const OrrinDbFacade& facade, std::optional<RecStatus> filter) {
  const TessorPersisted state = TTRY(load_persisted(facade));
  const auto records = TTRY(grains_of_type(facade, kRecommendationType, std::nullopt, {}));
  std::vector<Recommendation> out;
  for (const tessor::GrainRecord& r : records) {
    Recommendation rec = TTRY(Recommendation::from_fields(std::string(r.hash()), r.fields()));
    auto status = state.status_index.find(rec.hash);
    // With a Pending filter, records that have no status entry are therefore listed too.
    rec.status = status == state.status_index.end() ? RecStatus::Pending : status->second;
    if (!filter || rec.status == *filter) out.push_back(std::move(rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const Recommendation& a, const Recommendation& b) { return a.hash < b.hash; });
  return out;
}

// Does not look up the status in the state, as recommendations does; the transitions go by
// status_index instead.
Result<Recommendation> load_rec(const OrrinDbFacade& facade, std::string_view hash) {
  auto record = TTRY(grain(facade, hash));
  if (!record) return tessor::Err(ErrorKind::NotFound, std::string(hash));
  return Recommendation::from_fields(std::string(hash), record->fields());
}

Result<void> review(const OrrinDbFacade& facade, std::string_view hash, Decision decision, std::string_view actor,
                    Scopes scopes, std::string_view because, int64_t now) {
  // Taken here and not in review_locked, so that approve_and_apply can run review and application
  // under its own single hold.
  const EngineLockGuard engine_lock(facade);
  return review_locked(facade, hash, decision, actor, scopes, because, now);
}

Result<bool> apply(const OrrinDbFacade& facade, std::string_view hash, std::string_view actor, Scopes scopes,
                   std::string_view because, bool allow_destructive, int64_t now) {
  const EngineLockGuard engine_lock(facade);
  return apply_locked(facade, hash, actor, scopes, because, allow_destructive, now);
}

Result<bool> approve_and_apply(const OrrinDbFacade& facade, std::string_view hash, std::string_view actor,
                               Scopes scopes, std::string_view because, bool allow_destructive, int64_t now) {
  const EngineLockGuard engine_lock(facade);
  // Review's own checks come first, so a bad scope or reason is reported
  // as review reports it whatever the status.
  if (!scopes.admin && !scopes.review) return tessor::Err(ErrorKind::ScopeDenied, "review");
  // The trimmed-down check only has to fail early; review_locked and apply_locked each validate
  // the reason again and keep the result.
  TTRY(tessor::validate_because(because));
  const TessorPersisted state = TTRY(load_persisted(facade));
  auto status = state.status_index.find(std::string(hash));
  // A hash without an entry also goes to review_locked, which answers NotFound, and a status other
  // than Pending is refused there as an illegal move. Only an Approved one skips review.
  if (status == state.status_index.end() || status->second != RecStatus::Approved)
    TTRY(review_locked(facade, hash, Decision::Approve, actor, scopes, because, now));
  // Loads the state afresh, so it sees the approval that review_locked has just saved. If the
  // application then fails, that approval stays.
  return apply_locked(facade, hash, actor, scopes, because, allow_destructive, now);
}

Result<void> rollback(const OrrinDbFacade& facade, std::string_view hash, std::string_view actor, Scopes scopes,
                      std::string_view because, int64_t now) {
  const EngineLockGuard engine_lock(facade);
  if (!scopes.admin && !scopes.apply) return tessor::Err(ErrorKind::ScopeDenied, "apply");
  const std::string reason = TTRY(tessor::validate_because(because));
  TessorPersisted state = TTRY(load_persisted(facade));
  const RecStatus current = TTRY(status_of(state, hash));
  if (current != RecStatus::Applied) return illegal(fmt::format("{} -> rolled_back", as_str(current)));
  const std::string key(hash);
  auto applied = state.applied.find(key);
  if (applied == state.applied.end()) return tessor::Err(ErrorKind::NotFound, "no applied record for " + key);
  // The flag was copied from the recommendation when it was applied, so the record itself need not
  // be loaded again.
  if (!applied->second.rollbackable) return illegal("recommendation is non-rollbackable (FORGET has no inverse)");
  // The true or false of retract_created is dropped, so a grain already gone does not stop the
  // loop. With grains A, B and C and a failure at B, the status stays Applied; the next rollback
  // passes over A and goes on with B.
  for (const std::string& created : applied->second.created_hashes) TTRY(retract_created(facade, created));
  TTRY(record_transition(facade, state, key,
                         {.actor = actor, .because = reason, .from = RecStatus::Applied, .to = RecStatus::RolledBack},
                         now));
  // The applied entry stays in the state; the RolledBack status is what makes a second rollback
  // fail the check above.
  return save_persisted(facade, state);
}

}  // namespace orrindb_tessor
