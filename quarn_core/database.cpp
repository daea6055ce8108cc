/*
 * Carries the state that connections to one open database share: the published schema, a digest of
 * the encryption key, the file's canonical path and the making of log handles. Schema calls are
 * passed on to the published-schema object, and those ending in "locked" rely on a guard the
 * caller already holds. The digest covers the cipher as well as the key, so the cipher mode must
 * be set before remember_key runs, and same_encryption compares against what that call stored.
 */
#include "quarn_core/database.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "quarn_core/database_shared_wal.h"
#include "quarn_core/mvcc/database/durable_storage.h"
#include "quarn_core/schema.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_coordination.h"
#include "quarn_common/utf8_lossy.h"

namespace quarn_core {

Database::Database()
    : init_page1(std::make_shared<storage::PendingPage1>()),
      published_(std::make_unique<schema::PublishedSchema>(nullptr)) {
  // A fresh salt per database: the digest of a key says nothing about the
  // key outside this object.
  (void)storage::secure_random_bytes(key_salt_);
}

Database::~Database() {
  OPENSSL_cleanse(key_salt_.data(), key_salt_.size());
  // Runs in the destructor's body, while the database's members still exist; they are destroyed
  // only after it returns.
  release_shared_wal_coordination(this);
}

std::shared_ptr<schema::Schema> Database::schema() const { return published_->clone_schema(); }

void Database::publish_schema(std::shared_ptr<schema::Schema> s) { published_->replace_schema(std::move(s)); }

void Database::update_schema_if_newer(std::shared_ptr<schema::Schema> s) {
  published_->update_schema_if_newer(std::move(s));
}

void Database::publish_schema_locked(std::shared_ptr<schema::Schema> s, const std::unique_lock<std::mutex>& guard) {
  schema_slot_locked(guard) = std::move(s);
}

std::shared_ptr<schema::Schema>& Database::schema_slot_locked(const std::unique_lock<std::mutex>& guard) {
  return published_->slot_locked(guard);
}

std::mutex& Database::schema_mutex() const { return published_->mutex(); }

namespace {

std::array<uint8_t, 32> key_digest(const std::array<uint8_t, 32>& salt, storage::CipherMode cipher,
                                   const storage::EncryptionKey& key) {
  std::array<uint8_t, 32> out{};
  std::vector<uint8_t> msg;
  // Reserving the full size keeps the vector from growing, which would leave part of the key in a
  // freed block that the wipe below does not reach.
  msg.reserve(key.size() + 1);
  // The cipher leads the message, so the same key under two ciphers gives different digests; a
  // 32-byte key makes a 33-byte message.
  msg.push_back(static_cast<uint8_t>(cipher));
  msg.insert(msg.end(), key.bytes().begin(), key.bytes().end());
  unsigned len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), msg.data(), msg.size(), out.data(), &len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

}  // namespace

void Database::remember_key(const std::optional<storage::EncryptionKey>& key) {
  std::lock_guard g(key_mu_);
  if (key) key_digest_ = key_digest(key_salt_, encryption_cipher_mode.get(), *key);
  else key_digest_.reset();
}

bool Database::same_encryption(storage::CipherMode cipher, const std::optional<storage::EncryptionKey>& key) const {
  std::lock_guard g(key_mu_);
  // With no key on either side the ciphers alone decide; a key on just one side is a mismatch.
  if (!key || !key_digest_) return !key && !key_digest_ && cipher == encryption_cipher_mode.get();
  auto d = key_digest(key_salt_, cipher, *key);
  return CRYPTO_memcmp(d.data(), key_digest_->data(), d.size()) == 0;
}

std::string Database::get_database_canonical_path() const {
  if (is_memory()) return "";
  // realpath reads a C string and would stop at the NUL, resolving a different, shorter path.
  if (path.find('\0') != std::string::npos) return path;
  // Given a null buffer, realpath allocates the result itself, hence the free below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out = quarn_common::utf8_lossy(resolved);
  std::free(resolved);
  return out;
}

std::optional<uint8_t> reserved_bytes_for_cipher(storage::CipherMode cipher) {
  if (cipher == storage::CipherMode::None) return std::nullopt;
  return static_cast<uint8_t>(storage::cipher_reserved_bytes(cipher));
}

std::string mvcc_log_path(std::string_view db_path) { return mvcc::database::log_path_for(std::string(db_path)); }

// The pool is moved only in the last step, because the shared attempt may yield no handle and the
// in-process one then still needs it. An error from that attempt is returned to the caller; only
// an empty result falls through.
Result<std::shared_ptr<storage::Wal>> Database::build_wal(std::pair<storage::WalChecksum, uint64_t> position,
                                                          std::shared_ptr<storage::BufferPool> pool) {
  // With the multiprocess log, across processes through the coordination
  // file; otherwise in this process's memory.
  if (auto shared = QTRY(build_shared_wal_handle(*this, pool))) return std::move(*shared);
  storage::WalCoordinationRef coordination = std::make_shared<storage::InProcessWalCoordination>(shared_wal);
  return std::static_pointer_cast<storage::Wal>(
      storage::WalFile::new_with_coordination(io, std::move(coordination), position, std::move(pool)));
}

}  // namespace quarn_core
