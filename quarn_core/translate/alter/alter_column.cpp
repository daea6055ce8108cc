// ALTER TABLE ... RENAME COLUMN, ALTER COLUMN and DROP COLUMN.
//
// The stored SQL changes first: the table's row, its indexes and the
// foreign keys that name it through tolve_rename_column or
// tolve_alter_column row by row, triggers and views through UPDATEs of
// texts rewritten while compiling (a DROP COLUMN writes the table's new
// CREATE TABLE). Then the rows where their stored form changes, and the
// schema cookie. Last, the catalog objects whose text changed are taken
// out and read back from the rewritten rows, so that the catalog is what a
// fresh load of the file would give.
#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/column_rename.h"
#include "quarn_core/connection.h"
#include "quarn_core/custom_type_columns.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/table_rename.h"
#include "quarn_core/translate/alter/alter_table.h"
#include "quarn_core/translate/alter/alter_trigger_refs.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/schema/index_build.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/schema/create_table.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using CC = ast::ColumnConstraint;
using quarn_common::eq_ignore_ascii_case;

// Position of the temporary schema in the list of databases; position 0 is main. Objects stored
// here may name tables of another database, which is why most of the helpers below treat it apart.
constexpr size_t kTempDb = 1;

// Shared by the refusals a user can cause. Conditions that would mean the translator's own steps
// disagree are reported through TolveError::internal instead.
TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// Whether the expression names the column, bare or qualified by any table.
bool check_expr_references_column(const ast::Expr& e, std::string_view column) {
  // Once set it stays true, so a node visited after the hit cannot clear it. The qualifier of a
  // Qualified node is not compared: for column "a", both a and other.a count, which errs toward
  // refusing a statement.
  bool found = false;
  schema::detail::walk(e, [&](const ast::Expr& node) {
    if (const auto* id = node.as<ast::Expr::Id>()) found = found || eq_ignore_ascii_case(id->name.value, column);
    if (const auto* nm = node.as<ast::Expr::Name>()) found = found || eq_ignore_ascii_case(nm->name.value, column);
    if (const auto* q = node.as<ast::Expr::Qualified>()) found = found || eq_ignore_ascii_case(q->column.value, column);
    return !found;
  });
  return found;
}

// A trigger or view whose stored text is written again.
struct TextUpdate {
  // The database that holds the trigger or view, which may differ from the altered table's: a
  // temporary trigger on a main table has db 1 while the table has db 0.
  size_t db = 0;
  std::string kind;  // "trigger" or "view"
  std::string name;
  // The complete new text for the object's schema row, not just the part that changed.
  std::string sql;
};

// What FROM names resolve to for objects of database `home`: its own
// tables and views, and for temporary objects the main database's after
// the temporary ones.
util::RenameCatalogLookup catalog_lookup(const Resolver& resolver, size_t home, size_t target_db,
                                         const std::string& target) {
  // The closure copies the target name but keeps the resolver by reference, so it must not outlive
  // the resolver. Callers here build it as a call argument and drop it afterwards. Its answer is
  // empty when no database in the order has the name.
  return [&resolver, home, target_db, target](std::string_view name) -> std::optional<util::RenameCatalogEntry> {
    std::vector<size_t> order{home};
    // The order decides shadowing: home 1 searches {1, 0}, so a temporary table hides a main table
    // of the same name, while home 0 searches {0} and cannot see temporary objects.
    if (home == kTempDb) order.push_back(0);
    for (size_t db : order) {
      auto s = resolver.schema_of(db);
      if (!s || !*s) continue;
      const schema::Schema& schema = **s;
      if (auto v = schema.views.find(std::string(name)); v != schema.views.end()) {
        return util::RenameCatalogEntry{.is_view = true, .view_sql = v->second->sql, .columns = {}, .is_target = false};
      }
      if (auto t = schema.get_btree_table(schema::Schema::normalize_table_lookup_name(name))) {
        util::RenameCatalogEntry e;
        // An unnamed column still takes a slot, as an empty string, so that positions in this list
        // agree with positions in the table.
        for (const auto& c : t->columns) e.columns.push_back(c.name ? util::normalize_ident(*c.name) : std::string());
        // Both the database and the name must match. A temporary table that shadows the altered
        // main table is found first and is not the target, so references to it keep their column
        // names. The name is compared exactly, which is why callers pass the target in normalized
        // form.
        e.is_target = db == target_db && name == target;
        return e;
      }
    }
    return std::nullopt;
  };
}

// The databases whose triggers and views can name the altered table.
std::vector<size_t> affected_databases(const Resolver& resolver, size_t db) {
  // The table's own database comes first and the temporary one follows if it has a schema: db 0
  // gives {0, 1}, db 2 gives {2, 1}, and db 1 gives {1} without a duplicate.
  std::vector<size_t> out{db};
  if (db != kTempDb) {
    if (auto t = resolver.schema_of(kTempDb); t && *t) out.push_back(kTempDb);
  }
  return out;
}

// Every trigger and view whose text names the column, rewritten to the new
// name. A trigger that would be left naming a column that is gone refuses
// the rename.
Result<std::vector<TextUpdate>> rename_in_triggers_and_views(const Resolver& resolver, size_t db,
                                                             const util::ColumnRename& rename) {
  std::vector<TextUpdate> out;
  for (const auto& entry : QTRY(collect_triggers_for_alter_target(resolver, db))) {
    const auto& trigger = *entry.trigger;
    // The result has two layers: an error of the check itself passes through QTRY, and a value is
    // the name of a table the trigger cannot resolve.
    if (auto missing = QTRY(validate_trigger_table_refs_after_rename(trigger, rename.table, resolver, entry.db, db))) {
      return Err(parse_error(fmt::format("error in trigger {}: no such table: {}", trigger.name, *missing)));
    }
    auto sql = util::rewrite_trigger_sql_for_column_rename(trigger.sql, trigger.name, rename,
                                                          catalog_lookup(resolver, entry.db, db, rename.table));
    // Three outcomes follow from the rewrite: an error, an empty optional when the trigger does
    // not name the column, and a new text. The last one alone adds an update.
    if (!sql) {
      std::string why(sql.error().text());
      // A message that already names its trigger goes out unchanged; wrapping it would give the
      // prefix twice.
      if (why.starts_with("error in trigger ")) return std::unexpected(std::move(sql).error());
      return Err(parse_error(fmt::format("error in trigger {} after rename column: {}", trigger.name, why)));
    }
    if (*sql) out.push_back({entry.db, "trigger", trigger.name, std::move(**sql)});
  }
  for (size_t home : affected_databases(resolver, db)) {
    auto schema = QTRY(resolver.schema_of(home));
    // Copies of the shared pointers are collected so that they can be put in order without
    // touching the catalog's map.
    std::vector<std::shared_ptr<schema::View>> views;
    for (const auto& [name, view] : schema->views) views.push_back(view);
    // The catalog's map has no order; the statement's effect should not
    // depend on it.
    std::ranges::sort(views, {}, &schema::View::name);
    for (const auto& view : views) {
      // A view that cannot be rewritten ends the rename with its error. The drop check below
      // passes over such a view instead.
      auto sql = QTRY(util::rewrite_view_sql_for_column_rename(view->sql, rename,
                                                               catalog_lookup(resolver, home, db, rename.table)));
      if (sql) out.push_back({home, "view", view->name, std::move(*sql)});
    }
  }
  return out;
}

// DROP COLUMN: no trigger and no view may still read the column. The same
// scoped rewrite decides: whatever it would rename reads the column.
Result<void> check_triggers_and_views_after_drop(const Resolver& resolver, size_t db, const std::string& table,
                                                 const std::string& column) {
  // The new name has a control character appended so that it differs from the old one, and any
  // reference therefore shows up as a changed text. For column "a" the probe renames a to a
  // followed by byte 1. The rewritten text is thrown away; what counts is whether there was one.
  const util::ColumnRename probe{table, util::normalize_ident(column), column + "\x01"};
  for (const auto& entry : QTRY(collect_triggers_for_alter_target(resolver, db))) {
    const auto& trigger = *entry.trigger;
    if (auto missing = QTRY(validate_trigger_table_refs_after_rename(trigger, table, resolver, entry.db, db))) {
      return Err(parse_error(fmt::format("error in trigger {}: no such table: {}", trigger.name, *missing)));
    }
    auto r = util::rewrite_trigger_sql_for_column_rename(trigger.sql, trigger.name, probe,
                                                        catalog_lookup(resolver, entry.db, db, table));
    // An error counts as a reference here, so a trigger whose text cannot be analysed also blocks
    // the drop, and the message is the same in both cases.
    if (!r || *r) {
      return Err(parse_error(fmt::format("error in trigger {} after drop column: no such column: {}", trigger.name, column)));
    }
  }
  for (size_t home : affected_databases(resolver, db)) {
    auto schema = QTRY(resolver.schema_of(home));
    for (const auto& [name, view] : schema->views) {
      // A view that does not load is no concern of this statement.
      auto r = util::rewrite_view_sql_for_column_rename(view->sql, probe, catalog_lookup(resolver, home, db, table));
      if (!r || !*r) continue;
      return Err(parse_error(fmt::format("error in view {} after drop column: no such column: {}", view->name, column)));
    }
  }
  return {};
}

// Turns {"a", "b"} into 'a', 'b' for use inside IN (...). An empty list gives an empty string, so
// callers test for that before building a condition.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "'" : ", '") + escape_sql_string(n) + "'";
  return out;
}

// For tbl_name and {"t", "u"} this gives (tbl_name = 't' COLLATE NOCASE OR tbl_name = 'u' COLLATE
// NOCASE). The names passed in are normalized while the schema rows keep the case of the original
// statement, hence NOCASE. The outer parentheses keep the ORs together when the caller puts an AND
// in front; an empty list would leave bare parentheses, so the caller checks first.
std::string nocase_any(std::string_view column, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    out += fmt::format("{}{} = '{}' COLLATE NOCASE", out.empty() ? "" : " OR ", column, escape_sql_string(n));
  }
  return "(" + out + ")";
}

// The catalog objects whose stored text changed, taken out and read back.
// Tables come back with their indexes and triggers; temporary triggers on
// a reloaded table were taken out with it and come back too.
void emit_catalog_reload(vdbe::ProgramBuilder& program, const Resolver& resolver, size_t db,
                         const std::vector<std::string>& tables, const std::vector<TextUpdate>& updates) {
  for (size_t home : affected_databases(resolver, db)) {
    auto s = resolver.schema_of(home);
    if (!s || !*s) continue;
    const schema::Schema& schema = **s;
    std::vector<std::string> triggers, views;
    // Sorts out which rewritten triggers must be dropped and read back by name. One that sits on a
    // reloaded table of this database leaves and returns with that table, and listing it again
    // would drop it a second time.
    for (const auto& u : updates) {
      if (u.db != home || u.kind != "trigger") continue;
      auto found = std::ranges::find_if(schema.triggers, [&](const auto& kv) {
        return std::ranges::any_of(kv.second, [&](const auto& t) { return t->name == u.name; });
      });
      // The trigger map is keyed by table, so the key of the entry that holds the trigger tells
      // which table it belongs to. A trigger on a table or view outside the list fails this test
      // and is handled by name.
      const bool on_reloaded = home == db && found != schema.triggers.end() &&
                               std::ranges::find(tables, found->first) != tables.end();
      if (!on_reloaded) triggers.push_back(u.name);
    }
    // Here home is the temporary database. The table condition further down runs against the
    // altered table's own schema and cannot find temporary triggers, so they are gathered by name,
    // even those whose text stayed the same. The lookup in the list avoids naming a rewritten one
    // twice.
    if (home != db) {
      for (const auto& t : tables) {
        for (const auto& trigger : schema.get_triggers_for_table(t)) {
          if (std::ranges::find(triggers, trigger->name) == triggers.end()) triggers.push_back(trigger->name);
        }
      }
    }
    // Every view of the database is reloaded, not just the rewritten ones: a view over the altered
    // table may have new column names or types although its own text is unchanged.
    for (const auto& [name, view] : schema.views) views.push_back(view->name);
    // All removals come before the first ParseSchema, so a row read back does not meet the old
    // object under the same name.
    for (const auto& t : triggers) program.emit_insn(insn::DropTrigger{.db = home, .trigger_name = t});
    for (const auto& v : views) program.emit_insn(insn::DropView{.db = home, .view_name = v});
    std::vector<std::string> where;
    if (home == db) {
      for (const auto& t : tables) {
        program.emit_insn(insn::DropTable{.db = db, ._p2 = 0, ._p3 = 0, .table_name = t});
      }
      // Index and trigger rows carry the name of their table in tbl_name, so one condition brings
      // back a table together with everything attached to it.
      if (!tables.empty()) where.push_back("type IN ('table', 'index', 'trigger') AND " + nocase_any("tbl_name", tables));
    }
    if (!triggers.empty()) where.push_back("type = 'trigger' AND name IN (" + quoted_list(triggers) + ")");
    if (!where.empty()) {
      std::string clause;
      // The conditions are joined into a single clause of the form (type IN (...) AND ...) OR
      // (type = 'trigger' AND name IN (...)). Because it is one query, a row that meets both parts
      // is still read once.
      for (const auto& w : where) clause += (clause.empty() ? "(" : " OR (") + w + ")";
      program.emit_insn(insn::ParseSchema{.db = home, .where_clause = std::move(clause)});
    }
    // Views last: their columns come from the tables read back above.
    if (!views.empty()) {
      program.emit_insn(insn::ParseSchema{.db = home, .where_clause = "type = 'view' AND name IN (" + quoted_list(views) + ")"});
    }
  }
}

// Emits one schema row update for each text. The step that emit_schema_sql_update accepts is left
// empty, because the caller writes the cookies and reloads the catalog once, after all of its
// changes.
Result<void> emit_text_updates(Resolver& resolver, vdbe::ProgramBuilder& program,
                               const std::shared_ptr<Connection>& connection, const std::vector<TextUpdate>& updates) {
  for (const auto& u : updates) {
    QTRY_VOID(emit_schema_sql_update(resolver, program, connection, u.db, u.kind, u.name, u.sql,
                                     [](vdbe::ProgramBuilder&) -> Result<void> { return {}; }));
  }
  return {};
}

// One pass over the table's rows, read in the catalog's layout into a row
// of `shaped` (column k from source column source_of[k]; none: NULL). With
// `validate`, that column's NOT NULL and CHECKs and a STRICT table's types
// are tested as an INSERT would; with `rewrite`, each row is stored again
// in the new layout under its rowid.
Result<void> emit_row_pass(vdbe::ProgramBuilder& program, const Resolver& resolver,
                           const std::shared_ptr<Connection>& connection, size_t db,
                           const std::shared_ptr<schema::BTreeTable>& source,
                           const std::shared_ptr<schema::BTreeTable>& shaped,
                           const std::vector<std::optional<size_t>>& source_of, std::optional<size_t> validate,
                           bool rewrite) {
  // The map is indexed by position in the new table, so a shorter one would be read past its end
  // below.
  if (source_of.size() != shaped->columns.size()) return Err(TolveError::internal("row rewrite map does not fit"));
  // Such a table is keyed by its primary key, not by a rowid, and this
  // pass writes rows back under their rowid.
  if (!source->has_rowid) {
    return Err(parse_error(fmt::format("cannot rewrite the rows of WITHOUT ROWID table {}", source->name)));
  }
  InsertEmitCtx ctx;
  ctx.table = shaped;
  ctx.database_id = db;
  // The cursor is described by the old table because the records it meets are still in the old
  // layout. The new layout appears in registers first, and in the table once a record is made from
  // them.
  ctx.table_cursor_id = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(source)));
  if (rewrite) {
    program.emit_insn(insn::OpenWrite{.cursor_id = ctx.table_cursor_id,
                                      .root_page = vdbe::RegisterOrLiteral::literal(source->root_page), .db = db});
  } else {
    program.emit_insn(insn::OpenRead{.cursor_id = ctx.table_cursor_id, .root_page = source->root_page, .db = db});
  }
  const auto top = program.allocate_label(), end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = ctx.table_cursor_id, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  // The registers follow the new table's columns, with room for the key and the finished record.
  Insertion row = alloc_row_image(program, *shaped);
  program.emit_insn(insn::RowId{.cursor_id = ctx.table_cursor_id, .dest = row.key_reg});
  for (const auto& m : row.cols) {
    // Generated columns are filled in after this loop, when the columns they are computed from are
    // in their registers.
    if (m.column->is_generated()) continue;
    const auto from = source_of[m.column_pos];
    // A rowid alias keeps its value in the key; a column that stops being
    // the alias reads it from there (emit_column_or_rowid does).
    if (m.column->is_rowid_alias() || !from || source->columns[*from].is_generated()) {
      // NULL also goes to a column that was generated and no longer is: its old value was computed
      // and is not carried over. If the new definition says NOT NULL, the test below then meets
      // that NULL on the first row.
      program.emit_insn(insn::Null{.dest = m.reg, .dest_end = std::nullopt});
      continue;
    }
    QTRY_VOID(program.emit_column_or_rowid(ctx.table_cursor_id, *from, m.reg));
  }
  // Has to follow the loop above, since the expressions read its registers, and precede the tests,
  // which may look at a generated column.
  QTRY_VOID(emit_virtual_columns(program, resolver, row, ctx));
  if (validate) {
    // Values are brought to the form they would be stored in before a constraint sees them. A
    // CHECK such as typeof(x) = 'integer' on a column changed from TEXT to INTEGER must judge 12,
    // not '12'. A STRICT table tests the types, another table applies affinities.
    if (shaped->is_strict) {
      program.emit_insn(insn::TypeCheck{.start_reg = row.first_column_reg, .count = row.num_record_columns,
                                        .check_generated = true, .table_reference = shaped});
    } else {
      emit_row_affinity(program, row, *shaped);
    }
    // The tests are narrowed by handing the shared INSERT routines a reduced context: a copy of
    // the table for the CHECKs and a list of assigned columns for NOT NULL. The shared table
    // object itself stays as it is, since later steps still use it.
    InsertEmitCtx only = ctx;
    auto copy = std::make_shared<schema::BTreeTable>(*shaped);
    const auto& name = shaped->columns[*validate].name;
    // What remains are the CHECKs attached to the validated column. Those of other columns and
    // those of the table as a whole are removed from the copy.
    std::erase_if(copy->check_constraints, [&](const schema::CheckConstraint& ck) {
      return !ck.column || !name || !eq_ignore_ascii_case(*ck.column, *name);
    });
    only.table = copy;
    only.assigned.assign(shaped->columns.size(), false);
    only.assigned[*validate] = true;
    QTRY_VOID(emit_notnulls(program, resolver, row, only));
    QTRY_VOID(emit_check_constraints(program, resolver, row, only));
    // With foreign keys enforced, the column's values are references now
    // that nothing has checked.
    if (fk_enforced(connection) && name) {
      std::vector<std::shared_ptr<schema::ForeignKey>> keys;
      for (const auto& fk : shaped->foreign_keys) {
        // A key of several columns is included as soon as the validated column is one of them,
        // because a new value there changes the whole reference. Child column names are compared
        // in normalized form.
        if (std::ranges::find(fk->child_columns, util::normalize_ident(*name)) != fk->child_columns.end()) keys.push_back(fk);
      }
      QTRY_VOID(emit_fk_checks_of_stored_child(program, resolver, shaped, keys, row, db));
    }
  }
  if (rewrite) {
    std::string affinities;
    for (const auto& c : shaped->columns) {
      // Generated columns are not part of the record, so the string has one letter for each stored
      // column: (a INTEGER, g generated, b TEXT) gives two letters, for a and b. A letter too many
      // would shift the affinities that come after it.
      if (c.is_generated()) continue;
      // ANY in a STRICT table keeps a value exactly as given, and Blob is the affinity that
      // converts nothing. Without this case the text '007' could be turned into the number 7.
      const bool any = shaped->is_strict && eq_ignore_ascii_case(c.ty_str(), "any");
      affinities += affinity_letter(any ? Affinity::Blob : c.affinity());
    }
    // MakeRecord takes 16-bit register numbers. The casts below would silently cut off larger ones
    // and build the record from the wrong registers.
    if (row.record_reg > UINT16_MAX || row.first_column_reg + row.num_record_columns > UINT16_MAX) {
      return Err(TolveError::internal("too many registers for a row rewrite"));
    }
    program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(row.first_column_reg),
                                       .count = static_cast<uint16_t>(row.num_record_columns),
                                       .dest_reg = static_cast<uint16_t>(row.record_reg), .index_name = std::nullopt,
                                       .affinity_str = std::move(affinities)});
    // In this mode the old version of the row is ended before the new one is written. The flag
    // marks the deletion as half of an update, not a removal of the row.
    if (connection && connection->uses_mvcc()) {
      program.emit_insn(insn::Delete{.cursor_id = ctx.table_cursor_id, .table_name = shaped->name, .is_part_of_update = true});
    }
    // The row goes back under the rowid it was read with, so it keeps its place in the table and
    // the scan can move on from it with Next.
    program.emit_insn(insn::Insert{.cursor = ctx.table_cursor_id, .key_reg = row.key_reg, .record_reg = row.record_reg,
                                   .flag = vdbe::InsertFlags(0), .table_name = shaped->name});
  }
  program.emit_insn(insn::Next{.cursor_id = ctx.table_cursor_id, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = ctx.table_cursor_id});
  return {};
}

// The table as it will load from its new text.
Result<std::shared_ptr<schema::BTreeTable>> reshaped_table(std::string_view sql, int64_t root,
                                                           const schema::Schema& target) {
  // Parsing the text gives the declared columns. Constraints from domains and the preparation of
  // generated columns are then added, as the text alone does not carry them in usable form.
  auto t = std::make_shared<schema::BTreeTable>(QTRY(schema::BTreeTable::from_sql(sql, root)));
  QTRY_VOID(schema::propagate_domain_constraints(*t, target));
  QTRY_VOID(schema::prepare_generated_columns(*t));
  return t;
}

// The table's text as stored, under the name as the statement writes it.
Result<std::string> table_sql(const schema::BTreeTable& table, const std::string& written) {
  schema::BTreeTable shown = table;
  shown.name = written;
  // These CHECKs were copied in from a domain when the table was loaded. Writing them out would
  // make them the table's own, and the next load would add the domain's again beside them.
  std::erase_if(shown.check_constraints, [](const schema::CheckConstraint& ck) { return ck.from_domain; });
  return shown.to_sql();
}

// An index can depend on a column in three ways: as a plain key column, matched by position;
// inside an expression key; or in the WHERE of a partial index. The last two are matched by name,
// so the name must belong to the same table as the position.
bool index_reads_column(const schema::Index& ix, size_t pos, std::string_view name) {
  for (const auto& c : ix.columns) {
    if (c.pos_in_table == pos) return true;
    if (c.expr && check_expr_references_column(**c.expr, name)) return true;
  }
  return ix.where_clause && check_expr_references_column(**ix.where_clause, name);
}

// The table's sqlite_sequence row (its name matched ignoring case, as
// sqlite3 stores it as written).
Result<void> emit_delete_sqlite_sequence_entry(vdbe::ProgramBuilder& program, const schema::Schema& target, size_t db,
                                               const std::string& table) {
  auto seq = target.get_btree_table("sqlite_sequence");
  // A database without this table has no counters to remove, and no code is emitted.
  if (!seq || seq->columns.empty()) return {};
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(seq)));
  const size_t want = program.alloc_register(), name = program.alloc_register();
  program.emit_insn(insn::String8{.value = table, .dest = want});
  // The wanted name is the same for every row, so the instruction is marked as constant and need
  // not be repeated inside the loop.
  program.mark_last_insn_constant();
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(seq->root_page), .db = db});
  const auto top = program.allocate_label(), end = program.allocate_label(), skip = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  // Column 0 of sqlite_sequence is the table name; column 1 holds the counter.
  QTRY_VOID(program.emit_column_or_rowid(cur, 0, name));
  program.emit_insn(insn::Ne{.lhs = name, .rhs = want, .target_pc = skip, .flags = {}, .collation = CollationSeq::nocase()});
  // The scan goes on after a deletion, so if several rows carry the name, all of them are removed.
  program.emit_insn(insn::Delete{.cursor_id = cur, .table_name = "sqlite_sequence", .is_part_of_update = false});
  QTRY_VOID(program.preassign_label_to_next_insn(skip));
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

// Child tables whose foreign keys name `table` as their parent: their
// stored text names its columns.
std::vector<std::string> fk_children(const schema::Schema& s, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& [name, t] : s.tables) {
    const auto* bt = t.btree();
    // Tables without a b-tree have no foreign keys to look at here. A table that refers to itself
    // is left out because the caller has already put it at the head of its list.
    if (!bt || name == table) continue;
    for (const auto& fk : (*bt)->foreign_keys) {
      if (fk->parent_table == table) {
        // One key is enough. Stopping here keeps a child with two keys to the same parent from
        // being listed, and later dropped from the catalog, twice.
        out.push_back(name);
        break;
      }
    }
  }
  // The map has no dependable order; sorting makes the same statement produce the same program.
  std::ranges::sort(out);
  return out;
}

}  // namespace

// Works in two halves. Everything that can be decided from the catalog is checked first, with the
// new table built in memory; then code is emitted for the schema rows, the table's rows, the
// indexes, the cookie and the catalog reload, in that order. With rename_only the new table is
// never built, and neither rows nor indexes are touched.
Result<void> translate_alter_column(const ast::Name& old_column, const ast::ColumnDefinition& def, bool rename_only,
                                    const std::string& written, size_t db, uint32_t version,
                                    const std::shared_ptr<schema::BTreeTable>& catalog_table, Resolver& resolver,
                                    vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  const schema::BTreeTable& table = *catalog_table;
  const auto found = table.get_column(old_column.value);
  if (!found) return Err(parse_error(fmt::format("no such column: \"{}\"", old_column.value)));
  const size_t index = found->first;
  const schema::Column& old_col = *found->second;
  const std::string& new_name = def.col_name.value;
  for (const auto& c : table.columns) {
    if (c.name && eq_ignore_ascii_case(*c.name, new_name)) {
      return Err(parse_error(fmt::format("duplicate column name: \"{}\"", new_name)));
    }
  }
  // Nothing below builds a new key or a unique index, so a definition that asks for one is turned
  // away before any code is emitted.
  for (const auto& c : def.constraints) {
    if (std::holds_alternative<CC::PrimaryKey>(c.constraint.v)) return Err(parse_error("PRIMARY KEY constraint cannot be altered"));
  }
  for (const auto& c : def.constraints) {
    if (std::holds_alternative<CC::Unique>(c.constraint.v)) return Err(parse_error("UNIQUE constraint cannot be altered"));
  }
  // A column's own UNIQUE is written in the definition this replaces: its
  // automatic index would outlive the constraint (no longer enforced, and a
  // schema the next read of it rejects).
  if (!rename_only && old_col.unique()) {
    return Err(parse_error(fmt::format("cannot alter column \"{}\": UNIQUE", old_column.value)));
  }
  const auto target = QTRY(resolver.schema_of(db));
  // Two forms of the table name are in use from here on: the normalized one finds catalog entries,
  // and the one the statement wrote goes into stored text and messages.
  const std::string lower = util::normalize_ident(written);

  // The table as the new text will define it, and how its rows relate.
  std::shared_ptr<schema::BTreeTable> reshaped;
  // What the rows need: rewrite stores them again, validate reads them and tests the column,
  // drop_sequence removes the AUTOINCREMENT counter. All stay false for a plain rename.
  bool rewrite = false, validate = false, drop_sequence = false;
  if (!rename_only) {
    QTRY_VOID(check_column_collation(def, resolver));
    const schema::Column replacement = QTRY(schema::Column::try_from(def));
    for (const auto& c : def.constraints) {
      const auto* g = std::get_if<CC::Generated>(&c.constraint.v);
      if (!g) continue;
      if (g->typ == ast::GeneratedColumnType::Stored) return Err(parse_error("cannot add a STORED column"));
      QTRY_VOID(check_generated_extension_calls(*g->expr, resolver));
      QTRY_VOID(schema::validate_generated_expr(*g->expr));
      // A table needs a column that is really stored. With t(a, g generated), turning a into a
      // generated column would leave none; the altered column itself is not counted, whatever it
      // was before.
      bool other_stored = false;
      for (size_t i = 0; i < table.columns.size(); ++i) other_stored = other_stored || (i != index && !table.columns[i].is_generated());
      if (!other_stored) return Err(parse_error("must have at least one non-generated column"));
    }
    // The rewrite is tried at compile time on a text generated from the catalog. This gives the
    // new table's properties before any code runs, and an unusable definition fails here.
    const std::string old_sql = QTRY(table_sql(table, written));
    auto def_text = ast::to_sql(def);
    if (!def_text) return Err(TolveError::internal(def_text.error().message));
    auto new_sql =
        QTRY(util::alter_column_in_schema_sql("table", written, old_sql, written, old_column.value, *def_text, false));
    if (!new_sql) return Err(TolveError::internal("altered column missing from its table's text"));
    reshaped = QTRY(reshaped_table(*new_sql, table.root_page, *target));
    // Later steps use the same position for the old and the new column and map the rows one to
    // one, which holds only if the count is unchanged.
    if (reshaped->columns.size() != table.columns.size()) {
      return Err(TolveError::internal("altered table lost or gained a column"));
    }
    const schema::Column& now = reshaped->columns[index];
    // Rows are stored again if their bytes would differ: TEXT to INTEGER turns '12' into 12, a
    // generated column has no place in the record, and a rowid alias keeps its value in the key.
    // VARCHAR(10) to TEXT has the same affinity in an ordinary table and needs just the reading
    // pass.
    rewrite = old_col.affinity_with_strict(table.is_strict) != now.affinity_with_strict(reshaped->is_strict) ||
              old_col.is_generated() != now.is_generated() || old_col.is_rowid_alias() != now.is_rowid_alias();
    validate = true;
    // The counter belongs to the INTEGER PRIMARY KEY. Once the column stops being the rowid alias,
    // AUTOINCREMENT is gone from the definition and its entry would be left behind.
    drop_sequence = table.has_autoincrement && old_col.is_rowid_alias() && !now.is_rowid_alias();
    // Index entries hold the values as stored and ordered by the column's
    // collation: a changed collation would leave them out of order.
    for (const auto& ix : target->get_indices(lower)) {
      if (!index_reads_column(*ix, index, util::normalize_ident(old_column.value))) continue;
      if (old_col.collation() != now.collation()) {
        return Err(parse_error(fmt::format("cannot change the collation of column \"{}\": it is indexed", old_column.value)));
      }
    }
  }

  const util::ColumnRename rename{lower, util::normalize_ident(old_column.value), new_name};
  // Runs before this function emits its first instruction, so a trigger or view that refuses the
  // change leaves no half-built program. It applies to ALTER COLUMN as well, since the new
  // definition may bring a new name.
  const auto updates = QTRY(rename_in_triggers_and_views(resolver, db, rename));
  uint32_t temp_version = 0;
  // A temporary trigger or view may need new text although the table lives elsewhere. That makes a
  // second database written by the statement, with its own write transaction and cookie. When the
  // table is itself temporary, the ordinary cookie update at the end covers it.
  const bool temp_written = std::ranges::any_of(updates, [&](const TextUpdate& u) { return u.db == kTempDb && db != kTempDb; });
  if (temp_written) {
    temp_version = QTRY(resolver.schema_of(kTempDb))->schema_version;
    program.begin_write_on_database(kTempDb, temp_version);
  }

  auto schema_table = target->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(parse_error("sqlite_schema table not found in schema"));
  auto def_sql = ast::to_sql(def);
  if (!def_sql) return Err(TolveError::internal(def_sql.error().message));
  // The schema rows are rewritten while the program runs, by the SQL function chosen here, from
  // the table name, the old column name and the text of the new definition.
  QTRY_VOID(emit_schema_rewrite_loop(program, schema_table, db,
                                     rename_only ? functions::AlterTableFunc::RenameColumn
                                                 : functions::AlterTableFunc::AlterColumn,
                                     {written, old_column.value, *def_sql}, written, connection));
  QTRY_VOID(emit_text_updates(resolver, program, connection, updates));
  if (temp_written) emit_set_cookie(program, kTempDb, temp_version);
  // A rename leaves both flags false, and then reshaped is null and must not be touched.
  if (validate || rewrite) {
    std::vector<std::optional<size_t>> source_of;
    // The column keeps its position, so new column k is read from old column k.
    for (size_t k = 0; k < reshaped->columns.size(); ++k) source_of.emplace_back(k);
    QTRY_VOID(emit_row_pass(program, resolver, connection, db, catalog_table, reshaped, source_of, index, rewrite));
    if (rewrite) {
      // The mode's rows were written again as versions; so are the keys.
      const bool multi_version = connection && connection->uses_mvcc();
      // Index entries still hold the values from before the conversion. They are built again from
      // the rows, so this has to come after the row pass, and the rows are read in their new
      // layout.
      for (const auto& ix : target->get_indices(lower)) {
        if (ix->index_method) continue;
        const size_t cur = program.alloc_cursor_index(std::nullopt, index_desc(ix));
        QTRY_VOID(emit_refill_index(program, resolver, db, reshaped, *ix, cur,
                                    vdbe::RegisterOrLiteral::literal(ix->root_page),
                                    multi_version ? IndexClear::Entries : IndexClear::Btree));
      }
    }
  }
  if (drop_sequence) QTRY_VOID(emit_delete_sqlite_sequence_entry(program, *target, db, lower));
  emit_set_cookie(program, db, version);
  // The child tables are reloaded together with the altered one because their REFERENCES clauses
  // may have been given the new column name.
  std::vector<std::string> tables{lower};
  for (auto& child : fk_children(*target, lower)) tables.push_back(std::move(child));
  // Comes last because ParseSchema reads the schema rows as they stand when it runs, and all
  // updates to them must be done by then.
  emit_catalog_reload(program, resolver, db, tables, updates);
  return {};
}

// Refuses first and changes afterwards: each use of the column that would be left dangling has its
// own check and message. What passes is turned into a new CREATE TABLE text, and the rows are
// stored again without the column.
Result<void> translate_drop_column(const ast::Name& column, const std::string& written, size_t db, uint32_t version,
                                   const std::shared_ptr<schema::BTreeTable>& catalog_table, Resolver& resolver,
                                   vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  const schema::BTreeTable& table = *catalog_table;
  const std::string& name = column.value;
  const std::string lower_col = util::normalize_ident(name);
  if (table.columns.size() <= 1) {
    return Err(parse_error(fmt::format("cannot drop column \"{}\": no other columns exist", name)));
  }
  const auto found = table.get_column(name);
  if (!found) return Err(parse_error(fmt::format("no such column: \"{}\"", name)));
  const size_t index = found->first;
  const schema::Column& col = *found->second;
  if (col.primary_key()) return Err(parse_error(fmt::format("cannot drop column \"{}\": PRIMARY KEY", name)));
  bool unique = col.unique();
  // A table-level UNIQUE does not have to show on the column itself, so the sets are searched too.
  // With UNIQUE (a, b), neither a nor b can be dropped.
  for (const auto& set : table.unique_sets) {
    for (const auto& [c, order] : set.columns) unique = unique || util::normalize_ident(c) == lower_col;
  }
  if (unique) return Err(parse_error(fmt::format("cannot drop column \"{}\": UNIQUE", name)));
  const auto target = QTRY(resolver.schema_of(db));
  const std::string lower = util::normalize_ident(written);
  for (const auto& ix : target->get_indices(lower)) {
    // Plain key columns are tested before expressions, so an index that uses the column both ways
    // is reported with its positions. Both numbers in the message count from zero.
    for (size_t i = 0; i < ix->columns.size(); ++i) {
      if (ix->columns[i].pos_in_table == index) {
        return Err(parse_error(fmt::format(
            "cannot drop column \"{}\": it is referenced in the index {}; position in index is {}, position in table is {}",
            name, ix->name, i, index)));
      }
    }
    for (const auto& c : ix->columns) {
      if (c.expr && check_expr_references_column(**c.expr, lower_col)) {
        return Err(parse_error(fmt::format("error in index {} after drop column: no such column: {}", ix->name, name)));
      }
    }
    if (ix->where_clause && check_expr_references_column(**ix->where_clause, lower_col)) {
      return Err(parse_error(fmt::format("cannot drop column \"{}\": indexed", name)));
    }
  }
  // The changes are made on a copy, because the catalog's table must keep describing the old rows
  // until they have been read.
  schema::BTreeTable working = table;
  // A table-level CHECK that names the column would no longer parse, so it blocks the drop. A
  // CHECK attached to the column itself goes away with it just below.
  for (const auto& ck : working.check_constraints) {
    if (!ck.column && !ck.from_domain && check_expr_references_column(*ck.expr, lower_col)) {
      return Err(parse_error(fmt::format("error in table {} after drop column: no such column: {}", written, name)));
    }
  }
  std::erase_if(working.check_constraints,
                [&](const schema::CheckConstraint& ck) { return ck.column && util::normalize_ident(*ck.column) == lower_col; });
  for (const auto& fk : working.foreign_keys) {
    if (std::ranges::find(fk->child_columns, lower_col) != fk->child_columns.end()) {
      return Err(parse_error(fmt::format(
          "error in table {} after drop column: unknown column \"{}\" in foreign key definition", written, name)));
    }
  }
  size_t stored = 0;
  // Counts the stored columns that would be left. For t(a, g AS (a * 2)), dropping a gives 0 and
  // is refused, while dropping g gives 1.
  for (size_t i = 0; i < table.columns.size(); ++i) stored += i != index && !table.columns[i].is_generated();
  if (stored == 0) {
    return Err(parse_error(
        fmt::format("error in table {} after drop column: must have at least one non-generated column", written)));
  }
  // Finds generated columns computed from the dropped one: with c AS (a + 1), dropping a is
  // refused because c would have nothing to read.
  auto affected = QTRY(schema::columns_affected_by_update(table, index));
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i != index && table.columns[i].is_generated() && affected.contains(i)) {
      return Err(parse_error(fmt::format("error in table {} after drop column: no such column: {}", written, name)));
    }
  }
  QTRY_VOID(check_triggers_and_views_after_drop(resolver, db, lower, name));

  schema::ColumnsMut(working)->erase(working.columns.begin() + static_cast<std::ptrdiff_t>(index));
  const std::string sql = QTRY(table_sql(working, written));
  // The new table is parsed from the text that will be stored, so the rows are written in the
  // layout the next load of that text expects.
  auto reshaped = QTRY(reshaped_table(sql, table.root_page, *target));
  std::vector<std::optional<size_t>> source_of;
  // Columns after the dropped one move down by one place. Dropping position 1 of (a, b, c) leaves
  // new positions 0 and 1, which read from old positions 0 and 2.
  for (size_t k = 0; k < reshaped->columns.size(); ++k) source_of.emplace_back(k < index ? k : k + 1);
  // A generated column was never part of the records, so dropping one changes the text and leaves
  // the rows valid as they are.
  const bool rewrite = !col.is_generated();
  return emit_schema_sql_update(resolver, program, connection, db, "table", written, sql,
                                [&](vdbe::ProgramBuilder& p) -> Result<void> {
                                  // Emitted after the update of the table's schema row. The
                                  // indexes need no refill: one that reads the column was refused
                                  // above, and the rows keep their rowids.
                                  if (rewrite) {
                                    QTRY_VOID(emit_row_pass(p, resolver, connection, db, catalog_table, reshaped,
                                                            source_of, std::nullopt, true));
                                  }
                                  emit_set_cookie(p, db, version);
                                  // The list of text updates is empty because a trigger or view
                                  // that names the column has already stopped the statement. Views
                                  // and temporary triggers on the table are still read back, to
                                  // match its new columns.
                                  emit_catalog_reload(p, resolver, db, {lower}, {});
                                  return {};
                                });
}

}  // namespace quarn_core::translate
