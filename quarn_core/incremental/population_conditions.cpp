/*
 * Works out which stored tables a view's query reads and builds the SELECT that fills the view
 * from each. Walk goes through the query, noting direct reads with the WHERE terms that concern
 * that one table, and tables that nested queries need whole. view_tables groups those notes by
 * table, condition_text ORs a table's conditions into one filter, and generate_populate_queries
 * appends it to a SELECT. A filter may only drop rows that no read needs, so a term that cannot be
 * judged is left out, and one unconditional read removes the table's filter.
 */
#include "quarn_core/incremental/population_conditions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/schema.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;

namespace {

bool is_rowid_name(const std::string& name) {
  const std::string n = util::normalize_ident(name);
  return n == "rowid" || n == "oid" || n == "_rowid_";
}

// One item of a FROM clause as column references see it.
struct FromItem {
  std::string exposed;                 // alias or table name, lower case
  std::shared_ptr<schema::BTreeTable> table;  // null for anything but a stored table
  std::string table_name;              // lookup name of the stored table
};

// One place a core reads a stored table directly, with what its WHERE keeps.
struct Use {
  std::string table;
  // Empty means the read needs every row of the table.
  std::optional<ast::Expr> condition;
};

// Terms and the shapes a population query may test: what can be evaluated on
// the table's row alone, with the meaning it has in the view's query.
bool is_simple(const ast::Expr& e) {
  using X = ast::Expr;
  return std::visit(
      [](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, X::Id> || std::is_same_v<N, X::Qualified> ||
                      std::is_same_v<N, ast::Literal>) {
          return true;
        } else if constexpr (std::is_same_v<N, X::Parenthesized>) {
          return n.exprs.size() == 1 && is_simple(*n.exprs[0]);
        } else if constexpr (std::is_same_v<N, X::Unary>) {
          return n.op != ast::UnaryOperator::BitwiseNot && is_simple(*n.expr);
        } else if constexpr (std::is_same_v<N, X::NotNull>) {
          return is_simple(*n.expr);
        } else if constexpr (std::is_same_v<N, X::Binary>) {
          using O = ast::Operator;
          switch (n.op) {
            case O::Add: case O::Subtract: case O::Multiply: case O::Divide: case O::Modulus:
            case O::Equals: case O::NotEquals: case O::Less: case O::LessEquals: case O::Greater:
            case O::GreaterEquals: case O::Is: case O::IsNot: case O::And: case O::Or:
              return is_simple(*n.lhs) && is_simple(*n.rhs);
            default: return false;
          }
        } else {
          // A false answer is the cautious one: the term is not used and the population query
          // reads more rows.
          return false;
        }
      },
      e.v);
}

// The FROM item a column reference names: its index, or nullopt when it
// cannot be told (an unknown qualifier, a bare name several items or an
// item of unknown columns could hold).
std::optional<size_t> owner(const ast::Expr& e, const std::vector<FromItem>& items) {
  if (const auto* q = e.as<ast::Expr::Qualified>()) {
    const std::string name = util::normalize_ident(q->table.value);
    std::optional<size_t> found;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].exposed == name) {
        // Two items under one name make the qualifier ambiguous, as in a self-join without
        // aliases.
        if (found) return std::nullopt;
        found = i;
      }
    }
    return found;
  }
  if (const auto* id = e.as<ast::Expr::Id>()) {
    std::optional<size_t> found;
    for (size_t i = 0; i < items.size(); ++i) {
      // An item without a table, such as a CTE or a subquery, has columns unknown here, so no bare
      // name can be placed while one is present.
      if (!items[i].table) return std::nullopt;
      const bool has = items[i].table->get_column(id->name.value).has_value() ||
                       (items.size() == 1 && is_rowid_name(id->name.value));
      if (!has) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  }
  return std::nullopt;
}

// True when every column `term` names belongs to item `use` (and it names
// at least one).
bool names_only(const ast::Expr& term, size_t use, const std::vector<FromItem>& items) {
  // A term that names no column, such as 1 = 0, is rejected because any stays false.
  bool any = false, all = true;
  schema::detail::walk(term, [&](const ast::Expr& n) {
    if (n.is<ast::Expr::Qualified>() || n.is<ast::Expr::Id>()) {
      const auto o = owner(n, items);
      any = true;
      // A nullopt from owner differs from every index, so an unresolved name also rejects the
      // term.
      if (o != use) all = false;
      return false;
    }
    if (n.is<ast::Expr::DoublyQualified>() || n.is<ast::Expr::Column>() || n.is<ast::Expr::RowId>()) all = false;
    return true;
  });
  return any && all;
}

// `e` with qualified column names made bare: the population query reads the
// one table alone, under its own name.
ast::Expr unqualified(const ast::Expr& e) {
  ast::Expr out = e;
  schema::detail::walk(out, [](ast::Expr& n) {
    if (auto* q = n.as<ast::Expr::Qualified>()) {
      // Copied out first, because assigning to n destroys the node q points into.
      ast::Name column = q->column;
      n = ast::Expr(ast::Expr::Id{std::move(column)});
      return false;
    }
    return true;
  });
  return out;
}

// Flattens nested ANDs into terms that must all hold, so each can be used or left out alone: a = 1
// AND b = 2 AND c = 3 gives three, while an OR or a parenthesised group stays one. The pointers
// refer into e, which must outlive them.
void split_and(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  if (const auto* b = e.as<ast::Expr::Binary>(); b && b->op == ast::Operator::And) {
    split_and(*b->lhs, out);
    split_and(*b->rhs, out);
    return;
  }
  out.push_back(&e);
}

ast::Expr both(ast::Expr a, ast::Expr b) {
  return ast::Expr(ast::Expr::Binary{std::move(a), ast::Operator::And, std::move(b)});
}

struct Walk {
  const schema::Schema& schema;
  std::set<std::string> whole;         // tables some read needs whole
  std::vector<Use> uses;
  // One set of names per enclosing SELECT, innermost last; is_cte searches them all.
  std::vector<std::unordered_set<std::string>> cte_scopes;
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::string> qualified;
  std::optional<TolveError> error;  // the first FROM item naming no table

  bool is_cte(const std::string& name) const {
    for (const auto& scope : cte_scopes) {
      if (scope.contains(name)) return true;
    }
    return false;
  }

  // Everything a nested query reads is read whole: what its rows feed is
  // the outer query's business.
  void nested(const ast::Select& s) {
    for (auto& t : referenced_tables(s, schema)) whole.insert(std::move(t));
  }

  void expr(const ast::Expr& e) {
    schema::detail::walk(e, [&](const ast::Expr& n) {
      if (const auto* x = n.as<ast::Expr::Exists>()) nested(x->select);
      if (const auto* x = n.as<ast::Expr::Subquery>()) nested(x->select);
      if (const auto* x = n.as<ast::Expr::InSelect>()) nested(x->rhs);
      if (const auto* x = n.as<ast::Expr::InTable>()) whole.insert(util::normalize_ident(x->rhs.name.value));
      return true;
    });
  }

  // A FROM item: stored tables read here become items with a use; every
  // other kind reads what it reads whole.
  void from_item(const ast::SelectTable& t, std::vector<FromItem>& items) {
    // Every path below adds exactly one item, even after an error, so that owner sees the whole
    // FROM clause.
    FromItem item;
    if (const auto* x = std::get_if<ast::SelectTable::Table>(&t.v)) {
      const std::string name = schema::Schema::normalize_table_lookup_name(x->name.name.value);
      item.exposed = util::normalize_ident(x->alias ? x->alias->name.value : x->name.name.value);
      // A CTE hides a table of the same name unless a database is given. Its body is walked by
      // select, so nothing is recorded here.
      if (!x->name.db_name && is_cte(name)) {
        items.push_back(std::move(item));
        return;
      }
      if (auto view = schema.get_view(name)) {
        nested(view->select);
        items.push_back(std::move(item));
        return;
      }
      // A materialized view or a virtual table changes without a recorded
      // write of a table: nothing could keep a view over it.
      item.table = schema.is_materialized_view(name) ? nullptr : schema.get_btree_table(name);
      if (!item.table) {
        // Only the first error is kept; the walk goes on and view_tables reports it at the end.
        if (!error) error = TolveError::parse(fmt::format("Table '{}' not found in schema", x->name.name.value));
        items.push_back(std::move(item));
        return;
      }
      item.table_name = name;
      qualified[name] = x->name.db_name ? util::normalize_ident(x->name.db_name->value) + "." + name : name;
      if (x->alias) aliases[util::normalize_ident(x->alias->name.value)] = name;
      items.push_back(std::move(item));
      return;
    }
    if (const auto* x = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
      for (const auto& a : x->args) expr(*a);
    } else if (const auto* x = std::get_if<ast::SelectTable::Select>(&t.v)) {
      nested(x->select);
    } else if (const auto* x = std::get_if<ast::SelectTable::Sub>(&t.v)) {
      // A parenthesised join is wrapped as a SELECT * over it, since nested takes a whole SELECT.
      ast::Select s;
      ast::OneSelect::Select core;
      core.columns.push_back(ast::ResultColumn{ast::ResultColumn::Star{}});
      core.from = x->from;
      s.body.select.v = std::move(core);
      nested(s);
    }
    items.push_back(std::move(item));
  }

  void core(const ast::OneSelect& o) {
    if (const auto* v = std::get_if<ast::OneSelect::Values>(&o.v)) {
      for (const auto& row : v->rows) {
        for (const auto& e : row) expr(*e);
      }
      return;
    }
    const auto& s = std::get<ast::OneSelect::Select>(o.v);
    for (const auto& rc : s.columns) {
      if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) expr(*e->expr);
    }
    if (s.group_by) {
      for (const auto& e : s.group_by->exprs) expr(*e);
      if (s.group_by->having) expr(**s.group_by->having);
    }
    if (s.where_clause) expr(**s.where_clause);
    if (!s.from) return;
    std::vector<FromItem> items;
    bool outer = false;
    from_item(*s.from->select, items);
    for (const auto& j : s.from->joins) {
      from_item(*j.table, items);
      if (const auto* typed = std::get_if<ast::JoinOperator::TypedJoin>(&j.op.v); typed && typed->join_type) {
        const uint8_t f = typed->join_type->bits;
        if (f & (ast::JoinType::LEFT | ast::JoinType::RIGHT | ast::JoinType::OUTER)) outer = true;
      }
      if (j.constraint) {
        // ON is searched for nested queries only; its terms never narrow a population query.
        if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) expr(*on->expr);
      }
    }
    std::vector<const ast::Expr*> terms;
    // With an outer join no term is used. For a LEFT JOIN b with WHERE b.x IS NULL, filtering b by
    // x IS NULL in advance would drop rows that do match, and their left rows would then look
    // unmatched.
    if (s.where_clause && !outer) split_and(**s.where_clause, terms);
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].table) continue;
      // Each stored item gets its own use. For FROM t a JOIN u b WHERE a.x > 1 AND b.y = 2 AND a.z
      // = b.z, t keeps x > 1, u keeps y = 2, and the last term, naming both, is used for neither.
      Use use{items[i].table_name, std::nullopt};
      for (const ast::Expr* term : terms) {
        if (!is_simple(*term) || !names_only(*term, i, items)) continue;
        ast::Expr bare = unqualified(*term);
        use.condition = use.condition ? both(std::move(*use.condition), std::move(bare)) : std::move(bare);
      }
      uses.push_back(std::move(use));
    }
  }

  void select(const ast::Select& s) {
    // Pushed even without a WITH clause, so the pop at the end always has its match.
    cte_scopes.emplace_back();
    if (s.with) {
      // All names go in before any body is walked, because a body may refer to itself or to
      // another CTE of the clause.
      for (const auto& cte : s.with->ctes) cte_scopes.back().insert(util::normalize_ident(cte.tbl_name.value));
      for (const auto& cte : s.with->ctes) select(cte.select);
    }
    core(s.body.select);
    // Each arm of a compound adds uses of its own, so a table read by several arms ends up with
    // their conditions ORed.
    for (const auto& c : s.body.compounds) core(c.select);
    for (const auto& o : s.order_by) expr(*o.expr);
    if (s.limit) {
      expr(*s.limit->expr);
      if (s.limit->offset) expr(**s.limit->offset);
    }
    cte_scopes.pop_back();
  }
};

}  // namespace

Result<ViewTables> view_tables(const ast::Select& select, const schema::Schema& schema) {
  Walk w{.schema = schema, .whole = {}, .uses = {}, .cte_scopes = {}, .aliases = {}, .qualified = {}, .error = {}};
  w.select(select);
  if (w.error) return Err(std::move(*w.error));
  ViewTables out;
  out.table_aliases = std::move(w.aliases);
  out.qualified_table_names = std::move(w.qualified);
  for (Use& u : w.uses) {
    // Must come before the operator[] below, which creates the entry; this keeps out.tables free
    // of repeats and in order of first use.
    if (!out.table_conditions.contains(u.table)) out.tables.push_back(u.table);
    out.table_conditions[u.table].push_back(std::move(u.condition));
  }
  // Tables read only by nested queries get a condition entry here but are not listed in
  // out.tables.
  for (const std::string& t : w.whole) out.table_conditions[t].push_back(std::nullopt);
  return out;
}

std::unordered_map<std::string, std::string> population_conditions(const ast::Select& select,
                                                                   const schema::Schema& schema) {
  std::unordered_map<std::string, std::string> out;
  auto tables = view_tables(select, schema);
  // An unresolved table yields an empty map, which reads the same as having no filters at all.
  if (!tables) return out;
  for (const auto& [table, list] : tables->table_conditions) {
    if (auto text = condition_text(list)) out.emplace(table, std::move(*text));
  }
  return out;
}

// Returns nothing when the whole table must be read: there are no conditions, one read has none,
// or one cannot be written as SQL. Leaving just that one out of the OR would lose rows its read
// needs.
std::optional<std::string> condition_text(const std::vector<std::optional<ast::Expr>>& conditions) {
  if (conditions.empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& c : conditions) {
    if (!c) return std::nullopt;
    auto text = ast::to_sql(*c);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  // The parentheses keep the OR from regrouping a condition's own operators: x > 1 and y = 2
  // become (x > 1) OR (y = 2).
  if (texts.size() == 1) return std::move(texts[0]);
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "(" : " OR (") + t + ")";
  return joined;
}

Result<std::vector<PopulateQuery>> generate_populate_queries(const std::vector<std::string>& tables,
                                                             const ViewTables& maps, const schema::Schema& schema) {
  if (tables.empty()) return Err(TolveError::parse("No tables to populate from"));
  std::vector<PopulateQuery> out;
  for (const std::string& name : tables) {
    auto table = schema.get_btree_table(name);
    if (!table) return Err(TolveError::parse(fmt::format("Table '{}' not found in schema", name)));
    PopulateQuery q;
    q.table = name;
    std::string select_list = "*";
    if (auto alias = table->rowid_alias_column()) {
      // The alias column is already part of *, so no extra column is selected.
      q.rowid_column = alias->first;
    } else {
      // The rowid under a name no column of the table hides.
      const char* rowid_name = nullptr;
      // A column called rowid hides the built-in name, so _rowid_ and then oid are tried.
      for (const char* n : {"rowid", "_rowid_", "oid"}) {
        if (!table->get_column(n)) {
          rowid_name = n;
          break;
        }
      }
      if (!rowid_name) {
        return Err(TolveError::parse(fmt::format(
            "cannot fill a materialized view from table {}: its columns hide every name of its rowid", table->name)));
      }
      select_list = std::string("*, ") + rowid_name;
    }
    // Names go out as identifiers, quoted where SQL needs it, so a name
    // with spaces, quotes or a keyword reads the table it names.
    std::string source = ast::Name::bare(table->name).as_ident();
    if (auto qn = maps.qualified_table_names.find(name);
        qn != maps.qualified_table_names.end() && qn->second != name) {
      // Cuts the table name and the dot off the end: aux.t with name t leaves 5 - 1 - 1 = 3
      // characters, aux.
      source = ast::Name::bare(qn->second.substr(0, qn->second.size() - name.size() - 1)).as_ident() + "." + source;
    }
    q.sql = fmt::format("SELECT {} FROM {}", select_list, source);
    if (auto c = maps.table_conditions.find(name); c != maps.table_conditions.end()) {
      // The conditions had their qualifiers removed, so they fit this FROM, which has no alias.
      if (auto text = condition_text(c->second)) q.sql += " WHERE " + *text;
    }
    spdlog::debug("populating materialized view with `{}`", q.sql);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace quarn_core::incremental
