// The transaction protocol of module tables: begin when a statement first
// writes a table in a transaction, commit or rollback when it ends.
#include "quarn_core/connection.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/virtual_table.h"

namespace quarn_core {

namespace {

namespace ffi = quarn_ext::types;

TolveError extension_error(std::string m) { return TolveError(TolveError::Kind::ExtensionError, std::move(m)); }

// Pragma and internal tables have no transactions to take part in.
Result<const VirtualTable::ModuleTable*> transactional(const VirtualTable& t) {
  // Both refusals come before anything is recorded, so vtab_txn_ holds only tables backed by a
  // module.
  if (std::holds_alternative<VirtualTable::Pragma>(t.implementation)) {
    return Err(extension_error("Pragma virtual tables do not support transactions"));
  }
  const auto* m = t.module_table();
  if (!m) return Err(extension_error("Internal virtual tables currently do not support transactions"));
  return m;
}

}  // namespace

// Enters a table into the current transaction once: a second write finds the same vtab_id in the
// list and returns without calling begin again.
Result<void> Connection::vtab_begin(const std::shared_ptr<const VirtualTable>& table) {
  if (!table) return Err(TolveError::internal("Could not find virtual table for VBegin"));
  const auto* m = QTRY(transactional(*table));
  std::lock_guard g(vtab_txn_mu_);
  for (const auto& t : vtab_txn_) {
    if (t->vtab_id == table->vtab_id) return {};
  }
  // The table is recorded before its begin hook runs, so a table whose begin failed is still in
  // the list when vtab_end_all comes to roll back.
  vtab_txn_.push_back(table);
  vtab_txn_any_.store(true, std::memory_order_release);
  const auto& module = *m->module->implementation;
  // The hook is optional; a module without one takes part with nothing to do here.
  if (module.begin && module.begin(m->table) != ffi::ResultCode::OK) return Err(extension_error("Begin failed"));
  return {};
}

// Takes the whole list under the lock and calls the hooks after letting go of it. The list is
// empty from then on, so a second call returns at once and the next transaction starts afresh.
Result<void> Connection::vtab_end_all(bool commit) {
  if (!vtab_txn_any_.load(std::memory_order_acquire)) return {};
  std::vector<std::shared_ptr<const VirtualTable>> entered;
  {
    std::lock_guard g(vtab_txn_mu_);
    entered.swap(vtab_txn_);
    vtab_txn_any_.store(false, std::memory_order_release);
  }
  for (const auto& t : entered) {
    const auto* m = QTRY(transactional(*t));
    const auto& module = *m->module->implementation;
    const auto end = commit ? module.commit : module.rollback;
    if (end && end(m->table) != ffi::ResultCode::OK) {
      return Err(extension_error(commit ? "Commit failed" : "Rollback failed"));
    }
  }
  return {};
}

Result<void> Connection::vtab_commit_all() { return vtab_end_all(true); }
Result<void> Connection::vtab_rollback_all() { return vtab_end_all(false); }

}  // namespace quarn_core
