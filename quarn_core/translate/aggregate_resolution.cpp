#include "quarn_core/translate/aggregate_resolution.h"

#include <fmt/format.h>

#include "quarn_core/expr_equivalence.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;
using K = functions::AggFunc::Kind;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }
TolveError not_yet(std::string_view what) { return parse_error(fmt::format("{} is not supported yet", what)); }

Result<void> add_aggregate_if_not_exists(std::vector<Aggregate>& aggregates, const X& call, std::vector<X> args,
                                         bool distinct, functions::AggFunc func, const ast::FunctionTail& tail) {
  if (distinct && args.size() != 1) return Err(parse_error("DISTINCT aggregate functions must have exactly one argument"));
  for (const auto& a : aggregates) {
    if (util::exprs_are_equivalent(a.original_expr, call)) return {};
  }
  Aggregate a{.func = std::move(func),
              .args = std::move(args),
              .original_expr = call,
              .distinct = distinct,
              .filter_expr = std::nullopt,
              .fraction_reg = std::nullopt,
              .distinct_ctx = std::nullopt};
  if (tail.filter_clause) a.filter_expr = **tail.filter_clause;
  aggregates.push_back(std::move(a));
  return {};
}

// The ordered-set aggregates, written with WITHIN GROUP.
std::optional<functions::AggFunc> ordered_set(std::string_view lower) {
  if (lower == "mode") return functions::AggFunc(K::Mode);
  if (lower == "percentile_cont") return functions::AggFunc(K::PercentileCont);
  if (lower == "percentile_disc") return functions::AggFunc(K::PercentileDisc);
  return std::nullopt;
}

// Built-ins that take no argument may be written with *.
// A built-in called as an aggregate: the aggregate, or nothing for a scalar
// called without OVER. A window function needs OVER (and windows are not
// built yet); a scalar may not take one.
Result<std::optional<functions::AggFunc>> builtin_aggregate(const functions::Func& func, bool over,
                                                            std::string_view written) {
  if (const auto* a = func.get_if<functions::AggFunc>()) return *a;
  if (const auto* w = func.get_if<functions::WindowFunc>()) {
    if (!over) return Err(parse_error(fmt::format("misuse of window function: {}()", functions::to_string(*w))));
    return Err(not_yet("a window function"));
  }
  if (over) return Err(parse_error(fmt::format("{} may not be used as a window function", written)));
  return std::nullopt;
}

bool star_allowed(std::string_view lower) {
  static constexpr std::string_view kNames[] = {"changes",          "random", "total_changes", "sqlite_version",
                                                "quarn_version",    "sqlite_source_id", "last_insert_rowid", "pi",
                                                "json_object",      "jsonb_object"};
  for (auto n : kNames) {
    if (n == lower) return true;
  }
  return false;
}

}  // namespace

Result<bool> resolve_window_and_aggregate_functions(const X& e, const Resolver& resolver,
                                                    std::vector<Aggregate>& aggregates) {
  bool found = false;
  QTRY(walk_expr(e, [&](const X& node) -> Result<WalkDecision> {
    if (const auto* f = node.as<X::FunctionCall>()) {
      const std::string lower = util::normalize_ident(f->name.value);
      const auto set = ordered_set(lower);
      const std::string& written = f->name.value;
      if (f->within_group.empty()) {
        if (lower == "mode") return Err(parse_error("mode() requires a WITHIN GROUP (ORDER BY ...) clause"));
      } else {
        if (!set) return Err(parse_error(fmt::format("WITHIN GROUP is not supported for function {}()", written)));
        if (f->filter_over.over_clause) {
          return Err(parse_error(fmt::format("ordered-set aggregate {}() may not be used as a window function", written)));
        }
        if (f->distinctness) {
          return Err(parse_error(fmt::format("DISTINCT is not supported for ordered-set aggregate {}()", written)));
        }
        if (!f->order_by.empty()) {
          return Err(parse_error(
              fmt::format("{}() does not accept an argument ORDER BY together with WITHIN GROUP", written)));
        }
        if (f->within_group.size() != 1) {
          return Err(parse_error(
              fmt::format("WITHIN GROUP for {}() must specify exactly one ORDER BY expression", written)));
        }
        const auto& term = f->within_group.front();
        if ((term.order && *term.order == SortOrder::Desc) || term.nulls) {
          return Err(parse_error("DESC and NULLS ordering inside WITHIN GROUP are not supported yet"));
        }
        const size_t want = set->kind() == K::Mode ? 0 : 1;
        if (f->args.size() != want) return Err(parse_error(fmt::format("wrong number of arguments to function {}()", written)));
        std::vector<X> args{*term.expr};
        for (const auto& a : f->args) args.push_back(*a);
        QTRY_VOID(add_aggregate_if_not_exists(aggregates, node, std::move(args), false, *set, f->filter_over));
        found = true;
        return WalkDecision::Prune;
      }
      if (!f->order_by.empty()) return Err(parse_error("ORDER BY clause is not supported yet in aggregate functions"));
      const bool distinct = f->distinctness == ast::Distinctness::Distinct;
      if (distinct && f->args.size() != 1) {
        return Err(parse_error("DISTINCT aggregate functions must have exactly one argument"));
      }
      auto func = QTRY(functions::Func::resolve_function(lower, f->args.size()));
      std::optional<functions::AggFunc> agg;
      if (func) {
        agg = QTRY(builtin_aggregate(*func, static_cast<bool>(f->filter_over.over_clause), written));
        if (!agg) return WalkDecision::Descend;
      } else if (const auto* syms = resolver.symbol_table()) {
        auto ext = syms->resolve_function(lower, f->args.size());
        if (ext && ext->kind == functions::ExternalFunc::Kind::Aggregate) {
          agg = functions::AggFunc::external(ext);
        } else if (ext && f->filter_over.over_clause) {
          return Err(parse_error(fmt::format("{} may not be used as a window function", written)));
        }
      }
      if (!agg) return WalkDecision::Descend;
      if (f->filter_over.over_clause) return Err(not_yet("a window function"));
      std::vector<X> args;
      for (const auto& a : f->args) args.push_back(*a);
      QTRY_VOID(add_aggregate_if_not_exists(aggregates, node, std::move(args), distinct, *agg, f->filter_over));
      found = true;
      return WalkDecision::Prune;
    }
    if (const auto* f = node.as<X::FunctionCallStar>()) {
      const std::string lower = util::normalize_ident(f->name.value);
      auto func = QTRY(functions::Func::resolve_function(lower, 0));
      std::optional<functions::AggFunc> agg;
      if (func) {
        agg = QTRY(builtin_aggregate(*func, static_cast<bool>(f->filter_over.over_clause), f->name.value));
        if (!agg) {
          if (star_allowed(lower)) return WalkDecision::Descend;
          return Err(parse_error(fmt::format("wrong number of arguments to function {}()", f->name.value)));
        }
      } else {
        auto ext = resolver.symbol_table() ? resolver.symbol_table()->resolve_function(lower, 0) : nullptr;
        if (!ext) return Err(parse_error(fmt::format("no such function: {}", f->name.value)));
        if (ext->kind != functions::ExternalFunc::Kind::Aggregate) {
          if (f->filter_over.over_clause) {
            return Err(parse_error(fmt::format("{} may not be used as a window function", f->name.value)));
          }
          return WalkDecision::Descend;
        }
        agg = functions::AggFunc::external(ext);
      }
      if (f->filter_over.over_clause) return Err(not_yet("a window function"));
      QTRY_VOID(add_aggregate_if_not_exists(aggregates, node, {}, false, *agg, f->filter_over));
      found = true;
      return WalkDecision::Prune;
    }
    return WalkDecision::Descend;
  }));
  return found;
}

}  // namespace quarn_core::translate
