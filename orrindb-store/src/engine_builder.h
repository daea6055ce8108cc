#pragma once
// The engine builder for a database file of the store (the memory file and
// its telemetry database alike), so that both are opened the same way.
#include <memory>
#include <optional>
#include <string>

#include "orrindb-store/src/store_options.h"
#include "quarn/src/builder.h"

namespace quarn_core::io {
class IO;
}

namespace orrindb_store {

// A builder for `path` with the index-method feature on. With a key, the
// file is encrypted with it ("aes256gcm"); the key's hexadecimal text lives
// only inside the builder, which wipes it. `io` replaces the engine's own
// back end when given.
quarn::Builder engine_builder(std::string path, const std::optional<EncryptionKey>& key,
                              std::shared_ptr<quarn_core::io::IO> io);

}  // namespace orrindb_store
