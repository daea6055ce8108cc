/*
 * Compiles the full and the quick check into a program that reports each problem as a text row, or
 * a single ok when there is none. One instruction first walks the listed B-trees and gives a
 * structural report; then the tables are visited one by one. A table with rowids is scanned once
 * with its index cursors open beside it, and the rows counted for each index are compared with its
 * entries after the scan. A table without rowid only has its key order checked. The checks share
 * their message registers and one budget of problem rows.
 */
#include "quarn_core/translate/admin/integrity_check.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "quarn_core/affinity.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/expr/binding.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/table_references.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::BranchOffset;
using vdbe::ProgramBuilder;
using X = ast::Expr;

// One set serves the whole program. Each check overwrites message and scratch, so nothing may be
// kept there from one check to the next.
struct Registers {
  size_t budget = 0;   // problem rows still allowed after the next one
  size_t problem = 0;  // 1 once any problem row was produced
  size_t message = 0;
  size_t scratch = 0;  // message + 1
};

// After a problem row the program goes on while the budget lasts and ends
// normally when it is spent.
Result<void> emit_problem_row(ProgramBuilder& p, const Registers& r) {
  // Set before the row goes out, so that the closing ok is held back even when later checks find
  // nothing.
  p.emit_insn(insn::Integer{.value = 1, .dest = r.problem});
  p.emit_insn(insn::ResultRow{.start_reg = r.message, .count = 1});
  const BranchOffset more = p.allocate_label();
  // The jump is taken while the budget is above zero and takes one off it. With a limit of 3 the
  // budget starts at 2: the first row leaves 1, the second leaves 0, and the third falls through
  // to the halt.
  p.emit_insn(insn::IfPos{.reg = r.budget, .target_pc = more, .decrement_by = 1});
  p.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = std::nullopt, .description_reg = std::nullopt});
  return p.preassign_label_to_next_insn(more);
}

Result<void> emit_text_problem(ProgramBuilder& p, const Registers& r, std::string text) {
  p.emit_insn(insn::String8{.value = std::move(text), .dest = r.message});
  return emit_problem_row(p, r);
}

// Where one key value comes from. prepare_index sets either column or expr, and the row checks
// rely on exactly one being there. An expression keeps nullable true, since nothing declares it
// free of NULL.
struct KeyColumn {
  std::optional<size_t> column;  // a table column, else `expr`
  std::optional<X> expr;         // bound to the scanned table
  std::optional<Affinity> affinity;
  bool nullable = true;
};

// State of one index that spans the table scan: the cursor is opened and the counter zeroed before
// the loop, both are used for each row, and the cursor is closed only after the final count.
struct CheckedIndex {
  std::shared_ptr<schema::Index> index;
  size_t cursor = 0;
  size_t entries = 0;  // register counting the rows that belong in it
  std::optional<X> partial;
  std::vector<KeyColumn> key;
};

// Binding rewrites the expression in place, so it works on a copy and leaves the one held by the
// schema untouched.
Result<X> bound_to(const X& e, TableReferences& refs, const Resolver& resolver) {
  X copy = e;
  QTRY(bind_and_rewrite_expr(copy, &refs, nullptr, resolver, IdentifierBindingMode::ColumnsOnly));
  return copy;
}

// Builds a reference that is already bound, so it can go straight to translation. The last field
// tells the translator whether the column stands for the rowid.
X column_ref(ast::TableInternalId id, const schema::BTreeTable& t, size_t column) {
  return X::Column{std::nullopt, id, column, t.columns[column].is_rowid_alias()};
}

// Emits its instructions at once, so it must be called before the scan's loop begins; inside the
// loop the entry counter would go back to zero on each row.
Result<CheckedIndex> prepare_index(ProgramBuilder& p, const std::shared_ptr<schema::Index>& ix,
                                   const schema::BTreeTable& table, ast::TableInternalId id, TableReferences& refs,
                                   const Resolver& resolver, size_t db) {
  CheckedIndex c;
  c.index = ix;
  c.cursor = p.alloc_cursor_index(std::nullopt, index_desc(ix));
  p.emit_insn(insn::OpenRead{.cursor_id = c.cursor, .root_page = ix->root_page, .db = db});
  c.entries = p.alloc_register();
  p.emit_insn(insn::Integer{.value = 0, .dest = c.entries});
  c.partial = QTRY(ix->bind_where_expr(id, table));
  for (const auto& col : ix->columns) {
    KeyColumn k;
    // The marker for expressions is tested together with the range, so a position is used as a
    // subscript only when it names a real column.
    if (col.pos_in_table != schema::IndexColumn::kExpression && col.pos_in_table < table.columns.size()) {
      k.column = col.pos_in_table;
      k.nullable = !table.columns[col.pos_in_table].notnull();
    } else if (col.expr) {
      k.expr = QTRY(bound_to(**col.expr, refs, resolver));
      // When a table column has the same name as the key column, its affinity is kept and applied
      // to the computed value before the lookup. With integer affinity a computed text '5' is
      // looked up as the number 5.
      if (auto named = table.get_column(col.name)) k.affinity = named->second->affinity();
    } else {
      return Err(TolveError::internal(fmt::format("index {} has a key column without a source", ix->name)));
    }
    c.key.push_back(std::move(k));
  }
  return c;
}

// The row checks of one index: the row's entry exists (integrity_check),
// the entry after it differs on the key (unique indexes, integrity_check),
// and the row is counted for the index's entry count.
Result<void> emit_index_row_checks(ProgramBuilder& p, const Registers& r, const CheckedIndex& c, size_t table_cursor,
                                   size_t row_counter, const TableReferences& refs, const Resolver& resolver,
                                   bool quick) {
  const BranchOffset skip = p.allocate_label();
  // A row for which the condition is false or NULL has no place in the index, so it is neither
  // counted nor looked up.
  if (c.partial) {
    const BranchOffset keep = p.allocate_label();
    QTRY_VOID(translate_condition_expr(p, &refs, *c.partial,
                                       ConditionMetadata{.jump_if_condition_is_true = false,
                                                         .jump_target_when_true = keep,
                                                         .jump_target_when_false = skip,
                                                         .jump_target_when_null = skip},
                                       resolver));
    QTRY_VOID(p.preassign_label_to_next_insn(keep));
  }
  p.emit_insn(insn::AddImm{.register_ = c.entries, .value = 1});
  // The quick check needs only the count. The skip label still has to be placed on this path,
  // because the partial condition may already jump to it.
  if (quick) return p.preassign_label_to_next_insn(skip);

  const size_t n = c.key.size();
  // One register more than the key has columns: the rowid goes last, as it does in an index entry.
  const size_t key = p.alloc_registers(n + 1);
  const auto& jt = refs.joined_tables.front();
  const auto& table = **jt.table.btree();
  for (size_t k = 0; k < n; ++k) {
    const KeyColumn& kc = c.key[k];
    if (kc.column) {
      QTRY(translate_expr_no_constant_opt(p, &refs, column_ref(jt.internal_id, table, *kc.column), key + k, resolver,
                                          NoConstantOptReason::RegisterReuse));
    } else {
      QTRY(translate_expr_no_constant_opt(p, &refs, *kc.expr, key + k, resolver, NoConstantOptReason::RegisterReuse));
      if (kc.affinity) p.emit_insn(insn::Affinity{.start_reg = key + k, .count = 1, .affinities = std::string(1, affinity_letter(*kc.affinity))});
    }
  }
  // With the rowid in the probe, only this row's own entry matches, not that of another row with
  // an equal key.
  p.emit_insn(insn::RowId{.cursor_id = table_cursor, .dest = key + n});

  const BranchOffset found = p.allocate_label();
  p.emit_insn(insn::Found{.cursor_id = c.cursor, .target_pc = found, .record_reg = key, .num_regs = n + 1});
  // The text is joined piece by piece in message, with scratch holding the next literal. The
  // number is the row's place in the scan, not its rowid: with rowids 10 and 20, a missing entry
  // for the second gives "row 2 missing from index" and the index name.
  p.emit_insn(insn::String8{.value = "row ", .dest = r.message});
  p.emit_insn(insn::Concat{.lhs = r.message, .rhs = row_counter, .dest = r.message});
  p.emit_insn(insn::String8{.value = " missing from index ", .dest = r.scratch});
  p.emit_insn(insn::Concat{.lhs = r.message, .rhs = r.scratch, .dest = r.message});
  p.emit_insn(insn::String8{.value = c.index->name, .dest = r.scratch});
  p.emit_insn(insn::Concat{.lhs = r.message, .rhs = r.scratch, .dest = r.message});
  QTRY_VOID(emit_problem_row(p, r));
  QTRY_VOID(p.preassign_label_to_next_insn(found));

  if (c.index->unique) {
    // The entry after the row's own must have a greater key; a key with a
    // NULL never collides.
    const BranchOffset ok = p.allocate_label();
    // Columns declared NOT NULL need no test here; a NULL in one of them is reported by the column
    // check.
    for (size_t k = 0; k < n; ++k) {
      if (c.key[k].nullable) p.emit_insn(insn::IsNull{.reg = key + k, .target_pc = ok});
    }
    const BranchOffset advanced = p.allocate_label();
    // Moves on from the entry the lookup found, so this step depends on the lookup just before it.
    // At the end of the index there is no neighbour to collide with.
    p.emit_insn(insn::Next{.cursor_id = c.cursor, .pc_if_next = advanced});
    p.emit_insn(insn::Goto{.target_pc = ok});
    QTRY_VOID(p.preassign_label_to_next_insn(advanced));
    // Compares the n key columns without the rowid. For entries (5, rowid 1) and (5, rowid 2), row
    // 1 sees a following key of 5, which is not greater, and is reported; row 2 looks past its own
    // entry and is not, so the pair yields one message.
    p.emit_insn(insn::IdxGT{.cursor_id = c.cursor, .start_reg = key, .num_regs = n, .target_pc = ok});
    QTRY_VOID(emit_text_problem(p, r, fmt::format("non-unique entry in index {}", c.index->name)));
    QTRY_VOID(p.preassign_label_to_next_insn(ok));
  }
  return p.preassign_label_to_next_insn(skip);
}

// Emits everything for one table with rowids: cursors, the loop with its row checks, the count
// comparison and the closing. The order of the checks in the loop is the order of the messages for
// a row.
Result<void> emit_table_checks(ProgramBuilder& p, const Registers& r, const std::shared_ptr<schema::BTreeTable>& bt,
                               const schema::Schema& schema, const Resolver& resolver, size_t db, bool quick) {
  const schema::BTreeTable& table = *bt;
  // The catalog lists a table's automatic indexes first and then the
  // others newest first; sqlite3 reports the others first.
  auto indexes = schema.get_indices(table.name);
  std::stable_partition(indexes.begin(), indexes.end(),
                        [](const auto& ix) { return !ix->name.starts_with("sqlite_autoindex_"); });
  // An index without a positive root page has no tree that could be opened for reading.
  std::erase_if(indexes, [](const auto& ix) { return ix->root_page <= 0 || ix->ephemeral; });
  std::vector<size_t> notnull;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    // A rowid alias is left out because it reads the rowid, which is never NULL.
    if (table.columns[i].notnull() && !table.columns[i].is_rowid_alias()) notnull.push_back(i);
  }
  // A table with nothing to check per row is not scanned.
  if (indexes.empty() && notnull.empty() && table.check_constraints.empty()) return {};

  // The same id goes into the table reference and the cursor key, which is how translated column
  // references find the cursor opened here.
  const ast::TableInternalId id(p.next_table_reference_id());
  TableReferences refs;
  refs.add_joined_table(
      JoinedTable::new_table(schema::Table(bt), util::normalize_ident(table.name), id, std::nullopt, db));
  const size_t cursor =
      QTRY(p.alloc_cursor_id_keyed(vdbe::CursorKey::table(id.id), vdbe::CursorType::table(table_desc(bt))));
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = table.root_page, .db = db});

  std::vector<CheckedIndex> checked;
  for (const auto& ix : indexes) checked.push_back(QTRY(prepare_index(p, ix, table, id, refs, resolver, db)));
  std::vector<X> checks;
  for (const auto& cc : table.check_constraints) checks.push_back(QTRY(bound_to(*cc.expr, refs, resolver)));

  const size_t row_counter = p.alloc_register();
  p.emit_insn(insn::Integer{.value = 0, .dest = row_counter});
  const BranchOffset end = p.allocate_label();
  const BranchOffset top = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  // Counted at the top of the loop, so the first row is row 1 in the messages.
  p.emit_insn(insn::AddImm{.register_ = row_counter, .value = 1});

  for (size_t col : notnull) {
    const size_t reg = p.alloc_register();
    // Generated columns are computed like any read of the column.
    if (auto v = translate_expr_no_constant_opt(p, &refs, column_ref(id, table, col), reg, resolver,
                                                NoConstantOptReason::RegisterReuse);
        !v) {
      if (table.columns[col].is_generated()) continue;
      return std::unexpected(std::move(v).error());
    }
    const BranchOffset ok = p.allocate_label();
    p.emit_insn(insn::NotNull{.reg = reg, .target_pc = ok});
    const auto& name = table.columns[col].name;
    QTRY_VOID(emit_text_problem(
        p, r, fmt::format("NULL value in {}.{}", table.name, name ? *name : fmt::format("column{}", col))));
    QTRY_VOID(p.preassign_label_to_next_insn(ok));
  }
  for (const X& check : checks) {
    const BranchOffset ok = p.allocate_label();
    const size_t reg = p.alloc_register();
    QTRY(translate_expr_no_constant_opt(p, &refs, check, reg, resolver, NoConstantOptReason::RegisterReuse));
    // A CHECK fails only when its value is false. NULL passes, so CHECK (a > 0) accepts a row
    // where a is NULL.
    p.emit_insn(insn::If{.reg = reg, .target_pc = ok, .jump_if_null = true});
    QTRY_VOID(emit_text_problem(p, r, fmt::format("CHECK constraint failed in {}", table.name)));
    QTRY_VOID(p.preassign_label_to_next_insn(ok));
  }
  for (const auto& c : checked) QTRY_VOID(emit_index_row_checks(p, r, c, cursor, row_counter, refs, resolver, quick));
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  // An empty table jumps here, ahead of the count comparison, so entries left in an index of an
  // empty table are still reported.
  QTRY_VOID(p.preassign_label_to_next_insn(end));

  // A partial index is compared with the rows its condition admits, as
  // sqlite3 does: entries it should not hold are found too.
  for (const auto& c : checked) {
    // If the condition admits 2 of 3 rows but the index holds 3 entries, 3 is compared with 2 and
    // the index is reported. This comparison runs for the quick check too.
    const size_t count = p.alloc_register();
    p.emit_insn(insn::Count{.cursor_id = c.cursor, .target_reg = count, .exact = true});
    const BranchOffset ok = p.allocate_label();
    p.emit_insn(insn::Eq{.lhs = count, .rhs = c.entries, .target_pc = ok, .flags = {}, .collation = std::nullopt});
    QTRY_VOID(emit_text_problem(p, r, fmt::format("wrong # of entries in index {}", c.index->name)));
    QTRY_VOID(p.preassign_label_to_next_insn(ok));
  }
  for (const auto& c : checked) p.emit_insn(insn::Close{.cursor_id = c.cursor});
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

// A table without rowid is its own key order: each row's primary key must
// sort after the one before it, under the key's collations and sort
// orders, as sqlite3 checks it (entries a B-tree holds out of order are
// found by nothing else). Index-method storage is kept in such tables.
Result<void> emit_key_order_check(ProgramBuilder& p, const Registers& r, const std::shared_ptr<schema::BTreeTable>& bt,
                                  size_t db) {
  const auto key = table_desc(bt)->primary_key;
  if (!key || key->columns.empty()) return {};
  const size_t n = key->columns.size();
  // The table's own root page is opened as an index under the primary key's description, which is
  // what lets the comparison below follow that key's order.
  const size_t cursor = p.alloc_cursor_index(std::nullopt, key);
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = bt->root_page, .db = db});
  const size_t previous = p.alloc_registers(n);
  // Stays 0 until the first row's key is stored, as the first row has nothing before it to be
  // compared with.
  const size_t seen = p.alloc_register();
  p.emit_insn(insn::Integer{.value = 0, .dest = seen});
  const BranchOffset end = p.allocate_label(), top = p.allocate_label(), keep = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  p.emit_insn(insn::IfNot{.reg = seen, .target_pc = keep, .jump_if_null = true});
  // Only a strictly greater key passes, so a repeated primary key is reported as well. Keys 1, 3,
  // 2 give one message, at the 2.
  p.emit_insn(insn::IdxGT{.cursor_id = cursor, .start_reg = previous, .num_regs = n, .target_pc = keep});
  QTRY_VOID(emit_text_problem(p, r, fmt::format("row not in PRIMARY KEY order for {}", bt->name)));
  QTRY_VOID(p.preassign_label_to_next_insn(keep));
  // Done after a report too: the next row is compared with the row just read, not with the last
  // one that was in order.
  for (size_t k = 0; k < n; ++k) {
    p.emit_insn(insn::Column{.cursor_id = cursor, .column = k, .dest = previous + k,
                             .default_ = std::nullopt, .null_only = false, .lent = false});
  }
  p.emit_insn(insn::Integer{.value = 1, .dest = seen});
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

}  // namespace

Result<void> translate_integrity_check(const schema::Schema& schema, ProgramBuilder& p, const Resolver& resolver,
                                       size_t database, size_t max_errors, bool quick,
                                       const std::shared_ptr<Connection>& connection) {
  std::vector<std::shared_ptr<schema::BTreeTable>> tables;
  for (const auto& [name, t] : schema.tables) {
    // Tables without a B-tree, and those without a positive root page, have nothing here to read.
    if (const auto* bt = t.btree(); bt && (*bt)->root_page > 0) tables.push_back(*bt);
  }
  // Ascending for the list of roots; the row checks walk the same vector backwards. Roots 2, 5 and
  // 9 are listed as 1, 2, 5, 9, while the tables are scanned as 9, 5, 2.
  std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a->root_page < b->root_page; });

  // Every tree the schema names, page 1 first; then the trees of dropped
  // objects whose pages are not freed yet.
  std::vector<int64_t> roots;
  std::unordered_set<int64_t> seen;
  // Keeps the first mention of each root and drops repeats and values of zero or below. The vector
  // is moved into the instruction further down, so nothing may be added after that.
  auto add_root = [&](int64_t root) {
    if (root > 0 && seen.insert(root).second) roots.push_back(root);
  };
  add_root(1);
  for (const auto& t : tables) {
    add_root(t->root_page);
    // Backing B-trees of index methods own pages too.
    if (auto listed = schema.indexes.find(util::normalize_ident(t->name)); listed != schema.indexes.end()) {
      for (const auto& ix : listed->second) add_root(ix->root_page);
    }
  }
  std::vector<int64_t> dropped(schema.dropped_root_pages.begin(), schema.dropped_root_pages.end());
  // Sorted so that the list does not depend on the order in which the schema's container yields
  // the pages.
  std::sort(dropped.begin(), dropped.end());
  for (int64_t root : dropped) add_root(root);

  Registers r;
  r.budget = p.alloc_register();
  r.problem = p.alloc_register();
  // One less than the limit, because the budget is tested after a row has gone out. A limit of 0
  // is treated like 1 here and must not wrap around in the unsigned subtraction.
  p.emit_insn(insn::Integer{.value = static_cast<int64_t>(max_errors == 0 ? 0 : max_errors - 1), .dest = r.budget});
  p.emit_insn(insn::Integer{.value = 0, .dest = r.problem});
  r.message = p.alloc_registers(2);
  r.scratch = r.message + 1;
  p.emit_insn(insn::IntegrityCk{
      .db = database, .max_errors = max_errors, .roots = std::move(roots), .dropped_roots = {}, .message_register = r.message});

  // The structural report, one row, named after the database checked.
  std::string db_name = database == 0 ? "main" : database == 1 ? "temp" : "";
  // Other databases take the connection's name for them, then the resolver's, and at last the bare
  // number, so the heading is never left without a name.
  if (db_name.empty()) {
    auto n = connection ? connection->get_database_name_by_index(database) : std::nullopt;
    db_name = n ? *n : resolver.get_database_name_by_index(database).value_or(fmt::format("{}", database));
  }
  const BranchOffset sound = p.allocate_label();
  // NULL in message means that the walk found nothing to report, and the row is skipped.
  p.emit_insn(insn::IsNull{.reg = r.message, .target_pc = sound});
  p.emit_insn(insn::String8{.value = fmt::format("*** in database {} ***\n", db_name), .dest = r.scratch});
  // The heading is put together in scratch because message still holds the report it goes in front
  // of. However many lines the report has, it takes one row of the budget.
  p.emit_insn(insn::Concat{.lhs = r.scratch, .rhs = r.message, .dest = r.message});
  QTRY_VOID(emit_problem_row(p, r));
  QTRY_VOID(p.preassign_label_to_next_insn(sound));

  // Newest table first, as sqlite3 visits them.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
    // The scan in emit_table_checks builds its index probes from rowids, so a table without them
    // takes the key order check instead.
    if (!(*it)->has_rowid) {
      // quick_check leaves key order alone, as sqlite3's does.
      if (!quick) QTRY_VOID(emit_key_order_check(p, r, *it, database));
      continue;
    }
    QTRY_VOID(emit_table_checks(p, r, *it, schema, resolver, database, quick));
  }

  const BranchOffset done = p.allocate_label();
  // Reached only if the budget was never overdrawn, since a spent budget halts the program
  // earlier. Any problem row before this point suppresses the ok.
  p.emit_insn(insn::If{.reg = r.problem, .target_pc = done, .jump_if_null = false});
  p.emit_insn(insn::String8{.value = "ok", .dest = r.message});
  p.emit_insn(insn::ResultRow{.start_reg = r.message, .count = 1});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  p.add_result_column_name(quick ? "quick_check" : "integrity_check");
  return {};
}

}  // namespace quarn_core::translate
