#pragma once
// The payload of a frame in an encrypted log: the plaintext P (extension
// section, then operations) cut into chunks of 32768 bytes, the last one
// shorter, each sealed on its own and stored as
//   ciphertext || tag (chunk length + tag size), then the nonce.
// No chunk for an empty P. Chunk i is bound to its frame and position by 32
// bytes of associated data, little-endian:
//   salt (u64), P on the last chunk else 0 (u64), op_count (u32),
//   commit_ts (u64), i (u32)
// so a chunk moved to another frame, position or log fails to open, and so
// does a frame cut short at a chunk boundary.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn_core/result.h"

namespace quarn_core::storage {
class EncryptionContext;
}

namespace quarn_core::mvcc::persistent_storage {

inline constexpr uint64_t kEncryptedChunkSize = 32768;
inline constexpr size_t kChunkAssociatedDataSize = 32;

// What the frame binds each chunk to.
struct ChunkBinding {
  uint64_t salt = 0;
  uint64_t plaintext_size = 0;  // P
  uint32_t op_count = 0;
  uint64_t commit_ts = 0;
};

std::array<uint8_t, kChunkAssociatedDataSize> chunk_associated_data(const ChunkBinding& b, uint32_t chunk_index,
                                                                    bool last);

// The stored size of P plaintext bytes sealed in chunks of `chunk_size`
// with the given tag and nonce sizes; 0 for P = 0. Corrupt on overflow.
Result<uint64_t> encrypted_payload_blob_size(uint64_t plaintext_size, uint64_t chunk_size, uint64_t tag_size,
                                             uint64_t nonce_size);
// The same for the context's cipher and 32768-byte chunks.
Result<uint64_t> encrypted_payload_blob_size(const storage::EncryptionContext& enc, uint64_t plaintext_size);

// Seals `plaintext` (whose size must equal the binding's P) and appends the
// chunks to `out`, each under a fresh nonce.
Result<void> seal_payload(const storage::EncryptionContext& enc, const ChunkBinding& b,
                          std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);

// Opens the chunks of a whole sealed payload into its P plaintext bytes.
// `sealed` must be exactly the blob size of P (Corrupt otherwise), so P is
// never allocated on the word of a damaged field alone.
Result<std::vector<uint8_t>> open_payload(const storage::EncryptionContext& enc, const ChunkBinding& b,
                                          std::span<const uint8_t> sealed);

}  // namespace quarn_core::mvcc::persistent_storage
