/*
 * Turns a JSON text into a tree of JsonNode in one forward pass. Reader::run keeps the containers
 * still being built on a stack; a finished scalar or closed container is attached to the innermost
 * open one, and the value that finds the stack empty becomes the root. The helpers share one
 * cursor, so each must leave it just past what it consumed. Errors are built in one place, which
 * turns the cursor into a line and column. Numbers keep their literal text, and the JsonNode
 * queries judge or convert that text when asked.
 */
#include "orrindb-cal/src/json_doc.h"

#include <charconv>
#include <cmath>

#include "orrindb-cal/src/text_util.h"
#include "orrindb-text/number_text.h"
#include "orrindb-text/utf8.h"

namespace orrindb_cal {

std::string JsonReadError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Judged by spelling, not by value: "10" and "-0" are integers, while "1.0" and "1e3" are not,
// although their values are whole.
bool JsonNode::is_integer() const {
  if (type != Type::Number) return false;
  return text.find_first_of(".eE") == std::string::npos;
}

// The test for empty text guards text[0], since a Number node filled in by hand may have no
// literal, and is_integer() accepts that.
bool JsonNode::is_unsigned_integer() const { return is_integer() && !text.empty() && text[0] != '-'; }

double JsonNode::as_double() const { return orrindb_text::read_decimal(text); }

namespace {

// A reader serves one run: cursor and position counters start at the beginning and are not reset.
// It holds only a view, so the input must outlive it, whereas the nodes it yields own their texts.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  JsonResult<JsonNode> run() {
    // Containers under construction; a value is finished into its parent.
    struct Open {
      JsonNode node;
      // Kept beside the unfinished container, so the name survives while a nested object or array
      // is read on top of it.
      std::string key;  // the member name waiting for its value
    };
    std::vector<Open> stack;
    JsonNode root;
    bool have_root = false;

    while (true) {
      skip_ws();
      // What may come here depends on the innermost open container.
      if (!stack.empty()) {
        // This reference is good only until the stack is pushed or popped. The closing branch
        // therefore moves the node out first, and later steps ask for stack.back() again.
        Open& top = stack.back();
        const bool is_object = top.node.type == JsonNode::Type::Object;
        const bool empty = is_object ? top.node.members.empty() : top.node.items.empty();
        if (at_end()) return fail("EOF while parsing " + std::string(is_object ? "an object" : "a list"));
        const char close = is_object ? '}' : ']';
        if (s_[i_] == close) {
          ++i_;
          JsonNode done = std::move(top.node);
          // The cursor is already past the bracket, so the container is stamped with the position
          // of its closing bracket.
          stamp(done);
          stack.pop_back();
          if (stack.empty()) {
            root = std::move(done);
            have_root = true;
            break;
          }
          attach(stack.back(), std::move(done));
          continue;
        }
        // Every entry after the first needs a comma before it: "[1 2]" stops at the 2. An empty
        // container skips this, so "[,1]" fails later as a missing value.
        if (!empty) {
          if (s_[i_] != ',') return fail(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
          ++i_;
          skip_ws();
          // Without this check "[1,]" would be reported as a missing value. At the end of input
          // the test is passed over, and the EOF messages below apply.
          if (!at_end() && s_[i_] == close) return fail("trailing comma");
        }
        if (is_object) {
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (s_[i_] != '"') return fail("key must be a string");
          auto key = string_body();
          if (!key) return std::unexpected(key.error());
          skip_ws();
          if (at_end()) return fail("EOF while parsing an object");
          if (s_[i_] != ':') return fail("expected `:`");
          ++i_;
          top.key = std::move(*key);
        }
        skip_ws();
      }
      if (at_end()) return fail("EOF while parsing a value");
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        // The stack size is the number of containers already open, so the 128th level is accepted
        // and the 129th refused.
        if (stack.size() >= static_cast<size_t>(kJsonMaxDepth)) return fail("recursion limit exceeded");
        ++i_;
        Open o;
        o.node.type = c == '{' ? JsonNode::Type::Object : JsonNode::Type::Array;
        stack.push_back(std::move(o));
        continue;
      }
      auto scalar = scalar_value();
      if (!scalar) return std::unexpected(scalar.error());
      // A bare scalar such as "42" is a complete document, so reading ends here just as it does
      // when the outermost container closes.
      if (stack.empty()) {
        root = std::move(*scalar);
        have_root = true;
        break;
      }
      attach(stack.back(), std::move(*scalar));
    }
    (void)have_root;
    // Only white space may follow the root; "1 2" is refused at the 2.
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return root;
  }

 private:
  template <class Open>
  static void attach(Open& parent, JsonNode v) {
    if (parent.node.type == JsonNode::Type::Object) {
      parent.node.members.push_back(JsonMember{std::move(parent.key), std::move(v)});
    } else {
      parent.node.items.push_back(std::move(v));
    }
  }

  bool at_end() const { return i_ >= s_.size(); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Line and column of the last byte read.
  std::pair<uint64_t, uint64_t> where() {
    // Counting resumes where the last call stopped, so stamping every node still passes over each
    // input byte only once. The cursor must therefore never be moved back behind a position
    // already counted. Columns count bytes, not characters.
    for (; counted_ < i_ && counted_ < s_.size(); ++counted_) {
      if (s_[counted_] == '\n') {
        ++line_;
        col_ = 0;
      } else {
        ++col_;
      }
    }
    return {line_, col_};
  }

  void stamp(JsonNode& n) {
    auto [l, c] = where();
    n.line = l;
    n.column = c;
  }

  std::unexpected<JsonReadError> fail(std::string msg) {
    // For "[1,]" the cursor stands on index 3, moves to 4, and the error says column 4. At the end
    // of input there is nothing to step over, so the position is that of the last byte.
    if (i_ < s_.size()) ++i_;  // the offending byte has been read
    auto [l, c] = where();
    return std::unexpected(JsonReadError{std::move(msg), l, c});
  }

  JsonResult<JsonNode> scalar_value() {
    JsonNode n;
    const char c = s_[i_];
    // Advances only on a full match, so a misspelt word such as "nul" is reported at its first
    // letter.
    auto word = [&](std::string_view w) {
      if (s_.substr(i_, w.size()) != w) return false;
      i_ += w.size();
      return true;
    };
    if (c == '"') {
      auto t = string_body();
      if (!t) return std::unexpected(t.error());
      n.type = JsonNode::Type::String;
      n.text = std::move(*t);
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (word("true")) {
        n.type = JsonNode::Type::Bool;
        n.boolean = true;
      } else if (word("false")) {
        n.type = JsonNode::Type::Bool;
      } else if (word("null")) {
        n.type = JsonNode::Type::Null;
      } else {
        return fail("expected ident");
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t start = i_;
      if (s_[i_] == '-') ++i_;
      auto digits = [&] {
        const size_t d = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - d;
      };
      const size_t int_start = i_;
      const size_t nint = digits();
      if (nint == 0) return fail("invalid number");
      // Refuses "01" and "-01"; a single zero, as in "0" or "-0.5", passes.
      if (nint > 1 && s_[int_start] == '0') return fail("invalid number");
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (digits() == 0) return fail("invalid number");
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (digits() == 0) return fail("invalid number");
      }
      n.type = JsonNode::Type::Number;
      n.text.assign(s_.substr(start, i_ - start));
      // Only literals with a fraction or an exponent are checked for overflow. An integer of any
      // length is accepted and kept as text, leaving its range to whoever converts it.
      if (!n.is_integer() && std::isinf(n.as_double())) {
        // Steps back onto the last byte of the literal, because fail() moves forward by one; the
        // error then points at the end of the number and not past it.
        --i_;
        return fail("number out of range");
      }
    } else {
      return fail("expected value");
    }
    stamp(n);
    return n;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits and leaves the cursor after them: "00e9" gives 14 * 16 + 9 =
  // 233. With fewer than four bytes left the cursor goes to the end, so the error is placed on the
  // last byte.
  JsonResult<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(s_[i_]);
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++i_;
    }
    return v;
  }

  // At the opening quote; returns the decoded text.
  JsonResult<std::string> string_body() {
    ++i_;
    std::string out;
    while (true) {
      // Plain ASCII is copied a stretch at a time; only a quote, a backslash, a control byte or a
      // byte from 0x80 up ends the stretch and is handled singly below.
      size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20 &&
             static_cast<unsigned char>(s_[i_]) < 0x80)
        ++i_;
      out.append(s_.substr(run, i_ - run));
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        char32_t cp;
        // Decoding serves to validate the sequence and find its length; the original bytes are
        // what is copied.
        const size_t len = orrindb_text::utf8_decode(s_, i_, cp);
        if (len == 0) return fail("invalid unicode code point");
        out.append(s_.substr(i_, len));
        i_ += len;
        continue;
      }
      ++i_;  // the backslash
      if (at_end()) return fail("EOF while parsing a string");
      const char e = s_[i_++];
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
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          uint32_t cp = *hi;
          // The second half of a surrogate pair cannot come first. Refusing it, and any first half
          // without its partner, keeps surrogate code points out of the UTF-8 output.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          orrindb_text::append_utf8(out, cp);
          break;
        }
        default:
          // The escape letter was already consumed; going back one lets fail() count it once, so
          // the error points at the letter.
          --i_;
          return fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t counted_ = 0;
  uint64_t line_ = 1;
  uint64_t col_ = 0;
};

}  // namespace

JsonResult<JsonNode> parse_json(std::string_view text) { return Reader(text).run(); }

}  // namespace orrindb_cal
