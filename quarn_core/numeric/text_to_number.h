#pragma once
// Reading numbers out of text: the leading number of a text as a double
// (telling integer from real and whole from prefix) and the leading integer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace quarn_core::numeric {

// How the text looked after trimming.
enum class ParsedKind : uint8_t { RealText, IntegerText, RealPrefix, IntegerPrefix };

struct ParsedF64 {
  double value;
  ParsedKind kind;
  bool is_real() const { return kind == ParsedKind::RealText || kind == ParsedKind::RealPrefix; }
  bool is_whole() const { return kind == ParsedKind::RealText || kind == ParsedKind::IntegerText; }
  friend bool operator==(const ParsedF64&, const ParsedF64&) = default;
};

// Nothing when the text holds no number at all.
std::optional<ParsedF64> str_to_f64(std::string_view text);

// The correctly rounded double of an unsigned decimal number (digits with an
// optional point and an optional exponent, as the number readers scan it;
// every digit counts). +infinity past the largest double, 0 below the
// smallest subnormal, 0 for text that holds no digit such as ".". Every
// reader of numbers in text ends here, so that they agree.
double decimal_text_to_f64(std::string_view number);

struct I64Overflow {
  bool negative;
  friend bool operator==(I64Overflow, I64Overflow) = default;
};
// The leading integer (0 when there is none); overflow is reported.
std::expected<int64_t, I64Overflow> str_to_i64_checked(std::string_view text);

// Whitespace of numeric text: codes 9 to 13 and space.
inline bool is_number_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
std::string_view trim_number_space(std::string_view s);

}  // namespace quarn_core::numeric
