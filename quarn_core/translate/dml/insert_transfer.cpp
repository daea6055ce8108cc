#include "quarn_core/translate/dml/insert_transfer.h"

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/table.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;

// The source table of `INSERT INTO t SELECT * FROM s` as written: one plain
// table, all of its columns, every row once, in no particular order.
const ast::QualifiedName* plain_star_source(const ast::Stmt::Insert& stmt) {
  if (stmt.with || !stmt.columns.empty() || !stmt.returning.empty()) return nullptr;
  const auto* body = std::get_if<ast::InsertBody::Select>(&stmt.body.v);
  if (!body || body->upsert) return nullptr;
  const ast::Select& sel = body->select;
  if (sel.with || !sel.order_by.empty() || sel.limit || !sel.body.compounds.empty()) return nullptr;
  const auto* core = std::get_if<ast::OneSelect::Select>(&sel.body.select.v);
  if (!core || core->distinctness || core->where_clause || core->group_by || !core->window_clause.empty()) {
    return nullptr;
  }
  if (core->columns.size() != 1 || !std::holds_alternative<ast::ResultColumn::Star>(core->columns[0].v)) {
    return nullptr;
  }
  if (!core->from || !core->from->joins.empty()) return nullptr;
  const auto* table = std::get_if<ast::SelectTable::Table>(&core->from->select->v);
  if (!table || table->indexed) return nullptr;
  return &table->name;
}

// The types a STRICT table checks by themselves; anything else (a custom
// type, a domain) encodes or checks values on the way in.
bool plain_strict_type(const schema::Column& c, const schema::Schema& schema) {
  if (!c.ty_params.empty() || schema.get_type_def_unchecked(c.ty_str()) != nullptr) return false;
  for (const char* name : {"INT", "INTEGER", "REAL", "TEXT", "BLOB", "ANY"}) {
    if (quarn_common::eq_ignore_ascii_case(c.ty_str(), name)) return true;
  }
  return false;
}

// Whether every value column `s` holds is stored as column `d` would store
// it after the INSERT's conversions and checks. Expressions (of generated
// columns here, of index keys and conditions below) are compared as
// written, which means the same only when both tables name their columns
// alike (`same_names`).
bool same_stored_column(const schema::Column& d, const schema::Column& s, bool strict, bool same_names,
                        const schema::Schema& schema) {
  if (d.hidden() || s.hidden() || d.is_generated() != s.is_generated()) return false;
  if (d.is_generated()) return same_names && d.generated_type == s.generated_type;
  if (d.is_rowid_alias() != s.is_rowid_alias()) return false;
  if (d.array_dimensions() != 0 || s.array_dimensions() != 0) return false;
  if (d.collation_code() != s.collation_code()) return false;
  // A NULL the source may hold would pass NOT NULL unchecked.
  if (d.notnull() && !s.notnull()) return false;
  // A record written before a column was added ends early; the missing
  // value reads as the table's default, so both must have the same one.
  if (d.default_.has_value() != s.default_.has_value() || (d.default_ && !(**d.default_ == **s.default_))) {
    return false;
  }
  if (strict) {
    return plain_strict_type(d, schema) && plain_strict_type(s, schema) &&
           quarn_common::eq_ignore_ascii_case(d.ty_str(), s.ty_str());
  }
  return d.affinity() == s.affinity();
}

bool same_expr(const std::optional<schema::ExprBox>& a, const std::optional<schema::ExprBox>& b) {
  return a.has_value() == b.has_value() && (!a || **a == **b);
}

CollationSeq key_collation(const schema::IndexColumn& ic, const schema::BTreeTable& t) {
  return ic.collation ? *ic.collation : t.columns[ic.pos_in_table].collation();
}

// Whether the entries of `s` (an index of `st`) are exactly the entries `d`
// (an index of `dt`) would hold for the same rows, and as distinct.
bool same_index_entries(const schema::Index& d, const schema::BTreeTable& dt, const schema::Index& s,
                        const schema::BTreeTable& st, bool same_names) {
  if (d.index_method || s.index_method || d.ephemeral || s.ephemeral) return false;
  if (!d.has_rowid || !s.has_rowid || d.columns.size() != s.columns.size()) return false;
  if (d.unique && !s.unique) return false;
  if ((d.where_clause || s.where_clause) && !(same_names && same_expr(d.where_clause, s.where_clause))) return false;
  for (size_t k = 0; k < d.columns.size(); ++k) {
    const auto& dc = d.columns[k];
    const auto& sc = s.columns[k];
    if (dc.pos_in_table != sc.pos_in_table || dc.order != sc.order) return false;
    if ((dc.expr || sc.expr) && !(same_names && same_expr(dc.expr, sc.expr))) return false;
    if (dc.pos_in_table == schema::IndexColumn::kExpression) {
      if (!dc.expr || dc.collation != sc.collation) return false;
    } else if (dc.pos_in_table >= dt.columns.size() || !(key_collation(dc, dt) == key_collation(sc, st))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::optional<TransferPlan>> plan_insert_transfer(
    const Resolver& resolver, const vdbe::ProgramBuilder& program, const ast::Stmt::Insert& stmt,
    const std::shared_ptr<schema::BTreeTable>& target, const std::vector<std::shared_ptr<schema::Index>>& target_indexes,
    size_t db) {
  const schema::BTreeTable& t = *target;
  // Inside a trigger the conflict action comes from the firing statement.
  if (program.trigger()) return std::nullopt;
  const ast::QualifiedName* name = plain_star_source(stmt);
  if (!name) return std::nullopt;
  if (!t.has_rowid || t.has_autoincrement || !t.check_constraints.empty()) {
    return std::nullopt;
  }
  if (schema::is_system_table(t.name)) return std::nullopt;
  const size_t source_db = name->db_name ? QTRY(resolver.resolve_database_id(*name))
                                         : QTRY(resolver.resolve_existing_table_database_id(name->name.value));
  if (source_db != db) return std::nullopt;
  auto schema = QTRY(resolver.schema_of(db));
  if (!schema) return std::nullopt;
  const std::string lookup = schema::Schema::normalize_table_lookup_name(name->name.value);
  if (schema->get_view(lookup) || schema->is_materialized_view(lookup)) return std::nullopt;
  auto found = schema->get_table(lookup);
  if (!found || !found->btree()) return std::nullopt;
  std::shared_ptr<schema::BTreeTable> source = *found->btree();
  const schema::BTreeTable& s = *source;
  if (s.root_page == t.root_page || schema::is_system_table(s.name)) return std::nullopt;
  if (!s.has_rowid || s.is_strict != t.is_strict) return std::nullopt;
  if (s.columns.size() != t.columns.size() || s.logical_to_physical_map != t.logical_to_physical_map) {
    return std::nullopt;
  }
  bool same_names = true;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const auto& a = t.columns[i].name;
    const auto& b = s.columns[i].name;
    same_names = same_names && a && b && quarn_common::eq_ignore_ascii_case(*a, *b);
  }
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (!same_stored_column(t.columns[i], s.columns[i], t.is_strict, same_names, *schema)) return std::nullopt;
  }
  TransferPlan plan;
  plan.source = source;
  const auto source_indexes = schema->get_indices(s.name);
  for (const auto& d : target_indexes) {
    const auto match = std::find_if(source_indexes.begin(), source_indexes.end(),
                                    [&](const auto& x) { return same_index_entries(*d, t, *x, s, same_names); });
    if (match == source_indexes.end()) return std::nullopt;
    plan.indexes.emplace_back(d, *match);
  }
  // Index entries carry the rowid, so rows with indexes keep theirs; rows
  // of a table without a rowid column and without indexes are numbered
  // anew, as row-by-row inserting numbers them.
  plan.keep_rowids = t.rowid_alias_column().has_value() || !plan.indexes.empty();
  return plan;
}

Result<std::optional<BranchOffset>> emit_insert_transfer(vdbe::ProgramBuilder& program, const TransferPlan& plan,
                                                         const std::shared_ptr<schema::BTreeTable>& target,
                                                         size_t db, BranchOffset end_label) {
  const schema::BTreeTable& t = *target;
  const schema::BTreeTable& s = *plan.source;
  const size_t dest = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(target)));
  const size_t src = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(plan.source)));
  const size_t key = program.alloc_register(), record = program.alloc_register();
  program.emit_insn(insn::OpenWrite{.cursor_id = dest, .root_page = vdbe::RegisterOrLiteral::literal(t.root_page),
                                    .db = db});
  std::optional<BranchOffset> row_by_row;
  if (plan.keep_rowids) {
    // Kept rowids and index keys cannot collide in an empty table; in any
    // other the rows go through the checks one by one.
    const BranchOffset empty = program.allocate_label();
    row_by_row = program.allocate_label();
    program.emit_insn(insn::Rewind{.cursor_id = dest, .pc_if_empty = empty});
    program.emit_insn(insn::Close{.cursor_id = dest});
    program.emit_insn(insn::Goto{.target_pc = *row_by_row});
    QTRY_VOID(program.preassign_label_to_next_insn(empty));
  }
  const BranchOffset rows_done = program.allocate_label(), next_row = program.allocate_label();
  program.emit_insn(insn::OpenRead{.cursor_id = src, .root_page = s.root_page, .db = db});
  program.emit_insn(insn::Rewind{.cursor_id = src, .pc_if_empty = rows_done});
  QTRY_VOID(program.preassign_label_to_next_insn(next_row));
  if (plan.keep_rowids) {
    program.emit_insn(insn::RowId{.cursor_id = src, .dest = key});
  } else {
    program.emit_insn(insn::NewRowid{.cursor = dest, .rowid_reg = key, .prev_largest_reg = 0});
  }
  program.emit_insn(insn::RowData{.cursor_id = src, .dest = record});
  // A kept rowid leaves the cursor where it stood; the write seeks its place.
  const uint8_t flags = plan.keep_rowids ? vdbe::InsertFlags::kSeekBeforeWrite : 0;
  program.emit_insn(insn::Insert{.cursor = dest, .key_reg = key, .record_reg = record,
                                 .flag = vdbe::InsertFlags{flags}, .table_name = t.name});
  program.emit_insn(insn::Next{.cursor_id = src, .pc_if_next = next_row});
  QTRY_VOID(program.preassign_label_to_next_insn(rows_done));
  program.emit_insn(insn::Close{.cursor_id = src});
  program.emit_insn(insn::Close{.cursor_id = dest});

  // Each index is copied in key order, every entry going at the end.
  for (const auto& [d, x] : plan.indexes) {
    const size_t from = program.alloc_cursor_index(std::nullopt, index_desc(x));
    const size_t into = program.alloc_cursor_index(std::nullopt, index_desc(d));
    const BranchOffset done = program.allocate_label(), next = program.allocate_label();
    program.emit_insn(insn::OpenRead{.cursor_id = from, .root_page = x->root_page, .db = db});
    program.emit_insn(insn::OpenWrite{.cursor_id = into, .root_page = vdbe::RegisterOrLiteral::literal(d->root_page),
                                      .db = db});
    program.emit_insn(insn::Rewind{.cursor_id = from, .pc_if_empty = done});
    QTRY_VOID(program.preassign_label_to_next_insn(next));
    program.emit_insn(insn::RowData{.cursor_id = from, .dest = record});
    program.emit_insn(insn::SeekEnd{.cursor_id = into});
    program.emit_insn(insn::IdxInsert{.cursor_id = into, .record_reg = record, .unpacked_start = std::nullopt,
                                      .unpacked_count = std::nullopt,
                                      .flags = vdbe::IdxInsertFlags{vdbe::IdxInsertFlags::kAppend}});
    program.emit_insn(insn::Next{.cursor_id = from, .pc_if_next = next});
    QTRY_VOID(program.preassign_label_to_next_insn(done));
    program.emit_insn(insn::Close{.cursor_id = from});
    program.emit_insn(insn::Close{.cursor_id = into});
  }
  program.emit_insn(insn::Goto{.target_pc = end_label});
  return row_by_row;
}

}  // namespace quarn_core::translate
