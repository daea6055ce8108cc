// The catalogs a connection sees: its own copy of the main database's, and
// those of its temporary and attached databases; the one way a schema
// change reaches any of them; and the hook through which a running program
// prepares a nested statement.
#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/schema.h"
#include "quarn_core/schema_holders.h"

namespace quarn_core {

namespace {
std::atomic<NestedStatementPreparer> g_nested_preparer{nullptr};
}  // namespace

// The release store pairs with the acquire load in prepare_nested_statement, so a thread that sees
// the pointer also sees what the installing thread wrote before it.
void install_nested_statement_preparer(NestedStatementPreparer p) {
  g_nested_preparer.store(p, std::memory_order_release);
}

Result<std::unique_ptr<schema::InternalStatement>> prepare_nested_statement(const std::shared_ptr<Connection>& conn,
                                                                            std::string_view sql) {
  NestedStatementPreparer p = g_nested_preparer.load(std::memory_order_acquire);
  if (!p) return Err(TolveError::internal("nested statements are not available"));
  return p(conn, sql);
}

// Fills one slot, growing the list when needed: with 2 slots and db 4 the list becomes 5 long, and
// slots 2 and 3 stay without a catalog, which the lookups below take as no database. The slot gets
// no shared Database, so publish_database_schema passes it over.
void Connection::set_database(size_t db, std::string name, std::shared_ptr<storage::Pager> pager,
                              std::shared_ptr<schema::Schema> catalog, bool readonly) {
  std::unique_lock g(mu_);
  if (dbs_.size() <= db) dbs_.resize(db + 1);
  dbs_[db] = DbSlot{std::move(pager), nullptr, readonly, std::move(name), std::move(catalog)};
  slots_changed();
}

// Main and temp are named without a look at their slots, so temp has a name even before it has a
// catalog.
std::optional<std::string> Connection::get_database_name_by_index(size_t db) const {
  if (db == kMainDb) return "main";
  if (db == kTempDb) return "temp";
  std::shared_lock g(mu_);
  if (db >= dbs_.size() || !dbs_[db].schema) return std::nullopt;
  return dbs_[db].name;
}

std::optional<size_t> Connection::get_database_id_by_name(std::string_view name) const {
  using quarn_common::eq_ignore_ascii_case;
  if (eq_ignore_ascii_case(name, "main")) return kMainDb;
  if (eq_ignore_ascii_case(name, "temp")) return kTempDb;
  std::shared_lock g(mu_);
  // Starts past temp because the two fixed names were answered above and win over any alias
  // spelled like them. Among equal aliases the lowest index is found.
  for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
    if (dbs_[i].schema && eq_ignore_ascii_case(dbs_[i].name, name)) return i;
  }
  return std::nullopt;
}

bool Connection::has_temp_database() const {
  std::shared_lock g(mu_);
  return dbs_.size() > kTempDb && dbs_[kTempDb].schema != nullptr;
}

std::shared_ptr<schema::Schema> Connection::schema_of(size_t db) const {
  if (db == kMainDb) return catalog_->get();
  std::shared_lock g(mu_);
  if (db >= dbs_.size()) return nullptr;
  return dbs_[db].schema;
}

// Reads the catalog held by the shared Database, so a change still unpublished in this
// connection's slot does not show. Temp has no such Database and gets main's shared catalog.
std::shared_ptr<schema::Schema> Connection::clone_shared_schema(size_t db) const {
  if (db != kMainDb) {
    std::shared_lock g(mu_);
    if (db > kTempDb && db < dbs_.size() && dbs_[db].database) return dbs_[db].database->schema();
  }
  return db_ ? db_->schema() : nullptr;
}

std::shared_ptr<schema::Schema> Connection::cached_non_main_schema(size_t db) const {
  if (db == kMainDb) return nullptr;
  {
    std::shared_lock g(mu_);
    if (db < dbs_.size() && dbs_[db].schema) return dbs_[db].schema;
  }
  // A temporary database not yet created reads as an empty catalog, while schema_of gives null for
  // it and has_temp_database stays false.
  if (db != kTempDb || !db_) return nullptr;
  auto empty = empty_temp_schema();
  return empty ? *empty : nullptr;
}

void Connection::publish_database_schema(size_t db) {
  if (db <= kTempDb) return;
  std::shared_ptr<Database> target;
  std::shared_ptr<schema::Schema> copy;
  {
    std::shared_lock g(mu_);
    if (db >= dbs_.size() || !dbs_[db].database || !dbs_[db].schema) return;
    target = dbs_[db].database;
    copy = dbs_[db].schema;
  }
  // Compares pointers, not contents: a catalog is copied before it changes, so the same pointer
  // means there is nothing to publish. Both pointers were taken under mu_, which is free again
  // before the Database is called.
  if (target->schema() == copy) return;  // no working copy
  target->publish_schema(std::move(copy));
  schema_change_counter.fetch_add(1, std::memory_order_release);
}

bool Connection::install_schema(size_t db, std::shared_ptr<schema::Schema> s) {
  if (db == kMainDb) {
    catalog_->install(std::move(s));
    return true;
  }
  std::unique_lock g(mu_);
  // Only replaces a catalog that is there; a slot gets its first one through set_database.
  if (db >= dbs_.size() || !dbs_[db].schema) return false;
  dbs_[db].schema = std::move(s);
  return true;
}

Result<void> Connection::change_schema(size_t db, const std::function<Result<void>(schema::Schema&)>& change) {
  if (db == kMainDb) return catalog_->change(change);
  Result<void> outcome;
  {
    std::unique_lock g(mu_);
    std::shared_ptr<schema::Schema>* holder = nullptr;
    if (db < dbs_.size() && dbs_[db].schema) {
      holder = &dbs_[db].schema;
    } else if (db == kTempDb) {
      return Err(TolveError::internal("temp database should be initialized before schema mutation"));
    } else {
      return Err(TolveError::internal("Database ID should be valid"));
    }
    // Works on the holder itself, so that a catalog others still share is copied and the slot then
    // points to the copy; those who took the old pointer keep reading it unchanged.
    schema::Schema* s = schema::Schema::try_make_mut(*holder);
    if (!s) return Err(TolveError(TolveError::Kind::OutOfMemory));
    // Runs with mu_ held exclusively, so the callback must not call methods that lock mu_, such as
    // get_database_id_by_name with an alias; it would wait on its own thread.
    outcome = change(*s);
  }
  // Statements of this connection prepared against the old catalog of a
  // temporary or attached database prepare again; main's changes move the
  // catalog generation instead.
  schema_change_counter.fetch_add(1, std::memory_order_release);
  // The counter has moved even when the change failed, since a failed change may have altered part
  // of the catalog before it gave up.
  return outcome;
}

}  // namespace quarn_core
