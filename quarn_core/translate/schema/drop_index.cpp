/*
 * Resolves the index to a database and a catalog entry while compiling, then emits the deletion of
 * its schema row, the new cookie, the release of its storage and the catalog removal, in that
 * order. The catalog itself is not touched during compilation; the emitted DropIndex carries the
 * entry found here.
 */
#include "quarn_core/translate/schema/drop_index.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace insn = vdbe::insn;

Result<void> translate_drop_index(ast::Stmt::DropIndex stmt, Resolver& resolver, vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection) {
  const size_t db = QTRY(resolver.resolve_existing_index_database_id(stmt.idx_name));
  const std::string name = util::normalize_ident(stmt.idx_name.name.value);
  const auto target = QTRY(resolver.schema_of(db));
  if (!target) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  const uint32_t version = target->schema_version;
  std::shared_ptr<schema::Index> index;
  // The statement names no table, so the index lists of all tables are searched for the normalized
  // name.
  for (const auto& [owner, list] : target->indexes) {
    for (const auto& ix : list) {
      if (ix->name == name) index = ix;
    }
  }
  if (!index) {
    if (!stmt.if_exists) return Err(TolveError::invalid_argument("No such index: " + name));
    // Nothing to delete: only the schema the answer rests on is checked.
    program.begin_read_on_database(db, version);
    return {};
  }
  // These indexes enforce a constraint of their table, so they go only with it. The test follows
  // the lookup, so a missing index of such a name is reported as missing, or ignored with IF
  // EXISTS.
  if (name.starts_with("sqlite_autoindex_")) {
    return Err(TolveError::invalid_argument("index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"));
  }
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(TolveError::parse("Cannot execute write statement in query_only mode"));
  }
  program.begin_write_on_database(db, version);

  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  std::optional<CaptureCursor> cdc;
  if (db == 0) cdc = QTRY(prepare_cdc_if_necessary(program, resolver.schema(), "sqlite_schema"));
  // The rows are captured before the delete below, while they can still be read.
  if (cdc) QTRY_VOID(emit_capture_schema_row_deletes(program, resolver, *cdc, schema_table, 1, name, "index"));
  // Matches on column 1 of sqlite_schema, the name, and only rows of type "index".
  emit_delete_rows_named(program, schema_table, 1, db, 1, name, "sqlite_schema", std::string("index"));
  if (cdc) QTRY_VOID(emit_cdc_autocommit_commit(program, resolver, *cdc));
  program.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
  // An index method that is not backed by an ordinary B-tree has no root page to free here, so
  // Destroy is kept for the other indexes.
  if (index->index_method && !index->index_method->definition().is_backing_btree) {
    // The method removes its own storage.
    const size_t cursor = program.alloc_cursor_index(std::nullopt, index_desc(index));
    program.emit_insn(insn::IndexMethodDestroy{.db = db, .cursor_id = cursor});
  } else {
    program.emit_insn(insn::Destroy{.db = db, .root = index->root_page, .former_root_reg = 0, .is_temp = 0});
  }
  // Comes last, after the storage instructions that still refer to this index.
  program.emit_insn(insn::DropIndex{.db = db, .index = index});
  return {};
}

}  // namespace quarn_core::translate
