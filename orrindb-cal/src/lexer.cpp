/*
 * Turns query text into tokens with positions. The static entry points first reject ill-formed
 * UTF-8 and bidi controls on the raw bytes, then normalise to NFC, then run a loop that skips
 * blanks and comments, asks a stateless scanner for the longest match at the current offset and
 * stops at the first error. That order matters, since normalisation needs well-formed input and
 * token spans count normalised bytes. Words are looked up in a hash table built once from the
 * token names, and section keywords take a braced body as raw text.
 */
#include "orrindb-cal/src/lexer.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "orrindb-cal/src/text_util.h"
#include "orrindb-text/number_text.h"
#include "orrindb-text/utf8.h"

namespace orrindb_cal {
namespace {

// ---- keyword table: open addressing over the upper-cased word ----

constexpr size_t kMaxKeywordLen = 23;  // CONTRADICTION_DETECTION
// A power of two, so that kSlots - 1 works as an index mask. Probing ends at an empty slot, so the
// number of keywords must stay below this.
constexpr size_t kSlots = 512;

uint32_t word_hash(const char* s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
  return h;
}

// Linear-probing map from upper-cased word to TokenKind, with -1 marking an empty slot. The
// constructor casts 0 to kKeywordCount - 1 straight to TokenKind, so the keyword kinds must be the
// first enumerators, in one unbroken run.
struct KeywordTable {
  std::array<int16_t, kSlots> slot;
  KeywordTable() {
    slot.fill(-1);
    for (int k = 0; k < kKeywordCount; ++k) {
      const std::string_view w = token_word(static_cast<TokenKind>(k));
      size_t i = word_hash(w.data(), w.size()) & (kSlots - 1);
      while (slot[i] >= 0) i = (i + 1) & (kSlots - 1);
      slot[i] = static_cast<int16_t>(k);
    }
  }
  // `up` holds the word with ASCII letters upper-cased.
  int find(const char* up, size_t n) const {
    size_t i = word_hash(up, n) & (kSlots - 1);
    while (slot[i] >= 0) {
      const std::string_view w = token_word(static_cast<TokenKind>(slot[i]));
      if (w.size() == n && std::memcmp(w.data(), up, n) == 0) return slot[i];
      i = (i + 1) & (kSlots - 1);
    }
    return -1;
  }
};

const KeywordTable& keywords() {
  static const KeywordTable table;
  return table;
}

// ---- character classes ----

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ident_start(char c) { return is_alpha(c) || c == '_'; }
constexpr bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
constexpr bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_lexer_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_inline_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Match {
  size_t end = 0;
  Token token;
};

// Matches over a borrowed view: the text must outlive the scanner, and match() needs an offset
// below the text's size, as it reads s_[i] unchecked.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Longest match at i; end == i when nothing matches.
  Match match(size_t i) const {
    const char c = s_[i];
    switch (c) {
      case '"': return string_literal(i);
      case '$': {
        if (i + 1 < s_.size() && is_ident_start(s_[i + 1])) {
          const size_t e = ident_end(i + 1);
          return {e, Token::with_text(TokenKind::Parameter, std::string(s_.substr(i + 1, e - i - 1)))};
        }
        return {i + 1, Token::of(TokenKind::Dollar)};
      }
      case '-':
        if (i + 1 < s_.size()) {
          // A minus directly before a digit belongs to the number, so 5-3 gives the two numbers 5
          // and -3. A double minus does not arrive here from run(), which has already skipped it
          // as a comment.
          if (is_digit(s_[i + 1])) return number(i);
          if (s_[i + 1] == '>') return {i + 2, Token::of(TokenKind::Arrow)};
        }
        return {i, {}};
      case '!':
        if (i + 1 < s_.size() && s_[i + 1] == '=') return {i + 2, Token::of(TokenKind::NotEq)};
        return {i, {}};
      case '>':
        if (i + 1 < s_.size() && s_[i + 1] == '=') return {i + 2, Token::of(TokenKind::Gte)};
        return {i + 1, Token::of(TokenKind::Gt)};
      case '<':
        if (i + 1 < s_.size() && s_[i + 1] == '=') return {i + 2, Token::of(TokenKind::Lte)};
        return {i + 1, Token::of(TokenKind::Lt)};
      case '=': return {i + 1, Token::of(TokenKind::Eq)};
      case '*': return {i + 1, Token::of(TokenKind::Asterisk)};
      case '(': return {i + 1, Token::of(TokenKind::LParen)};
      case ')': return {i + 1, Token::of(TokenKind::RParen)};
      case '[': return {i + 1, Token::of(TokenKind::LBracket)};
      case ']': return {i + 1, Token::of(TokenKind::RBracket)};
      case '{': return {i + 1, Token::of(TokenKind::LBrace)};
      case '}': return {i + 1, Token::of(TokenKind::RBrace)};
      case ',': return {i + 1, Token::of(TokenKind::Comma)};
      case ';': return {i + 1, Token::of(TokenKind::Semicolon)};
      case '|': return {i + 1, Token::of(TokenKind::Pipe)};
      case '/': return {i + 1, Token::of(TokenKind::Slash)};
      case ':': return {i + 1, Token::of(TokenKind::Colon)};
      case '.': return {i + 1, Token::of(TokenKind::Dot)};
      case '#': return {i + 1, Token::of(TokenKind::Hash)};
      default:
        if (is_digit(c)) return number(i);
        if (is_ident_start(c)) return word(i);
        if (c == '\xC5') {
          // A long s (U+017F) folds to the s of the hash prefix and to nothing else.
          Match h = hash_literal(i);
          if (h.end > i) return h;
        }
        return {i, {}};
    }
  }

 private:
  size_t ident_end(size_t i) const {
    while (i < s_.size() && is_ident_char(s_[i])) ++i;
    return i;
  }

  // An identifier or keyword, unless a hash literal is longer.
  Match word(size_t i) const {
    // Tried first because an identifier stops at the colon. With fewer than eight digits, as in
    // sha256:ab, the match fails and sha256 is read as an ordinary word, followed by a colon.
    if (s_[i] == 's' || s_[i] == 'S') {
      Match h = hash_literal(i);
      if (h.end > i) return h;
    }
    const size_t e = ident_end(i);
    const size_t n = e - i;
    // Longer words cannot be keywords and would overrun the buffer, so a new keyword above this
    // length needs kMaxKeywordLen raised.
    if (n <= kMaxKeywordLen) {
      char up[kMaxKeywordLen];
      for (size_t k = 0; k < n; ++k) {
        const char ch = s_[i + k];
        up[k] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
      }
      const int kw = keywords().find(up, n);
      if (kw >= 0) {
        Match m{e, Token::of(static_cast<TokenKind>(kw))};
        if (is_section_keyword(m.token.kind)) section_body(m);
        return m;
      }
    }
    return {e, Token::with_text(TokenKind::Ident, std::string(s_.substr(i, n)))};
  }

  // sha256: and 8 to 64 hexadecimal digits, any case; the digits lower-cased.
  Match hash_literal(size_t i) const {
    size_t p = i;
    if (s_[p] == 's' || s_[p] == 'S') {
      ++p;
    } else if (p + 1 < s_.size() && s_[p] == '\xC5' && s_[p + 1] == '\xBF') {
      p += 2;
    } else {
      return {i, {}};
    }
    auto lit = [&](char lower) {
      if (p < s_.size() && (s_[p] == lower || s_[p] == lower - 32)) {
        ++p;
        return true;
      }
      return false;
    };
    if (!lit('h') || !lit('a')) return {i, {}};
    if (s_.substr(p, 4) != "256:") return {i, {}};
    p += 4;
    // The scan stops after 64 digits, so a 65th starts the next token. The token text holds the
    // digits without the prefix.
    const size_t digits = p;
    while (p < s_.size() && p - digits < 64 && is_hex(s_[p])) ++p;
    if (p - digits < 8) return {i, {}};
    return {p, Token::with_text(TokenKind::HashLiteral, ascii_lower(s_.substr(digits, p - digits)))};
  }

  // Needs a digit at i, or a minus and then a digit. A dot or an e is taken just when digits
  // follow: 1.5e-3 is one number, 1.x gives 1, a dot and x, and 2e gives 2 and the word e.
  Match number(size_t i) const {
    size_t p = i;
    if (s_[p] == '-') ++p;
    while (p < s_.size() && is_digit(s_[p])) ++p;
    if (p + 1 < s_.size() && s_[p] == '.' && is_digit(s_[p + 1])) {
      p += 2;
      while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && is_digit(s_[q])) {
        while (q < s_.size() && is_digit(s_[q])) ++q;
        p = q;
      }
    }
    return {p, Token::of_number(orrindb_text::read_decimal(s_.substr(i, p - i)))};
  }

  // A string literal, or an unterminated one as far as its items go.
  Match string_literal(size_t i) const {
    std::string payload;
    size_t p = i + 1;
    while (p < s_.size()) {
      const char c = s_[p];
      if (c == '"') return {p + 1, Token::with_text(TokenKind::StringLiteral, std::move(payload))};
      if (c == '\\') {
        // A backslash at the end of the text or before a line feed leaves the literal
        // unterminated, with the token ending at the backslash. A line feed without a backslash is
        // ordinary content.
        if (p + 1 >= s_.size() || s_[p + 1] == '\n') break;
        char32_t cp;
        // The escaped character may take several bytes; its full length is needed so that an
        // unknown escape is copied whole, backslash included: \d stays \d.
        size_t len = orrindb_text::utf8_decode(s_, p + 1, cp);
        if (len == 0) len = 1;
        switch (s_[p + 1]) {
          case 'n': payload.push_back('\n'); break;
          case 'r': payload.push_back('\r'); break;
          case 't': payload.push_back('\t'); break;
          case '"': payload.push_back('"'); break;
          case '\\': payload.push_back('\\'); break;
          default: payload.append(s_.substr(p, 1 + len));
        }
        p += 1 + len;
        continue;
      }
      // Copy a run of plain bytes at once.
      size_t q = p + 1;
      while (q < s_.size() && s_[q] != '"' && s_[q] != '\\') ++q;
      payload.append(s_.substr(p, q - p));
      p = q;
    }
    return {p, Token::of(TokenKind::UnterminatedString)};
  }

  // After a section keyword: a braced body (the token then ends after its
  // closing brace) or Bare. "{{" and "}}" pairs are the template engine's
  // placeholders and never count as nesting.
  void section_body(Match& m) const {
    // Bare until a closing brace is found: the early returns leave m.end after the keyword, so an
    // opening brace is then scanned as a token of its own.
    m.token.bare = true;
    size_t p = m.end;
    while (p < s_.size() && is_lexer_blank(s_[p])) ++p;
    if (p >= s_.size() || s_[p] != '{' || p + 1 >= s_.size()) return;
    const size_t open = p;
    size_t depth = 1;
    p = open + 1;
    while (p < s_.size()) {
      const char c = s_[p];
      // Both braces are stepped over together, so in { Hi {{name}} } the depth stays 1 until the
      // last brace.
      if ((c == '{' || c == '}') && p + 1 < s_.size() && s_[p + 1] == c) {
        p += 2;
        continue;
      }
      if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
      ++p;
    }
    if (p >= s_.size()) return;
    std::string_view body = s_.substr(open + 1, p - open - 1);
    size_t lead = 0;
    while (lead < body.size() && is_inline_blank(body[lead])) ++lead;
    // Drops a blank first line and, below, a blank last line, keeping the indentation between: a
    // body of LF, two spaces, Hi, LF yields two spaces and Hi. A one-line body such as { Hi }
    // keeps its blanks.
    if (lead < body.size() && body[lead] == '\n') body.remove_prefix(lead + 1);
    const size_t last_lf = body.rfind('\n');
    if (last_lf != std::string_view::npos) {
      size_t k = last_lf + 1;
      while (k < body.size() && is_inline_blank(body[k])) ++k;
      if (k == body.size()) body = body.substr(0, last_lf);
    }
    // An empty body still clears bare, so {} differs from no body. The token now ends past the
    // closing brace, so run() does not scan the body.
    m.token.bare = false;
    m.token.text.assign(body);
    m.end = p + 1;
  }

  std::string_view s_;
};

}  // namespace

// Decodes from the start and returns at the first offending character, whichever kind it is. An
// ill-formed byte has to end the loop, since a length of 0 would never advance i.
std::optional<CalError> check_bidi(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = orrindb_text::utf8_decode(text, i, cp);
    if (len == 0) {
      return CalError::unsafe_character("invalid UTF-8 at byte offset " + std::to_string(i),
                                        Span{i, i + 1, 1, i + 1});
    }
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
      return CalError::unsafe_character(
          std::string("bidi override U+") + hex + " is not permitted (spec \u00a73.1)",
          Span{i, i + len, 1, i + 1});
    }
    i += len;
  }
  return std::nullopt;
}

std::string nfc_normalize(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece utf8_view(text.data(), static_cast<int32_t>(text.size()));
  if (nfc->isNormalizedUTF8(utf8_view, status) && U_SUCCESS(status)) return std::string(text);
  // The check above may have left a failure in status, and ICU functions do nothing when handed
  // one. If normalising fails, the input comes back unchanged.
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, utf8_view, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

CalResult<std::vector<SpannedToken>> Lexer::tokenize(std::string_view text) {
  std::string normalised;
  return tokenize(text, normalised);
}

CalResult<std::vector<SpannedToken>> Lexer::tokenize(std::string_view text,
                                                     std::string& normalised) {
  // Must come before nfc_normalize(), which expects well-formed UTF-8. A refusal here leaves
  // normalised untouched.
  if (auto e = check_bidi(text)) return std::unexpected(std::move(*e));
  Lexer lexer(nfc_normalize(text));
  auto tokens = lexer.run();
  // Set even when run() failed, since the error's span refers to this text. The tokens hold
  // copies, so moving the source away does not affect them.
  normalised = std::move(lexer.source_);
  return tokens;
}

CalResult<std::vector<SpannedToken>> Lexer::run() const {
  const std::string_view s = source_;
  const Scanner scanner(s);
  std::vector<SpannedToken> out;
  out.reserve(s.size() / 5 + 1);
  uint64_t line = 1;
  size_t line_start = 0;
  size_t counted = 0;  // line feeds before this offset are in `line`
  auto span_of = [&](size_t start, size_t end) {
    for (size_t k = counted; k < start; ++k) {
      if (s[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    counted = start;
    return Span{start, end, line, start - line_start + 1};
  };

  size_t i = 0;
  while (true) {
    while (i < s.size()) {
      if (is_lexer_blank(s[i])) {
        // Tested before matching, so 5 --3 yields just 5. The comment stops at its line feed,
        // which the blank test then skips.
        ++i;
      } else if (s[i] == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        const void* lf = std::memchr(s.data() + i, '\n', s.size() - i);
        i = lf ? static_cast<size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
      } else {
        break;
      }
    }
    // No end marker is added; text with just blanks and comments gives an empty list.
    if (i >= s.size()) return out;
    Match m = scanner.match(i);
    if (m.end == i) {
      char32_t cp;
      size_t len = orrindb_text::utf8_decode(s, i, cp);
      if (len == 0) len = 1;
      const std::string_view ch = s.substr(i, len);
      return std::unexpected(CalError::unexpected_token(std::nullopt, "a valid CAL token",
                                                        debug_quoted(ch), span_of(i, i + len)));
    }
    const Span span = span_of(i, m.end);
    if (m.token.kind == TokenKind::UnterminatedString)
      return std::unexpected(CalError::unterminated_string(span));
    out.push_back(SpannedToken{std::move(m.token), std::string(s.substr(i, m.end - i)), span});
    i = m.end;
  }
}

}  // namespace orrindb_cal
