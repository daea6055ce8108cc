/*
 * Fits a table's columns to the types that stand behind their declared custom types. Two functions
 * produce a table variant for checking rows, one by stored type and one by supplied value; both
 * return the caller's own pointer when nothing would differ. The other two change the table they
 * are given and do nothing unless it is STRICT. All of them look types up in the schema passed in,
 * and a name that does not resolve leaves its column as it was.
 */
#include "quarn_core/custom_type_columns.h"

#include "quarn_core/expr_children.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;

namespace {

// Shifts only a to z, by 32, so "integer" becomes "INTEGER" whatever the locale, and bytes outside
// ASCII pass through unaltered.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool is_custom_typed(const Column& c, const BTreeTable& t, const Schema& schema) {
  return t.is_strict && !c.ty_str().empty() && schema.type_defs.contains(type_key(c.ty_str()));
}

// Nothing to change: no array column, no custom-typed column, no virtual
// column.
bool unchanged(const BTreeTable& t, const Schema& schema) {
  if (t.has_virtual_columns) return false;
  for (const auto& c : t.columns) {
    // An array column forces a copy even in a table that is not STRICT, while a custom type counts
    // only in a STRICT one.
    if (c.array_dimensions() > 0 || is_custom_typed(c, t, schema)) return false;
  }
  return true;
}

// The copy then has no generated column, and says so: what reads the flag
// of a copy must not go looking for columns that are not there.
void drop_generated(BTreeTable& t) {
  std::erase_if(t.columns, [](const Column& c) { return c.is_generated(); });
  t.has_virtual_columns = false;
  // The map is derived from the column list, so it is rebuilt after the erase; the old one would
  // still count the removed columns.
  t.logical_to_physical_map = build_logical_to_physical_map(t.columns, t.primary_key_columns, t.has_rowid);
}

}  // namespace

std::shared_ptr<BTreeTable> type_check_table_ref(const std::shared_ptr<BTreeTable>& table, const Schema& schema) {
  if (unchanged(*table, schema)) return table;
  // The changes go into a copy, so the table behind the caller's shared pointer keeps its declared
  // types.
  auto copy = std::make_shared<BTreeTable>(*table);
  if (copy->has_virtual_columns) drop_generated(*copy);
  for (auto& c : copy->columns) {
    // Tested before the type lookup, so an array of a custom type becomes "BLOB" and not the
    // primitive of its element type.
    if (c.array_dimensions() > 0) {
      c.set_ty_str("BLOB");
    } else if (copy->is_strict) {
      auto r = schema.resolve_type_unchecked(c.ty_str());
      if (r && *r) c.set_ty_str(upper((*r)->primitive));
    }
  }
  return copy;
}

Result<std::shared_ptr<BTreeTable>> input_type_check_table_ref(const std::shared_ptr<BTreeTable>& table,
                                                               const Schema& schema,
                                                               const ColumnMask* columns) {
  if (unchanged(*table, schema)) return table;
  auto copy = std::make_shared<BTreeTable>(*table);
  std::optional<ColumnMask> assigned;
  // A null `columns` leaves `assigned` empty, and then no column is treated as unassigned below.
  if (columns) assigned = *columns;
  if (copy->has_virtual_columns) {
    if (columns) {
      ColumnMask moved;
      size_t stored = 0;
      // Renumbers the mask from logical positions to positions among the columns that remain. With
      // columns a, g (generated), b and a mask of {0, 2}, g is skipped without advancing `stored`,
      // so b moves from 2 to 1 and the result is {0, 1}.
      for (size_t i = 0; i < copy->columns.size(); ++i) {
        if (copy->columns[i].is_generated()) continue;
        if (columns->contains(i) && !moved.set(stored)) return Err(TolveError(TolveError::Kind::OutOfMemory));
        ++stored;
      }
      assigned = std::move(moved);
    }
    // Has to follow the renumbering, which needs the generated columns still in place to count
    // past them.
    drop_generated(*copy);
  }
  for (size_t j = 0; j < copy->columns.size(); ++j) {
    Column& c = copy->columns[j];
    if ((assigned && !assigned->contains(j)) || c.array_dimensions() > 0) {
      c.set_ty_str("ANY");
    } else if (copy->is_strict) {
      // Uses the input type of the definition itself, not the primitive it resolves to: a value is
      // checked here in the form the statement supplies it.
      if (auto def = schema.get_type_def_unchecked(c.ty_str())) c.set_ty_str(upper(def->value_input_type()));
    }
  }
  return copy;
}

void resolve_custom_type_affinities(BTreeTable& table, const Schema& schema) {
  if (!table.is_strict) return;
  for (auto& c : table.columns) {
    if (c.array_dimensions() > 0) {
      c.set_type(Type::Blob);
      // The same code that the switch below gives to Blob affinity.
      c.set_affinity_code(3);
      continue;
    }
    auto r = schema.resolve_type_unchecked(c.ty_str());
    if (!r || !*r) continue;
    const std::string& primitive = (*r)->primitive;
    c.set_type(util::type_from_name(primitive).type);
    switch (quarn_core::affinity(primitive)) {
      case Affinity::Blob: c.set_affinity_code(3); break;
      case Affinity::Text: c.set_affinity_code(2); break;
      case Affinity::Numeric: c.set_affinity_code(5); break;
      case Affinity::Integer: c.set_affinity_code(1); break;
      case Affinity::Real: c.set_affinity_code(4); break;
    }
  }
}

ast::Expr rewrite_value_to_column(const ast::Expr& e, std::string_view column) {
  // Works on a copy, because one domain's check may serve several columns. For column qty, VALUE >
  // 0 becomes qty > 0, and the match ignores case.
  ast::Expr copy = e;
  detail::walk(copy, [&](ast::Expr& n) {
    if (const auto* id = n.as<ast::Expr::Id>(); id && quarn_common::eq_ignore_ascii_case(id->name.value, "value")) {
      n = ast::Expr::Id{ast::Name::bare(std::string(column))};
      return false;
    }
    return true;
  });
  return copy;
}

Result<void> propagate_domain_constraints(BTreeTable& table, const Schema& schema) {
  if (!table.is_strict) return {};
  // Findings are gathered first and applied after the loop, so the table does not change while its
  // columns are being read.
  std::vector<CheckConstraint> checks;
  std::vector<size_t> not_null;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    auto r = schema.resolve_type_unchecked(c.ty_str());
    // Only a column whose chain starts with a domain goes on; every definition in that chain then
    // adds its own NOT NULL and checks.
    if (!r || !*r || (*r)->chain.empty() || !(*r)->chain.front()->is_domain) continue;
    const std::string col_name = c.name.value_or("");
    for (const auto& def : (*r)->chain) {
      if (def->domain_not_null) not_null.push_back(i);
      for (size_t k = 0; k < def->domain_constraints.size(); ++k) {
        const auto& dc = def->domain_constraints[k];
        // k counts named checks too: in a domain pos, an unnamed check that follows one named
        // check is called pos_1.
        std::string name = dc.name ? *dc.name : def->name + "_" + std::to_string(k);
        checks.push_back(CheckConstraint::new_(std::move(name), rewrite_value_to_column(*dc.check, col_name), col_name,
                                               true));
      }
    }
  }
  // An index may occur twice when two definitions of a chain are NOT NULL; setting the flag again
  // changes nothing.
  for (size_t i : not_null) table.columns[i].set_notnull(true);
  // Copied again on every load: the constraints of an earlier copy go first.
  std::erase_if(table.check_constraints, [](const CheckConstraint& c) { return c.from_domain; });
  for (auto& c : checks) table.check_constraints.push_back(std::move(c));
  return {};
}

}  // namespace quarn_core::schema
