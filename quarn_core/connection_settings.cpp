// The connection's page-encryption and new-database page-size setters.
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/log.h"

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
  page_size.store(ps.stored);
  auto p = pager();
  if (p) QTRY_VOID(p->set_initial_page_size(ps));
  schema_change_counter.fetch_add(1);
  return {};
}

}  // namespace quarn_core
