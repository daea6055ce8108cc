/*
 * Converts between SQL values and JSONB in both directions and turns SQL arguments into JSON
 * paths. Inbound, convert_ref_dbtype_to_jsonb() picks a parse by value kind and mode; outbound,
 * json_string_to_db_type() renders an element to text and reads the SQL value back from it. The
 * number helpers are shared, so reals are written with the shortest digits that read back to the
 * same value. The group aggregates append elements to a byte buffer behind a one-byte header, and
 * json_from_raw_bytes_agg() must run last to write the real size into it.
 */
#include "quarn_core/json/json_value.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quarn_core/json/cache.h"
#include "quarn_core/json/utf8.h"

namespace quarn_core::json {

namespace {

TolveError malformed_parse() { return TolveError::parse("malformed JSON"); }

std::string_view bytes_sv(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The shortest round-trip digits of |d| and its decimal exponent: d =
// 0.DIGITS * 10^(exp+1), i.e. the first digit has weight 10^exp.
void shortest_digits(double d, std::string& digits, int& exp) {
  char buf[64];
  // 1234.5 is written as 1.2345e+03 and gives digits 12345 with exp 3. The input must be finite,
  // because inf and nan are written without the exponent that the split below relies on.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

Result<Jsonb> parse_or(std::string_view text, JsonConvMode mode) {
  auto j = Jsonb::from_str_with_mode(text, mode);
  // The parser's own message is replaced, so callers see one uniform error.
  if (!j) return Err(malformed_parse());
  return std::move(*j);
}

// Accepts a blob either as JSONB or as JSON text. After leading whitespace it counts as JSONB when
// header and payload fill the remaining bytes exactly; otherwise it is parsed as text.
Result<Jsonb> blob_to_jsonb(std::span<const uint8_t> b, JsonConvMode mode) {
  size_t i = 0;
  while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == ' ')) ++i;
  std::span<const uint8_t> rest = b.subspan(i);
  bool textlike = !rest.empty() && (rest[0] == '"' || rest[0] == '-' || rest[0] == '0' || rest[0] == '1' ||
                                    rest[0] == '2');
  if (!textlike) {
    auto h = JsonbHeader::from_slice(rest, 0);
    if (h) {
      uint64_t hl = h->second, ps = h->first.payload_size;
      // Without this test a huge payload size could wrap the sum below around to a small number
      // that happens to match.
      if (ps > UINT64_MAX - hl) return Err(malformed_parse());
      if (hl + ps == rest.size()) {
        Jsonb j = Jsonb::from_raw(rest);
        // A payload under 8 bytes is validated in full, as so few bytes of text can pass the size
        // test by chance. If the check fails, the bytes are still tried as text.
        bool ok = ps < 8 ? j.validate_element(0, rest.size(), 0).has_value() : j.element_type().has_value();
        if (ok) return j;
      }
    }
  }
  // Read the bytes as JSON text, up to the first zero byte.
  std::string_view text = bytes_sv(rest);
  size_t z = text.find('\0');
  if (z != std::string_view::npos) text = text.substr(0, z);
  if (!is_valid_utf8(text)) return Err(malformed_parse());
  auto j = Jsonb::from_str_with_mode(text, mode);
  if (!j) return Err(TolveError::parse(j.error().message));
  QTRY(j->element_type());
  return std::move(*j);
}

}  // namespace

// The text always contains a decimal point, so a whole real such as 100 is written 100.0 and does
// not turn into a JSON integer.
std::string json_real_text(double d) {
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string digits;
  int exp;
  shortest_digits(d, digits, exp);
  std::string out = d < 0 ? "-" : "";
  double a = std::fabs(d);
  // Within this range the number is written positionally, outside it with an exponent: 1e16
  // becomes 1.0e+16.
  if (a >= 1e-5 && a < 1e16) {
    if (exp >= 0) {
      // With digits 1 and exp 2 the integer part is padded to 100 and the fraction is 0.
      std::string ip = digits.substr(0, std::min(digits.size(), static_cast<size_t>(exp) + 1));
      while (ip.size() < static_cast<size_t>(exp) + 1) ip.push_back('0');
      std::string fp = digits.size() > static_cast<size_t>(exp) + 1 ? digits.substr(exp + 1) : "0";
      out += ip + "." + fp;
    } else {
      // For 0.00012 the digits are 12 and exp is -4, so three zeros go in after the point.
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  out += ".";
  out += digits.size() > 1 ? digits.substr(1) : "0";
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

Result<Jsonb> convert_ref_dbtype_to_jsonb(ValueRef v, JsonConvMode mode) {
  switch (v.kind()) {
    case ValueRef::Kind::Null:
      return Jsonb(std::vector<uint8_t>{0x00});
    case ValueRef::Kind::Numeric: {
      if (mode == JsonConvMode::AsString) return parse_or(v.to_string(), JsonConvMode::AsString);
      if (v.is_integer()) return parse_or(std::to_string(v.as_integer()), JsonConvMode::Strict);
      double d = v.as_float();
      // JSON has no infinity, so a literal too large for a double stands in and reads back as
      // infinity.
      if (std::isinf(d)) return parse_or(d > 0 ? "9.0e+999" : "-9.0e+999", JsonConvMode::Strict);
      return parse_or(json_real_text(d), JsonConvMode::Strict);
    }
    case ValueRef::Kind::Text: {
      // Strict parses text as JSON, lenient does so only for text marked as JSON, and the
      // remaining case stores it as a string.
      bool parse = mode == JsonConvMode::Strict ||
                   (mode == JsonConvMode::Lenient && v.subtype() == TextSubtype::Json);
      return parse_or(v.as_text(), parse ? JsonConvMode::Strict : JsonConvMode::AsString);
    }
    case ValueRef::Kind::Blob:
      return blob_to_jsonb(v.as_blob(), mode);
  }
  return Err(malformed_parse());
}

// The whole string must be a number, so "1x" gives nothing. A value too large is not a failure:
// strtod returns infinity, which callers have to expect.
std::optional<double> read_double(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a view does not promise, hence the copy.
  std::string z(s);
  char* end = nullptr;
  double d = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> read_i64(std::string_view s) {
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<Value> json_string_to_db_type(Jsonb j, ElementType t, JsonOutputKind kind) {
  // This comes before the output kind is looked at, so JSON null is SQL NULL even for binary and
  // JSON text output.
  if (t == ElementType::Null) return Value::null();
  if (kind == JsonOutputKind::Binary) return Value::blob(std::move(j).into_bytes());
  std::string text = QTRY(j.to_string());
  if (kind == JsonOutputKind::JsonText) return Value::text(std::move(text), TextSubtype::Json);
  switch (t) {
    case ElementType::True:
      return Value::integer(1);
    case ElementType::False:
      return Value::integer(0);
    case ElementType::Int:
    case ElementType::Int5: {
      if (auto i = read_i64(text)) return Value::integer(*i);
      if (auto d = read_double(text)) return Value::real(*d);
      return Err(TolveError::constraint("malformed JSON"));
    }
    case ElementType::Float:
    case ElementType::Float5: {
      auto d = read_double(text);
      if (!d) return Err(TolveError::constraint("malformed JSON"));
      // An infinite real is handed out as JSON-marked text rather than as a number.
      if (std::isinf(*d)) return Value::static_text(*d > 0 ? "9e999" : "-9e999", TextSubtype::Json);
      return Value::real(*d);
    }
    case ElementType::Text:
    case ElementType::TextJ:
    case ElementType::Text5:
    case ElementType::TextRaw: {
      std::string_view inner = text.size() >= 2 ? std::string_view(text).substr(1, text.size() - 2) : "";
      return Value::text(unescape_string(inner));
    }
    case ElementType::Array:
    case ElementType::Object:
      return Value::text(std::move(text), TextSubtype::Json);
    default:
      return Err(TolveError::internal("invalid JSON element type"));
  }
}

Result<Value> get_json(ValueRef v, std::optional<std::string_view> indent) {
  if (v.is_null()) return Value::null();
  // Text already marked as JSON is returned unchanged without parsing, unless indentation is asked
  // for.
  if (v.is_text() && v.subtype() == TextSubtype::Json && !indent)
    return Value::text(std::string(v.as_text()), TextSubtype::Json);
  Jsonb j = QTRY(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Strict));
  // Only a real infinity element is written in its short form; string
  // contents are never rewritten.
  std::string text = QTRY(j.to_string_short_infinity(indent));
  return Value::text(std::move(text), TextSubtype::Json);
}

Result<Value> jsonb(ValueRef v, JsonCacheCell& cache) {
  auto j = cache.get_or_insert_with(v);
  if (!j) return Err(malformed_parse());
  return Value::blob(std::move(*j).into_bytes());
}

// NULL gives an empty result, which callers treat as no path. Strict accepts just path text;
// otherwise a value can stand for a single step, such as an integer for an array index.
Result<std::optional<JsonPath>> json_path_from_db_value(ValueRef v, bool strict) {
  auto path_error = [&]() {
    std::string shown = v.display_text();
    std::string q = "\"";
    for (char c : shown) {
      // Quotes and backslashes are escaped so that the offending value stays readable inside the
      // quoted message.
      if (c == '\\' || c == '"') q.push_back('\\');
      q.push_back(c);
    }
    q.push_back('"');
    return Err(TolveError::constraint("JSON path error near: " + q));
  };
  if (v.is_null()) return std::optional<JsonPath>{};
  if (v.is_text()) {
    std::string_view t = v.as_text();
    if (strict || (!t.empty() && t[0] == '$')) return std::optional<JsonPath>(QTRY(json_path(t)));
    JsonPath p = JsonPath::root_only();
    // Text without a leading "$" is one key taken whole, so a.b names a member called "a.b", not b
    // inside a.
    p.elements.push_back(PathElement::key(t, false));
    return std::optional<JsonPath>(std::move(p));
  }
  if (strict || v.is_blob()) return path_error();
  JsonPath p = JsonPath::root_only();
  if (v.is_integer()) {
    p.elements.push_back(PathElement::array_index(static_cast<int32_t>(static_cast<uint32_t>(v.as_integer()))));
    return std::optional<JsonPath>(std::move(p));
  }
  // A real is one key: its shortest digits written positionally.
  double d = v.as_float();
  std::string key;
  if (!std::isfinite(d)) {
    key = v.display_text();
  } else if (d == 0) {
    key = std::signbit(d) ? "-0" : "0";
  } else {
    std::string digits;
    int exp;
    shortest_digits(d, digits, exp);
    if (d < 0) key.push_back('-');
    // Unlike json_real_text(), no ".0" is added and no exponent is used: 2.0 gives the key 2, 2.5
    // gives 2.5, and 0.05 gives 0.05.
    if (exp >= 0) {
      size_t il = static_cast<size_t>(exp) + 1;
      std::string ip = digits.substr(0, std::min(digits.size(), il));
      while (ip.size() < il) ip.push_back('0');
      key += ip;
      if (digits.size() > il) key += "." + digits.substr(il);
    } else {
      key += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
  }
  p.elements.push_back(PathElement::owned_key(std::move(key)));
  return std::optional<JsonPath>(std::move(p));
}

Result<Value> json_from_raw_bytes_agg(std::span<const uint8_t> bytes, bool binary) {
  Jsonb j = Jsonb::from_raw(bytes);
  auto t = j.element_type();
  if (!t) return Err(malformed_parse());
  // The steps leave a one-byte header that does not yet state the payload size. Everything after
  // that byte is payload, hence size - 1, and the header is rewritten to match.
  QTRY(j.write_element_header(0, *t, j.size() - 1, false));
  if (binary) {
    if (*t == ElementType::Null) return Value::null();
    return Value::blob(std::move(j).into_bytes());
  }
  return json_string_to_db_type(std::move(j), *t, JsonOutputKind::SqlValue);
}

Result<void> json_group_array_step(std::vector<uint8_t>& payload, ValueRef v) {
  // Converting first means a failed value leaves the buffer as it was. A NULL value is added as a
  // JSON null element, not skipped.
  Jsonb e = QTRY(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Lenient));
  if (payload.empty()) payload.push_back(0x0B);
  payload.insert(payload.end(), e.data().begin(), e.data().end());
  return {};
}

Result<void> json_group_object_step(std::vector<uint8_t>& payload, ValueRef label, ValueRef v) {
  // A member without a label is left out, and a blob label is its text: an
  // object key must always be a string element.
  if (label.is_null()) {
    // The object is still started, so a group whose labels are all NULL has an empty object in its
    // buffer.
    if (payload.empty()) payload.push_back(0x0C);
    return {};
  }
  // Declared outside the block because label refers to this buffer until the key has been
  // converted.
  std::string lossy;
  if (label.is_blob()) {
    lossy = utf8_lossy(bytes_sv(label.as_blob()));
    label = ValueRef::text(lossy);
  }
  Jsonb k = QTRY(convert_ref_dbtype_to_jsonb(label, JsonConvMode::AsString));
  // Both conversions finish before anything is appended, so a failing value cannot leave a key
  // without its partner. Repeated labels are not looked up; each call with a label appends its own
  // pair.
  Jsonb e = QTRY(convert_ref_dbtype_to_jsonb(v, JsonConvMode::Lenient));
  if (payload.empty()) payload.push_back(0x0C);
  payload.insert(payload.end(), k.data().begin(), k.data().end());
  payload.insert(payload.end(), e.data().begin(), e.data().end());
  return {};
}

}  // namespace quarn_core::json
