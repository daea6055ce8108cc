#pragma once
// The AEGIS family of authenticated ciphers (AEGIS-128L, AEGIS-256 and their
// two- and four-lane variants), all with 128-bit tags. The AES round runs on
// the CPU's AES instructions when it has them and on a table-driven software
// round otherwise; both give the same bytes.
#include <cstddef>
#include <cstdint>

namespace quarn_core::storage::aegis {

enum class Variant : uint8_t { Aegis128L, Aegis128X2, Aegis128X4, Aegis256, Aegis256X2, Aegis256X4 };

inline constexpr size_t kTagBytes = 16;
// 16 for the 128-bit family, 32 for the 256-bit family.
size_t key_bytes(Variant v);
// Equal to the key size in every variant.
size_t nonce_bytes(Variant v);

// ct receives mlen bytes (it may alias msg), tag 16 bytes.
void encrypt(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adlen,
             const uint8_t* msg, size_t mlen, uint8_t* ct, uint8_t* tag);
// Returns false when the tag does not authenticate ad and ct; `out` (mlen =
// clen bytes, may alias ct) is then zeroed so that no unauthenticated
// plaintext escapes.
[[nodiscard]] bool decrypt(Variant v, const uint8_t* key, const uint8_t* nonce, const uint8_t* ad,
                           size_t adlen, const uint8_t* ct, size_t clen, const uint8_t* tag,
                           uint8_t* out);

// Whether the AES instructions are used (detected once at start-up).
bool hardware_aes_available();
// Tests compare both paths; never call this while other threads encrypt.
void force_software_aes(bool on);

}  // namespace quarn_core::storage::aegis
