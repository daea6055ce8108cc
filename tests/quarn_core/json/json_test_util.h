/*
 * Converts between hex strings, byte vectors, JSON text and Jsonb values, so that tests can state
 * binary input and expected output as literals.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/json/jsonb.h"

namespace json_test {

inline std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  for (uint8_t c : b) {
    o.push_back(d[c >> 4]);
    o.push_back(d[c & 15]);
  }
  return o;
}

inline std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> o;
  // Setting bit 0x20 folds 'B' to 'b', so both cases decode: "4B" gives 4 * 16 + 11 = 75.
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) o.push_back(static_cast<uint8_t>(v(h[i]) * 16 + v(h[i + 1])));
  return o;
}

// Parses text that must be valid.
inline quarn_core::json::Jsonb parse(std::string_view text) {
  auto j = quarn_core::json::Jsonb::from_str(text);
  if (!j) throw std::runtime_error("parse failed: " + j.error().message);
  return std::move(*j);
}

inline std::string text_of(const quarn_core::json::Jsonb& j) {
  auto t = j.to_string();
  // A failed rendering comes back as text, so a comparison shows the error message instead of
  // dereferencing an empty result.
  return t ? *t : "<error: " + std::string(t.error().text()) + ">";
}

}  // namespace json_test
