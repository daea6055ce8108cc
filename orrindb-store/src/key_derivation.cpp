#include "orrindb-store/src/key_derivation.h"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "orrindb-core/hash.h"
#include "orrindb-core/unicode_text.h"

namespace orrindb_store {
namespace {

// A valid sidecar is one short line. Reading stops past this many bytes, so
// that a hostile file beside the memory cannot exhaust memory.
constexpr size_t kMaxSidecarBytes = 64 * 1024;

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// Crypto errors, made here rather than through store_error.cpp so that this
// file links without the engine (the sidecar fuzzer takes it alone).
OrrinDbError crypto_err(std::string_view text) { return OrrinDbError::crypto(std::string(text)); }
OrrinDbError crypto_err(const std::error_code& e) { return OrrinDbError::crypto(e.message()); }

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) (void)::close(fd);
  }
  // Closes now and reports the error of closing.
  std::error_code close() {
    const int f = std::exchange(fd, -1);
    return ::close(f) == 0 ? std::error_code() : last_os_error();
  }
};

// The whole sidecar, or the operating system's error; nothing when it does
// not exist.
Result<std::optional<std::string>> read_sidecar(const std::string& path) {
  // Non-blocking, so that a FIFO put in the sidecar's place fails the
  // read instead of hanging the open; a regular file reads as usual.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(crypto_err(last_os_error()));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(crypto_err(last_os_error()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSidecarBytes) return Err(crypto_err(fmt::format("malformed KDF sidecar: {}", path)));
  }
  return std::optional<std::string>(std::move(text));
}

Result<KdfParams> read_and_parse(const std::string& path) {
  auto text = STORE_TRY(read_sidecar(path));
  // Vanished between the create that found it and this read: someone
  // removed it by hand. No salt to agree on, so it is an error, not a retry.
  if (!text) return Err(crypto_err(std::make_error_code(std::errc::no_such_file_or_directory)));
  return parse_kdf_sidecar(*text, path);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const size_t at = i;
    const bool blank = orrindb_core::is_white_space(orrindb_core::next_scalar(text, i));
    if (blank && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// A byte of a hex token as a quoted character, each byte read as the
// character of the same number (so a stray UTF-8 byte shows as one
// character), with the usual escapes.
std::string quoted_char(uint8_t b) {
  std::string out = "'";
  switch (b) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (b < 0x20 || b == 0x7f || (b >= 0x80 && b <= 0xa0) || b == 0xad) out += fmt::format("\\u{{{:x}}}", b);
      else orrindb_core::append_utf8(out, b);
  }
  return out + "'";
}

std::optional<uint8_t> hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

Result<std::vector<uint8_t>> decode_hex(std::string_view s) {
  if (s.size() % 2 != 0) return Err(crypto_err("Odd number of digits"));
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const auto d = hex_digit(static_cast<uint8_t>(s[j]));
      if (!d) return Err(crypto_err(fmt::format("Invalid character {} at position {}", quoted_char(s[j]), j)));
      v = static_cast<uint8_t>(v << 4 | *d);
    }
    out.push_back(v);
  }
  return out;
}

// An unsigned 32-bit decimal, "+" allowed; digits are checked and
// accumulated left to right, so the first fault met is the one reported.
Result<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+') && s.size() > 1) s.remove_prefix(1);
  if (s.empty()) return Err(crypto_err("cannot parse integer from empty string"));
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Err(crypto_err("invalid digit found in string"));
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint32_t>(c - '0'), &v))
      return Err(crypto_err("number too large to fit in target type"));
  }
  return v;
}

Result<KdfSalt> fresh_salt() {
  KdfSalt salt{};
  size_t got = 0;
  while (got < salt.size()) {
    const ssize_t n = ::getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(crypto_err(last_os_error()));
    }
    got += static_cast<size_t>(n);
  }
  return salt;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(crypto_err(last_os_error()));
    }
    if (n == 0) return Err(crypto_err(std::make_error_code(std::errc::io_error)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the sidecar's name durable: fsync of the file alone leaves the new
// directory entry to chance.
Result<void> sync_parent_dir(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  Fd d(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return Err(crypto_err(last_os_error()));
  if (::fsync(d.fd) != 0) return Err(crypto_err(last_os_error()));
  return {};
}

}  // namespace

std::string kdf_sidecar_path(std::string_view memory_path) { return std::string(memory_path) + ".kdf"; }

std::string hex32(const EncryptionKey& key) { return orrindb_core::to_hex(key); }

Result<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view sidecar_path) {
  const auto tokens = split_white_space(text);
  if (tokens.size() != 6 || tokens[0] != "v1" || tokens[1] != "argon2id")
    return Err(crypto_err(fmt::format("malformed KDF sidecar: {}", sidecar_path)));
  const auto salt = STORE_TRY(decode_hex(tokens[2]));
  if (salt.size() != KdfSalt().size()) return Err(crypto_err("KDF salt has wrong length"));
  KdfParams p;
  std::copy(salt.begin(), salt.end(), p.salt.begin());
  p.memory_kib = STORE_TRY(parse_u32(tokens[3]));
  p.time_cost = STORE_TRY(parse_u32(tokens[4]));
  p.parallelism = STORE_TRY(parse_u32(tokens[5]));
  if (p.memory_kib < 8 || p.memory_kib > 1'048'576 || p.time_cost < 1 || p.time_cost > 16 || p.parallelism < 1 ||
      p.parallelism > 16)
    return Err(crypto_err("KDF parameters out of range"));
  return p;
}

Result<KdfParams> kdf_params_for(const std::string& memory_path) {
  const std::string path = kdf_sidecar_path(memory_path);
  if (auto text = STORE_TRY(read_sidecar(path))) return parse_kdf_sidecar(*text, path);

  KdfParams p{STORE_TRY(fresh_salt()), kKdfMemoryKib, kKdfTimeCost, kKdfParallelism};
  const std::string line = fmt::format("v1 argon2id {} {} {} {}\n", orrindb_core::to_hex(p.salt), p.memory_kib,
                                       p.time_cost, p.parallelism);
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (f.fd < 0) {
    // Another opener created it between our read and our create: its salt
    // is the memory's.
    if (errno == EEXIST) return read_and_parse(path);
    return Err(crypto_err(last_os_error()));
  }
  STORE_TRY_VOID(write_all(f.fd, line));
  if (::fsync(f.fd) != 0) return Err(crypto_err(last_os_error()));
  if (auto ec = f.close()) return Err(crypto_err(ec));
  STORE_TRY_VOID(sync_parent_dir(path));
  return p;
}

Result<EncryptionKey> argon2id_key(std::string_view passphrase, const KdfParams& p) {
  if (p.memory_kib < 8 || p.memory_kib / 8 < p.parallelism) return Err(crypto_err("memory cost is too small"));
  if (p.time_cost == 0) return Err(crypto_err("time cost is too small"));
  if (p.parallelism == 0) return Err(crypto_err("not enough threads"));
  if (p.parallelism >= (1u << 24)) return Err(crypto_err("too many threads"));
  EncryptionKey key{};
  const int rc = ::argon2_hash(p.time_cost, p.memory_kib, p.parallelism, passphrase.data(), passphrase.size(),
                               p.salt.data(), p.salt.size(), key.data(), key.size(), nullptr, 0, Argon2_id,
                               ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return Err(crypto_err(::argon2_error_message(rc)));
  }
  Result<EncryptionKey> out(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

}  // namespace orrindb_store
