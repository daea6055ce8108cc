/*
 * Matches an expression against a pattern with positional parameters, returns what each parameter
 * stood for, and fills such values into a pattern. Capture and substitution share the parameter
 * number as their key, so a map captured from one pattern can fill another that uses the same
 * numbers. No map means no match, whereas an empty map is a match that captured nothing. The last
 * function stands apart from these: it binds bare names to result aliases, columns or the rowid,
 * in place.
 */
#include "quarn_core/translate/optimizer/pattern_params.h"

#include "quarn_core/btree_table.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/expr_equivalence.h"
#include "quarn_core/table.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core::util {

namespace ast = quarn_parser::ast;
using ast::Expr;

namespace {

// The number of a positional parameter; nothing for a named one.
std::optional<int32_t> positional(const ast::Variable& v) {
  if (v.name) return std::nullopt;
  auto n = static_cast<int32_t>(v.index);
  if (n < 0) return std::nullopt;
  return n;
}

// DISTINCT, ORDER BY, FILTER and the like prevent a match, since the map records arguments only
// and would silently drop them.
bool plain_call(const Expr::FunctionCall& f) {
  return !f.distinctness && f.order_by.empty() && f.within_group.empty() && !f.filter_over.filter_clause &&
         !f.filter_over.over_clause;
}

void merge_into(ParamMap& into, ParamMap&& from) {
  // A parameter met again takes the later value: f(?1, ?1) against f(3, 4) leaves 4 for parameter
  // 1.
  for (auto& [k, v] : from) into.insert_or_assign(k, std::move(v));
}

}  // namespace

std::optional<ParamMap> try_capture_parameters(const Expr& pattern, const Expr& expr) {
  if (const auto* v = pattern.as<ast::Variable>()) {
    auto n = positional(*v);
    if (!n) return std::nullopt;
    ParamMap m;
    m.emplace(*n, expr);
    return m;
  }
  if (pattern.is<Expr::Id>() || pattern.is<Expr::Column>() || pattern.is<Expr::Name>()) {
    if (!(expr.is<Expr::Id>() || expr.is<Expr::Column>() || expr.is<Expr::Name>()) || !(pattern == expr)) {
      return std::nullopt;
    }
    return ParamMap{};
  }
  const auto* pf = pattern.as<Expr::FunctionCall>();
  const auto* ef = expr.as<Expr::FunctionCall>();
  if (!pf || !ef) return std::nullopt;
  if (!quarn_common::eq_ignore_ascii_case(pf->name.value, ef->name.value) || !plain_call(*pf) || !plain_call(*ef)) {
    return std::nullopt;
  }
  ParamMap out;
  // Arguments past the shorter list are not compared: f(a, ?1) matches f(a) and captures nothing.
  const size_t n = std::min(pf->args.size(), ef->args.size());
  for (size_t i = 0; i < n; ++i) {
    auto m = try_capture_parameters(*pf->args[i], *ef->args[i]);
    if (!m) return std::nullopt;
    merge_into(out, std::move(*m));
  }
  return out;
}

std::optional<ParamMap> try_capture_parameters_column_agnostic(const Expr& pattern, const Expr& expr,
                                                               size_t column_args) {
  const auto* pf = pattern.as<Expr::FunctionCall>();
  const auto* ef = expr.as<Expr::FunctionCall>();
  if (!pf || !ef) return try_capture_parameters(pattern, expr);
  if (!quarn_common::eq_ignore_ascii_case(pf->name.value, ef->name.value) || pf->args.size() != ef->args.size() ||
      !plain_call(*pf) || !plain_call(*ef)) {
    return std::nullopt;
  }
  const size_t n = pf->args.size();
  const size_t k = std::min(column_args, n);
  // Pairs off the leading arguments in whatever order, using each pattern argument once. For f(a,
  // b, ?1) against f(b, a, 7) with column_args 2, b takes position 1, a takes position 0 and ?1
  // captures 7; f(a, a, 7) fails because a is already taken.
  std::vector<bool> taken(k, false);
  for (size_t q = 0; q < k; ++q) {
    bool found = false;
    for (size_t p = 0; p < k && !found; ++p) {
      if (!taken[p] && exprs_are_equivalent(*pf->args[p], *ef->args[q])) taken[p] = found = true;
    }
    if (!found) return std::nullopt;
  }
  ParamMap out;
  for (size_t i = k; i < n; ++i) {
    auto m = try_capture_parameters(*pf->args[i], *ef->args[i]);
    if (!m) return std::nullopt;
    merge_into(out, std::move(*m));
  }
  return out;
}

std::optional<ast::Box<Expr>> try_substitute_parameters(const Expr& pattern, const ParamMap& params) {
  if (const auto* v = pattern.as<ast::Variable>()) {
    auto n = positional(*v);
    if (!n) return std::nullopt;
    auto it = params.find(*n);
    if (it == params.end()) return std::nullopt;
    return ast::Box<Expr>(it->second);
  }
  if (const auto* f = pattern.as<Expr::FunctionCall>()) {
    Expr::FunctionCall call;
    call.name = f->name;
    call.distinctness = f->distinctness;
    // Substitution reaches the arguments only; these clauses are copied as they stand, parameters
    // included.
    call.order_by = f->order_by;
    call.within_group = f->within_group;
    call.filter_over = f->filter_over;
    call.args.reserve(f->args.size());
    for (const auto& a : f->args) {
      auto sub = try_substitute_parameters(*a, params);
      if (!sub) return std::nullopt;
      call.args.push_back(std::move(*sub));
    }
    return ast::Box<Expr>(Expr(std::move(call)));
  }
  // Anything but a parameter or a call is copied unchanged, so a parameter inside a sum stays a
  // parameter.
  return ast::Box<Expr>(pattern);
}

void simple_bind_expr(const schema::Table& table, ast::TableInternalId internal_id,
                      const std::vector<ast::ResultColumn>& result_columns, Expr& expr) {
  // Each pending node carries the aliases being expanded around it, as a
  // chain of (alias, parent) links, so that an alias whose expression names
  // itself is expanded once and not without end.
  struct Link {
    size_t alias;
    size_t parent;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<Link> links;
  std::vector<std::pair<Expr*, size_t>> stack;
  stack.reserve(4);
  stack.emplace_back(&expr, kNone);
  auto expanding = [&](size_t chain, size_t alias) {
    for (size_t l = chain; l != kNone; l = links[l].parent) {
      if (links[l].alias == alias) return true;
    }
    return false;
  };
  const bool stored = table.btree() != nullptr;
  // Only Id nodes, which have no children, are overwritten, so the pointers still on the stack
  // stay valid.
  while (!stack.empty()) {
    auto [e, chain] = stack.back();
    stack.pop_back();
    if (const auto* id = e->as<Expr::Id>()) {
      // The reference lives inside *e, so it must not be read once *e has been assigned.
      const std::string& name = id->name.value;
      size_t alias = kNone;
      for (size_t i = 0; i < result_columns.size() && alias == kNone; ++i) {
        const auto* rc = std::get_if<ast::ResultColumn::Expr>(&result_columns[i].v);
        if (rc && rc->alias && rc->alias->kind == ast::As::Kind::As &&
            quarn_common::eq_ignore_ascii_case(rc->alias->name.value, name) && !expanding(chain, i)) {
          alias = i;
        }
      }
      if (alias != kNone) {
        *e = *std::get<ast::ResultColumn::Expr>(result_columns[alias].v).expr;
        // With result columns b AS a and a AS b, the name a becomes b and then a again; both
        // aliases are now on the chain, so this last a goes to the table's columns. Links are only
        // appended, which lets siblings share a parent.
        links.push_back({alias, chain});
        stack.emplace_back(e, links.size() - 1);
        continue;
      }
      // Columns are tried before the rowid names, so a real column called oid wins; a name that
      // matches nothing is left as it is.
      if (auto col = table.get_column_by_name(name)) {
        *e = Expr::Column{std::nullopt, internal_id, col->first, col->second->is_rowid_alias()};
      } else if (stored && (quarn_common::eq_ignore_ascii_case(name, "rowid") || quarn_common::eq_ignore_ascii_case(name, "oid") ||
                            quarn_common::eq_ignore_ascii_case(name, "_rowid_"))) {
        *e = Expr::RowId{std::nullopt, internal_id};
      }
      continue;
    }
    // Children pushed in reverse, so that they are visited in the order
    // written.
    std::vector<Expr*> children;
    schema::detail::each_child(*e, [&](Expr& c) { children.push_back(&c); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, chain);
  }
}

}  // namespace quarn_core::util
