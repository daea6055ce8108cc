/*
 * Cuts SQL text into tokens whose values are views into the input, so the input must outlive them.
 * next_common() is the fast path for frequent tokens; when it returns false it has changed
 * nothing, and next() can be called at the same position to read any token, report an error or
 * signal the end. Both must yield the same token wherever the fast path succeeds. The scanners
 * share offset_: they move it to the token's end before building the token, and those for numbers
 * and variables put it back to the start before reporting an error. Words from either path go
 * through one keyword table built at compile time.
 */
#include "quarn_parser/src/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "quarn_common/utf8_lossy.h"

namespace quarn_parser::lexer {

using error::Error;
using Kind = Error::Kind;

namespace {

// Vertical tab (11) is not in the set, so next() reports it as unrecognized.
constexpr bool is_space(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Setting bit 5 folds upper case to lower, so one range check serves both. The neighbours stay
// out: '@' becomes '`', just below 'a', and '[' becomes '{', just above 'z'.
constexpr bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// Bytes from 0x80 up count as name bytes, which keeps multi-byte UTF-8 characters whole without
// decoding them.
constexpr bool is_id_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }
// Names are most of a statement's bytes: one load per byte to scan them.
constexpr auto kIdContinue = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    t[c] = is_id_start(b) || is_digit(b) || b == '$';
  }
  return t;
}();
constexpr bool is_id_continue(unsigned char c) { return kIdContinue[c]; }
constexpr bool is_hex(unsigned char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// What a token's first byte tells next_common: a word, a digit, '?' or
// '.', or the code of punctuation complete in that byte; anything else
// is left to next().
enum class Lead : uint8_t { Other, Word, Digit, Question, Dot, Equals, Single };
// Bytes that get no entry stay zero, which is Lead::Other. `single` has meaning only where `lead`
// is Single.
struct LeadTable {
  Lead lead[256]{};
  TokenType single[256]{};
};
constexpr LeadTable kLeads = [] {
  LeadTable t;
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (is_id_start(b)) t.lead[c] = Lead::Word;
    if (is_digit(b)) t.lead[c] = Lead::Digit;
  }
  t.lead[static_cast<unsigned char>('?')] = Lead::Question;
  t.lead[static_cast<unsigned char>('.')] = Lead::Dot;
  t.lead[static_cast<unsigned char>('=')] = Lead::Equals;
  // Only bytes that can't begin a longer token belong here, and their codes must match the cases
  // in next(). '-', '<' or '|' would be wrong, since "->", "<=" and "||" have to be seen whole.
  const std::pair<char, TokenType> singles[] = {
      {'(', TokenType::TK_LP},     {')', TokenType::TK_RP},       {',', TokenType::TK_COMMA},
      {';', TokenType::TK_SEMI},   {'%', TokenType::TK_REM},      {'*', TokenType::TK_STAR},
      {'+', TokenType::TK_PLUS},   {'~', TokenType::TK_BITNOT},   {'[', TokenType::TK_LBRACKET},
      {']', TokenType::TK_RBRACKET},
  };
  for (const auto& [c, code] : singles) {
    t.lead[static_cast<unsigned char>(c)] = Lead::Single;
    t.single[static_cast<unsigned char>(c)] = code;
  }
  return t;
}();

struct KeywordEntry {
  std::string_view word;  // upper case
  TokenType code;
};

#include "quarn_parser/src/keyword_table.inc"

// Words are matched in upper case, packed little-end first into three
// zero-padded 64-bit words with the length in the top byte (so an embedded
// NUL cannot pass for padding), through an open-addressed table built at
// compile time: one or two integer compares per word instead of string
// comparisons.
struct Packed {
  // As an example, "AS" packs to w[0] = 0x5341 ('A' is 0x41, 'S' is 0x53), w[1] = 0, and w[2] = 2
  // shifted into the top byte.
  uint64_t w[3];
  bool operator==(const Packed&) const = default;
};

constexpr size_t kMaxKeyword = 17;  // CURRENT_TIMESTAMP; the length byte follows the word
// The 512 slots must outnumber the keywords: a lookup that finds no match stops only at an unused
// slot.
constexpr size_t kTableBits = 9;
constexpr size_t kTableSize = size_t{1} << kTableBits;

// Takes the top bits of the mix, since multiplication carries influence upwards from the low bits.
// Building and lookup must both use this function, or stored words won't be found.
constexpr size_t slot_of(const Packed& p) {
  uint64_t h = p.w[0] * 0x9E3779B97F4A7C15ull ^ p.w[1] * 0xC2B2AE3D27D4EB4Full ^ p.w[2] * 0x165667B19E3779F9ull;
  return static_cast<size_t>(h >> (64 - kTableBits));
}

struct KeywordTable {
  Packed keys[kTableSize]{};
  TokenType codes[kTableSize]{};
  bool used[kTableSize]{};
};

// Inserts each word at its hash slot or the next free one after it. If a word were listed twice,
// lookups would return the first code, which sits earlier in the probe order.
constexpr KeywordTable build_keyword_table() {
  KeywordTable t;
  auto add = [&](const auto& entries) {
    for (const KeywordEntry& e : entries) {
      Packed p{};
      for (size_t i = 0; i < e.word.size(); ++i)
        p.w[i / 8] |= uint64_t{static_cast<unsigned char>(e.word[i])} << (8 * (i % 8));
      p.w[2] |= uint64_t{e.word.size()} << 56;
      // The mask wraps the probe from slot 511 to 0 and relies on the size being a power of two.
      size_t i = slot_of(p);
      while (t.used[i]) i = (i + 1) & (kTableSize - 1);
      t.keys[i] = p;
      t.codes[i] = e.code;
      t.used[i] = true;
    }
  };
  // A word list counts only if it is added here. Words longer than kMaxKeyword would also need
  // that limit raised, as the lookup turns them away before hashing.
  add(kLen2); add(kLen3); add(kLen4); add(kLen5); add(kLen6); add(kLen7); add(kLen8);
  add(kLen9); add(kLen10); add(kLen11); add(kLen12); add(kLen13); add(kLen17);
  return t;
}

constexpr KeywordTable kKeywords = build_keyword_table();

// The first `k` (at most 8) bytes at `p` as a little-endian number, read
// without a call and without touching a byte past them.
inline uint64_t load_le(const unsigned char* p, size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    // Two 4-byte reads cover 4 to 8 bytes. With k = 6, `lo` holds bytes 0-3 and `hi` bytes 2-5;
    // shifting `hi` by 16 puts bytes 2 and 3 exactly where `lo` already has them, so the OR is
    // harmless.
    if (k >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + k - 4, 4);
      return lo | uint64_t{hi} << (8 * (k - 4));  // the overlap holds the same bytes
    }
    if (k == 0) return 0;
    // Covers 1 to 3 bytes without a loop. For k = 3 it reads bytes 0, 1 and 2; for k = 2 the last
    // two terms are both byte 1 shifted by 8; for k = 1 all three are byte 0 unshifted.
    return p[0] | uint64_t{p[k / 2]} << (8 * (k / 2)) | uint64_t{p[k - 1]} << (8 * (k - 1));
  } else {
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }
}

}  // namespace

// Packs the word just as build_keyword_table() does, folds its case and probes until it meets an
// equal key or an unused slot. Anything that isn't a keyword is TK_ID, including the empty word.
TokenType keyword_or_id_token(std::string_view word) {
  const size_t n = word.size();
  if (n < 2 || n > kMaxKeyword) return TokenType::TK_ID;
  const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
  Packed p{};
  p.w[0] = load_le(bytes, std::min<size_t>(n, 8));
  if (n > 8) p.w[1] = load_le(bytes + 8, std::min<size_t>(n - 8, 8));
  // Byte 16 exists only in a 17-byte word, so the length test also prevents a read past the end.
  p.w[2] = (n > 16 ? uint64_t{bytes[16]} : 0) | uint64_t{n} << 56;
  // Clearing bit 5 of every byte upper-cases ASCII letters and maps no other
  // byte onto a letter; only DEL lands on '_', checked below where it could
  // matter. Padding zeros and the length (below 32) stay as they are.
  constexpr uint64_t kFold = 0xDFDFDFDFDFDFDFDFull;
  p.w[0] &= kFold;
  p.w[1] &= kFold;
  p.w[2] &= kFold;
  for (size_t i = slot_of(p); kKeywords.used[i]; i = (i + 1) & (kTableSize - 1)) {
    // The key includes the length, so a keyword's prefix or extension can't match it.
    if (kKeywords.keys[i] == p) {
      const TokenType code = kKeywords.codes[i];
      if (code == TokenType::TK_CTIME_KW && word.find('\x7f') != std::string_view::npos) return TokenType::TK_ID;
      return code;
    }
  }
  return TokenType::TK_ID;
}

std::string to_utf8(std::string_view s) { return quarn_common::utf8_lossy(s); }

// Advances offset_ over digits, allowing one '_' between two digits. Finding no digit is not an
// error here; callers detect it by seeing that offset_ hasn't moved. After an error offset_ is
// left mid-number, so callers must reset it.
std::optional<Error> Lexer::consume_digits(bool hex) {
  const size_t n = input_.size();
  size_t run_start = offset_;
  bool have_digit = false;
  while (offset_ < n) {
    unsigned char c = static_cast<unsigned char>(input_[offset_]);
    if (hex ? is_hex(c) : is_digit(c)) {
      have_digit = true;
      ++offset_;
      continue;
    }
    if (c != '_') break;
    // Reached only at the start of the run, because a separator is consumed only when a digit
    // follows. Thus "0x_1" fails with an empty range at offset 2, while "1._5" becomes the float
    // "1." followed by the word "_5".
    if (!have_digit) {
      if (hex) return Error::lexical(Kind::BadNumber, input_, offset_, 0);
      break;  // left for the caller's check of what follows
    }
    unsigned char next = offset_ + 1 < n ? static_cast<unsigned char>(input_[offset_ + 1]) : 0;
    // The error covers the last digit group and its separator: in "1_2_" run_start is 2 and
    // offset_ is 3, giving length 2 for "2_".
    if (offset_ + 1 >= n || !(hex ? is_hex(next) : is_digit(next)))
      return Error::lexical(Kind::BadNumber, input_, run_start, offset_ + 1 - run_start);
    ++offset_;
    run_start = offset_;
    have_digit = false;
  }
  return std::nullopt;
}

// Expects offset_ at the 'e' and `start` at the number's first byte. Errors are measured from the
// 'e': "1e+" reports offset 1, length 2, and "1e5x" also reports "e5", without the letter that
// spoiled it.
Lexer::Result Lexer::lex_exponent(size_t start) {
  const size_t n = input_.size();
  const size_t e_pos = offset_;
  ++offset_;  // e or E
  if (offset_ < n && (input_[offset_] == '+' || input_[offset_] == '-')) ++offset_;
  const size_t digits_start = offset_;
  if (auto err = consume_digits(false)) {
    offset_ = start;
    return std::unexpected(std::move(*err));
  }
  if (offset_ == digits_start) {
    size_t len = offset_ - e_pos;
    offset_ = start;
    return fail(Kind::BadExponentPart, e_pos, len);
  }
  if (offset_ < n) {
    unsigned char c = static_cast<unsigned char>(input_[offset_]);
    if (is_alpha(c) || c == '_' || c >= 0x80) {
      size_t len = offset_ - e_pos;
      offset_ = start;
      return fail(Kind::BadExponentPart, e_pos, len);
    }
  }
  return tok(start, TokenType::TK_FLOAT);
}

// At the '.' of a fraction; `start` is where the number's text begins.
Lexer::Result Lexer::lex_fraction(size_t start, size_t dot) {
  const size_t n = input_.size();
  // `dot` equals `start` for a number such as ".5".
  offset_ = dot + 1;
  const size_t digits_start = offset_;
  if (auto err = consume_digits(false)) {
    offset_ = start;
    return std::unexpected(std::move(*err));
  }
  if (offset_ < n) {
    unsigned char c = static_cast<unsigned char>(input_[offset_]);
    // The exponent is tested before the digit count, so "1.e5" is one float although it has no
    // fraction digits.
    if (c == 'e' || c == 'E') return lex_exponent(start);
    // A bare "1." is a complete float; what follows starts the next token.
    if (offset_ > digits_start && (is_alpha(c) || c == '_' || c >= 0x80)) {
      // For "1.5x" the dot is at 1 and offset_ at 3, so the error covers ".5".
      size_t len = offset_ - dot;
      offset_ = start;
      return fail(Kind::BadFractionalPart, dot, len);
    }
  }
  return tok(start, TokenType::TK_FLOAT);
}

// Hex is tried first, since the decimal path would take the 'x' for a letter stuck to a zero. '$'
// doesn't spoil a number: "1$a" gives the integer "1", and the '$' begins the next token.
Lexer::Result Lexer::lex_number(size_t start) {
  const size_t n = input_.size();
  if (input_[start] == '0' && start + 1 < n && (input_[start + 1] == 'x' || input_[start + 1] == 'X')) {
    offset_ = start + 2;
    const size_t digits_start = offset_;
    if (auto err = consume_digits(true)) {
      offset_ = start;
      return std::unexpected(std::move(*err));
    }
    // "0x" with no hex digit after it reports just those two bytes.
    if (offset_ == digits_start) {
      offset_ = start;
      return fail(Kind::MalformedHexInteger, start, 2);
    }
    if (offset_ < n) {
      unsigned char c = static_cast<unsigned char>(input_[offset_]);
      if (is_alpha(c) || c >= 0x80) {
        size_t len = offset_ - start;
        offset_ = start;
        return fail(Kind::BadNumber, start, len);
      }
    }
    return tok(start, TokenType::TK_INTEGER);
  }
  offset_ = start;
  if (auto err = consume_digits(false)) {
    offset_ = start;
    return std::unexpected(std::move(*err));
  }
  if (offset_ < n) {
    unsigned char c = static_cast<unsigned char>(input_[offset_]);
    if (c == '.') return lex_fraction(start, offset_);
    if (c == 'e' || c == 'E') return lex_exponent(start);
    // '_' needs no test here, because consume_digits() has already consumed it or failed on it.
    if (is_alpha(c) || c >= 0x80) {
      size_t len = offset_ - start;
      offset_ = start;
      return fail(Kind::BadNumber, start, len);
    }
  }
  return tok(start, TokenType::TK_INTEGER);
}

// After '?' only digits are taken, possibly none, so "?12ab" is "?12" and then "ab". The other
// prefixes take name bytes, digits included, and need at least one: "$1" is a variable, a lone "$"
// an error.
Lexer::Result Lexer::lex_variable(size_t start) {
  const size_t n = input_.size();
  offset_ = start + 1;
  if (input_[start] == '?') {
    while (offset_ < n && is_digit(static_cast<unsigned char>(input_[offset_]))) ++offset_;
    return tok(start, TokenType::TK_VARIABLE);
  }
  while (offset_ < n && is_id_continue(static_cast<unsigned char>(input_[offset_]))) ++offset_;
  if (offset_ == start + 1) {
    offset_ = start;
    return fail(Kind::BadVariableName, start, 1);
  }
  return tok(start, TokenType::TK_VARIABLE);
}

// Works on the local index `i` and writes `out` and offset_ only on success, which is what lets
// the caller fall back to next(). False can mean the end of input, a rarer token or an error;
// next() tells them apart.
bool Lexer::next_common(Token& out) {
  const size_t n = input_.size();
  const char* data = input_.data();
  const size_t start = offset_;
  if (start >= n) return false;
  const unsigned char c = static_cast<unsigned char>(data[start]);
  size_t i = start + 1;
  TokenType code;
  switch (kLeads.lead[c]) {
    case Lead::Word:
      if ((c | 0x20) == 'x' && i < n && data[i] == '\'') return false;  // a blob
      while (i < n && is_id_continue(static_cast<unsigned char>(data[i]))) ++i;
      out.value = input_.substr(start, i - start);
      out.token_type = keyword_or_id_token(out.value);
      offset_ = i;
      return true;
    case Lead::Digit: {
      while (i < n && is_digit(static_cast<unsigned char>(data[i]))) ++i;
      // A fraction, an exponent, a digit separator, hex or a letter
      // stuck to the digits: next() reads those, errors included.
      if (i < n) {
        const auto d = static_cast<unsigned char>(data[i]);
        if (d == '.' || is_id_continue(d)) return false;
      }
      code = TokenType::TK_INTEGER;
      break;
    }
    case Lead::Question:
      while (i < n && is_digit(static_cast<unsigned char>(data[i]))) ++i;
      code = TokenType::TK_VARIABLE;
      break;
    case Lead::Dot:
      // A digit after the dot makes it a fraction such as ".5".
      if (i < n && is_digit(static_cast<unsigned char>(data[i]))) return false;
      code = TokenType::TK_DOT;
      break;
    case Lead::Equals:
      if (i < n && data[i] == '=') ++i;
      code = TokenType::TK_EQ;
      break;
    case Lead::Single:
      code = kLeads.single[c];
      break;
    case Lead::Other:
    default: return false;
  }
  out.value = input_.substr(start, i - start);
  out.token_type = code;
  offset_ = i;
  return true;
}

// Returns nullopt only at the end of input. Whitespace and comments come back as TK_NONE tokens
// instead of being skipped, so the caller has to expect them.
std::optional<std::expected<Token, Error>> Lexer::next() {
  const size_t n = input_.size();
  if (offset_ >= n) return std::nullopt;
  const char* data = input_.data();
  const size_t start = offset_;
  const unsigned char c = static_cast<unsigned char>(data[start]);
  // Gives -1 past the end, a value no byte has, so lookahead needs no bounds check and an embedded
  // NUL isn't mistaken for the end.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(data[i]) : -1; };
  auto one = [&](TokenType t) -> Result {
    offset_ = start + 1;
    return tok(start, t);
  };
  auto two = [&](TokenType t) -> Result {
    offset_ = start + 2;
    return tok(start, t);
  };
  switch (c) {
    case 9: case 10: case 12: case 13: case 32: {
      size_t i = start + 1;
      while (i < n && is_space(static_cast<unsigned char>(data[i]))) ++i;
      offset_ = i;
      return tok(start, TokenType::TK_NONE);
    }
    case '-': {
      if (at(start + 1) == '>') {
        // "->" and "->>" share one code; the token's length is what distinguishes them.
        offset_ = start + (at(start + 2) == '>' ? 3 : 2);
        return tok(start, TokenType::TK_PTR);
      }
      if (at(start + 1) == '-') {
        const void* nl = std::memchr(data + start + 2, '\n', n - start - 2);
        // The newline belongs to the comment token; a comment on the last line ends at n.
        offset_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : n;
        return tok(start, TokenType::TK_NONE);
      }
      return one(TokenType::TK_MINUS);
    }
    case '/': {
      if (at(start + 1) == '*') {
        size_t i = start + 2;
        offset_ = n;  // an unclosed comment runs to the end of the input
        while (i < n) {
          const void* star = std::memchr(data + i, '*', n - i);
          if (!star) break;
          size_t s = static_cast<size_t>(static_cast<const char*>(star) - data);
          if (s + 1 < n && data[s + 1] == '/') {
            offset_ = s + 2;
            break;
          }
          i = s + 1;
        }
        return tok(start, TokenType::TK_NONE);
      }
      return one(TokenType::TK_SLASH);
    }
    case '(': return one(TokenType::TK_LP);
    case ')': return one(TokenType::TK_RP);
    case ',': return one(TokenType::TK_COMMA);
    case ';': return one(TokenType::TK_SEMI);
    case '%': return one(TokenType::TK_REM);
    case '*': return one(TokenType::TK_STAR);
    case '+': return one(TokenType::TK_PLUS);
    case '~': return one(TokenType::TK_BITNOT);
    case '[': return one(TokenType::TK_LBRACKET);
    case ']': return one(TokenType::TK_RBRACKET);
    case '=': return at(start + 1) == '=' ? two(TokenType::TK_EQ) : one(TokenType::TK_EQ);
    case '<': {
      int d = at(start + 1);
      if (d == '<') return two(TokenType::TK_LSHIFT);
      if (d == '>') return two(TokenType::TK_NE);
      if (d == '=') return two(TokenType::TK_LE);
      return one(TokenType::TK_LT);
    }
    case '>': {
      int d = at(start + 1);
      if (d == '>') return two(TokenType::TK_RSHIFT);
      if (d == '=') return two(TokenType::TK_GE);
      return one(TokenType::TK_GT);
    }
    case '!':
      if (at(start + 1) == '=') return two(TokenType::TK_NE);
      return fail(Kind::ExpectedEqualsSign, start, 1);
    case '|': return at(start + 1) == '|' ? two(TokenType::TK_CONCAT) : one(TokenType::TK_BITOR);
    case '&': return at(start + 1) == '&' ? two(TokenType::TK_ARRAY_OVERLAP) : one(TokenType::TK_BITAND);
    case '@':
      // "@>" has to be tested before the variable, which would fail on a '@' without a name.
      if (at(start + 1) == '>') return two(TokenType::TK_ARRAY_CONTAINS);
      return lex_variable(start);
    case ':': {
      int d = at(start + 1);
      // A colon starts a variable only before a name-start byte, so ":1" yields TK_COLON and then
      // a number.
      if (d >= 0 && is_id_start(static_cast<unsigned char>(d))) return lex_variable(start);
      return one(TokenType::TK_COLON);
    }
    case '?':
    case '$': return lex_variable(start);
    case '\'':
    case '"':
    case '`': {
      size_t i = start + 1;
      while (true) {
        const void* q = i < n ? std::memchr(data + i, c, n - i) : nullptr;
        if (!q) return fail(Kind::UnterminatedLiteral, start, n - start);
        size_t qi = static_cast<size_t>(static_cast<const char*>(q) - data);
        // A doubled quote is part of the text. In 'it''s' the quote at 3 is followed by one at 4,
        // so the search resumes at 5 and ends at the quote at 6, leaving offset_ at 7.
        if (qi + 1 < n && static_cast<unsigned char>(data[qi + 1]) == c) {
          i = qi + 2;
          continue;
        }
        offset_ = qi + 1;
        // Double quotes and backticks delimit names; only single quotes make a string.
        return tok(start, c == '\'' ? TokenType::TK_STRING : TokenType::TK_ID);
      }
    }
    case '#': {
      size_t i = start + 1;
      while (i < n && is_id_continue(static_cast<unsigned char>(data[i]))) ++i;
      offset_ = i;
      // '#' and the name bytes after it form an ordinary token with an illegal code, not an Error.
      return tok(start, TokenType::TK_ILLEGAL);
    }
    case '.':
      if (at(start + 1) >= 0 && is_digit(static_cast<unsigned char>(data[start + 1])))
        return lex_fraction(start, start);
      return one(TokenType::TK_DOT);
    default: break;
  }
  if (is_digit(c)) return lex_number(start);
  // Must come before the name check, because 'x' also starts a name.
  if ((c == 'x' || c == 'X') && at(start + 1) == '\'') {
    size_t i = start + 2;
    while (i < n && is_hex(static_cast<unsigned char>(data[i]))) ++i;
    if (i < n && data[i] == '\'') {
      size_t digits = i - start - 2;
      // Two hex digits make a byte, so an odd count is rejected: x'ABC' has 3 digits and reports
      // all 6 bytes of the literal. x'' passes as an empty blob.
      if (digits % 2 != 0) return fail(Kind::UnrecognizedToken, start, i + 1 - start);
      offset_ = i + 1;
      // The value holds just the hex digits, still undecoded, while offset_ also passes the
      // closing quote.
      return Token{input_.substr(start + 2, digits), TokenType::TK_BLOB};
    }
    // A non-hex byte ends up here as well as the end of input: x'1G' reports the 3 bytes before
    // the 'G'.
    return fail(Kind::UnterminatedLiteral, start, i - start);
  }
  if (is_id_start(c)) {
    size_t i = start + 1;
    while (i < n && is_id_continue(static_cast<unsigned char>(data[i]))) ++i;
    offset_ = i;
    std::string_view word = input_.substr(start, i - start);
    return Token{word, keyword_or_id_token(word)};
  }
  // Anything else is unrecognised up to the next whitespace.
  size_t i = start + 1;
  while (i < n && !is_space(static_cast<unsigned char>(data[i]))) ++i;
  // Moving past the bad bytes lets a further call continue after them, at whitespace or the end.
  offset_ = i;
  return fail(Kind::UnrecognizedToken, start, i - start);
}

}  // namespace quarn_parser::lexer
