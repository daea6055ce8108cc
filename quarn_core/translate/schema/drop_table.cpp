#include "quarn_core/translate/schema/drop_table.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/translate/schema/sequence.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace insn = vdbe::insn;

namespace {

constexpr size_t kMainDb = 0;
constexpr size_t kTempDb = 1;

// The rows of the TEMP triggers that watch the dropped table of database
// `db`: a trigger naming no database watches main's table unless temp has
// one of that name.
Result<void> emit_drop_temp_triggers(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const std::shared_ptr<Connection>& connection, size_t db,
                                     const std::string& table) {
  if (db == kTempDb || !connection || !connection->has_temp_database()) return {};
  const auto temp = QTRY(resolver.schema_of(kTempDb));
  if (!temp) return {};
  const bool temp_has_table = temp->tables.contains(table);
  std::vector<std::string> names;
  for (const auto& t : temp->get_triggers_for_table(table)) {
    const size_t watched = t->target_database_id ? *t->target_database_id : (temp_has_table ? kTempDb : 0);
    if (watched == db) names.push_back(util::normalize_ident(t->name));
  }
  if (names.empty()) return {};
  program.begin_write_on_database(kTempDb, temp->schema_version);
  auto schema_table = temp->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  for (const auto& n : names) {
    emit_delete_rows_named(program, schema_table, 1, kTempDb, 1, n, "sqlite_schema", std::string("trigger"));
  }
  program.emit_insn(insn::SetCookie{.db = kTempDb, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(temp->schema_version + 1), .p5 = 0});
  return {};
}

// A virtual table: its schema row goes, then its module destroys it.
Result<void> emit_drop_virtual_table(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                     const schema::Schema& target, size_t db, const VirtualTable& vt,
                                     const std::string& written) {
  QTRY_VOID(vt.require_module());
  if (vt.kind != VirtualTable::Kind::VirtualTable || vt.registration != 0) {
    return Err(TolveError::parse(fmt::format("table {} may not be dropped", vt.name)));
  }
  auto schema_table = target.get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  const std::string name = util::normalize_ident(written);
  std::optional<CaptureCursor> cdc;
  if (db == kMainDb) cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), "sqlite_schema"));
  if (cdc) QTRY_VOID(emit_capture_schema_row_deletes(program, resolver, *cdc, schema_table, 2, name, "table"));
  emit_delete_rows_named(program, schema_table, 1, db, 2, name, "sqlite_schema");
  if (cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  program.emit_insn(insn::VDestroy{.table_name = vt.name, .db = db});
  program.emit_insn(insn::DropTable{.db = db, ._p2 = 0, ._p3 = 0, .table_name = written});
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(target.schema_version + 1), .p5 = 0});
  return {};
}

// The capture-version rows of a dropped table (named in any letter case),
// with their index entries: the version table is keyed by table name.
Result<void> emit_drop_capture_version(vdbe::ProgramBuilder& program, const schema::Schema& main,
                                       const std::string& name) {
  auto versions = main.get_btree_table("quarn_cdc_version");
  if (!versions) return {};
  const auto indexes = main.get_indices("quarn_cdc_version");
  for (const auto& ix : indexes) {
    // A key the loop cannot read from the row alone: the row stays.
    for (const auto& ic : ix->columns) {
      if (ic.expr || ic.pos_in_table == schema::IndexColumn::kExpression) return {};
    }
  }
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(versions)));
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(versions->root_page),
                                    .db = kMainDb});
  std::vector<size_t> index_cursors;
  for (const auto& ix : indexes) {
    index_cursors.push_back(program.alloc_cursor_index(std::nullopt, index_desc(ix)));
    program.emit_insn(insn::OpenWrite{.cursor_id = index_cursors.back(),
                                      .root_page = vdbe::RegisterOrLiteral::literal(ix->root_page), .db = kMainDb});
  }
  const size_t got = program.alloc_register(), want = program.alloc_register();
  program.emit_insn(insn::String8{.value = name, .dest = want});
  const vdbe::BranchOffset end = program.allocate_label(), top = program.allocate_label(),
                           next = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::Column{.cursor_id = cur, .column = 0, .dest = got,
                                 .default_ = std::nullopt, .null_only = false, .lent = false});
  program.emit_insn(insn::Ne{.lhs = got, .rhs = want, .target_pc = next, .flags = {},
                             .collation = CollationSeq::nocase()});
  for (size_t i = 0; i < indexes.size(); ++i) {
    const auto& ix = *indexes[i];
    const size_t n = ix.columns.size();
    const size_t key = program.alloc_registers(n + 1);
    for (size_t k = 0; k < n; ++k) QTRY_VOID(program.emit_column_or_rowid(cur, ix.columns[k].pos_in_table, key + k));
    program.emit_insn(insn::RowId{.cursor_id = cur, .dest = key + n});
    program.emit_insn(insn::IdxDelete{.start_reg = key, .num_regs = n + 1, .cursor_id = index_cursors[i],
                                      .raise_error_if_no_matching_entry = !ix.where_clause});
  }
  program.emit_insn(insn::Delete{.cursor_id = cur, .table_name = "quarn_cdc_version", .is_part_of_update = false});
  QTRY_VOID(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = cur});
  for (size_t c : index_cursors) program.emit_insn(insn::Close{.cursor_id = c});
  return {};
}

}  // namespace

Result<void> translate_drop_table(ast::Stmt::DropTable stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection) {
  const std::string& written = stmt.tbl_name.name.value;
  const size_t db = stmt.tbl_name.db_name ? QTRY(resolver.resolve_database_id(stmt.tbl_name))
                                          : QTRY(resolver.resolve_existing_table_database_id(written));
  const auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  const uint32_t version = target->schema_version;

  const auto found = target->get_table(schema::Schema::normalize_table_lookup_name(written));
  if (!found) {
    if (!stmt.if_exists) return Err(TolveError::parse("No such table: " + written));
    // Nothing to drop: only the schema the answer rests on is checked, so
    // the statement also runs on a read-only file and beside a writer.
    program.begin_read_on_database(db, version);
    return {};
  }
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(TolveError::parse("Cannot execute write statement in query_only mode"));
  }
  program.begin_write_on_database(db, version);
  // A full-text index drops its own storage tables, never a user.
  const bool index_storage = program.internal_origin && index_method::is_fts_storage_table(util::normalize_ident(written));
  if (schema::is_system_table(written) && !quarn_common::eq_ignore_ascii_case(written, "sqlite_stat1") &&
      !index_storage) {
    return Err(TolveError::parse("Cannot drop system table " + written));
  }
  if (target->is_materialized_view(written)) {
    return Err(TolveError::parse(
        fmt::format("Cannot DROP TABLE on materialized view {}. Use DROP VIEW instead.", written)));
  }
  // The views would keep rows of a table that no longer exists.
  if (auto views = target->get_dependent_materialized_views(written); !views.empty() && db == 0) {
    std::vector<std::string> named;
    std::string list;
    for (const auto& v : views) {
      if (std::find(named.begin(), named.end(), v) != named.end()) continue;
      named.push_back(v);
      list += (list.empty() ? "" : ", ") + v;
    }
    return Err(TolveError::parse(
        fmt::format("cannot drop table {}: materialized view(s) {} read it; drop them first", written, list)));
  }
  if (const auto* vt = found->virtual_table()) return emit_drop_virtual_table(program, resolver, *target, db, **vt, written);
  const auto* btree = found->btree();
  if (!btree) return Err(TolveError::internal("DROP TABLE of a table that is neither stored nor virtual"));
  const std::shared_ptr<schema::BTreeTable>& table = *btree;
  const std::string name = util::normalize_ident(written);
  if (fk_enforced(connection) && target->any_resolved_fks_referencing(name)) {
    QTRY_VOID(emit_fk_drop_table_parent(program, resolver, table, connection, db));
  }

  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  // The main database's schema changes are captured; not the drop of the
  // capture table itself, whose rows would go with it.
  std::optional<CaptureCursor> cdc;
  if (db == kMainDb && !(program.capture && quarn_common::eq_ignore_ascii_case(name, program.capture->table))) {
    cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), "sqlite_schema"));
  }
  if (cdc) QTRY_VOID(emit_capture_schema_row_deletes(program, resolver, *cdc, schema_table, 2, name, "table"));
  // Its own row, its indexes' and its triggers'.
  emit_delete_rows_named(program, schema_table, 1, db, 2, name, "sqlite_schema");
  if (cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  QTRY_VOID(emit_drop_temp_triggers(program, resolver, connection, db, name));

  // Every index, backing B-trees included: they go with their table. The
  // backing B-trees go first and leave the catalog at once, so that a
  // method dropping its own storage afterwards finds it gone instead of
  // freeing its pages a second time.
  if (auto listed = target->indexes.find(util::normalize_ident(name)); listed != target->indexes.end()) {
    auto keeps_own_storage = [](const schema::Index& ix) {
      return ix.index_method && !ix.index_method->definition().is_backing_btree;
    };
    for (const auto& ix : listed->second) {
      if (keeps_own_storage(*ix)) continue;
      program.emit_insn(insn::Destroy{.db = db, .root = ix->root_page, .former_root_reg = 0, .is_temp = 0});
      if (ix->index_method) program.emit_insn(insn::DropIndex{.db = db, .index = ix});
    }
    for (const auto& ix : listed->second) {
      if (!keeps_own_storage(*ix)) continue;
      const size_t cursor = program.alloc_cursor_index(std::nullopt, index_desc(ix));
      program.emit_insn(insn::IndexMethodDestroy{.db = db, .cursor_id = cursor});
    }
  }
  // Without auto-vacuum no root moves into the freed page, so no schema row
  // needs its root page repaired.
  const size_t former = program.alloc_register();
  program.emit_insn(insn::Destroy{.db = db, .root = table->root_page, .former_root_reg = former, .is_temp = 0});

  auto it = target->tables.find("sqlite_sequence");
  if (it != target->tables.end()) {
    if (const auto* seq = it->second.btree()) {
      emit_delete_rows_named(program, *seq, (*seq)->root_page, db, 0, name, "sqlite_sequence");
    }
  }
  // A dropped capture table leaves no recorded version behind: a new one of
  // that name gets the layout it asks for.
  if (db == kMainDb && name != "quarn_cdc_version") QTRY_VOID(emit_drop_capture_version(program, *target, name));
  program.emit_insn(insn::DropTable{.db = db, ._p2 = 0, ._p3 = 0, .table_name = written});
  if (const auto* bt = found->btree(); bt && (*bt)->has_autoincrement) {
    (void)QTRY(emit_drop_sequence_cleanup(program, *target, db, schema::autoincrement_sequence_name(name)));
  }
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

}  // namespace quarn_core::translate
