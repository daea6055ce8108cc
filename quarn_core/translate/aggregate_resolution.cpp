/*
 * Walks an expression tree and sorts its function calls into aggregates, window calls and scalars.
 * The name of a call is lower-cased, looked up among the built-ins and then in the symbol table,
 * and reduced to an accumulator or to nothing; a call with WITHIN GROUP skips that lookup and is
 * matched by name alone. An accumulator without OVER goes to the aggregate list, one with OVER to
 * a window's function list, and in both cases the walk stops at that call. Scalars are walked
 * through, so an aggregate in their arguments is still found. Both lists belong to the caller and
 * carry over from one expression to the next, which is what lets equal calls share an entry.
 */
#include "quarn_core/translate/aggregate_resolution.h"

#include <fmt/format.h>

#include "quarn_core/expr_equivalence.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/translate/expr/expr_walk.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/emitter/window.h"

namespace quarn_core::translate {

namespace {

using X = ast::Expr;
using K = functions::AggFunc::Kind;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

// Compares the whole call, not just the function and its arguments, against the calls already
// listed; a match leaves the list as it is. args is passed apart from the call because an
// ordered-set aggregate puts its sort expression among them.
Result<void> add_aggregate_if_not_exists(std::vector<Aggregate>& aggregates, const X& call, std::vector<X> args,
                                         bool distinct, functions::AggFunc func, const ast::FunctionTail& tail) {
  if (distinct && args.size() != 1) return Err(parse_error("DISTINCT aggregate functions must have exactly one argument"));
  for (const auto& a : aggregates) {
    if (util::exprs_are_equivalent(a.original_expr, call)) return {};
  }
  // Made in its place in the list: no aggregate built aside, moved in and
  // dropped.
  Aggregate& a = aggregates.emplace_back();
  a.func = std::move(func);
  a.args = std::move(args);
  a.original_expr = call;
  a.distinct = distinct;
  if (tail.filter_clause) a.filter_expr = **tail.filter_clause;
  return {};
}

// The ordered-set aggregates, written with WITHIN GROUP.
std::optional<functions::AggFunc> ordered_set(std::string_view lower) {
  if (lower == "mode") return functions::AggFunc(K::Mode);
  if (lower == "percentile_cont") return functions::AggFunc(K::PercentileCont);
  if (lower == "percentile_disc") return functions::AggFunc(K::PercentileDisc);
  return std::nullopt;
}

// A built-in called as an aggregate or over a window: its accumulator, or
// nothing for a scalar called without OVER. A window function needs OVER; a
// scalar may not take one.
Result<std::optional<functions::AccumulatorFunc>> builtin_accumulator(const functions::Func& func, bool over,
                                                                      std::string_view written) {
  // An AggFunc passes with or without OVER, a WindowFunc only with it. A caller without OVER can
  // therefore take the AggFunc out of the result with std::get.
  if (const auto* a = func.get_if<functions::AggFunc>()) return functions::AccumulatorFunc{*a};
  if (const auto* w = func.get_if<functions::WindowFunc>()) {
    if (!over) return Err(parse_error(fmt::format("misuse of window function: {}()", functions::to_string(*w))));
    return functions::AccumulatorFunc{*w};
  }
  if (over) return Err(parse_error(fmt::format("{} may not be used as a window function", written)));
  return std::nullopt;
}

std::string accumulator_name(const functions::AccumulatorFunc& f) {
  if (const auto* w = std::get_if<functions::WindowFunc>(&f.f)) return functions::to_string(*w);
  return std::get<functions::AggFunc>(f.f).to_string();
}

// Enters a call with OVER into the window it runs over.
Result<void> link_with_window(std::vector<Window>* windows, const Resolver& resolver, const X& call,
                              functions::AccumulatorFunc func, const ast::Over& over, bool has_filter, bool distinct) {
  const bool is_window_func = std::holds_alternative<functions::WindowFunc>(func.f);
  if (distinct) return Err(parse_error("DISTINCT is not supported for window functions"));
  if (has_filter && is_window_func) {
    return Err(parse_error("FILTER clause may only be used with aggregate window functions"));
  }
  // Only the error matters here; the size itself is dropped.
  QTRY(expr_vector_size(call));
  if (!windows) return Err(parse_error(fmt::format("misuse of window function: {}()", accumulator_name(func))));
  Window* target = nullptr;
  if (const auto* name = std::get_if<ast::Name>(&over.v)) {
    const std::string lower = util::normalize_ident(name->value);
    // Searched from the back, so of two windows with the same name the one added last is used.
    for (auto it = windows->rbegin(); it != windows->rend() && !target; ++it) {
      if (it->name == lower) target = &*it;
    }
    if (!target) return Err(parse_error(fmt::format("no such window: {}", lower)));
  } else {
    Window w = QTRY(new_window(std::nullopt, std::get<ast::Window>(over.v), *windows));
    // Two calls written with OVER (ORDER BY a) end up in one window: the second builds its own
    // definition, finds the first equivalent and drops its copy.
    for (auto& existing : *windows) {
      if (windows_are_equivalent(existing, w)) {
        target = &existing;
        break;
      }
    }
    if (!target) {
      windows->push_back(std::move(w));
      // Taken after the push, since growing the vector can move the windows and leave an earlier
      // pointer dangling.
      target = &windows->back();
    }
  }
  // A call such as sum(random()) OVER w written twice has to be computed twice, so it gets an
  // entry each time; a deterministic call already in the window is reused.
  const bool nondeterministic = QTRY(expr_contains_nondeterministic_scalar_function(call, resolver.symbol_table()));
  if (!nondeterministic) {
    for (const auto& f : target->functions) {
      if (util::exprs_are_equivalent(f.original_expr, call)) return {};
    }
  }
  target->functions.push_back(WindowFunction{std::move(func), call, std::nullopt});
  return {};
}

// Scalars that may be written with a star, as in random(*). The comparison is exact, so the name
// has to come in lower case.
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
                                                    std::vector<Aggregate>& aggregates, std::vector<Window>* windows) {
  bool found = false;
  QTRY(walk_expr(e, [&](const X& node) -> Result<WalkDecision> {
    if (const auto* f = node.as<X::FunctionCall>()) {
      const std::string lower = util::normalize_ident(f->name.value);
      const auto set = ordered_set(lower);
      const std::string& written = f->name.value;
      // Without WITHIN GROUP only mode is refused here; percentile_cont and percentile_disc go on
      // to the ordinary lookup below with the arguments they have.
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
        // An explicit ASC is accepted, being the default order; NULLS FIRST and NULLS LAST are
        // both refused.
        if ((term.order && *term.order == SortOrder::Desc) || term.nulls) {
          return Err(parse_error("DESC and NULLS ordering inside WITHIN GROUP are not supported yet"));
        }
        // mode takes nothing in its parentheses, the percentiles one value. The sort expression
        // goes first in the list: percentile_cont(0.5) WITHIN GROUP (ORDER BY x) is entered with
        // the arguments x, 0.5.
        const size_t want = set->kind() == K::Mode ? 0 : 1;
        if (f->args.size() != want) return Err(parse_error(fmt::format("wrong number of arguments to function {}()", written)));
        std::vector<X> args{*term.expr};
        for (const auto& a : f->args) args.push_back(*a);
        QTRY_VOID(add_aggregate_if_not_exists(aggregates, node, std::move(args), false, *set, f->filter_over));
        found = true;
        return WalkDecision::Prune;
      }
      // This and the DISTINCT check come before the lookup, so they hold for scalar calls too.
      if (!f->order_by.empty()) return Err(parse_error("ORDER BY clause is not supported yet in aggregate functions"));
      const bool distinct = f->distinctness == ast::Distinctness::Distinct;
      if (distinct && f->args.size() != 1) {
        return Err(parse_error("DISTINCT aggregate functions must have exactly one argument"));
      }
      auto func = QTRY(functions::Func::resolve_function(lower, f->args.size()));
      std::optional<functions::AccumulatorFunc> acc;
      const auto& over = f->filter_over.over_clause;
      if (func) {
        acc = QTRY(builtin_accumulator(*func, static_cast<bool>(over), written));
        // A built-in scalar makes no entry itself, but abs(sum(x)) has to be searched for the sum
        // inside it.
        if (!acc) return WalkDecision::Descend;
      } else if (const auto* syms = resolver.symbol_table()) {
        // Reached only when no built-in matched, so an extension can't replace a built-in of the
        // same name and argument count.
        auto ext = syms->resolve_function(lower, f->args.size());
        if (ext && ext->kind == functions::ExternalFunc::Kind::Aggregate) {
          acc = functions::AccumulatorFunc{functions::AggFunc::external(ext)};
        } else if (ext && over) {
          return Err(parse_error(fmt::format("{} may not be used as a window function", written)));
        }
      }
      // An unknown name is not an error here, unlike in the star form below, which reports it at
      // once.
      if (!acc) return WalkDecision::Descend;
      if (over) {
        QTRY_VOID(link_with_window(windows, resolver, node, std::move(*acc), *over,
                                   static_cast<bool>(f->filter_over.filter_clause), distinct));
        return WalkDecision::Prune;
      }
      std::vector<X> args;
      for (const auto& a : f->args) args.push_back(*a);
      QTRY_VOID(add_aggregate_if_not_exists(aggregates, node, std::move(args), distinct,
                                            std::get<functions::AggFunc>(acc->f), f->filter_over));
      found = true;
      return WalkDecision::Prune;
    }
    if (const auto* f = node.as<X::FunctionCallStar>()) {
      const std::string lower = util::normalize_ident(f->name.value);
      // The star stands for no arguments: count(*) is looked up as count with zero arguments, and
      // entered below with an empty list.
      auto func = QTRY(functions::Func::resolve_function(lower, 0));
      std::optional<functions::AccumulatorFunc> acc;
      const auto& over = f->filter_over.over_clause;
      if (func) {
        acc = QTRY(builtin_accumulator(*func, static_cast<bool>(over), f->name.value));
        if (!acc) {
          if (star_allowed(lower)) return WalkDecision::Descend;
          return Err(parse_error(fmt::format("wrong number of arguments to function {}()", f->name.value)));
        }
      } else {
        auto ext = resolver.symbol_table() ? resolver.symbol_table()->resolve_function(lower, 0) : nullptr;
        if (!ext) return Err(parse_error(fmt::format("no such function: {}", f->name.value)));
        if (ext->kind != functions::ExternalFunc::Kind::Aggregate) {
          if (over) return Err(parse_error(fmt::format("{} may not be used as a window function", f->name.value)));
          return WalkDecision::Descend;
        }
        acc = functions::AccumulatorFunc{functions::AggFunc::external(ext)};
      }
      if (over) {
        QTRY_VOID(link_with_window(windows, resolver, node, std::move(*acc), *over,
                                   static_cast<bool>(f->filter_over.filter_clause), false));
        return WalkDecision::Prune;
      }
      QTRY_VOID(add_aggregate_if_not_exists(aggregates, node, {}, false, std::get<functions::AggFunc>(acc->f),
                                            f->filter_over));
      found = true;
      return WalkDecision::Prune;
    }
    return WalkDecision::Descend;
  }));
  return found;
}

}  // namespace quarn_core::translate
