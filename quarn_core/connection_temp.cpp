// The temporary database of a connection: made the first time a statement
// needs it, private to the connection, and its catalog follows the
// connection's commits and rollbacks.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/connection_attach.h"
#include "quarn_core/database.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/schema.h"

namespace quarn_core {

Result<std::shared_ptr<schema::Schema>> Connection::empty_temp_schema() const {
  auto s = schema::Schema::with_options(db_->opts.enable_custom_types != 0);
  if (!s) return Err(TolveError::internal("built-in type definitions are malformed"));
  auto out = std::make_shared<schema::Schema>(std::move(*s));
  out->generated_columns_enabled = db_->opts.enable_generated_columns != 0;
  return out;
}

Result<void> Connection::ensure_temp_database() {
  if (has_temp_database()) return {};
  const uint8_t mode = temp_store.load();
  if (mode > 2) return Err(TolveError::internal(fmt::format("Invalid TempStore discriminant: {}", mode)));
  const DatabaseOptions opts = options_beside_main(db_->opts);
  // An encrypted database keeps its TEMP tables off the disk: they would be
  // written there in the clear.
  const bool in_memory = mode == 2 || db_->opts.enable_encryption;
  std::shared_ptr<io::TempDir> dir;
  std::shared_ptr<io::IO> backend;
  std::string path = ":memory:";
  if (in_memory) {
    backend = std::make_shared<io::MemoryIO>();
  } else {
    dir = std::make_shared<io::TempDir>(QTRY(io::TempDir::create()));
    path = dir->path() + "/quarndb-temp.db";
    if (!io::is_valid_utf8(path)) return Err(TolveError::internal("temp db path is not valid UTF-8"));
    backend = Database::io_for_path(path);
  }
  auto database = QTRY(Database::open_file_with_flags(backend, path, OpenFlags::Create(), opts, std::nullopt));
  auto pager = QTRY(database->_init(std::nullopt));
  QTRY_VOID(pager->set_initial_page_size(page_size_for_new_database(page_size.load())));
  auto catalog = QTRY(empty_temp_schema());
  std::unique_lock g(mu_);
  if (dbs_.size() > kTempDb && dbs_[kTempDb].schema) return {};  // another caller made it first
  if (dbs_.size() <= kTempDb) dbs_.resize(kTempDb + 1);
  dbs_[kTempDb] = DbSlot{std::move(pager), std::move(database), false, "temp", std::move(catalog)};
  slots_changed();
  temp_dir_ = std::move(dir);
  return {};
}

void Connection::set_temp_store(uint8_t mode) {
  if (temp_store.load() == mode) return;
  DbSlot old;
  std::shared_ptr<io::TempDir> dir;
  {
    std::unique_lock g(mu_);
    if (dbs_.size() > kTempDb) std::swap(old, dbs_[kTempDb]);
    std::swap(dir, temp_dir_);
    committed_temp_schema_.reset();
  }
  if (old.pager) (void)old.pager->rollback_attached();
  old = DbSlot{};
  dir.reset();  // the file goes with its directory
  temp_store.store(mode);
  schema_change_counter.fetch_add(1, std::memory_order_release);
}

}  // namespace quarn_core
