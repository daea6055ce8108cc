#pragma once
// RETURNING of the data-change statements: the list bound to the written
// table's own row, one buffered row per written row (values read from that
// row's registers), and the rows handed out only after every row was
// written. Subqueries of the list read the written row as the table of the
// statement under its name.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class BTreeTable;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
struct TableDesc;
}  // namespace quarn_core::vdbe

namespace quarn_core::translate {

class Resolver;
namespace ast = quarn_parser::ast;
struct Insertion;
struct InsertEmitCtx;

// A cursor description for an ephemeral table of n plain columns.
std::shared_ptr<const vdbe::TableDesc> plain_desc(size_t n);

struct Returning {
  std::vector<ast::Expr> exprs;
  std::vector<std::string> names;
  size_t cursor = 0;
  size_t regs = 0;
  // Some expression holds a subquery: each place that writes a row
  // plans and compiles the subqueries for its row.
  bool has_subqueries = false;
};

// Binds the list (subqueries aside) and opens the buffer; none for an empty
// list.
Result<std::optional<Returning>> prepare_returning(vdbe::ProgramBuilder& p, const schema::BTreeTable& t,
                                                   std::vector<ast::ResultColumn>& list);
// One row of the list over the row in `ins`, into the buffer.
Result<void> emit_returning_row(vdbe::ProgramBuilder& p, Resolver& r, const std::shared_ptr<Connection>& connection,
                                const Insertion& ins, const InsertEmitCtx& ctx, const Returning& ret);
// The buffered rows as result rows, after the immediate foreign-key check.
Result<void> emit_returning_scan_back(vdbe::ProgramBuilder& p, const Returning& ret);
// The statement's result column names.
void name_returning_columns(vdbe::ProgramBuilder& p, const Returning& ret);
// After the last write: the immediate foreign-key check, then the buffered
// rows as result rows under their names. Nothing without RETURNING.
Result<void> emit_returning_results(vdbe::ProgramBuilder& p, const std::optional<Returning>& ret);

}  // namespace quarn_core::translate
