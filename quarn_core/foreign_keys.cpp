/*
 * Resolves declared foreign keys against the schema and tells whether an update touches their
 * keys. resolve_fk turns column names into positions and decides how a parent row is found, by
 * rowid or through a unique index; the lookups from the child side and from the parent side both
 * go through it. The resulting ResolvedFkRef then answers, from a mask of updated columns, whether
 * its child or parent key is affected. A constraint that cannot be resolved gives a foreign key
 * mismatch error.
 */
#include "quarn_core/foreign_keys.h"

#include <algorithm>

#include <fmt/format.h>

#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_common/debug_quote.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;
using util::normalize_ident;

TolveError fk_mismatch(std::string_view child, std::string_view parent) {
  return TolveError(TolveError::Kind::ForeignKeyConstraint,
                    "foreign key mismatch - \"" + std::string(child) + "\" referencing \"" + std::string(parent) + "\"");
}

namespace {

bool is_rowid_name(std::string_view n) {
  return quarn_common::eq_ignore_ascii_case(n, "rowid") || quarn_common::eq_ignore_ascii_case(n, "_rowid_") ||
         quarn_common::eq_ignore_ascii_case(n, "oid");
}

// An absent collation and an unset one both count as BINARY, so that an index column without a
// collation can match a table column that uses the default.
CollationSeq collation_or_binary(std::optional<CollationSeq> c) {
  return c && c->kind != CollationSeq::Kind::Unset ? *c : CollationSeq::binary();
}

// Whether `idx` can find a parent row by the key columns `parent_pos`: a
// full unique index over exactly those columns, in any order, each under
// its column's own collation. A key that names no columns stands for the
// primary key, whose index is taken in its order with the collations it
// was declared with.
bool holds_parent_key(const Index& idx, const BTreeTable& parent, const std::vector<size_t>& parent_pos,
                      bool implicit_key) {
  // An index with a WHERE clause leaves rows out, so a miss in it would not prove that the parent
  // row is absent. Equal sizes matter too: uniqueness over (a, b, c) does not make (a, b) unique.
  if (!idx.unique || idx.where_clause || idx.index_method || idx.columns.size() != parent_pos.size()) return false;
  for (size_t i = 0; i < idx.columns.size(); ++i) {
    const IndexColumn& ic = idx.columns[i];
    // Besides rejecting an index column that is no plain table column, this bounds the subscript
    // used for the collation check below.
    if (ic.pos_in_table >= parent.columns.size()) return false;
    if (implicit_key) {
      // For a primary key at positions 0, 1 that the constraint leaves implicit, an index over 1,
      // 0 is rejected here; had the constraint named both columns, the same index could serve.
      if (ic.pos_in_table != parent_pos[i]) return false;
      continue;
    }
    if (std::ranges::find(parent_pos, ic.pos_in_table) == parent_pos.end()) return false;
    if (collation_or_binary(ic.collation) != parent.columns[ic.pos_in_table].collation()) return false;
  }
  // A column twice in the index would leave another key column out.
  for (size_t i = 0; i < idx.columns.size(); ++i) {
    // For the key (a, b), an index over (a, a) has the right size and passes every membership test
    // above, yet says nothing about b.
    for (size_t j = 0; j < i; ++j) {
      if (idx.columns[i].pos_in_table == idx.columns[j].pos_in_table) return false;
    }
  }
  return true;
}

}  // namespace

// Child columns must exist by name; the parent key comes from the constraint or, when it names
// none, from the parent's primary key. `require_unique_index` decides whether a missing parent
// index is an error or just leaves parent_unique_index null.
Result<ResolvedFkRef> Schema::resolve_fk(const std::shared_ptr<ForeignKey>& fk, const std::shared_ptr<BTreeTable>& child,
                                         const BTreeTable& parent, bool require_unique_index) const {
  auto fail = [&] { return Err(fk_mismatch(child->name, parent.name)); };
  if (fk->child_columns.empty()) return fail();
  ResolvedFkRef r;
  for (const auto& c : fk->child_columns) {
    auto found = child->get_column(c);
    if (!found) return fail();
    r.child_pos.push_back(found->first);
  }
  if (!fk->parent_columns.empty()) {
    r.parent_cols = fk->parent_columns;
  } else {
    for (const auto& [key, order] : parent.primary_key_columns) r.parent_cols.push_back(key);
    if (r.parent_cols.empty()) return fail();
  }
  // child_pos and parent_cols are matched by position, so a two-column child key cannot refer to a
  // one-column primary key.
  if (r.parent_cols.size() != r.child_pos.size()) return fail();
  for (const auto& p : r.parent_cols) {
    // Real columns are looked up first, so a column that happens to be called "oid" takes
    // precedence over the rowid meaning of that name.
    if (auto found = parent.get_column(p)) {
      r.parent_pos.push_back(found->first);
    } else if (is_rowid_name(p)) {
      r.parent_pos.push_back(ResolvedFkRef::kRowid);
    } else {
      return fail();
    }
  }
  bool rowid_key = false;
  if (r.parent_cols.size() == 1) {
    auto found = parent.get_column(r.parent_cols[0]);
    // Only a single-column key can be the rowid: either a rowid name that no column bears, or a
    // column that is an alias for the rowid. Such a key is found in the table itself and needs no
    // index.
    rowid_key = (!found && is_rowid_name(r.parent_cols[0])) || (found && found->second->is_rowid_alias());
  }
  if (rowid_key) {
    r.parent_uses_rowid = true;
  } else {
    const bool implicit_key = fk->parent_columns.empty();
    for (const auto& idx : get_indices(parent.name)) {
      if (holds_parent_key(*idx, parent, r.parent_pos, implicit_key)) {
        // The first index that qualifies is taken; any other would identify the same parent row.
        r.parent_unique_index = idx;
        break;
      }
    }
    if (!r.parent_unique_index && require_unique_index) return fail();
  }
  // Tests only names written in the constraint, so a key taken from the primary key is exempt.
  // Coming last, it lets the earlier mismatches, which name both tables, be reported first.
  for (const auto& p : fk->parent_columns) {
    if (is_rowid_name(p)) {
      return Err(TolveError(TolveError::Kind::ForeignKeyConstraint,
                            "foreign key mismatch referencing \"" + fk->parent_table + "\""));
    }
  }
  r.child_table = child;
  r.fk = fk;
  return r;
}

// Stops at the first constraint that fails, so a caller gets either every foreign key of the child
// or an error. Here a parent key without a usable unique index is such a failure.
Result<std::vector<ResolvedFkRef>> Schema::resolved_fks_for_child(std::string_view child_name) const {
  auto child = get_btree_table(child_name);
  if (!child) return Err(fk_mismatch(normalize_ident(child_name), "<unknown>"));
  std::vector<ResolvedFkRef> out;
  for (const auto& fk : child->foreign_keys) {
    std::string parent_name = normalize_ident(fk->parent_table);
    auto parent = get_btree_table(parent_name);
    if (!parent) return Err(fk_mismatch(child->name, parent_name));
    out.push_back(QTRY(resolve_fk(fk, child, *parent, true)));
  }
  return out;
}

// Scans every table, the parent itself included, so self-referencing constraints are found as
// well.
Result<std::vector<ResolvedFkRef>> Schema::resolved_fks_referencing(std::string_view parent_name) const {
  std::string key = normalize_ident(parent_name);
  auto parent = get_btree_table(key);
  if (!parent) return Err(fk_mismatch("<unknown>", key));
  std::vector<ResolvedFkRef> out;
  for (const auto& [name, table] : tables) {
    const auto* b = table.btree();
    if (!b) continue;
    for (const auto& fk : (*b)->foreign_keys) {
      if (!quarn_common::eq_ignore_ascii_case(fk->parent_table, key)) continue;
      // The index is optional on this side: callers must expect parent_unique_index to be null
      // even when parent_uses_rowid is false.
      out.push_back(QTRY(resolve_fk(fk, *b, *parent, false)));
    }
  }
  return out;
}

// Nothing is resolved here, so a constraint that resolve_fk would reject still counts.
bool Schema::any_resolved_fks_referencing(std::string_view parent) const {
  for (const auto& [name, table] : tables) {
    const auto* b = table.btree();
    if (!b) continue;
    for (const auto& fk : (*b)->foreign_keys) {
      if (fk->parent_table == parent) return true;
    }
  }
  return false;
}

bool Schema::has_child_fks(std::string_view table) const {
  auto t = get_btree_table(table);
  return t && !t->foreign_keys.empty();
}

// Works on positions, not values: with a child key at 1 and 3, updating column 3 counts as a
// change even if the new value equals the old, while updating only column 2 does not.
bool ResolvedFkRef::child_key_changed(const ColumnMask& updated, const BTreeTable& child) const {
  for (size_t p : child_pos) {
    if (p == kRowid ? updated.has_rowid_sentinel : updated.contains(p)) return true;
  }
  if (fk->child_columns.size() == 1) {
    auto found = child.get_column(fk->child_columns[0]);
    return found && found->second->is_rowid_alias() && updated.contains(found->first);
  }
  return false;
}

Result<bool> ResolvedFkRef::parent_key_may_change(const ColumnMask& updated, const BTreeTable& parent) const {
  if (parent_uses_rowid) {
    // Without an alias column there is no position to look up in the mask, so the answer is a
    // cautious yes.
    auto alias = parent.rowid_alias_column();
    return alias ? updated.contains(alias->first) : true;
  }
  // A key column can change without being assigned, as when it is generated from one that is, so
  // the mask is widened before the comparison. If column 2 is computed from column 0, updating 0
  // affects a key on 2.
  ColumnMask affected = QTRY(columns_affected_by_update(parent, updated));
  for (size_t p : parent_pos) {
    if (p == kRowid ? affected.has_rowid_sentinel : affected.contains(p)) return true;
  }
  return false;
}

std::string ResolvedFkRef::debug() const {
  // Joins the elements of a vector with commas inside brackets; `one` formats a single element, so
  // names can be quoted while positions print as plain numbers.
  auto list = [](const auto& v, auto&& one) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + one(v[i]);
    return s + "]";
  };
  return fmt::format(
      "ResolvedFkRef {{ child_table: {}, fk: {}, parent_cols: {}, child_pos: {}, parent_pos: {}, "
      "parent_uses_rowid: {}, parent_unique_index: {} }}",
      child_table ? child_table->debug() : "None", fk ? fk->debug() : "None",
      list(parent_cols, [](const std::string& s) { return quarn_common::debug_quote(s); }),
      list(child_pos, [](size_t p) { return std::to_string(p); }),
      list(parent_pos, [](size_t p) { return std::to_string(p); }), parent_uses_rowid,
      parent_unique_index ? "Some(" + parent_unique_index->debug() + ")" : "None");
}

}  // namespace quarn_core::schema
