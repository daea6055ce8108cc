#include "quarn_core/translate/pragma.h"

#include <fmt/format.h>

#include "quarn_parser/src/ast/pragma_name_format.h"

namespace quarn_core::translate {

bool pragma_value_is_query_argument(ast::PragmaName p) {
  using P = ast::PragmaName;
  switch (p) {
    case P::DatabaseList:
    case P::ForeignKeyList:
    case P::IntegrityCheck:
    case P::QuickCheck:
    case P::IndexInfo:
    case P::IndexXinfo:
    case P::IndexList:
    case P::TableList:
    case P::TableInfo:
    case P::TableXinfo:
      return true;
    default:
      return false;
  }
}

// The pragma compilers proper are not written yet: every pragma but
// pragma_list is refused by name until they are.
Result<vdbe::TransactionMode> query_pragma(ast::PragmaName pragma, const Resolver&, const ast::Expr*,
                                           const std::shared_ptr<storage::Pager>&, const std::shared_ptr<Connection>&,
                                           size_t, bool, vdbe::ProgramBuilder&) {
  return Err(TolveError::parse(fmt::format("PRAGMA {} is not supported yet", pragma)));
}

Result<vdbe::TransactionMode> update_pragma(ast::PragmaName pragma, const Resolver&, const ast::Expr&,
                                            const std::shared_ptr<storage::Pager>&,
                                            const std::shared_ptr<Connection>&, size_t, bool,
                                            vdbe::ProgramBuilder&) {
  return Err(TolveError::parse(fmt::format("PRAGMA {} is not supported yet", pragma)));
}

}  // namespace quarn_core::translate
