#include "orrindb-core/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "orrindb-core/orrindb_error.h"

namespace orrindb_core {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte shown as a quoted character, read as the code point of
// the same value; quotes, backslashes and unprintable ones escaped.
std::string quoted_char(unsigned char b) {
  switch (b) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) return fmt::format("'\\u{{{:x}}}'", b);
  std::string s = "'";
  if (b < 0x80) {
    s.push_back(static_cast<char>(b));
  } else {
    s.push_back(static_cast<char>(0xc0 | (b >> 6)));
    s.push_back(static_cast<char>(0x80 | (b & 0x3f)));
  }
  s.push_back('\'');
  return s;
}

}  // namespace

Hash Hash::of(std::span<const uint8_t> data) {
  // Every grain written or read is hashed. The digest's own functions run
  // the same block code the EVP interface reaches through the library's
  // provider tables, which a first digest built (about 90 KiB, a twentieth
  // of what a store adding grains holds) and each digest looked up (about
  // 1,500 instructions, a third of a grain's hash). They are marked
  // deprecated, not withdrawn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  std::array<uint8_t, kSize> d;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(d.data(), &ctx);
#pragma GCC diagnostic pop
  return Hash(d);
}

std::expected<Hash, OrrinDbError> Hash::try_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSize) return format_error(fmt::format("hash requires 32 bytes, got {}", bytes.size()));
  std::array<uint8_t, kSize> d;
  std::copy_n(bytes.begin(), kSize, d.begin());
  return Hash(d);
}

std::expected<Hash, OrrinDbError> Hash::from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return format_error("invalid hex hash: Odd number of digits");
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit(text[i]) < 0)
      return format_error(fmt::format("invalid hex hash: Invalid character {} at position {}",
                                      quoted_char(static_cast<unsigned char>(text[i])), i));
  }
  if (text.size() != 2 * kSize) return format_error(fmt::format("hash must be 32 bytes, got {}", text.size() / 2));
  std::array<uint8_t, kSize> d;
  for (size_t k = 0; k < kSize; ++k)
    d[k] = static_cast<uint8_t>(hex_digit(text[2 * k]) << 4 | hex_digit(text[2 * k + 1]));
  return Hash(d);
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  // Both digits of a byte from one table entry, written straight into the
  // grown text: every hash a bulk read hands out passes through here.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (size_t b = 0; b < 256; ++b) {
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 15];
    }
    return t;
  }();
  // Not resize_and_overwrite: with this compiler's library a call that has
  // to grow the buffer leaves the text longer than asked (NUL bytes after
  // the digits), as a list of two hashes showed.
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* w = out.data() + at;
  for (uint8_t b : bytes) {
    std::memcpy(w, &kPairs[2 * size_t{b}], 2);
    w += 2;
  }
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string s;
  append_hex(s, bytes);
  return s;
}

std::string Hash::to_string() const { return to_hex(bytes_); }

std::ostream& operator<<(std::ostream& os, const Hash& h) { return os << h.to_string(); }

}  // namespace orrindb_core
