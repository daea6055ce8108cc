/*
 * Renders result values as text, orders them and digests them, so that results can be compared as
 * lists of strings. One rendering follows the script's column letters and loses detail as recorded
 * results do; the other keeps type and full precision. Sorting works on the rendered text and has
 * to come before the digest, which depends on order.
 */
#include "tests/sqllogictest/runner/values.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <openssl/evp.h>

#include "quarn_core/functions/printf_float.h"

namespace slt {

std::string format_value(const Row& row, size_t i, char type) {
  // Tested before the type letter, so a null reads the same in each kind of column.
  if (row.kind(i) == ValueKind::Null) return "NULL";
  char buf[64];
  switch (type) {
    case 'I':
      std::snprintf(buf, sizeof buf, "%" PRId64, row.as_int(i));
      return buf;
    case 'R': {
      // The engine's printf: at most 16 significant digits, correctly
      // rounded, as the corpus was recorded (SQLite 3.40's own printf
      // rounds the 16th digit of some large values down).
      quarn_core::functions::PrintfDirective directive;
      directive.has_prec = true;
      // Three digits after the point: 2.5 becomes "2.500".
      directive.prec = 3;
      std::string out;
      quarn_core::functions::format_real(out, 'f', row.as_real(i), directive);
      return out;
    }
    default: {
      std::string s(row.as_text(i));
      // An empty value needs a visible form, because a blank line would end the results in a
      // script.
      if (s.empty()) return "(empty)";
      for (char& c : s)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') c = '@';
      return s;
    }
  }
}

std::string format_exact(const Row& row, size_t i) {
  char buf[64];
  switch (row.kind(i)) {
    case ValueKind::Null:
      return "NULL";
    case ValueKind::Integer:
      std::snprintf(buf, sizeof buf, "%" PRId64, row.as_int(i));
      return buf;
    case ValueKind::Real: {
      const double d = row.as_real(i);
      // Takes the first precision that reads back as the same double: 0.1 is done at 15 digits,
      // and 17 are enough for any finite value.
      for (int precision = 15; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
      }
      std::string s = buf;
      // Keeps a real apart from an integer: 2.0 prints as "2" and becomes "2.0". Text with an
      // exponent, "inf" or "nan" is left alone.
      if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
      return s;
    }
    case ValueKind::Text: {
      std::string s = "'";
      for (char c : row.as_text(i)) {
        s += c;
        // A quote is doubled as in SQL, so a text cannot look as if it ended early.
        if (c == '\'') s += c;
      }
      return s + "'";
    }
    case ValueKind::Blob: {
      static constexpr char hex[] = "0123456789abcdef";
      std::string s = "x'";
      for (unsigned char c : row.as_text(i)) {
        s += hex[c >> 4];
        s += hex[c & 15];
      }
      return s + "'";
    }
  }
  return {};
}

void sort_values(std::vector<std::string>& values, size_t columns, SortMode mode) {
  // With one column a row is a value, so a plain sort does. Zero columns also end here, which
  // keeps the division below from dividing by zero.
  if (mode == SortMode::ValueSort || (mode == SortMode::RowSort && columns <= 1)) {
    std::sort(values.begin(), values.end());
    return;
  }
  if (mode != SortMode::RowSort || values.empty()) return;
  const size_t rows = values.size() / columns;
  // Sorts row numbers and moves the strings once afterwards. With 2 columns, b 1 a 2 gives the
  // order 1, 0 and the result a 2 b 1. Comparison is by bytes, so "10" comes before "9".
  std::vector<size_t> order(rows);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t c = 0; c < columns; ++c) {
      const int cmp = values[a * columns + c].compare(values[b * columns + c]);
      if (cmp != 0) return cmp < 0;
    }
    return false;
  });
  std::vector<std::string> sorted;
  sorted.reserve(values.size());
  for (size_t r : order)
    for (size_t c = 0; c < columns; ++c) sorted.push_back(std::move(values[r * columns + c]));
  values = std::move(sorted);
}

std::string md5_of_values(const std::vector<std::string>& values) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const auto& v : values) {
    EVP_DigestUpdate(ctx, v.data(), v.size());
    // The newline after each value marks where it ends; without it "ab", "c" and "a", "bc" would
    // give the same digest.
    EVP_DigestUpdate(ctx, "\n", 1);
  }
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 15];
  }
  return out;
}

}  // namespace slt
