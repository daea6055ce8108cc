#include "quarn_core/translate/dml/fkeys.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/affinity.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/dml/trigger_exec.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/translate.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
namespace ast = quarn_parser::ast;
using X = ast::Expr;
using schema::RefAct;
using schema::ResolvedFkRef;
using vdbe::BranchOffset;
using vdbe::CmpInsFlags;

constexpr int64_t kFkConstraint = 787;

void emit_halt(vdbe::ProgramBuilder& p) {
  p.emit_insn(insn::Halt{.err_code = kFkConstraint, .description = "FOREIGN KEY constraint failed",
                         .on_error = std::nullopt, .description_reg = std::nullopt});
}

// Adds `by` to the counter of the key, never taking it below zero.
void emit_count(vdbe::ProgramBuilder& p, bool deferred, int64_t by) {
  if (by > 0) {
    p.emit_insn(insn::FkCounter{.increment_value = by, .deferred = deferred});
    return;
  }
  const BranchOffset zero = p.allocate_label();
  p.emit_insn(insn::FkIfZero{.deferred = deferred, .target_pc = zero});
  p.emit_insn(insn::FkCounter{.increment_value = by, .deferred = deferred});
  (void)p.preassign_label_to_next_insn(zero);
}

Result<std::shared_ptr<const schema::Schema>> schema_for(const Resolver& r, size_t db) {
  auto s = QTRY(r.schema_of(db));
  if (!s) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  return s;
}

Result<std::shared_ptr<schema::BTreeTable>> parent_of(const schema::Schema& s, const ResolvedFkRef& ref) {
  auto t = s.get_btree_table(schema::Schema::normalize_table_lookup_name(ref.fk->parent_table));
  if (!t) return Err(TolveError::internal("parent not btree"));
  return t;
}

bool same_name(std::string_view a, std::string_view b) { return quarn_common::eq_ignore_ascii_case(a, b); }

size_t image_reg(const Insertion& row, size_t pos) {
  return pos == ResolvedFkRef::kRowid ? row.key_reg : row.column_register(pos);
}

std::vector<size_t> child_key(const ResolvedFkRef& ref, const Insertion& row) {
  std::vector<size_t> out;
  for (size_t pos : ref.child_pos) out.push_back(image_reg(row, pos));
  return out;
}

std::vector<size_t> parent_key(const ResolvedFkRef& ref, const Insertion& row) {
  std::vector<size_t> out;
  for (size_t pos : ref.parent_pos) out.push_back(image_reg(row, pos));
  return out;
}

// The affinity a column's values are stored under; the rowid is an
// integer.
Affinity stored_affinity(const schema::BTreeTable& t, size_t pos) {
  if (pos == ResolvedFkRef::kRowid) return Affinity::Integer;
  if (pos >= t.columns.size()) return Affinity::Blob;
  const auto& col = t.columns[pos];
  return col.affinity_with_strict(t.is_strict);
}

std::string index_affinity(const schema::Index& ix, const schema::BTreeTable& t) {
  std::string out;
  for (const auto& ic : ix.columns) out += affinity_letter(stored_affinity(t, ic.pos_in_table));
  return out;
}

bool is_numeric(Affinity a) { return a == Affinity::Numeric || a == Affinity::Integer || a == Affinity::Real; }

// How the parent side compares a parent key value with a child column
// value, for every probe of child rows: the count at a parent write, the
// give-back when a parent key appears, and the rows an action changes.
// The parent column's collation rules, whatever the child column's, and
// a numeric column on either side makes the comparison numeric, as sqlite3
// compares them.
struct KeyCompare {
  CollationSeq collation = CollationSeq::binary();
  Affinity affinity = Affinity::Blob;
};

std::vector<KeyCompare> key_compare(const ResolvedFkRef& ref, const schema::BTreeTable& parent) {
  std::vector<KeyCompare> out;
  for (size_t i = 0; i < ref.parent_pos.size(); ++i) {
    KeyCompare k;
    const size_t pos = ref.parent_pos[i];
    if (pos != ResolvedFkRef::kRowid && pos < parent.columns.size()) k.collation = parent.columns[pos].collation();
    const bool numeric =
        is_numeric(stored_affinity(parent, pos)) || is_numeric(stored_affinity(*ref.child_table, ref.child_pos[i]));
    k.affinity = numeric ? Affinity::Numeric : Affinity::Blob;
    out.push_back(k);
  }
  return out;
}

CollationSeq index_collation(const schema::IndexColumn& ic) {
  return ic.collation && ic.collation->kind != CollationSeq::Kind::Unset ? *ic.collation : CollationSeq::binary();
}

// The key values copied into fresh consecutive registers.
size_t copy_key(vdbe::ProgramBuilder& p, const std::vector<size_t>& key) {
  const size_t first = p.alloc_registers(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    p.emit_insn(insn::Copy{.src_reg = key[i], .dst_reg = first + i, .extra_amount = 0});
  }
  return first;
}

// An index of the child whose columns are exactly the child columns, in
// order, and whose order finds what the key comparison finds: the same
// collation, and numeric columns where the comparison is numeric.
std::shared_ptr<schema::Index> child_index(const schema::Schema& s, const ResolvedFkRef& ref,
                                           const std::vector<KeyCompare>& cmp) {
  const auto& cols = ref.fk->child_columns;
  const auto& child = *ref.child_table;
  for (const auto& ix : s.get_indices(child.name)) {
    // A method's index answers no seeks.
    if (ix->columns.size() != cols.size() || ix->index_method) continue;
    bool same = true;
    for (size_t i = 0; i < cols.size() && same; ++i) {
      const auto& ic = ix->columns[i];
      same = !ic.expr && same_name(ic.name, cols[i]) && index_collation(ic) == cmp[i].collation &&
             (cmp[i].affinity != Affinity::Numeric || is_numeric(stored_affinity(child, ic.pos_in_table)));
    }
    if (same) return ix;
  }
  return nullptr;
}

void emit_null_skips(vdbe::ProgramBuilder& p, const std::vector<size_t>& key, BranchOffset skip) {
  for (size_t reg : key) p.emit_insn(insn::IsNull{.reg = reg, .target_pc = skip});
}

// Looks for the parent row of the child key in `key` (no NULL in it) and
// runs `missing` when there is none.
template <class Missing>
Result<void> emit_parent_lookup(vdbe::ProgramBuilder& p, const ResolvedFkRef& ref,
                                const std::shared_ptr<schema::BTreeTable>& parent, const std::vector<size_t>& key,
                                size_t db, Missing missing) {
  const size_t cursor = QTRY(emit_open_fk_parent(p, ref, parent, db));
  const BranchOffset absent = p.allocate_label(), done = p.allocate_label();
  emit_fk_parent_probe(p, ref, *parent, cursor, key, absent);
  p.emit_insn(insn::Goto{.target_pc = done});
  QTRY_VOID(p.preassign_label_to_next_insn(absent));
  QTRY_VOID(missing());
  return p.preassign_label_to_next_insn(done);
}

// The child key of a new row image: `missing` runs when no parent holds
// it. A key with a NULL passes, and so does a row that is its own parent.
template <class Missing>
Result<void> emit_new_child_key_check(vdbe::ProgramBuilder& p, const schema::Schema& s, const schema::BTreeTable& child,
                                      const ResolvedFkRef& ref, const Insertion& row, size_t db, Missing missing) {
  const BranchOffset done = p.allocate_label();
  const auto key = child_key(ref, row);
  emit_null_skips(p, key, done);
  auto parent = QTRY(parent_of(s, ref));
  if (same_name(ref.fk->parent_table, child.name)) {
    const BranchOffset check = p.allocate_label();
    const auto own = parent_key(ref, row);
    for (size_t i = 0; i < key.size(); ++i) {
      p.emit_insn(insn::Ne{key[i], own[i], check, CmpInsFlags{}.jump_if_null(), CollationSeq::binary()});
    }
    p.emit_insn(insn::Goto{.target_pc = done});
    QTRY_VOID(p.preassign_label_to_next_insn(check));
  }
  QTRY_VOID(emit_parent_lookup(p, ref, parent, key, db, missing));
  return p.preassign_label_to_next_insn(done);
}

// Looks for the child rows whose key equals the parent key in `key` and
// runs `action` once for each of them, through an index of the child
// where one orders as the comparison does, else by a scan. Every count
// moves once per child row, so that the give-backs of the rows' own
// writes, one per row, meet it exactly. A key with a NULL has no
// children; `skip_self` names a rowid that never counts.
template <class Action>
Result<void> emit_child_probe(vdbe::ProgramBuilder& p, const schema::Schema& s, const ResolvedFkRef& ref,
                              const std::vector<size_t>& key, size_t db, std::optional<size_t> skip_self,
                              Action action) {
  const auto cmp = key_compare(ref, *QTRY(parent_of(s, ref)));
  const bool converts = std::ranges::any_of(cmp, [](const KeyCompare& k) { return k.affinity != Affinity::Blob; });
  const BranchOffset none = p.allocate_label();
  emit_null_skips(p, key, none);
  const auto& child = ref.child_table;
  // The action for the row under `cursor` (unless it is the skipped one),
  // then on to the next row.
  auto act_and_advance = [&](size_t cursor, bool index, BranchOffset top, BranchOffset next) -> Result<void> {
    if (skip_self) {
      const size_t rowid = p.alloc_register();
      if (index) {
        p.emit_insn(insn::IdxRowId{.cursor_id = cursor, .dest = rowid});
      } else {
        p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = rowid});
      }
      p.emit_insn(insn::Eq{rowid, *skip_self, next, CmpInsFlags{}, std::nullopt});
    }
    QTRY_VOID(action());
    QTRY_VOID(p.preassign_label_to_next_insn(next));
    p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
    return {};
  };
  if (auto ix = child_index(s, ref, cmp)) {
    const size_t cursor = p.alloc_cursor_index(std::nullopt, index_desc(ix));
    p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = ix->root_page, .db = db});
    // The seek reads the key where it stands when it needs no conversion
    // and fills consecutive registers.
    bool in_place = !converts;
    for (size_t i = 0; i < key.size() && in_place; ++i) in_place = key[i] == key[0] + i;
    const size_t first = in_place ? key[0] : copy_key(p, key);
    if (converts) {
      std::string affinities;
      for (const auto& k : cmp) affinities += affinity_letter(k.affinity);
      p.emit_insn(insn::Affinity{.start_reg = first, .count = key.size(), .affinities = std::move(affinities)});
    }
    const BranchOffset end = p.allocate_label(), top = p.allocate_label(), next = p.allocate_label();
    p.emit_insn(insn::SeekGE{.is_index = true, .eq_only = true, .cursor_id = cursor, .start_reg = first,
                             .num_regs = key.size(), .target_pc = end});
    QTRY_VOID(p.preassign_label_to_next_insn(top));
    p.emit_insn(insn::IdxGT{.cursor_id = cursor, .start_reg = first, .num_regs = key.size(), .target_pc = end});
    QTRY_VOID(act_and_advance(cursor, true, top, next));
    QTRY_VOID(p.preassign_label_to_next_insn(end));
    return p.preassign_label_to_next_insn(none);
  }
  // A comparison under an affinity converts its operands in place: the
  // caller's key registers (the row being written) stay as they are.
  std::vector<size_t> operands = key;
  if (converts) {
    const size_t first = copy_key(p, key);
    for (size_t i = 0; i < key.size(); ++i) operands[i] = first + i;
  }
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(child)));
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = child->root_page, .db = db});
  const BranchOffset end = p.allocate_label(), top = p.allocate_label(), next = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  for (size_t i = 0; i < key.size(); ++i) {
    const size_t value = p.alloc_register();
    QTRY_VOID(p.emit_column_or_rowid(cursor, ref.child_pos[i], value));
    p.emit_insn(insn::IsNull{.reg = value, .target_pc = next});
    const BranchOffset equal = p.allocate_label();
    CmpInsFlags flags;
    if (cmp[i].affinity != Affinity::Blob) flags = flags.with_affinity(affinity_letter(cmp[i].affinity));
    p.emit_insn(insn::Eq{value, operands[i], equal, flags, cmp[i].collation});
    p.emit_insn(insn::Goto{.target_pc = next});
    QTRY_VOID(p.preassign_label_to_next_insn(equal));
  }
  QTRY_VOID(act_and_advance(cursor, false, top, next));
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return p.preassign_label_to_next_insn(none);
}

// Jumps to `same` when the two parent keys of `ref` are equal (NULLs equal
// each other), under the parent columns' collations: a key that changes
// only in what its collation ignores keeps its children.
Result<void> emit_key_change_check(vdbe::ProgramBuilder& p, const schema::Schema& s, const ResolvedFkRef& ref,
                                   const std::vector<size_t>& old_key, const std::vector<size_t>& new_key,
                                   BranchOffset same) {
  const auto cmp = key_compare(ref, *QTRY(parent_of(s, ref)));
  const BranchOffset changed = p.allocate_label();
  for (size_t i = 0; i < old_key.size(); ++i) {
    const bool last = i + 1 == old_key.size();
    const BranchOffset equal = last ? same : p.allocate_label();
    std::optional<CollationSeq> collation;
    if (cmp[i].collation != CollationSeq::binary()) collation = cmp[i].collation;
    p.emit_insn(insn::Eq{old_key[i], new_key[i], equal, CmpInsFlags{}.null_eq(), collation});
    p.emit_insn(insn::Goto{.target_pc = changed});
    if (!last) QTRY_VOID(p.preassign_label_to_next_insn(equal));
  }
  return p.preassign_label_to_next_insn(changed);
}

// ---- action programs

ast::Name quoted(std::string text) { return ast::Name('"', std::move(text)); }

// The child rows of the key in parameters 1 .. n, compared under the
// parent columns' collations as the probes compare.
Result<X> match_clause(const Resolver& r, const ResolvedFkRef& ref, size_t db) {
  const auto s = QTRY(schema_for(r, db));
  const auto cmp = key_compare(ref, *QTRY(parent_of(*s, ref)));
  const auto& child_columns = ref.fk->child_columns;
  std::optional<X> out;
  for (size_t i = 0; i < child_columns.size(); ++i) {
    X param(ast::Variable{.index = static_cast<uint32_t>(i + 1), .name = std::nullopt, .col_type = std::nullopt});
    const size_t pos = ref.child_pos[i];
    const auto own = pos < ref.child_table->columns.size() ? ref.child_table->columns[pos].collation()
                                                           : CollationSeq::binary();
    if (own != cmp[i].collation) {
      param = X(X::Collate{ast::Box<X>(std::move(param)), ast::Name::bare(cmp[i].collation.name())});
    }
    X term(X::Binary{ast::Box<X>(X(X::Id{quoted(child_columns[i])})), ast::Operator::Equals,
                     ast::Box<X>(std::move(param))});
    out = out ? X(X::Binary{ast::Box<X>(std::move(*out)), ast::Operator::And, ast::Box<X>(std::move(term))})
              : std::move(term);
  }
  return std::move(*out);
}

ast::QualifiedName child_target(const Resolver& r, const ResolvedFkRef& ref, size_t db) {
  if (db != 0) {
    if (auto name = r.get_database_name_by_index(db)) {
      return ast::QualifiedName::fullname(quoted(*name), quoted(ref.child_table->name));
    }
  }
  return ast::QualifiedName::single(quoted(ref.child_table->name));
}

// Compiles the action's statement into a subprogram and runs it with the
// key registers as its parameters. An action reached again while its own
// program is being compiled (a cascade through a self-referencing table)
// runs that program through its pending slot.
Result<void> emit_fk_action_subprogram(vdbe::ProgramBuilder& p, const Resolver& r,
                                       const std::shared_ptr<Connection>& connection, ast::Stmt stmt,
                                       std::vector<size_t> params, const schema::ForeignKey* fk, bool has_new_keys,
                                       bool uncounted, const char* description) {
  if (!connection) return Err(TolveError::internal("foreign-key actions compile on a connection"));
  auto& stack = r.fk_action_stack();
  vdbe::Subprogram program;
  auto hit = std::find_if(stack.entries.begin(), stack.entries.end(),
                          [&](const auto& e) {
                            return e.fk == fk && e.has_new_keys == has_new_keys && e.uncounted == uncounted;
                          });
  if (hit != stack.entries.end()) {
    program = vdbe::Subprogram::pending(hit->slot);
  } else {
    auto slot = std::make_shared<vdbe::PendingSubprogram>();
    stack.entries.push_back({fk, has_new_keys, uncounted, slot});
    struct Pop {
      FkActionCompileStack& s;
      ~Pop() { s.entries.pop_back(); }
    } pop{stack};
    vdbe::ProgramBuilder sub(vdbe::QueryMode::Normal,
                             vdbe::ProgramBuilderOpts{.num_cursors = 2, .approx_num_insns = 32, .approx_num_labels = 4},
                             nullptr, true);
    sub.conflict_override = p.conflict_override;
    sub.capture = p.capture;
    sub.capture_ids_from_sequence = p.capture_ids_from_sequence;
    Resolver nested = r.fork();
    sub.prologue();
    QTRY_VOID(translate_inner(std::move(stmt), nested, sub, connection));
    QTRY_VOID(sub.epilogue(r.schema().schema_version));
    auto prepared = QTRY(std::move(sub).build_prepared_program(
        connection->database_identity(), connection->prepare_generation(), false,
        description));
    slot->fill(prepared);
    for (size_t d : prepared->write_databases.members()) {
      auto s = QTRY(schema_for(r, d));
      p.begin_write_on_database(d, s->schema_version);
    }
    for (size_t d : prepared->read_databases.members()) {
      if (prepared->write_databases.contains(d)) continue;
      auto s = QTRY(schema_for(r, d));
      p.begin_read_on_database(d, s->schema_version);
    }
    program = vdbe::Subprogram::prepared(std::move(prepared));
  }
  const BranchOffset after = p.allocate_label();
  p.emit_insn(insn::Program{.param_registers = std::move(params), .program = std::move(program),
                            .ignore_jump_target = after});
  return p.preassign_label_to_next_insn(after);
}

// UPDATE child SET each child column to NULL (SET NULL) or its default
// (SET DEFAULT) where the child key is the old parent key.
Result<void> fire_set_null_or_default(vdbe::ProgramBuilder& p, const Resolver& r, const ResolvedFkRef& ref,
                                      const std::shared_ptr<Connection>& connection,
                                      const std::vector<size_t>& old_key, size_t db, bool to_default) {
  ast::Update u;
  u.tbl_name = child_target(r, ref, db);
  for (const auto& c : ref.fk->child_columns) {
    X value(ast::Literal{ast::Literal::Null{}});
    if (to_default) {
      if (auto col = ref.child_table->get_column(c); col && col->second->default_) value = **col->second->default_;
    }
    u.sets.push_back(ast::Set{{quoted(c)}, ast::Box<X>(std::move(value))});
  }
  u.where_clause = ast::Box<X>(QTRY(match_clause(r, ref, db)));
  ast::Stmt stmt;
  stmt.v = std::move(u);
  return emit_fk_action_subprogram(p, r, connection, std::move(stmt), old_key, ref.fk.get(), false, false,
                                   to_default ? "fk set default" : "fk set null");
}

Result<void> fire_cascade_delete(vdbe::ProgramBuilder& p, const Resolver& r, const ResolvedFkRef& ref,
                                 const std::shared_ptr<Connection>& connection, const std::vector<size_t>& old_key,
                                 size_t db, bool uncounted) {
  ast::Stmt::Delete d;
  d.tbl_name = child_target(r, ref, db);
  d.where_clause = ast::Box<X>(QTRY(match_clause(r, ref, db)));
  ast::Stmt stmt;
  stmt.v = std::move(d);
  return emit_fk_action_subprogram(p, r, connection, std::move(stmt), old_key, ref.fk.get(), false, uncounted,
                                   "fk cascade delete");
}

// UPDATE child SET the child key to the new parent key (parameters n+1 ..
// 2n) where it is the old one (parameters 1 .. n).
Result<void> fire_cascade_update(vdbe::ProgramBuilder& p, const Resolver& r, const ResolvedFkRef& ref,
                                 const std::shared_ptr<Connection>& connection, const std::vector<size_t>& old_key,
                                 const std::vector<size_t>& new_key, size_t db) {
  ast::Update u;
  u.tbl_name = child_target(r, ref, db);
  const auto& cols = ref.fk->child_columns;
  for (size_t i = 0; i < cols.size(); ++i) {
    u.sets.push_back(ast::Set{{quoted(cols[i])},
                              ast::Box<X>(X(ast::Variable{.index = static_cast<uint32_t>(cols.size() + i + 1),
                                                          .name = std::nullopt, .col_type = std::nullopt}))});
  }
  u.where_clause = ast::Box<X>(QTRY(match_clause(r, ref, db)));
  ast::Stmt stmt;
  stmt.v = std::move(u);
  std::vector<size_t> params = old_key;
  params.insert(params.end(), new_key.begin(), new_key.end());
  return emit_fk_action_subprogram(p, r, connection, std::move(stmt), std::move(params), ref.fk.get(), true, false,
                                   "fk cascade update");
}

bool is_child_action(RefAct a) { return a == RefAct::Cascade || a == RefAct::SetNull || a == RefAct::SetDefault; }

// A parent-side write looks for child rows only through keys whose parent
// rows can be found: a key without the rowid or a unique index of its
// columns is a mismatch, refused when the statement is prepared.
Result<void> require_parent_key(const ResolvedFkRef& ref, const schema::BTreeTable& parent) {
  if (ref.parent_uses_rowid || ref.parent_unique_index) return {};
  return Err(schema::fk_mismatch(ref.child_table->name, parent.name));
}

// Whether the rows a parent delete's CASCADE takes are exactly the child rows
// its probe would count, with nothing else writing the child between the
// count and the action: then every count is given back as its row goes,
// and neither the probe nor the give-backs (a parent lookup per row) need
// run. That holds when
//  - the child is another table, holding no other key, with no delete
//    trigger and no child of its own: the action's deletes do nothing else;
//  - no other key of the parent has an action, and the delete neither
//    replaces a row nor runs under an ignoring conflict rule: nothing else
//    writes between the count and the action, and the action cannot stop
//    half way with the statement going on;
//  - the key compares without conversion (no numeric side, and a text
//    child column only over a text parent column, whose values the
//    action's comparison reads unchanged), and a parent index orders as
//    the comparison does: the action's WHERE takes what the probe finds,
//    and every row it takes finds no parent once the parent row is gone.
bool cascade_counts_cancel(const vdbe::ProgramBuilder& p, const Resolver& r, const schema::Schema& s,
                           const ResolvedFkRef& ref, const schema::BTreeTable& parent, size_t parent_actions,
                           const Insertion* replacing, size_t db) {
  if (ref.fk->on_delete != RefAct::Cascade || parent_actions != 1 || replacing || p.conflict_override ||
      p.resolve_type() == ResolveType::Ignore)
    return false;
  const schema::BTreeTable& child = *ref.child_table;
  if (same_name(child.name, parent.name)) return false;
  if (child.foreign_keys.size() != 1 ||
      s.any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(child.name)) ||
      has_triggers_including_temp(r, db, DmlEvent::Delete, nullptr, child))
    return false;
  const auto cmp = key_compare(ref, parent);
  for (size_t i = 0; i < cmp.size(); ++i) {
    if (cmp[i].affinity != Affinity::Blob) return false;
    const Affinity own = stored_affinity(child, ref.child_pos[i]);
    if (own != Affinity::Blob && stored_affinity(parent, ref.parent_pos[i]) != Affinity::Text) return false;
  }
  if (ref.parent_uses_rowid) return true;
  for (const auto& ic : ref.parent_unique_index->columns) {
    const auto at = std::ranges::find(ref.parent_pos, ic.pos_in_table);
    if (at == ref.parent_pos.end() ||
        index_collation(ic) != cmp[static_cast<size_t>(at - ref.parent_pos.begin())].collation)
      return false;
  }
  return true;
}

// Counts the child rows of the key `key` as violations of `ref`: those an
// action will change give the count back as they change, those it misses
// keep it.
Result<void> emit_count_children(vdbe::ProgramBuilder& p, const schema::Schema& s, const ResolvedFkRef& ref,
                                 const std::vector<size_t>& key, size_t db, std::optional<size_t> skip_self,
                                 bool restrict) {
  return emit_child_probe(p, s, ref, key, db, skip_self, [&]() -> Result<void> {
    if (restrict) {
      emit_halt(p);
    } else {
      emit_count(p, ref.fk->deferred, 1);
    }
    return {};
  });
}

// The old child key of a row that goes or changes: when it had no parent
// it had been counted, and gives its count back. A zero counter has
// nothing to give, and no lookup runs.
Result<void> emit_old_child_key_give_back(vdbe::ProgramBuilder& p, const schema::Schema& s, const ResolvedFkRef& ref,
                                          const Insertion& old, size_t db) {
  const bool deferred = ref.fk->deferred;
  const BranchOffset skip = p.allocate_label();
  p.emit_insn(insn::FkIfZero{.deferred = deferred, .target_pc = skip});
  const auto key = child_key(ref, old);
  emit_null_skips(p, key, skip);
  QTRY_VOID(emit_parent_lookup(p, ref, QTRY(parent_of(s, ref)), key, db, [&]() -> Result<void> {
    emit_count(p, deferred, -1);
    return {};
  }));
  return p.preassign_label_to_next_insn(skip);
}

}  // namespace

bool fk_enforced(const std::shared_ptr<Connection>& connection) {
  return connection && connection->foreign_keys_enabled.load(std::memory_order_acquire);
}

Result<size_t> emit_open_fk_parent(vdbe::ProgramBuilder& p, const ResolvedFkRef& ref,
                                   const std::shared_ptr<schema::BTreeTable>& parent, size_t db) {
  if (ref.parent_uses_rowid) {
    const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(parent)));
    p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = parent->root_page, .db = db});
    return cursor;
  }
  const auto& ix = ref.parent_unique_index;
  if (!ix) return Err(schema::fk_mismatch(ref.child_table->name, parent->name));
  const size_t cursor = p.alloc_cursor_index(std::nullopt, index_desc(ix));
  p.emit_insn(insn::OpenRead{.cursor_id = cursor, .root_page = ix->root_page, .db = db});
  return cursor;
}

// A text child value that reads as an integer finds the parent rowid it
// names; any other non-integer finds none.
void emit_fk_parent_probe(vdbe::ProgramBuilder& p, const ResolvedFkRef& ref, const schema::BTreeTable& parent,
                          size_t cursor, const std::vector<size_t>& key, BranchOffset missing) {
  if (ref.parent_uses_rowid) {
    const size_t value = p.alloc_register();
    p.emit_insn(insn::Copy{.src_reg = key[0], .dst_reg = value, .extra_amount = 0});
    p.emit_insn(insn::MustBeInt{.reg = value, .target_pc = missing});
    p.emit_insn(insn::NotExists{.cursor = cursor, .rowid_reg = value, .target_pc = missing});
    return;
  }
  // The index may list the key columns in another order than the key does.
  const auto& ix = *ref.parent_unique_index;
  std::vector<size_t> in_index_order;
  for (const auto& ic : ix.columns) {
    const auto at = std::ranges::find(ref.parent_pos, ic.pos_in_table);
    in_index_order.push_back(key[static_cast<size_t>(at - ref.parent_pos.begin())]);
  }
  emit_key_not_found(p, cursor, in_index_order, index_affinity(ix, parent), missing);
}

void emit_key_not_found(vdbe::ProgramBuilder& p, size_t cursor, const std::vector<size_t>& key, std::string affinities,
                        BranchOffset missing) {
  const size_t first = copy_key(p, key);
  p.emit_insn(insn::Affinity{.start_reg = first, .count = key.size(), .affinities = std::move(affinities)});
  p.emit_insn(insn::NotFound{.cursor_id = cursor, .target_pc = missing, .record_reg = first, .num_regs = key.size()});
}

bool table_has_fks(const schema::Schema& s, const schema::BTreeTable& t) {
  return s.has_child_fks(t.name) || s.any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(t.name));
}

Result<void> emit_fk_child_insert_checks(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& child,
                                         const Insertion& row, bool multi_write, size_t db) {
  auto s = QTRY(schema_for(r, db));
  if (!s->has_child_fks(child.name)) return {};
  const bool counts = multi_write || p.has_flag(vdbe::ProgramBuilder::kIsSubprogram);
  for (const auto& ref : QTRY(s->resolved_fks_for_child(child.name))) {
    const bool deferred = ref.fk->deferred;
    QTRY_VOID(emit_new_child_key_check(p, *s, child, ref, row, db, [&]() -> Result<void> {
      if (deferred || counts) {
        emit_count(p, deferred, 1);
      } else {
        emit_halt(p);
      }
      return {};
    }));
  }
  return {};
}

Result<void> emit_fk_checks_of_stored_child(vdbe::ProgramBuilder& p, const Resolver& r,
                                            const std::shared_ptr<schema::BTreeTable>& child,
                                            const std::vector<std::shared_ptr<schema::ForeignKey>>& fks,
                                            const Insertion& row, size_t db) {
  auto s = QTRY(schema_for(r, db));
  for (const auto& fk : fks) {
    if (same_name(fk->parent_table, child->name)) continue;
    auto parent = s->get_btree_table(schema::Schema::normalize_table_lookup_name(fk->parent_table));
    // No parent table: no statement writing the child could run either.
    if (!parent) continue;
    const auto ref = QTRY(s->resolve_fk(fk, child, *parent, true));
    QTRY_VOID(emit_new_child_key_check(p, *s, *child, ref, row, db, [&]() -> Result<void> {
      emit_halt(p);
      return {};
    }));
  }
  return {};
}

Result<void> emit_parent_side_fk_decrement_on_insert(vdbe::ProgramBuilder& p, const Resolver& r,
                                                     const schema::BTreeTable& parent, const Insertion& row,
                                                     bool replace_possible, bool multi_write, size_t db) {
  auto s = QTRY(schema_for(r, db));
  if (!s->any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(parent.name))) return {};
  for (const auto& ref : QTRY(s->resolved_fks_referencing(parent.name))) {
    const bool self = same_name(ref.child_table->name, parent.name);
    const bool deferred = ref.fk->deferred;
    // Inside a trigger body or an action the statement counter is the
    // firing statement's, which an earlier write of it may have raised.
    const bool nested = p.has_flag(vdbe::ProgramBuilder::kIsSubprogram);
    if (!replace_possible && !multi_write && !self && !deferred && !nested) continue;
    QTRY_VOID(require_parent_key(ref, parent));
    // A new key with a NULL is nobody's parent: the probe skips it.
    QTRY_VOID(emit_child_probe(p, *s, ref, parent_key(ref, row), db, std::nullopt, [&]() -> Result<void> {
      emit_count(p, deferred, -1);
      return {};
    }));
  }
  return {};
}

Result<std::vector<PreparedFkDeleteAction>> prepare_fk_delete_actions(vdbe::ProgramBuilder& p, const Resolver& r,
                                                                      const schema::BTreeTable& parent,
                                                                      const Insertion& old, size_t db,
                                                                      const Insertion* replacing) {
  std::vector<PreparedFkDeleteAction> out;
  auto s = QTRY(schema_for(r, db));
  if (!s->any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(parent.name))) return out;
  auto refs = QTRY(s->resolved_fks_referencing(parent.name));
  for (const auto& ref : refs) QTRY_VOID(require_parent_key(ref, parent));
  const auto actions = static_cast<size_t>(
      std::ranges::count_if(refs, [](const ResolvedFkRef& ref) { return is_child_action(ref.fk->on_delete); }));
  for (auto& ref : refs) {
    auto key = parent_key(ref, old);
    std::optional<size_t> self;
    if (same_name(ref.child_table->name, parent.name)) self = old.key_reg;
    if (is_child_action(ref.fk->on_delete)) {
      const bool uncounted = cascade_counts_cancel(p, r, *s, ref, parent, actions, replacing, db);
      if (!uncounted) QTRY_VOID(emit_count_children(p, *s, ref, key, db, self, false));
      out.push_back(PreparedFkDeleteAction{std::move(key), std::move(ref), uncounted});
      continue;
    }
    const bool restrict = ref.fk->on_delete == RefAct::Restrict;
    const BranchOffset kept = p.allocate_label();
    if (!restrict && replacing && !ref.fk->deferred) {
      QTRY_VOID(emit_key_change_check(p, *s, ref, key, parent_key(ref, *replacing), kept));
    }
    QTRY_VOID(emit_count_children(p, *s, ref, key, db, self, restrict));
    QTRY_VOID(p.preassign_label_to_next_insn(kept));
  }
  return out;
}

Result<void> fire_prepared_fk_delete_actions(std::vector<PreparedFkDeleteAction> actions, vdbe::ProgramBuilder& p,
                                             const Resolver& r, const std::shared_ptr<Connection>& connection,
                                             size_t db) {
  for (const auto& a : actions) {
    switch (a.ref.fk->on_delete) {
      case RefAct::Cascade: QTRY_VOID(fire_cascade_delete(p, r, a.ref, connection, a.old_key, db, a.uncounted)); break;
      case RefAct::SetNull: QTRY_VOID(fire_set_null_or_default(p, r, a.ref, connection, a.old_key, db, false)); break;
      case RefAct::SetDefault:
        QTRY_VOID(fire_set_null_or_default(p, r, a.ref, connection, a.old_key, db, true));
        break;
      default: break;
    }
  }
  return {};
}

Result<void> emit_fk_drop_table_parent(vdbe::ProgramBuilder& p, const Resolver& r,
                                       const std::shared_ptr<schema::BTreeTable>& parent,
                                       const std::shared_ptr<Connection>& connection, size_t db) {
  auto s = QTRY(schema_for(r, db));
  std::vector<ResolvedFkRef> refs;
  for (auto& ref : QTRY(s->resolved_fks_referencing(parent->name))) {
    // The child rows of a self-reference go with the table.
    if (!same_name(ref.child_table->name, parent->name)) refs.push_back(std::move(ref));
  }
  if (refs.empty()) return {};
  // The rowids first: the actions write while the rows are visited.
  const size_t rowids = p.alloc_register();
  p.emit_insn(insn::Null{.dest = rowids, .dest_end = std::nullopt});
  const auto desc = vdbe::CursorType::table(table_desc(parent));
  const size_t scan = p._alloc_cursor_id(std::nullopt, desc);
  p.emit_insn(insn::OpenRead{.cursor_id = scan, .root_page = parent->root_page, .db = db});
  const BranchOffset scanned = p.allocate_label(), scan_top = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = scan, .pc_if_empty = scanned});
  QTRY_VOID(p.preassign_label_to_next_insn(scan_top));
  const size_t rowid = p.alloc_register();
  p.emit_insn(insn::RowId{.cursor_id = scan, .dest = rowid});
  p.emit_insn(insn::RowSetAdd{.rowset_reg = rowids, .value_reg = rowid});
  p.emit_insn(insn::Next{.cursor_id = scan, .pc_if_next = scan_top});
  QTRY_VOID(p.preassign_label_to_next_insn(scanned));
  p.emit_insn(insn::Close{.cursor_id = scan});

  const size_t row = p._alloc_cursor_id(std::nullopt, desc);
  p.emit_insn(insn::OpenRead{.cursor_id = row, .root_page = parent->root_page, .db = db});
  const BranchOffset read = p.allocate_label(), next = p.allocate_label(), done = p.allocate_label();
  QTRY_VOID(p.preassign_label_to_next_insn(read));
  p.emit_insn(insn::RowSetRead{.rowset_reg = rowids, .pc_if_empty = done, .dest_reg = rowid});
  p.emit_insn(insn::NotExists{.cursor = row, .rowid_reg = rowid, .target_pc = next});
  bool checks = false;
  for (const auto& ref : refs) {
    std::vector<size_t> key;
    for (size_t pos : ref.parent_pos) {
      key.push_back(p.alloc_register());
      QTRY_VOID(p.emit_column_or_rowid(row, pos, key.back()));
    }
    switch (ref.fk->on_delete) {
      case RefAct::Cascade: QTRY_VOID(fire_cascade_delete(p, r, ref, connection, key, db, false)); break;
      case RefAct::SetNull: QTRY_VOID(fire_set_null_or_default(p, r, ref, connection, key, db, false)); break;
      case RefAct::SetDefault: QTRY_VOID(fire_set_null_or_default(p, r, ref, connection, key, db, true)); break;
      default:
        checks = true;
        QTRY_VOID(emit_child_probe(p, *s, ref, key, db, std::nullopt, [&]() -> Result<void> {
          emit_count(p, false, 1);
          return {};
        }));
    }
  }
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::Goto{.target_pc = read});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  p.emit_insn(insn::Close{.cursor_id = row});
  if (checks) {
    const BranchOffset ok = p.allocate_label();
    p.emit_insn(insn::FkIfZero{.deferred = false, .target_pc = ok});
    emit_halt(p);
    QTRY_VOID(p.preassign_label_to_next_insn(ok));
  }
  return {};
}

Result<bool> mark_fk_delete_columns(const Resolver& r, const schema::BTreeTable& table, size_t db,
                                    std::vector<bool>& used) {
  auto s = QTRY(schema_for(r, db));
  auto mark = [&](const std::vector<size_t>& positions) {
    for (size_t pos : positions) {
      if (pos == ResolvedFkRef::kRowid) continue;
      if (pos >= used.size() || table.columns[pos].is_generated()) return false;
      used[pos] = true;
    }
    return true;
  };
  if (s->has_child_fks(table.name)) {
    for (const auto& ref : QTRY(s->resolved_fks_for_child(table.name))) {
      if (!mark(ref.child_pos)) return false;
    }
  }
  if (s->any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(table.name))) {
    for (const auto& ref : QTRY(s->resolved_fks_referencing(table.name))) {
      if (!mark(ref.parent_pos)) return false;
    }
  }
  return true;
}

Result<void> emit_fk_child_decrement_on_delete(vdbe::ProgramBuilder& p, const Resolver& r,
                                               const schema::BTreeTable& child, const Insertion& old, size_t db) {
  auto s = QTRY(schema_for(r, db));
  if (!s->has_child_fks(child.name)) return {};
  // The deletes of an action whose parent counted none of its rows.
  const auto& actions = r.fk_action_stack().entries;
  const schema::ForeignKey* uncounted = !actions.empty() && actions.back().uncounted ? actions.back().fk : nullptr;
  for (const auto& ref : QTRY(s->resolved_fks_for_child(child.name))) {
    if (ref.fk.get() == uncounted) continue;
    QTRY_VOID(emit_old_child_key_give_back(p, *s, ref, old, db));
  }
  return {};
}

Result<void> emit_fk_update_checks(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& table,
                                   const Insertion& old, const Insertion& row, const ColumnMask& updated, size_t db) {
  auto s = QTRY(schema_for(r, db));
  // The row as a child.
  if (s->has_child_fks(table.name)) {
    for (const auto& ref : QTRY(s->resolved_fks_for_child(table.name))) {
      if (!ref.child_key_changed(updated, table)) continue;
      const bool deferred = ref.fk->deferred;
      QTRY_VOID(emit_old_child_key_give_back(p, *s, ref, old, db));
      QTRY_VOID(emit_new_child_key_check(p, *s, table, ref, row, db, [&]() -> Result<void> {
        emit_count(p, deferred, 1);
        return {};
      }));
    }
  }
  // The row as a parent whose key may change: its children count, and
  // those an action moves give their counts back as they move.
  if (!s->any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(table.name))) return {};
  auto refs = QTRY(s->resolved_fks_referencing(table.name));
  std::vector<const ResolvedFkRef*> changing;
  for (const auto& ref : refs) {
    if (QTRY(ref.parent_key_may_change(updated, table))) changing.push_back(&ref);
  }
  // Once one key may change, every key of the table must be one whose
  // parent rows can be found, as sqlite3 asks.
  if (!changing.empty()) {
    for (const auto& ref : refs) QTRY_VOID(require_parent_key(ref, table));
  }
  for (const ResolvedFkRef* key_ref : changing) {
    const auto& ref = *key_ref;
    const RefAct act = ref.fk->on_update;
    const bool deferred = ref.fk->deferred;
    const auto old_key = parent_key(ref, old), new_key = parent_key(ref, row);
    const BranchOffset same = p.allocate_label();
    QTRY_VOID(emit_key_change_check(p, *s, ref, old_key, new_key, same));
    std::optional<size_t> self;
    if (same_name(ref.child_table->name, table.name) && ref.child_key_changed(updated, table)) self = old.key_reg;
    QTRY_VOID(emit_count_children(p, *s, ref, old_key, db, self, act == RefAct::Restrict));
    if (deferred) {
      // Children waiting for the new key have found it.
      QTRY_VOID(emit_child_probe(p, *s, ref, new_key, db, std::nullopt, [&]() -> Result<void> {
        emit_count(p, true, -1);
        return {};
      }));
    }
    QTRY_VOID(p.preassign_label_to_next_insn(same));
  }
  return {};
}

Result<void> fire_fk_update_actions(vdbe::ProgramBuilder& p, const Resolver& r, const schema::BTreeTable& table,
                                    const Insertion& old, const Insertion& row, const ColumnMask& updated,
                                    const std::shared_ptr<Connection>& connection, size_t db) {
  auto s = QTRY(schema_for(r, db));
  if (!s->any_resolved_fks_referencing(schema::Schema::normalize_table_lookup_name(table.name))) return {};
  for (const auto& ref : QTRY(s->resolved_fks_referencing(table.name))) {
    const RefAct act = ref.fk->on_update;
    if (!is_child_action(act) || !QTRY(ref.parent_key_may_change(updated, table))) continue;
    const auto old_key = parent_key(ref, old), new_key = parent_key(ref, row);
    const BranchOffset same = p.allocate_label();
    QTRY_VOID(emit_key_change_check(p, *s, ref, old_key, new_key, same));
    if (act == RefAct::Cascade) {
      QTRY_VOID(fire_cascade_update(p, r, ref, connection, old_key, new_key, db));
    } else {
      QTRY_VOID(fire_set_null_or_default(p, r, ref, connection, old_key, db, act == RefAct::SetDefault));
    }
    QTRY_VOID(p.preassign_label_to_next_insn(same));
  }
  return {};
}

}  // namespace quarn_core::translate
