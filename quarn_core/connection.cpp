/*
 * Keeps a connection's pager slots, busy and progress handlers, custom collations and trigger
 * lists. The slots, the progress handler and the trigger lists share mu_, while collations and the
 * busy handler have locks of their own. Changing a collation or the busy handler also advances
 * schema_change_counter, which makes statements prepared earlier prepare again.
 */
#include "quarn_core/connection.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarn_core {

void Connection::set_pager(size_t db, std::shared_ptr<storage::Pager> pager, bool readonly) {
  std::unique_lock g(mu_);
  // Growing may leave gaps: with one slot present, db 3 makes four, and slots 1 and 2 have no
  // pager until they are set.
  if (dbs_.size() <= db) dbs_.resize(db + 1);
  // Replaces the whole slot, so a name, catalog or shared database held there before is dropped
  // too.
  dbs_[db] = DbSlot{std::move(pager), nullptr, readonly, {}, nullptr};
  slots_changed();
}

Result<std::shared_ptr<storage::Pager>> Connection::get_pager_from_database_index(size_t db) const {
  std::shared_lock g(mu_);
  // A gap slot without a pager fails just like an index past the end.
  if (db >= dbs_.size() || !dbs_[db].pager) {
    return Err(TolveError::internal(fmt::format("database with index {} does not exist", db)));
  }
  return dbs_[db].pager;
}

bool Connection::has_encryption_key() const {
  std::shared_lock g(mu_);
  return encryption_key_.has_value();
}

bool Connection::is_readonly(size_t db) const {
  std::shared_lock g(mu_);
  // An index that names no slot counts as writable.
  return db < dbs_.size() && dbs_[db].readonly;
}

void Connection::set_busy_timeout(uint64_t secs, uint32_t nanos) { set_busy_handler(BusyHandler::timeout(secs, nanos)); }

void Connection::set_busy_handler(BusyHandler h) {
  {
    std::unique_lock g(busy_handler_lock_);
    // Swapping leaves the former handler in h, which is destroyed after the lock is released.
    std::swap(busy_handler_, h);
  }
  schema_change_counter.fetch_add(1);
}

void Connection::set_progress_handler(uint64_t period, std::function<bool()> handler) {
  std::unique_lock g(mu_);
  progress_handler_ = std::move(handler);
  // A period of 0 turns the check off, so clearing the handler also spares running programs the
  // lock.
  progress_period_.store(progress_handler_ ? period : 0);
}

bool Connection::should_interrupt_for_progress(uint64_t instruction_count) const {
  const uint64_t period = progress_period_.load(std::memory_order_relaxed);
  // With a period of 1000, counts 0, 1000 and 2000 ask the handler and 1500 returns here, before
  // any lock is taken.
  if (period == 0 || instruction_count % period != 0) return false;
  std::shared_lock g(mu_);
  // Tested again because the handler may have been cleared since the period was read. It runs
  // under the shared lock, so a replacement from another thread waits for it to return.
  return progress_handler_ && progress_handler_();
}

uint32_t Connection::register_external_collation(std::string name, CollationFunction f) {
  // Must come before name is moved into the collation below.
  const CollationSeq seq = CollationSeq::register_custom(name);
  auto coll = std::make_shared<functions::ExternalCollation>(functions::ExternalCollation{std::move(name), std::move(f)});
  {
    std::unique_lock g(syms_lock);
    syms.write().external_collations[seq.id] = std::move(coll);
  }
  // Statements compiled before must not keep the old comparison.
  schema_change_counter.fetch_add(1);
  return seq.id;
}

void Connection::unregister_external_collation(std::string_view name) {
  auto seq = CollationSeq::known_custom(name);
  if (!seq) return;
  size_t erased = 0;
  {
    std::unique_lock g(syms_lock);
    // Looks through the read-only view first, so write() is called only when there is an entry to
    // erase.
    if (syms->external_collations.contains(seq->id)) erased = syms.write().external_collations.erase(seq->id);
  }
  if (erased) schema_change_counter.fetch_add(1);
}

// Built-in kinds are not looked up here and end in the error as well.
Result<std::shared_ptr<const CollationFunction>> Connection::get_external_collation(CollationSeq c) const {
  if (c.kind == CollationSeq::Kind::Custom) {
    std::shared_lock g(syms_lock);
    if (auto it = syms->external_collations.find(c.id); it != syms->external_collations.end() && it->second) {
      // Shares the registration's lifetime: the comparison stays valid while
      // a running statement holds it, even if the host unregisters it.
      return std::shared_ptr<const CollationFunction>(it->second, &it->second->compare);
    }
  }
  // Named as the host registered it; an id no name was ever given stays a
  // number.
  std::string shown = c.debug();
  if (c.kind == CollationSeq::Kind::Custom) {
    std::string name = c.name();
    // A name equal to the generated form, such as "collation_12" for id 12, is taken as no real
    // name, and the debug text stays.
    if (name != "collation_" + std::to_string(c.id)) shown = std::move(name);
  }
  return Err(TolveError::parse(fmt::format("no such collation sequence: {}", shown)));
}

void Connection::start_trigger_execution(std::shared_ptr<const Trigger> t) {
  std::unique_lock g(mu_);
  // The shared pointer keeps the trigger alive while it runs, even if the catalog drops it.
  executing_triggers_.push_back(std::move(t));
}

void Connection::end_trigger_execution() {
  std::unique_lock g(mu_);
  if (!executing_triggers_.empty()) executing_triggers_.pop_back();
}

bool Connection::trigger_is_compiling(const Trigger* t) const {
  std::shared_lock g(mu_);
  return std::find(compiling_triggers_.begin(), compiling_triggers_.end(), t) != compiling_triggers_.end();
}

void Connection::start_trigger_compilation(const Trigger* t) {
  std::unique_lock g(mu_);
  // Held by address without ownership. Starting the same trigger twice adds two entries, and each
  // end call removes one, so calls must be paired.
  compiling_triggers_.push_back(t);
}

void Connection::end_trigger_compilation(const Trigger* t) {
  std::unique_lock g(mu_);
  auto it = std::find(compiling_triggers_.begin(), compiling_triggers_.end(), t);
  if (it != compiling_triggers_.end()) compiling_triggers_.erase(it);
}

size_t Connection::executing_trigger_count() const {
  std::shared_lock g(mu_);
  return executing_triggers_.size();
}

}  // namespace quarn_core
