// JSON and JSON5 text to JSONB in one pass: elements are written straight into
// the output behind one-byte placeholder headers that are fixed when each
// container or string closes.
#include <cstring>

#include "quarn_core/json/jsonb.h"
#include "quarn_core/json/utf8.h"

namespace quarn_core::json {

namespace {

using R = std::expected<size_t, Error>;

std::unexpected<Error> fail(const char* msg, size_t pos) { return std::unexpected(Error{msg, pos}); }

bool is_hex(uint8_t c) { return CHARACTER_TYPE[c] == 2 || CHARACTER_TYPE[c] == 3; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Nesting adds 2 to depth, so 500 containers may stand inside one another: the 500th runs at depth
// 998, and the next, at 1000, is refused. This bounds the recursion between value(), array() and
// object().
constexpr size_t kTooDeep = 1000;

// Recursive descent over the n bytes at t. The grammar methods take a start position, append an
// element to out and return the position just past what they read, or an error. After an error the
// half-written bytes stay in out, and from_str() drops them with it.
struct Reader {
  const uint8_t* t;
  size_t n;
  Jsonb& out;

  std::vector<uint8_t>& buf() { return out.data_mut(); }

  // Skips whitespace and comments. An unterminated block comment stops the
  // skipping at its opening slash, which the grammar then refuses.
  size_t skip_ws(size_t pos) const {
    while (pos < n) {
      uint8_t c = t[pos];
      if (WS_TABLE[c]) {
        ++pos;
        continue;
      }
      if (c == '/' && pos + 1 < n) {
        if (t[pos + 1] == '/') {
          pos += 2;
          while (pos < n && t[pos] != '\n') ++pos;
          if (pos < n) ++pos;
          continue;
        }
        if (t[pos + 1] == '*') {
          size_t q = pos + 2;
          bool closed = false;
          while (q + 1 < n) {
            if (t[q] == '*' && t[q + 1] == '/') {
              closed = true;
              break;
            }
            ++q;
          }
          if (!closed) return pos;
          pos = q + 2;
          continue;
        }
      }
      break;
    }
    return pos;
  }

  // Takes everything behind the one-byte placeholder as payload, so it must run when the element
  // is complete and still last in the buffer. Inner elements are fixed before their container,
  // whose size then counts their final headers.
  bool fix_header(size_t hdr, ElementType type) {
    auto r = out.write_element_header(hdr, type, buf().size() - hdr - 1, false);
    return r.has_value();
  }

  R value(size_t pos, size_t depth) {
    pos = skip_ws(pos);
    if (pos >= n) return fail("Unexpected end of input", pos);
    uint8_t c = t[pos];
    switch (c) {
      case '"':
      case '\'':
        return string(pos);
      case 'n':
      case 'N': {
        // Three bytes are enough for nan, so null tests for its fourth byte itself. null must be
        // lowercase, while nan matches in either case; both are stored as Null.
        if (n - pos < 3) return fail("Unexpected end of input", pos);
        if (n - pos >= 4 && std::memcmp(t + pos, "null", 4) == 0) {
          buf().push_back(0x00);
          return pos + 4;
        }
        if (lower(t[pos]) == 'n' && lower(t[pos + 1]) == 'a' && lower(t[pos + 2]) == 'n') {
          buf().push_back(0x00);
          return pos + 3;
        }
        return fail("Expected null or nan", pos);
      }
      case 'f':
        if (n - pos >= 5 && std::memcmp(t + pos, "false", 5) == 0) {
          buf().push_back(0x02);
          return pos + 5;
        }
        return fail("Expected false", pos);
      case 't':
        if (n - pos >= 4 && std::memcmp(t + pos, "true", 4) == 0) {
          buf().push_back(0x01);
          return pos + 4;
        }
        return fail("Expected true", pos);
      case '[':
        return array(pos, depth);
      case '{':
        return object(pos, depth);
      default:
        if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'i') return number(pos);
        return fail("Unexpected character", pos);
    }
  }

  R array(size_t pos, size_t depth) {
    if (depth >= kTooDeep) return fail("Too deep", pos + 1);
    size_t hdr = buf().size();
    // The placeholder is already the complete header of an empty array, so [] returns without
    // fix_header().
    buf().push_back(0x0B);
    pos = skip_ws(pos + 1);
    if (pos >= n) return fail("Unexpected end of input", n);
    if (t[pos] == ']') return pos + 1;
    for (;;) {
      auto r = value(pos, depth + 2);
      if (!r) return r;
      pos = skip_ws(*r);
      if (pos >= n) return fail("Unexpected end of input", n);
      if (t[pos] == ']') break;
      if (t[pos] != ',') return fail("Expected , or ]", pos);
      pos = skip_ws(pos + 1);
      if (pos >= n) return fail("Unexpected end of input after comma", n);
      if (t[pos] == ',') return fail("Two commas in a row", pos);
      // A closing bracket after a comma is accepted: [1,] holds one element, while [1,,2] is
      // refused just above.
      if (t[pos] == ']') break;
    }
    if (!fix_header(hdr, ElementType::Array)) return fail("Failed to write header", pos);
    return pos + 1;
  }

  R object(size_t pos, size_t depth) {
    if (depth >= kTooDeep) return fail("Too deep", pos + 1);
    if (pos + 1 >= n) return fail("Unexpected end of input", pos + 1);
    auto& b = buf();
    if (!b.empty() && b.capacity() - b.size() <= 49) b.reserve(b.capacity() * 2);
    size_t hdr = b.size();
    b.push_back(0x0C);
    pos = skip_ws(pos + 1);
    if (pos >= n) return fail("Unexpected end of input", n);
    if (t[pos] == '}') return pos + 1;
    for (;;) {
      // Reads quoted and bare keys alike and stops in front of the colon. pos < n must hold here,
      // because string() reads t[pos] at once.
      auto r = string(pos);
      if (!r) return r;
      pos = skip_ws(*r);
      if (pos >= n || t[pos] != ':') return fail("Expected : after object key", pos);
      r = value(pos + 1, depth + 2);
      if (!r) return r;
      pos = skip_ws(*r);
      if (pos >= n) return fail("Unexpected end of input", n);
      if (t[pos] == '}') break;
      if (t[pos] != ',') return fail("Should be , or }}", pos);
      pos = skip_ws(pos + 1);
      if (pos >= n) return fail("Unexpected end of input after comma in object", n);
      if (t[pos] == '{' || t[pos] == ',') return fail("Two commas in a row", pos);
      if (t[pos] == '}') break;
    }
    if (!fix_header(hdr, ElementType::Object)) return fail("Failed to write header", pos);
    return pos + 1;
  }

  R number(size_t pos) {
    auto& b = buf();
    size_t hdr = b.size();
    b.push_back(static_cast<uint8_t>(ElementType::Int));
    bool json5 = false;
    if (t[pos] == '-') {
      b.push_back('-');
      ++pos;
    } else if (t[pos] == '+') {
      // The sign is dropped and leaves the number canonical: an INT5 holding
      // plain decimal digits is read as 0 by other readers of this format.
      ++pos;
    }
    ElementType type;
    // Infinity is stored as the text 9.0e+999, behind a minus if there was one. The writer
    // compares against exactly this spelling, so the two must change together.
    if (pos < n && (t[pos] == 'I' || t[pos] == 'i')) {
      static constexpr char kWord[] = "infinity";
      for (size_t k = 0; k < 8; ++k) {
        if (pos + k >= n) return fail("incomplete infinity", pos);
        if (lower(t[pos + k]) != static_cast<uint8_t>(kWord[k])) return fail("Invalid number", pos);
      }
      static constexpr char kInf[] = "9.0e+999";
      b.insert(b.end(), kInf, kInf + 8);
      pos += 8;
      // Hex digits are copied as written, not converted, so their count has no limit here: 0x1F is
      // stored as those four characters, and the writer turns it into 31.
      type = ElementType::Float5;
    } else if (pos + 1 < n && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X')) {
      b.push_back(t[pos]);
      b.push_back(t[pos + 1]);
      pos += 2;
      if (pos >= n || !is_hex(t[pos])) return fail("Invalid hex digit", pos);
      while (pos < n && is_hex(t[pos])) b.push_back(t[pos++]);
      type = ElementType::Int5;
    } else {
      // The sign has been passed by now, so -01 is refused like 01, while 0, 0.5 and 0e1 go on.
      if (pos + 1 < n && t[pos] == '0' && is_digit(t[pos + 1]))
        return fail("Leading zero is not allowed", pos + 1);
      // digits notes a digit before the exponent, on either side of the dot. So .5 and 5. become
      // Float5, 1.5 and 1e5 become Float, 5 becomes Int, and a lone dot or .e5 is refused after
      // the loop.
      bool frac = false, exp = false, digits = false;
      while (pos < n) {
        uint8_t c = t[pos];
        if (is_digit(c)) {
          if (!exp) digits = true;
          b.push_back(c);
          ++pos;
        } else if (c == '.') {
          // A second dot ends the number instead of failing: 1.2.3 returns at that dot, and the
          // caller refuses what follows.
          if (frac || exp) break;
          if (!digits) json5 = true;  // leading dot
          frac = true;
          b.push_back(c);
          ++pos;
          if (pos >= n || !is_digit(t[pos])) json5 = true;  // trailing dot
        } else if (c == 'e' || c == 'E') {
          if (exp) break;
          exp = true;
          b.push_back(c);
          ++pos;
          if (pos < n && (t[pos] == '+' || t[pos] == '-')) b.push_back(t[pos++]);
          if (pos >= n || !is_digit(t[pos])) return fail("malformed JSON", pos);
        } else {
          break;
        }
      }
      if (!digits) return fail("Not a digit", pos);
      if (!frac && !exp)
        type = json5 ? ElementType::Int5 : ElementType::Int;
      else
        type = json5 ? ElementType::Float5 : ElementType::Float;
    }
    if (!out.write_element_header(hdr, type, b.size() - hdr - 1, false))
      return fail("Unexpected input after json", pos);
    return pos;
  }

  // Reads a quoted string or, when the first byte is no quote, a bare object key. Escapes are
  // checked and copied as written, not decoded; the element type records what a later reader has
  // to undo. A closing quote is consumed, but the byte that ends a bare key is left for object().
  R string(size_t pos) {
    auto& b = buf();
    uint8_t q = t[pos];
    bool quoted = q == '"' || q == '\'';
    if (quoted) {
      // Fast path: without escapes or control characters the length is known up front, so the
      // header is written at its final size and the bytes are copied in one block. If the scan
      // stops at something else, nothing has been written yet and the slow path starts again from
      // the opening quote.
      size_t j = pos + 1;
      while (j < n && t[j] != q && t[j] != '\\' && t[j] >= 0x20) ++j;
      if (j < n && t[j] == q) {
        size_t len = j - pos - 1;
        if (!out.write_element_header(b.size(), ElementType::Text, len, false))
          return fail("Failed to write header", pos);
        b.insert(b.end(), t + pos + 1, t + j);
        return j + 1;
      }
    }
    size_t hdr = b.size();
    b.push_back(static_cast<uint8_t>(ElementType::Text));
    ElementType cls = ElementType::Text;
    // The class can only rise, in the numeric order of the enum: once \x41 has set Text5, a later
    // \n cannot bring it back to TextJ.
    auto raise = [&](ElementType c) {
      if (static_cast<uint8_t>(c) > static_cast<uint8_t>(cls)) cls = c;
    };
    bool raw_dquote = false;
    size_t p;
    if (quoted) {
      if (pos + 1 >= n) return fail("Unexpected end of input", pos + 1);
      p = pos + 1;
    } else if (t[pos] == '\\') {
      // An unquoted key opening with an escape reads it as an escape, so
      // that the element's class stays true to its content.
      p = pos;
    } else {
      // Unquoted key: the first byte belongs to it whatever it is.
      b.push_back(t[pos]);
      if (t[pos] < 0x20) raise(ElementType::Text5);
      p = pos + 1;
      if (p < n && t[p] == ':') {
        if (!fix_header(hdr, cls)) return fail("Failed to write header", pos);
        return p;
      }
    }
    for (;;) {
      if (p >= n) {
        if (quoted) return fail("Unexpected end of input", n);
        break;
      }
      uint8_t c = t[p];
      if (quoted && c == q) {
        ++p;
        break;
      }
      if (!quoted) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':') break;
        // A comment may stand between the key and its colon.
        if (c == '/' && p + 1 < n && (t[p + 1] == '*' || t[p + 1] == '/')) break;
        if (c == '"' || c == '\'') return fail("Unexpected input", p + 1);
      }
      if (c == '\\') {
        if (p + 1 >= n) return fail("Unexpected end of input", p + 1);
        uint8_t e = t[p + 1];
        size_t len = 2;
        switch (e) {
          case '"':
          case '/':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            raise(ElementType::TextJ);
            break;
          case 'u':
            // p + 1 < n was checked above, so p + 2 is at most n and the subtraction cannot wrap.
            // Surrogate pairs are not matched here; unescape_string() does that.
            if (n - (p + 2) < 4) return fail("Incomplete unicode escape sequence", p + 2);
            for (size_t k = 0; k < 4; ++k)
              if (!is_hex(t[p + 2 + k])) return fail("Invalid unicode escape sequence", p + 2);
            len = 6;
            raise(ElementType::TextJ);
            break;
          case 'x':
            if (n - (p + 2) < 2) return fail("Incopmlete hex escape sequence", p + 2);
            if (!is_hex(t[p + 2]) || !is_hex(t[p + 3])) return fail("Invalid hex escape sequence", p + 2);
            len = 4;
            raise(ElementType::Text5);
            break;
          case '\'':
          case '0':
          case 'v':
          case '\n':
            raise(ElementType::Text5);
            break;
          default:
            return fail("Invalid escape sequence", p + 2);
        }
        b.insert(b.end(), t + p, t + p + len);
        p += len;
        continue;
      }
      if (c < 0x20) raise(ElementType::Text5);
      if (c == '"') raw_dquote = true;
      b.push_back(c);
      ++p;
    }
    // The writer copies the quotes of a TextJ payload untouched, so a bare double quote must not
    // stay in that class. 'a"b\n' is TextJ by its escape and becomes Text5, whose bare quotes are
    // escaped on output. Plain Text gets its quotes escaped too and can stay.
    if (raw_dquote && cls != ElementType::Text) cls = ElementType::Text5;
    if (!fix_header(hdr, cls)) return fail("Failed to write header", pos);
    return p;
  }
};

}  // namespace

std::expected<Jsonb, Error> Jsonb::from_str(std::string_view text) {
  if (text.empty()) return std::unexpected(Error{"Unexpected input after json", std::nullopt});
  Jsonb out;
  out.data_.reserve(text.size());
  Reader r{reinterpret_cast<const uint8_t*>(text.data()), text.size(), out};
  auto end = r.value(0, 0);
  if (!end) return std::unexpected(std::move(end).error());
  // Whitespace and comments may follow the value; anything else is an error reported at its own
  // position.
  size_t pos = r.skip_ws(*end);
  if (pos < text.size()) return std::unexpected(Error{"Unexpected input after json", pos});
  return out;
}

// In AsString mode the text is the content of a string, not JSON itself: a"b is parsed as "a\"b",
// and empty text gives an empty string where from_str() fails. Control characters need no escape,
// since string() accepts them raw.
std::expected<Jsonb, Error> Jsonb::from_str_with_mode(std::string_view text, JsonConvMode mode) {
  if (mode != JsonConvMode::AsString) return from_str(text);
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return from_str(quoted);
}

// Has no error result: an escape with bad hex digits yields nothing, and an unknown one is kept
// with its backslash. members_of() relies on it to turn escaped patch keys into plain characters.
std::string unescape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  // Reads up to `max` hexadecimal characters at i (a leading '+' tolerated);
  // yields the value or -1, and advances i past what was read.
  auto read_hex = [&](size_t max) -> int64_t {
    size_t start = i;
    size_t lim = std::min(n, i + max);
    while (i < lim && static_cast<uint8_t>(s[i]) < 0x80) ++i;
    std::string_view d = s.substr(start, i - start);
    if (!d.empty() && d[0] == '+') d.remove_prefix(1);
    if (d.empty()) return -1;
    int64_t v = 0;
    for (char c : d) {
      int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (x < 0) return -1;
      v = v * 16 + x;
    }
    return v;
  };
  while (i < n) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      out.push_back('\\');
      ++i;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int64_t v = read_hex(4);
        if (v < 0) break;
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') {
            size_t save = i;
            i += 2;
            int64_t lo = read_hex(4);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              append_utf8(out, static_cast<uint32_t>(0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00)));
              break;
            }
            i = save;
          }
          break;  // a lone high surrogate is dropped
        }
        if (v >= 0xDC00 && v <= 0xDFFF) break;  // a lone low surrogate is dropped
        append_utf8(out, static_cast<uint32_t>(v));
        break;
      }
      case 'x': {
        int64_t v = read_hex(2);
        if (v >= 0) append_utf8(out, static_cast<uint32_t>(v));
        break;
      }
      // The JSON5 escapes; a backslash before a line terminator continues
      // the line and stands for nothing.
      case '\'': out.push_back('\''); break;
      case '0': out.push_back('\0'); break;
      case 'v': out.push_back('\v'); break;
      case '\n': break;
      case '\r':
        if (i < n && s[i] == '\n') ++i;
        break;
      case '\xE2':
        if (i + 1 < n && s[i] == '\x80' && (s[i + 1] == '\xA8' || s[i + 1] == '\xA9')) {
          i += 2;  // U+2028 or U+2029
          break;
        }
        // The first byte goes out behind its backslash and the rest of the character follows
        // through the main loop, so the sequence stays whole.
        out.push_back('\\');
        out.push_back(e);
        break;
      default:
        out.push_back('\\');
        out.push_back(e);
        break;
    }
  }
  return out;
}

}  // namespace quarn_core::json
