/*
 * Builds the schema's description of an index, either from CREATE INDEX text or from a table's
 * PRIMARY KEY and UNIQUE constraints. Index::from_sql parses the text and has each key term
 * resolved to a table column or an accepted expression; with a USING clause the resolved columns
 * and constant parameters then go to an index module. The automatic_* builders need no parsing and
 * take their columns from the table. For partial indexes, validate_where_expr checks the condition
 * and bind_where_expr turns its names into column or rowid references. Column names match without
 * regard to ASCII case.
 */
#include "quarn_core/index.h"

#include <fmt/format.h>

#include "quarn_core/create_table.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/table.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;
using ast::Expr;

IndexColumn::IndexColumn() = default;
IndexColumn::~IndexColumn() = default;
IndexColumn::IndexColumn(const IndexColumn&) = default;
IndexColumn::IndexColumn(IndexColumn&&) noexcept = default;
IndexColumn& IndexColumn::operator=(const IndexColumn&) = default;
IndexColumn& IndexColumn::operator=(IndexColumn&&) noexcept = default;

namespace {
// Compares the expressions inside the boxes, not the boxes: two absent ones are equal, and one
// absent differs from one present.
bool opt_expr_eq(const std::optional<ExprBox>& a, const std::optional<ExprBox>& b) {
  return a.has_value() == b.has_value() && (!a || **a == **b);
}
std::string opt_expr_debug(const std::optional<ExprBox>& e) { return e ? "Some(" + ast::debug(**e) + ")" : "None"; }
}  // namespace

bool IndexColumn::operator==(const IndexColumn& o) const {
  return name == o.name && order == o.order && pos_in_table == o.pos_in_table && collation == o.collation &&
         opt_expr_eq(expr, o.expr);
}

std::string IndexColumn::debug() const {
  return fmt::format("IndexColumn {{ name: {}, order: {}, pos_in_table: {}, collation: {}, expr: {} }}",
                     quarn_common::debug_quote(name), order == SortOrder::Asc ? "Asc" : "Desc", pos_in_table,
                     collation ? "Some(" + collation->debug() + ")" : "None", opt_expr_debug(expr));
}

Index::Index() = default;
Index::~Index() = default;
Index::Index(const Index&) = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(const Index&) = default;
Index& Index::operator=(Index&&) noexcept = default;

bool Index::operator==(const Index& o) const {
  return name == o.name && table_name == o.table_name && root_page == o.root_page && columns == o.columns &&
         unique == o.unique && ephemeral == o.ephemeral && has_rowid == o.has_rowid &&
         opt_expr_eq(where_clause, o.where_clause) && index_method == o.index_method && on_conflict == o.on_conflict;
}

std::string Index::debug() const {
  std::string cols = "[";
  for (size_t i = 0; i < columns.size(); ++i) cols += (i ? ", " : "") + columns[i].debug();
  cols += "]";
  return fmt::format(
      "Index {{ name: {}, table_name: {}, root_page: {}, columns: {}, unique: {}, ephemeral: {}, has_rowid: {}, "
      "where_clause: {}, index_method: {}, on_conflict: {} }}",
      quarn_common::debug_quote(name), quarn_common::debug_quote(table_name), root_page, cols, unique, ephemeral, has_rowid,
      opt_expr_debug(where_clause), index_method ? "Some(..)" : "None",
      on_conflict ? std::string("Some(") + quarn_common::resolve_type_name(*on_conflict) + ")" : "None");
}

// ---- key columns ---------------------------------------------------------------

namespace {

// Returns the first match and passes over unnamed columns, so a caller may read the name of the
// column found without checking that it has one.
std::optional<size_t> column_position(const std::vector<Column>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name && quarn_common::eq_ignore_ascii_case(*columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// Strips every apostrophe at both ends, not just one pair: 'a' and ''a'' both give a.
std::string_view strip_apostrophes(std::string_view t) {
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  return t;
}

// An index entry must come out the same whenever it is computed again, so the function has to be
// deterministic. A name that does not resolve for this argument count is refused too. With `args`
// the call is judged together with its arguments, without them by the function alone.
bool call_allowed(const std::string& name, size_t argc, const std::vector<ExprBox>* args) {
  auto r = functions::Func::resolve_function(util::normalize_ident(name), argc);
  if (!r || !*r) return false;
  return args ? is_deterministic_schema_function_call(**r, *args) : (*r)->is_deterministic();
}

// Whether an index expression can be computed from the indexed row alone.
bool valid_index_expression(const Expr& e, const BTreeTable& table) {
  bool ok = true;
  const std::string table_name = util::normalize_ident(table.name);
  // The first node refused settles the answer, and the callback then returns early for whatever
  // else is visited. Node kinds not named below, such as operators, pass, and their operands are
  // judged in their own turn.
  detail::walk(e, [&](const Expr& n) {
    if (!ok) return false;
    // Subqueries, RAISE and bound parameters depend on more than the row being indexed.
    if (n.is<Expr::Exists>() || n.is<Expr::InSelect>() || n.is<Expr::Subquery>() || n.is<Expr::Raise>() ||
        n.is<ast::Variable>()) {
      ok = false;
    } else if (const auto* f = n.as<Expr::FunctionCall>()) {
      // FILTER and OVER belong to aggregate and window calls, which work over many rows.
      ok = !f->filter_over.filter_clause && !f->filter_over.over_clause &&
           call_allowed(f->name.value, f->args.size(), &f->args);
    } else if (const auto* f = n.as<Expr::FunctionCallStar>()) {
      ok = !f->filter_over.filter_clause && !f->filter_over.over_clause && call_allowed(f->name.value, 0, nullptr);
    } else if (const auto* id = n.as<Expr::Id>()) {
      // A bare name has to be a column. The rowid names get no special treatment here, unlike in
      // validate_where_expr.
      ok = column_position(table.columns, id->name.value).has_value();
    } else if (const auto* nm = n.as<Expr::Name>()) {
      ok = column_position(table.columns, nm->name.value).has_value();
    } else if (const auto* q = n.as<Expr::Qualified>()) {
      ok = util::normalize_ident(q->table.value) == table_name && column_position(table.columns, q->column.value);
    } else if (const auto* q = n.as<Expr::DoublyQualified>()) {
      ok = util::normalize_ident(q->table.value) == table_name && column_position(table.columns, q->column.value);
    } else if (const auto* lit = n.as<ast::Literal>()) {
      // These three literals change with the clock, so a key made from them could not be computed
      // again later.
      ok = !std::holds_alternative<ast::Literal::CurrentDate>(lit->v) &&
           !std::holds_alternative<ast::Literal::CurrentTime>(lit->v) &&
           !std::holds_alternative<ast::Literal::CurrentTimestamp>(lit->v);
    }
    return ok;
  });
  return ok;
}

}  // namespace

// Gives one IndexColumn per term, in the order of the terms. Each term is stripped of parentheses
// and COLLATE, tried as a column, and otherwise accepted as an expression if
// valid_index_expression allows it. The first bad term fails the whole list.
Result<std::vector<IndexColumn>> resolve_sorted_columns_with_resolver(const BTreeTable& table,
                                                                      const std::vector<ast::SortedColumn>& columns,
                                                                      const ext::SymbolTable* symbols) {
  std::vector<IndexColumn> out;
  out.reserve(columns.size());
  for (const auto& sc : columns) {
    const Expr* e = sc.expr.get();
    std::optional<CollationSeq> collation;
    // Peels the term from the outside in, so the outermost COLLATE wins: (a COLLATE NOCASE)
    // COLLATE BINARY ends at column a with BINARY.
    for (;;) {
      if (const auto* p = e->as<Expr::Parenthesized>(); p && p->exprs.size() == 1) {
        e = p->exprs[0].get();
      } else if (const auto* c = e->as<Expr::Collate>()) {
        if (!collation) {
          // The symbol table, when given, is asked before the built-in names; a custom collation
          // is refused whichever way it was found.
          if (symbols) collation = symbols->resolve_collation(c->collation.value);
          if (!collation) collation = QTRY(CollationSeq::new_(c->collation.value));
          if (collation->kind == CollationSeq::Kind::Custom) {
            return Err(TolveError::parse("custom collations are not supported in indexes"));
          }
        }
        e = c->expr.get();
      } else {
        break;
      }
    }
    // Quotes the term as a whole, with the parentheses and COLLATE that were peeled off, or "?"
    // when it cannot be written as SQL.
    auto invalid = [&] {
      return TolveError::parse("Error: invalid expression in CREATE INDEX: " + ast::to_sql(*sc.expr).value_or("?"));
    };
    // Stays empty when the term is not a plain column, which sends it to the expression branch
    // below.
    std::optional<size_t> pos;
    if (const auto* id = e->as<Expr::Id>()) {
      pos = column_position(table.columns, id->name.value);
    } else if (const auto* nm = e->as<Expr::Name>()) {
      pos = column_position(table.columns, nm->name.value);
    } else if (const auto* q = e->as<Expr::Qualified>()) {
      pos = column_position(table.columns, q->column.value);
    } else if (const auto* q = e->as<Expr::DoublyQualified>()) {
      pos = column_position(table.columns, q->column.value);
    } else if (e->is<Expr::RowId>()) {
      // A rowid reference becomes the first named column that is an alias of the rowid. Without
      // such a column the term is treated as an expression.
      for (size_t i = 0; i < table.columns.size() && !pos; ++i) {
        if (table.columns[i].is_rowid_alias() && table.columns[i].name) pos = i;
      }
    } else if (const auto* lit = e->as<ast::Literal>()) {
      // A string literal is read as a quoted column name: 'a' means column a. When no column
      // matches, the term is an error and not a constant key. Other literals stay expressions.
      if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
        pos = column_position(table.columns, strip_apostrophes(s->text));
        if (!pos) return Err(invalid());
      }
    }
    IndexColumn ic;
    ic.order = sc.order.value_or(SortOrder::Asc);
    if (pos) {
      const Column& col = table.columns[*pos];
      ic.name = *col.name;
      ic.pos_in_table = *pos;
      // A COLLATE written in the index goes before the one declared on the column.
      ic.collation = collation ? collation : col.declared_collation();
      // A virtual column's value is computed and not stored in the row, so its expression goes
      // along. Such a key therefore has both a table position and an expression.
      if (const auto* v = col.generated_type.as_virtual()) ic.expr = v->expr;
    } else {
      if (!valid_index_expression(*e, table)) return Err(invalid());
      // An expression key has no column name, so the SQL text of the whole term stands in for it.
      // Its collation stays empty unless the term itself has a COLLATE.
      ic.name = ast::to_sql(*sc.expr).value_or(std::string());
      ic.collation = collation;
      ic.expr = sc.expr;
    }
    out.push_back(std::move(ic));
  }
  return out;
}

// ---- index methods ---------------------------------------------------------------

namespace {

// Two digits make one byte, in either case: "0aFF" gives 10 and 255. An odd length or any other
// character gives nothing at all, while empty text gives an empty blob.
std::optional<std::vector<uint8_t>> hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// Accepts number, string, blob and NULL literals. A number or blob whose text does not convert
// leaves `v` empty and ends in the same error as an expression that is no literal.
Result<std::map<std::string, Value>> resolve_index_method_parameters(
    const std::vector<std::pair<ast::Name, ExprBox>>& with) {
  std::map<std::string, Value> out;
  for (const auto& [name, expr] : with) {
    const auto* lit = expr->as<ast::Literal>();
    std::optional<Value> v;
    if (lit) {
      if (const auto* n = std::get_if<ast::Literal::Numeric>(&lit->v)) {
        if (auto num = util::parse_numeric_literal(n->text)) v = std::move(*num);
      } else if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
        v = Value::text(s->text);
      } else if (const auto* b = std::get_if<ast::Literal::Blob>(&lit->v)) {
        if (auto bytes = hex_bytes(b->text)) v = Value::blob(std::move(*bytes));
      } else if (std::holds_alternative<ast::Literal::Null>(lit->v)) {
        // NULL is a real value here: the optional is now set, so the check below lets it pass.
        v = Value();
      }
    }
    if (!v) return Err(TolveError::parse("parameters must be constant literals"));
    // When a parameter name is repeated, the last value stays.
    out.insert_or_assign(name.value, std::move(*v));
  }
  return out;
}

Result<std::shared_ptr<index_method::IndexMethodAttachment>> attach_index_method(
    const index_method::IndexMethod& method, const std::string& table_name, const std::string& index_name,
    const std::vector<IndexColumn>& columns, const std::vector<std::pair<ast::Name, ExprBox>>& with) {
  index_method::IndexMethodConfiguration cfg;
  cfg.table_name = table_name;
  cfg.index_name = index_name;
  cfg.columns.reserve(columns.size());
  for (const auto& c : columns) {
    // The module sees an expression key by name only, without a table position, because the
    // kExpression marker is no usable column number.
    cfg.columns.push_back(index_method::IndexMethodColumn{
        c.name, c.pos_in_table == IndexColumn::kExpression ? std::nullopt : std::optional<size_t>(c.pos_in_table)});
  }
  // Resolved before attach(), so a bad parameter fails before the module is called.
  cfg.parameters = QTRY(resolve_index_method_parameters(with));
  return method.attach(cfg);
}

// ---- building indexes -------------------------------------------------------------

Result<Index> Index::from_sql(const ext::SymbolTable& syms, std::string_view sql, int64_t root_page,
                              const BTreeTable& table) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return Err(from_parser_error(cmd.error()));
  // Takes the first command of the text. A syntax error was passed on above as it is; empty text
  // or any other kind of statement is reported as corruption.
  const auto* ci = *cmd && (*cmd)->kind == ast::Cmd::Kind::Stmt ? (*cmd)->stmt.as<ast::Stmt::CreateIndex>() : nullptr;
  if (!ci) return Err(TolveError::corrupt("index sql is not a CREATE INDEX statement: " + quarn_common::debug_quote(sql)));
  Index idx;
  idx.name = util::normalize_ident(ci->idx_name.name.value);
  idx.columns = QTRY(resolve_sorted_columns_with_resolver(table, ci->columns));
  idx.table_name = util::normalize_ident(ci->tbl_name.value);
  idx.root_page = root_page;
  idx.has_rowid = table.has_rowid;
  if (ci->using_) {
    // Module indexes can be neither partial nor unique; both are refused before the module is
    // looked up.
    if (ci->where_clause) return Err(TolveError::parse("custom index module do not support partial indices"));
    if (ci->unique) return Err(TolveError::parse("custom index module do not support UNIQUE indices"));
    auto method = syms.index_methods.find(ci->using_->value);
    if (method == syms.index_methods.end()) {
      return Err(TolveError::parse("unknown module name: '" + ci->using_->value + "'"));
    }
    // Needs idx.columns resolved already, since the module is configured from them.
    idx.index_method = QTRY(attach_index_method(*method->second, table.name, idx.name, idx.columns, ci->with_clause));
    // Returns ahead of the two assignments below, which concern ordinary indexes only.
    return idx;
  }
  idx.unique = ci->unique;
  idx.where_clause = ci->where_clause;
  return idx;
}

namespace {

// `pos` is the column's place in the table and `i` its place in the constraint, which is what
// `collations` is indexed by. A list that is too short, or an empty slot in it, falls back to the
// column's own collation.
IndexColumn automatic_column(const Column& col, size_t pos, SortOrder order,
                             const std::vector<std::optional<CollationSeq>>& collations, size_t i) {
  IndexColumn ic;
  ic.name = util::normalize_ident(col.name.value_or(""));
  ic.order = order;
  ic.pos_in_table = pos;
  ic.collation = i < collations.size() && collations[i] ? *collations[i] : col.collation();
  return ic;
}

// Shared end of both automatic builders: the index is always unique, and `name_root` supplies its
// name and root page.
Index automatic_index(const BTreeTable& table, std::pair<std::string, int64_t> name_root,
                      std::vector<IndexColumn> cols, std::optional<ResolveType> conflict) {
  Index idx;
  idx.name = util::normalize_ident(name_root.first);
  idx.table_name = table.name;
  idx.root_page = name_root.second;
  idx.columns = std::move(cols);
  idx.unique = true;
  idx.has_rowid = table.has_rowid;
  idx.on_conflict = conflict;
  return idx;
}

}  // namespace

Result<Index> Index::automatic_from_primary_key(const BTreeTable& table, std::pair<std::string, int64_t> name_root,
                                                size_t key_columns, std::optional<ResolveType> conflict,
                                                const std::vector<std::optional<CollationSeq>>& collations) {
  std::vector<IndexColumn> cols;
  // Takes only the leading key columns when fewer are asked for: 2 of a three-column key gives the
  // first 2. A larger number is cut to the columns there are.
  const size_t n = std::min(key_columns, table.primary_key_columns.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& [key, order] = table.primary_key_columns[i];
    // The primary key lists its columns by name, so each is looked up in the table; a name not
    // found there fails the build.
    auto pos = column_position(table.columns, key);
    if (!pos) return Err(TolveError::parse("Column " + key + " not found in table " + table.name));
    cols.push_back(automatic_column(table.columns[*pos], *pos, order, collations, i));
  }
  return automatic_index(table, std::move(name_root), std::move(cols), conflict);
}

Result<Index> Index::automatic_from_unique(const BTreeTable& table, std::pair<std::string, int64_t> name_root,
                                           const std::vector<std::pair<size_t, SortOrder>>& columns,
                                           std::optional<ResolveType> conflict,
                                           const std::vector<std::optional<CollationSeq>>& collations) {
  std::vector<IndexColumn> cols;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& [pos, order] = columns[i];
    // Columns arrive here as positions, so each is checked against the table before it is used as
    // an index.
    if (pos >= table.columns.size()) {
      return Err(TolveError::parse("Unique constraint column not found in table " + table.name));
    }
    cols.push_back(automatic_column(table.columns[pos], pos, order, collations, i));
  }
  return automatic_index(table, std::move(name_root), std::move(cols), conflict);
}

// ---- partial-index conditions -------------------------------------------------------

namespace {

bool is_rowid_name(std::string_view n) {
  return quarn_common::eq_ignore_ascii_case(n, "rowid") || quarn_common::eq_ignore_ascii_case(n, "_rowid_") ||
         quarn_common::eq_ignore_ascii_case(n, "oid");
}

}  // namespace

// True when the index has no condition. Otherwise names must belong to this table, functions must
// be deterministic, and subqueries, RAISE and bound parameters are refused; other node kinds pass.
// As in valid_index_expression, the first refusal settles the answer.
bool Index::validate_where_expr(const Table& table) const {
  if (!where_clause) return true;
  const auto& cols = table.columns();
  bool ok = true;
  detail::walk(**where_clause, [&](const Expr& n) {
    if (!ok) return false;
    if (const auto* id = n.as<Expr::Id>()) {
      ok = is_rowid_name(id->name.value) || column_position(cols, id->name.value).has_value();
    } else if (const auto* q = n.as<Expr::Qualified>()) {
      ok = util::normalize_ident(q->table.value) == table_name && column_position(cols, q->column.value);
    } else if (const auto* q = n.as<Expr::DoublyQualified>()) {
      ok = util::normalize_ident(q->table.value) == table_name && column_position(cols, q->column.value);
    } else if (const auto* f = n.as<Expr::FunctionCall>()) {
      // Passing no argument list means that only the function itself is judged, not this
      // particular call.
      ok = !f->filter_over.over_clause && call_allowed(f->name.value, f->args.size(), nullptr);
    } else if (const auto* f = n.as<Expr::FunctionCallStar>()) {
      ok = !f->filter_over.over_clause && call_allowed(f->name.value, 0, nullptr);
    } else if (n.is<Expr::Exists>() || n.is<Expr::InSelect>() || n.is<Expr::Subquery>() || n.is<Expr::Raise>() ||
               n.is<ast::Variable>()) {
      ok = false;
    }
    return ok;
  });
  return ok;
}

// Returns the condition with its names replaced by references to `table_id`, or an empty optional
// for an index without one. With column a at position 2, a > 5 becomes Column 2 > 5.
Result<std::optional<Expr>> Index::bind_where_expr(ast::TableInternalId table_id, const BTreeTable& table) const {
  if (!where_clause) return std::optional<Expr>();
  Expr bound = **where_clause;
  // Holds the error for after the walk, since the callback can return only a bool; once it is set,
  // nothing more is rewritten.
  Result<void> r;
  auto bind_name = [&](Expr& node, const std::string& name) {
    // Columns go first, so a real column named rowid or oid hides the row's own rowid. The rowid
    // meaning is left for tables that have one.
    if (auto pos = column_position(table.columns, name)) {
      node = Expr::Column{std::nullopt, table_id, *pos, table.columns[*pos].is_rowid_alias()};
    } else if (is_rowid_name(name) && table.has_rowid) {
      node = Expr::RowId{std::nullopt, table_id};
    } else {
      r = Err(TolveError::parse("no such column: " + name));
    }
  };
  detail::walk(bound, [&](Expr& node) {
    if (!r) return false;
    if (const auto* id = node.as<Expr::Id>()) {
      // The name is copied because bind_name overwrites the node that owns it. Returning false
      // then keeps the walk from going below the replaced node.
      bind_name(node, std::string(id->name.value));
      return false;
    }
    if (const auto* q = node.as<Expr::Qualified>()) {
      // A qualifier has to name the index's own table; any other fails as an unknown column.
      if (util::normalize_ident(q->table.value) != table_name) {
        r = Err(TolveError::parse("no such column: " + q->table.value + "." + q->column.value));
        return false;
      }
      bind_name(node, std::string(q->column.value));
      return false;
    }
    return true;
  });
  // On failure the half-rewritten copy is dropped and the error is returned.
  if (!r) return Err(r.error());
  return std::optional<Expr>(std::move(bound));
}

}  // namespace quarn_core::schema
