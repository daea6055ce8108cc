/*
 * Builds the parser's error value through named factories and renders it either as user text or as
 * a structural dump. The kind sits in the object itself and everything else in a heap-allocated
 * Detail, which a factory fills before handing it to the private constructor. The kind decides
 * which Detail members carry meaning; the others keep their defaults. Accessors answer with empty
 * values when the pointer is null, and both renderers read through the accessors, so they need no
 * null checks of their own.
 */
#include "quarn_parser/src/error.h"

#include <fmt/format.h>

#include "quarn_parser/src/lexer.h"

namespace quarn_parser::error {

// `expected` is a view, so cloning a Detail copies the view and not the list behind it; the
// strings are owned copies.
struct Error::Detail {
  SourceSpan span;
  size_t offset = 0;
  std::string token_text;
  token::TokenType got = token::TokenType::TK_NONE;
  std::span<const token::TokenType> expected;
  std::string message;
};

Error::Error(Kind k, std::unique_ptr<Detail> d) : kind_(k), d_(std::move(d)) {}
// The destructor and the moves are defaulted here because unique_ptr needs the complete Detail to
// delete it. A moved-from error keeps its kind but has a null Detail.
Error::~Error() = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
// Clones the Detail, so narrowing the span of one copy leaves the other unchanged.
Error::Error(const Error& o) : kind_(o.kind_), d_(o.d_ ? std::make_unique<Detail>(*o.d_) : nullptr) {}
// The self-check merely saves a clone: the new Detail is built before the old one is released.
Error& Error::operator=(const Error& o) {
  if (this != &o) {
    kind_ = o.kind_;
    d_ = o.d_ ? std::make_unique<Detail>(*o.d_) : nullptr;
  }
  return *this;
}

// `offset` must not exceed input.size(), or substr throws std::out_of_range. A `len` reaching past
// the end is cut for the text but stored uncut in the span; zero gives empty text. The text is
// copied, so the error may outlive `input`.
Error Error::lexical(Kind kind, std::string_view input, size_t offset, size_t len) {
  auto d = std::make_unique<Detail>();
  d->span = {offset, len};
  d->offset = offset;
  d->token_text = lexer::to_utf8(input.substr(offset, len));
  return Error(kind, std::move(d));
}

// The kind says it all here, so no Detail is allocated.
Error Error::unexpected_eof() { return Error(Kind::ParseUnexpectedEOF, nullptr); }

Error Error::unexpected_token(SourceSpan parsed_offset, token::TokenType got,
                              std::span<const token::TokenType> expected,
                              std::string_view token_text) {
  return unexpected_token_at(parsed_offset, parsed_offset.offset, got, expected, token_text);
}

Error Error::unexpected_token_at(SourceSpan parsed_offset, size_t offset, token::TokenType got,
                                 std::span<const token::TokenType> expected,
                                 std::string_view token_text) {
  auto d = std::make_unique<Detail>();
  d->span = parsed_offset;
  d->offset = offset;
  d->got = got;
  d->expected = expected;
  d->token_text = lexer::to_utf8(token_text);
  return Error(Kind::ParseUnexpectedToken, std::move(d));
}

Error Error::custom(std::string message) {
  auto d = std::make_unique<Detail>();
  d->message = std::move(message);
  return Error(Kind::Custom, std::move(d));
}

Error Error::parse_error(std::string message) {
  auto d = std::make_unique<Detail>();
  d->message = std::move(message);
  return Error(Kind::ParseError, std::move(d));
}

// token_text() and message() return references, so the null case needs a string that outlives the
// call.
static const std::string kEmpty;

SourceSpan Error::span() const { return d_ ? d_->span : SourceSpan{}; }
size_t Error::offset() const { return d_ ? d_->offset : 0; }
const std::string& Error::token_text() const { return d_ ? d_->token_text : kEmpty; }
token::TokenType Error::got() const { return d_ ? d_->got : token::TokenType::TK_NONE; }
std::span<const token::TokenType> Error::expected() const {
  return d_ ? d_->expected : std::span<const token::TokenType>{};
}
std::string Error::expected_display() const { return token::format_expected_tokens(expected()); }
const std::string& Error::message() const { return d_ ? d_->message : kEmpty; }

// Sets the length to 1 even if it was 0; the offset and the token text stay as they were.
void Error::narrow_span_to_one_byte() {
  if (d_) d_->span.len = 1;
}

// Without a default label a compiler can warn about a kind that has no name here; "?" is reached
// only by a value outside the enumeration.
const char* kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::UnrecognizedToken: return "UnrecognizedToken";
    case Error::Kind::UnterminatedLiteral: return "UnterminatedLiteral";
    case Error::Kind::UnterminatedBracket: return "UnterminatedBracket";
    case Error::Kind::UnterminatedBlockComment: return "UnterminatedBlockComment";
    case Error::Kind::BadVariableName: return "BadVariableName";
    case Error::Kind::BadNumber: return "BadNumber";
    case Error::Kind::BadFractionalPart: return "BadFractionalPart";
    case Error::Kind::BadExponentPart: return "BadExponentPart";
    case Error::Kind::ExpectedEqualsSign: return "ExpectedEqualsSign";
    case Error::Kind::MalformedHexInteger: return "MalformedHexInteger";
    case Error::Kind::ParseUnexpectedEOF: return "ParseUnexpectedEOF";
    case Error::Kind::ParseUnexpectedToken: return "ParseUnexpectedToken";
    case Error::Kind::Custom: return "Custom";
    case Error::Kind::ParseError: return "ParseError";
  }
  return "?";
}

// Lexical kinds pick a format and share the last return; the others return from the switch. A new
// kind must do one or the other, because fmt_lex starts out null. For example, BadNumber with text
// "12" at offset 7 gives "bad number '12' at offset 7".
std::string Error::to_string() const {
  const char* fmt_lex = nullptr;
  switch (kind_) {
    case Kind::UnrecognizedToken: fmt_lex = "unrecognized token '{}' at offset {}"; break;
    case Kind::UnterminatedLiteral: fmt_lex = "non-terminated literal '{}' at offset {}"; break;
    case Kind::UnterminatedBracket: fmt_lex = "non-terminated bracket '{}' at offset {}"; break;
    case Kind::UnterminatedBlockComment: fmt_lex = "non-terminated block comment '{}' at offset {}"; break;
    case Kind::BadVariableName: fmt_lex = "bad variable name '{}' at offset {}"; break;
    case Kind::BadNumber: fmt_lex = "bad number '{}' at offset {}"; break;
    case Kind::BadFractionalPart: fmt_lex = "bad fractional part '{}' at offset {}"; break;
    case Kind::BadExponentPart: fmt_lex = "bad exponent part '{}' at offset {}"; break;
    case Kind::ExpectedEqualsSign: fmt_lex = "expected = sign '{}' at offset {}"; break;
    case Kind::MalformedHexInteger: fmt_lex = "malformed hex integer '{}' at offset {}"; break;
    case Kind::ParseUnexpectedEOF: return "incomplete input";
    case Kind::ParseUnexpectedToken: return fmt::format("near \"{}\": syntax error", token_text());
    case Kind::Custom: return message();
    case Kind::ParseError: return fmt::format("Parse error: {}", message());
  }
  // The format is chosen at run time, so it needs fmt::runtime to get past the compile-time check.
  return fmt::format(fmt::runtime(fmt_lex), token_text(), offset());
}

std::string Error::debug() const {
  const char* name = kind_name(kind_);
  // is_lexical() compares enumerator order, so a new lexical kind belongs before
  // MalformedHexInteger or this branch misses it. Doubled braces print as single ones, and {:?}
  // quotes and escapes the text.
  if (is_lexical()) {
    return fmt::format("{} {{ span: ({}, {}), token_text: {:?}, offset: {} }}", name, span().offset,
                       span().len, token_text(), offset());
  }
  switch (kind_) {
    case Kind::ParseUnexpectedEOF: return name;
    case Kind::ParseUnexpectedToken: {
      std::string exp = "[";
      for (size_t i = 0; i < expected().size(); ++i) {
        if (i) exp += ", ";
        exp += token::debug_name(expected()[i]);
      }
      exp += "]";
      return fmt::format(
          "{} {{ parsed_offset: ({}, {}), got: {}, expected: {}, token_text: {:?}, offset: {}, "
          "expected_display: {:?} }}",
          name, span().offset, span().len, token::debug_name(got()), exp, token_text(), offset(),
          expected_display());
    }
    // Custom and ParseError arrive here, the two kinds that carry a message.
    default: return fmt::format("{}({:?})", name, message());
  }
}

}  // namespace quarn_parser::error
