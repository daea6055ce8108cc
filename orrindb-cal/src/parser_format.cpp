// FORMAT: one format, a bracketed list with aliases, or a plain list whose
// repeats are dropped.
#include <set>

#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

// Reads what follows FORMAT into a clause that holds either one format or a list. Every path reads
// its entries through parse_single_format_spec, which moves pos past exactly one format and leaves
// commas and aliases to parse_format_value. A bracketed list tells entries apart by output key,
// whereas a plain list compares the formats themselves. In both cases repeats are dropped before
// the size is tested, so this limit counts distinct entries: six entries with one repeat still
// pass.
constexpr size_t kMaxFormats = 5;

// The output key a list entry gets when it has no alias.
std::string default_key(const FormatSpec& f) {
  switch (f.kind) {
    case FormatSpec::Kind::Preset:
    case FormatSpec::Kind::TemplateRef: return f.text;
    // Templates written in place have no name to use as a key, so both kinds share one fixed word.
    // Two of them in a bracketed list need aliases to be told apart.
    case FormatSpec::Kind::Template:
    case FormatSpec::Kind::TemplateInline: return "template";
    default: return std::string(f.name());
  }
}

// True for tokens that cannot begin a template name, and for a string literal itself. TEMPLATE
// followed by one of these is read as an inline source, so a stray comma or number gives an error
// about a missing string and not about a missing name.
bool string_after_template(TokenKind k) {
  switch (k) {
    case TokenKind::NotEq: case TokenKind::Gte: case TokenKind::Lte: case TokenKind::Gt:
    case TokenKind::Lt: case TokenKind::Eq: case TokenKind::LParen: case TokenKind::RParen:
    case TokenKind::LBracket: case TokenKind::RBracket: case TokenKind::RBrace: case TokenKind::Comma:
    case TokenKind::Pipe: case TokenKind::Slash: case TokenKind::Colon: case TokenKind::Dot:
    case TokenKind::HashLiteral: case TokenKind::Parameter: case TokenKind::StringLiteral:
    case TokenKind::NumberLiteral:
      return true;
    default:
      return false;
  }
}

}  // namespace

CalResult<FormatClause> Parser::parse_format() {
  CTRY(expect_exact(TokenKind::Format));
  return parse_format_value();
}

CalResult<FormatSpec> Parser::parse_single_format_spec() {
  if (at_end()) return std::unexpected(unexpected("format type"));
  // The reference stays usable after pos moves, because it is bound to the token and not to the
  // position.
  const SpannedToken& t = tokens[pos];
  using K = FormatSpec::Kind;
  FormatSpec f;
  // For formats that are a single word: steps over the word and returns a copy of f with only the
  // kind set.
  auto simple = [&](K k) {
    ++pos;
    f.kind = k;
    return f;
  };
  switch (t.token.kind) {
    case TokenKind::Sml:
    case TokenKind::Structured: return simple(K::Sml);
    case TokenKind::Toon: return simple(K::Toon);
    case TokenKind::Markdown:
    case TokenKind::Readable: return simple(K::Markdown);
    case TokenKind::Json:
    case TokenKind::Data: return simple(K::Json);
    case TokenKind::Yaml: return simple(K::Yaml);
    case TokenKind::Text:
    case TokenKind::Compact: return simple(K::Text);
    case TokenKind::Triples: return simple(K::Triples);
    // csv, table and preset are not keywords of the lexer. They arrive as plain identifiers and
    // are matched here without regard to case.
    case TokenKind::Ident: {
      const std::string word = ascii_lower(t.token.text);
      if (word == "csv") return simple(K::Csv);
      if (word == "table") return simple(K::Table);
      if (word == "preset") {
        ++pos;
        f.kind = K::Preset;
        // Both preset("x") and preset "x" are accepted, but an opened parenthesis has to be
        // closed.
        if (eat_exact(TokenKind::LParen)) {
          f.text = CTRY(parse_string_literal());
          CTRY(expect_exact(TokenKind::RParen));
        } else {
          f.text = CTRY(parse_string_literal());
        }
        return f;
      }
      return std::unexpected(CalError::unexpected_token(
          "Valid formats: json, yaml, markdown, text, sml, toon, triples, csv, table, template \"...\", "
          "preset(\"...\")",
          "format type (json, yaml, markdown, text, sml, toon, triples, csv, table, template, or preset)",
          t.token.text, t.span));
    }
    case TokenKind::Template:
      ++pos;
      if (eat_exact(TokenKind::LBrace)) {
        f.sections = CTRY(parse_template_sections());
        CTRY(expect_exact(TokenKind::RBrace));
        // Tested after the closing brace, so TEMPLATE {} gets this message, while a word that is
        // not a section gets the error about the expected brace.
        if (f.sections.empty())
          return std::unexpected(
              CalError::template_syntax("inline TEMPLATE must define at least one section", current_position()));
        f.kind = K::TemplateInline;
        return f;
      }
      // The end of input takes this branch too, which keeps tokens[pos] from being read there;
      // parse_string_literal then reports the missing string.
      if (at_end() || string_after_template(tokens[pos].token.kind)) {
        f.kind = K::Template;
        f.text = CTRY(parse_string_literal());
        return f;
      }
      // Whatever is left is taken as the name of a stored template, under the same naming rules as
      // DEFINE TEMPLATE.
      f.kind = K::TemplateRef;
      f.text = CTRY(parse_template_name());
      return f;
    default:
      return std::unexpected(unexpected("format type (json, yaml, markdown, text, sml, toon, triples, or preset name)"));
  }
}

// Can be entered without the FORMAT keyword, which parse_format consumes. FORMAT json fills
// single, while FORMAT [json] gives a Multi clause with one entry.
CalResult<FormatClause> Parser::parse_format_value() {
  FormatClause clause;
  if (at(TokenKind::LBracket)) {
    const Span open = tokens[pos++].span;
    if (at(TokenKind::RBracket)) {
      return std::unexpected(CalError::unexpected_token("FORMAT [json] or FORMAT [markdown, json]",
                                                        "at least one format type in format list", "]", open));
    }
    clause.kind = FormatClause::Kind::Multi;
    // Holds the output keys taken so far, aliases and default keys together.
    std::set<std::string> keys;
    while (true) {
      FormatSpec spec = CTRY(parse_single_format_spec());
      AliasedFormat entry{std::nullopt, std::move(spec)};
      if (eat_exact(TokenKind::As)) {
        const Span at_alias = current_position();
        std::string alias = CTRY(parse_label());
        if (is_destructive_keyword(alias)) {
          return std::unexpected(CalError::unexpected_token(
              "Choose a different alias \u2014 CAL keeps destructive words out of its grammar entirely.",
              "an output name", alias, at_alias));
        }
        entry.alias = std::move(alias);
      }
      std::string key = entry.alias ? *entry.alias : default_key(entry.format);
      // The set decides whether the key is new. In [json, json] the second entry is dropped
      // silently, but in [json, yaml AS json] the alias was chosen explicitly, so the clash is an
      // error. With [json AS a, json] the keys differ and both stay.
      if (keys.insert(key).second) {
        clause.multi.push_back(std::move(entry));
      } else if (entry.alias) {
        return std::unexpected(CalError::duplicate_format_key(std::move(key), current_position()));
      }
      // After a comma another format must follow, so a trailing comma before the bracket is an
      // error.
      if (!eat_exact(TokenKind::Comma)) break;
    }
    CTRY(expect_exact(TokenKind::RBracket));
    if (clause.multi.size() > kMaxFormats)
      return std::unexpected(CalError::too_many_formats(clause.multi.size(), kMaxFormats, open));
    return clause;
  }
  FormatSpec first = CTRY(parse_single_format_spec());
  // No comma means a single format, and clause.kind keeps its default. AS is not read in the
  // unbracketed forms and stays for the caller.
  if (!at(TokenKind::Comma)) {
    clause.single = std::move(first);
    return clause;
  }
  clause.kind = FormatClause::Kind::Multi;
  clause.multi.push_back({std::nullopt, std::move(first)});
  while (eat_exact(TokenKind::Comma)) {
    FormatSpec next = CTRY(parse_single_format_spec());
    bool repeated = false;
    // Compares whole specs, so two inline templates with different text both stay here. FORMAT
    // json, json still ends as a Multi clause, with one entry.
    for (const auto& e : clause.multi) repeated = repeated || e.format == next;
    if (!repeated) clause.multi.push_back({std::nullopt, std::move(next)});
  }
  if (clause.multi.size() > kMaxFormats)
    return std::unexpected(CalError::too_many_formats(clause.multi.size(), kMaxFormats, current_position()));
  return clause;
}

}  // namespace orrindb_cal
