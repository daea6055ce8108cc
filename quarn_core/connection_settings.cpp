// The connection's page-encryption and new-database page-size setters.
#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

namespace {

// A key or cipher can only be chosen before the pages are encrypted: a
// second change would leave pages written under two keys.
Result<void> ensure_can_change_encryption_settings(const Connection& c) {
  auto pager = c.pager();
  if (pager && pager->io_context().kind() == storage::IOContext::Kind::Encryption) {
    return Err(TolveError::invalid_argument("cannot reset encryption attributes if already set in the session"));
  }
  return {};
}

}  // namespace

Result<void> Connection::set_encryption_cipher(storage::CipherMode mode) {
  QTRACE("setting encryption cipher for connection");
  QTRY_VOID(ensure_can_change_encryption_settings(*this));
  cipher_mode.store(static_cast<uint8_t>(mode));
  schema_change_counter.fetch_add(1);
  return set_encryption_context();
}

Result<void> Connection::set_encryption_key(storage::EncryptionKey key) {
  QTRACE("setting encryption key for connection");
  // A refused key is wiped by its destructor on the way out.
  QTRY_VOID(ensure_can_change_encryption_settings(*this));
  {
    std::unique_lock g(mu_);
    encryption_key_ = std::move(key);
  }
  schema_change_counter.fetch_add(1);
  return set_encryption_context();
}

Result<void> Connection::set_encryption_context() {
  std::shared_lock g(mu_);
  if (!encryption_key_) return {};
  const auto mode = static_cast<storage::CipherMode>(cipher_mode.load());
  if (mode == storage::CipherMode::None) return {};
  QTRACE("setting encryption ctx for connection");
  if (dbs_.empty() || !dbs_[kMainDb].pager) return Err(TolveError::internal("the connection has no main database"));
  return dbs_[kMainDb].pager->set_encryption_context(mode, *encryption_key_);
}

Result<void> Connection::reset_page_size(uint32_t size) {
  if (is_db_initialized() || !storage::PageSize::is_valid(size)) return {};
  const auto ps = storage::PageSize::from_size(size);
  // A size refused is not remembered either.
  auto p = pager();
  if (p) {
    // An encrypted page gives up the cipher's bytes at its end; what is left
    // must hold the usable bytes sqlite3 requires of a B-tree page.
    const storage::IOContext ctx = p->io_context();
    if (ctx.kind() == storage::IOContext::Kind::Encryption) {
      const auto& enc = *ctx.encryption_context();
      if (size < enc.reserved_bytes() + storage::kMinUsablePageSize)
        return Err(TolveError::invalid_argument(
            fmt::format("page size {} leaves too little room for the {}-byte reserve of cipher {}", size,
                        enc.reserved_bytes(), storage::cipher_mode_name(enc.cipher_mode()))));
    }
    QTRY_VOID(p->set_initial_page_size(ps));
  }
  page_size.store(ps.stored);
  schema_change_counter.fetch_add(1);
  return {};
}

}  // namespace quarn_core
