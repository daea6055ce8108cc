/*
 * Builds and frees the records through which extension code reaches SQL on a connection. Each
 * record pairs a heap-allocated weak handle with the prepare and execute functions installed at
 * that moment, so a later install does not change existing records.
 */
#include "quarn_core/extension_conn.h"

#include <atomic>
#include <new>

namespace quarn_core {

namespace {

namespace ffi = quarn_ext::types;

std::atomic<ExtensionPrepare> g_prepare{nullptr};
std::atomic<ExtensionExecute> g_execute{nullptr};

// Until the statement layer installs the real ones: no SQL to run.
ffi::Stmt* no_prepare(ffi::Conn*, const char*) { return nullptr; }
ffi::ResultCode no_execute(ffi::Conn*, const char*, ffi::Value*, int32_t, int64_t*) { return ffi::ResultCode::Error; }

}  // namespace

void install_extension_sql_access(ExtensionPrepare prepare, ExtensionExecute execute) {
  g_prepare.store(prepare);
  g_execute.store(execute);
}

ffi::Conn* new_extension_conn(const std::shared_ptr<Connection>& conn) {
  // Weak, so that a record does not keep its connection alive. The nothrow forms turn a failed
  // allocation into null instead of an exception.
  auto* handle = new (std::nothrow) std::weak_ptr<Connection>(conn);
  if (!handle) return nullptr;
  auto* c = new (std::nothrow) ffi::Conn;
  if (!c) {
    delete handle;
    return nullptr;
  }
  ExtensionPrepare prepare = g_prepare.load();
  ExtensionExecute execute = g_execute.load();
  *c = ffi::Conn{handle, prepare ? prepare : no_prepare, execute ? execute : no_execute};
  return c;
}

void free_extension_conn(ffi::Conn* c) {
  if (!c) return;
  // The handle is freed as the exact type new_extension_conn allocated, so only records made there
  // belong here.
  delete static_cast<std::weak_ptr<Connection>*>(c->ctx);
  delete c;
}

std::shared_ptr<Connection> connection_of_handle(void* ctx) {
  if (!ctx) return nullptr;
  // The caller gets a strong reference, which keeps the connection alive while it is in use.
  return static_cast<std::weak_ptr<Connection>*>(ctx)->lock();
}

}  // namespace quarn_core
