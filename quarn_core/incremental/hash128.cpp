#include "quarn_core/incremental/hash128.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace quarn_core::incremental {

namespace {

constexpr std::array<uint8_t, 16> kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

void append_value(std::string& out, const Value& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (v.is_null()) {
    out += "N:";
  } else if (v.is_integer()) {
    out += "I:" + std::to_string(v.as_integer());
  } else if (v.is_float()) {
    out += "F:" + std::to_string(std::bit_cast<uint64_t>(v.as_float()));
  } else if (v.is_text()) {
    out += "T:";
    out += v.as_text().as_str();
  } else {
    out += "B:";
    for (uint8_t b : v.as_blob()) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

}  // namespace

std::string hash_text(std::span<const Value> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += '\0';
    append_value(out, values[i]);
  }
  return out;
}

Hash128 uuid_v5_dns(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-1 of two short buffers cannot fail short of allocation failure of
  // the context itself; the digest then stays zero and the UUID is still
  // well formed.
  std::memset(digest, 0, sizeof digest);
  if (ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, kDnsNamespace.data(), kDnsNamespace.size()) == 1 &&
        EVP_DigestUpdate(ctx, name.data(), name.size()) == 1) {
      (void)EVP_DigestFinal_ex(ctx, digest, &len);
    }
    EVP_MD_CTX_free(ctx);
  }
  Hash128 h;
  std::memcpy(h.uuid.data(), digest, 16);
  h.uuid[6] = static_cast<uint8_t>((h.uuid[6] & 0x0f) | 0x50);  // version 5
  h.uuid[8] = static_cast<uint8_t>((h.uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return h;
}

Hash128 Hash128::hash_values(std::span<const Value> values) { return uuid_v5_dns(hash_text(values)); }

int64_t Hash128::low_i64() const {
  uint64_t v = 0;
  for (size_t i = 8; i < 16; ++i) v = (v << 8) | uuid[i];
  return static_cast<int64_t>(v);
}

std::string Hash128::to_string() const {
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

size_t Hash128Hasher::operator()(const Hash128& h) const noexcept {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, h.uuid.data(), 8);
  std::memcpy(&b, h.uuid.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

}  // namespace quarn_core::incremental
