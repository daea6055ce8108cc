/*
 * Carries a column's new name, or its replaced definition, into the stored SQL of tables, indexes,
 * views and triggers: the text is parsed, its tree edited and the statement written out again,
 * with nothing returned when no change is needed. Table and index expressions refer to one table,
 * so there names are simply matched. Views and triggers can read several tables, so ScopedRename
 * first gathers the sources of a FROM clause, then resolves references to the old name against
 * them, innermost scope first. Sources keep the names from before the rename and flag whether the
 * column moved, which lets nested queries, CTEs and views pass that fact outward.
 */
#include "quarn_core/column_rename.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "quarn_common/ascii_case.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/table_rename.h"
#include "quarn_core/util.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::util {

namespace {

using X = ast::Expr;
using quarn_common::eq_ignore_ascii_case;

bool same(const ast::Name& n, std::string_view name) { return eq_ignore_ascii_case(n.value, name); }
ast::Name fresh(std::string_view name) { return ast::Name::bare(std::string(name)); }

void rename_opt(ast::OptExpr& e, std::string_view o, std::string_view n) {
  if (e) rename_identifiers(**e, o, n);
}

// The listed columns belong to the parent table, so they change only when the parent is the
// altered table: renaming id of t changes REFERENCES t(id) and leaves REFERENCES u(id). The flag
// is only ever raised here, so a caller can pass the same one for several clauses.
void rename_fk_parent(ast::ForeignKeyClause& fk, std::string_view table, std::string_view o, std::string_view n,
                      bool& changed) {
  if (!same(fk.tbl_name, table)) return;
  for (auto& c : fk.columns) {
    if (same(c.col_name, o)) c.col_name = fresh(n), changed = true;
  }
}

// A plain substring test, not a token match: a table named t is found inside the word CREATE. Such
// a false hit costs a parse and nothing more, while a text without the name cannot hold a foreign
// key to it.
bool contains_ignore_case(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (eq_ignore_ascii_case(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The column definition that ALTER COLUMN passes as SQL text.
Result<ast::ColumnDefinition> parse_column_definition(std::string_view text) {
  // A second, plain column: a table of one generated column does not parse.
  ast::Stmt stmt = QTRY(parse_statement("CREATE TABLE x(" + std::string(text) + ", y)"));
  auto* ct = stmt.as<ast::Stmt::CreateTable>();
  auto* body = ct ? std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&ct->body.v) : nullptr;
  // The text must give exactly one column beside y. Text such as "a INT, b INT" parses but yields
  // three columns, and is refused here rather than having its first column taken silently.
  if (!body || body->columns.size() != 2) return Err(TolveError::internal("malformed column definition"));
  return std::move(body->columns.front());
}

}  // namespace

// Changes matching names whatever table they are qualified with, so it suits only expressions that
// can refer to a single table, such as CHECK rules and index terms. A matching bare name becomes
// an Id node even where it was parsed as a Name. It does not report whether anything matched.
void rename_identifiers(ast::Expr& e, std::string_view old_name, std::string_view new_name) {
  schema::detail::walk(e, [&](X& node) {
    if (auto* id = node.as<X::Id>(); id && same(id->name, old_name)) {
      node = X(X::Id{fresh(new_name)});
    } else if (auto* nm = node.as<X::Name>(); nm && same(nm->name, old_name)) {
      node = X(X::Id{fresh(new_name)});
    } else if (auto* q = node.as<X::Qualified>(); q && same(q->column, old_name)) {
      q->column = fresh(new_name);
    }
    return true;
  });
}

// Handles one schema row. Nothing is returned when the row needs no new text, which a caller must
// tell apart from an error. With rename_only just the name is taken from def_sql; otherwise the
// whole definition replaces the old one, and its name still replaces the old name in the rest of
// the table and in foreign keys to it.
Result<std::optional<std::string>> alter_column_in_schema_sql(std::string_view type, std::string_view tbl_name,
                                                              std::string_view sql, std::string_view table,
                                                              std::string_view old_name,
                                                              std::string_view def_sql, bool rename_only) {
  const ast::ColumnDefinition def = QTRY(parse_column_definition(def_sql));
  const std::string& new_name = def.col_name.value;
  bool changed = false;
  if (type == "index") {
    if (!eq_ignore_ascii_case(tbl_name, table)) return std::nullopt;
    ast::Stmt stmt = QTRY(parse_statement(sql));
    auto* ci = stmt.as<ast::Stmt::CreateIndex>();
    if (!ci) return std::nullopt;
    // rename_identifiers gives no sign of a match, so the tree is compared with a copy taken
    // before the edits; an index that does not use the column keeps its text byte for byte.
    const ast::Stmt before = stmt;
    for (auto& c : ci->columns) rename_identifiers(*c.expr, old_name, new_name);
    rename_opt(ci->where_clause, old_name, new_name);
    if (stmt == before) return std::nullopt;
    return QTRY(statement_sql(stmt));
  }
  if (type != "table") return std::nullopt;
  const bool own_row = eq_ignore_ascii_case(tbl_name, table);
  // Another table's text matters only for a foreign key naming this one;
  // a text that never names it is not parsed at all.
  if (!own_row && !contains_ignore_case(sql, table)) return std::nullopt;
  auto parsed = parse_statement(sql);
  // Another table's text that does not parse is passed over, so it cannot block the change. For a
  // row of the altered table itself the same failure is returned as an error just below.
  if (!parsed && !own_row) return std::nullopt;
  ast::Stmt stmt = QTRY(std::move(parsed));
  auto* ct = stmt.as<ast::Stmt::CreateTable>();
  auto* body = ct ? std::get_if<ast::CreateTableBody::ColumnsAndConstraints>(&ct->body.v) : nullptr;
  if (!body) return std::nullopt;
  // Decided from the name inside the statement, and it governs the edits to the table's own
  // columns and rules. Foreign keys are looked at either way, since any table may refer to the
  // altered one, itself included.
  const bool own = same(ct->tbl_name.name, table);
  for (auto& col : body->columns) {
    if (own && same(col.col_name, old_name)) {
      if (rename_only) {
        col.col_name = fresh(new_name);
      } else {
        // The definition is copied in before the constraint loop below, so that loop runs over the
        // new constraints: a CHECK in the new definition that still uses the old name is rewritten
        // too.
        col = def;
      }
      changed = true;
    }
    for (auto& c : col.constraints) {
      if (auto* fk = std::get_if<ast::ColumnConstraint::ForeignKey>(&c.constraint.v)) {
        rename_fk_parent(fk->clause, table, old_name, new_name, changed);
      } else if (!own) {
        continue;
      } else if (auto* ck = std::get_if<ast::ColumnConstraint::Check>(&c.constraint.v)) {
        rename_identifiers(*ck->expr, old_name, new_name);
      } else if (auto* g = std::get_if<ast::ColumnConstraint::Generated>(&c.constraint.v)) {
        rename_identifiers(*g->expr, old_name, new_name);
      }
    }
  }
  for (auto& c : body->constraints) {
    std::visit(
        [&](auto& k) {
          using K = std::remove_cvref_t<decltype(k)>;
          if constexpr (std::is_same_v<K, ast::TableConstraint::ForeignKey>) {
            // The parent's columns and the child's own are separate lists. In table t, FOREIGN KEY
            // (a) REFERENCES t(a) with a renamed to b needs both edits and becomes FOREIGN KEY (b)
            // REFERENCES t(b).
            rename_fk_parent(k.clause, table, old_name, new_name, changed);
            if (!own) return;
            for (auto& ic : k.columns) {
              if (same(ic.col_name, old_name)) ic.col_name = fresh(new_name);
            }
          } else if constexpr (std::is_same_v<K, ast::TableConstraint::Check>) {
            if (own) rename_identifiers(*k.expr, old_name, new_name);
          } else {
            // The remaining constraint kinds hold their columns as expressions, so they go through
            // the expression rename instead of a name comparison.
            if (!own) return;
            for (auto& sc : k.columns) rename_identifiers(*sc.expr, old_name, new_name);
          }
        },
        c.constraint.v);
  }
  // Only a matched column definition or a foreign key's parent column raises the flag. Edits to
  // CHECK, generated and key columns do not, and rely on the definition of the same column having
  // matched in the loop above.
  if (!changed) return std::nullopt;
  return QTRY(statement_sql(stmt));
}

// ---- scoped rewriting of views and triggers ----------------------------

namespace {

// One FROM item as the rewrite sees it: the names that qualify it, its
// columns (lower-cased, under their names before the rename) and whether
// its column named like the old one now carries the new name.
struct Source {
  std::vector<std::string> quals;
  std::vector<std::string> cols;
  bool renames = false;
  bool qualified_only = false;  // NEW, OLD, excluded
  bool opaque = false;          // columns unknown (a table function, an unknown table)

  // An exact comparison, unlike same(): both the stored columns and the old name passed in must
  // already be in normalize_ident's form. An old name in mixed case would match no source and
  // leave references unrenamed.
  bool has(std::string_view c) const {
    for (const auto& x : cols) {
      if (x == c) return true;
    }
    return false;
  }
  bool named(std::string_view q) const {
    for (const auto& x : quals) {
      if (x == q) return true;
    }
    return false;
  }
};
using Level = std::vector<Source>;

// What a query offers to the one that reads it. The columns stay under their names from before the
// rename, and renames says that the old column gets out under its own name, so that readers must
// follow it.
struct Output {
  std::vector<std::string> cols;
  bool renames = false;
};

// Leave means the reference belongs to something else or cannot be settled, and stays as written.
// Unresolved means no visible source explains it, which a trigger may have to report as an error.
enum class Resolution { Rename, Leave, Unresolved };

// Rewrites one statement's tree in place and collects its findings in the public fields, which the
// caller checks at the end. It holds the rename, the lookup and the set of views in progress by
// reference, so these must outlive it.
class ScopedRename {
 public:
  ScopedRename(const ColumnRename& r, const RenameCatalogLookup& lookup, std::set<std::string>& in_progress)
      : r_(r), lookup_(lookup), in_progress_(in_progress) {}

  bool changed = false;
  bool touches_target = false;
  std::optional<std::string> unresolved;  // first unexplained reference to the old name
  std::optional<std::string> using_conflict;  // a USING column renamed on one side of its join
  // These point at Level vectors owned by the calling functions. A level may still grow while it
  // is listed, as the pointer is to the vector and not to its elements, but it must be popped
  // before it goes out of scope.
  std::vector<const Level*> scopes;       // innermost last

  // Subqueries go to select(), which opens scopes of its own over the current ones, so a
  // correlated reference can still reach the outer query. A node that names the old column is
  // resolved and ends the descent; other nodes are searched through their children.
  Result<void> expr(X& e) {
    if (auto* x = e.as<X::Exists>()) return subquery(x->select);
    if (auto* x = e.as<X::Subquery>()) return subquery(x->select);
    if (auto* x = e.as<X::InSelect>()) {
      QTRY_VOID(expr(*x->lhs));
      return subquery(x->rhs);
    }
    if (auto* id = e.as<X::Id>(); id && same(id->name, r_.old_name)) {
      apply(bare(), id->name.value, [&] { e = X(X::Id{fresh(r_.new_name)}); });
      return {};
    }
    if (auto* nm = e.as<X::Name>(); nm && same(nm->name, r_.old_name)) {
      apply(bare(), nm->name.value, [&] { e = X(X::Id{fresh(r_.new_name)}); });
      return {};
    }
    if (auto* q = e.as<X::Qualified>(); q && same(q->column, r_.old_name)) {
      apply(qualified(normalize_ident(q->table.value)), q->table.value + "." + q->column.value,
            [&] { q->column = fresh(r_.new_name); });
      return {};
    }
    if (auto* q = e.as<X::DoublyQualified>(); q && same(q->column, r_.old_name)) {
      apply(qualified(normalize_ident(q->table.value)),
            q->schema.value + "." + q->table.value + "." + q->column.value, [&] { q->column = fresh(r_.new_name); });
      return {};
    }
    Result<void> r;
    schema::detail::each_child(e, [&](X& c) {
      // The visitor's callback cannot stop the walk, so after the first error the remaining
      // children are skipped and that error is kept.
      if (r) r = expr(c);
    });
    return r;
  }

  Result<void> subquery(ast::Select& s) {
    QTRY(select(s));
    return {};
  }

  Result<void> opt(ast::OptExpr& e) { return e ? expr(**e) : Result<void>{}; }

  Result<Output> select(ast::Select& s) {
    const bool with = s.with.has_value();
    if (with) {
      // The CTEs live in a layer of their own, filled in order, so a later one can read an earlier
      // one. The layer is popped on the error path as well as after the body, so the names do not
      // leak into the enclosing query.
      ctes_.emplace_back();
      for (auto& cte : s.with->ctes) {
        auto out = select(cte.select);
        if (!out) {
          ctes_.pop_back();
          return out;
        }
        // An explicit column list fixes the outward names. With a renamed to b, WITH c(a) AS
        // (SELECT a FROM t) changes inside the parentheses, yet c still offers a, so references to
        // c.a must stay.
        if (!cte.columns.empty()) {
          out->cols.clear();
          out->renames = false;
          for (const auto& c : cte.columns) out->cols.push_back(normalize_ident(c.col_name.value));
        }
        ctes_.back().insert_or_assign(normalize_ident(cte.tbl_name.value), std::move(*out));
      }
    }
    auto r = body(s);
    if (with) ctes_.pop_back();
    return r;
  }

  // The FROM clause's sources; ON and USING are rewritten on the way.
  Result<void> from(ast::FromClause& f, Level& level) {
    QTRY_VOID(item(*f.select, level));
    for (auto& j : f.joins) {
      QTRY_VOID(item(*j.table, level));
      if (!j.constraint) continue;
      if (auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) {
        // The joined item is already in the level, so ON sees both sides of its join and the items
        // to the left. The scope is popped before the error is checked, otherwise a failure would
        // leave a pointer to a level about to vanish.
        scopes.push_back(&level);
        auto r = expr(*on->expr);
        scopes.pop_back();
        QTRY_VOID(std::move(r));
      } else if (auto* u = std::get_if<ast::JoinConstraint::Using>(&j.constraint->v)) {
        // USING needs the column on both sides under one name: renamed on
        // one side only, the join could not be written any more.
        bool renamed = false, kept = false;
        // With a renamed to b in t only, t JOIN u USING (a) where u also has a sets both flags and
        // is recorded as a conflict. A self-join of t sets only renamed, and becomes USING (b).
        for (const auto& s : level) {
          if (!s.has(r_.old_name)) continue;
          (s.renames ? renamed : kept) = true;
        }
        for (auto& n : u->names) {
          if (!renamed || !same(n, r_.old_name)) continue;
          // Recorded before the name is overwritten, so the error message shows the column as the
          // user wrote it.
          if (kept && !using_conflict) using_conflict = n.value;
          n = fresh(r_.new_name), changed = true;
        }
      }
    }
    return {};
  }

  // A source for the table `name` as a FROM item or a trigger's table.
  Result<Source> table_source(const std::string& name) {
    Source s;
    s.quals.push_back(name);
    // CTEs are searched innermost first and before the catalog, since a CTE hides a table or view
    // of the same name.
    for (auto it = ctes_.rbegin(); it != ctes_.rend(); ++it) {
      if (auto f = it->find(name); f != it->end()) {
        s.cols = f->second.cols;
        s.renames = f->second.renames;
        return s;
      }
    }
    auto entry = lookup_(name);
    if (!entry) {
      s.opaque = true;
      return s;
    }
    if (!entry->is_view) {
      s.cols = entry->columns;
      s.renames = entry->is_target;
      touches_target = touches_target || entry->is_target;
      return s;
    }
    // The name stays in the set only while the view is being worked out, so two views that read
    // each other are refused instead of recursing without end, while a query may read one view
    // twice. It is erased before the result is checked, so an error does not leave it behind.
    if (!in_progress_.insert(name).second) return Err(TolveError::parse(fmt::format("view {} is circularly defined", name)));
    auto out = view_output(entry->view_sql);
    in_progress_.erase(name);
    QTRY_VOID(out);
    s.cols = std::move(out->cols);
    s.renames = out->renames;
    touches_target = touches_target || out->renames;
    return s;
  }

 private:
  const ColumnRename& r_;
  const RenameCatalogLookup& lookup_;
  std::set<std::string>& in_progress_;
  std::vector<std::map<std::string, Output>> ctes_;

  // The text may be a reference into the very node that rename() replaces, so it is read only on
  // the branch that does not rename. The first unresolved reference is kept, and later ones do not
  // replace it.
  template <class F>
  void apply(Resolution res, const std::string& text, F&& rename) {
    if (res == Resolution::Rename) {
      rename();
      changed = true;
    } else if (res == Resolution::Unresolved && !unresolved) {
      unresolved = text;
    }
  }

  // The nearest scope with the column decides, even if an outer scope has a renamed one: an inner
  // table's own a hides the outer t.a. NEW, OLD and excluded are passed over, as a bare name
  // cannot reach them. If nothing matches but a source with unknown columns was seen, the name may
  // be its column, so it is left alone.
  Resolution bare() const {
    bool opaque = false;
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      const Source* found = nullptr;
      for (const auto& s : **it) {
        opaque = opaque || s.opaque;
        if (s.qualified_only || !s.has(r_.old_name)) continue;
        if (found) return Resolution::Leave;  // ambiguous: not ours to decide
        found = &s;
      }
      if (found) return found->renames ? Resolution::Rename : Resolution::Leave;
    }
    return opaque ? Resolution::Leave : Resolution::Unresolved;
  }

  // The nearest scope with a source of that name decides, whether or not it has the column,
  // because an inner alias hides an outer one. A known source that lacks the column makes the
  // reference unresolved.
  Resolution qualified(const std::string& q) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      const Source* found = nullptr;
      for (const auto& s : **it) {
        if (!s.named(q)) continue;
        if (found) return Resolution::Leave;
        found = &s;
      }
      if (!found) continue;
      if (found->opaque) return Resolution::Leave;
      if (!found->has(r_.old_name)) return Resolution::Unresolved;
      return found->renames ? Resolution::Rename : Resolution::Leave;
    }
    return Resolution::Unresolved;
  }

  // The output columns of a view read by the query, and whether the old
  // column reaches them under its name. The view's own text is not changed
  // here: it is rewritten and stored on its own.
  Result<Output> view_output(const std::string& sql) {
    ast::Stmt stmt = QTRY(parse_statement(sql));
    auto* cv = stmt.as<ast::Stmt::CreateView>();
    if (!cv) return Output{};
    // A fresh rewriter keeps the outer query's scopes and CTEs out of the view, whose names mean
    // the same wherever it is read. The views in progress are shared, so a cycle is noticed at any
    // depth.
    ScopedRename inner(r_, lookup_, in_progress_);
    auto out = QTRY(inner.select(cv->select));
    if (!cv->columns.empty()) {
      out.cols.clear();
      out.renames = false;
      for (const auto& c : cv->columns) out.cols.push_back(normalize_ident(c.col_name.value));
    }
    return out;
  }

  Result<void> item(ast::SelectTable& t, Level& level) {
    auto alias_of = [](const std::optional<ast::As>& a) -> std::optional<std::string> {
      if (!a || a->kind == ast::As::Kind::ImplicitColumnName) return std::nullopt;
      return normalize_ident(a->name.value);
    };
    if (auto* tb = std::get_if<ast::SelectTable::Table>(&t.v)) {
      Source s = QTRY(table_source(normalize_ident(tb->name.name.value)));
      if (auto a = alias_of(tb->alias)) s.quals.push_back(*a);
      level.push_back(std::move(s));
    } else if (auto* call = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
      // Arguments of a table function may use the items to its left, so the level built so far is
      // in scope for them. The function itself is added afterwards, with its columns unknown.
      scopes.push_back(&level);
      Result<void> r;
      for (auto& a : call->args) {
        if (r) r = expr(*a);
      }
      scopes.pop_back();
      QTRY_VOID(std::move(r));
      Source s;
      s.opaque = true;
      s.quals.push_back(alias_of(call->alias).value_or(normalize_ident(call->name.name.value)));
      level.push_back(std::move(s));
    } else if (auto* sub = std::get_if<ast::SelectTable::Select>(&t.v)) {
      // The level is not put in scope here, so the subquery does not see its neighbours in the
      // same FROM clause, only the enclosing queries.
      auto out = QTRY(select(sub->select));
      Source s;
      if (auto a = alias_of(sub->alias)) s.quals.push_back(*a);
      s.cols = std::move(out.cols);
      s.renames = out.renames;
      level.push_back(std::move(s));
    } else {
      // A parenthesised join adds its items to the same level, so their names stay visible outside
      // the parentheses.
      QTRY_VOID(from(std::get<ast::SelectTable::Sub>(t.v).from, level));
    }
    return {};
  }

  // The name a result column goes by, lower-cased, before any rename.
  static std::optional<std::string> column_name(const X& e) {
    if (const auto* id = e.as<X::Id>()) return normalize_ident(id->name.value);
    if (const auto* nm = e.as<X::Name>()) return normalize_ident(nm->name.value);
    if (const auto* q = e.as<X::Qualified>()) return normalize_ident(q->column.value);
    if (const auto* q = e.as<X::DoublyQualified>()) return normalize_ident(q->column.value);
    return std::nullopt;
  }

  // FROM is handled first, as it fills the level that the result columns, WHERE, GROUP BY and
  // windows resolve against. The level belongs to the caller, which needs it again for ORDER BY.
  Result<Output> core(ast::OneSelect& one, Level& level) {
    Output out;
    if (auto* values = std::get_if<ast::OneSelect::Values>(&one.v)) {
      for (auto& row : values->rows) {
        for (auto& e : row) QTRY_VOID(expr(*e));
      }
      return out;
    }
    auto& c = std::get<ast::OneSelect::Select>(one.v);
    if (c.from) QTRY_VOID(from(*c.from, level));
    scopes.push_back(&level);
    // Run as a lambda so that an early error return inside it still reaches the pop below.
    auto r = [&]() -> Result<void> {
      for (auto& rc : c.columns) {
        if (auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) {
          const bool aliased = e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName;
          // The name is taken before the expression is rewritten. With a renamed to b, SELECT a
          // gives a before and b after, so the output lists a and is marked as renamed; SELECT a
          // AS a keeps its alias and is not.
          const auto before = column_name(*e->expr);
          QTRY_VOID(expr(*e->expr));
          if (aliased) {
            out.cols.push_back(normalize_ident(e->alias->name.value));
          } else if (before) {
            out.cols.push_back(*before);
            const auto after = column_name(*e->expr);
            if (*before == r_.old_name && after && *after != *before) out.renames = true;
          } else {
            out.cols.push_back(e->alias ? normalize_ident(e->alias->name.value) : "?");
          }
        } else {
          const auto* ts = std::get_if<ast::ResultColumn::TableStar>(&rc.v);
          const std::string q = ts ? normalize_ident(ts->name.value) : std::string();
          // A star's text needs no edit, but its output does change: SELECT * FROM t now yields
          // the new name, so the flag passes through from the sources it expands to.
          for (const auto& s : level) {
            if (s.qualified_only || (ts && !s.named(q))) continue;
            out.cols.insert(out.cols.end(), s.cols.begin(), s.cols.end());
            out.renames = out.renames || (s.renames && s.has(r_.old_name));
          }
        }
      }
      QTRY_VOID(opt(c.where_clause));
      if (c.group_by) {
        for (auto& e : c.group_by->exprs) QTRY_VOID(expr(*e));
        QTRY_VOID(opt(c.group_by->having));
      }
      for (auto& w : c.window_clause) {
        Result<void> wr;
        schema::detail::each_window_expr(w.window, [&](X& x) {
          if (wr) wr = expr(x);
        });
        QTRY_VOID(std::move(wr));
      }
      return {};
    }();
    scopes.pop_back();
    QTRY_VOID(std::move(r));
    return out;
  }

  // An ORDER BY term that names a result column's explicit alias means
  // that column, not a table's.
  static bool is_alias_ref(const ast::Select& s, const X& term, std::string_view name) {
    const auto n = column_name(term);
    // Only a bare name can mean an alias. In SELECT x AS a FROM t ORDER BY a the term stays, while
    // ORDER BY t.a is resolved against the table.
    if (!n || *n != name || !(term.is<X::Id>() || term.is<X::Name>())) return false;
    auto aliased = [&](const ast::OneSelect& one) {
      const auto* c = std::get_if<ast::OneSelect::Select>(&one.v);
      if (!c) return false;
      for (const auto& rc : c->columns) {
        const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v);
        if (e && e->alias && e->alias->kind != ast::As::Kind::ImplicitColumnName && same(e->alias->name, name)) {
          return true;
        }
      }
      return false;
    };
    if (aliased(s.body.select)) return true;
    for (const auto& c : s.body.compounds) {
      if (aliased(c.select)) return true;
    }
    return false;
  }

  // The first SELECT names the columns of a compound, so the outputs of the others are dropped
  // once their text has been rewritten. ORDER BY and LIMIT are resolved against the first one's
  // sources, which is why its level is kept until the end.
  Result<Output> body(ast::Select& s) {
    Level first;
    Output out = QTRY(core(s.body.select, first));
    for (auto& c : s.body.compounds) {
      Level level;
      QTRY(core(c.select, level));
    }
    scopes.push_back(&first);
    auto r = [&]() -> Result<void> {
      for (auto& o : s.order_by) {
        if (!is_alias_ref(s, *o.expr, r_.old_name)) QTRY_VOID(expr(*o.expr));
      }
      if (s.limit) {
        QTRY_VOID(expr(*s.limit->expr));
        QTRY_VOID(opt(s.limit->offset));
      }
      return {};
    }();
    scopes.pop_back();
    QTRY_VOID(std::move(r));
    return out;
  }
};

TolveError join_broken(std::string_view kind, std::string_view name, std::string_view column) {
  return TolveError::parse(fmt::format("error in {} {} after rename: cannot join using column {} - column not present in both tables",
                                       kind, name, column));
}

TolveError no_such_column(std::string_view trigger, std::string_view column, bool when) {
  return TolveError::parse(when ? fmt::format("error in trigger {}: no such column: {}", trigger, column)
                                : fmt::format("error in trigger {} after rename: no such column: {}", trigger, column));
}

}  // namespace

// Nothing is returned for a view that the rename does not reach. Names that no source explains are
// not reported here; a trigger's rewrite does check them.
Result<std::optional<std::string>> rewrite_view_sql_for_column_rename(std::string_view sql, const ColumnRename& rename,
                                                                      const RenameCatalogLookup& lookup) {
  auto parsed = parse_statement(sql);
  if (!parsed) return Err(TolveError::parse(fmt::format("failed to parse view SQL: {}", parsed.error().text())));
  auto* cv = parsed->as<ast::Stmt::CreateView>();
  if (!cv) return std::nullopt;
  // The view's own name is entered from the start, so a view that reads itself through others is
  // reported as circular.
  std::set<std::string> in_progress{normalize_ident(cv->view_name.name.value)};
  ScopedRename w(rename, lookup, in_progress);
  QTRY(w.select(cv->select));
  if (w.using_conflict) return Err(join_broken("view", cv->view_name.name.value, *w.using_conflict));
  if (!w.changed) return std::nullopt;
  return QTRY(statement_sql(*parsed));
}

Result<std::optional<std::string>> rewrite_trigger_sql_for_column_rename(std::string_view sql,
                                                                         std::string_view trigger_name,
                                                                         const ColumnRename& rename,
                                                                         const RenameCatalogLookup& lookup) {
  auto parsed = parse_statement(sql);
  if (!parsed) return Err(TolveError::parse(fmt::format("failed to parse trigger SQL: {}", parsed.error().text())));
  auto* ct = parsed->as<ast::Stmt::CreateTrigger>();
  if (!ct) return Err(TolveError::parse(fmt::format("failed to parse trigger SQL: {}", sql)));
  std::set<std::string> in_progress;
  ScopedRename w(rename, lookup, in_progress);
  // NEW and OLD: the rows of the table the trigger watches, reachable only
  // through those qualifiers.
  Source watched = QTRY(w.table_source(normalize_ident(ct->tbl_name.name.value)));
  // This scope stays in place for the whole trigger as the outermost one, so NEW.a and OLD.a
  // resolve in WHEN and in the commands, at any depth of subquery.
  Level base;
  for (const char* q : {"new", "old"}) {
    Source s = watched;
    s.quals = {q};
    s.qualified_only = true;
    base.push_back(std::move(s));
  }
  w.scopes.push_back(&base);
  if (auto* of = std::get_if<ast::TriggerEvent::UpdateOf>(&ct->event.v); of && watched.renames) {
    for (auto& c : of->columns) {
      if (same(c, rename.old_name)) c = fresh(rename.new_name), w.changed = true;
    }
  }
  if (ct->when_clause) {
    QTRY_VOID(w.expr(**ct->when_clause));
    if (w.unresolved && watched.renames) return Err(no_such_column(trigger_name, *w.unresolved, true));
    // Cleared so that a name left unresolved in WHEN is not reported again by the check after the
    // commands, which has another condition and another message.
    w.unresolved.reset();
  }
  auto rename_columns = [&](std::vector<ast::Name>& names, const Source& target) {
    if (!target.renames) return;
    for (auto& n : names) {
      if (same(n, rename.old_name)) n = fresh(rename.new_name), w.changed = true;
    }
  };
  for (auto& cmd : ct->commands) {
    Result<void> r;
    if (auto* u = std::get_if<ast::TriggerCmd::Update>(&cmd.v)) {
      Level level{QTRY(w.table_source(normalize_ident(u->tbl_name.value)))};
      if (u->from) QTRY_VOID(w.from(*u->from, level));
      // The target was put in the level first and FROM items come after it, so front() is still
      // the updated table. SET's left-hand names are its columns whatever else the statement
      // reads.
      for (auto& s : u->sets) rename_columns(s.col_names, level.front());
      w.scopes.push_back(&level);
      for (auto& s : u->sets) {
        if (r) r = w.expr(*s.expr);
      }
      if (r) r = w.opt(u->where_clause);
      w.scopes.pop_back();
    } else if (auto* i = std::get_if<ast::TriggerCmd::Insert>(&cmd.v)) {
      Source target = QTRY(w.table_source(normalize_ident(i->tbl_name.value)));
      rename_columns(i->col_names, target);
      // Rewritten before the upsert's level is pushed, because the inserted table's columns are
      // not visible to the SELECT that feeds it.
      r = w.subquery(i->select);
      Source excluded = target;
      excluded.quals = {"excluded"};
      excluded.qualified_only = true;
      // In the upsert clauses a bare a means the target's column, since excluded is marked as
      // reachable by qualifier only; without that mark, every bare name would match twice and be
      // left as ambiguous.
      Level level{target, excluded};
      w.scopes.push_back(&level);
      for (ast::Upsert* up = i->upsert ? &**i->upsert : nullptr; r && up; up = up->next ? &**up->next : nullptr) {
        if (up->index) {
          for (auto& t : up->index->targets) {
            if (r) r = w.expr(*t.expr);
          }
          if (r) r = w.opt(up->index->where_clause);
        }
        if (auto* set = std::get_if<ast::UpsertDo::Set>(&up->do_clause.v)) {
          for (auto& s : set->sets) {
            rename_columns(s.col_names, target);
            if (r) r = w.expr(*s.expr);
          }
          if (r) r = w.opt(set->where_clause);
        }
      }
      w.scopes.pop_back();
    } else if (auto* d = std::get_if<ast::TriggerCmd::Delete>(&cmd.v)) {
      Level level{QTRY(w.table_source(normalize_ident(d->tbl_name.value)))};
      w.scopes.push_back(&level);
      r = w.opt(d->where_clause);
      w.scopes.pop_back();
    } else {
      r = w.subquery(std::get<ast::TriggerCmd::Select>(cmd.v).select);
    }
    QTRY_VOID(std::move(r));
  }
  // An unexplained name counts as an error only if the trigger read the altered table, directly or
  // through a view that passes the column on. A trigger with no tie to it may hold a bad reference
  // of its own, which must not block the rename.
  if (w.unresolved && w.touches_target) return Err(no_such_column(trigger_name, *w.unresolved, false));
  if (w.using_conflict) return Err(join_broken("trigger", trigger_name, *w.using_conflict));
  if (!w.changed) return std::nullopt;
  return QTRY(statement_sql(*parsed));
}

}  // namespace quarn_core::util
