/*
 * Turns the names in an expression tree into references the later stages can use: column and rowid
 * nodes, a copied alias expression, a struct field access or a string literal. The public walk at
 * the end picks a binder by the form of the name (bare, two-part or three-part), and the binder
 * overwrites the node in place. Bare and two-part names are looked for in the FROM tables first
 * and in enclosing queries only if that finds nothing, so inner names shadow outer ones. The table
 * references passed in are also written to: binding a column marks it used there.
 */
#include "quarn_core/translate/expr/binding.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/column.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/ident_key.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/expr/structured_values.h"
#include "quarn_common/ascii_case.h"

namespace quarn_core::translate {

namespace {

using quarn_common::eq_ignore_ascii_case;
using X = ast::Expr;

// A resolved column: the table's internal id, the position in that table's column list, and the
// rowid-alias flag, carried along so that building the node needs no second look at the table.
struct Match {
  TableInternalId id;
  size_t column = 0;
  bool is_rowid_alias = false;
};

TolveError no_such_column(std::string_view name) { return TolveError::parse(fmt::format("no such column: {}", name)); }

// The first named column of the table whose name matches.
std::optional<std::pair<size_t, bool>> column_match(const schema::Table& t, std::string_view name) {
  // Gives the position and the rowid-alias flag. With columns (id, Name), looking up NAME skips
  // position 0 and returns 1. A column without a name matches nothing.
  const auto& cols = t.columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name && eq_ignore_ascii_case(*cols[i].name, name)) return std::pair{i, cols[i].is_rowid_alias()};
  }
  return std::nullopt;
}

// True if the join that brought in `t` has the column in its USING list. In `a JOIN b USING (id)`,
// a bare id matches a first; b's own id is then the same join column and is passed over instead of
// being called ambiguous.
bool using_lists(const JoinedTable& t, std::string_view name) {
  if (!t.join_info) return false;
  for (const auto& n : t.join_info->using_) {
    if (eq_ignore_ascii_case(n.value, name)) return true;
  }
  return false;
}

// `db` is set only for three-part names, which state their database; the other binders pass
// nullopt.
ast::Expr column_node(std::optional<size_t> db, const Match& m) {
  return X::Column{db, m.id, m.column, m.is_rowid_alias};
}

// Returns a copy of the aliased expression, so the result column keeps its own. The first of
// several equal aliases wins without an ambiguity error, and a null list means there are no
// aliases.
std::optional<ast::Expr> alias_lookup(const std::vector<ResultSetColumn>* results, std::string_view n) {
  if (!results) return std::nullopt;
  for (const auto& rc : *results) {
    if (rc.alias && eq_ignore_ascii_case(*rc.alias, n)) return rc.expr;
  }
  return std::nullopt;
}

// Binds a bare name. The order of the lookups decides what shadows what: aliases if the mode puts
// them first, FROM tables, enclosing queries, aliases if the mode puts them last, and finally the
// reading as a string.
Result<void> bind_id(ast::Expr& node, const ast::Name& name, TableReferences* refs,
                     const std::vector<ResultSetColumn>* results, const Resolver& resolver,
                     IdentifierBindingMode mode) {
  // Without tables nothing can be resolved; UnboundAllowed then leaves the node as it was and
  // reports success.
  if (!refs) {
    if (mode == IdentifierBindingMode::UnboundAllowed) return {};
    return Err(no_such_column(name.value));
  }
  // Every match below ignores ASCII case: the name is compared as written.
  const std::string_view n = name.value;
  if (mode == IdentifierBindingMode::AliasesFirst) {
    if (auto e = alias_lookup(results, n)) {
      node = std::move(*e);
      return {};
    }
  }
  // The search goes on after the first match, because a second table with the same column makes
  // the name ambiguous unless USING merged the two.
  std::optional<Match> found;
  for (const auto& jt : refs->joined_tables) {
    if (auto m = column_match(jt.table, n)) {
      if (!found) {
        found = Match{jt.internal_id, m->first, m->second};
        continue;
      }
      if (using_lists(jt, n)) continue;
      return Err(TolveError::parse(fmt::format("ambiguous column name: {}", name.value)));
    }
    // Reached only when this table has no column of that name, so a real column called rowid takes
    // precedence over the implicit one. A bare rowid needs exactly one table in FROM, and a btree
    // table without a rowid rejects it.
    if (const auto* bt = jt.table.btree(); (bt || jt.table.virtual_table()) && is_rowid_name(n)) {
      if (refs->joined_tables.size() != 1) return Err(TolveError::parse("ROWID is ambiguous"));
      if (bt && !(*bt)->has_rowid) return Err(no_such_column(name.value));
      node = X::RowId{std::nullopt, jt.internal_id};
      return {};
    }
  }
  if (!found) {
    // Depth of the scope that gave the match. If refs at depths 1 and 2 both have x and the one at
    // depth 1 comes first, depth becomes 1 and the ref at 2 is skipped as shadowed; a second x at
    // depth 1 is ambiguous.
    std::optional<size_t> depth;
    for (const auto& oq : refs->outer_query_refs) {
      // A WITH name is no row source until a FROM names it; a view or a
      // subquery in an enclosing FROM is one, and its columns answer a
      // bare name from inside a correlated subquery as a table's do.
      if (oq.cte_definition_only) continue;
      if (depth && oq.scope_depth > *depth) continue;
      auto m = column_match(oq.table, n);
      if (!m) continue;
      // A USING join in the enclosing query hides this copy of the column, so it must not count as
      // a second match.
      if (oq.using_dedup_hidden_cols.contains(m->first)) continue;
      if (found) return Err(TolveError::parse(fmt::format("ambiguous column name: {}", name.value)));
      found = Match{oq.internal_id, m->first, m->second};
      depth = oq.scope_depth;
    }
  }
  if (found) {
    node = column_node(std::nullopt, *found);
    return refs->mark_column_used(found->id, found->column);
  }
  // Tried after the enclosing queries too, so in this mode even an outer column beats an alias.
  // Modes other than this one and AliasesFirst never consult the aliases.
  if (mode == IdentifierBindingMode::ColumnsFirst) {
    if (auto e = alias_lookup(results, n)) {
      node = std::move(*e);
      return {};
    }
  }
  // A double-quoted name that matched nothing is taken as a string literal unless the resolver
  // forbids it. This has to stay last, or a quoted column name would turn into text.
  if (name.quote == '"' && !resolver.disallow_double_quoted_strings()) {
    node = ast::Literal{ast::Literal::String{name.as_literal()}};
    return {};
  }
  return Err(no_such_column(name.value));
}

// The tables of a FROM list that go by one name (as written), walked in
// place: a list of them was an allocation for every qualified column of a
// query.
class TablesNamed {
 public:
  // Keeps raw pointers into the vector and a view of the name, so both must outlive the object and
  // the vector must not grow during a walk.
  TablesNamed(const std::vector<JoinedTable>& all, std::string_view name)
      : first_(all.data()), end_(all.data() + all.size()), name_(name) {}

  class Iter {
   public:
    Iter(const JoinedTable* p, const JoinedTable* end, std::string_view name) : p_(p), end_(end), name_(name) {
      // Moves to the first entry with the right name at once, so that begin() is already valid to
      // read, or equals end() when there is none.
      skip();
    }
    const JoinedTable* operator*() const { return p_; }
    Iter& operator++() {
      ++p_;
      skip();
      return *this;
    }
    bool operator!=(const Iter& o) const { return p_ != o.p_; }

   private:
    void skip() {
      while (p_ != end_ && !ident_key_equals(p_->identifier, name_)) ++p_;
    }
    const JoinedTable* p_;
    const JoinedTable* end_;
    std::string_view name_;
  };

  Iter begin() const { return Iter(first_, end_, name_); }
  Iter end() const { return Iter(end_, end_, name_); }
  bool empty() const { return !(begin() != end()); }

 private:
  const JoinedTable* first_;
  const JoinedTable* end_;
  std::string_view name_;
};

// Resolves c on the tables of `candidates`; the first match wins, and a
// later one is an ambiguity unless `skip_later` forgives it.
template <class Candidates, class Skip>
Result<std::optional<std::pair<Match, QualifiedMatch::Kind>>> resolve_on(const Candidates& candidates,
                                                                          std::string_view c, Skip&& skip_later,
                                                                          const ast::Name& a, const ast::Name& col) {
  // Every candidate is checked even after a match, to detect ambiguity.
  std::optional<std::pair<Match, QualifiedMatch::Kind>> found;
  for (const auto* entry : candidates) {
    // `c` is as written; the one error names the column folded.
    auto r = resolve_qualified_on_ref(entry->table, c);
    if (!r) return Err(no_such_column(util::normalize_ident(c)));
    const auto& m = *r;
    if (!m) continue;
    if (!found) {
      found = std::pair{Match{entry->internal_id, m->column, m->is_rowid_alias}, m->kind};
      continue;
    }
    // Only a column can be forgiven by USING. A second rowid match, as for t.rowid with two FROM
    // entries both called t, is an error.
    if (m->kind == QualifiedMatch::Kind::Column && skip_later(*entry, *m)) continue;
    return Err(TolveError::parse(fmt::format("ambiguous column name: {}.{}", a.value, col.value)));
  }
  return found;
}

// Writes the node and records the use. A rowid has no column to mark, so an outer reference gets
// its own flag instead; for a table of the current FROM the lookup by id finds no outer reference
// and nothing is recorded.
Result<void> apply_qualified(ast::Expr& node, TableReferences& refs, const std::pair<Match, QualifiedMatch::Kind>& m) {
  if (m.second == QualifiedMatch::Kind::Column) {
    node = column_node(std::nullopt, m.first);
    QDEBUG("rewritten to column");
    return refs.mark_column_used(m.first.id, m.first.column);
  }
  node = X::RowId{std::nullopt, m.first.id};
  QDEBUG("rewritten to rowid");
  if (auto* oq = refs.find_outer_query_ref_by_internal_id(m.first.id)) oq->rowid_referenced = true;
  return {};
}

Result<void> bind_qualified(ast::Expr& node, const ast::Name& a_name, const ast::Name& c_name, TableReferences* refs,
                            const Resolver& resolver, IdentifierBindingMode mode) {
  QDEBUG("bind_and_rewrite_expr(\"{}\", \"{}\")", a_name.value, c_name.value);
  if (!refs) {
    if (mode == IdentifierBindingMode::UnboundAllowed) return {};
    return Err(TolveError::parse(fmt::format("no such column: {}.{}", a_name.value, c_name.value)));
  }
  // The names as written: every compare below folds ASCII case, and only
  // the messages and the rarer lookups take the folded forms.
  const std::string_view a = a_name.value;
  const std::string_view c = c_name.value;
  const TablesNamed joined(refs->joined_tables, a);
  // Once a FROM table carries the qualifier, the search ends here: a missing column is an error,
  // even if an enclosing query has a table of the same name with that column.
  if (!joined.empty()) {
    auto m = QTRY(resolve_on(
        joined, c, [&](const JoinedTable& jt, const QualifiedMatch&) { return using_lists(jt, c); }, a_name, c_name));
    if (!m) return Err(no_such_column(util::normalize_ident(c)));
    return apply_qualified(node, *refs, *m);
  }
  std::vector<const OuterQueryReference*> outer;
  // The smallest depth among the outer references with this name, meaning the nearest scope. With
  // t at depths 1 and 2, least is 1 and only the refs at depth 1 become candidates. Both loops use
  // the same filter, so least is set whenever the second one reads it.
  std::optional<size_t> least;
  for (const auto& oq : refs->outer_query_refs) {
    if (oq.cte_definition_only || !ident_key_equals(oq.identifier, a)) continue;
    if (!least || oq.scope_depth < *least) least = oq.scope_depth;
  }
  for (const auto& oq : refs->outer_query_refs) {
    if (!oq.cte_definition_only && ident_key_equals(oq.identifier, a) && oq.scope_depth == *least) {
      outer.push_back(&oq);
    }
  }
  if (!outer.empty()) {
    auto m = QTRY(resolve_on(
        outer, c,
        [&](const OuterQueryReference& oq, const QualifiedMatch& qm) {
          return oq.using_dedup_hidden_cols.contains(qm.column);
        },
        a_name, c_name));
    if (!m) return Err(no_such_column(util::normalize_ident(c)));
    return apply_qualified(node, *refs, *m);
  }
  const std::string a_key = util::normalize_ident(a);
  const std::string c_key = util::normalize_ident(c);
  // The qualifier is a WITH name that no FROM uses. The error is given here, before the name could
  // be tried as a struct column.
  if (const auto* first = refs->find_outer_query_ref_by_identifier(a_key);
      first && first->cte_definition_only && (first->cte_id || first->cte_select)) {
    return Err(TolveError::parse(fmt::format("no such column: {}.{}", a_name.value, c_name.value)));
  }
  // No table of that name: a member of a STRUCT or UNION column.
  if (auto field = QTRY(bind_struct_member(*refs, a_key, c_key, resolver))) {
    // Relies on bind_struct_member returning a field access directly on a column. The table id and
    // position are copied out first, since both references point into the field that is moved
    // next.
    const auto& fa = *field->as<X::FieldAccess>();
    const auto& col = *fa.base->as<X::Column>();
    const auto id = col.table;
    const size_t pos = col.column;
    node = std::move(*field);
    return refs->mark_column_used(id, pos);
  }
  return Err(TolveError::parse(fmt::format("no such table: {}", a_key)));
}

Result<void> bind_doubly_qualified(ast::Expr& node, const X::DoublyQualified& dq, TableReferences* refs,
                                   const Resolver& resolver, IdentifierBindingMode mode) {
  auto unresolved = [&] {
    return TolveError::parse(
        fmt::format("no such column or database: {}.{}.{}", dq.schema.value, dq.table.value, dq.column.value));
  };
  if (!refs) {
    if (mode == IdentifierBindingMode::UnboundAllowed) return {};
    return Err(TolveError::parse(
        fmt::format("no such column: {}.{}.{}", dq.schema.value, dq.table.value, dq.column.value)));
  }
  // An unknown database, table or column is not yet an error: the three parts may still be a path
  // into a struct column, which is tried further down.
  auto db = resolver.resolve_database_id(std::optional<ast::Name>(dq.schema));
  if (db) {
    auto schema = resolver.schema_of(*db);
    if (schema) {
      auto table = (*schema)->get_table(dq.table.value);
      const std::string c = util::normalize_ident(dq.column.value);
      if (table) {
        if (auto m = column_match(*table, c)) {
          const std::string t = util::normalize_ident(dq.table.value);
          // The catalog having the column is not enough: the table must also be in scope, because
          // the node needs its internal id.
          auto found = refs->find_table_and_internal_id_by_identifier(t);
          if (!found) {
            return Err(TolveError::parse(fmt::format(
                "table {} is not in FROM clause \xE2\x80\x94 cross-database column references require the table to be "
                "explicitly joined",
                t)));
          }
          const Match match{found->first, m->first, m->second};
          node = column_node(*db, match);
          return refs->mark_column_used(match.id, match.column);
        }
      }
    }
  }
  // With custom types enabled, an error from the path lookup is returned in place of the general
  // message below.
  if (resolver.custom_types_enabled()) {
    node = QTRY(bind_struct_member_path(*refs, dq, resolver));
    return {};
  }
  return Err(unresolved());
}

// json_object(*) and jsonb_object(*) list every column of the joined tables.
Result<void> expand_json_star(ast::Expr& node, const X::FunctionCallStar& star, TableReferences* refs) {
  if (!refs || refs->joined_tables.empty()) return {};
  // Only these two names take a star to expand (count(*) is the usual
  // one): any other is known without a look in the function table.
  const std::string_view name = star.name.value;
  if (!eq_ignore_ascii_case(name, "json_object") && !eq_ignore_ascii_case(name, "jsonb_object")) return {};
  auto f = functions::Func::resolve_function(name, 0);
  if (!f || !*f) return {};
  const auto* json = (*f)->get_if<functions::JsonFunc>();
  if (!json || (*json != functions::JsonFunc::JsonObject && *json != functions::JsonFunc::JsonbObject)) return {};
  // Built apart and moved in at the end, because `star` lives inside the node being replaced.
  X::FunctionCall call;
  call.name = star.name;
  call.filter_over = star.filter_over;
  for (auto& jt : refs->joined_tables) {
    const auto& cols = jt.table.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      // Comes before the hidden check, so hidden columns are marked as used as well, although they
      // are left out of the arguments.
      QTRY_VOID(jt.mark_column_used(i));
      if (cols[i].hidden()) continue;
      // The key is the column's name as a literal, quotes doubled, so that
      // it reads back as exactly that name.
      const std::string key = cols[i].name ? *cols[i].name : fmt::format("column{}", i + 1);
      call.args.emplace_back(ast::Literal{ast::Literal::String{ast::Name::bare(key).as_literal()}});
      call.args.emplace_back(X::Column{std::nullopt, jt.internal_id, i, cols[i].is_rowid_alias()});
    }
  }
  node = std::move(call);
  return {};
}

}  // namespace

bool is_rowid_name(std::string_view name) {
  return eq_ignore_ascii_case(name, "rowid") || eq_ignore_ascii_case(name, "oid") ||
         eq_ignore_ascii_case(name, "_rowid_");
}

// Three outcomes: a match, nullopt when this table does not know the name, and an error when a
// rowid is asked of a btree table that has none. Columns are tried first, so one named oid hides
// the implicit rowid.
Result<std::optional<QualifiedMatch>> resolve_qualified_on_ref(const schema::Table& table, std::string_view column) {
  if (auto m = column_match(table, column)) return QualifiedMatch{QualifiedMatch::Kind::Column, m->first, m->second};
  if (const auto* bt = table.btree(); (bt || table.virtual_table()) && is_rowid_name(column)) {
    if (bt && !(*bt)->has_rowid) return Err(no_such_column(column));
    // The column position is a filler here; for this kind apply_qualified reads only the table id.
    return QualifiedMatch{QualifiedMatch::Kind::RowId, 0, false};
  }
  return std::nullopt;
}

// Rewrites `e` in place, so nodes bound before an error stay rewritten.
Result<WalkDecision> bind_and_rewrite_expr(ast::Expr& e, TableReferences* refs,
                                           const std::vector<ResultSetColumn>* result_columns,
                                           const Resolver& resolver, IdentifierBindingMode mode) {
  // The names are passed from inside the node the binding replaces: both
  // binders read them only before they write the node, which they do last.
  auto visit = [&](ast::Expr& node) -> Result<WalkDecision> {
    if (const auto* id = node.as<X::Id>()) {
      QTRY_VOID(bind_id(node, id->name, refs, result_columns, resolver, mode));
    } else if (const auto* q = node.as<X::Qualified>()) {
      QTRY_VOID(bind_qualified(node, q->table, q->column, refs, resolver, mode));
    } else if (const auto* dq = node.as<X::DoublyQualified>()) {
      // This binder gets a copy, so its name parts do not depend on the node it overwrites.
      const X::DoublyQualified copy = *dq;
      QTRY_VOID(bind_doubly_qualified(node, copy, refs, resolver, mode));
    } else if (const auto* star = node.as<X::FunctionCallStar>()) {
      QTRY_VOID(expand_json_star(node, *star, refs));
    } else if (const auto* call = node.as<X::FunctionCall>()) {
      QTRY_VOID(check_structured_function_call(*call, resolver));
    } else if (const auto* coll = node.as<X::Collate>()) {
      // A name no collation has is refused even where the value is read
      // straight from a column and the COLLATE itself is never compiled.
      QTRY(resolver.resolve_collation(coll->collation.value));
    }
    // Children are visited after their parent. Column, RowId and Literal nodes match no branch
    // above, so parts that are already bound pass through unchanged.
    return WalkDecision::Descend;
  };
  return walk_expr_mut(e, visit);
}

}  // namespace quarn_core::translate
