/*
 * Computes the SQL text and blob functions on borrowed ValueRef arguments and returns newly built
 * values. Arguments that are not text mostly pass through TextForm or append_text_form, which give
 * the same text for the same value; blobs often take a separate branch that works on raw bytes.
 * Functions whose output can outgrow their input test the size with check_length before building
 * it. Character positions rest on the small UTF-8 helpers at the top, which step from lead byte to
 * lead byte, and several functions see text only up to its first NUL through cut_at_nul.
 */
#include "quarn_core/functions/text_functions.h"

#include <algorithm>
#include <limits>

#include "quarn_common/utf8_chars.h"
#include "quarn_core/functions/printf.h"
#include "quarn_core/functions/printf_directive.h"
#include "quarn_core/json/utf8.h"
#include "quarn_core/length_limit.h"
#include "quarn_core/numeric/format_float.h"
#include "quarn_core/numeric/text_to_number.h"

namespace quarn_core::functions {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte counts as the start of a
// character.
bool is_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

// Byte offset of character `k` of `s` (clamped to the end).
size_t char_offset(std::string_view s, size_t k) {
  // Skips one lead byte and its continuation bytes per character. For "héllo" and k = 2 the result
  // is 3, since é takes two bytes.
  size_t i = 0;
  while (i < s.size() && k > 0) {
    ++i;
    while (i < s.size() && !is_lead(static_cast<unsigned char>(s[i]))) ++i;
    --k;
  }
  return i;
}

// The length of the UTF-8 character starting at s[i] (a lone continuation
// byte or a cut sequence counts as one).
size_t char_len(std::string_view s, size_t i) {
  // Needs i < s.size(). The byte at i is not looked at, so the result is at least 1 and loops that
  // advance by it always make progress.
  size_t j = i + 1;
  while (j < s.size() && !is_lead(static_cast<unsigned char>(s[j]))) ++j;
  return j - i;
}

// The code point of the character at s[i]; U+FFFD when it is not valid UTF-8.
uint32_t decode_char(std::string_view s, size_t i, size_t* len) {
  size_t n = json::utf8_sequence_length(s, i);
  if (n == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  // Drops the length marker bits of the lead byte and joins six bits from each continuation byte:
  // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Returns 0 to 15, or -1 for a byte that is no hex digit; callers rely on the negative value to
// detect bad input.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(kHexUpper[b >> 4]);
    out.push_back(kHexUpper[b & 15]);
  }
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One NULL among the arguments makes the whole result NULL. The strict comparison keeps the
// earliest of equal values, so a tie returns the leftmost argument.
Value extreme(std::span<const ValueRef> args, bool want_max) {
  if (args.empty()) return Value();
  const ValueRef* best = &args[0];
  for (const ValueRef& a : args) {
    if (a.is_null()) return Value();
    auto c = a <=> *best;
    if (want_max ? c > 0 : c < 0) best = &a;
  }
  return best->to_owned();
}

// The text of a value as CAST AS TEXT makes it.
std::string cast_text(const ValueRef& v) {
  TextForm t(v);
  return std::string(t.view());
}

// A size argument of randomblob/zeroblob; nothing when it does not convert.
std::optional<int64_t> blob_size_arg(const ValueRef& n) {
  if (n.is_integer()) return n.as_integer();
  if (n.is_float()) {
    double d = n.as_float();
    // The constant rounds to 2^63 as a double, so values at or past either end of the int64 range
    // are clamped here and do not reach the cast, where they would be undefined behaviour.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (!n.is_text()) return std::nullopt;
  std::string_view s = n.as_text();
  // Text must be an optional sign followed by digits only: "12" and "-3" convert, while "", "+",
  // "1.5" and " 7" do not. Blobs and NULL do not convert either, and the caller picks the default.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  auto r = numeric::str_to_i64_checked(s);
  // With the syntax already checked, a failure here is treated as overflow and clamped to the end
  // its sign points at.
  if (!r) return r.error().negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return *r;
}

// The bytes a text or blob holds; numbers and NULL count none (their text
// is short, and the built value is checked again once it exists).
uint64_t stored_size(const ValueRef& v) {
  if (v.is_text()) return v.as_text().size();
  if (v.is_blob()) return v.as_blob().size();
  return 0;
}

}  // namespace

// Text and valid UTF-8 blobs are only viewed, so the source value must outlive this object.
// Numbers and blobs that need repair are built in owned_, and owned_used_ records that. NULL
// leaves the view empty, so callers that must tell NULL from empty text have to test for it first.
TextForm::TextForm(const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: break;
    case ValueRef::Kind::Text: view_ = v.as_text(); break;
    case ValueRef::Kind::Numeric:
      owned_ = v.is_integer() ? std::to_string(v.as_integer()) : numeric::format_float(v.as_float());
      owned_used_ = true;
      break;
    case ValueRef::Kind::Blob: {
      std::string_view b = as_chars(v.as_blob());
      if (json::is_valid_utf8(b)) {
        view_ = b;
      } else {
        owned_ = json::utf8_lossy(b);
        owned_used_ = true;
      }
      break;
    }
  }
}

// Yields the same bytes as TextForm but writes straight into `out`, and NULL adds nothing. A
// change to how one of them renders a value must be made in the other too.
void append_text_form(std::string& out, const ValueRef& v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return;
    case ValueRef::Kind::Text: out.append(v.as_text()); return;
    case ValueRef::Kind::Numeric:
      if (v.is_integer()) {
        // The longest int64, the minimum, needs 20 characters and a terminator, so 24 bytes are
        // enough.
        char buf[24];
        int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.as_integer()));
        out.append(buf, static_cast<size_t>(n));
      } else {
        out += numeric::format_float(v.as_float());
      }
      return;
    case ValueRef::Kind::Blob: {
      std::string_view b = as_chars(v.as_blob());
      if (json::is_valid_utf8(b)) out.append(b);
      else out += json::utf8_lossy(b);
      return;
    }
  }
}

// Returns a view into `s`, not a copy: "ab\0cd" becomes "ab", and text without a NUL comes back
// whole.
std::string_view cut_at_nul(std::string_view s) {
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// Does not fail: NULL is 0, floats lose their fraction (-2.7 gives -2), and out-of-range numbers
// stop at the int64 limits. Blobs are read through their text form.
int64_t cast_to_integer(const ValueRef& v) {
  if (v.is_integer()) return v.as_integer();
  if (v.is_float()) {
    double d = v.as_float();
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_null()) return 0;
  TextForm t(v);
  auto r = numeric::str_to_i64_checked(t.view());
  if (r) return *r;
  return r.error().negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

Result<Value> exec_concat_strings(std::span<const ValueRef> args) {
  uint64_t total = 0;
  for (const ValueRef& a : args) total += stored_size(a);
  // Refuses an oversized result before any memory is spent on it; the check on the finished value
  // then covers the text of numbers, which this sum leaves out.
  QTRY_VOID(check_length(total));
  std::string out;
  for (const ValueRef& a : args) append_text_form(out, a);
  return check_value_length(Value::text(std::move(out)));
}

Result<Value> exec_concat_ws(std::span<const ValueRef> args) {
  // Only the separator can make the result NULL; NULL and blob values after it are skipped
  // together with their separator.
  if (args.empty() || args[0].is_null() || args[0].is_blob()) return Value();
  TextForm sep(args[0]);
  uint64_t total = 0;
  for (const ValueRef& a : args.subspan(1)) total += stored_size(a) + sep.view().size();
  QTRY_VOID(check_length(total));
  std::string out;
  // A flag is needed because `out` may still be empty after the first value: separator "," with ""
  // and "a" must give ",a".
  bool first = true;
  for (const ValueRef& a : args.subspan(1)) {
    if (a.is_null() || a.is_blob()) continue;
    if (!first) out.append(sep.view());
    first = false;
    append_text_form(out, a);
  }
  return check_value_length(Value::text(std::move(out)));
}

Result<Value> exec_concat(const ValueRef& x, const ValueRef& y) {
  if (x.is_null() || y.is_null()) return Value();
  QTRY_VOID(check_length(stored_size(x), stored_size(y)));
  // Only two blobs stay a blob, joined byte for byte; a mixed pair falls through and becomes text.
  if (x.is_blob() && y.is_blob()) {
    Value::Blob b;
    b.reserve(x.as_blob().size() + y.as_blob().size());
    b.insert(b.end(), x.as_blob().begin(), x.as_blob().end());
    b.insert(b.end(), y.as_blob().begin(), y.as_blob().end());
    return Value::blob(std::move(b));
  }
  std::string out;
  append_text_form(out, x);
  append_text_form(out, y);
  return check_value_length(Value::text(std::move(out)));
}

Value exec_char(std::span<const ValueRef> args) {
  std::string out;
  for (const ValueRef& a : args) {
    if (a.is_null()) {
      // NULL becomes a NUL character. Surrogates and numbers outside 0 to 0x10FFFF become U+FFFD,
      // and arguments that are neither NULL nor integers add nothing.
      out.push_back('\0');
    } else if (a.is_integer()) {
      int64_t c = a.as_integer();
      bool bad = c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
      json::append_utf8(out, bad ? 0xFFFD : static_cast<uint32_t>(c));
    }
  }
  return Value::text(std::move(out));
}

Value exec_max(std::span<const ValueRef> args) { return extreme(args, true); }
Value exec_min(std::span<const ValueRef> args) { return extreme(args, false); }

Value exec_trim(const ValueRef& x, const ValueRef* chars, TrimSide side) {
  if (x.is_null() || (chars && chars->is_null())) return Value();
  TextForm text(x);
  std::string_view s = text.view();
  // Narrows `s` from the permitted ends one whole character at a time, until in_set refuses one or
  // nothing is left. Trimming "xxaby" with the set "xy" drops both x at the front and the y at the
  // back, leaving "ab".
  auto strip = [&](auto in_set) {
    if (side != TrimSide::End) {
      while (!s.empty()) {
        size_t n = char_len(s, 0);
        if (!in_set(s.substr(0, n))) break;
        s.remove_prefix(n);
      }
    }
    if (side != TrimSide::Start) {
      while (!s.empty()) {
        // Walks back from the last byte to its lead byte, so a multi-byte character is tested and
        // removed as a unit.
        size_t i = s.size() - 1;
        while (i > 0 && !is_lead(static_cast<unsigned char>(s[i]))) --i;
        if (!in_set(s.substr(i))) break;
        s.remove_suffix(s.size() - i);
      }
    }
  };
  if (!chars) {
    strip([](std::string_view c) { return c == " "; });
    return Value::text(std::string(s));
  }
  TextForm set_text(*chars);
  std::string_view set = set_text.view();
  // The set is a list of characters, not a substring to match. Comparing whole characters keeps a
  // shared byte of two different characters from counting as a match; an empty set strips nothing.
  strip([&](std::string_view c) {
    for (size_t i = 0; i < set.size();) {
      size_t n = char_len(set, i);
      if (set.substr(i, n) == c) return true;
      i += n;
    }
    return false;
  });
  return Value::text(std::string(s));
}

Value exec_instr(const ValueRef& x, const ValueRef& y) {
  if (x.is_null() || y.is_null()) return Value();
  // Two blobs are searched by bytes and give a 1-based byte position. Other pairs use text forms
  // and count characters: "a" in "éa" is found at byte 2, with one character before it, so the
  // result is 2. No match is 0, and an empty needle is found at 1.
  if (x.is_blob() && y.is_blob()) {
    std::string_view hay = as_chars(x.as_blob()), needle = as_chars(y.as_blob());
    size_t p = hay.find(needle);
    return Value::integer(p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + 1);
  }
  TextForm hx(x), ny(y);
  size_t p = hx.view().find(ny.view());
  if (p == std::string_view::npos) return Value::integer(0);
  return Value::integer(static_cast<int64_t>(quarn_common::utf8_char_count(hx.view().substr(0, p))) + 1);
}

Value exec_lower(const ValueRef& x) {
  if (x.is_null()) return Value();
  // The temporary TextForm lives until the end of this statement, by which time its text has been
  // copied into `s`.
  std::string s(TextForm(x).view());
  // Only ASCII letters change. Bytes of multi-byte characters lie outside this range, so UTF-8
  // text keeps its form and length.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return Value::text(std::move(s));
}

Value exec_upper(const ValueRef& x) {
  if (x.is_null()) return Value();
  std::string s(TextForm(x).view());
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return Value::text(std::move(s));
}

Result<Value> exec_quote(const ValueRef& x) {
  switch (x.kind()) {
    case ValueRef::Kind::Null: return Value::static_text("NULL");
    case ValueRef::Kind::Numeric: {
      if (x.is_integer()) return Value::text(std::to_string(x.as_integer()));
      double d = x.as_float();
      // An infinity has no literal; a number past the largest double reads
      // back as one.
      if (d == std::numeric_limits<double>::infinity()) return Value::static_text("9.0e+999");
      if (d == -std::numeric_limits<double>::infinity()) return Value::static_text("-9.0e+999");
      std::string s = numeric::format_float(d);
      // The plain form is used only if it parses back to exactly the same double; otherwise the
      // scientific form is taken.
      auto back = numeric::str_to_f64(s);
      if (back && back->value == d) return Value::text(std::move(s));
      return Value::text(numeric::format_float_scientific(d, 19));
    }
    case ValueRef::Kind::Text: {
      std::string_view s = cut_at_nul(x.as_text());
      // Counts both outer quotes and one extra byte per inner quote: it's has 4 bytes and needs 4
      // + 2 + 1 = 7 as 'it''s'.
      QTRY_VOID(check_length(s.size() + 2 + static_cast<uint64_t>(std::count(s.begin(), s.end(), '\''))));
      std::string out;
      out.reserve(s.size() + 2);
      out.push_back('\'');
      for (char c : s) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
      }
      out.push_back('\'');
      return Value::text(std::move(out));
    }
    case ValueRef::Kind::Blob: {
      // Two digits per byte plus X and the two quotes: a two-byte blob takes 7 characters.
      QTRY_VOID(check_length(2 * static_cast<uint64_t>(x.as_blob().size()) + 3));
      std::string out = "X'";
      append_hex(out, x.as_blob());
      out.push_back('\'');
      return Value::text(std::move(out));
    }
  }
  return Value();
}

Result<Value> exec_unistr_quote(const ValueRef& x) {
  if (!x.is_text()) return exec_quote(x);
  std::string_view s = cut_at_nul(x.as_text());
  // NUL cannot occur after the cut. Bytes from 0x80 up fail this test whether char is signed or
  // not, so UTF-8 text is not taken for control characters.
  bool has_control = std::any_of(s.begin(), s.end(), [](char c) { return c >= 1 && c <= 0x1F; });
  if (!has_control) return exec_quote(x);
  // The fixed wrapper unistr('') takes 10 bytes, a control character 6, a quote or backslash 2. An
  // a, a newline and a b make 10 + 1 + 6 + 1 = 18.
  uint64_t size = 10;
  for (char c : s) size += c >= 1 && c <= 0x1F ? 6 : c == '\'' || c == '\\' ? 2 : 1;
  QTRY_VOID(check_length(size));
  std::string out = "unistr('";
  for (char c : s) {
    if (c >= 1 && c <= 0x1F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.push_back(c);
      // The quote is doubled for the SQL literal and the backslash for exec_unistr, which would
      // otherwise read it as the start of an escape.
      if (c == '\'' || c == '\\') out.push_back(c);
    }
  }
  out += "')";
  return Value::text(std::move(out));
}

Result<Value> exec_unistr(const ValueRef& x) {
  if (x.is_null()) return Value();
  TextForm text(x);
  std::string_view s = text.view();
  if (s.find('\\') == std::string_view::npos) return Value::text(std::string(s));
  auto bad = [] { return Err(TolveError::parse("invalid Unicode escape")); };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) return bad();
    char k = s[i + 1];
    if (k == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // `skip` counts the bytes before the digits: 1 for a bare backslash with four digits, 2 for
    // the u, + and U forms with four, six and eight. \0041 reads 0x41, appends "A" and advances by
    // 5.
    size_t digits = 4, skip = 1;
    if (k == 'u') digits = 4, skip = 2;
    else if (k == '+') digits = 6, skip = 2;
    else if (k == 'U') digits = 8, skip = 2;
    // Must come before the digit loop, which indexes up to i + skip + digits - 1.
    if (i + skip + digits > s.size()) return bad();
    uint32_t cp = 0;
    for (size_t d = 0; d < digits; ++d) {
      int h = hex_digit(static_cast<unsigned char>(s[i + skip + d]));
      if (h < 0) return bad();
      // At most eight digits are read, so the shifts cannot push bits out of the 32-bit value.
      cp = (cp << 4) | static_cast<uint32_t>(h);
    }
    // Surrogates are refused even in pairs, so a character above U+FFFF has to be written with the
    // + or U form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
    json::append_utf8(out, cp);
    i += skip + digits;
  }
  return Value::text(std::move(out));
}

// NULL gives empty text, not NULL. A number is shown through its decimal text, so 12 becomes
// "3132", the codes of "1" and "2".
Result<Value> exec_hex(const ValueRef& x) {
  QTRY_VOID(check_length(2 * stored_size(x)));
  std::string out;
  if (x.is_blob()) {
    append_hex(out, x.as_blob());
  } else if (!x.is_null()) {
    TextForm t(x);
    append_hex(out, as_bytes(t.view()));
  }
  return Value::text(std::move(out));
}

Value exec_unhex(const ValueRef& x, const ValueRef* ignore) {
  if (x.is_null()) return Value();
  TextForm text(x);
  Value::Blob out;
  if (!ignore) {
    std::string_view s = cut_at_nul(text.view());
    // Without an ignore list the input must be pairs of digits and nothing else; an odd length or
    // a foreign byte gives NULL, not an error.
    if (s.size() % 2 != 0) return Value();
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
      int a = hex_digit(static_cast<unsigned char>(s[i])), b = hex_digit(static_cast<unsigned char>(s[i + 1]));
      if (a < 0 || b < 0) return Value();
      out.push_back(static_cast<uint8_t>(a * 16 + b));
    }
    return Value::blob(std::move(out));
  }
  // An ignore list that is NULL or not text makes the whole result NULL.
  if (!ignore->is_text()) return Value();
  std::string_view skip = ignore->as_text();
  std::string_view s = text.view();
  auto ignored = [&](std::string_view ch) {
    for (size_t i = 0; i < skip.size();) {
      size_t n = char_len(skip, i);
      if (skip.substr(i, n) == ch) return true;
      i += n;
    }
    return false;
  };
  for (size_t i = 0; i < s.size();) {
    size_t n = char_len(s, i);
    // Digits are tried before the ignore list, so listing a hex digit there has no effect.
    // Multi-byte characters cannot be digits and go straight to the list.
    int a = n == 1 ? hex_digit(static_cast<unsigned char>(s[i])) : -1;
    if (a < 0) {
      if (!ignored(s.substr(i, n))) return Value();
      i += n;
      continue;
    }
    if (i + 1 >= s.size()) return Value();
    // The second digit must follow at once, as ignored characters may only stand between pairs:
    // with a space in the list "AB CD" gives two bytes, but "A BCD" gives NULL.
    int b = hex_digit(static_cast<unsigned char>(s[i + 1]));
    if (b < 0) return Value();
    out.push_back(static_cast<uint8_t>(a * 16 + b));
    i += 2;
  }
  return Value::blob(std::move(out));
}

Value exec_length(const ValueRef& x) {
  switch (x.kind()) {
    case ValueRef::Kind::Null: return Value();
    case ValueRef::Kind::Blob: return Value::integer(static_cast<int64_t>(x.as_blob().size()));
    // Counts characters up to the first NUL, whereas exec_octet_length counts every stored byte:
    // "é" is 1 here and 2 there.
    case ValueRef::Kind::Text: return Value::integer(static_cast<int64_t>(quarn_common::utf8_char_count(cut_at_nul(x.as_text()))));
    case ValueRef::Kind::Numeric: return Value::integer(static_cast<int64_t>(TextForm(x).view().size()));
  }
  return Value();
}

Value exec_octet_length(const ValueRef& x) {
  switch (x.kind()) {
    case ValueRef::Kind::Null: return Value();
    case ValueRef::Kind::Blob: return Value::integer(static_cast<int64_t>(x.as_blob().size()));
    case ValueRef::Kind::Text: return Value::integer(static_cast<int64_t>(x.as_text().size()));
    case ValueRef::Kind::Numeric: return Value::integer(static_cast<int64_t>(TextForm(x).view().size()));
  }
  return Value();
}

Value exec_nullif(const ValueRef& x, const ValueRef& y) {
  // A NULL x gives NULL whichever way the comparison goes.
  if (x == y) return Value();
  return x.to_owned();
}

Result<Value> exec_replace(const ValueRef& x, const ValueRef& y, const ValueRef& z) {
  if (x.is_null() || y.is_null() || z.is_null()) return Value();
  std::string src = cast_text(x);
  TextForm pat(y);
  std::string_view p = pat.view();
  // An empty pattern would match at each position without moving `pos`, so the loop below would
  // not end. Patterns that begin with NUL also leave the text unchanged.
  if (p.empty() || p[0] == '\0') return Value::text(std::move(src));
  TextForm rep(z);
  // Each hit may grow the text by the replacement: the size is known
  // before anything is built.
  if (rep.view().size() > p.size()) {
    // Steps over non-overlapping hits just as the building loop does, so the size is exact: "aXbX"
    // with X replaced by "--" gives 4 + 2 * (2 - 1) = 6. A replacement no longer than the pattern
    // cannot grow the text and needs no check.
    uint64_t hits = 0;
    for (size_t at = src.find(p); at != std::string::npos; at = src.find(p, at + p.size())) ++hits;
    QTRY_VOID(check_length(src.size() + hits * (rep.view().size() - p.size())));
  }
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = src.find(p, pos)) != std::string::npos; pos = hit + p.size()) {
    out.append(src, pos, hit - pos);
    out.append(rep.view());
  }
  // The pattern is not empty, so any hit would have moved `pos` past 0; here there was none, and
  // the source is returned without another copy.
  if (pos == 0) return Value::text(std::move(src));
  out.append(src, pos, std::string::npos);
  return Value::text(std::move(out));
}

Value exec_soundex(const ValueRef& x) {
  // Indexed by letter from a to z; 0 marks the letters that have no digit.
  static constexpr char kCode[26] = {0,   '1', '2', '3', 0,   '1', '2', 0,   0,   '2', '2', '4', '5',
                                     '5', 0,   '1', '2', '6', '2', '3', 0,   '1', 0,   '2', 0,   '2'};
  auto fail = [] { return Value::static_text("?000"); };
  if (!x.is_text()) return fail();
  std::string_view s = x.as_text();
  if (s.empty()) return fail();
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return fail();
  // Setting bit 0x20 lowers ASCII letters only, which the loop above has ensured.
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  std::string code(1, static_cast<char>(lower(s[0]) - 32));
  // The first letter's own code is remembered, so a following letter of the same group adds
  // nothing: in Pfister the f repeats the code of P, and the result is P236.
  char last = kCode[lower(s[0]) - 'a'];
  for (size_t i = 1; i < s.size() && code.size() < 4; ++i) {
    char c = lower(s[i]);
    // h and w leave `last` alone, so equal codes on both sides of them merge. The other letters
    // without a digit clear it, so in Tymczak z merges with c, but k counts again after the a:
    // T522.
    if (c == 'h' || c == 'w') continue;
    char d = kCode[c - 'a'];
    if (d == 0) {
      last = 0;
      continue;
    }
    if (d != last) code.push_back(d);
    last = d;
  }
  // Short codes are padded with zeros, so Lee gives L000.
  code.resize(4, '0');
  return Value::text(std::move(code));
}

Value exec_unicode(const ValueRef& x) {
  if (x.is_null()) return Value();
  TextForm t(x);
  std::string_view s = t.view();
  // Empty text and text that starts with NUL have no first character to report, so the result is
  // NULL.
  if (s.empty() || s[0] == '\0') return Value();
  size_t len;
  return Value::integer(decode_char(s, 0, &len));
}

Value exec_typeof(const ValueRef& x) {
  switch (x.kind()) {
    case ValueRef::Kind::Null: return Value::static_text("null");
    case ValueRef::Kind::Numeric: return Value::static_text(x.is_integer() ? "integer" : "real");
    case ValueRef::Kind::Text: return Value::static_text("text");
    case ValueRef::Kind::Blob: return Value::static_text("blob");
  }
  return Value();
}

Result<Value> exec_randomblob(const ValueRef& n, const std::function<void(std::span<uint8_t>)>& fill) {
  // A size that does not convert counts as 1, and anything below 1 is raised to 1, so the blob is
  // never empty. The limit is tested before the allocation.
  int64_t size = blob_size_arg(n).value_or(1);
  if (size > static_cast<int64_t>(kMaxValueLength)) return Err(TolveError(TolveError::Kind::TooBig));
  if (size < 1) size = 1;
  Value::Blob b(static_cast<size_t>(size));
  fill(b);
  return Value::blob(std::move(b));
}

Result<Value> exec_zeroblob(const ValueRef& n) {
  // Unlike exec_randomblob, a size that does not convert, or a negative one, gives an empty blob.
  int64_t size = blob_size_arg(n).value_or(0);
  if (size > static_cast<int64_t>(kMaxValueLength)) return Err(TolveError(TolveError::Kind::TooBig));
  return Value::blob(Value::Blob(static_cast<size_t>(std::max<int64_t>(size, 0)), 0));
}

Value exec_substring(const ValueRef& x, const ValueRef& start, const ValueRef* len) {
  if (x.is_null() || start.is_null() || (len && len->is_null())) return Value();
  // An empty blob has no bytes to take from: NULL, as sqlite3 answers.
  if (x.is_blob() && x.as_blob().empty()) return Value();
  // From here `p` becomes a 0-based start and `l` a length, counted in bytes for blobs and in
  // characters for text.
  int64_t p = cast_to_integer(start);
  int64_t l = len ? cast_to_integer(*len) : 1'000'000'000;
  std::optional<TextForm> text;
  if (!x.is_blob()) text.emplace(x);
  std::string_view s = x.is_blob() ? as_chars(x.as_blob()) : cut_at_nul(text->view());
  const int64_t n = static_cast<int64_t>(x.is_blob() ? s.size() : quarn_common::utf8_char_count(s));
  auto empty = [&] { return x.is_blob() ? Value::blob(Value::Blob{}) : Value::text(std::string()); };
  if (p < 0) {
    p += n;
    if (p < 0) {
      // Without a length the rest of the value is taken, however far
      // before its start the position lies.
      if (len) l = l < std::numeric_limits<int64_t>::min() - p ? std::numeric_limits<int64_t>::min() : l + p;
      p = 0;
      if (l < 0) return empty();
    }
  } else if (p > 0) {
    --p;
  } else if (len && l > 0) {
    // Position 0 lies just before the first character and uses up one of the length: start 0 and
    // length 3 on "hello" give "he".
    --l;
  }
  if (l < 0) {
    // A negative length takes what precedes the start: start 4 and length -2 on "hello" turn p = 3
    // into p = 1 with l = 2, giving "el". The minimum is handled apart because negating it would
    // overflow.
    int64_t k = l == std::numeric_limits<int64_t>::min() ? p : std::min(-l, p);
    p -= k;
    l = k;
  }
  int64_t from = std::clamp<int64_t>(p, 0, n);
  // `l` is no longer negative here, so the comparison itself cannot overflow; an end past the
  // int64 range becomes the end of the value.
  int64_t to = std::clamp<int64_t>(p > std::numeric_limits<int64_t>::max() - l ? n : p + l, 0, n);
  if (to <= from) return empty();
  if (x.is_blob()) {
    auto b = x.as_blob().subspan(static_cast<size_t>(from), static_cast<size_t>(to - from));
    return Value::blob(b);
  }
  size_t bf = char_offset(s, static_cast<size_t>(from));
  // The end is measured from `bf`, so the characters before the start are not walked a second
  // time.
  size_t bt = bf + char_offset(s.substr(bf), static_cast<size_t>(to - from));
  return Value::text(std::string(s.substr(bf, bt - bf)));
}

}  // namespace quarn_core::functions
