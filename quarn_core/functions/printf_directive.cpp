/*
 * Groups digits with commas and pads a finished conversion to its directive's width, appending to
 * the caller's text so that sign, fill and body land in order.
 */
#include "quarn_core/functions/printf_directive.h"
#include "quarn_common/utf8_chars.h"

namespace quarn_core::functions {

std::string insert_commas(std::string_view digits) {
  if (digits.size() <= 3) return std::string(digits);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // The leading group takes the remainder, or a full three when that is zero, so no comma comes
  // first: 123456 gives 123,456.
  size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out.append(digits.substr(0, first));
  for (size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits.substr(i, 3));
  }
  return out;
}

void apply_width(std::string& out, std::string_view prefix, std::string_view body,
                 const PrintfDirective& directive, PadKind kind) {
  size_t len = quarn_common::utf8_char_count(prefix) + quarn_common::utf8_char_count(body);
  if (!directive.has_width || directive.width <= len) {
    out.append(prefix);
    out.append(body);
    return;
  }
  size_t fill = directive.width - len;
  // Zeros go between prefix and body, so -5 at width 4 gives -005. For Integer the zero flag wins
  // over left; for Real left wins.
  bool zero_fill = (kind == PadKind::Integer && directive.zero) ||
                   (kind == PadKind::Real && directive.zero && !directive.left);
  if (zero_fill) {
    out.append(prefix);
    out.append(fill, '0');
    out.append(body);
  } else if (directive.left) {
    out.append(prefix);
    out.append(body);
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out.append(prefix);
    out.append(body);
  }
}

}  // namespace quarn_core::functions
