/*
 * Turns a VACUUM statement into a single instruction, choosing between two independent routes.
 * With INTO, the destination is reduced to a plain string by into_path and handed on with the
 * schema name, before the checks for the in-place form. Without INTO, the connection's database
 * options and the schema name are tested first, and a refusal emits nothing.
 */
#include "quarn_core/translate/admin/vacuum.h"

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/translate/expr/expr_affinity.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;

// The output path: a bare name as written, a string literal as its value.
// Doubled quotes inside the literal stand for one, as in any SQL string, so
// 'it''s.db' writes it's.db.
Result<std::string> into_path(const ast::Expr& e) {
  if (const auto* id = std::get_if<ast::Expr::Id>(&e.v)) return id->name.value;
  if (const auto* lit = std::get_if<ast::Literal>(&e.v)) {
    if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
      std::string path = sanitize_string(s->text);
      // Double quotes at both ends are trimmed as well: the value "a.db", quotes included, is cut
      // from index 1 to 4 and gives a.db. A value made only of such quotes has no first character
      // to find and becomes empty, which is refused below.
      const size_t first = path.find_first_not_of('"');
      path = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('"') - first + 1);
      if (path.empty()) return Err(TolveError::parse("VACUUM INTO path cannot be empty"));
      return path;
    }
  }
  return Err(TolveError::parse("VACUUM INTO requires a string literal path"));
}

}  // namespace

Result<void> translate_vacuum(const ast::Stmt::Vacuum& stmt, vdbe::ProgramBuilder& program,
                              const std::shared_ptr<Connection>& connection) {
  const std::string schema = stmt.name ? stmt.name->value : std::string("main");
  if (stmt.into) {
    std::string path = QTRY(into_path(**stmt.into));
    program.emit_insn(vdbe::insn::VacuumInto{.schema_name = schema, .dest_path = std::move(path)});
    return {};
  }
  // No connection means no options to read, which counts as the switch being off.
  const auto* db = connection ? connection->database().get() : nullptr;
  if (!db || !db->opts.enable_vacuum) {
    return Err(TolveError::parse("VACUUM is an experimental feature. Enable with --experimental-vacuum flag"));
  }
  if (db->opts.enable_multiprocess_wal) {
    return Err(TolveError::parse("VACUUM is incompatible with experimental multiprocess WAL"));
  }
  if (schema != "main") {
    return Err(TolveError::parse(
        fmt::format("VACUUM is only supported for the main database; schema '{}' is not supported yet", schema)));
  }
  program.emit_insn(vdbe::insn::Vacuum{.db = 0});
  return {};
}

}  // namespace quarn_core::translate
