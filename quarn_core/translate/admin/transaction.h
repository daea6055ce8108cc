#pragma once
// BEGIN and COMMIT (END). The programs only choose instructions: whether a
// transaction is already open, or none is, is decided when AutoCommit runs,
// so a prepared BEGIN stays valid whatever state the connection is in.
#include <memory>
#include <optional>

#include "quarn_core/result.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::vdbe {
class ProgramBuilder;
}

namespace quarn_core::translate {

class Resolver;

// BEGIN [DEFERRED] leaves autocommit and opens nothing: the first statement
// of the transaction opens what it needs. IMMEDIATE and EXCLUSIVE take the
// write lock of every database in use at once; CONCURRENT asks the same of
// the main database in the multi-version mode.
Result<void> translate_tx_begin(std::optional<quarn_parser::ast::TransactionType> type, const Resolver& resolver,
                                vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection);

// COMMIT of a transaction that captured changes (v2) writes its commit row
// first.
Result<void> translate_tx_commit(vdbe::ProgramBuilder& program, const Resolver& resolver);

}  // namespace quarn_core::translate
