/*
 * Converts test bytes to and from hex and walks the root map of an encoded blob without expanding
 * its keys, so that tests can compare what is really stored. raw_entries does the walk, and
 * raw_keys and raw_value select from its result. fields_json instead starts from a grain that is
 * already decoded.
 */
#include "tests/orrindb-core/grain_test_util.h"

#include <stdexcept>

#include "orrindb-core/header.h"
#include "orrindb-core/msgpack_guard.h"

namespace grain_test {

Bytes unhex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Anything but a hex digit is skipped, even between the two digits of a byte; a last digit
    // without a partner is dropped, so "01 a" gives one byte.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(d[bytes[i] >> 4]);
    s.push_back(d[bytes[i] & 15]);
  }
  return s;
}

std::vector<std::pair<std::string, Bytes>> raw_entries(std::span<const uint8_t> blob) {
  auto p = blob.subspan(orrindb_core::kHeaderSize);
  size_t pos = 0;
  // Reads n bytes, highest first, and moves pos past them: 00 10 gives 16.
  auto be = [&](int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[pos++];
    return v;
  };
  uint8_t m = p[pos++];
  // The short map form keeps its count in the low four bits, so 0x83 announces 3 entries; the
  // longer forms carry it in 2 or 4 bytes after the marker.
  uint64_t n = (m & 0xf0) == 0x80 ? (m & 0x0f) : m == 0xde ? be(2) : m == 0xdf ? be(4) : throw std::runtime_error("not a map");
  std::vector<std::pair<std::string, Bytes>> out;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t k = p[pos++];
    uint64_t len = (k & 0xe0) == 0xa0 ? (k & 0x1f) : k == 0xd9 ? be(1) : k == 0xda ? be(2) : throw std::runtime_error("key");
    std::string key(reinterpret_cast<const char*>(p.data() + pos), len);
    pos += len;
    // The guard finds where a value ends, nested contents included, without decoding it. Its
    // result counts from the value's first byte, which is why pos is added for the copy and
    // advanced by it afterwards.
    auto end = orrindb_core::guard_msgpack_shape(p.subspan(pos));
    if (!end) throw std::runtime_error("value");
    out.emplace_back(std::move(key), Bytes(p.begin() + pos, p.begin() + pos + *end));
    pos += *end;
  }
  return out;
}

std::vector<std::string> raw_keys(std::span<const uint8_t> blob) {
  std::vector<std::string> keys;
  for (auto& [k, v] : raw_entries(blob)) keys.push_back(k);
  return keys;
}

Bytes raw_value(std::span<const uint8_t> blob, std::string_view key) {
  // With a repeated key this returns the first value stored.
  for (auto& [k, v] : raw_entries(blob))
    if (k == key) return v;
  return {};
}

Json fields_json(const orrindb_core::DeserializedGrain& g) {
  Json o = Json::object();
  for (const auto& [k, v] : g.fields) o[k] = v;
  return o;
}

}  // namespace grain_test
