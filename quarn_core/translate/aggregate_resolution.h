#pragma once
// Finding the aggregate calls of an expression and entering them into the
// plan's list of aggregates: an equivalent call once (sum(x) and
// sum(x) + 1 share one aggregate), with its FILTER and DISTINCT checked.
// A call that was entered is not searched further. Window calls (OVER) are
// linked to the window of `windows` they run over, sharing a window with an
// equivalent definition; without a list they are misuse.
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/expr.h"

namespace quarn_core::translate {

namespace ast = quarn_parser::ast;
class Resolver;
struct Aggregate;
struct Window;

// True when the walk entered at least one aggregate (window calls do not
// count).
Result<bool> resolve_window_and_aggregate_functions(const ast::Expr& e, const Resolver& resolver,
                                                    std::vector<Aggregate>& aggregates,
                                                    std::vector<Window>* windows = nullptr);

}  // namespace quarn_core::translate
