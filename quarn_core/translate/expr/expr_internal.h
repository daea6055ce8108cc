#pragma once
// Parts of the expression compiler shared between its source files.
#include <cstddef>
#include <optional>
#include <utility>

#include "quarn_core/result.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate::detail {

using vdbe::BranchOffset;
using vdbe::ProgramBuilder;
namespace insn = vdbe::insn;

inline void place(ProgramBuilder& p, BranchOffset label) { (void)p.preassign_label_to_next_insn(label); }

// Function calls, f(*) forms included.
Result<size_t> translate_function_call(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e,
                                       size_t target, const Resolver& resolver);
// Column and rowid reads.
Result<size_t> translate_column(ProgramBuilder& p, const TableReferences* refs, const ast::Expr& e, size_t target,
                                const Resolver& resolver);
// The register already holding a column of the row being written, when
// `e` reads one (SET v = v + 1): an operand that is only read can use it
// in place of a copy.
std::optional<size_t> self_table_column_register(const ast::Expr& e, const Resolver& resolver);

// The left operand of `lhs IN (subquery)` in registers (first, count), its
// columns given the set's affinities; a NULL column jumps to `if_null`.
Result<std::pair<size_t, size_t>> in_subquery_operand(ProgramBuilder& p, const TableReferences* refs,
                                                      const ast::Expr::SubqueryResult& s,
                                                      const ast::SubqueryType::In& in, BranchOffset if_null,
                                                      const Resolver& resolver);

}  // namespace quarn_core::translate::detail
