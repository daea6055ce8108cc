// ALTER TABLE ... ADD COLUMN. No row is rewritten: rows written before the
// change end before the new column and read its default. So the refusals
// that concern those rows (a NOT NULL column without a usable default, a
// default that is no constant, a default its CHECK or type refuses, a
// virtual column's NOT NULL or CHECK) run against the table when the
// program runs, and stop it only when the table has a row.
#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/custom_type_columns.h"
#include "quarn_core/database.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/alter/alter_table.h"
#include "quarn_core/translate/schema/check_constraint.h"
#include "quarn_core/translate/alter/column_default.h"
#include "quarn_core/translate/schema/create_table.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/dml/write_set.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using X = ast::Expr;
using CC = ast::ColumnConstraint;
using quarn_common::eq_ignore_ascii_case;

TolveError parse_error(std::string text) { return TolveError::parse(std::move(text)); }

// A missing type name counts as built in, so the caller reports nothing for it. Letter case is
// ignored: Integer and INTEGER both match.
bool is_builtin_type(std::string_view t) {
  for (std::string_view b : {"int", "any", "blob", "text", "real", "integer"}) {
    if (eq_ignore_ascii_case(t, b)) return true;
  }
  return t.empty();
}

// Opens the table and jumps to the returned label when it has no row: what
// follows up to that label runs only for a table with rows.
Result<vdbe::BranchOffset> open_non_empty_guard(vdbe::ProgramBuilder& program,
                                                const std::shared_ptr<schema::BTreeTable>& table, size_t db) {
  // The label comes back unplaced: the caller has to put it after the guarded instructions, or the
  // jump of Rewind has no target. The callers pass the table as stored, without the new column.
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  program.emit_insn(insn::OpenRead{.cursor_id = cur, .root_page = table->root_page, .db = db});
  const auto end = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  return end;
}

void emit_halt(vdbe::ProgramBuilder& program, size_t code, std::string message) {
  program.emit_insn(insn::Halt{.err_code = code, .description = std::move(message), .on_error = std::nullopt,
                               .description_reg = std::nullopt});
}

Result<void> emit_refusal_if_rows(vdbe::ProgramBuilder& program, const std::shared_ptr<schema::BTreeTable>& table,
                                  size_t db, std::string message) {
  // The Halt sits between Rewind and the label, so one existing row is enough to stop the
  // statement, and an empty table jumps past it.
  const auto end = QTRY(open_non_empty_guard(program, table, db));
  emit_halt(program, 1, std::move(message));
  return program.preassign_label_to_next_insn(end);
}

// The copy of a CHECK with the new column (bare, or qualified by the table)
// replaced by its default: every existing row reads that value.
void substitute_default(X& e, const std::string& table, const std::string& column, const X& value) {
  // With DEFAULT 5, CHECK (b > 0) turns into (5) > 0. The return after a replacement matters: the
  // node that was matched is gone, and the inserted value must not be searched in turn.
  if (const auto* id = e.as<X::Id>(); id && eq_ignore_ascii_case(id->name.value, column)) {
    e = X::parenthesized(value);
    return;
  }
  if (const auto* q = e.as<X::Qualified>();
      q && eq_ignore_ascii_case(q->table.value, table) && eq_ignore_ascii_case(q->column.value, column)) {
    e = X::parenthesized(value);
    return;
  }
  schema::detail::each_child(e, [&](X& c) { substitute_default(c, table, column, value); });
}

// The column's CHECKs evaluated on its default, once, when the table has
// rows; a NULL default passes every CHECK.
Result<void> emit_add_column_check_validation(vdbe::ProgramBuilder& program, const schema::BTreeTable& table,
                                              const std::shared_ptr<schema::BTreeTable>& stored, const std::string& column,
                                              const schema::Column& col, const ast::ColumnDefinition& def,
                                              const Resolver& resolver, size_t db) {
  if (!col.default_ || expr_contains_null(**col.default_)) return {};
  std::vector<std::pair<std::optional<std::string>, const X*>> checks;
  for (const auto& c : def.constraints) {
    if (const auto* ck = std::get_if<CC::Check>(&c.constraint.v)) {
      checks.emplace_back(c.name ? std::optional<std::string>(c.name->value) : std::nullopt, ck->expr.get());
    }
  }
  if (checks.empty()) return {};
  const auto end = QTRY(open_non_empty_guard(program, stored, db));
  for (const auto& [name, expr] : checks) {
    // Changed in a copy, because the failure message below prints the CHECK as it was declared,
    // with the column name and not the default.
    X copy = *expr;
    substitute_default(copy, table.name, column, **col.default_);
    const size_t reg = program.alloc_register();
    QTRY(translate_expr(program, nullptr, copy, reg, resolver));
    const auto ok = program.allocate_label();
    // NULL and true both jump to ok; only false falls through to the Halt. For DEFAULT 5 with
    // CHECK (b > 10), (5) > 10 gives 0, neither jump is taken, and the statement stops if the
    // table has a row.
    program.emit_insn(insn::IsNull{.reg = reg, .target_pc = ok});
    program.emit_insn(insn::If{.reg = reg, .target_pc = ok, .jump_if_null = false});
    // The error text is the constraint's name, or the SQL of the CHECK when it has none.
    std::string shown = name ? *name : [&] {
      auto text = ast::to_sql(*expr);
      return text ? *text : std::string();
    }();
    emit_halt(program, 275, std::move(shown));
    QTRY_VOID(program.preassign_label_to_next_insn(ok));
  }
  return program.preassign_label_to_next_insn(end);
}

// A virtual column is computed from each row: NOT NULL and CHECK are tested
// row by row.
Result<void> emit_add_virtual_column_validation(vdbe::ProgramBuilder& program, const schema::BTreeTable& table,
                                                const schema::Column& col, const ast::ColumnDefinition& def,
                                                const Resolver& resolver, size_t db) {
  bool has_check = false;
  for (const auto& c : def.constraints) has_check = has_check || std::holds_alternative<CC::Check>(c.constraint.v);
  if (!col.notnull() && !has_check) return {};
  // Works on a copy: preparing the generated columns and dropping CHECK constraints below must not
  // reach the caller's table, whose CHECK list later goes into the AddColumn instruction.
  auto copy = std::make_shared<schema::BTreeTable>(table);
  QTRY_VOID(schema::prepare_generated_columns(*copy));
  if (!col.name) return Err(parse_error("generated column name is missing"));
  const auto found = copy->get_column(*col.name);
  if (!found) return Err(parse_error(fmt::format("new generated column unexpectedly missing from table {}", table.name)));
  // Only the new column's CHECKs: the others held when their rows were
  // written.
  std::erase_if(copy->check_constraints, [&](const schema::CheckConstraint& ck) {
    // A CHECK without an owning column is dropped too. The new ones carry the column name because
    // translate_add_column stores them that way.
    return !ck.column || !eq_ignore_ascii_case(*ck.column, *col.name);
  });
  InsertEmitCtx ctx;
  ctx.table = copy;
  ctx.database_id = db;
  ctx.table_cursor_id = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(copy)));
  // Reads the b-tree of the stored rows, but through a definition that already has the new column,
  // so that it can be computed for rows that don't hold it.
  program.emit_insn(insn::OpenRead{.cursor_id = ctx.table_cursor_id, .root_page = copy->root_page, .db = db});
  const auto end = program.allocate_label(), top = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = ctx.table_cursor_id, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  Insertion row = alloc_row_image(program, *copy);
  program.emit_insn(insn::RowId{.cursor_id = ctx.table_cursor_id, .dest = row.key_reg});
  QTRY_VOID(emit_read_row(program, resolver, row, ctx));
  if (has_check) QTRY_VOID(emit_check_constraints(program, resolver, row, ctx));
  if (col.notnull()) {
    const auto ok = program.allocate_label();
    // A value jumps over the Halt; the first row that computes NULL stops the whole statement.
    program.emit_insn(insn::NotNull{.reg = row.column_register(found->first), .target_pc = ok});
    emit_halt(program, 1, "NOT NULL constraint failed");
    QTRY_VOID(program.preassign_label_to_next_insn(ok));
  }
  // Goes back to top while rows remain; after the last one control falls through to end, where an
  // empty table also arrives from Rewind.
  program.emit_insn(insn::Next{.cursor_id = ctx.table_cursor_id, .pc_if_next = top});
  return program.preassign_label_to_next_insn(end);
}

Result<void> check_declared_type(const ast::ColumnDefinition& def, const schema::BTreeTable& table,
                                 const std::string& written, const schema::Schema& target) {
  const std::string& column = def.col_name.value;
  if (!def.col_type) {
    if (table.is_strict) return Err(parse_error(fmt::format("missing datatype for {}.{}", written, column)));
    return {};
  }
  const std::string& type = def.col_type->name;
  if (is_builtin_type(type)) return {};
  auto known = target.get_type_def_unchecked(util::normalize_ident(type));
  // An ordinary table takes an unknown type name as it stands; of the known ones only domains are
  // refused. In a STRICT table the name has to be built in or defined in the target schema.
  if (!table.is_strict) {
    if (known && known->is_domain) {
      return Err(parse_error(fmt::format("domain type columns require STRICT tables: {}.{}", written, column)));
    }
    return {};
  }
  if (!known) return Err(parse_error(fmt::format("unknown datatype for {}.{}: \"{}\"", written, column, type)));
  return {};
}

}  // namespace

// Works in three stages: refusals that need only the statement and the schema, then the change to
// table, then the program. table is the caller's working definition and is altered in place, while
// catalog_table still describes the stored rows and is what the non-empty guards open. Errors can
// still occur after the column is appended, so on failure table may be left with part of the
// change.
Result<void> translate_add_column(const ast::ColumnDefinition& def, const std::string& written, size_t db,
                                  uint32_t version, const std::shared_ptr<schema::BTreeTable>& catalog_table,
                                  schema::BTreeTable& table, Resolver& resolver, vdbe::ProgramBuilder& program,
                                  const std::shared_ptr<Connection>& connection) {
  bool generated = false;
  for (const auto& c : def.constraints) {
    const auto* g = std::get_if<CC::Generated>(&c.constraint.v);
    if (!g) continue;
    if (g->typ == ast::GeneratedColumnType::Stored) return Err(parse_error("cannot add a STORED column"));
    generated = true;
  }
  if (generated) {
    if (!(connection && connection->database() && connection->database()->opts.enable_generated_columns)) {
      return Err(parse_error("Generated columns require --experimental-generated-columns flag"));
    }
    for (const auto& c : def.constraints) {
      if (const auto* g = std::get_if<CC::Generated>(&c.constraint.v)) {
        QTRY_VOID(check_generated_extension_calls(*g->expr, resolver));
        QTRY_VOID(schema::validate_generated_expr(*g->expr));
      }
    }
  }
  QTRY_VOID(check_column_collation(def, resolver));
  schema::Column col = QTRY(schema::Column::try_from(def));
  if (!col.name) return Err(parse_error("column name is missing in ALTER TABLE ADD COLUMN"));
  const std::string column = *col.name;
  // Tested before the append, since afterwards the lookup would find the new column itself.
  if (table.get_column(column)) return Err(parse_error("duplicate column name: " + column));
  const auto target = QTRY(resolver.schema_of(db));
  QTRY_VOID(check_declared_type(def, table, written, *target));
  // Only computed here: a mismatch matters just for rows that will read the default, so it becomes
  // a run-time refusal further down.
  const bool type_check = QTRY(strict_default_type_mismatch(col));

  schema::ColumnsMut(table)->push_back(col);
  std::vector<std::string> names;
  // Collected after the append, so the new column's CHECK may name the column itself.
  for (const auto& c : table.columns) {
    if (c.name) names.push_back(*c.name);
  }
  // One past the highest number in use, not the count: keys numbered 0 and 3 give 4, and a table
  // without any gives 0.
  size_t next_fk = 0;
  for (const auto& fk : table.foreign_keys) next_fk = std::max(next_fk, fk->decl_order + 1);
  for (const auto& c : def.constraints) {
    if (const auto* ck = std::get_if<CC::Check>(&c.constraint.v)) {
      QTRY_VOID(validate_check_expr(*ck->expr, table.name, names, resolver));
      table.check_constraints.push_back(schema::CheckConstraint::new_(
          c.name ? std::optional<std::string>(c.name->value) : std::nullopt, *ck->expr, column));
    } else if (const auto* ref = std::get_if<CC::ForeignKey>(&c.constraint.v)) {
      const auto& clause = ref->clause;
      // Naming no parent column is allowed and leaves parent_columns empty.
      if (clause.columns.size() > 1) {
        return Err(parse_error(fmt::format("foreign key on {} should reference only one column of table {}", column,
                                           clause.tbl_name.value)));
      }
      auto fk = std::make_shared<schema::ForeignKey>();
      fk->child_columns = {util::normalize_ident(column)};
      fk->parent_table = util::normalize_ident(clause.tbl_name.value);
      for (const auto& pc : clause.columns) fk->parent_columns.push_back(util::normalize_ident(pc.col_name.value));
      fk->on_delete = ast::RefAct::NoAction;
      fk->on_update = ast::RefAct::NoAction;
      // The first action of each kind wins: ON DELETE CASCADE ON DELETE SET NULL keeps CASCADE.
      // Without one, NO ACTION stays.
      bool delete_seen = false, update_seen = false;
      for (const auto& arg : clause.args) {
        if (const auto* d = std::get_if<ast::RefArg::OnDelete>(&arg.v); d && !delete_seen) {
          fk->on_delete = d->act;
          delete_seen = true;
        }
        if (const auto* u = std::get_if<ast::RefArg::OnUpdate>(&arg.v); u && !update_seen) {
          fk->on_update = u->act;
          update_seen = true;
        }
      }
      // Deferred only when written DEFERRABLE INITIALLY DEFERRED; DEFERRABLE alone, or NOT
      // DEFERRABLE, leaves the key immediate.
      fk->deferred = ref->defer_clause && ref->defer_clause->deferrable &&
                     ref->defer_clause->init_deferred == ast::InitDeferredPred::InitiallyDeferred;
      fk->decl_order = next_fk++;
      table.foreign_keys.push_back(std::move(fk));
    }
  }
  // Runs once the column is in table, and before the SQL and the instruction's copies are made
  // from it, so that whatever it changes there is seen by both.
  QTRY_VOID(schema::propagate_domain_constraints(table, *target));
  // The name as the statement writes it: the catalog keeps it lower-cased,
  // and sqlite3 names the table (and its automatic indexes) after the text.
  schema::BTreeTable shown = table;
  shown.name = written;
  const std::string sql = QTRY(shown.to_sql());

  // Refusals that concern the rows already stored.
  if (generated) {
    QTRY_VOID(emit_add_virtual_column_validation(program, table, col, def, resolver, db));
  } else {
    std::optional<std::string> refusal;
    const auto& dflt = col.default_;
    bool references = false;
    for (const auto& c : def.constraints) references = references || std::holds_alternative<CC::ForeignKey>(c.constraint.v);
    // Read while translating: the setting of that moment decides whether the refusal is in the
    // program.
    const bool fks_on = connection && connection->foreign_keys_enabled.load(std::memory_order_acquire);
    // With foreign keys enforced, every existing row would get a reference
    // that nothing checked.
    const auto* literal = dflt ? (*dflt)->as<ast::Literal>() : nullptr;
    const bool null_default = !dflt || (literal && std::holds_alternative<ast::Literal::Null>(literal->v));
    // At most one message is chosen, in this order. b INTEGER NOT NULL REFERENCES p without a
    // default passes the first test, its default being NULL, and gets the NOT NULL message.
    if (references && fks_on && !null_default) {
      refusal = "Cannot add a REFERENCES column with non-NULL default value";
    } else if (col.notnull()) {
      if (!dflt || expr_contains_null(**dflt)) refusal = "Cannot add a NOT NULL column with default value NULL";
      else if (is_non_constant_default(**dflt)) refusal = "Cannot add a column with non-constant default";
    } else if (dflt && is_non_constant_default(**dflt)) {
      refusal = "Cannot add a column with non-constant default";
    }
    // The order decides which error is seen: the first Halt that is reached ends the program, so a
    // refused default hides a type mismatch or a failed CHECK.
    if (refusal) QTRY_VOID(emit_refusal_if_rows(program, catalog_table, db, *refusal));
    if (type_check) QTRY_VOID(emit_refusal_if_rows(program, catalog_table, db, "type mismatch on DEFAULT"));
    QTRY_VOID(emit_add_column_check_validation(program, table, catalog_table, column, col, def, resolver, db));
  }

  std::vector<std::shared_ptr<const schema::CheckConstraint>> checks;
  // The program runs after this function has returned, so the instruction gets shared objects
  // rather than references to table. The lists are complete, old constraints and new ones
  // together.
  for (const auto& ck : table.check_constraints) checks.push_back(std::make_shared<const schema::CheckConstraint>(ck));
  std::vector<std::shared_ptr<const schema::ForeignKey>> fks(table.foreign_keys.begin(), table.foreign_keys.end());
  // Taken from table and not from col, which was copied before propagate_domain_constraints ran.
  auto added = std::make_shared<const schema::Column>(table.columns.back());
  // The callback captures locals by reference, so it has to be called before
  // emit_schema_sql_update returns.
  return emit_schema_sql_update(
      resolver, program, connection, db, "table", written, sql,
      [&](vdbe::ProgramBuilder& p) -> Result<void> {
        // The cookie written is one above the version passed in: 7 becomes 8.
        p.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                                    .value = static_cast<int32_t>(version + 1), .p5 = 0});
        p.emit_insn(insn::AddColumn{.db = db, .table = written, .column = added, .check_constraints = checks,
                                    .foreign_keys = fks});
        return {};
      });
}

}  // namespace quarn_core::translate
