#pragma once
// Auto-apply: during a pass, a newly stored recommendation is applied with
// no human decision when the host policy grants it and its proposal changes
// nothing of what is stored beyond letter case and surrounding blanks. It
// then moves pending -> applied with an audit of actor "policy:auto" and an
// applied record like any apply, so it can be measured and rolled back.
// The default policy grants nothing.
#include <cstdint>
#include <string_view>

#include "orrindb-cal/src/orrindb_facade.h"
#include "tessor/src/analyzer.h"
#include "tessor/src/config.h"
#include "tessor/src/policy.h"
#include "tessor/src/recommendation.h"

namespace orrindb_tessor {

// The gate, in order: a built-in origin (never the command analyzer or an
// LLM stage); not destructive; the first of `analyzers` with the
// recommendation's id is auto-apply eligible; the target parses and the
// policy grants its family, target class and severity; a CAL proposal that
// passes proposal_is_noop. Every failure, lookups included, only withholds
// the grant.
bool can_auto_apply(const tessor::AnalyzerList& analyzers, const tessor::Policy& policy,
                    const orrindb_cal::OrrinDbFacade& facade, const tessor::Recommendation& rec);

// Every non-blank line (trimmed, a final "\r" dropped) is the engine's own
// "SUPERSEDE {hash} WITH {type} {fields}" with a non-empty field object,
// whose target grain exists with no end of validity, and every field equals
// the target's: "namespace" its namespace, any other key an existing field;
// texts compared trimmed and lower-cased, other values as JSON values.
bool proposal_is_noop(const orrindb_cal::OrrinDbFacade& facade, std::string_view cal);

// Applies the recommendation for the policy and records it in `state` (in
// memory; the pass saves it). An error of the proposal or of the audit is
// returned; the proposal's effects stay in the store.
tessor::Result<void> auto_apply(const orrindb_cal::OrrinDbFacade& facade, tessor::TessorPersisted& state,
                                const tessor::Recommendation& rec, int64_t now_ms);

// The pass's step for one stored recommendation: the gate, then auto_apply.
// True when it was applied.
tessor::Result<bool> offer_auto_apply(const tessor::AnalyzerList& analyzers, const tessor::Policy& policy,
                                      const orrindb_cal::OrrinDbFacade& facade, tessor::TessorPersisted& state,
                                      const tessor::Recommendation& rec, int64_t now_ms);

}  // namespace orrindb_tessor
