// DEFINE TEMPLATE, DEFINE QUERY and RUN, with the template-name and section
// readers that FORMAT shares.
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/query_registry.h"
#include "orrindb-cal/src/text_util.h"
#include "orrindb-core/unicode_text.h"

namespace orrindb_cal {
namespace {

// Turns the tokens at pos into DEFINE and RUN statements. Each reader moves pos past what it
// accepts and leaves through CTRY on the first error, so a statement is returned whole or not at
// all. Section tokens already carry their body text, and the slot chosen for a token's kind
// receives that text. A query body is handled differently: its braces are matched by token, its
// text is rebuilt from the tokens, and that text is then validated. Statement spans are taken
// last, once pos has passed the final token.
std::optional<std::string>* section_slot(TemplateSectionSources& t, TokenKind k) {
  switch (k) {
    case TokenKind::Header: return &t.header;
    case TokenKind::Element: return &t.element;
    case TokenKind::ElementSummary: return &t.element_summary;
    case TokenKind::ElementOmit: return &t.element_omit;
    case TokenKind::SourceBreak: return &t.source_break;
    case TokenKind::Footer: return &t.footer;
    default: return nullptr;
  }
}

}  // namespace

CalResult<std::string> Parser::parse_template_name() {
  if (at(TokenKind::StringLiteral)) return parse_string_literal();
  // AS is refused before parse_label runs, so DEFINE TEMPLATE AS "..." is reported as a missing
  // name and not as a template called as.
  if (at(TokenKind::As)) {
    return std::unexpected(CalError::unexpected_token("Name the template: DEFINE TEMPLATE <name> AS \"...\"",
                                                      "a template name", "AS", tokens[pos].span));
  }
  // Saved before parse_label moves pos, so the error below points at the refused word and not at
  // the token after it.
  const Span at_label = current_position();
  std::string label = CTRY(parse_label());
  if (is_destructive_keyword(label)) {
    return std::unexpected(CalError::unexpected_token(
        "Choose a different name \u2014 CAL keeps destructive words out of its grammar entirely.", "a template name",
        label, at_label));
  }
  return label;
}

CalResult<TemplateSectionSources> Parser::parse_template_sections() {
  TemplateSectionSources t;
  // A section keyword whose token is flagged bare ends the loop, as does any other token. The
  // result can therefore be empty, and callers test empty() themselves.
  while (!at_end() && is_section_keyword(tokens[pos].token.kind) && !tokens[pos].token.bare) {
    // The slot is dereferenced without a null test, so section_slot must have a case for each kind
    // that is_section_keyword accepts.
    std::optional<std::string>* slot = section_slot(t, tokens[pos].token.kind);
    // An engaged slot means the section was seen before, even if its text was empty. A second
    // HEADER is thus an error and never replaces the first.
    if (*slot) {
      return std::unexpected(CalError::template_syntax(
          "section " + std::string(token_word(tokens[pos].token.kind)) + " is defined twice", tokens[pos].span));
    }
    *slot = tokens[pos].token.text;
    ++pos;
  }
  return t;
}

CalResult<CalStatement> Parser::parse_define_template() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Define));
  CTRY(expect_exact(TokenKind::Template));
  DefineTemplateStmt d;
  d.name = CTRY(parse_template_name());
  // DESCRIPTION, EXTENDS and FOR may come in any order. Repeating DESCRIPTION or EXTENDS replaces
  // the earlier value, while repeating FOR adds to the list. AS finishes the statement inside the
  // loop; any other token leaves the loop so that section bodies can be read.
  while (!at_end()) {
    if (at(TokenKind::Ident) && ascii_iequals(tokens[pos].token.text, "description")) {
      ++pos;
      d.description = CTRY(parse_string_literal());
    } else if (eat_exact(TokenKind::Extends)) {
      d.parent = CTRY(parse_template_name());
    } else if (eat_exact(TokenKind::For)) {
      while (!at_end()) {
        const Token& t = tokens[pos].token;
        // A grain type may be spelled like a keyword, in which case the token has its own kind and
        // the word comes from description(). Lower-casing makes both spellings compare alike.
        d.grain_types.push_back(orrindb_core::to_lower_full(t.kind == TokenKind::Ident ? t.text : t.description()));
        ++pos;
        if (!eat_exact(TokenKind::Comma)) break;
      }
    } else if (eat_exact(TokenKind::As)) {
      const Span at_source = current_position();
      std::string source = CTRY(parse_string_literal());
      if (source.empty())
        return std::unexpected(CalError::template_syntax("template source cannot be empty", at_source));
      // A source with its own {{#each loop is kept verbatim and sections stays unset. Any other
      // text, such as "{{subject}}", becomes the ELEMENT section, and to_source() builds the full
      // template from it.
      if (source.find("{{#each") != std::string::npos) {
        d.source = std::move(source);
      } else {
        TemplateSectionSources sections;
        sections.element = std::move(source);
        d.source = sections.to_source();
        d.sections = std::move(sections);
      }
      d.span = statement_span(start);
      return CalStatement{std::move(d)};
    } else {
      break;
    }
  }
  TemplateSectionSources sections = CTRY(parse_template_sections());
  if (sections.empty()) {
    return std::unexpected(CalError::template_syntax(
        "template body must be AS \"...\" or at least one section (HEADER, ELEMENT, ELEMENT_SUMMARY, ELEMENT_OMIT, "
        "SOURCE_BREAK, FOOTER)",
        current_position()));
  }
  // to_source() has to run before the move on the next line, which empties the local sections.
  d.source = sections.to_source();
  d.sections = std::move(sections);
  d.span = statement_span(start);
  return CalStatement{std::move(d)};
}

CalResult<std::vector<QueryParam>> Parser::parse_query_param_decls() {
  CTRY(expect_exact(TokenKind::LParen));
  std::vector<QueryParam> params;
  // An empty list () is valid and yields no parameters. A trailing comma is not: after the comma
  // in ($a,) the loop asks for another $name and finds the parenthesis.
  if (eat_exact(TokenKind::RParen)) return params;
  while (true) {
    if (!at(TokenKind::Parameter)) {
      return std::unexpected(CalError::unexpected_token(
          "Parameter declarations use $name syntax, e.g. ($user, $limit = 10)", "parameter name ($name)",
          at_end() ? std::string("end of input") : tokens[pos].token.description(), current_position()));
    }
    QueryParam p{tokens[pos++].token.text, std::nullopt};
    // Without = the default stays nullopt, which keeps "no default" apart from any value that
    // could be written. For ($user, $limit = 10) only the second entry has one.
    if (eat_exact(TokenKind::Eq)) p.default_value = CTRY(parse_value());
    params.push_back(std::move(p));
    if (eat_exact(TokenKind::RParen)) return params;
    CTRY(expect_exact(TokenKind::Comma));
  }
}

CalResult<CalStatement> Parser::parse_define_query() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Define));
  CTRY(expect_exact(TokenKind::Query));
  DefineQueryStmt d;
  d.name = CTRY(parse_string_literal());
  if (!QueryRegistry::is_valid_name(d.name))
    return std::unexpected(CalError::invalid_template_name(d.name, current_position()));
  if (at(TokenKind::LParen)) {
    d.params = CTRY(parse_query_param_decls());
    // Exactly kMaxQueryParams parameters pass; the count is tested after the whole list has been
    // read.
    if (d.params.size() > kMaxQueryParams)
      return std::unexpected(CalError::too_many_query_parameters(d.params.size(), kMaxQueryParams, current_position()));
  }
  if (at(TokenKind::Ident) && ascii_iequals(tokens[pos].token.text, "description")) {
    ++pos;
    d.description = CTRY(parse_string_literal());
  }
  CTRY(expect_exact(TokenKind::As));
  CTRY(expect_exact(TokenKind::LBrace));
  const size_t first = pos;
  // Starts at 1 for the brace consumed above. For a body of a { b } followed by the final brace,
  // the count goes 1, 2, 1, 0 and the scan stops on that final brace. Braces inside a quoted
  // string do not count, because only token kinds are compared.
  size_t braces = 1;
  size_t close = pos;
  for (; close < tokens.size(); ++close) {
    const TokenKind k = tokens[close].token.kind;
    if (k == TokenKind::LBrace) ++braces;
    if (k == TokenKind::RBrace && --braces == 0) break;
  }
  // The scan ran off the end without reaching zero, so there is no token to point at and the
  // end-of-input span is used.
  if (close == tokens.size()) {
    return std::unexpected(CalError::unexpected_token(std::nullopt, "closing '}' for DEFINE QUERY body", "end of input",
                                                      Span::end_of_input()));
  }
  // pos must sit on the closing brace before the text is rebuilt, since reconstruct_body_text is
  // given only the index where the body starts.
  pos = close;
  d.body = reconstruct_body_text(first);
  if (d.body.size() > kMaxQueryBodyBytes)
    return std::unexpected(CalError::query_body_too_large(d.body.size(), kMaxQueryBodyBytes, start));
  // Validation reports its error through the optional, and an empty one means the body was
  // accepted. The current depth is handed over along with the text.
  if (auto e = validate_query_body(d.body, start, depth)) return std::unexpected(std::move(*e));
  // Skipped only after the body checks, and before statement_span so that the brace is part of the
  // span.
  ++pos;  // the closing brace
  d.span = statement_span(start);
  return CalStatement{std::move(d)};
}

CalResult<CalStatement> Parser::parse_run_query() {
  const Span start = current_position();
  CTRY(expect_exact(TokenKind::Run));
  RunQueryStmt r;
  r.name = CTRY(parse_string_literal());
  // The parentheses are optional, and RUN "q" and RUN "q" () both give no bindings. The second
  // test runs only if an opening parenthesis was consumed.
  if (eat_exact(TokenKind::LParen) && !eat_exact(TokenKind::RParen)) {
    while (true) {
      if (!at(TokenKind::Parameter)) {
        return std::unexpected(CalError::unexpected_token(
            "Parameter bindings use $name = value syntax, e.g. ($user = \"john\")", "parameter binding ($name = value)",
            at_end() ? std::string("end of input") : tokens[pos].token.description(), current_position()));
      }
      std::string name = tokens[pos++].token.text;
      CTRY(expect_exact(TokenKind::Eq));
      Value value = CTRY(parse_value());
      // Bindings keep the order in which they were written. As in declarations, a comma must be
      // followed by another $name.
      r.bindings.emplace_back(std::move(name), std::move(value));
      if (eat_exact(TokenKind::RParen)) break;
      CTRY(expect_exact(TokenKind::Comma));
    }
  }
  r.span = statement_span(start);
  return CalStatement{std::move(r)};
}

}  // namespace orrindb_cal
