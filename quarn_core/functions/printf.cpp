/*
 * Builds the result of an SQL printf call: exec_printf walks the format once, copies plain text
 * through and reads each directive's flags, width and precision into a PrintfDirective. The
 * conversion letter then selects a case that takes its argument, coerces it to an integer, real or
 * string, and appends the padded piece to one output string. Arguments are used strictly left to
 * right, a star width or precision before the value it applies to. The size limit is checked as
 * the output grows, and reaching it makes the whole result NULL.
 */
#include "quarn_core/functions/printf.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quarn_common/utf8_chars.h"
#include "quarn_core/functions/printf_float.h"
#include "quarn_core/functions/printf_directive.h"
#include "quarn_core/numeric/format_float.h"
#include "quarn_core/numeric/text_to_number.h"

namespace quarn_core::functions {

namespace {

std::string_view bytes_view(const ValueRef& v) {
  auto b = v.as_blob();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A failed read still yields a number: the sign carried by the error picks the end of the 64-bit
// range.
int64_t text_to_i64(std::string_view s) {
  auto r = numeric::str_to_i64_checked(s);
  if (r) return *r;
  return r.error().negative ? INT64_MIN : INT64_MAX;
}

double coerce_to_f64(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
      return 0.0;
    case ValueRef::Kind::Numeric:
      return v.as_numeric().to_f64();
    case ValueRef::Kind::Text: {
      auto r = numeric::str_to_f64(v.as_text());
      return r ? r->value : 0.0;
    }
    case ValueRef::Kind::Blob: {
      auto r = numeric::str_to_f64(types::utf8_lossy(v.as_blob()));
      return r ? r->value : 0.0;
    }
  }
  return 0.0;
}

void truncate_to_precision(std::string& s, const PrintfDirective& sp) {
  if (sp.has_prec) s.resize(quarn_common::utf8_prefix_len(s, sp.prec));
}

std::string double_char(std::string_view s, char q) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(c);
    if (c == q) out.push_back(c);
  }
  return out;
}

std::string escape_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Left-pads with zeros to the precision and never shortens: 5 with precision 3 becomes 005, while
// 12345 stays as it is.
void pad_with_precision(std::string& digits, const PrintfDirective& sp) {
  size_t want = sp.has_prec ? sp.prec : 1;
  if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
}

// Digits come out lowest first and are reversed at the end: 10 in base 8 yields 2, then 1, giving
// 12. The do loop runs once even for zero, so zero prints as 0.
std::string to_base(uint64_t v, unsigned base, bool upper) {
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[72];
  int n = 0;
  do {
    buf[n++] = dig[v % base];
    v /= base;
  } while (v);
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(buf[i]);
  return s;
}

std::string sign_prefix(bool neg, const PrintfDirective& sp) {
  if (neg) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// Widths and precisions are C ints, as sqlite3 reads them: a "*" argument
// keeps its low 32 bits, digits wrap at 32 bits and lose the sign bit. They
// are held at most at the output limit: anything larger ends as NULL anyway.
uint32_t star_value(const ValueRef& v, bool& negative, size_t max_bytes) {
  // The sign is reported apart from the size: -5 gives 5 with negative set, which the caller uses
  // to left-align a width and ignores for a precision.
  int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(coerce_to_i64(v))));
  negative = low < 0;
  // INT32_MIN cannot be negated in 32 bits, so it counts as 0.
  uint32_t mag = low == INT32_MIN ? 0 : static_cast<uint32_t>(low < 0 ? -low : low);
  return static_cast<uint32_t>(std::min<size_t>(mag, max_bytes));
}

// Advances i past the digits. Without digits the result is 0, so %.d has precision 0; 4294967297
// wraps to 1.
uint32_t digits_value(std::string_view f, size_t& i, size_t max_bytes) {
  uint32_t n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    n = n * 10 + static_cast<uint32_t>(f[i] - '0');
    ++i;
  }
  return static_cast<uint32_t>(std::min<size_t>(n & 0x7fffffffu, max_bytes));
}

// The conversions whose output is at least as long as their precision.
bool pads_to_precision(char conv) { return std::string_view("diuxXporc").find(conv) != std::string_view::npos; }
bool is_conversion(char conv) {
  return std::string_view("diuxXporcszqQweEfgGn").find(conv) != std::string_view::npos;
}

void write_decimal(std::string& out, bool neg, uint64_t mag, const PrintfDirective& sp, bool sign) {
  std::string prefix = sign ? sign_prefix(neg, sp) : std::string();
  std::string digits = std::to_string(mag);
  pad_with_precision(digits, sp);
  if (!sp.thousands) {
    apply_width(out, prefix, digits, sp, PadKind::Integer);
  } else if (sp.zero) {
    // The zeros go in before the commas and are grouped with the digits: 1234 in width 8 becomes
    // 00001234, then 00,001,234, longer than the width. Comparing width with the prefix first
    // keeps the unsigned subtraction from wrapping.
    if (sp.has_width && sp.width >= prefix.size() && digits.size() < sp.width - prefix.size())
      digits.insert(0, sp.width - prefix.size() - digits.size(), '0');
    out += prefix;
    out += insert_commas(digits);
  } else {
    apply_width(out, prefix, insert_commas(digits), sp, PadKind::Other);
  }
}

}  // namespace

int64_t coerce_to_i64(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
      return 0;
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) return v.as_integer();
      double d = v.as_float();
      if (std::isnan(d)) return 0;
      // As a double this literal rounds up to 2 to the 63rd, the first value that does not fit, so
      // the cast below stays in range. That cast drops the fraction toward zero.
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case ValueRef::Kind::Text:
      return text_to_i64(v.as_text());
    case ValueRef::Kind::Blob:
      return text_to_i64(types::utf8_lossy(v.as_blob()));
  }
  return 0;
}

std::string coerce_to_string(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
      return {};
    case ValueRef::Kind::Numeric:
      return v.is_integer() ? std::to_string(v.as_integer()) : numeric::format_float(v.as_float());
    case ValueRef::Kind::Text:
      return std::string(v.as_text());
    case ValueRef::Kind::Blob:
      return types::utf8_lossy(v.as_blob());
  }
  return {};
}

Value exec_printf(std::span<const ValueRef> args) { return exec_printf(args, kMaxValueLength); }

Value exec_printf(std::span<const ValueRef> args, size_t max_bytes) {
  max_bytes = std::min<size_t>(max_bytes, kMaxValueLength);
  if (args.empty() || args[0].is_null()) return Value::null();
  std::string format;
  if (args[0].is_blob()) format = types::utf8_lossy(args[0].as_blob());
  else format = coerce_to_string(args[0]);
  if (format.empty()) return Value::null();

  size_t argi = 1;
  // Missing arguments read as NULL, which prints as 0 for %d and as nothing for %s.
  auto next_arg = [&]() -> ValueRef { return argi < args.size() ? args[argi++] : ValueRef::null(); };
  std::string out;
  const std::string_view f = format;
  size_t i = 0;
  while (i < f.size()) {
    if (out.size() >= max_bytes) return Value::null();
    char c = f[i];
    if (c != '%') {
      size_t next = f.find('%', i);
      if (next == std::string_view::npos) next = f.size();
      out.append(f.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 == f.size()) {
      out.push_back('%');
      break;
    }
    if (f[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    // Taken before i moves on: an unfinished or unknown directive gives NULL when it opens the
    // format, else the text built so far. So %y gives NULL and ab%y gives ab.
    const bool at_start = i == 0;
    ++i;
    PrintfDirective sp;
    // Flags may come in any order and repeat. A leading zero is taken as a flag here, so %08d is
    // the zero flag and then width 8.
    for (; i < f.size(); ++i) {
      switch (f[i]) {
        case '-': sp.left = true; continue;
        case '+': sp.plus = true; sp.space = false; continue;
        case ' ': sp.space = true; sp.plus = false; continue;
        case '#': sp.alt = true; continue;
        case '!': sp.alt2 = true; continue;
        case '0': sp.zero = true; continue;
        case ',': sp.thousands = true; continue;
        default: break;
      }
      break;
    }
    if (i < f.size() && f[i] == '*') {
      sp.has_width = true;
      if (argi < args.size()) {
        bool neg;
        sp.width = star_value(next_arg(), neg, max_bytes);
        if (neg) sp.left = true;
      }
      ++i;
    } else if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.has_width = true;
      sp.width = digits_value(f, i, max_bytes);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.has_prec = true;
      if (i < f.size() && f[i] == '*') {
        bool neg;
        sp.prec = star_value(next_arg(), neg, max_bytes);
        ++i;
      } else {
        sp.prec = digits_value(f, i, max_bytes);
      }
    }
    while (i < f.size() && (f[i] == 'l' || f[i] == 'h')) ++i;
    if (i >= f.size()) return at_start ? Value::null() : Value::text(std::move(out));
    const char conv = f[i++];
    // Padding that alone would reach the limit is not built.
    const size_t room = max_bytes - out.size();
    // Refuses the directive before a huge string is allocated. Precision counts here just for
    // conversions that pad up to it; for %s it shortens the text, so a large one is accepted.
    if (is_conversion(conv) && conv != 'n' &&
        ((sp.has_width && sp.width >= room) || (sp.has_prec && sp.prec >= room && pads_to_precision(conv)))) {
      return Value::null();
    }
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v = coerce_to_i64(next_arg());
        // Adding 1 before negating avoids overflow at INT64_MIN: -(v + 1) is 9223372036854775807,
        // and the last 1 is added unsigned.
        uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
        write_decimal(out, v < 0, mag, sp, true);
        break;
      }
      case 'u':
        // The bits are reread as unsigned, so -1 prints as 18446744073709551615.
        write_decimal(out, false, static_cast<uint64_t>(coerce_to_i64(next_arg())), sp, false);
        break;
      case 'x':
      case 'X':
      case 'p':
      case 'o': {
        uint64_t v = static_cast<uint64_t>(coerce_to_i64(next_arg()));
        std::string digits = to_base(v, conv == 'o' ? 8 : 16, conv == 'X' || conv == 'p');
        pad_with_precision(digits, sp);
        std::string prefix;
        if (sp.alt && v != 0) prefix = conv == 'o' ? "0" : conv == 'X' ? "0X" : "0x";
        // Zeros fill the whole width before the prefix is added, so 255 under %#08x becomes
        // 000000ff and then 0x000000ff, ten characters.
        if (sp.alt && sp.zero && v != 0) {
          if (sp.has_width && digits.size() < sp.width) digits.insert(0, sp.width - digits.size(), '0');
          out += prefix;
          out += digits;
        } else {
          apply_width(out, prefix, digits, sp, PadKind::Integer);
        }
        break;
      }
      case 'c': {
        ValueRef v = next_arg();
        std::string t = coerce_to_string(v);
        // An empty or NULL argument writes nothing, not even the padding of a width.
        if (t.empty() || t[0] == '\0') break;
        std::string ch = t.substr(0, quarn_common::utf8_prefix_len(t, 1));
        uint32_t count = sp.has_prec && sp.prec > 1 ? sp.prec : 1;
        // One character may take several bytes, so the earlier check of the precision alone is not
        // enough. The 64-bit product cannot wrap.
        if (static_cast<uint64_t>(count) * ch.size() >= room) return Value::null();
        std::string body;
        body.reserve(ch.size() * count);
        for (uint32_t k = 0; k < count; ++k) body += ch;
        apply_width(out, "", body, sp, PadKind::Other);
        break;
      }
      case 's':
      case 'z': {
        ValueRef v = next_arg();
        std::string t;
        if (v.is_blob()) {
          std::string_view b = bytes_view(v);
          t = types::utf8_lossy(b.substr(0, b.find('\0')));
        } else {
          t = coerce_to_string(v);
        }
        truncate_to_precision(t, sp);
        apply_width(out, "", t, sp, PadKind::Other);
        break;
      }
      case 'q':
      case 'Q':
      case 'w': {
        ValueRef v = next_arg();
        std::string t;
        if (v.is_null()) {
          t = conv == 'Q' ? "NULL" : "(NULL)";
          truncate_to_precision(t, sp);
        } else {
          t = coerce_to_string(v);
          // Cut before the quotes are doubled, or a pair could be split: it's at precision 3
          // becomes it' and then it''.
          truncate_to_precision(t, sp);
          if (conv == 'w') {
            t = double_char(t, '"');
          } else {
            t = double_char(t, '\'');
            if (conv == 'q') {
              if (sp.alt) t = escape_control_chars(t);
            } else {
              bool control = std::any_of(t.begin(), t.end(),
                                         [](char ch) { return static_cast<unsigned char>(ch) < 0x20; });
              // The unistr form is used when a control character is present; otherwise the text is
              // quoted as it stands, backslashes included.
              if (sp.alt && control) t = "unistr('" + escape_control_chars(t) + "')";
              else t = "'" + t + "'";
            }
          }
        }
        apply_width(out, "", t, sp, PadKind::Other);
        break;
      }
      case 'r': {
        int64_t v = coerce_to_i64(next_arg());
        uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
        std::string prefix = sign_prefix(v < 0, sp);
        std::string digits = std::to_string(mag);
        // Precision includes the two suffix letters: 3 with precision 5 gives want = 3 and prints
        // 003rd.
        size_t want = sp.has_prec ? (sp.prec > 2 ? sp.prec - 2 : 0) : 1;
        if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
        uint64_t last2 = mag % 100, last = mag % 10;
        const char* suffix = "th";
        // Numbers ending in 11 to 13 keep th whatever the last digit: 111 gives 111th, 121 gives
        // 121st.
        if (!(last2 >= 11 && last2 <= 13)) {
          if (last == 1) suffix = "st";
          else if (last == 2) suffix = "nd";
          else if (last == 3) suffix = "rd";
        }
        if (sp.zero) {
          size_t len = prefix.size() + digits.size() + 2;
          if (sp.has_width && sp.width > len) digits.insert(0, sp.width - len, '0');
          out += prefix;
          out += digits;
          out += suffix;
        } else {
          apply_width(out, prefix, digits + suffix, sp, PadKind::Other);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        ValueRef v = next_arg();
        double x = v.is_float() ? v.as_float() : coerce_to_f64(v);
        format_real(out, conv, x, sp);
        break;
      }
      case 'n':
        break;
      default:
        return at_start ? Value::null() : Value::text(std::move(out));
    }
  }
  // The check at the top of the loop does not see the last piece, so it is repeated here. A result
  // of exactly max_bytes is refused as well.
  if (out.size() >= max_bytes) return Value::null();
  return Value::text(std::move(out));
}

}  // namespace quarn_core::functions
