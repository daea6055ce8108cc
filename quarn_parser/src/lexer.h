#pragma once
// The byte lexer: cuts SQL text into tokens without decoding UTF-8 and
// without allocating for a successful token.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_parser/src/error.h"
#include "quarn_parser/src/token.h"

namespace quarn_parser::lexer {

using token::TokenType;

// A token: its text (a slice of the SQL input; quotes included for quoted
// forms) and its code.
struct Token {
  std::string_view value;
  TokenType token_type = TokenType::TK_NONE;
};

// An owned copy of token bytes with each invalid UTF-8 sequence replaced by
// U+FFFD.
std::string to_utf8(std::string_view bytes);

// The keyword code of a word (ASCII case-insensitive), or TK_ID.
TokenType keyword_or_id_token(std::string_view word);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // Nothing at the end of the input, else one token or a lexical error.
  // Whitespace and comments come out as TK_NONE tokens.
  std::optional<std::expected<Token, error::Error>> next();

  // The tokens most of a statement is made of, in a short step of their
  // own: a word (keyword or name), a decimal integer, a ?N parameter and
  // punctuation that reads the same whatever follows. True with `out` set
  // and the input stepped over it; false, with nothing moved, for anything
  // else (spaces, comments, quoted forms, blobs, other numbers, errors),
  // which next() reads as it always did.
  bool next_common(Token& out);

  // Steps over spaces, tabs and line ends (not comments) without a token:
  // most tokens follow one, and a parser has no use for it.
  void skip_spaces() {
    while (offset_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[offset_]);
      if (c != 32 && c != 10 && c != 9 && c != 13 && c != 12) break;
      ++offset_;
    }
  }

  bool at_end() const { return offset_ >= input_.size(); }
  size_t offset() const { return offset_; }
  void set_offset(size_t off) { offset_ = off; }
  std::string_view input() const { return input_; }

 private:
  using Result = std::expected<Token, error::Error>;
  Result tok(size_t start, TokenType t) {
    return Token{input_.substr(start, offset_ - start), t};
  }
  std::unexpected<error::Error> fail(error::Error::Kind k, size_t off, size_t len) const {
    return std::unexpected(error::Error::lexical(k, input_, off, len));
  }
  Result lex_number(size_t start);
  Result lex_fraction(size_t start, size_t number_start);
  Result lex_exponent(size_t start);
  Result lex_variable(size_t start);
  // Consumes digits where a single '_' may stand between two of them; on a
  // misplaced '_' returns the BadNumber error.
  std::optional<error::Error> consume_digits(bool hex);

  std::string_view input_;
  size_t offset_ = 0;
};

}  // namespace quarn_parser::lexer
