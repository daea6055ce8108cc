/*
 * Makes random and time-ordered UUIDs and converts them between 16-byte blobs and text. The
 * generators start from random bytes and overwrite the fixed bits; a failed random source travels
 * as an empty optional up to `text_value` or `blob_value`, which turn it into an error. The
 * converters go the other way: input that is not a UUID becomes an empty optional and then NULL.
 * No state is kept between calls, so nothing here orders two version 7 UUIDs of the same
 * millisecond.
 */
#include "quarn_core/ext/uuid_functions.h"

#include <array>
#include <ctime>
#include <optional>
#include <string_view>

#include "quarn_core/ext/builtin_registration.h"
#include "quarn_core/storage/encryption.h"

namespace {

namespace ffi = quarn_ext::types;
using Uuid = std::array<uint8_t, 16>;
using quarn_core::ext::arg_count;

// Random bytes from the system's source; nothing when it fails, which the
// caller reports as an error value rather than a weak UUID.
std::optional<Uuid> random_uuid_bytes() {
  Uuid u;
  if (!quarn_core::storage::secure_random_bytes(u)) return std::nullopt;
  return u;
}

// The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the variant,
// binary 10. Random bytes 0xab and 0xff there turn into 0x4b and 0xbf; the other 122 bits stay
// random.
std::optional<Uuid> new_v4() {
  auto u = random_uuid_bytes();
  if (!u) return std::nullopt;
  (*u)[6] = static_cast<uint8_t>(((*u)[6] & 0x0f) | 0x40);
  (*u)[8] = static_cast<uint8_t>(((*u)[8] & 0x3f) | 0x80);
  return u;
}

// Milliseconds of (seconds, nanoseconds), the seconds read as unsigned and
// the product saturating; the UUID keeps the low 48 bits.
std::optional<Uuid> new_v7(int64_t seconds, uint32_t nanos) {
  auto u = random_uuid_bytes();
  if (!u) return std::nullopt;
  uint64_t ms;
  if (__builtin_mul_overflow(static_cast<uint64_t>(seconds), uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t{nanos / 1000000}, &ms))
    ms = UINT64_MAX;
  // Writes the time big-endian over the first six random bytes, with shifts from 40 down to 0, so
  // that byte order follows time order. A saturated count gives six 0xff bytes. The version and
  // variant are set in bytes 6 and 8, which this loop does not touch.
  for (int i = 0; i < 6; ++i) (*u)[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  (*u)[6] = static_cast<uint8_t>(((*u)[6] & 0x0f) | 0x70);
  (*u)[8] = static_cast<uint8_t>(((*u)[8] & 0x3f) | 0x80);
  return u;
}

std::optional<Uuid> new_v7_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return new_v7(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

ffi::Value random_source_failed() { return ffi::Value::error_with_message("random source failed", ffi::ResultCode::Error); }

std::string to_text(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, or 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[u[i] >> 4];
    s += kHex[u[i] & 15];
  }
  return s;
}

ffi::Value text_value(const std::optional<Uuid>& u) { return u ? ffi::Value::from_text(to_text(*u)) : random_source_failed(); }
ffi::Value blob_value(const std::optional<Uuid>& u) { return u ? ffi::Value::from_blob(*u) : random_source_failed(); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits; or 8-4-4-4-12 with hyphens, bare, in braces or after
// "urn:uuid:".
std::optional<Uuid> parse(std::string_view s) {
  // Both wrappers must enclose the 36-character hyphenated form: 38 is 36 plus two braces, and 45
  // is 36 plus the nine characters of the prefix.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  else if (s.size() == 45 && s.starts_with("urn:uuid:")) s = s.substr(9);
  const bool hyphens = s.size() == 36;
  if (!hyphens && s.size() != 32) return std::nullopt;
  Uuid u{};
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    // The length check above keeps `pos + 1` in range: 16 pairs of digits use 32 characters, and
    // the four hyphens make up the other 4.
    int hi = hex_digit(s[pos]), lo = hex_digit(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

// A null text pointer is read as an empty text, which is still a text; only another type or a
// missing payload gives nothing.
std::optional<std::string_view> text_of(const ffi::Value& v) {
  if (v.value_type != ffi::ValueType::Text || !v.text()) return std::nullopt;
  const ffi::TextValue* t = v.text();
  return t->text ? std::string_view(t->text, t->len) : std::string_view();
}

std::optional<Uuid> uuid_of_blob(const ffi::Value& v) {
  if (v.value_type != ffi::ValueType::Blob || !v.blob()) return std::nullopt;
  const ffi::Blob* b = v.blob();
  if (b->size != 16 || !b->data) return std::nullopt;
  Uuid u;
  std::copy(b->data, b->data + 16, u.begin());
  return u;
}

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parse_decimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  __int128 acc = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    acc = acc * 10 + (s[i] - '0');
    // Stopping just past 2^63 keeps the 128-bit sum from overflowing on long input. 2^63 itself
    // must pass here because "-9223372036854775808" is valid; without the minus sign it is refused
    // after the loop.
    if (acc > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (neg) acc = -acc;
  if (acc > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(acc);
}

ffi::Value wrong_count(const char* name) {
  return ffi::Value::error_with_message(std::string("wrong number of arguments to function ") + name + "()");
}

}  // namespace

extern "C" {

// Arguments are ignored, whatever their number or type.
ffi::Value uuid4_str(void*, int32_t, const ffi::Value*) { return text_value(new_v4()); }

ffi::Value uuid4_blob(void*, int32_t, const ffi::Value*) { return blob_value(new_v4()); }

ffi::Value uuid7(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) == 0) return blob_value(new_v7_now());
  // A single integer is taken as Unix seconds, with zero milliseconds added. Another type gives
  // NULL here, while `uuid7_str` reports an error.
  if (argv[0].value_type != ffi::ValueType::Integer) return ffi::Value::null();
  return blob_value(new_v7(argv[0].value.integer, 0));
}

ffi::Value uuid7_str(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) == 0) return text_value(new_v7_now());
  const ffi::Value& a = argv[0];
  if (a.value_type == ffi::ValueType::Integer) return text_value(new_v7(a.value.integer, 0));
  auto text = text_of(a);
  if (!text) return ffi::Value::error(ffi::ResultCode::InvalidArgument);
  auto secs = parse_decimal(*text);
  if (!secs) return ffi::Value::error(ffi::ResultCode::InvalidArgument);
  // A text argument must be a positive count of seconds; an integer argument has already returned
  // above.
  if (*secs <= 0) return ffi::Value::error_with_message("Invalid timestamp");
  return text_value(new_v7(*secs, 0));
}

ffi::Value uuid7_ts(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) == 0) return wrong_count("uuid7_timestamp_ms");
  std::optional<Uuid> u;
  // A text that does not parse gives NULL and is not tried as a blob.
  if (auto text = text_of(argv[0])) u = parse(*text);
  else u = uuid_of_blob(argv[0]);
  if (!u) return ffi::Value::null();
  int64_t ms = 0;
  // Rebuilds the 48-bit big-endian count that `new_v7` wrote, so the result is never negative. The
  // version bits are not checked, so any UUID yields a number.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | (*u)[i];
  return ffi::Value::from_integer(ms);
}

ffi::Value uuid_str(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) == 0) return wrong_count("uuid_str");
  auto u = uuid_of_blob(argv[0]);
  return u ? ffi::Value::from_text(to_text(*u)) : ffi::Value::null();
}

ffi::Value uuid_blob(void*, int32_t argc, const ffi::Value* argv) {
  if (arg_count(argc, argv) == 0) return wrong_count("uuid_blob");
  auto text = text_of(argv[0]);
  auto u = text ? parse(*text) : std::nullopt;
  return u ? ffi::Value::from_blob(*u) : ffi::Value::null();
}

ffi::ResultCode register_uuid4_str(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, uuid4_str, {"uuid4_str", "gen_random_uuid"});
}
ffi::ResultCode register_uuid4_blob(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, uuid4_blob, {"uuid4"});
}
// The SQL name differs from the entry point's, and `uuid7_ts` uses the SQL name in its
// argument-count message.
ffi::ResultCode register_uuid7_ts(const ffi::ExtensionApi* api) {
  return quarn_core::ext::register_scalar_names(api, uuid7_ts, {"uuid7_timestamp_ms"});
}
QUARN_REGISTER_UNDER_OWN_NAME(uuid7_str)
QUARN_REGISTER_UNDER_OWN_NAME(uuid7)
QUARN_REGISTER_UNDER_OWN_NAME(uuid_str)
QUARN_REGISTER_UNDER_OWN_NAME(uuid_blob)

}  // extern "C"
