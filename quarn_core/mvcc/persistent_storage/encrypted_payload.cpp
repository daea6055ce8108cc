/*
 * Seals a frame's plaintext chunk by chunk and opens it again. Both directions derive the chunk
 * count, the chunk index and the associated data in the same way, and must stay in step, or stored
 * payloads no longer open. The size calculation is the link between them: opening first compares
 * the stored length with the size computed from the binding, and only then slices the bytes by
 * position. Every sum and product in that calculation is checked before it is made, because the
 * plaintext size may come from a damaged log.
 */
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"

#include <fmt/format.h>

#include <limits>

#include "quarn_core/coding.h"
#include "quarn_core/storage/encryption.h"

namespace quarn_core::mvcc::persistent_storage {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TolveError chunk_size_overflow(uint64_t plaintext, uint64_t tag, uint64_t nonce) {
  return TolveError::corrupt(
      fmt::format("encrypted chunk size overflow: plaintext={}, tag={}, nonce={}", plaintext, tag, nonce));
}

// Rounds up without adding to p, which could overflow near the top of the range: 32768 bytes make
// one chunk of 32768, 32769 make two.
uint64_t chunk_count(uint64_t p, uint64_t chunk) { return p / chunk + (p % chunk != 0 ? 1 : 0); }

}  // namespace

std::array<uint8_t, kChunkAssociatedDataSize> chunk_associated_data(const ChunkBinding& b, uint32_t chunk_index,
                                                                    bool last) {
  std::array<uint8_t, kChunkAssociatedDataSize> ad{};
  write_le64(ad.data(), b.salt);
  // A size claim that ends the payload at an earlier chunk fails, because that chunk was sealed
  // with 0 here and would now be checked with the size.
  write_le64(ad.data() + 8, last ? b.plaintext_size : 0);
  write_le32(ad.data() + 16, b.op_count);
  write_le64(ad.data() + 20, b.commit_ts);
  write_le32(ad.data() + 28, chunk_index);
  return ad;
}

Result<uint64_t> encrypted_payload_blob_size(uint64_t p, uint64_t chunk, uint64_t tag, uint64_t nonce) {
  // Must come before the arithmetic below: with no chunks, n - 1 would wrap around.
  if (p == 0) return uint64_t{0};
  if (chunk == 0) return Err(TolveError::corrupt("encrypted chunk size overflow: plaintext=0, tag=0, nonce=0"));
  const uint64_t n = chunk_count(p, chunk);
  if (chunk > kMax - tag || chunk + tag > kMax - nonce) return Err(chunk_size_overflow(chunk, tag, nonce));
  const uint64_t full = chunk + tag + nonce;
  // Dividing instead of multiplying tests whether (n - 1) * full fits; full is at least chunk, so
  // it is not zero here.
  if (n - 1 > kMax / full) return Err(TolveError::corrupt("encrypted payload total size overflow"));
  const uint64_t head = (n - 1) * full;
  // (n - 1) * chunk < p, so the last chunk's offset cannot overflow.
  const uint64_t last_plain = p - (n - 1) * chunk;
  if (last_plain > kMax - tag || last_plain + tag > kMax - nonce) return Err(chunk_size_overflow(last_plain, tag, nonce));
  const uint64_t last = last_plain + tag + nonce;
  if (head > kMax - last) return Err(TolveError::corrupt("encrypted payload total size overflow"));
  // For example, p = 70000 with chunk 32768, tag 16 and nonce 12: n is 3, head is 2 * 32796 =
  // 65592, the last chunk holds 4464 bytes and takes 4492, and the total is 70084.
  return head + last;
}

Result<uint64_t> encrypted_payload_blob_size(const storage::EncryptionContext& enc, uint64_t plaintext_size) {
  const auto mode = enc.cipher_mode();
  return encrypted_payload_blob_size(plaintext_size, kEncryptedChunkSize, storage::cipher_tag_bytes(mode),
                                     storage::cipher_nonce_bytes(mode));
}

Result<void> seal_payload(const storage::EncryptionContext& enc, const ChunkBinding& b,
                          std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  const uint64_t n = chunk_count(plaintext.size(), kEncryptedChunkSize);
  // Indices run from 0 to n - 1, so exactly 2^32 chunks still fit the u32 index.
  if (n > uint64_t{std::numeric_limits<uint32_t>::max()} + 1)
    return Err(TolveError::internal("encrypted payload chunk index exceeds u32"));
  for (uint64_t i = 0; i < n; ++i) {
    const auto piece = plaintext.subspan(static_cast<size_t>(i * kEncryptedChunkSize),
                                         std::min<size_t>(kEncryptedChunkSize, plaintext.size() - i * kEncryptedChunkSize));
    const auto ad = chunk_associated_data(b, static_cast<uint32_t>(i), i + 1 == n);
    // An error here leaves the chunks already sealed in `out`; nothing is rolled back.
    auto [sealed, nonce] = QTRY(enc.encrypt_raw_with_ad(piece, ad));
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
  }
  return {};
}

Result<std::vector<uint8_t>> open_payload(const storage::EncryptionContext& enc, const ChunkBinding& b,
                                          std::span<const uint8_t> sealed) {
  const auto mode = enc.cipher_mode();
  const uint64_t tag = storage::cipher_tag_bytes(mode), nonce = storage::cipher_nonce_bytes(mode);
  const uint64_t expected = QTRY(encrypted_payload_blob_size(b.plaintext_size, kEncryptedChunkSize, tag, nonce));
  // The loop below takes exactly `expected` bytes in all, so this equality keeps each of its
  // subspans within `sealed`. For a plaintext size of 0 it demands an empty input, and the result
  // is empty.
  if (expected != sealed.size())
    return Err(TolveError::corrupt(fmt::format("encrypted payload size mismatch: expected {}, got {}", expected,
                                               sealed.size())));
  const uint64_t n = chunk_count(b.plaintext_size, kEncryptedChunkSize);
  if (n > uint64_t{std::numeric_limits<uint32_t>::max()} + 1)
    return Err(TolveError::corrupt("encrypted payload chunk index exceeds u32"));
  // The sealed bytes are at hand and at least as long as P: P is safe to hold.
  std::vector<uint8_t> plain;
  plain.reserve(static_cast<size_t>(b.plaintext_size));
  std::vector<uint8_t> chunk;
  size_t pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Full chunks give 32768 and the last gives the remainder; i < n keeps the subtraction from
    // wrapping.
    const uint64_t len = std::min(kEncryptedChunkSize, b.plaintext_size - i * kEncryptedChunkSize);
    const auto ct = sealed.subspan(pos, static_cast<size_t>(len + tag));
    const auto nc = sealed.subspan(pos + static_cast<size_t>(len + tag), static_cast<size_t>(nonce));
    const auto ad = chunk_associated_data(b, static_cast<uint32_t>(i), i + 1 == n);
    auto opened = enc.decrypt_raw_with_ad_into(ct, nc, ad, chunk);
    if (!opened) return Err(TolveError::corrupt(fmt::format("decrypt_chunk failed for chunk {}: {}", i, opened.error().to_string())));
    // Together with the loop count, this makes the result exactly plaintext_size bytes long.
    if (chunk.size() != len)
      return Err(TolveError::corrupt(
          fmt::format("decrypted chunk length mismatch: expected {}, got {}", len, chunk.size())));
    plain.insert(plain.end(), chunk.begin(), chunk.end());
    pos += static_cast<size_t>(len + tag + nonce);
  }
  return plain;
}

}  // namespace quarn_core::mvcc::persistent_storage
