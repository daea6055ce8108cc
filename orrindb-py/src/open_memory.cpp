/*
 * Turns an OpenRequest into an open store or an error; without a text-index choice the store's own
 * open functions do everything, otherwise the options are filled in here, key included.
 */
#include "orrindb-py/src/open_memory.h"

#include <openssl/crypto.h>

#include <string>

namespace orrindb_py {

using orrindb_core::OrrinDbError;
using orrindb_core::Result;
using orrindb_store::OrrinDB;
using orrindb_store::OrrinDbOptions;

Result<std::unique_ptr<OrrinDB>> open_memory(const OpenRequest& r) {
  // Tests whether a choice was made, not its value: an explicit false goes on below.
  if (!r.index_text) {
    if (!r.passphrase) return OrrinDB::open_internal(r.path, std::nullopt, r.telemetry);
    return OrrinDB::open_with_passphrase_telemetry(r.path, *r.passphrase, r.telemetry);
  }
  OrrinDbOptions options = OrrinDbOptions::defaults();  // wipes its key when it goes
  options.telemetry = r.telemetry;
  options.text_index = *r.index_text;
  if (r.passphrase) {
    auto key = OrrinDB::derive_key_for(r.path, *r.passphrase);
    if (!key) return orrindb_core::Err(std::move(key.error()));
    options.encryption_key = *key;
    // The options keep their own copy.
    OPENSSL_cleanse(key->data(), key->size());
  }
  return OrrinDB::open_internal(r.path, std::move(options), r.telemetry);
}

}  // namespace orrindb_py
