// The strict JSON text reader behind read_json_text, and the conversions
// between nodes and in-memory values.
#include <charconv>
#include <cmath>

#include "tessor/src/json_node.h"
#include "orrindb-text/utf8.h"
#include "tessor/src/unicode_text.h"

#include <fmt/format.h>

namespace tessor {

std::string JsonError::describe(std::string_view text) const {
  if (offset == kNoOffset) return message;
  size_t line = 1;
  size_t line_start = 0;
  size_t end = std::min(offset, text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, offset - line_start + 1);
}

namespace {

// Whether a number text that does not fit a double is too large (rather
// than too small): the decimal exponent of its first non-zero digit.
bool magnitude_above_one(std::string_view digits) {
  // Computes the power of ten just above the first non-zero digit. "1e400" gives 1 - 0 + 400 =
  // 401, so it is too large; "0.001e-400" gives 1 - 3 - 400 = -402, so it is too small. Without an
  // exponent, find_first_of returns npos and the mantissa is the whole text.
  size_t e = digits.find_first_of("eE");
  std::string_view mantissa = digits.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = digits.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing exp, while the sign of the final sum is
    // still decided by it.
    for (char c : ex) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  long long before_point = 0, first_nonzero = -1, index = 0;
  bool seen_point = false;
  for (char c : mantissa) {
    if (c == '-') continue;
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++before_point;
    // The index counts digits only, skipping the sign and the point, so it can be compared with
    // before_point.
    if (c != '0' && first_nonzero < 0) first_nonzero = index;
    ++index;
  }
  // A mantissa of zeros is zero whatever its exponent, so it never counts as too large.
  if (first_nonzero < 0) return false;
  return before_point - first_nonzero + exp > 0;
}

// A recursive descent parser with one cursor, pos_, that only value-reading methods advance. Each
// of them starts on the first byte of its construct and leaves pos_ just past it on success. An
// empty Failure means success; a filled one is passed up unchanged, so the innermost failure is
// the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  JsonResult<JsonNode> document() {
    skip_ws();
    JsonNode node;
    // Depth 0 means that no container surrounds the value yet.
    if (auto err = value(node, 0)) return std::unexpected(std::move(*err));
    skip_ws();
    if (pos_ < s_.size()) return std::unexpected(JsonError{"trailing characters", pos_});
    return node;
  }

 private:
  using Failure = std::optional<JsonError>;

  // Reports at the cursor, so callers must invoke it before stepping past the offending byte.
  // fail_at serves the cases where the cursor has already moved on.
  Failure fail(std::string message) { return JsonError{std::move(message), pos_}; }
  Failure fail_at(std::string message, size_t at) { return JsonError{std::move(message), at}; }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Failure value(JsonNode& node, size_t depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    // Recorded before dispatch because the branches below move pos_; the decoder's later messages
    // point here.
    node.offset = pos_;
    char c = s_[pos_];
    switch (c) {
      case '{':
      case '[':
        // The check comes before recursion. The outermost container arrives with depth 0, so 128
        // nested containers pass and the 129th fails, with pos_ still on its bracket. Scalars add
        // no level.
        if (depth + 1 > kMaxJsonDepth) return fail("recursion limit exceeded");
        return c == '{' ? object(node, depth + 1) : array(node, depth + 1);
      case '"':
        node.kind = JsonNode::Kind::String;
        return string(node.text);
      case 't': return literal("true", node, JsonNode::Kind::Bool, true);
      case 'f': return literal("false", node, JsonNode::Kind::Bool, false);
      case 'n': return literal("null", node, JsonNode::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(node);
        return fail("expected value");
    }
  }

  // Compares byte by byte so that the failure lands on the first wrong byte: "trux" fails at the
  // x, and "tru" fails as end of input. What follows the word is left to the caller, so "truex" as
  // a document ends in "trailing characters".
  Failure literal(std::string_view word, JsonNode& node, JsonNode::Kind kind, bool b) {
    for (char w : word) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a value");
      if (s_[pos_] != w) return fail("expected ident");
      ++pos_;
    }
    node.kind = kind;
    node.boolean = b;
    return std::nullopt;
  }

  // Checks the JSON grammar by hand first, then converts the matched slice with from_chars. The
  // scan is needed because from_chars accepts forms that JSON forbids, such as "01". The result is
  // UInt, Int or Float, depending on the spelling and the range.
  Failure number(JsonNode& node) {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail("invalid number");
    }
    // Set by a point or an exponent, so "1.0" and "1e2" stay floats although their values are
    // whole.
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    std::string_view digits = s_.substr(start, pos_ - start);
    if (!is_float) {
      if (!negative) {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        // Fails on overflow: 18446744073709551615 is kept as UInt, while 18446744073709551616
        // falls through to the float conversion.
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          node.kind = JsonNode::Kind::UInt;
          node.uint_value = u;
          return std::nullopt;
        }
      } else {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        // "-0" reads as the float -0.0, like any integer that is not negative.
        if (ec == std::errc() && p == digits.data() + digits.size() && i < 0) {
          node.kind = JsonNode::Kind::Int;
          node.int_value = i;
          return std::nullopt;
        }
      }
      // An integer beyond 64 bits becomes a float.
    }
    double d = 0.0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // In this case from_chars leaves d unmodified, so the text itself has to tell overflow from
    // underflow.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      if (magnitude_above_one(digits)) return fail_at("number out of range", start);
      // The sign is restored by hand, so "-1e-400" reads as -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != digits.data() + digits.size() || std::isinf(d)) {
      // Uses start because pos_ is already past the whole number.
      return fail_at("number out of range", start);
    }
    node.kind = JsonNode::Kind::Float;
    node.float_value = d;
    return std::nullopt;
  }

  // Reads exactly four hex digits, with pos_ just after the "u". Each digit shifts the earlier
  // ones by four bits: "00e9" gives 14 * 16 + 9 = 233. On a bad digit pos_ stays on it, which is
  // where the failure points.
  Failure hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char h = s_[pos_];
      uint32_t v;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return fail("invalid escape");
      out = out * 16 + v;
      ++pos_;
    }
    return std::nullopt;
  }

  // Decodes a string into out, for both values and object keys. The cursor must be on the opening
  // quote, which is skipped unchecked, and ends after the closing one.
  Failure string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      // The cast matters: where char is signed, bytes from 0x80 up would be negative and be taken
      // for control characters below.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("EOF while parsing a string");
        char e = s_[pos_++];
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
            uint32_t cp = 0;
            if (auto err = hex4(cp)) return err;
            // A code point beyond U+FFFF is spelled as a high surrogate followed by a low one, so
            // a low one met first has no partner.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                return fail("unexpected end of hex escape");
              pos_ += 2;
              uint32_t low = 0;
              if (auto err = hex4(low)) return err;
              if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            orrindb_text::append_utf8(out, cp);
            break;
          }
          default:
            // The escape letter was already consumed when it was read, so the cursor steps back to
            // make the failure point at it.
            --pos_;
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t at = pos_;
      char32_t scalar = next_scalar(s_, pos_);
      // Every well-formed sequence beyond ASCII is two bytes or more.
      if (scalar == 0xFFFD && pos_ - at == 1) return fail_at("invalid unicode code point", at);
      // Copies the bytes as they stood, since they are already well-formed UTF-8.
      out.append(s_.substr(at, pos_ - at));
    }
  }

  Failure array(JsonNode& node, size_t depth) {
    node.kind = JsonNode::Kind::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      // Stores the position of the bracket, then steps past it.
      node.end_offset = pos_++;
      return std::nullopt;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      // The element is built in place. Nested parsing grows only the element's own vectors, so the
      // reference from back() stays valid during the call.
      node.items.emplace_back();
      if (auto err = value(node.items.back(), depth)) return err;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ']') {
        node.end_offset = pos_++;
        return std::nullopt;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Checked here so that "[1,]" gets its own message, with the offset of the bracket, instead
      // of "expected value" from the next round.
      if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
    }
  }

  Failure object(JsonNode& node, size_t depth) {
    node.kind = JsonNode::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      node.end_offset = pos_++;
      return std::nullopt;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      // key_offsets, keys and items each grow by one per member, which keeps them parallel.
      // Repeated keys are not merged, so that the record decoder can still see duplicates.
      node.key_offsets.push_back(pos_);
      node.keys.emplace_back();
      if (auto err = string(node.keys.back())) return err;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      node.items.emplace_back();
      if (auto err = value(node.items.back(), depth)) return err;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == '}') {
        node.end_offset = pos_++;
        return std::nullopt;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
    }
  }

  // A borrowed view: the text must outlive the Reader. Nodes copy their strings, so the result
  // does not depend on it.
  std::string_view s_;
  size_t pos_ = 0;
};

// Mirrors the text reader for in-memory values, with depth counting the containers already around
// v. No offsets are set, so nodes and failures keep kNoOffset.
JsonResult<JsonNode> convert(const Json& v, size_t depth) {
  JsonNode node;
  using T = Json::value_t;
  switch (v.type()) {
    // The default node is already Null, so nothing needs setting.
    case T::null:
    case T::discarded:
      break;
    case T::boolean:
      node.kind = JsonNode::Kind::Bool;
      node.boolean = v.get<bool>();
      break;
    case T::number_integer: {
      int64_t i = v.get<int64_t>();
      // Kind::Int holds negative values only, so a signed 5 becomes UInt 5, just as it would when
      // read from text.
      if (i < 0) {
        node.kind = JsonNode::Kind::Int;
        node.int_value = i;
      } else {
        node.kind = JsonNode::Kind::UInt;
        node.uint_value = static_cast<uint64_t>(i);
      }
      break;
    }
    case T::number_unsigned:
      node.kind = JsonNode::Kind::UInt;
      node.uint_value = v.get<uint64_t>();
      break;
    case T::number_float:
      node.kind = JsonNode::Kind::Float;
      node.float_value = v.get<double>();
      break;
    case T::string:
      node.kind = JsonNode::Kind::String;
      node.text = v.get_ref<const std::string&>();
      break;
    case T::binary:
      // Not produced by any reader of ours; shown as the array of its bytes.
      node.kind = JsonNode::Kind::Array;
      for (uint8_t b : v.get_binary()) {
        JsonNode e;
        e.kind = JsonNode::Kind::UInt;
        e.uint_value = b;
        node.items.push_back(std::move(e));
      }
      break;
    case T::array:
    case T::object: {
      // The same limit as in the text reader: 128 nested containers pass, the 129th fails.
      if (depth + 1 > kMaxJsonDepth) return std::unexpected(JsonError{"recursion limit exceeded"});
      node.kind = v.is_array() ? JsonNode::Kind::Array : JsonNode::Kind::Object;
      node.items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.is_object()) node.keys.push_back(it.key());
        auto item = convert(*it, depth + 1);
        if (!item) return item;
        node.items.push_back(std::move(*item));
      }
      break;
    }
  }
  return node;
}

}  // namespace

JsonResult<JsonNode> read_json_text(std::string_view text) { return Reader(text).document(); }

JsonResult<JsonNode> node_from_json(const Json& value) { return convert(value, 0); }

namespace {

// Builds the object node directly from the members. Their values start at depth 1 because the
// object itself is the first level, so the nesting limit matches that of node_from_json.
template <class Members>
JsonResult<JsonNode> members_node(const Members& members) {
  JsonNode node;
  node.kind = JsonNode::Kind::Object;
  node.items.reserve(members.size());
  for (const auto& [key, value] : members) {
    node.keys.push_back(key);
    auto item = convert(value, 1);
    if (!item) return item;
    node.items.push_back(std::move(*item));
  }
  return node;
}

}  // namespace

JsonResult<JsonNode> node_from_members(const JsonMap& members) { return members_node(members); }
JsonResult<JsonNode> node_from_members(const FieldMap& members) {
  // The engine records this serves are small: each value goes through its
  // JSON form.
  JsonNode node;
  node.kind = JsonNode::Kind::Object;
  node.items.reserve(members.size());
  for (const auto& [key, value] : members) {
    node.keys.emplace_back(key);
    auto item = convert(value.to_json(), 1);
    if (!item) return item;
    node.items.push_back(std::move(*item));
  }
  return node;
}

// Rebuilds the value recursively and drops offsets. Signed and unsigned integers keep their
// separate kinds.
Json node_to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Bool: return node.boolean;
    case JsonNode::Kind::Int: return node.int_value;
    case JsonNode::Kind::UInt: return node.uint_value;
    case JsonNode::Kind::Float: return node.float_value;
    case JsonNode::Kind::String: return node.text;
    case JsonNode::Kind::Array: {
      Json out = Json::array();
      for (const JsonNode& item : node.items) out.push_back(node_to_json(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      Json out = Json::object();
      // Indexing by key overwrites an earlier entry, so {"a":1,"a":2} becomes {"a":2}.
      for (size_t i = 0; i < node.items.size(); ++i) out[node.keys[i]] = node_to_json(node.items[i]);
      return out;
    }
  }
  return nullptr;
}

}  // namespace tessor
