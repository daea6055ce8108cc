#pragma once
// The life cycle of stored recommendations: listing them with their status,
// review (approve or reject), apply, and rollback.
//
//   (stored by a pass) -> pending
//   pending  -> approved     review, approve (never by the recommendation's creator)
//   pending  -> rejected     review, reject (starts or lengthens the key's cooldown)
//   pending  -> applied      auto-apply inside a pass (auto_apply.h)
//   approved -> applied      apply
//   applied  -> rolled_back  rollback (forgets the grains the proposal created)
//
// Every transition checks the caller's scopes and the reason before it
// changes anything, writes one audit grain chained to the previous one
// through "derived_from", and saves the engine state. Any other move is
// TES-E020.
//
// Locking: each operation holds the memory's engine lock (engine_lock.h)
// from the load of the state to its store, so two reviewers, or a reviewer
// and a pass, never overwrite each other's change. The store lock is taken
// per store call underneath.
//
// What a failure leaves: a refusal found before the audit is stored writes
// nothing. Effects already in the store stay there (the lines of a proposal
// that ran before a failing one, the grains a failed rollback already
// forgot), while the state is not saved: the status stays where it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/config.h"
#include "tessor/src/error.h"
#include "tessor/src/recommendation.h"

namespace orrindb_tessor {

// The scopes a caller holds; review needs review or admin, apply and
// rollback need apply or admin.
struct Scopes {
  bool review = false;
  bool apply = false;
  bool admin = false;
};

enum class Decision : uint8_t { Approve, Reject };

// The stored recommendations whose status equals `filter` (all without
// one), each with its status (pending when the state has none), ascending by
// hash. One record that does not decode fails the whole listing (TES-E012).
tessor::Result<std::vector<tessor::Recommendation>> recommendations(const orrindb_cal::OrrinDbFacade& facade,
                                                                    std::optional<tessor::RecStatus> filter);

// The recommendation stored under `hash`; TES-E040 with the hash when the
// memory holds no such grain.
tessor::Result<tessor::Recommendation> load_rec(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash);

// pending -> approved or rejected.
tessor::Result<void> review(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash, Decision decision,
                            std::string_view actor, Scopes scopes, std::string_view because, int64_t now_ms);

// approved -> applied; runs a CAL proposal and records the grains it
// created. Returns the recommendation's rollbackable flag.
tessor::Result<bool> apply(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash, std::string_view actor,
                           Scopes scopes, std::string_view because, bool allow_destructive, int64_t now_ms);

// Review with approve, then apply, under one hold of the engine lock. A
// recommendation already approved (left so by an application that failed,
// say at the destructive gate) goes straight to the application, so that
// the retry the gate asks for can succeed.
tessor::Result<bool> approve_and_apply(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash,
                                       std::string_view actor, Scopes scopes, std::string_view because,
                                       bool allow_destructive, int64_t now_ms);

// applied -> rolled_back: forgets the created grains in order. One already
// gone (forgotten since, or by a rollback interrupted before) counts as
// forgotten, so an interrupted rollback can be finished.
tessor::Result<void> rollback(const orrindb_cal::OrrinDbFacade& facade, std::string_view hash, std::string_view actor,
                              Scopes scopes, std::string_view because, int64_t now_ms);

// The steps every transition shares; auto-apply (auto_apply.h) uses them
// too. They change `state` in memory only: the caller saves it.

struct Transition {
  std::string_view actor;
  std::string_view because;
  tessor::ObserverType observer = tessor::ObserverType::Human;
  tessor::RecStatus from = tessor::RecStatus::Pending;
  tessor::RecStatus to = tessor::RecStatus::Pending;
};

// Stores the audit of one transition, chained to the hash's audit head, and
// points the head and the status at it.
tessor::Result<void> record_transition(const orrindb_cal::OrrinDbFacade& facade, tessor::TessorPersisted& state,
                                       const std::string& hash, const Transition& t, int64_t now_ms);

// Runs a CAL proposal through execute_cal and records the application: the
// applied record with the created hashes, the audit of `t`, the status
// applied. Edit and data proposals run nothing and create nothing.
tessor::Result<void> apply_and_record(const orrindb_cal::OrrinDbFacade& facade, tessor::TessorPersisted& state,
                                      const tessor::Recommendation& rec, const Transition& t, int64_t now_ms);

}  // namespace orrindb_tessor
