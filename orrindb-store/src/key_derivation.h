#pragma once
// From a passphrase to the memory's page-encryption key. Argon2id turns the
// passphrase and a per-memory salt into 32 bytes; the salt and the cost
// parameters are not secret and live in the KDF sidecar beside the memory,
// "<memory path>.kdf", one line of text:
//
//   "v1 argon2id <salt: 32 hex digits> <memory KiB> <passes> <lanes>\n"
//
// The first derivation for a path creates the sidecar (exclusively, so two
// openers racing on a new memory agree on one salt) and makes it durable
// before the key is used: an encrypted memory whose salt is lost cannot be
// opened again. Later derivations only read it; the store never rewrites
// or removes it.
//
// Nothing here writes the key or the passphrase anywhere, and no error text
// carries either. Every buffer that held the key is overwritten with zeros.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-store/src/store_error.h"
#include "orrindb-store/src/store_options.h"

namespace orrindb_store {

using KdfSalt = std::array<uint8_t, 16>;

struct KdfParams {
  KdfSalt salt{};
  uint32_t memory_kib = 0;
  uint32_t time_cost = 0;
  uint32_t parallelism = 0;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The parameters a new sidecar is written with.
inline constexpr uint32_t kKdfMemoryKib = 19456;
inline constexpr uint32_t kKdfTimeCost = 2;
inline constexpr uint32_t kKdfParallelism = 1;

std::string kdf_sidecar_path(std::string_view memory_path);

// Reads a sidecar's text. Any white space separates and surrounds the six
// tokens and the salt digits may be of either case; the ranges accepted are
// memory 8..1048576 KiB, 1..16 passes and 1..16 lanes. Failures are crypto
// errors; a malformed line names `sidecar_path`, never its content.
Result<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view sidecar_path);

// The key as the engine takes it: 64 lower-case hexadecimal digits. The
// caller wipes the text when done.
std::string hex32(const EncryptionKey& key);

// The salt and parameters for `memory_path`: read from its sidecar, or a
// fresh salt written to a new one (fsynced, with its directory).
Result<KdfParams> kdf_params_for(const std::string& memory_path);

// Argon2id (version 0x13, no secret, no associated data) of the passphrase
// bytes as given, into a 32-byte key. The parameters are checked first.
Result<EncryptionKey> argon2id_key(std::string_view passphrase, const KdfParams& params);

}  // namespace orrindb_store
