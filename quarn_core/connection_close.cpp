// Ending a connection: close rolls back and, for the last connection of a
// writable file database, checkpoints the log into the database file; a
// drop without close only releases what could block other connections.
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

using namespace storage;

std::shared_ptr<Pager> Connection::pager() const {
  std::shared_lock g(mu_);
  return dbs_.empty() ? nullptr : dbs_[kMainDb].pager;
}

Connection::Connection() : catalog_(std::make_unique<schema::ConnectionSchema>(nullptr)) {}

std::shared_ptr<schema::Schema> Connection::schema() const { return catalog_->get(); }

void Connection::set_schema(std::shared_ptr<schema::Schema> s) { catalog_->install(std::move(s)); }

uint64_t Connection::catalog_generation() const { return catalog_->generation(); }

void Connection::maybe_update_schema() {
  if (!db_) return;
  const bool no_transaction = has_no_open_transaction_state();
  catalog_->maybe_update_schema(db_->published_schema(), no_transaction, has_mvcc.load(std::memory_order_acquire));
  if (!no_transaction || n_slots_.load(std::memory_order_acquire) <= kTempDb + 1) return;
  // Attached files are shared too: a newer catalog another connection
  // published is adopted. (A memory database's catalog is never published:
  // only this connection changes it.)
  bool adopted = false;
  {
    std::unique_lock g(mu_);
    for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
      if (!dbs_[i].database || !dbs_[i].schema) continue;
      auto published = dbs_[i].database->schema();
      if (published && published->schema_version > dbs_[i].schema->schema_version) {
        dbs_[i].schema = std::move(published);
        adopted = true;
      }
    }
  }
  if (adopted) schema_change_counter.fetch_add(1, std::memory_order_release);
}

TransactionState Connection::get_tx_state() const {
  return TransactionState::unpack(transaction_state_.load(std::memory_order_acquire)).value_or(TransactionState::none());
}

void Connection::set_tx_state(TransactionState s) { transaction_state_.store(s.pack(), std::memory_order_release); }

void Connection::mark_schema_changed() {
  uint8_t cur = transaction_state_.load(std::memory_order_acquire);
  while (cur == TransactionState::write(false).pack() &&
         !transaction_state_.compare_exchange_weak(cur, TransactionState::write(true).pack(), std::memory_order_acq_rel)) {
  }
}

SyncMode Connection::sync() const {
  const uint8_t v = sync_mode.load(std::memory_order_acquire);
  return v > 2 ? SyncMode::Full : static_cast<SyncMode>(v);
}

void Connection::schema_committed() {
  if (!db_) return;
  // Only a newer catalog replaces the published one: no connection adopts
  // an older committed schema than one already published.
  db_->update_schema_if_newer(schema());
  // Attached files are shared like main: other connections see the change.
  for (size_t i : attached_indexes()) publish_database_schema(i);
  temp_schema_committed();
}

void Connection::schema_rolled_back() {
  if (!db_) return;
  catalog_->install(db_->schema());
  {
    std::unique_lock g(mu_);
    for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
      if (dbs_[i].database && dbs_[i].schema) dbs_[i].schema = dbs_[i].database->schema();
    }
  }
  rollback_temp_schema();
}

void Connection::temp_schema_committed() {
  // Catalogs are copied before they change, so holding this one keeps it as
  // it is now.
  std::unique_lock g(mu_);
  if (dbs_.size() > kTempDb) committed_temp_schema_ = dbs_[kTempDb].schema;
}

void Connection::rollback_temp_schema() {
  std::unique_lock g(mu_);
  // A temporary catalog never committed goes back to empty.
  if (dbs_.size() > kTempDb && dbs_[kTempDb].schema && dbs_[kTempDb].schema != committed_temp_schema_) {
    if (committed_temp_schema_) {
      dbs_[kTempDb].schema = committed_temp_schema_;
    } else if (auto empty = empty_temp_schema()) {
      dbs_[kTempDb].schema = std::move(*empty);
    }
    schema_change_counter.fetch_add(1, std::memory_order_release);
  }
}

bool Connection::is_db_initialized() const { return db_ && db_->init_page1->is_empty(); }

void Connection::set_capture_data_changes_info(std::optional<CaptureDataChangesInfo> info) {
  {
    std::unique_lock g(mu_);
    cdc_ = std::move(info);
  }
  schema_change_counter.fetch_add(1, std::memory_order_release);
}

void Connection::capture_changed_in_transaction() {
  std::unique_lock g(mu_);
  if (!cdc_before_txn_) cdc_before_txn_ = cdc_;
  cdc_before_txn_any_.store(true, std::memory_order_release);
}

void Connection::capture_transaction_ended(bool rolled_back) {
  if (!cdc_before_txn_any_.load(std::memory_order_acquire)) return;
  std::optional<std::optional<CaptureDataChangesInfo>> before;
  {
    std::unique_lock g(mu_);
    before = std::move(cdc_before_txn_);
    cdc_before_txn_.reset();
    cdc_before_txn_any_.store(false, std::memory_order_release);
  }
  if (rolled_back && before) set_capture_data_changes_info(std::move(*before));
}

std::optional<CaptureDataChangesInfo> Connection::capture_data_changes_info() const {
  std::shared_lock g(mu_);
  return cdc_;
}

void Connection::set_data(std::string key, std::string value) {
  std::unique_lock g(mu_);
  data_[std::move(key)] = std::move(value);
}

std::optional<std::string> Connection::data(const std::string& key) const {
  std::shared_lock g(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

Result<void> Connection::close() {
  if (closed.exchange(true)) return {};
  // The spares go before the rollback and the checkpoint: they hold pages
  // of the last paths they walked.
  cursor_spares_.close();
  if (!db_) return {};
  auto main = pager();
  // The close goes on after a failed rollback (each rollback still releases
  // its locks); the first failure is what the caller hears of.
  Result<void> rolled_back;
  discard_view_changes();
  // A store transaction left open goes with the connection: its versions
  // would otherwise shadow rows for every later reader.
  rollback_mv_txs();
  if (!get_tx_state().is_none()) {
    if (main) rolled_back = main->rollback_tx(*this);
    std::vector<std::shared_ptr<Pager>> others;
    {
      std::shared_lock g(mu_);
      for (size_t i = 1; i < dbs_.size(); i++)
        if (dbs_[i].pager) others.push_back(dbs_[i].pager);
    }
    for (auto& p : others)
      if (auto r = p->rollback_tx(*this); !r && rolled_back) rolled_back = std::move(r);
    set_tx_state(TransactionState::none());
  }
  {
    std::unique_lock g(mu_);
    data_.clear();
  }
  const bool wants_checkpoint = !main || !main->wal() || main->wal()->should_checkpoint_on_close();
  if (db_->connection_count.fetch_sub(1) != 1) return rolled_back;
  if (!wants_checkpoint || db_->is_memory() || db_->is_readonly() || !main) return rolled_back;
  auto checkpointed = main->checkpoint_shutdown((checkpoint_setting.load() & 1) != 0, sync());
  if (!rolled_back) return rolled_back;
  return checkpointed;
}

void Connection::teardown_without_close() {
  std::vector<std::shared_ptr<Pager>> pagers;
  {
    std::shared_lock g(mu_);
    for (const auto& slot : dbs_)
      if (slot.pager) pagers.push_back(slot.pager);
  }
  for (auto& p : pagers) {
    const auto& wal = p->wal();
    if (!wal) continue;
    if (wal->holds_write_lock()) (void)wal->end_write_tx();
    if (wal->holds_read_lock()) wal->end_read_tx();
  }
  db_->connection_count.fetch_sub(1);
}

Connection::~Connection() {
  if (db_ && !closed.load()) teardown_without_close();
}

}  // namespace quarn_core
