#pragma once
// The parser's error: lexical errors carry the offending text and position,
// syntax errors the unexpected token and what would have been accepted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quarn_parser/src/token.h"

namespace quarn_parser::error {

// A byte range of the SQL text.
struct SourceSpan {
  size_t offset = 0;
  size_t len = 0;
  bool operator==(const SourceSpan&) const = default;
};

class Error {
 public:
  enum class Kind : uint8_t {
    UnrecognizedToken,
    UnterminatedLiteral,
    UnterminatedBracket,
    UnterminatedBlockComment,
    BadVariableName,
    BadNumber,
    BadFractionalPart,
    BadExponentPart,
    ExpectedEqualsSign,
    MalformedHexInteger,
    ParseUnexpectedEOF,
    ParseUnexpectedToken,
    Custom,
    ParseError,
  };

  // Making, copying, moving or dropping an error is cold, as for the
  // engine's error: the branches that do it leave the parser's hot bodies.
  //
  // One of the ten lexical kinds, for `len` bytes of `input` at `offset`.
  [[gnu::cold]] static Error lexical(Kind kind, std::string_view input, size_t offset, size_t len);
  [[gnu::cold]] static Error unexpected_eof();
  // `expected` must outlive the error (the parser passes static lists).
  [[gnu::cold]] static Error unexpected_token(SourceSpan parsed_offset, token::TokenType got,
                                             std::span<const token::TokenType> expected,
                                             std::string_view token_text);
  // As above with the token's own start differing from the reported range.
  [[gnu::cold]] static Error unexpected_token_at(SourceSpan parsed_offset, size_t offset,
                                                token::TokenType got,
                                                std::span<const token::TokenType> expected,
                                                std::string_view token_text);
  [[gnu::cold]] static Error custom(std::string message);
  [[gnu::cold]] static Error parse_error(std::string message);

  [[gnu::cold]] Error(const Error& o);
  [[gnu::cold]] Error& operator=(const Error& o);
  [[gnu::cold]] Error(Error&&) noexcept;
  [[gnu::cold]] Error& operator=(Error&&) noexcept;
  [[gnu::cold]] ~Error();

  Kind kind() const { return kind_; }
  bool is_lexical() const { return kind_ <= Kind::MalformedHexInteger; }

  // Lexical errors: the offending byte range. Unexpected token: its range
  // (`parsed_offset`). Others: empty.
  SourceSpan span() const;
  SourceSpan parsed_offset() const { return span(); }
  size_t offset() const;
  // The offending text (invalid UTF-8 replaced), empty when there is none.
  const std::string& token_text() const;
  // Unexpected token only.
  token::TokenType got() const;
  std::span<const token::TokenType> expected() const;
  std::string expected_display() const;
  // Custom and ParseError: the message.
  const std::string& message() const;

  // The user-facing text, e.g. "near \"FROM\": syntax error".
  std::string to_string() const;
  // A structure rendering with the variant name and its fields.
  std::string debug() const;

  // Used only by the command loop: narrows the reported range to one byte.
  void narrow_span_to_one_byte();

 private:
  struct Detail;
  [[gnu::cold]] Error(Kind k, std::unique_ptr<Detail> d);
  Kind kind_;
  std::unique_ptr<Detail> d_;
};

const char* kind_name(Error::Kind k);

}  // namespace quarn_parser::error
