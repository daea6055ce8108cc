/*
 * Copies the store's usage statistics into the engine's view. One short check under the lock
 * decides whether there is anything to report, then three reads fetch access, query and budget
 * numbers. No Telemetry pointer is carried from one hold of the lock to the next: each step asks
 * the store for it again. The first failure returns at once, so the caller never receives a
 * half-filled view.
 */
#include "orrindb-tessor/src/telemetry_read.h"

#include <vector>

#include "orrindb-store/src/store.h"
#include "orrindb-store/src/telemetry.h"
#include "orrindb-tessor/src/store_error.h"

namespace orrindb_tessor {

using orrindb_store::OrrinDB;
using orrindb_store::telemetry::Telemetry;
using orrindb_store::telemetry::TelemetryMode;

namespace {

// The telemetry database when one is open and recording.
Telemetry* recording(OrrinDB& s) {
  Telemetry* t = s.telemetry();
  // Mode off counts as no telemetry at all, so callers need to test only for null.
  return t != nullptr && t->mode() != TelemetryMode::Off ? t : nullptr;
}

// `read(telemetry)` after a flush, under one hold of the lock; `empty` when
// telemetry went away in the meantime.
template <class T, class F>
tessor::Result<T> flushed_read(const orrindb_cal::OrrinDbFacade& facade, F&& read) {
  return WTRY(facade.with_store("telemetry", [&](OrrinDB& s) -> orrindb_core::Result<T> {
    Telemetry* t = recording(s);
    // A value-initialised T is the empty answer: no rows for a list, zero counts for the budget.
    if (t == nullptr) return T{};
    // A failed flush fails the read, since the rows would lack the events still buffered.
    if (auto f = t->flush(s.runtime(), s.now_ms()); !f) return std::unexpected(std::move(f).error());
    return read(s, *t);
  }));
}

}  // namespace

tessor::Result<std::optional<tessor::TelemetryView>> telemetry(const orrindb_cal::OrrinDbFacade& facade,
                                                               std::optional<std::string_view> namespace_) {
  // This check separates "no telemetry", returned as nullopt, from telemetry that is on but has no
  // rows yet, returned as an empty view.
  const bool on = WTRY(facade.with_store(
      "telemetry", [](OrrinDB& s) -> orrindb_core::Result<bool> { return recording(s) != nullptr; }));
  if (!on) return std::nullopt;

  tessor::TelemetryView view;
  auto access = TTRY(flushed_read<std::vector<orrindb_store::telemetry::AccessStat>>(
      facade, [&](OrrinDB& s, Telemetry& t) { return t.access_stats(s.runtime(), namespace_); }));
  auto queries = TTRY(flushed_read<std::vector<orrindb_store::telemetry::QueryStat>>(
      facade, [&](OrrinDB& s, Telemetry& t) { return t.query_stats(s.runtime(), namespace_); }));
  auto budget = TTRY(flushed_read<orrindb_store::telemetry::BudgetCounts>(
      facade, [](OrrinDB& s, Telemetry& t) { return t.budget_stats(s.runtime()); }));

  view.access.reserve(access.size());
  // The rows are local copies by now, so their strings can be moved out, with no lock held.
  for (auto& a : access) view.access.push_back({std::move(a.hash), a.recall_count, a.last_ms});
  view.queries.reserve(queries.size());
  for (auto& q : queries)
    view.queries.push_back({std::move(q.sample), q.run_count, q.empty_count, q.sum_results, q.last_ms});
  view.budget_samples = budget.sample_count;
  view.budget_overflows = budget.overflow_count;
  return view;
}

}  // namespace orrindb_tessor
