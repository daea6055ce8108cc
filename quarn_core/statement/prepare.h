#pragma once
// Where SQL text enters the engine on a connection: prepare compiles the
// first command of a text into a Statement, query does the same but takes
// a text without commands as no statement, execute runs every command of a
// script in turn. The engine's own statements are prepared with the origin
// Internal: they hold a unit of the connection's nested count while they
// live and are never counted as active.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_core/result.h"
#include "quarn_core/statement/statement.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::ext {
class SymbolTable;
}

namespace quarn_core::statement {

enum class PrepareOrigin : uint8_t { User = 0, Internal = 1 };

struct CompiledCommand {
  vdbe::Program program;
  std::shared_ptr<storage::Pager> pager;
  QueryMode mode = QueryMode::Normal;
};

using StatementPtr = std::unique_ptr<Statement>;

Result<StatementPtr> prepare(const std::shared_ptr<Connection>& conn, std::string_view sql);
Result<StatementPtr> prepare_with_origin(const std::shared_ptr<Connection>& conn, std::string_view sql,
                                         PrepareOrigin origin);
// None when the text holds no command.
Result<std::optional<StatementPtr>> query(const std::shared_ptr<Connection>& conn, std::string_view sql);
// Steps to the end, waiting for each I/O on the spot; rows are skipped, or
// an internal error `row_error` when the statement must not return any.
Result<void> run_to_end(Statement& stmt, const char* row_error = nullptr);
// Runs each command to its end; those completed before a failure keep
// their effects.
Result<void> execute(const std::shared_ptr<Connection>& conn, std::string_view sql);
// Compiles a parsed command under the connection's current schema, once
// more after re-reading the schema when a table was missing and no
// transaction is open.
// `internal`: the engine's own statement, which captures no changes.
Result<CompiledCommand> compile_cmd(const std::shared_ptr<Connection>& conn, quarn_parser::ast::Cmd&& cmd,
                                    std::string_view text, bool internal = false);
// The symbols a compilation on `conn` resolves against: a copy of the
// connection's table, shared by its compilations while the table stays as
// it is.
std::shared_ptr<const ext::SymbolTable> compile_symbols(Connection& conn);
// A statement from a command parsed already (tail offset 0).
Result<StatementPtr> run_cmd(const std::shared_ptr<Connection>& conn, quarn_parser::ast::Cmd cmd,
                             std::string_view text);
// Every row of PRAGMA <text>.
Result<std::vector<std::vector<Value>>> pragma_query(const std::shared_ptr<Connection>& conn, std::string_view text);

}  // namespace quarn_core::statement
