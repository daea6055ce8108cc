#include "orrindb-store/src/engine_builder.h"

#include <utility>

#include "orrindb-core/hash.h"

namespace orrindb_store {

quarn::Builder engine_builder(std::string path, const std::optional<EncryptionKey>& key,
                              std::shared_ptr<quarn_core::io::IO> io) {
  quarn::Builder builder(std::move(path));
  builder.set_feature(quarn::Feature::IndexMethod, true);
  if (key) {
    builder.set_feature(quarn::Feature::Encryption, true);
    // Every copy of the options wipes its key text when it goes.
    quarn_core::EncryptionOpts opts("aes256gcm", orrindb_core::to_hex(*key));
    builder.set_encryption(std::move(opts));
  }
  if (io) builder.set_io(std::move(io));
  return builder;
}

}  // namespace orrindb_store
