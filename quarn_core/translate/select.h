#pragma once
// The SELECT planner's entry: a SELECT syntax tree becomes a Plan, planned
// in a fixed step order (FROM, result columns, WHERE, HAVING and GROUP BY,
// aggregates, ORDER BY, LIMIT), and a SELECT statement is then emitted.
//
// FROM is planned so far for stored tables joined by commas and inner
// joins (ON, USING, NATURAL); every other source is refused with a parse
// error naming it, as are subqueries in expressions and WINDOW clauses.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/translate/plan.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// Plans and emits a SELECT statement. True when it reads a table (the
// caller then marks the main database read).
Result<bool> translate_select(ast::Select&& select, Resolver& resolver, vdbe::ProgramBuilder& program,
                              QueryDestination destination, const std::shared_ptr<Connection>& connection);

Result<Plan> prepare_select_plan(ast::Select select, Resolver& resolver, vdbe::ProgramBuilder& program,
                                 const std::vector<OuterQueryReference>& outer_query_refs,
                                 QueryDestination destination, const std::shared_ptr<Connection>& connection);

}  // namespace quarn_core::translate
