// Ending a connection's transaction from outside a commit: the rollback
// paths of ROLLBACK, of a failed statement and of a refused COMMIT, and the
// named savepoint frames that SAVEPOINT, RELEASE and ROLLBACK TO keep.
#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/schema.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

using namespace storage;

// Copies the pager of each slot from kTempDb up, paired with its slot index, while mu_ is held
// shared. Callers work on the copies afterwards, so slow pager calls run without the lock and a
// slot replaced meanwhile cannot free a pager in use. The atomic slot count lets a connection with
// only its main database skip the lock.
std::vector<std::pair<size_t, std::shared_ptr<Pager>>> Connection::non_main_pagers() const {
  std::vector<std::pair<size_t, std::shared_ptr<Pager>>> out;
  if (n_slots_.load(std::memory_order_acquire) <= kTempDb) return out;
  std::shared_lock g(mu_);
  for (size_t i = kTempDb; i < dbs_.size(); ++i)
    if (dbs_[i].pager) out.emplace_back(i, dbs_[i].pager);
  return out;
}

void Connection::rollback_attached_wal_txns() {
  auto pagers = non_main_pagers();
  if (pagers.empty()) return;
  // The attached databases' working catalogs go back to what their files
  // published; statements prepared against them prepare again.
  {
    // The pagers were collected before this lock is taken, because non_main_pagers locks the same
    // mutex.
    std::unique_lock g(mu_);
    // The temp slot is passed over here although its pager is rolled back below; only slots above
    // it take their catalog from their Database.
    for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
      if (dbs_[i].database && dbs_[i].schema) dbs_[i].schema = dbs_[i].database->schema();
    }
  }
  schema_change_counter.fetch_add(1);
  for (auto& [db, pager] : pagers) {
    // A failure is logged and the loop goes on, so one database that cannot roll back does not
    // keep the next ones from trying.
    if (auto r = pager->rollback_attached(); !r) {
      QERROR("rollback of database {} failed: {}", db, r.error().to_string());
    }
  }
}

// Resets the pending commit state of each materialized view named in view_tx_states, each under
// its own mutex. A name the catalog no longer holds is skipped, and the names are cleared even
// when there is no catalog at all.
void Connection::discard_view_changes() {
  if (view_tx_states.empty()) return;
  if (auto s = schema()) {
    for (const auto& name : view_tx_states.names()) {
      auto guarded = s->get_materialized_view(name);
      if (!guarded) continue;
      std::lock_guard g(guarded->mu);
      if (guarded->view) guarded->view->reset_commit();
    }
  }
  view_tx_states.clear();
}

// Returns nothing: failures of the module tables or the main pager are logged and the later steps
// still run, so the connection leaves its transaction either way.
void Connection::rollback_current_txn_state(Pager& main) {
  discard_view_changes();
  if (auto r = vtab_rollback_all(); !r) QERROR("virtual table rollback failed: {}", r.error().to_string());
  rollback_mv_txs();
  // Another statement still reads (the one rolling back is counted too):
  // the write goes, the read transaction it grew from stays with that
  // reader, which goes on in the view it began in.
  const bool keep_read = main.wal() && !has_mvcc.load(std::memory_order_acquire) &&
                         n_active_statements.load(std::memory_order_acquire) > 1;
  // The flag is up only around rollback_tx and must come down again right after it, or a later
  // transaction end would keep its read lock too.
  if (keep_read) main.wal()->set_read_kept_past_commit(true);
  if (auto r = main.rollback_tx(*this); !r) QERROR("rollback failed: {}", r.error().to_string());
  if (keep_read) main.wal()->set_read_kept_past_commit(false);
  auto_commit.store(true);
  rollback_attached_wal_txns();
  // Wanting to keep the read is not enough: the state becomes read only if the WAL still holds the
  // read lock after the rollback.
  set_tx_state(keep_read && main.wal()->holds_read_lock() ? TransactionState::read() : TransactionState::none());
  abandoned_write_statement.store(false);
  capture_transaction_ended(true);
}

void Connection::rollback_manual_txn_cleanup(Pager& main) {
  // The locks are asked for as well as the state, since a WAL lock can be held while the
  // transaction state says none; that case needs the full rollback too.
  const bool holds_main_lock = main.wal() && (main.wal()->holds_read_lock() || main.wal()->holds_write_lock());
  if (!get_tx_state().is_none() || holds_main_lock || has_any_mv_tx()) {
    rollback_current_txn_state(main);
  } else {
    rollback_attached_wal_txns();
    set_tx_state(TransactionState::none());
    auto_commit.store(true);
  }
  abandoned_write_statement.store(false);
  cdc_txn_id.store(-1);
  clear_named_savepoints();
  deferred_fk_violations.store(0);
}

void Connection::push_named_savepoint(NamedSavepointFrame f) {
  std::unique_lock g(savepoints_mu_);
  savepoint_frames_.push_back(std::move(f));
  savepoint_frames_changed();
}

bool Connection::has_named_savepoints() const { return savepoint_frames_any_.load(std::memory_order_acquire); }

std::vector<NamedSavepointFrame> Connection::named_savepoints() const {
  std::shared_lock g(savepoints_mu_);
  return savepoint_frames_;
}

// Searches from the newest frame back, so with duplicate names the innermost one is meant. With
// frames a, b, a, releasing a drops only the last; releasing b drops b and the a after it. An
// unknown name changes nothing.
void Connection::release_named_savepoint_frame(const std::string& name) {
  std::unique_lock g(savepoints_mu_);
  for (size_t i = savepoint_frames_.size(); i-- > 0;) {
    if (savepoint_frames_[i].name != name) continue;
    // Releasing the savepoint that opened the transaction amounts to a commit, so its frame and
    // those nested in it are not dropped here.
    if (i == 0 && savepoint_frames_[0].starts_transaction) return;
    savepoint_frames_.erase(savepoint_frames_.begin() + static_cast<std::ptrdiff_t>(i), savepoint_frames_.end());
    savepoint_frames_changed();
    return;
  }
}

// Unlike a release, the named frame stays and only later ones go: with a, b, c, rolling back to b
// leaves a, b. The frame comes back as a copy, usable after the lock is dropped, and nullopt means
// no such name.
std::optional<NamedSavepointFrame> Connection::rollback_to_named_savepoint_frame(const std::string& name) {
  std::unique_lock g(savepoints_mu_);
  for (size_t i = savepoint_frames_.size(); i-- > 0;) {
    if (savepoint_frames_[i].name != name) continue;
    savepoint_frames_.erase(savepoint_frames_.begin() + static_cast<std::ptrdiff_t>(i) + 1, savepoint_frames_.end());
    return savepoint_frames_[i];
  }
  return std::nullopt;
}

void Connection::clear_named_savepoints() {
  if (!savepoint_frames_any_.load(std::memory_order_acquire)) return;
  std::unique_lock g(savepoints_mu_);
  savepoint_frames_.clear();
  savepoint_frames_changed();
}

std::vector<std::pair<size_t, std::shared_ptr<schema::Schema>>> Connection::other_schemas() const {
  std::vector<std::pair<size_t, std::shared_ptr<schema::Schema>>> out;
  std::shared_lock g(mu_);
  for (size_t i = kTempDb; i < dbs_.size(); ++i)
    if (dbs_[i].schema) out.emplace_back(i, dbs_[i].schema);
  return out;
}

// Puts back the catalogs saved in the frame. A slot the frame knows gets its saved catalog, unless
// it is the very same object; a temp database made after the savepoint gets an empty catalog; any
// other slot missing from the frame keeps what it has.
Result<void> Connection::restore_savepoint_catalogs(const NamedSavepointFrame& frame) {
  set_schema(frame.schema);
  for (const auto& [db, now] : other_schemas()) {
    auto then = std::find_if(frame.other_schemas.begin(), frame.other_schemas.end(),
                             [db = db](const auto& e) { return e.first == db; });
    if (then != frame.other_schemas.end()) {
      if (then->second != now) install_schema(db, then->second);
    } else if (db == kTempDb) {
      install_schema(db, QTRY(empty_temp_schema()));
    }
  }
  schema_change_counter.fetch_add(1);
  return {};
}

}  // namespace quarn_core
