/*
 * Turns tokens into text on a sink, with one blank put before a token unless that token or its
 * predecessor rules it out. append settles the spacing, emit does the writing and turns a failed
 * write into a Destination error, and suppress_blank_ carries the decision from one token to the
 * next, so calls must come in text order.
 */
#include <string>

#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_parser::ast {

namespace {

std::string_view punct_text(TokenKind k) {
  switch (k) {
    case TokenKind::Semi: return ";";
    case TokenKind::LP: return "(";
    case TokenKind::RP: return ")";
    case TokenKind::Comma: return ",";
    case TokenKind::Dot: return ".";
    case TokenKind::LBracket: return "[";
    case TokenKind::RBracket: return "]";
    default: return {};
  }
}

// True for an empty view as well, so an empty value leaves the next token without a second blank.
bool all_whitespace(std::string_view v) {
  for (char c : v) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

WriteResult<void> TokenStream::emit(std::string_view text) {
  if (!sink_.write(text)) {
    return std::unexpected(WriteError{WriteError::Kind::Destination, "the text destination failed"});
  }
  return {};
}

WriteResult<void> TokenStream::append(TokenKind kind, std::string_view fixed, std::optional<std::string_view> value) {
  const bool no_blank_before = kind == TokenKind::Semi || kind == TokenKind::RP || kind == TokenKind::Comma ||
                               kind == TokenKind::Dot || kind == TokenKind::LBracket || kind == TokenKind::RBracket;
  if (!suppress_blank_ && !no_blank_before) {
    if (auto r = emit(" "); !r) return r;
    suppress_blank_ = true;
  }
  if (kind == TokenKind::Blob) {
    for (std::string_view segment : {std::string_view("X"), std::string_view("'"), value.value_or(""),
                                   std::string_view("'")}) {
      if (segment.empty()) continue;
      if (auto r = emit(segment); !r) return r;
    }
    suppress_blank_ = false;
    return {};
  }
  if (kind != TokenKind::Value) {
    std::string_view text = fixed.empty() ? punct_text(kind) : fixed;
    if (auto r = emit(text); !r) return r;
    // These three hug what follows: a value t, a Dot and a value c come out as t.c.
    suppress_blank_ = kind == TokenKind::LP || kind == TokenKind::Dot || kind == TokenKind::LBracket;
  }
  if (value) {
    suppress_blank_ = all_whitespace(*value);
    if (!value->empty()) {
      if (auto r = emit(*value); !r) return r;
    }
  }
  return {};
}

}  // namespace quarn_parser::ast
