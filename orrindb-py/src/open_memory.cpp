#include "orrindb-py/src/open_memory.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orrindb_py {

using orrindb_core::OrrinDbError;
using orrindb_core::Result;
using orrindb_store::OrrinDB;
using orrindb_store::OrrinDbOptions;

namespace {

// The key for a passphrase. Deriving it is not built yet, so a passphrase is
// refused rather than ignored: opening such a memory unencrypted would report
// a failure as success.
Result<orrindb_store::EncryptionKey> derive_key(const std::string& passphrase) {
  const bool blank = std::all_of(passphrase.begin(), passphrase.end(),
                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  if (blank) return orrindb_core::Err(OrrinDbError::crypto("passphrase must not be empty or whitespace-only"));
  return orrindb_core::Err(
      OrrinDbError::crypto("passphrase encryption is not available yet; the memory was not opened"));
}

}  // namespace

Result<std::unique_ptr<OrrinDB>> open_memory(const OpenRequest& r) {
  if (!r.index_text && !r.passphrase) return OrrinDB::open_internal(r.path, std::nullopt, r.telemetry);
  OrrinDbOptions options = OrrinDbOptions::defaults();
  options.telemetry = r.telemetry;
  if (r.index_text) options.text_index = *r.index_text;
  if (r.passphrase) {
    auto key = derive_key(*r.passphrase);
    if (!key) return orrindb_core::Err(std::move(key.error()));
    options.encryption_key = *key;
    key->fill(0);
  }
  auto opened = OrrinDB::open_internal(r.path, options, r.telemetry);
  options.wipe_key();  // the store wiped its own copy
  return opened;
}

}  // namespace orrindb_py
