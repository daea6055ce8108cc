// The CREATE TABLE text of a stored table. The text is read back by
// create_table whenever the schema loads, so it carries every clause that
// create_table reads, in the places that make it read back to the same
// table: key sets in the same order (their automatic indexes pair with them
// by position), names in the same letter case, foreign keys with the same
// declaration order.
#include <algorithm>

#include "quarn_core/btree_table.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;

namespace {

using util::quote_identifier;

constexpr size_t kNone = static_cast<size_t>(-1);

const char* conflict_word(ResolveType r) {
  switch (r) {
    case ResolveType::Rollback: return "ROLLBACK";
    case ResolveType::Abort: return "ABORT";
    case ResolveType::Fail: return "FAIL";
    case ResolveType::Ignore: return "IGNORE";
    case ResolveType::Replace: return "REPLACE";
  }
  return "ABORT";
}

std::string on_conflict(const std::optional<ResolveType>& r) {
  return r ? std::string(" ON CONFLICT ") + conflict_word(*r) : std::string();
}

const char* action_words(RefAct a) {
  switch (a) {
    case RefAct::SetNull: return "SET NULL";
    case RefAct::SetDefault: return "SET DEFAULT";
    case RefAct::Cascade: return "CASCADE";
    case RefAct::Restrict: return "RESTRICT";
    case RefAct::NoAction: return "NO ACTION";
  }
  return "NO ACTION";
}

std::string expr_sql(const ast::Expr& e) { return ast::to_sql(e).value_or(std::string()); }

std::string collate_clause(const std::optional<CollationSeq>& c) {
  if (!c) return {};
  switch (c->kind) {
    case CollationSeq::Kind::Binary: return " COLLATE BINARY";
    case CollationSeq::Kind::NoCase: return " COLLATE NOCASE";
    case CollationSeq::Kind::Rtrim: return " COLLATE RTRIM";
    default: return " COLLATE " + quote_identifier(c->name());
  }
}

// A table-level key term that reads back as exactly `name`: an identifier
// when the name is already in lookup form (PRIMARY KEY lower-cases
// identifiers), else a string literal, whose text is taken as it stands.
std::string pk_term(const std::string& name) {
  if (util::normalize_ident(name) == name) return quote_identifier(name);
  return "'" + name + "'";
}

struct Layout {
  std::vector<size_t> set_column;  // per key set: the column it is written at, or kNone
  size_t pk_column = kNone;        // a one-column PRIMARY KEY written at its column
  bool pk_before_unique = false;   // at that column
  size_t table_fks = 0;            // foreign keys [0, table_fks) are table-level
  std::vector<size_t> fk_column;   // per foreign key: its column, or kNone
};

std::optional<size_t> column_named_exactly(const BTreeTable& t, const std::string& name) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i].name && *t.columns[i].name == name) return i;
  }
  return std::nullopt;
}

bool same_key_names(const UniqueSet& a, const std::vector<std::pair<std::string, SortOrder>>& cols) {
  if (a.columns.size() != cols.size()) return false;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (!quarn_common::eq_ignore_ascii_case(a.columns[i].first, cols[i].first)) return false;
  }
  return true;
}

Layout plan(const BTreeTable& t) {
  Layout l;
  const auto& sets = t.unique_sets;
  l.set_column.assign(sets.size(), kNone);
  // A one-column UNIQUE set belongs to a column that carries the UNIQUE flag:
  // only a column-level UNIQUE sets it.
  for (size_t k = 0; k < sets.size(); ++k) {
    if (sets[k].is_primary_key || sets[k].columns.size() != 1) continue;
    auto c = column_named_exactly(t, sets[k].columns[0].first);
    if (c && t.columns[*c].unique()) l.set_column[k] = *c;
  }

  const auto& pk = t.primary_key_columns;
  size_t pk_set = kNone;
  for (size_t k = 0; k < sets.size(); ++k) {
    if (sets[k].is_primary_key) {
      pk_set = k;
      break;
    }
  }
  if (pk.size() == 1) {
    auto c = column_named_exactly(t, pk[0].first);
    if (c && t.columns[*c].primary_key()) {
      const Column& col = t.columns[*c];
      // At its column a key is an alias exactly when it is INTEGER,
      // ascending and the table has a rowid.
      bool alias_at_column = util::type_from_name(col.ty_str()).is_exact_integer && pk[0].second == SortOrder::Asc &&
                             t.has_rowid;
      bool ok = col.is_rowid_alias() == alias_at_column;
      if (ok && pk_set != kNone) {
        // Column-level sets come first, in column order.
        for (size_t k = 0; k < sets.size() && ok; ++k) {
          if (k == pk_set) continue;
          size_t sc = l.set_column[k];
          if (k < pk_set) ok = sc != kNone && sc <= *c;
          else if (sc != kNone) ok = sc >= *c;
        }
        l.pk_before_unique = true;
      } else if (ok && !col.is_rowid_alias()) {
        // The key's set was merged into an earlier equal one, which must
        // then be this column's own UNIQUE, written before it.
        ok = false;
        for (size_t k = 0; k < sets.size(); ++k) {
          if (same_key_names(sets[k], pk)) {
            ok = l.set_column[k] == *c;
            break;
          }
        }
      }
      if (ok) l.pk_column = *c;
    }
  }
  if (l.pk_column != kNone && pk_set != kNone) l.set_column[pk_set] = l.pk_column;

  // Foreign keys: the table-level ones come first, numbered after the
  // column-level ones, which follow in column order numbered from 0.
  const auto& fks = t.foreign_keys;
  const size_t n = fks.size();
  l.table_fks = n;
  l.fk_column.assign(n, kNone);
  for (size_t tl = 0; tl <= n; ++tl) {
    bool ok = true;
    std::vector<size_t> cols(n, kNone);
    size_t last_col = 0;
    for (size_t i = 0; i < n && ok; ++i) {
      const ForeignKey& f = *fks[i];
      if (i < tl) {
        ok = f.decl_order == (n - tl) + i &&
             (f.parent_columns.empty() || f.parent_columns.size() == f.child_columns.size());
        for (const auto& ch : f.child_columns) ok = ok && util::normalize_ident(ch) == ch;
      } else {
        ok = f.decl_order == i - tl && f.child_columns.size() == 1 && f.parent_columns.size() <= 1;
        auto c = ok ? column_named_exactly(t, f.child_columns[0]) : std::nullopt;
        ok = ok && c && *c >= last_col;
        if (ok) cols[i] = last_col = *c;
      }
    }
    if (ok) {
      l.table_fks = tl;
      l.fk_column = std::move(cols);
      break;
    }
  }
  return l;
}

std::string references(const ForeignKey& f) {
  std::string s = " REFERENCES " + quote_identifier(f.parent_table);
  if (!f.parent_columns.empty()) {
    s += "(";
    for (size_t i = 0; i < f.parent_columns.size(); ++i) s += (i ? ", " : "") + quote_identifier(f.parent_columns[i]);
    s += ")";
  }
  if (f.on_delete != RefAct::NoAction) s += std::string(" ON DELETE ") + action_words(f.on_delete);
  if (f.on_update != RefAct::NoAction) s += std::string(" ON UPDATE ") + action_words(f.on_update);
  if (f.deferred) s += " DEFERRABLE INITIALLY DEFERRED";
  return s;
}

std::string check_clause(const CheckConstraint& c) {
  std::string s;
  if (c.name) s += "CONSTRAINT " + quote_identifier(*c.name) + " ";
  return s + "CHECK(" + expr_sql(*c.expr) + ")";
}

}  // namespace

Result<std::string> BTreeTable::to_sql() const {
  for (const auto& c : columns) {
    if (!c.name) return Err(TolveError::internal("column name is None"));
  }
  const Layout l = plan(*this);
  std::string s = "CREATE TABLE " + quote_identifier(name) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    if (i) s += ", ";
    s += quote_identifier(*c.name);
    if (!c.ty_str().empty()) {
      s += " " + c.ty_str();
      if (!c.ty_params.empty()) {
        s += "(";
        for (size_t p = 0; p < c.ty_params.size(); ++p) s += (p ? ", " : "") + expr_sql(*c.ty_params[p]);
        s += ")";
      }
      for (uint32_t d = 0; d < c.array_dimensions(); ++d) s += "[]";
    }
    // A NOT NULL that was not written follows from a key of a table without
    // rowid or from a domain, and is derived again when the table loads.
    if (c.notnull() && c.explicit_notnull()) {
      s += " NOT NULL" + on_conflict(c.notnull_conflict_clause());
    } else if (c.notnull_conflict_clause()) {
      s += " NULL" + on_conflict(c.notnull_conflict_clause());
    }
    std::string unique_sql;
    if (c.unique()) {
      std::optional<ResolveType> clause;
      for (size_t k = 0; k < unique_sets.size(); ++k) {
        if (l.set_column[k] == i && !unique_sets[k].is_primary_key) clause = unique_sets[k].conflict_clause;
      }
      unique_sql = " UNIQUE" + on_conflict(clause);
    }
    std::string pk_sql;
    if (l.pk_column == i) {
      pk_sql = " PRIMARY KEY";
      if (primary_key_columns[0].second == SortOrder::Desc) pk_sql += " DESC";
      pk_sql += on_conflict(rowid_alias_conflict_clause);
      if (has_autoincrement) pk_sql += " AUTOINCREMENT";
    }
    // The earlier of a column's PRIMARY KEY and UNIQUE keeps the shared set.
    bool pk_first = l.pk_before_unique;
    if (pk_first && c.unique()) {
      for (size_t k = 0; k < unique_sets.size(); ++k) {
        if (l.set_column[k] != i) continue;
        pk_first = unique_sets[k].is_primary_key;
        break;
      }
    }
    s += pk_first ? pk_sql + unique_sql : unique_sql + pk_sql;
    if (c.default_) s += " DEFAULT " + expr_sql(**c.default_);
    if (c.collation_code() != 0) s += collate_clause(c.declared_collation());
    if (const auto* v = c.generated_type.as_virtual()) s += " AS (" + v->original_sql + ")";
    for (size_t f = l.table_fks; f < foreign_keys.size(); ++f) {
      if (l.fk_column[f] == i) s += references(*foreign_keys[f]);
    }
    for (const auto& ck : check_constraints) {
      if (ck.column && !ck.from_domain && *ck.column == *c.name) s += " " + check_clause(ck);
    }
  }

  auto primary_key_clause = [&] {
    const UniqueSet* set = nullptr;
    for (const auto& u : unique_sets) {
      if (u.is_primary_key) set = &u;
    }
    std::string k = ", PRIMARY KEY (";
    for (size_t i = 0; i < primary_key_columns.size(); ++i) {
      const auto& [key, order] = primary_key_columns[i];
      k += (i ? ", " : "") + pk_term(key);
      if (set && i < set->collations.size()) k += collate_clause(set->collations[i]);
      if (order == SortOrder::Desc) k += " DESC";
    }
    if (has_autoincrement) k += " AUTOINCREMENT";
    return k + ")" + on_conflict(rowid_alias_conflict_clause);
  };
  auto unique_clause = [&](const UniqueSet& u) {
    std::string k = ", UNIQUE (";
    for (size_t i = 0; i < u.columns.size(); ++i) {
      k += (i ? ", " : "") + quote_identifier(u.columns[i].first);
      if (i < u.collations.size()) k += collate_clause(u.collations[i]);
      if (u.columns[i].second == SortOrder::Desc) k += " DESC";
    }
    return k + ")" + on_conflict(u.conflict_clause);
  };

  for (size_t f = 0; f < l.table_fks; ++f) {
    const ForeignKey& fk = *foreign_keys[f];
    s += ", FOREIGN KEY (";
    for (size_t i = 0; i < fk.child_columns.size(); ++i) s += (i ? ", " : "") + quote_identifier(fk.child_columns[i]);
    s += ")" + references(fk);
  }
  for (const auto& ck : check_constraints) {
    if (!ck.column) s += ", " + check_clause(ck);
  }
  // Table-level keys in set order; a key whose set was merged into an earlier
  // one comes after it.
  bool pk_written = l.pk_column != kNone || primary_key_columns.empty();
  for (size_t k = 0; k < unique_sets.size(); ++k) {
    if (l.set_column[k] != kNone) continue;
    if (unique_sets[k].is_primary_key) {
      s += primary_key_clause();
      pk_written = true;
    } else {
      s += unique_clause(unique_sets[k]);
    }
  }
  if (!pk_written) s += primary_key_clause();
  s += ")";
  if (is_strict) s += " STRICT";
  if (!has_rowid) s += is_strict ? ", WITHOUT ROWID" : " WITHOUT ROWID";
  return s;
}

}  // namespace quarn_core::schema
