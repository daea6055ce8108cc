/*
 * Turns SQL text into runnable statements, and for scripts runs them as well. A public call that
 * starts from text or a parsed command first refuses a closed connection; the parsed command and
 * its trimmed source text then go through compile_cmd, which translates against the connection's
 * current schema. The text travels with the tree because translation consumes the tree, so the
 * single retry after a missing-table error has to parse again. The connection carries the shared
 * state: schema, pager, transaction state, symbol table and nesting depth.
 */
#include "quarn_core/statement/prepare.h"

#include <fmt/format.h>

#include <shared_mutex>

#include "quarn_core/connection.h"
#include "quarn_core/connection_reparse.h"
#include "quarn_core/create_table.h"
#include "quarn_core/incremental/view_circuit_builder.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/statement/nested_statement.h"
#include "quarn_core/statement/vacuum.h"
#include "quarn_core/statement/vtab_xconnect.h"
#include "quarn_core/statement/redact_sql.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/translate/translate.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::statement {

namespace {

namespace ast = quarn_parser::ast;

TolveError connection_closed() { return TolveError::internal("Connection closed"); }
TolveError no_statements() {
  return TolveError::invalid_argument("The supplied SQL string contains no statements");
}

// The result is a view into the caller's buffer, so it lives no longer than that buffer; blank
// input gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

QueryMode mode_of(const ast::Cmd& cmd) {
  switch (cmd.kind) {
    case ast::Cmd::Kind::Explain: return QueryMode::Explain;
    case ast::Cmd::Kind::ExplainQueryPlan: return QueryMode::ExplainQueryPlan;
    case ast::Cmd::Kind::Stmt: break;
  }
  return QueryMode::Normal;
}

// The ParseError kind covers more than missing tables, so the message text decides. Rewording
// either message where it is produced would silently switch off the retry in compile_cmd.
bool is_missing_table(const TolveError& e) {
  if (e.kind() != TolveError::Kind::ParseError) return false;
  const std::string m = e.to_string();
  return m.find("no such table") != std::string::npos || m.find("table not found") != std::string::npos;
}

Result<CompiledCommand> compile_once(const std::shared_ptr<Connection>& conn, ast::Cmd&& cmd, std::string_view text,
                                     bool internal) {
  // Comes first so that the schema and pager read below reflect any update made here.
  conn->maybe_update_schema();
  auto pager = conn->pager();
  const QueryMode mode = mode_of(cmd);
  auto program = QTRY(translate::translate(conn->schema(), std::move(cmd.stmt), pager, conn, compile_symbols(*conn),
                                           mode, text, internal));
  return CompiledCommand{std::move(program), std::move(pager), mode};
}

// Another connection may have created the table: compile once more under
// the schema the file holds now, from the command's text parsed again (the
// rare retry pays for the parse rather than every compile for a copy of the
// tree). Out of line: its parser and tree would sit in every compile's frame.
[[gnu::noinline, gnu::cold]] Result<CompiledCommand> compile_again(const std::shared_ptr<Connection>& conn,
                                                                  Result<CompiledCommand>&& first, std::string_view text,
                                                                  bool internal) {
  // Without a reparsed schema a second attempt would have nothing new to find, so the first error
  // stands.
  if (!maybe_reparse_schema(conn)) return std::move(first);
  quarn_parser::parser::Parser parser(text);
  auto again = parser.next_cmd();
  if (!again || !*again) return std::move(first);
  // Calls compile_once rather than compile_cmd, which limits the retry to one: a second
  // missing-table error goes to the caller.
  return compile_once(conn, std::move(**again), text, internal);
}

}  // namespace

// With a row_error the first row ends the run with that message; with null, rows are stepped over
// and dropped.
Result<void> run_to_end(Statement& stmt, const char* row_error) {
  for (;;) {
    const StepResult r = QTRY(stmt.step());
    switch (r) {
      case StepResult::Row:
        if (row_error) return Err(TolveError::internal(row_error));
        break;
      case StepResult::IO:
      case StepResult::IoYield:
        // A statement that left a completion is resumed once that completion is done; otherwise
        // one turn of the I/O loop is made before stepping again.
        if (stmt.state().io_completions) {
          QTRY_VOID(stmt.pager()->io()->wait_for_completion(*stmt.state().io_completions));
        } else {
          QTRY_VOID(stmt.pager()->io()->step());
        }
        break;
      // An interrupted statement is not a busy one: a caller that retries
      // busy statements must not run it again.
      case StepResult::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case StepResult::Busy: return Err(TolveError::busy());
      case StepResult::Done: return {};
    }
  }
}

// The lock covers only taking the shared pointer. Translation runs after its release and relies on
// the pointer to keep the table alive.
std::shared_ptr<const ext::SymbolTable> compile_symbols(Connection& conn) {
  std::shared_lock g(conn.syms_lock);
  return conn.syms.share();
}

Result<CompiledCommand> compile_cmd(const std::shared_ptr<Connection>& conn, ast::Cmd&& cmd, std::string_view text,
                                    bool internal) {
  // Programs compiled here may prepare statements of their own.
  static const bool nested_ready = (install_nested_statements(), install_vacuum(), install_vtab_xconnect(),
                                    incremental::install_view_circuits(), true);
  (void)nested_ready;
  // Read before compiling and checked again afterwards: the schema is reparsed only if no
  // transaction was open at either point.
  const bool may_retry = conn->get_tx_state().is_none();
  auto first = compile_once(conn, std::move(cmd), text, internal);
  if (first || !may_retry || !is_missing_table(first.error()) ||
      !conn->get_tx_state().is_none()) {
    return first;
  }
  return compile_again(conn, std::move(first), text, internal);
}

// The command was parsed by the caller, so the statement gets 0 where prepare_with_origin passes
// the length consumed.
Result<StatementPtr> run_cmd(const std::shared_ptr<Connection>& conn, ast::Cmd cmd, std::string_view text) {
  if (conn->closed.load()) return Err(connection_closed());
  auto c = QTRY(compile_cmd(conn, std::move(cmd), text));
  return std::make_unique<Statement>(std::move(c.program), std::move(c.pager), c.mode, 0, false);
}

Result<StatementPtr> prepare(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  return prepare_with_origin(conn, sql, PrepareOrigin::User);
}

Result<StatementPtr> prepare_with_origin(const std::shared_ptr<Connection>& conn, std::string_view sql,
                                         PrepareOrigin origin) {
  if (conn->closed.load()) return Err(connection_closed());
  if (sql.empty()) return Err(no_statements());
  const bool internal = origin == PrepareOrigin::Internal;
  // Raised before compiling, so the compile already counts as nested, and after the early returns
  // above, which therefore have nothing to undo.
  if (internal) conn->nesting_depth.fetch_add(1);
  // The lambda catches the early returns of QTRY, so every failure inside it still reaches the
  // decrement below. On success the count stays raised for the returned statement.
  auto made = [&]() -> Result<StatementPtr> {
    QDEBUG("Preparing: {}", redact_sql(sql));
    quarn_parser::parser::Parser parser(sql);
    auto cmd = parser.next_cmd();
    if (!cmd) return Err(schema::from_parser_error(cmd.error()));
    // Reached by SQL that is not empty but holds no command, such as blanks alone; it gets the
    // same error as an empty string.
    if (!*cmd) return Err(no_statements());
    // Counted in the untrimmed input: if the parser stops at offset 10 of "  SELECT 1", used is 10
    // while the compiled text is the 8 characters "SELECT 1".
    const size_t used = parser.offset();
    auto c = QTRY(compile_cmd(conn, std::move(**cmd), trim(sql.substr(0, used)), internal));
    return std::make_unique<Statement>(std::move(c.program), std::move(c.pager), c.mode, used, internal);
  }();
  if (internal && !made) conn->nesting_depth.fetch_sub(1);
  return made;
}

Result<std::optional<StatementPtr>> query(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  if (conn->closed.load()) return Err(connection_closed());
  QTRACE("Querying: {}", redact_sql(sql));
  quarn_parser::parser::Parser parser(sql);
  auto cmd = parser.next_cmd();
  if (!cmd) return Err(schema::from_parser_error(cmd.error()));
  // Text without a command is an empty result here, not the error that prepare gives.
  if (!*cmd) return std::optional<StatementPtr>();
  auto stmt = QTRY(run_cmd(conn, std::move(**cmd), trim(sql.substr(0, parser.offset()))));
  return std::optional<StatementPtr>(std::move(stmt));
}

// Each command is parsed, compiled and run before the next is parsed, so a later one can use a
// table an earlier one created. An error, even a syntax error further on, stops the script with
// the earlier commands already run.
Result<void> execute(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  if (conn->closed.load()) return Err(connection_closed());
  quarn_parser::parser::Parser parser(sql);
  size_t start = 0;
  for (;;) {
    auto cmd = parser.next_cmd();
    if (!cmd) return Err(schema::from_parser_error(cmd.error()));
    if (!*cmd) return {};
    const size_t end = parser.offset();
    // Offsets count from the start of the script: stops at 10 and then 21 make the second text the
    // 11 characters from offset 10.
    const std::string_view text = trim(sql.substr(start, end - start));
    start = end;
    auto c = QTRY(compile_cmd(conn, std::move(**cmd), text));
    Statement stmt(std::move(c.program), std::move(c.pager), c.mode, 0, false);
    QTRY_VOID(run_to_end(stmt));
  }
}

Result<std::vector<std::vector<Value>>> pragma_query(const std::shared_ptr<Connection>& conn, std::string_view text) {
  if (conn->closed.load()) return Err(connection_closed());
  auto stmt = QTRY(prepare(conn, fmt::format("PRAGMA {}", text)));
  return stmt->run_collect_rows();
}

}  // namespace quarn_core::statement
