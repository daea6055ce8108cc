// JSONB to canonical JSON text, compact or indented. Every JSON5 form comes
// out as RFC 8259 JSON.
#include <fmt/core.h>

#include <cstring>

#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/utf8.h"
#include "quarn_core/length_limit.h"

namespace quarn_core::json {

namespace {

TolveError perr(std::string m) { return TolveError::parse(std::move(m)); }

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(uint8_t c) { return CHARACTER_TYPE[c] == 2 || CHARACTER_TYPE[c] == 3; }
// Meant for characters that passed is_hex(): the 0x20 bit folds F to f, which gives 5 + 10 = 15.
int hex_val(uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

void escape_control(std::string& out, uint8_t c) {
  switch (c) {
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Appends text to out while walking d by offset. value() recurses through containers and hands
// scalars to number() and string(), which check their own extents against d. After an error out
// holds partial text, which render() discards.
struct Writer {
  const std::vector<uint8_t>& d;
  std::string& out;
  // Present but empty gives line breaks without indentation.
  std::optional<std::string_view> indent;  // present: pretty
  bool short_infinity;

  std::string_view sv(size_t pos, size_t len) const {
    return std::string_view(reinterpret_cast<const char*>(d.data() + pos), len);
  }

  Result<void> number(ElementType type, size_t ps, uint64_t size) {
    // size is compared first, so the subtraction that follows cannot wrap.
    if (size > d.size() || ps > d.size() - size)
      return Err(perr("Invalid JSONB: number extends beyond data"));
    std::string_view p = sv(ps, size);
    if (!is_valid_utf8(p)) return Err(perr("Failed to parse integer"));
    switch (type) {
      case ElementType::Int:
        out += p;
        return {};
      case ElementType::Float:
        // A real infinity converted from SQL is stored as this text.
        if (short_infinity && (p == "9.0e+999" || p == "-9.0e+999"))
          out += p[0] == '-' ? "-9e999" : "9e999";
        else
          out += p;
        return {};
      case ElementType::Int5: {
        bool neg = false;
        std::string_view rest = p;
        bool hex = false;
        // JSON has no hex form, so the value is written in decimal: -0x1F prints as -31, and a
        // plus sign before the 0x is dropped.
        if (p.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
          hex = true;
          rest = p.substr(2);
        } else if (p.size() > 2 && (p[0] == '-' || p[0] == '+') && p[1] == '0' && p.size() > 2 &&
                   (p[2] == 'x' || p[2] == 'X')) {
          hex = true;
          neg = p[0] == '-';
          rest = p.substr(3);
        }
        if (hex) {
          for (char c : rest)
            if (!is_hex(static_cast<uint8_t>(c)))
              return Err(perr(fmt::format("Failed to parse hex digit: {}", rest)));
          if (neg) out.push_back('-');
          uint64_t v = 0;
          for (char c : rest) {
            // Once v exceeds this bound, another digit would overflow 64 bits, so 9.0e999 is
            // written instead, behind the minus if one is already out. Sixteen F digits still fit;
            // a 1 followed by sixteen zeros does not.
            if (v > 0x0FFFFFFFFFFFFFFFull) {
              out += "9.0e999";
              return {};
            }
            v = v * 16 + static_cast<uint64_t>(hex_val(static_cast<uint8_t>(c)));
          }
          out += fmt::format("{}", v);
          return {};
        }
        std::string_view digits = p;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        if (digits.empty()) return Err(perr("malformed JSON"));
        for (char c : digits)
          if (!is_digit(static_cast<uint8_t>(c))) return Err(perr("malformed JSON"));
        out += p;
        return {};
      }
      // JSON wants a digit on both sides of the dot. The leading-dot cases turn .5 and +.5 into
      // 0.5 and -.5 into -0.5; the loop turns 5. into 5.0 and 1.e5 into 1.0e5.
      case ElementType::Float5: {
        if (p.size() <= 1) return Err(perr(fmt::format("Integer is less then 2 chars: {}", p)));
        if (p == "9.0e+999" || p == "-9.0e+999") {
          if (short_infinity)
            out += p[0] == '-' ? "-9e999" : "9e999";
          else
            out += p;
          return {};
        }
        std::string_view rest;
        if (p[0] == '-' && p[1] == '.') {
          out += "-0.";
          rest = p.substr(2);
        } else if (p[0] == '+' && p[1] == '.') {
          out += "0.";
          rest = p.substr(2);
        } else if (p[0] == '.') {
          out += "0.";
          rest = p.substr(1);
        } else {
          uint8_t c0 = static_cast<uint8_t>(p[0]);
          bool letter = (c0 | 0x20) >= 'a' && (c0 | 0x20) <= 'z';
          if (!(c0 == '+' || c0 == '-' || is_digit(c0) || letter))
            return Err(perr(fmt::format("Unable to serialize float5: {}", p)));
          for (size_t i = 0; i < p.size(); ++i) {
            out.push_back(p[i]);
            if (p[i] == '.' && (i + 1 >= p.size() || !is_digit(static_cast<uint8_t>(p[i + 1]))))
              out.push_back('0');
          }
          return {};
        }
        out += rest;
        return {};
      }
      default:
        return Err(perr("malformed JSON"));
    }
  }

  // Serves object keys as well as string values. Text and TextRaw payloads hold plain characters,
  // so quotes and backslashes gain a backslash; a TextJ payload already carries JSON escapes and
  // keeps them; Text5 needs the rewriting in text5(). The length limit is tested again once the
  // string is closed.
  Result<void> string(size_t ps, uint64_t size, ElementType type) {
    if (size > SIZE_MAX - ps) return Err(perr("Invalid JSONB: payload size overflow"));
    if (ps + size > d.size()) return Err(perr("Invalid JSONB: string extends beyond data"));
    std::string_view p = sv(ps, size);
    out.push_back('"');
    if (type == ElementType::Text5) {
      text5(p);
    } else {
      // One pass: UTF-8 is checked while runs that need no escaping are
      // found, and each run is copied in one block.
      bool keep_escapes = type == ElementType::TextJ;
      // run is the first byte not yet copied. For the Text payload a"b, the a is copied when the
      // quote is met, the escaped quote follows, and b goes out after the loop.
      size_t run = 0, i = 0;
      const size_t n = p.size();
      const size_t mark = out.size();
      while (i < n) {
        uint8_t c = static_cast<uint8_t>(p[i]);
        if (c >= 0x80) {
          size_t l = utf8_sequence_length(p, i);
          if (l == 0) {
            out.resize(mark);
            return Err(perr("Failed to serialize string!"));
          }
          i += l;
          continue;
        }
        bool special = c < 0x20 || (!keep_escapes && (c == '"' || c == '\\'));
        if (!special) {
          ++i;
          continue;
        }
        out.append(p.substr(run, i - run));
        run = ++i;
        if (c < 0x20) {
          // Six bytes for one: the limit is watched while they are written.
          if (out.size() > kMaxValueLength) return Err(TolveError(TolveError::Kind::TooBig));
          escape_control(out, c);
        } else {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        }
      }
      out.append(p.substr(run));
    }
    out.push_back('"');
    return check_length(out.size());
  }

  // Turns JSON5 string content into JSON content and has no error result. Escapes that JSON lacks
  // are rewritten or dropped, and the ones it shares are kept as they are.
  void text5(std::string_view p) {
    size_t i = 0;
    const size_t n = p.size();
    while (i < n) {
      uint8_t c = static_cast<uint8_t>(p[i]);
      if (CHARACTER_TYPE_OK[c]) {
        out.push_back(static_cast<char>(c));
        ++i;
      } else if (c == '"') {
        out += "\\\"";
        ++i;
      } else if (c < 0x20) {
        escape_control(out, c);
        ++i;
      } else if (c == '\\') {
        if (i + 1 >= n) {
          out.push_back('\\');
          ++i;
          continue;
        }
        uint8_t e = static_cast<uint8_t>(p[i + 1]);
        // A backslash before a line terminator joins two lines, so both vanish from the output; CR
        // LF counts as one terminator.
        if (e == '\n') {
          i += 2;
        } else if (e == '\r') {
          i += 2;
          if (i < n && p[i] == '\n') ++i;
        } else if (e == 0xE2 && i + 3 < n + 0 && static_cast<uint8_t>(p[i + 2]) == 0x80 &&
                   (static_cast<uint8_t>(p[i + 3]) == 0xA8 || static_cast<uint8_t>(p[i + 3]) == 0xA9)) {
          i += 4;
        } else if (e == '\'') {
          out.push_back('\'');
          i += 2;
        } else if (e == '0') {
          out += "\\u0000";
          i += 2;
        } else if (e == 'v') {
          out += "\\u000b";
          i += 2;
        } else if (e == 'x' && i + 3 < n) {
          out += "\\u00";
          out.push_back(p[i + 2]);
          out.push_back(p[i + 3]);
          i += 4;
        } else {
          // Any other escape is kept; a non-ASCII or control character after
          // the backslash is left to the loop so that the output stays UTF-8.
          out.push_back('\\');
          if (e >= 0x20 && e < 0x80) {
            out.push_back(static_cast<char>(e));
            i += 2;
          } else {
            i += 1;
          }
        }
      } else {
        // 0x7F and above: copy a valid UTF-8 sequence, else write the byte's
        // own code point.
        size_t l = utf8_sequence_length(p, i);
        // string() refuses invalid UTF-8 in the other text types; here a stray 0xFF is written as
        // the character U+00FF.
        if (l > 0) {
          out.append(p.substr(i, l));
          i += l;
        } else {
          append_utf8(out, c);
          ++i;
        }
      }
    }
  }

  // Writes the indentation alone; the line break before it is pushed by value().
  void newline_indent(size_t times) {
    if (indent && !indent->empty())
      for (size_t k = 0; k < times; ++k) out += *indent;
  }

  // Writes the element at pos and returns the position behind it, from which the container loop
  // goes on to the next one. depth is the nesting level: it limits the recursion and sets the
  // indentation.
  Result<size_t> value(size_t pos, size_t depth) {
    auto [h, hl] = QTRY(JsonbHeader::from_slice(d, pos));
    size_t ps = pos + hl;
    uint64_t size = h.payload_size;
    if (ps > d.size()) return Err(perr("malformed JSON"));
    // These three types have no payload reader that would check the size, so it is tested here;
    // otherwise the returned position could lie past the data.
    switch (h.element_type) {
      case ElementType::Null:
      case ElementType::True:
      case ElementType::False:
        if (size > d.size() - ps) return Err(perr("malformed JSON"));
        break;
      default:
        break;
    }
    switch (h.element_type) {
      case ElementType::Null:
        out += "null";
        break;
      case ElementType::True:
        out += "true";
        break;
      case ElementType::False:
        out += "false";
        break;
      case ElementType::Int:
      case ElementType::Int5:
      case ElementType::Float:
      case ElementType::Float5:
        QTRY_VOID(number(h.element_type, ps, size));
        break;
      case ElementType::Text:
      case ElementType::TextJ:
      case ElementType::Text5:
      case ElementType::TextRaw:
        QTRY_VOID(string(ps, size, h.element_type));
        break;
      case ElementType::Array:
      case ElementType::Object: {
        if (size > SIZE_MAX - ps) return Err(perr("Invalid JSONB: payload size overflow"));
        if (depth >= Jsonb::kMaxDepth) return Err(perr("Too deep"));
        bool obj = h.element_type == ElementType::Object;
        size_t end = ps + size;
        // Keeps the loop from starting an element past the buffer when the stated size reaches
        // beyond it.
        if (end > d.size()) end = d.size();
        out.push_back(obj ? '{' : '[');
        // With a four-space indent, [1] becomes three lines: the bracket, the 1 one level in, and
        // the closing bracket at the container's own level.
        if (indent) out.push_back('\n');
        size_t p = ps;
        while (p < end) {
          if (indent) newline_indent(depth + 1);
          if (obj) {
            auto [kh, khl] = QTRY(JsonbHeader::from_slice(d, p));
            if (!is_text_type(kh.element_type)) return Err(perr("malformed JSON"));
            // Must come before p moves on: string() checks that the key lies inside d, so the
            // addition below cannot wrap.
            QTRY_VOID(string(p + khl, kh.payload_size, kh.element_type));
            p = p + khl + kh.payload_size;
            out.push_back(':');
            if (indent) out.push_back(' ');
            if (p >= d.size()) return Err(perr("malformed JSON"));
          }
          p = QTRY(value(p, depth + 1));
          // Compares the position after the child with end, so no comma follows the last one.
          if (p < end) out.push_back(',');
          if (indent) out.push_back('\n');
        }
        if (indent && depth > 0) newline_indent(depth);
        out.push_back(obj ? '}' : ']');
        return p;
      }
      default:
        return Err(perr("malformed JSON"));
    }
    return ps + size;
  }
};

Result<std::string> render(const std::vector<uint8_t>& d, std::optional<std::string_view> indent,
                           bool short_inf) {
  std::string out;
  out.reserve(d.size() * 2);
  Writer w{d, out, indent, short_inf};
  QTRY(w.value(0, 0));
  return out;
}

}  // namespace

Result<std::string> Jsonb::to_string() const { return render(data_, std::nullopt, false); }

// Without an indent this falls back to four spaces, whereas to_string_short_infinity() passes the
// absence on and prints compact text.
Result<std::string> Jsonb::to_string_pretty(std::optional<std::string_view> indent) const {
  return render(data_, indent ? *indent : std::string_view("    "), false);
}

// Spells a stored infinity 9e999 instead of 9.0e+999; hex numbers too large for 64 bits still come
// out as 9.0e999.
Result<std::string> Jsonb::to_string_short_infinity(std::optional<std::string_view> indent) const {
  return render(data_, indent, true);
}

}  // namespace quarn_core::json
