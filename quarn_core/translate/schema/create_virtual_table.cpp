/*
 * Checks the statement against the connection's module registry and the main schema while
 * compiling, then emits the program that does the work. The module comes into play twice: during
 * compilation a throwaway table is created only to learn its column list for the stored text, and
 * the table that stays is made later, when VCreate runs. The schema version read at the start ties
 * the parts together, since the transaction is opened against it and the new cookie is derived
 * from it. Failed checks return before the write transaction is requested, except for internal
 * errors met while emitting.
 */
#include "quarn_core/translate/schema/create_virtual_table.h"

#include <fmt/format.h>

#include <cstdlib>
#include <shared_mutex>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
namespace ffi = quarn_ext::types;
namespace ast = quarn_parser::ast;

constexpr size_t kMainDb = 0;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// The column list of the module's declaration for these arguments, from its
// first "(" through its last ")".
std::string declared_columns(const ext::VTabImpl& module, const std::vector<std::string>& args) {
  // Every failure here falls back to "()", so a module that cannot describe itself does not stop
  // the statement at this point; only the trailing comment of the stored text loses its columns.
  const ffi::VTabModuleImpl* m = module.implementation.get();
  if (!m || !m->create) return "()";
  std::vector<ffi::Value> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(ffi::Value::from_text(a));
  ffi::VTabCreateResult made = m->create(argv.data(), static_cast<int32_t>(argv.size()));
  // The argument values are released by hand once create has returned, before any result is looked
  // at, so the early returns below cannot leak them.
  for (auto& v : argv) v.__free_internal_type();
  // Takes ownership of the returned C string before the result code is tested, so it is freed with
  // std::free on every path.
  std::unique_ptr<char, decltype(&std::free)> schema(made.schema, &std::free);
  if (made.code != ffi::ResultCode::OK) return "()";
  // The trial table is destroyed even if no schema text came back; a module without a destroy
  // function counts as having succeeded.
  const bool destroyed = !m->destroy || m->destroy(made.table) == ffi::ResultCode::OK;
  if (!destroyed || !schema) return "()";
  std::string_view text(schema.get());
  // Searching for the last ")" keeps nested parentheses such as those of a sized type. For "CREATE
  // TABLE x(a, b)" open is 14 and close is 19, so the six characters "(a, b)" are returned.
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "()";
  return std::string(text.substr(open, close - open + 1));
}

}  // namespace

std::string create_vtable_body_to_str(const ast::CreateVirtualTable& stmt, const ext::VTabImpl& module,
                                      const std::vector<std::string>& module_args) {
  std::string sql = "CREATE VIRTUAL TABLE ";
  if (stmt.if_not_exists) sql += "IF NOT EXISTS ";
  const std::string table = stmt.tbl_name.name.as_ident();
  sql += table;
  sql += " USING ";
  sql += stmt.module_name.as_ident();
  std::string joined;
  // The stored text uses the arguments as the statement holds them, while module_args, the
  // processed form, goes only to the module. For table t, module m and arguments a and b this part
  // reads "CREATE VIRTUAL TABLE t USING m(a, b)"; with no arguments the parentheses are left out
  // as well.
  for (size_t i = 0; i < stmt.args.size(); ++i) joined += (i ? ", " : "") + stmt.args[i];
  if (!joined.empty()) sql += "(" + joined + ")";
  sql += "\n /*" + table + declared_columns(module, module_args) + "*/";
  return sql;
}

Result<void> translate_create_virtual_table(ast::CreateVirtualTable stmt, Resolver& resolver,
                                            vdbe::ProgramBuilder& program,
                                            const std::shared_ptr<Connection>& connection) {
  if (connection && connection->uses_mvcc()) return Err(parse_error("Virtual tables are not supported in MVCC mode"));
  const std::string& module_name = stmt.module_name.value;
  std::shared_ptr<ext::VTabImpl> module;
  if (connection) {
    // The lock covers only the lookup. The copied shared_ptr keeps the module alive for the rest
    // of the compilation after the lock is released.
    std::shared_lock g(connection->syms_lock);
    if (auto it = connection->syms->vtab_modules.find(module_name); it != connection->syms->vtab_modules.end()) {
      module = it->second;
    }
  }
  // Also reached without a connection. As this precedes the name check, an unknown module fails
  // even with IF NOT EXISTS on a table that is already there.
  if (!module) return Err(parse_error("no such module: " + module_name));
  if (module->module_kind != ffi::VTabKind::VirtualTable) {
    return Err(parse_error(fmt::format("module {} is not a virtual table", module_name)));
  }
  const auto target = QTRY(resolver.schema_of(kMainDb));
  if (!target) return Err(TolveError::internal("the main database has no schema"));
  const uint32_t version = target->schema_version;
  const std::string& name = stmt.tbl_name.name.value;
  if (target->get_table(schema::Schema::normalize_table_lookup_name(name))) {
    if (stmt.if_not_exists) {
      // Nothing will be written, so a read transaction suffices. It comes before the query_only
      // test, which therefore does not reject this case.
      program.begin_read_on_database(kMainDb, version);
      return {};
    }
    const std::string shown = stmt.tbl_name.db_name ? stmt.tbl_name.db_name->value + "." + name : name;
    return Err(parse_error(fmt::format("Table {} already exists", shown)));
  }
  // No two schema rows share a name: an index or view keeps its own.
  if (auto kind = target->get_object_type(util::normalize_ident(name))) {
    return Err(parse_error(fmt::format("{} {} already exists", schema::to_string(*kind), name)));
  }
  if (is_reserved_name(name)) return Err(parse_error("Object name reserved for internal use: " + name));
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(parse_error("Cannot execute write statement in query_only mode"));
  }
  const std::vector<std::string> args = QTRY(util::module_args(stmt.args));
  program.begin_write_on_database(kMainDb, version);

  const size_t module_reg = program.alloc_register();
  program.emit_insn(insn::String8{.value = module_name, .dest = module_reg});
  const size_t table_reg = program.alloc_register();
  program.emit_insn(insn::String8{.value = name, .dest = table_reg});
  std::optional<size_t> args_reg;
  if (!args.empty()) {
    // MakeRecord takes a first register and a count, so the arguments need one contiguous block.
    // With three arguments starting at register 5, they fill 5 to 7 and the record goes to a
    // register outside the block.
    const size_t start = program.alloc_registers(args.size());
    for (size_t i = 0; i < args.size(); ++i) program.emit_insn(insn::String8{.value = args[i], .dest = start + i});
    const size_t record = program.alloc_register();
    // The instruction's register fields are 16 bits wide; a larger number would be cut silently by
    // the casts below.
    if (record > UINT16_MAX) return Err(TolveError::internal("too many registers for the module arguments"));
    program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(start),
                                       .count = static_cast<uint16_t>(args.size()),
                                       .dest_reg = static_cast<uint16_t>(record),
                                       .index_name = std::nullopt,
                                       .affinity_str = std::nullopt});
    args_reg = record;
  }
  // Emitted ahead of the schema row, so the module has made its table before the row describing it
  // is written. args_reg stays empty when there are no arguments.
  program.emit_insn(insn::VCreate{.module_name = module_reg, .table_name = table_reg, .args_reg = args_reg});

  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  // The root of sqlite_schema is page 1 in every SQLite database file, hence the literal.
  program.emit_insn(
      insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = kMainDb});
  // The table's schema row is captured as a change of sqlite_schema, as
  // every other schema row is.
  const auto cdc = QTRY(prepare_cdc_if_necessary(program, *target, "sqlite_schema"));
  std::optional<SchemaCapture> capture;
  if (cdc) capture.emplace(SchemaCapture{resolver, *cdc});
  const std::string sql = create_vtable_body_to_str(stmt, *module, args);
  QTRY_VOID(emit_schema_entry(program, cur, SchemaRowType::Table, name, name, 0, sql, capture ? &*capture : nullptr));
  if (cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  program.emit_insn(insn::Close{.cursor_id = cur});
  // The new value is fixed at compile time from the version the write transaction was opened with:
  // 7 becomes 8.
  program.emit_insn(insn::SetCookie{.db = kMainDb, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // Has to follow the row's insertion, as it finds the table by querying sqlite_schema. The name
  // is escaped because it lands inside a quoted SQL literal.
  program.emit_insn(insn::ParseSchema{
      .db = kMainDb, .where_clause = "tbl_name = '" + escape_sql_string(name) + "' AND type != 'trigger'"});
  return {};
}

}  // namespace quarn_core::translate
