#pragma once
// Where a token or construct sits in a CAL text: byte offsets, a 1-based line
// counted by line feeds, and a 1-based column counted in bytes.
#include <cstdint>

namespace orrindb_cal {

struct Span {
  uint64_t start = 0;   // first byte
  uint64_t end = 0;     // one past the last byte
  uint64_t line = 1;
  uint64_t column = 1;

  // The position a reader reports once the input has run out.
  static constexpr Span end_of_input() { return Span{0, 0, 1, 1}; }

  friend bool operator==(const Span&, const Span&) = default;
};

}  // namespace orrindb_cal
