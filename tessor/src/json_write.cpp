#include "tessor/src/json_write.h"

#include <charconv>
#include <cmath>

#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += format_json_float(d);
}

}  // namespace

std::string format_json_float(double d) {
  if (!std::isfinite(d)) return "null";
  // Shortest digits and the decimal exponent of the first digit.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, end - buf);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp >= 0 && exp <= 15) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else if (exp < 0 && exp >= -5) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exp);
  }
  return out;
}

std::string format_plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t at = i;
      char32_t scalar = next_scalar(text, i);
      if (scalar == 0xFFFD && i - at == 1) {
        out += "\xEF\xBF\xBD";  // keep the text valid UTF-8
      } else {
        out.append(text.substr(at, i - at));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const Json& value) {
  using T = Json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case T::number_float:
      write_float(out, value.get<double>());
      return;
    case T::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    case T::binary: {
      out.push_back('[');
      bool first = true;
      for (uint8_t b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object:
      write_json_object(out, value.get_ref<const JsonMap&>());
      return;
  }
}

void write_json_object(std::string& out, const JsonMap& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : members) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, key);
    out.push_back(':');
    write_json(out, item);
  }
  out.push_back('}');
}

std::string write_json(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace tessor
