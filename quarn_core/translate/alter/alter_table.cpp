/*
 * Compiles ALTER TABLE into instructions of a ProgramBuilder. translate_alter_table finds the
 * database and the table, applies the refusals the forms share, and hands over to a rename routine
 * here or to one of the column translators. Renaming an ordinary table rewrites the rows of
 * sqlite_schema first, then the sequence bookkeeping and the temporary triggers, then raises the
 * schema cookie and emits RenameTable for the connection's catalog. The loops share one shape:
 * scan with a write cursor and put the new record back under the rowid just read. The schema
 * version read at the start serves both the write on the database and the new cookie.
 */
#include "quarn_core/translate/alter/alter_table.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/create_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/alter/alter_trigger_refs.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/translate/dml/update.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/virtual_table.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using Body = ast::AlterTableBody;

// Index of the temporary database. Index 0 is the main one, and both are special cases in
// schema_table_name_for_db.
constexpr size_t kTempDb = 1;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// A null connection counts as not using MVCC. Where the answer is true, the loops below put a
// Delete in front of the Insert that replaces a row.
bool mvcc(const std::shared_ptr<Connection>& c) { return c && c->uses_mvcc(); }

// One letter per column in table order, so that the letter at position i applies to the i-th
// register of the record built by MakeRecord.
std::string affinity_letters(const schema::BTreeTable& t) {
  std::string out;
  for (const auto& c : t.columns) out += affinity_letter(c.affinity());
  return out;
}

// The sqlite_sequence row of the renamed table keeps its rowid and seq and
// takes the new name. The name is matched ignoring ASCII case: sqlite3
// stores it as the table was written ("MyTab"), and a row left behind
// would lose the counter, so that rowids could be handed out again.
Result<void> emit_rename_sqlite_sequence_entry(vdbe::ProgramBuilder& program, const schema::Schema& target, size_t db,
                                               const std::string& old_name, const std::string& new_name,
                                               const std::shared_ptr<Connection>& connection) {
  // Without a sqlite_sequence table there is no counter to carry over, and the rename goes on
  // without this step. The size test protects the reads of columns 0 and 1 in the loop.
  auto seq = target.get_btree_table("sqlite_sequence");
  if (!seq || seq->columns.size() < 2) return {};
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(seq)));
  const size_t name = program.alloc_register(), value = program.alloc_register();
  const size_t want = program.alloc_register(), renamed = program.alloc_register();
  // Both names are the same for each row, so they are loaded as constants and compared or copied
  // from these registers inside the loop.
  program.emit_insn(insn::String8{.value = old_name, .dest = want});
  program.mark_last_insn_constant();
  program.emit_insn(insn::String8{.value = new_name, .dest = renamed});
  program.mark_last_insn_constant();
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(seq->root_page), .db = db});
  const auto top = program.allocate_label(), end = program.allocate_label(), skip = program.allocate_label();
  // On an empty table the jump goes straight to the Close, so the loop body does not read from a
  // cursor that stands on no row.
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  const size_t rowid = program.alloc_register();
  program.emit_insn(insn::RowId{.cursor_id = cur, .dest = rowid});
  program.emit_insn(insn::IsNull{.reg = rowid, .target_pc = end});
  QTRY_VOID(program.emit_column_or_rowid(cur, 0, name));
  // A row with another name jumps to the Next instruction and stays as it is. Renaming "MyTab" to
  // "Orders" gives want = "mytab"; the stored row ("MyTab", 7) matches under NOCASE and becomes
  // ("Orders", 7).
  program.emit_insn(insn::Ne{.lhs = name, .rhs = want, .target_pc = skip, .flags = {}, .collation = CollationSeq::nocase()});
  QTRY_VOID(program.emit_column_or_rowid(cur, 1, value));
  // MakeRecord reads a run of adjacent registers given by start and count, so the new name and the
  // old counter are copied side by side into a fresh pair.
  const size_t regs = program.alloc_registers(2), rec = program.alloc_register();
  // MakeRecord holds register numbers in 16 bits. The test comes before the casts below, which
  // would otherwise cut a larger number down to some unrelated register; rec is allocated after
  // the pair, so the later number is the one tested.
  if (rec > UINT16_MAX) return Err(TolveError::internal("too many registers for a sequence row"));
  program.emit_insn(insn::Copy{.src_reg = renamed, .dst_reg = regs, .extra_amount = 0});
  program.emit_insn(insn::Copy{.src_reg = value, .dst_reg = regs + 1, .extra_amount = 0});
  program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(regs), .count = 2,
                                     .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                                     .affinity_str = affinity_letters(*seq)});
  // Under MVCC the old row is deleted first, marked as half of an update. Otherwise the Insert
  // under the same rowid is enough to replace it.
  if (mvcc(connection)) {
    program.emit_insn(insn::Delete{.cursor_id = cur, .table_name = "sqlite_sequence", .is_part_of_update = true});
  }
  program.emit_insn(insn::Insert{.cursor = cur, .key_reg = rowid, .record_reg = rec, .flag = vdbe::InsertFlags(0),
                                 .table_name = "sqlite_sequence"});
  // The skip label sits on Next and not on the loop's end, so a row that does not match moves the
  // scan on instead of stopping it.
  QTRY_VOID(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

// The schema row of an AUTOINCREMENT sequence's backing table follows the
// table's new name; its root page and rows stay.
Result<void> emit_rename_autoincrement_backing_table_entry(vdbe::ProgramBuilder& program,
                                                           const std::shared_ptr<schema::BTreeTable>& schema_table,
                                                           size_t db, const std::string& old_name,
                                                           const std::string& new_name,
                                                           const std::shared_ptr<Connection>& connection) {
  // The old and the new backing name share this prefix and differ just in the table name appended
  // to it. The caller passes both table names normalized, which the exact comparison in the loop
  // relies on.
  const std::string prefix = "__quarn_internal_seq_" + schema::autoincrement_sequence_name("");
  const std::string old_backing = prefix + old_name, new_backing = prefix + new_name;
  // The name goes into SQL text as a quoted identifier, so a quote inside it is doubled: a table
  // called a"b ends in a""b" here. An undoubled quote would end the identifier early and leave
  // stored SQL that no longer parses.
  std::string quoted = "\"";
  for (char c : new_backing) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  // The stored statement is written anew and not edited, since the backing table's column list is
  // fixed. It must name the new table, because the row's name columns change along with it.
  const std::string sql = "CREATE TABLE " + quoted +
                          "(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max "
                          "INTEGER,cycle INTEGER)";
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(schema_table->root_page),
                                    .db = db});
  const size_t want = program.alloc_register(), renamed = program.alloc_register(), text = program.alloc_register();
  // Loads the name to look for, the name to store and the new SQL text, each into its own register
  // ahead of the scan.
  for (auto [value, reg] : {std::pair{&old_backing, want}, std::pair{&new_backing, renamed}, std::pair{&sql, text}}) {
    program.emit_insn(insn::String8{.value = *value, .dest = reg});
    program.mark_last_insn_constant();
  }
  const auto top = program.allocate_label(), end = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  const size_t rowid = program.alloc_register(), name = program.alloc_register();
  program.emit_insn(insn::RowId{.cursor_id = cur, .dest = rowid});
  program.emit_insn(insn::IsNull{.reg = rowid, .target_pc = end});
  // Column 1 of sqlite_schema is the object's name; the order is type, name, tbl_name, rootpage,
  // sql.
  QTRY_VOID(program.emit_column_or_rowid(cur, 1, name));
  // No collation is given here, unlike in the sqlite_sequence loop: both sides are names generated
  // with the same prefix from normalized table names.
  program.emit_insn(insn::Ne{.lhs = name, .rhs = want, .target_pc = skip, .flags = {}, .collation = std::nullopt});
  // Five adjacent registers take the new row. Type (0) and rootpage (3) are read from the old one,
  // name (1) and tbl_name (2) both take the new backing name, and sql (4) takes the new text.
  const size_t c = program.alloc_registers(5), rec = program.alloc_register();
  if (rec > UINT16_MAX) return Err(TolveError::internal("too many registers for a schema row"));
  QTRY_VOID(program.emit_column_or_rowid(cur, 0, c));
  program.emit_insn(insn::Copy{.src_reg = renamed, .dst_reg = c + 1, .extra_amount = 0});
  program.emit_insn(insn::Copy{.src_reg = renamed, .dst_reg = c + 2, .extra_amount = 0});
  QTRY_VOID(program.emit_column_or_rowid(cur, 3, c + 3));
  program.emit_insn(insn::Copy{.src_reg = text, .dst_reg = c + 4, .extra_amount = 0});
  program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(c), .count = 5,
                                     .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  // Same replacement as for sqlite_sequence: delete first under MVCC, then insert under the
  // unchanged rowid.
  if (mvcc(connection)) {
    program.emit_insn(insn::Delete{.cursor_id = cur, .table_name = "sqlite_schema", .is_part_of_update = true});
  }
  program.emit_insn(insn::Insert{.cursor = cur, .key_reg = rowid, .record_reg = rec, .flag = vdbe::InsertFlags(0),
                                 .table_name = "sqlite_schema"});
  QTRY_VOID(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

// True when the name belongs to a table, an index, a view or a materialized view. The table being
// renamed is still in the catalog at this time, so renaming a table to its own name counts as
// taken too.
bool name_taken(const schema::Schema& s, std::string_view name) {
  // A view of that name too: the catalog keeps tables and views under one
  // namespace.
  return s.get_table(schema::Schema::normalize_table_lookup_name(name)).has_value() || !s.is_unique_idx_name(name) ||
         s.views.contains(util::normalize_ident(name)) || s.is_materialized_view(util::normalize_ident(name));
}

// Makes its name and trigger checks before it emits a row change, so a refused rename fails while
// compiling. Three spellings are in play: `written` as the statement has it, `from` normalized for
// comparisons, and `to` as the user wrote the new name.
Result<void> translate_rename_to(const ast::Name& new_name, const std::string& written, size_t db, uint32_t version,
                                 const schema::Schema& target, Resolver& resolver, vdbe::ProgramBuilder& program,
                                 const std::shared_ptr<Connection>& connection) {
  const std::string& to = new_name.value;
  if (name_taken(target, to)) {
    return Err(parse_error(fmt::format("there is already another table or index with this name: {}", to)));
  }
  const std::string from = util::normalize_ident(written);
  std::vector<std::pair<std::string, std::string>> temp_rewrites;
  const std::string db_name = resolver.get_database_name_by_index(db).value_or("main");
  // Covers the triggers of the altered database and the temporary ones. A single trigger with a
  // table name that cannot be resolved stops the whole rename.
  for (const auto& entry : QTRY(collect_triggers_for_alter_target(resolver, db))) {
    auto missing = QTRY(validate_trigger_table_refs_after_rename(*entry.trigger, from, resolver, entry.db, db));
    if (missing) {
      return Err(parse_error(fmt::format("error in trigger {}: no such table: {}", entry.trigger->name, *missing)));
    }
    // Triggers stored in the altered database are rows of its own schema table, which the rewrite
    // loop below runs through. What remains are temporary triggers when the table lives elsewhere:
    // for a table in main (db 0), a trigger with entry.db 0 is passed over and one with entry.db 1
    // gets its text rewritten here.
    if (entry.db != kTempDb || db == kTempDb) continue;
    std::string sql = QTRY(rewrite_trigger_sql_for_table_rename(entry.trigger->sql, written, to, db_name));
    // Text that comes back unchanged is dropped, so that temp is written to, and its cookie
    // raised, just when one of its triggers really changes.
    if (sql != entry.trigger->sql) temp_rewrites.emplace_back(entry.trigger->name, std::move(sql));
  }
  uint32_t temp_version = 0;
  if (!temp_rewrites.empty()) {
    // The temporary database is a second one to write to, so it needs its own begin_write with its
    // own schema version; that of the altered database does not apply to it.
    auto temp = QTRY(resolver.schema_of(kTempDb));
    temp_version = temp->schema_version;
    program.begin_write_on_database(kTempDb, temp_version);
  }
  auto schema_table = target.get_btree_table("sqlite_schema");
  if (!schema_table) return Err(parse_error("sqlite_schema table not found in schema"));
  // The extra arguments are the old name and then the new one, and the function finds them in that
  // order after the five columns of a row.
  QTRY_VOID(emit_schema_rewrite_loop(program, schema_table, db, functions::AlterTableFunc::RenameTable, {written, to},
                                     written, connection));
  const std::string to_lower = util::normalize_ident(to);
  QTRY_VOID(emit_rename_sqlite_sequence_entry(program, target, db, from, to, connection));
  // The backing table is looked for just when the catalog knows an autoincrement sequence under
  // the old name. The step takes the lower-cased new name, while sqlite_sequence above stores the
  // name as the user wrote it.
  if (target.get_sequence(schema::autoincrement_sequence_name(from))) {
    QTRY_VOID(emit_rename_autoincrement_backing_table_entry(program, schema_table, db, from, to_lower, connection));
  }
  // Temporary triggers are updated one by one in temp's schema table. There is nothing to append
  // after a row is written, hence the callback that emits nothing.
  for (const auto& [trigger, sql] : temp_rewrites) {
    QTRY_VOID(emit_schema_sql_update(resolver, program, connection, kTempDb, "trigger", trigger, sql,
                                     [](vdbe::ProgramBuilder&) -> Result<void> { return {}; }));
  }
  // One raise of temp's cookie covers all the triggers rewritten above. It is guarded by the same
  // condition as begin_write, because temp_version stays 0 when no write was begun.
  if (!temp_rewrites.empty()) emit_set_cookie(program, kTempDb, temp_version);
  emit_set_cookie(program, db, version);
  program.emit_insn(insn::RenameTable{.db = db, .from = written, .to = to});
  return {};
}

// The module renames its storage first (VRename); the table is then
// stored and registered under the lower-cased new name.
Result<void> translate_rename_virtual(const ast::Name& new_name, const std::string& written, size_t db,
                                      uint32_t version, const schema::Schema& target,
                                      const std::shared_ptr<VirtualTable>& vt, vdbe::ProgramBuilder& program,
                                      const std::shared_ptr<Connection>& connection) {
  // Fails the statement before anything is emitted when the table's module cannot be used, since
  // the program depends on the module for VRename.
  QTRY_VOID(vt->require_module());
  // The collision test, the module and the schema row all get this lower-cased name; the error
  // message keeps the user's spelling.
  const std::string to = util::normalize_ident(new_name.value);
  // No two schema rows share a name.
  if (name_taken(target, to)) {
    return Err(parse_error(fmt::format("there is already another table or index with this name: {}", new_name.value)));
  }
  // The cursor type carries the column names along with the table itself, which keeps the table
  // object shared with the program.
  std::vector<std::optional<std::string>> names;
  for (const auto& c : vt->columns) names.push_back(c.name);
  const size_t cursor = program._alloc_cursor_id(
      std::nullopt, vdbe::CursorType{vdbe::CursorType::VirtualTable{vt->name, std::move(names), vt}});
  // VRename works through an open cursor and takes the name from a register, so both have to be
  // ready before it.
  program.emit_insn(insn::VOpen{.cursor_id = cursor});
  const size_t name_reg = program.alloc_register();
  program.emit_insn(insn::String8{.value = to, .dest = name_reg});
  program.emit_insn(insn::VRename{.cursor_id = cursor, .new_name_reg = name_reg});
  auto schema_table = target.get_btree_table("sqlite_schema");
  if (!schema_table) return Err(parse_error("sqlite_schema table not found in schema"));
  QTRY_VOID(emit_schema_rewrite_loop(program, schema_table, db, functions::AlterTableFunc::RenameTable, {written, to},
                                     written, connection));
  emit_set_cookie(program, db, version);
  program.emit_insn(insn::RenameTable{.db = db, .from = written, .to = to});
  program.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

}  // namespace

// The new cookie is the version read while compiling plus one, so 7 becomes 8. The sum is unsigned
// and wraps instead of overflowing, and the cast keeps the same 32 bits: 2147483647 is followed by
// -2147483648.
void emit_set_cookie(vdbe::ProgramBuilder& program, size_t db, uint32_t version) {
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
}

// Every row of the schema table through `func` with the extra text
// arguments, written back under its rowid.
Result<void> emit_schema_rewrite_loop(vdbe::ProgramBuilder& program, const std::shared_ptr<schema::BTreeTable>& schema_table,
                                      size_t db, functions::AlterTableFunc func, const std::vector<std::string>& args,
                                      const std::string& written, const std::shared_ptr<Connection>& connection) {
  // The loop reads columns 0 to 4 and writes a record of five values, so a table of another width
  // is refused before the cursor is opened.
  if (schema_table->columns.size() != 5) return Err(TolveError::internal("sqlite_schema should have 5 columns"));
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(schema_table->root_page),
                                    .db = db});
  const auto top = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  const size_t rowid = program.alloc_register();
  program.emit_insn(insn::RowId{.cursor_id = cur, .dest = rowid});
  program.emit_insn(insn::IsNull{.reg = rowid, .target_pc = end});
  // The function takes its arguments from adjacent registers, so the row and the extra texts share
  // one block. For RENAME TO, cols to cols + 4 hold the row, cols + 5 the old name and cols + 6
  // the new one, which makes arg_count 7.
  const size_t cols = program.alloc_registers(5 + args.size());
  for (size_t i = 0; i < 5; ++i) QTRY_VOID(program.emit_column_or_rowid(cur, i, cols + i));
  for (size_t i = 0; i < args.size(); ++i) {
    program.emit_insn(insn::String8{.value = args[i], .dest = cols + 5 + i});
    program.mark_last_insn_constant();
  }
  // The function's result is a whole row, placed in five adjacent registers that MakeRecord then
  // packs. They are separate from the argument block, so the input is not overwritten while it is
  // being read.
  const size_t out = program.alloc_registers(5);
  // There is no comparison and no skip label in this loop: each row goes through the function,
  // which decides from the arguments what to change.
  program.emit_insn(insn::Function{.constant_mask = 0, .start_reg = cols, .dest = out,
                                    .func = functions::FuncCtx{.func = functions::Func(func), .arg_count = 5 + args.size()}});
  const size_t rec = program.alloc_register();
  if (rec > UINT16_MAX) return Err(TolveError::internal("too many registers for a schema row"));
  program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(out), .count = 5,
                                     .dest_reg = static_cast<uint16_t>(rec), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  if (mvcc(connection)) {
    program.emit_insn(insn::Delete{.cursor_id = cur, .table_name = "sqlite_schema", .is_part_of_update = true});
  }
  // The rowid is the one just read, so the row keeps its place in the b-tree and the following
  // Next continues with the row after it.
  program.emit_insn(insn::Insert{.cursor = cur, .key_reg = rowid, .record_reg = rec, .flag = vdbe::InsertFlags(0),
                                 .table_name = written});
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

std::string schema_table_name_for_db(const Resolver& resolver, size_t db) {
  if (db == 0) return "sqlite_schema";
  if (db == kTempDb) return "temp.sqlite_schema";
  // Written as an identifier: an alias is outside input and must not change
  // what the generated statement does.
  return util::quote_identifier(resolver.get_database_name_by_index(db).value_or("main")) + ".sqlite_schema";
}

// Builds the UPDATE as text, parses it and sends it through the ordinary UPDATE translation. The
// test on type keeps apart rows that share a name, such as a table and a trigger both called log.
Result<void> emit_schema_sql_update(Resolver& resolver, vdbe::ProgramBuilder& program,
                                    const std::shared_ptr<Connection>& connection, size_t db, std::string_view kind,
                                    std::string_view object_name, std::string_view sql,
                                    const std::function<Result<void>(vdbe::ProgramBuilder&)>& after) {
  const bool table = kind == "table";
  // The indentation differs by kind but is plain white space to the parser, so both layouts give
  // the same statement.
  const std::string indent(table ? 20 : 24, ' ');
  // The SQL text and the object name stand between single quotes and are escaped for that; trigger
  // text often holds string literals of its own. `kind` is inserted as it is, so callers must pass
  // a plain word such as "trigger".
  const std::string text = fmt::format("\n{0}UPDATE {1}\n{0}SET sql = '{2}'\n{0}WHERE name = '{3}' COLLATE NOCASE AND type = '{4}'\n{5}",
                                       indent, schema_table_name_for_db(resolver, db), escape_sql_string(sql),
                                       escape_sql_string(object_name), kind, std::string(table ? 16 : 20, ' '));
  quarn_parser::parser::Parser p(text);
  auto cmd = p.next_cmd();
  if (!cmd) {
    const std::string why(schema::from_parser_error(cmd.error()).text());
    if (table) return Err(parse_error(fmt::format("failed to parse generated UPDATE statement: {}", why)));
    return Err(parse_error(fmt::format("failed to parse {} update SQL for {}: {}", kind, object_name, why)));
  }
  // The parser can succeed without yielding a command, so the pointer is tested before its kind is
  // read. Whatever is not an UPDATE statement ends up as null and is reported below.
  auto* update = *cmd && (*cmd)->kind == ast::Cmd::Kind::Stmt ? (*cmd)->stmt.as<ast::Update>() : nullptr;
  if (!update) {
    if (table) return Err(parse_error("generated UPDATE statement did not parse as expected"));
    return Err(parse_error(fmt::format("failed to parse {} update SQL for {}", kind, object_name)));
  }
  // The statement is moved out of the parsed command, which must not be used after this.
  return translate_update_for_schema_change(std::move(*update), resolver, program, connection, after);
}

// The order of the checks decides which message a statement gets: system table, reserved new name,
// missing table, materialized view, storage type, dependent views. The column translators rely on
// them having passed.
Result<void> translate_alter_table(ast::AlterTable stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                   const std::shared_ptr<Connection>& connection) {
  const std::string written = stmt.name.name.value;
  // A qualified name settles the database by itself. Without a qualifier, the database is the one
  // in which a table of that name is found.
  const size_t db = stmt.name.db_name ? QTRY(resolver.resolve_database_id(stmt.name))
                                      : QTRY(resolver.resolve_existing_table_database_id(written));
  const auto target = QTRY(resolver.schema_of(db));
  // The lookup can succeed and still hold a null schema, so this is tested apart from the error
  // that QTRY passes on.
  if (!target) return Err(TolveError::internal(fmt::format("unknown database id {} during ALTER TABLE", db)));
  const uint32_t version = target->schema_version;
  program.begin_write_on_database(db, version);
  if (schema::is_system_table(written)) return Err(parse_error(fmt::format("table {} may not be modified", written)));
  // Full change capture keeps the statement's text. It is made from a copy, because stmt.body is
  // still read below, and when it cannot be written as SQL the statement goes on without it.
  if (capture_full(program)) {
    if (auto text = ast::to_sql(ast::Stmt(stmt))) program.capture_alter_text = std::move(*text);
  }
  const auto* rename = std::get_if<Body::RenameTo>(&stmt.body.v);
  if (rename && is_reserved_name(rename->name.value)) {
    return Err(parse_error(fmt::format("Object name reserved for internal use: {}", rename->name.value)));
  }
  const auto found = target->get_table(schema::Schema::normalize_table_lookup_name(written));
  if (!found) return Err(parse_error(fmt::format("no such table: {}", written)));
  // Stands before the tests on storage, so a materialized view gets its own message however it is
  // stored.
  if (target->is_materialized_view(written)) {
    return Err(parse_error(fmt::format("materialized view {} may not be altered", written)));
  }
  // RENAME TO is the one form carried out for virtual tables; the other forms fall through to the
  // b-tree test.
  if (const auto* vt = found->virtual_table(); vt && rename) {
    return translate_rename_virtual(rename->name, written, db, version, *target, *vt, program, connection);
  }
  const auto* btree = found->btree();
  if (!btree) return Err(parse_error("ALTER TABLE is only supported for BTree tables"));
  // Applies to the forms that reach this point, the table rename included. Two views a and b are
  // listed as "a, b".
  if (auto views = target->get_dependent_materialized_views(written); !views.empty()) {
    std::string list;
    for (const auto& v : views) list += (list.empty() ? "" : ", ") + v;
    return Err(parse_error(
        fmt::format("cannot alter table \"{}\": it has dependent materialized view(s): {}", written, list)));
  }
  if (rename) {
    return translate_rename_to(rename->name, written, db, version, *target, resolver, program, connection);
  }
  // A column definition brought by ALTER TABLE meets the same gate as one
  // in CREATE TABLE.
  const ast::ColumnDefinition* brought = nullptr;
  // Points at the new definition for ADD COLUMN and ALTER COLUMN. For the other forms it stays
  // null and the array test is passed over.
  if (const auto* add = std::get_if<Body::AddColumn>(&stmt.body.v)) brought = &add->def;
  if (const auto* alter = std::get_if<Body::AlterColumn>(&stmt.body.v)) brought = &alter->new_;
  if (brought && brought->col_type && brought->col_type->array_dimensions > 0 && !resolver.custom_types_enabled()) {
    return Err(parse_error("Array column types require --experimental-custom-types flag"));
  }
  if (const auto* add = std::get_if<Body::AddColumn>(&stmt.body.v)) {
    // A copy of the table, so that changes made while compiling do not reach the catalog's shared
    // object, which is passed along beside it.
    schema::BTreeTable working = **btree;
    return translate_add_column(add->def, written, db, version, *btree, working, resolver, program, connection);
  }
  if (const auto* drop = std::get_if<Body::DropColumn>(&stmt.body.v)) {
    return translate_drop_column(drop->name, written, db, version, *btree, resolver, program, connection);
  }
  if (const auto* alter = std::get_if<Body::AlterColumn>(&stmt.body.v)) {
    return translate_alter_column(alter->old, alter->new_, false, written, db, version, *btree, resolver, program,
                                  connection);
  }
  // RENAME COLUMN is the form left over. std::get throws on another alternative, so a new form of
  // the statement needs its own branch above this line.
  const auto& rename_column = std::get<Body::RenameColumn>(stmt.body.v);
  // The definition carries just the new name; passing true for rename_only keeps its empty type
  // and constraints from being taken as a change.
  ast::ColumnDefinition def;
  def.col_name = rename_column.new_;
  return translate_alter_column(rename_column.old, def, true, written, db, version, *btree, resolver, program,
                                connection);
}

}  // namespace quarn_core::translate
