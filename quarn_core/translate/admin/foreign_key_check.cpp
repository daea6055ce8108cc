#include "quarn_core/translate/admin/foreign_key_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/affinity.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/foreign_keys.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/fkeys.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using schema::BTreeTable;
using schema::ResolvedFkRef;
using vdbe::BranchOffset;
using vdbe::ProgramBuilder;

// One foreign key of a child table, resolved before anything is emitted so
// that a mismatch fails the statement instead of a half-run check.
struct CheckedKey {
  int64_t fkid = 0;
  std::shared_ptr<schema::ForeignKey> fk;
  std::vector<size_t> child_pos;
  std::shared_ptr<BTreeTable> parent;  // none: the parent table does not exist
  std::optional<ResolvedFkRef> ref;
  // For a parent without rowid keyed by these columns: for each of its
  // primary key columns, the place of its value in the child key.
  std::vector<size_t> primary_key_order;
};

// Where each primary key column of a parent without rowid stands among the
// key's parent columns (in any order, as a unique index's may); none when
// the key is not that primary key.
std::optional<std::vector<size_t>> primary_key_order(const BTreeTable& parent, const ResolvedFkRef& ref) {
  if (parent.has_rowid || parent.primary_key_columns.size() != ref.parent_pos.size()) return std::nullopt;
  std::vector<size_t> order;
  for (const auto& [name, sort] : parent.primary_key_columns) {
    const auto col = parent.get_column(name);
    if (!col) return std::nullopt;
    const auto at = std::find(ref.parent_pos.begin(), ref.parent_pos.end(), col->first);
    if (at == ref.parent_pos.end()) return std::nullopt;
    order.push_back(static_cast<size_t>(at - ref.parent_pos.begin()));
  }
  return order;
}

Result<std::vector<CheckedKey>> checked_keys(const schema::Schema& s, const std::shared_ptr<BTreeTable>& child) {
  auto fks = child->foreign_keys;
  // fkid counts from the last declared key, as foreign_key_list numbers them.
  std::stable_sort(fks.begin(), fks.end(), [](const auto& x, const auto& y) { return x->decl_order > y->decl_order; });
  std::vector<CheckedKey> out;
  for (size_t k = 0; k < fks.size(); ++k) {
    CheckedKey key;
    key.fkid = static_cast<int64_t>(k);
    key.fk = fks[k];
    const std::string& parent_name = key.fk->parent_table;
    key.parent = s.get_btree_table(schema::Schema::normalize_table_lookup_name(parent_name));
    if (key.parent) {
      // A parent without rowid holds its primary key in its own B-tree,
      // which no index of the catalog stands for.
      key.ref = QTRY(s.resolve_fk(key.fk, child, *key.parent, key.parent->has_rowid));
      if (!key.ref->parent_uses_rowid && !key.ref->parent_unique_index) {
        auto order = primary_key_order(*key.parent, *key.ref);
        if (!order) return Err(schema::fk_mismatch(child->name, key.parent->name));
        key.primary_key_order = std::move(*order);
      }
      key.child_pos = key.ref->child_pos;
    } else {
      // A view or a virtual table holds no key to look up.
      if (s.get_table(parent_name) || s.get_view(util::normalize_ident(parent_name))) {
        return Err(schema::fk_mismatch(child->name, parent_name));
      }
      for (const auto& c : key.fk->child_columns) {
        auto found = child->get_column(c);
        if (!found) return Err(schema::fk_mismatch(child->name, parent_name));
        key.child_pos.push_back(found->first);
      }
    }
    out.push_back(std::move(key));
  }
  return out;
}

// Jumps to `missing` unless the parent without rowid under `cursor` holds
// the key.
void emit_primary_key_probe(ProgramBuilder& p, const CheckedKey& key, size_t cursor, const std::vector<size_t>& regs,
                            BranchOffset missing) {
  std::vector<size_t> in_key_order;
  std::string affinities;
  for (const size_t i : key.primary_key_order) {
    in_key_order.push_back(regs[i]);
    affinities += affinity_letter(key.parent->columns[key.ref->parent_pos[i]].affinity());
  }
  emit_key_not_found(p, cursor, in_key_order, std::move(affinities), missing);
}

// One scan of the child table; every row is tried against each key. The
// parents' cursors stay open for the whole scan.
Result<void> emit_table_check(ProgramBuilder& p, const std::shared_ptr<BTreeTable>& child,
                              const std::vector<CheckedKey>& keys, size_t db, size_t out) {
  std::vector<std::optional<size_t>> parents;
  for (const CheckedKey& key : keys) {
    if (!key.parent) {
      parents.emplace_back();
    } else if (key.primary_key_order.empty()) {
      parents.emplace_back(QTRY(emit_open_fk_parent(p, *key.ref, key.parent, db)));
    } else {
      const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(key.parent)));
      p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = key.parent->root_page, .db = db});
      parents.emplace_back(cursor);
    }
  }
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(child)));
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = child->root_page, .db = db});
  const BranchOffset end = p.allocate_label(), top = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  for (size_t k = 0; k < keys.size(); ++k) {
    const CheckedKey& key = keys[k];
    const BranchOffset next = p.allocate_label();
    std::vector<size_t> regs;
    for (size_t pos : key.child_pos) {
      regs.push_back(p.alloc_register());
      QTRY_VOID(p.emit_column_or_rowid(cursor, pos, regs.back()));
      p.emit_insn(insn::IsNull{.reg = regs.back(), .target_pc = next});
    }
    if (parents[k]) {
      const BranchOffset missing = p.allocate_label();
      if (key.primary_key_order.empty()) {
        emit_fk_parent_probe(p, *key.ref, *key.parent, *parents[k], regs, missing);
      } else {
        emit_primary_key_probe(p, key, *parents[k], regs, missing);
      }
      p.emit_insn(insn::Goto{.target_pc = next});
      QTRY_VOID(p.preassign_label_to_next_insn(missing));
    }
    p.emit_insn(insn::String8{.value = child->name, .dest = out});
    if (child->has_rowid) {
      p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = out + 1});
    } else {
      p.emit_insn(insn::Null{.dest = out + 1, .dest_end = std::nullopt});
    }
    p.emit_insn(insn::String8{.value = key.fk->parent_table, .dest = out + 2});
    p.emit_insn(insn::Integer{.value = key.fkid, .dest = out + 3});
    p.emit_insn(insn::ResultRow{.start_reg = out, .count = 4});
    QTRY_VOID(p.preassign_label_to_next_insn(next));
  }
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  for (const auto& parent : parents) {
    if (parent) p.emit_insn(insn::Close{.cursor_id = *parent});
  }
  return {};
}

// Newest first: a table not yet given a page of its own (negative root)
// comes before every table that has one.
bool newer(const std::shared_ptr<BTreeTable>& a, const std::shared_ptr<BTreeTable>& b) {
  auto rank = [](int64_t root) { return root < 0 ? static_cast<uint64_t>(-root) + (uint64_t{1} << 62) : static_cast<uint64_t>(root); };
  return rank(a->root_page) > rank(b->root_page);
}

}  // namespace

Result<void> translate_foreign_key_check(const Resolver& resolver, const std::optional<std::string>& table,
                                         size_t database, bool schema_given, ProgramBuilder& program) {
  for (const char* name : {"table", "rowid", "parent", "fkid"}) program.add_result_column_name(name);
  size_t db = database;
  if (table && !schema_given) db = QTRY(resolver.resolve_existing_table_database_id(*table));
  const auto schema = QTRY(resolver.schema_of(db));
  std::vector<std::shared_ptr<BTreeTable>> children;
  if (table) {
    const auto found = schema ? schema->get_table(schema::Schema::normalize_table_lookup_name(*table)) : std::nullopt;
    if (found) {
      if (const auto* bt = found->btree()) children.push_back(*bt);
    } else if (!schema || !schema->get_view(util::normalize_ident(*table))) {
      const std::string shown =
          schema_given ? fmt::format("{}.{}", resolver.get_database_name_by_index(db).value_or("main"), *table) : *table;
      return Err(TolveError::parse(fmt::format("no such table: {}", shown)));
    }
  } else if (schema) {
    for (const auto& [key, t] : schema->tables) {
      if (const auto* bt = t.btree(); bt && !(*bt)->foreign_keys.empty()) children.push_back(*bt);
    }
    std::sort(children.begin(), children.end(), newer);
  }
  std::vector<std::vector<CheckedKey>> keys;
  for (const auto& child : children) keys.push_back(QTRY(checked_keys(*schema, child)));
  if (children.empty()) return {};
  const size_t out = program.alloc_registers(4);
  for (size_t i = 0; i < children.size(); ++i) {
    if (!keys[i].empty()) QTRY_VOID(emit_table_check(program, children[i], keys[i], db, out));
  }
  program.begin_read_on_database(db, schema->schema_version);
  return {};
}

}  // namespace quarn_core::translate
