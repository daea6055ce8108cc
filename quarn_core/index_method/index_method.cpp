/*
 * Parses pattern texts into SELECT nodes, unquotes text parameters and prints configurations; the
 * first bad pattern ends the parse with an error and no partial list.
 */
#include "quarn_core/index_method/index_method.h"

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::index_method {

namespace ast = quarn_parser::ast;

std::string IndexMethodConfiguration::debug() const {
  std::string cols;
  for (const auto& c : columns) {
    if (!cols.empty()) cols += ", ";
    cols += quarn_common::debug_quote(c.name);
  }
  std::string params;
  // The map iterates in key order, so equal configurations print alike.
  for (const auto& [k, v] : parameters) {
    if (!params.empty()) params += ", ";
    params += quarn_common::debug_quote(k) + ": " + v.debug();
  }
  return fmt::format("IndexMethodConfiguration {{ table_name: {}, index_name: {}, columns: [{}], parameters: {{{}}} }}",
                     quarn_common::debug_quote(table_name), quarn_common::debug_quote(index_name), cols, params);
}

Result<std::vector<std::shared_ptr<const ast::Select>>> parse_patterns(std::span<const std::string> texts) {
  std::vector<std::shared_ptr<const ast::Select>> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    quarn_parser::parser::Parser p(text);
    auto cmd = p.next_cmd();
    if (!cmd) return Err(TolveError::lexer_error(cmd.error().to_string(), cmd.error().debug()));
    if (!*cmd) return Err(TolveError::parse("unable to parse pattern statement: " + text));
    // A command of another kind than Stmt is refused like a statement that is not a SELECT.
    const auto* sel = (*cmd)->kind == ast::Cmd::Kind::Stmt ? (*cmd)->stmt.as<ast::Select>() : nullptr;
    if (!sel) return Err(TolveError::parse("only select patterns are allowed: " + text));
    // The node is copied because the parsed command dies with this iteration.
    out.push_back(std::make_shared<const ast::Select>(*sel));
  }
  return out;
}

// The ends are stripped independently and need not match: '"abc' becomes abc, and a string of
// quotes alone becomes empty. Quotes inside stay, so 'it''s' gives it''s.
std::string strip_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace quarn_core::index_method
