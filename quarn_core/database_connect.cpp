// Making connections: each has its own pager over the database file, a
// reference to the published schema, a copy of the built-in symbols and the
// header's default cache size.
#include <algorithm>

#include "quarn_core/builtin_symbols.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

using namespace storage;

Result<std::shared_ptr<Connection>> Database::connect() { return _connect(false, nullptr, std::nullopt); }

Result<std::shared_ptr<Connection>> Database::connect_with_encryption(std::optional<EncryptionKey> key) {
  return _connect(false, nullptr, std::move(key));
}

Result<std::shared_ptr<Connection>> Database::_connect(bool mvcc_bootstrap, std::shared_ptr<Pager> pager,
                                                       std::optional<EncryptionKey> key) {
  // The database's open made the engine's table already; without it no open
  // succeeds.
  const auto& engine = engine_builtin_symbols();
  if (!engine) return Err(TolveError(TolveError::Kind::ExtensionError, engine.error()));
  if (!pager) {
    auto made = _init(key);
    if (!made) return Err(made.error());  // `key` wipes itself as it goes
    pager = std::move(*made);
  }
  int32_t cache_size = -2000;
  // A new, empty file has no header yet: its connections start with the
  // default.
  if (auto p1 = io::block_on(*pager->io(), [&] { return pager->read_header_page(); })) {
    const auto h = HeaderRef(*p1).borrow();
    pager->set_cached_schema_cookie(h.schema_cookie());
    if (int32_t v = h.default_page_cache_size().value; v != 0) cache_size = v;
  }
  return _connect_with_pager_and_default_cache_size(mvcc_bootstrap, std::move(pager), std::move(key), cache_size,
                                                    *engine);
}

std::shared_ptr<Connection> Database::_connect_with_pager_and_default_cache_size(
    bool mvcc_bootstrap, std::shared_ptr<Pager> pager, std::optional<EncryptionKey> key, int32_t default_cache_size,
    const std::shared_ptr<const ext::SymbolTable>& engine_symbols) {
  auto conn = std::make_shared<Connection>();
  conn->db_ = shared_from_this();
  conn->set_schema(schema());
  conn->encryption_key_ = std::move(key);
  const uint32_t ps = pager->page_size();
  conn->page_size.store(static_cast<uint16_t>(ps == 65536 ? 1 : ps));
  conn->cache_size.store(default_cache_size);
  // The stored default cache size is the connection's until PRAGMA
  // cache_size says otherwise.
  const int64_t cache_pages = storage::cache_size_in_pages(default_cache_size, ps ? ps : 4096);
  (void)pager->change_page_cache_size(static_cast<size_t>(std::max(cache_pages, storage::kMinPageCacheSize)));
  conn->cipher_mode.store(static_cast<uint8_t>(encryption_cipher_mode.get()));
  conn->is_mvcc_bootstrap_connection.store(mvcc_bootstrap);
  // What the multi-version mode refuses (virtual tables, index methods,
  // clearing trees) is refused on every connection of a database in it.
  conn->has_mvcc.store(mv_store() != nullptr);
  conn->set_database_identity(this);
  conn->set_pager(Connection::kMainDb, std::move(pager), is_readonly());
  connection_count.fetch_add(1);
  {
    std::shared_lock g(builtin_syms_lock);
    auto shared = builtin_syms_shared.get(engine_symbols, builtin_syms);
    std::unique_lock c(conn->syms_lock);
    conn->syms.reset(std::move(shared));
  }
  return conn;
}

}  // namespace quarn_core
