/*
 * Turns a parsed CREATE TABLE into the BTreeTable the catalog keeps. from_sql parses the text and
 * hands the body to create_table, which does the rest in one pass with local state only, so an
 * error leaves nothing behind. Table-level constraints are read before the columns, because a
 * column must know whether a table-level key names it. Rules that need all columns follow: rowid
 * alias, AUTOINCREMENT and the merging of equal key sets. The table is then assembled, and its
 * generated columns and physical column order are worked out from the finished lists.
 */
#include "quarn_core/create_table.h"

#include <spdlog/spdlog.h>

#include "quarn_core/generated_columns.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;
using ast::Expr;

TolveError from_parser_error(const quarn_parser::error::Error& e) {
  return TolveError::lexer_error(e.to_string(), e.debug());
}

namespace {

// One key column as written. An empty collation means none was given in the key, and
// effective_collation then falls back to the column's own.
struct KeyTerm {
  std::string name;
  SortOrder order;
  std::optional<CollationSeq> collation;
};

// One term of a table-level PRIMARY KEY or UNIQUE: a name (lower-cased for
// a PRIMARY KEY), a string literal, or either under COLLATE.
Result<KeyTerm> key_term(const ast::SortedColumn& term, bool primary) {
  const Expr* e = term.expr.get();
  KeyTerm k{{}, term.order.value_or(SortOrder::Asc), std::nullopt};
  // One COLLATE wrapper is taken off first, so the checks below see the bare term; its collation
  // must resolve or the statement fails.
  if (const auto* c = e->as<Expr::Collate>()) {
    k.collation = QTRY(schema_collation(c->collation.value));
    e = c->expr.get();
  }
  const ast::Name* n = nullptr;
  if (const auto* x = e->as<Expr::Id>()) n = &x->name;
  if (const auto* x = e->as<Expr::Name>()) n = &x->name;
  if (n) {
    // A UNIQUE name keeps its spelling, so later comparisons of key names have to ignore case.
    k.name = primary ? util::normalize_ident(n->value) : n->value;
    return k;
  }
  if (const auto* lit = e->as<ast::Literal>()) {
    if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
      // The quotes are still part of the literal's text, so 'a' becomes a. Unlike an identifier,
      // the result is not lower-cased, even for a primary key.
      std::string_view t = s->text;
      while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
      while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
      k.name = std::string(t);
      return k;
    }
  }
  return Err(TolveError::parse(std::string(primary ? "unsupported primary key expression: "
                                                   : "unsupported unique key expression: ") +
                               ast::to_sql(*e).value_or("?")));
}

// The first clause of the wanted kind decides; with none, the action is NoAction, as in SQL.
RefAct first_action(const std::vector<ast::RefArg>& args, bool on_delete) {
  for (const auto& a : args) {
    if (on_delete) {
      if (const auto* d = std::get_if<ast::RefArg::OnDelete>(&a.v)) return d->act;
    } else if (const auto* u = std::get_if<ast::RefArg::OnUpdate>(&a.v)) {
      return u->act;
    }
  }
  return RefAct::NoAction;
}

// Both halves are needed: DEFERRABLE alone is still checked immediately, and NOT DEFERRABLE
// INITIALLY DEFERRED is not deferred either.
bool is_deferred(const std::optional<ast::DeferSubclause>& d) {
  return d && d->deferrable && d->init_deferred == ast::InitDeferredPred::InitiallyDeferred;
}

std::optional<std::string> constraint_name(const std::optional<ast::Name>& n) {
  if (!n) return std::nullopt;
  return n->value;
}

// Position counts, so (a, b) and (b, a) are different keys. The sort order is left out of the
// comparison: a ASC and a DESC are the same names.
bool same_names(const UniqueSet& a, const UniqueSet& b) {
  if (a.columns.size() != b.columns.size()) return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    if (!quarn_common::eq_ignore_ascii_case(a.columns[i].first, b.columns[i].first)) return false;
  }
  return true;
}

// The collation a key column compares with: the one written in the key, else
// the column's declared one.
CollationSeq effective_collation(const UniqueSet& s, size_t i, const std::vector<Column>& columns) {
  // An entry may be empty, which means no COLLATE in the key, hence the second test.
  if (i < s.collations.size() && s.collations[i]) return *s.collations[i];
  for (const auto& c : columns) {
    if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, s.columns[i].first)) return c.collation();
  }
  return CollationSeq::binary();
}

// Call only after same_names has succeeded: b is read at a's positions, so both sets must be
// equally long.
bool same_collations(const UniqueSet& a, const UniqueSet& b, const std::vector<Column>& columns) {
  for (size_t i = 0; i < a.columns.size(); ++i) {
    if (!(effective_collation(a, i, columns) == effective_collation(b, i, columns))) return false;
  }
  return true;
}

}  // namespace

// Builds the table for a body that lists its columns. written_name is kept as typed for messages
// and for the table's written name, while lookups use the normalized form.
Result<BTreeTable> create_table(std::string_view written_name, const ast::CreateTableBody& body, int64_t root_page) {
  using CC = ast::ColumnConstraint;
  using TC = ast::TableConstraint;
  const std::string name = util::normalize_ident(written_name);
  spdlog::debug("Creating table {}", name);
  const auto* cc = std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&body.v);
  if (!cc) return Err(TolveError::parse("CREATE TABLE AS SELECT is not supported"));

  auto more_than_one_pk = [&] {
    return TolveError::parse("table \"" + std::string(written_name) + "\" has more than one primary key");
  };

  // Column foreign keys are numbered before table-level ones, yet the table-level ones are read
  // first, so the column ones are counted up front. With two on columns and one on the table, the
  // columns get decl_order 0 and 1 and the table-level one gets 2.
  size_t column_fk_total = 0;
  for (const auto& def : cc->columns) {
    for (const auto& c : def.constraints) column_fk_total += std::holds_alternative<CC::ForeignKey>(c.constraint.v);
  }

  // Filled by the table-level key or, failing that, by a column's own key. Being non-empty is how
  // a later key is recognized as a second one.
  std::vector<std::pair<std::string, SortOrder>> pk_cols;
  std::vector<UniqueSet> table_sets, column_sets;
  std::vector<std::shared_ptr<ForeignKey>> table_fks, column_fks;
  std::vector<CheckConstraint> table_checks, column_checks;
  bool autoincrement = false;

  for (const auto& ntc : cc->constraints) {
    const auto& c = ntc.constraint.v;
    if (const auto* pk = std::get_if<TC::PrimaryKey>(&c)) {
      if (!pk_cols.empty()) return Err(more_than_one_pk());
      UniqueSet set{{}, {}, true, pk->conflict_clause};
      for (const auto& term : pk->columns) {
        KeyTerm k = QTRY(key_term(term, true));
        // The name is copied here and moved on the next line, so these two lines cannot change
        // places.
        pk_cols.emplace_back(k.name, k.order);
        set.columns.emplace_back(std::move(k.name), k.order);
        set.collations.push_back(k.collation);
      }
      table_sets.push_back(std::move(set));
      autoincrement = autoincrement || pk->auto_increment;
    } else if (const auto* u = std::get_if<TC::Unique>(&c)) {
      UniqueSet set{{}, {}, false, u->conflict_clause};
      for (const auto& term : u->columns) {
        KeyTerm k = QTRY(key_term(term, false));
        set.columns.emplace_back(std::move(k.name), k.order);
        set.collations.push_back(k.collation);
      }
      table_sets.push_back(std::move(set));
    } else if (const auto* ck = std::get_if<TC::Check>(&c)) {
      // No column name marks a table-level check; a check written on a column passes that column's
      // name instead.
      table_checks.push_back(CheckConstraint::new_(constraint_name(ntc.name), *ck->expr, std::nullopt));
    } else if (const auto* fk = std::get_if<TC::ForeignKey>(&c)) {
      auto f = std::make_shared<ForeignKey>();
      for (const auto& col : fk->columns) f->child_columns.push_back(util::normalize_ident(col.col_name.value));
      f->parent_table = util::normalize_ident(fk->clause.tbl_name.value);
      for (const auto& col : fk->clause.columns) f->parent_columns.push_back(util::normalize_ident(col.col_name.value));
      // An empty parent list is legal and stands for the parent's primary key, so the counts are
      // compared only when columns were named.
      if (!f->parent_columns.empty() && f->parent_columns.size() != f->child_columns.size()) {
        return Err(TolveError::parse("foreign key on \"" + std::string(written_name) + "\" has " +
                                     std::to_string(f->child_columns.size()) + " child column(s) but " +
                                     std::to_string(f->parent_columns.size()) + " parent column(s)"));
      }
      f->on_delete = first_action(fk->clause.args, true);
      f->on_update = first_action(fk->clause.args, false);
      f->deferred = is_deferred(fk->defer_clause);
      f->decl_order = column_fk_total + table_fks.size();
      table_fks.push_back(std::move(f));
    }
  }

  std::vector<Column> columns;
  columns.reserve(cc->columns.size());
  for (const auto& def : cc->columns) {
    const std::string& col_name = def.col_name.value;
    std::string ty_str;
    std::vector<ExprBox> ty_params;
    // A column without a type stays Type::Null with exact_integer false, so it can never become a
    // rowid alias.
    Type type = Type::Null;
    bool exact_integer = false;
    uint32_t dims = 0;
    if (def.col_type) {
      ty_str = def.col_type->name;
      auto tn = util::type_from_name(ty_str);
      type = tn.type;
      exact_integer = tn.is_exact_integer;
      if (def.col_type->size) {
        // One size gives one parameter and a pair gives two, as in VARCHAR(20) and DECIMAL(10,2).
        if (const auto* m = std::get_if<ast::TypeSize::MaxSize>(&def.col_type->size->v)) {
          ty_params.push_back(m->size);
        } else {
          const auto& p = std::get<ast::TypeSize::Pair>(def.col_type->size->v);
          ty_params.push_back(p.first);
          ty_params.push_back(p.second);
        }
      }
      dims = def.col_type->array_dimensions;
    }

    SortOrder key_order = SortOrder::Asc;
    bool column_key = false, notnull = false, unique = false;
    std::optional<ResolveType> notnull_conflict;
    std::optional<ExprBox> default_expr, generated;
    std::optional<CollationSeq> collation;
    for (const auto& ncc : def.constraints) {
      const auto& c = ncc.constraint.v;
      if (const auto* pk = std::get_if<CC::PrimaryKey>(&c)) {
        // A key found here is either table-level or belongs to an earlier column; this column's
        // own key is added only after its constraints are read.
        if (!pk_cols.empty()) return Err(more_than_one_pk());
        if (pk->order) key_order = *pk->order;
        autoincrement = autoincrement || pk->auto_increment;
        column_sets.push_back(UniqueSet{{{col_name, key_order}}, {std::nullopt}, true, pk->conflict_clause});
        column_key = true;
      } else if (const auto* nn = std::get_if<CC::NotNull>(&c)) {
        // An explicit NULL arrives as the same constraint with nullable set, so the last of
        // several decides.
        notnull = !nn->nullable;
        notnull_conflict = nn->conflict_clause;
      } else if (const auto* u = std::get_if<CC::Unique>(&c)) {
        column_sets.push_back(UniqueSet{{{col_name, key_order}}, {std::nullopt}, false, u->conflict_clause});
        unique = true;
      } else if (const auto* ck = std::get_if<CC::Check>(&c)) {
        column_checks.push_back(CheckConstraint::new_(constraint_name(ncc.name), *ck->expr, col_name));
      } else if (const auto* d = std::get_if<CC::Default>(&c)) {
        auto lit = translate_ident_to_string_literal(*d->expr);
        default_expr = lit ? std::move(*lit) : d->expr;
      } else if (const auto* co = std::get_if<CC::Collate>(&c)) {
        collation = QTRY(schema_collation(co->collation_name.value));
      } else if (const auto* fk = std::get_if<CC::ForeignKey>(&c)) {
        // A column constraint has exactly one child column, so it can name one parent column at
        // most; naming none is allowed.
        if (fk->clause.columns.size() > 1) {
          return Err(TolveError::parse("foreign key on " + col_name + " should reference only one column of table " +
                                       fk->clause.tbl_name.value));
        }
        auto f = std::make_shared<ForeignKey>();
        f->child_columns.push_back(col_name);
        f->parent_table = util::normalize_ident(fk->clause.tbl_name.value);
        for (const auto& col : fk->clause.columns) f->parent_columns.push_back(util::normalize_ident(col.col_name.value));
        f->on_delete = first_action(fk->clause.args, true);
        f->on_update = first_action(fk->clause.args, false);
        f->deferred = is_deferred(fk->defer_clause);
        // column_fks spans all columns, so this numbering runs on from one column to the next.
        f->decl_order = column_fks.size();
        column_fks.push_back(std::move(f));
      } else if (const auto* g = std::get_if<CC::Generated>(&c)) {
        if (g->typ == ast::GeneratedColumnType::Stored) {
          return Err(TolveError::parse("Stored generated columns are not supported"));
        }
        QTRY_VOID(validate_generated_expr(*g->expr));
        generated = g->expr;
      }
    }

    // Checked after the loop because constraints come in any order: PRIMARY KEY or DEFAULT may
    // stand before or after the generation expression.
    if (generated) {
      auto refused = [&](const char* what) {
        return TolveError::parse("generated column \"" + col_name + "\" " + what);
      };
      if (column_key) return Err(refused("cannot be part of the PRIMARY KEY"));
      if (default_expr) return Err(refused("cannot have a DEFAULT value"));
      // The name is normalized before the lookup, so a reference that differs from the column only
      // in case is still found.
      if (collect_column_dependencies_of_expr(**generated, {}).contains(util::normalize_ident(col_name))) {
        return Err(refused("cannot reference itself"));
      }
    }

    bool pk_flag = false, alias = false;
    if (column_key) {
      pk_cols.emplace_back(col_name, key_order);
      pk_flag = true;
      // A key written on the column is the rowid only for ascending order: id INTEGER PRIMARY KEY
      // is an alias, while id INTEGER PRIMARY KEY DESC is an ordinary column with an index.
      alias = exact_integer && key_order == SortOrder::Asc;
    } else {
      // With no key of its own the column is looked up in the table-level one. A generated column
      // is refused again here, since the earlier check saw only keys written on the column.
      for (const auto& [key, order] : pk_cols) {
        if (!quarn_common::eq_ignore_ascii_case(key, col_name)) continue;
        if (generated) {
          return Err(TolveError::parse("generated column \"" + col_name + "\" cannot be part of the PRIMARY KEY"));
        }
        pk_flag = true;
        // The order is not looked at for a table-level key, so PRIMARY KEY (id DESC) on an INTEGER
        // column still makes an alias. For a key of several columns this is provisional and undone
        // below.
        alias = exact_integer;
        break;
      }
    }

    Column::Flags flags;
    flags.primary_key = pk_flag;
    flags.rowid_alias = alias;
    flags.notnull = notnull;
    // Set from the written constraint alone; a WITHOUT ROWID key column is made NOT NULL further
    // down without having said so.
    flags.explicit_notnull = notnull;
    flags.unique = unique;
    // The default and generated expressions are moved away here, so every check on them has to
    // stand above.
    Column col = Column::new_(col_name, std::move(ty_str), std::move(default_expr), std::move(generated), type,
                              collation, flags, notnull_conflict);
    col.ty_params = std::move(ty_params);
    if (dims > Column::kMaxArrayDimensions) return Err(TolveError::parse("array dimensions must be <= 7"));
    col.set_array_dimensions(dims);
    columns.push_back(std::move(col));
  }

  const bool without_rowid = cc->options.without_rowid_text.has_value();
  // With PRIMARY KEY (a, b) an INTEGER a was marked as alias above, but no single column of such a
  // key can stand for the rowid; a WITHOUT ROWID table has none to stand for.
  if (without_rowid || pk_cols.size() > 1) {
    for (auto& c : columns) c.set_rowid_alias(false);
  }

  // Left until the columns exist, because a table-level key is read before the types of its
  // columns are known.
  if (autoincrement) {
    bool ok = pk_cols.size() == 1;
    if (ok) {
      for (const auto& c : columns) {
        if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, pk_cols[0].first)) {
          ok = c.type() == Type::Integer;
          break;
        }
      }
    }
    if (!ok) return Err(TolveError::parse("AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"));
  }

  // Column sets go first, and the merge below keeps the earlier of two equal sets, so for a
  // UNIQUE, UNIQUE (a) it is the column's set that stays.
  std::vector<UniqueSet> sets = std::move(column_sets);
  for (auto& s : table_sets) sets.push_back(std::move(s));
  // Saved before the next loop, which may erase the very set that carries the clause; a rowid
  // alias would otherwise lose its conflict rule.
  std::optional<ResolveType> alias_conflict;
  for (const auto& s : sets) {
    if (s.is_primary_key) {
      alias_conflict = s.conflict_clause;
      break;
    }
  }
  for (const auto& c : columns) {
    if (!c.is_rowid_alias()) continue;
    // The table's own tree is ordered by the rowid, so the alias needs no index for its primary
    // key. Only the primary key set goes; a separate UNIQUE on the column remains. The erase
    // invalidates the iterator, hence the break.
    for (auto it = sets.begin(); it != sets.end(); ++it) {
      if (it->is_primary_key && it->columns.size() == 1 && quarn_common::eq_ignore_ascii_case(it->columns[0].first, *c.name)) {
        sets.erase(it);
        break;
      }
    }
  }
  // Equal key sets share one index; sets that compare with different
  // collations are different keys and keep their own indexes.
  for (size_t i = 0; i < sets.size(); ++i) {
    // j moves on only when nothing was erased, since an erase brings the next set to position j.
    // If a compares as BINARY, UNIQUE (a) twice leaves one set, while UNIQUE (a) and UNIQUE (a
    // COLLATE NOCASE) leave two.
    for (size_t j = i + 1; j < sets.size();) {
      if (!same_names(sets[i], sets[j]) || !same_collations(sets[i], sets[j], columns)) {
        ++j;
        continue;
      }
      // Two equal keys may differ in having a clause at all; only two clauses that disagree are an
      // error, as one index cannot follow both.
      if (sets[i].conflict_clause && sets[j].conflict_clause && *sets[i].conflict_clause != *sets[j].conflict_clause) {
        return Err(TolveError::parse("conflicting ON CONFLICT clauses specified"));
      }
      sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }

  BTreeTable t;
  t.root_page = root_page;
  t.name = name;
  t.set_written_name(written_name);
  t.primary_key_columns = std::move(pk_cols);
  t.columns = std::move(columns);
  t.has_rowid = !without_rowid;
  t.is_strict = cc->options.strict_text.has_value();
  t.has_autoincrement = autoincrement;
  t.unique_sets = std::move(sets);
  // Table-level foreign keys and checks come first in the stored lists. For foreign keys
  // decl_order carries the numbering worked out above, so list position must not be taken for it.
  t.foreign_keys = std::move(table_fks);
  for (auto& f : column_fks) t.foreign_keys.push_back(std::move(f));
  t.check_constraints = std::move(table_checks);
  for (auto& c : column_checks) t.check_constraints.push_back(std::move(c));
  t.rowid_alias_conflict_clause = alias_conflict;

  // Runs on the assembled table, as it needs the full column list, and before the physical layout
  // is computed.
  QTRY_VOID(prepare_generated_columns(t));

  if (!t.has_rowid) {
    // Rows of such a table are stored by their primary key, so one must exist and each of its
    // names must match a column.
    if (t.primary_key_columns.empty()) return Err(TolveError::parse("PRIMARY KEY missing on table " + t.name));
    for (const auto& [key, order] : t.primary_key_columns) {
      Column* found = nullptr;
      for (auto& c : t.columns) {
        if (c.name && quarn_common::eq_ignore_ascii_case(*c.name, key)) {
          found = &c;
          break;
        }
      }
      if (!found) return Err(TolveError::parse("PRIMARY KEY column " + key + " not found in table " + t.name));
      // A rowid table keeps its key columns nullable unless declared otherwise; here the key
      // identifies the row, so NULL is ruled out.
      found->set_notnull(true);
    }
  }
  // Depends on the final columns, key and has_rowid, so changes to those belong above this line.
  t.logical_to_physical_map = build_logical_to_physical_map(t.columns, t.primary_key_columns, t.has_rowid);
  // The table lives as long as its catalog, one of every table of a file:
  // its lists keep what they hold, not what growing them left spare.
  t.primary_key_columns.shrink_to_fit();
  t.unique_sets.shrink_to_fit();
  for (UniqueSet& set : t.unique_sets) {
    set.columns.shrink_to_fit();
    set.collations.shrink_to_fit();
  }
  t.foreign_keys.shrink_to_fit();
  t.check_constraints.shrink_to_fit();
  return t;
}

// Reads only the first command of the text. A syntax error is reported as a parser error, while
// empty text or another kind of statement is an internal error, as the caller is expected to pass
// a CREATE TABLE.
Result<BTreeTable> BTreeTable::from_sql(std::string_view sql, int64_t root_page) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return Err(from_parser_error(cmd.error()));
  const ast::Stmt::CreateTable* ct = *cmd ? (*cmd)->stmt.as<ast::Stmt::CreateTable>() : nullptr;
  if (!ct) return Err(TolveError::internal("expected a CREATE TABLE statement: " + std::string(sql)));
  return create_table(ct->tbl_name.name.value, ct->body, root_page);
}

}  // namespace quarn_core::schema
