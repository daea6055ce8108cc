#include "quarn_core/extension_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/connection_reparse.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/ext/extension_api.h"

namespace quarn_core {

namespace {

using EntryPoint = quarn_ext::types::ResultCode (*)(const quarn_ext::types::ExtensionApi*);

// Loaded libraries are never closed: functions they registered may outlive
// any one connection.
std::mutex& libraries_mutex() {
  static std::mutex m;
  return m;
}
std::vector<void*>& loaded_libraries() {
  static std::vector<void*> libs;
  return libs;
}

bool file_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

TolveError extension_error(std::string text) { return TolveError(TolveError::Kind::ExtensionError, std::move(text)); }

}  // namespace

Result<std::string> resolve_ext_path(std::string_view path) {
  std::string p(path);
  if (file_exists(p)) return p;
  const std::string with_suffix = p + ".so";
  if (file_exists(with_suffix)) return with_suffix;
  return Err(extension_error(fmt::format("Extension file not found: {}", path)));
}

Result<void> reparse_schema_after_extension_load(const std::shared_ptr<Connection>& conn) {
  if (conn->closed.load()) return Err(TolveError::internal("Connection closed"));
  auto pager = conn->pager();
  if (!pager) return {};
  // Outside a statement the re-read takes a read transaction of its own, so
  // that every row comes from one snapshot.
  const bool own_read = conn->has_no_open_transaction_state();
  if (own_read) {
    if (pager->wal()) QTRY_VOID(pager->begin_read_tx());
    conn->set_tx_state(TransactionState::read());
  }
  auto reread = reparse_schema(conn);
  if (own_read) {
    conn->set_tx_state(TransactionState::none());
    if (pager->wal()) pager->end_read_tx();
  }
  QTRY_VOID(reread);
  for (const auto& [name, table] : conn->schema()->tables) {
    const auto* vt = table.virtual_table();
    if (vt && !(*vt)->missing_module.empty())
      QWARN("Virtual table module not found: {}", (*vt)->missing_module);
  }
  return {};
}

Result<void> load_extension(const std::shared_ptr<Connection>& conn_ptr, std::string_view path) {
  Connection& conn = *conn_ptr;
  const std::string resolved = QTRY(resolve_ext_path(path));
  void* lib = ::dlopen(resolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Err(extension_error(why ? why : "cannot open the library"));
  }
  ::dlerror();
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(lib, "register_extension"));
  if (!entry) {
    const char* why = ::dlerror();
    std::string text = why ? why : "register_extension not found";
    ::dlclose(lib);
    return Err(extension_error(std::move(text)));
  }
  auto rc = quarn_ext::types::ResultCode::OK;
  {
    std::unique_lock g(conn.syms_lock);
    quarn_ext::types::ExtensionCtx ctx{&conn.syms.write(), nullptr, &conn.schema_change_counter};
    const quarn_ext::types::ExtensionApi api = ext::make_extension_api(&ctx);
    rc = entry(&api);
  }
  {
    // Kept even when registration failed: what it registered before the
    // failure calls into the library, and closing it would leave those
    // entries pointing at unmapped code.
    std::lock_guard g(libraries_mutex());
    loaded_libraries().push_back(lib);
  }
  if (rc != quarn_ext::types::ResultCode::OK) return Err(extension_error("Extension registration failed"));
  // A file whose first page was never written has no schema to read.
  if (!conn.is_db_initialized()) return {};
  return reparse_schema_after_extension_load(conn_ptr);
}

}  // namespace quarn_core
