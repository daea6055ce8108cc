#include "quarn_core/functions/array_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "quarn_core/immutable_record.h"
#include "quarn_core/json/utf8.h"
#include "quarn_core/numeric/non_nan.h"
#include "quarn_core/serial_type.h"
#include "quarn_core/varint.h"
#include "quarn_core/time/unicode_space.h"

namespace quarn_core::functions {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != y) return false;
  }
  return true;
}

// An optionally signed run of digits that fits 64 bits.
std::optional<int64_t> element_integer(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  int64_t v = 0;
  std::string_view digits = s.substr(i);
  if (s[0] == '-') {
    for (char c : digits)
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
    return v;
  }
  for (char c : digits)
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  return v;
}

enum class FloatRead { NotFloat, Finite, NonFinite };

// A decimal floating-point number, or one of the words inf, infinity, nan.
FloatRead element_float(std::string_view s, double* out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  std::string_view body = s.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) return FloatRead::NonFinite;
  size_t k = 0, int_digits = 0, frac_digits = 0;
  while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++int_digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return FloatRead::NotFloat;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp_digits;
    if (exp_digits == 0) return FloatRead::NotFloat;
  }
  if (k != body.size()) return FloatRead::NotFloat;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a number an array can hold.
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body[body.find_first_of("eE") + 1] == '-';
    if (!tiny) return FloatRead::NonFinite;
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return FloatRead::NotFloat;
  }
  if (!std::isfinite(d)) return FloatRead::NonFinite;
  *out = s[0] == '-' ? -d : d;
  return FloatRead::Finite;
}

// Text elements written without quotes are those that read back as text.
bool needs_quotes(std::string_view s) {
  if (s.empty() || iequals(s, "null")) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '"' || c == ',' || c == '\\' || c == '{' || c == '}') return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
    if (time::unicode_space_len(s.substr(i))) return true;
    size_t n = json::utf8_sequence_length(s, i);
    i += n ? n : 1;
  }
  return false;
}

void write_text_element(std::string& out, std::string_view s) {
  if (!needs_quotes(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t control = 0x110000;
    if (c < 0x20 || c == 0x7F) control = c;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(s[i + 1]) <= 0x9F) control = static_cast<unsigned char>(s[i + 1]);
    switch (control) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (control != 0x110000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", control);
      out += buf;
      if (control >= 0x80) ++i;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void write_real_element(std::string& out, double d) {
  if (d == 0) d = 0;  // -0.0 is written 0.0
  std::string s = numeric::NonNan::unchecked(d).to_string();
  out += s;
  if (std::isfinite(d) && d == std::trunc(d)) out += ".0";
}

void write_element(std::string& out, const ValueRef& v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (v.kind()) {
    case ValueRef::Kind::Null: out += "NULL"; return;
    case ValueRef::Kind::Numeric:
      if (v.is_integer()) out += std::to_string(v.as_integer());
      else write_real_element(out, v.as_float());
      return;
    case ValueRef::Kind::Text: write_text_element(out, v.as_text()); return;
    case ValueRef::Kind::Blob:
      out += "\"X'";
      for (uint8_t b : v.as_blob()) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      out += "'\"";
      return;
  }
}

// Reads the element at `body` with serial type `st`, advancing `body`.
Result<ValueRef> read_element(std::span<const uint8_t> bytes, size_t& body, uint64_t st) {
  auto [v, n] = QTRY(read_value_serial_type(bytes.subspan(body), st));
  body += n;
  return v;
}

}  // namespace

Result<RecordHeader> RecordHeader::open(std::span<const uint8_t> record) {
  auto [len, n] = QTRY(read_varint(record));
  if (len < n || len > record.size()) return Err(TolveError::corrupt("Payload too small for indicated header size"));
  RecordHeader h;
  h.bytes_ = record;
  h.pos_ = n;
  h.header_end_ = static_cast<size_t>(len);
  return h;
}

Result<std::optional<uint64_t>> RecordHeader::next() {
  if (pos_ >= header_end_) return std::optional<uint64_t>();
  auto [st, n] = QTRY(read_varint(bytes_.subspan(pos_, header_end_ - pos_)));
  pos_ += n;
  return std::optional<uint64_t>(st);
}

bool visit_stored_elements(std::span<const uint8_t> blob, const std::function<bool(const ValueRef&)>& visit) {
  auto h = RecordHeader::open(blob);
  if (!h) return false;
  size_t body = h->body_start();
  for (;;) {
    auto st = h->next();
    if (!st) return false;
    if (!*st) return true;
    auto v = read_value_serial_type(blob.subspan(body), **st);
    if (!v) return false;
    body += v->second;
    if (visit(v->first)) return true;
  }
}

Result<Value> values_to_record_blob(std::span<const Value> values) {
  auto bytes = QTRY(record::serialize(values));
  return Value::blob(std::move(bytes));
}

Result<std::vector<Value>> array_values_from_blob(std::span<const uint8_t> blob) {
  RecordHeader h = QTRY(RecordHeader::open(blob));
  size_t body = h.body_start();
  std::vector<Value> out;
  while (auto st = QTRY(h.next())) {
    ValueRef v = QTRY(read_element(blob, body, *st));
    out.push_back(v.is_text() ? Value::text(std::string(v.as_text())) : v.to_owned());
  }
  return out;
}

std::optional<std::vector<Value>> parse_text_array(std::string_view text) {
  std::string_view s = time::trim_unicode_space(text);
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::string_view in = time::trim_unicode_space(s.substr(1, s.size() - 2));
  std::vector<Value> out;
  if (in.empty()) return out;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < in.size() && ascii_space(in[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i < in.size() && in[i] == '"') {
      ++i;
      std::string elem;
      bool closed = false;
      while (i < in.size()) {
        char c = in[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c != '\\') {
          elem.push_back(c);
          ++i;
          continue;
        }
        if (i + 1 >= in.size()) return std::nullopt;
        char e = in[i + 1];
        if (e == 'n') elem.push_back('\n');
        else if (e == 'r') elem.push_back('\r');
        else if (e == 't') elem.push_back('\t');
        else {
          size_t n = json::utf8_sequence_length(in, i + 1);
          elem.append(in.substr(i + 1, n ? n : 1));
          i += n ? n - 1 : 0;
        }
        i += 2;
      }
      if (!closed) return std::nullopt;
      out.push_back(Value::text(std::move(elem)));
    } else {
      size_t start = i;
      while (i < in.size() && !ascii_space(in[i]) && in[i] != ',') ++i;
      std::string_view tok = in.substr(start, i - start);
      double d;
      if (iequals(tok, "null")) {
        out.emplace_back();
      } else if (auto n = element_integer(tok)) {
        out.push_back(Value::integer(*n));
      } else if (FloatRead f = element_float(tok, &d); f != FloatRead::NotFloat) {
        if (f == FloatRead::NonFinite) return std::nullopt;
        out.push_back(Value::real(d));
      } else {
        out.push_back(Value::text(std::string(tok)));
      }
    }
    skip_space();
    if (i >= in.size()) return out;
    if (in[i] != ',') return std::nullopt;
    ++i;
    skip_space();
    if (i >= in.size()) return std::nullopt;
  }
}

Result<std::string> format_text_array(std::span<const uint8_t> blob) {
  if (blob.empty()) return std::string("{}");
  RecordHeader h = QTRY(RecordHeader::open(blob));
  size_t body = h.body_start();
  std::string out = "{";
  bool first = true;
  while (auto st = QTRY(h.next())) {
    ValueRef v = QTRY(read_element(blob, body, *st));
    if (!first) out.push_back(',');
    first = false;
    write_element(out, v);
  }
  out.push_back('}');
  return out;
}

std::optional<std::vector<Value>> read_array(const ValueRef& v) {
  if (v.is_blob()) {
    auto r = array_values_from_blob(v.as_blob());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  if (v.is_text()) return parse_text_array(v.as_text());
  return std::nullopt;
}

Value array_element(std::span<const uint8_t> blob, int64_t index) {
  if (index < 1) return Value();
  auto h = RecordHeader::open(blob);
  if (!h) return Value();
  uint64_t skip = 0;
  for (int64_t i = 1; i < index; ++i) {
    auto st = h->next();
    if (!st || !*st || serial_type_is_reserved(**st)) return Value();
    uint64_t n = serial_type_content_size(**st);
    skip = n > UINT64_MAX - skip ? UINT64_MAX : skip + n;
  }
  auto st = h->next();
  const uint64_t body = blob.size() - h->body_start();
  if (!st || !*st || skip > body) return Value();
  auto v = read_value_serial_type(blob.subspan(h->body_start() + static_cast<size_t>(skip)), **st);
  if (!v) return Value();
  const ValueRef& e = v->first;
  if (e.is_text()) {
    std::string_view t = e.as_text();
    if (!json::is_valid_utf8(t)) return Value::blob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    return Value::text(std::string(t));
  }
  return e.to_owned();
}

std::optional<int64_t> compute_array_length(const ValueRef& v) {
  if (v.is_text()) {
    auto a = parse_text_array(v.as_text());
    if (!a) return std::nullopt;
    return static_cast<int64_t>(a->size());
  }
  if (!v.is_blob()) return std::nullopt;
  auto h = RecordHeader::open(v.as_blob());
  if (!h) return std::nullopt;
  int64_t n = 0;
  for (;;) {
    auto st = h->next();
    if (!st || !*st) return n;
    ++n;
  }
}

std::optional<int64_t> compute_array_length_at_dim(const ValueRef& v, int64_t dim) {
  if (dim < 1) return std::nullopt;
  if (dim == 1) return compute_array_length(v);
  auto a = read_array(v);
  if (!a || a->empty()) return std::nullopt;
  return compute_array_length_at_dim((*a)[0].as_ref(), dim - 1);
}

Result<std::weak_ordering> compare_arrays(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  RecordHeader ha = QTRY(RecordHeader::open(a));
  RecordHeader hb = QTRY(RecordHeader::open(b));
  size_t ba = ha.body_start(), bb = hb.body_start();
  for (;;) {
    auto sa = QTRY(ha.next());
    auto sb = QTRY(hb.next());
    if (!sa || !sb) {
      if (!sa && !sb) return std::weak_ordering::equivalent;
      return sa ? std::weak_ordering::greater : std::weak_ordering::less;
    }
    ValueRef va = QTRY(read_element(a, ba, *sa));
    ValueRef vb = QTRY(read_element(b, bb, *sb));
    auto c = va <=> vb;
    if (c != 0) return c;
  }
}

}  // namespace quarn_core::functions
