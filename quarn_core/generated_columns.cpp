/*
 * Turns the rules of generated columns into column positions and tracks which column reads which.
 * prepare_generated_columns resolves the names in the rules and then builds the dependency graph,
 * which column_graph caches in the table. Evaluation order, the columns an UPDATE touches and the
 * stored columns a read needs are answered from that graph. Its positions hold for one state of
 * the column list, so ColumnsMut discards it after each edit. validate_generated_expr stands apart
 * and judges an expression without a table.
 */
#include "quarn_core/generated_columns.h"

#include <algorithm>
#include <new>
#include <numeric>

#include "quarn_core/expr_children.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;
using ast::Expr;

namespace {

TolveError out_of_memory() { return TolveError(TolveError::Kind::OutOfMemory); }

// The first named column whose name equals `name` ignoring ASCII case.
std::optional<size_t> find_column(const std::vector<Column>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name && quarn_common::eq_ignore_ascii_case(*columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// The column name an identifier-like node reads, if any.
const std::string* column_part(const Expr& e) {
  if (const auto* x = e.as<Expr::Id>()) return &x->name.value;
  if (const auto* x = e.as<Expr::Name>()) return &x->name.value;
  if (const auto* x = e.as<Expr::Qualified>()) return &x->column.value;
  if (const auto* x = e.as<Expr::DoublyQualified>()) return &x->column.value;
  return nullptr;
}

bool is_self_ref(const Expr::Column& c) { return c.table.id == kSelfTable; }

std::string name_or_question(const Column& c) { return c.name ? *c.name : "?"; }

}  // namespace

// ---- the graph -------------------------------------------------------------

namespace {

// Records who reads whom, places each column once all it reads has been placed, then closes both
// directions transitively. For a, b AS (a + 1), c AS (b * 2) the unresolved counts start at 0, 1,
// 1 and the order is 0, 1, 2; dependencies[2] becomes {0, 1} and dependents[0] becomes {1, 2}.
// Nothing is cached here, so an error leaves the table as it was.
Result<std::unique_ptr<GeneratedColGraph>> build_graph(const BTreeTable& t) {
  const auto& cols = t.columns;
  const size_t n = cols.size();
  std::vector<ColumnMask> direct_deps(n), direct_dependents(n);
  std::vector<uint32_t> unresolved(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto* v = cols[i].generated_type.as_virtual();
    if (!v) continue;
    ColumnMask reads;
    bool ok = true;
    detail::walk(*v->expr, [&](const Expr& e) {
      if (const std::string* name = column_part(e)) {
        if (auto pos = find_column(cols, *name)) ok = ok && reads.set(*pos);
      } else if (const auto* c = e.as<Expr::Column>(); c && is_self_ref(*c) && c->column < n) {
        ok = ok && reads.set(c->column);
      }
      return true;
    });
    if (!ok) return Err(out_of_memory());
    // Tested before the edges are added: a column waiting for itself would never reach zero and
    // would be reported as a circular dependency instead.
    if (reads.contains(i)) {
      return Err(TolveError::parse("generated column \"" + name_or_question(cols[i]) + "\" cannot reference itself"));
    }
    for (size_t j : reads.bitset) {
      if (!direct_dependents[j].set(i)) return Err(out_of_memory());
      // The mask holds a column once however often the rule names it, so a + a adds one, matching
      // the single decrement below.
      ++unresolved[i];
    }
    direct_deps[i] = std::move(reads);
  }
  auto g = std::make_unique<GeneratedColGraph>();
  g->topological_sort.reserve(n);
  std::vector<size_t> stack;
  for (size_t i = 0; i < n; ++i) {
    if (unresolved[i] == 0) stack.push_back(i);
  }
  // Taking from the back fixes the order: with nothing generated, positions 0, 1, 2 are pushed and
  // come out as 2, 1, 0. columns_topo_sort reproduces that without a graph, so the two must change
  // together.
  while (!stack.empty()) {
    size_t p = stack.back();
    stack.pop_back();
    g->topological_sort.push_back(p);
    for (size_t d : direct_dependents[p].bitset) {
      if (--unresolved[d] == 0) stack.push_back(d);
    }
  }
  // Columns still waiting are those on a cycle and those that read one, so the message can name
  // more than the cycle itself.
  if (g->topological_sort.size() < n) {
    std::string names;
    for (size_t i = 0; i < n; ++i) {
      if (unresolved[i] > 0 && cols[i].name) names += (names.empty() ? "" : ", ") + *cols[i].name;
    }
    return Err(TolveError::parse("circular dependency in generated columns: " + names));
  }
  g->dependencies.resize(n);
  // In sorted order dependencies[d] is already closed when c needs it, so one union per direct
  // read is enough.
  for (size_t c : g->topological_sort) {
    ColumnMask closed = direct_deps[c];
    for (size_t d : direct_deps[c].bitset) {
      if (!closed.union_with(g->dependencies[d])) return Err(out_of_memory());
    }
    g->dependencies[c] = std::move(closed);
  }
  g->dependents.resize(n);
  // Backwards for the same reason: whatever reads c stands after it in the order and is complete
  // first.
  for (auto it = g->topological_sort.rbegin(); it != g->topological_sort.rend(); ++it) {
    size_t c = *it;
    ColumnMask closed = direct_dependents[c];
    for (size_t d : direct_dependents[c].bitset) {
      if (!closed.union_with(g->dependents[d])) return Err(out_of_memory());
    }
    g->dependents[c] = std::move(closed);
  }
  return g;
}

// A table without generated columns needs no graph: every column reads
// nothing and nothing reads it, and a graph per table (its three vectors and
// a mask per column) was a fifth of a loaded catalog's bytes. The table's
// flag counts every generated column, stored or virtual (both are computed
// from their rule). A type-check copy that drops the generated columns
// clears the flag with them.
bool has_generated_columns(const BTreeTable& t) { return t.has_virtual_columns; }

}  // namespace

// The pointer leads into the table's cache and must not be kept across the release of a
// ColumnsMut, which resets it. A failed build returns before publish, so the next call builds
// again.
Result<const GeneratedColGraph*> column_graph(const BTreeTable& t) {
  if (const GeneratedColGraph* g = t.column_dependencies.get()) return g;
  auto built = QTRY(build_graph(t));
  return t.column_dependencies.publish(std::move(built));
}

Result<std::vector<size_t>> columns_topo_sort(const BTreeTable& t) {
  if (!has_generated_columns(t)) {
    // The order the graph gives when nothing reads anything: last first.
    std::vector<size_t> order(t.columns.size());
    std::iota(order.rbegin(), order.rend(), size_t{0});
    return order;
  }
  const GeneratedColGraph* g = QTRY(column_graph(t));
  return g->topological_sort;
}

// ---- validation --------------------------------------------------------------

namespace {

// The text of a string literal without its leading and trailing apostrophes.
std::optional<std::string_view> string_literal_body(const Expr& e) {
  const auto* lit = e.as<ast::Literal>();
  if (!lit) return std::nullopt;
  const auto* s = std::get_if<ast::Literal::String>(&lit->v);
  if (!s) return std::nullopt;
  // The literal's text still has its quotes, so 'now' is stripped to now. The view borrows from e
  // and must not outlive it.
  std::string_view t = s->text;
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  return t;
}

bool is_current_literal(const Expr& e) {
  const auto* lit = e.as<ast::Literal>();
  return lit && (std::holds_alternative<ast::Literal::CurrentDate>(lit->v) ||
                 std::holds_alternative<ast::Literal::CurrentTime>(lit->v) ||
                 std::holds_alternative<ast::Literal::CurrentTimestamp>(lit->v));
}

bool is_now_value(const Expr& e) {
  if (is_current_literal(e)) return true;
  auto body = string_literal_body(e);
  return body && quarn_common::eq_ignore_ascii_case(*body, "now");
}

}  // namespace

// 'localtime' and 'utc' convert through the machine's time zone, so the same row could give
// different results elsewhere. The whole literal has to match; an argument that is no literal,
// such as a column, passes.
bool is_unsafe_datetime_modifier(const Expr& arg) {
  if (is_current_literal(arg)) return true;
  auto body = string_literal_body(arg);
  return body && (quarn_common::eq_ignore_ascii_case(*body, "localtime") || quarn_common::eq_ignore_ascii_case(*body, "utc") ||
                  quarn_common::eq_ignore_ascii_case(*body, "now"));
}

// Date and time functions are judged by their arguments, being repeatable for a fixed time but not
// for the current one. date(a, '+1 day') passes, while date(), date('now') and date(a,
// 'localtime') do not. Other functions answer through their own is_deterministic.
bool is_deterministic_schema_function_call(const functions::Func& f, const std::vector<ExprBox>& args) {
  using functions::ScalarFunc;
  const auto* s = f.get_if<ScalarFunc>();
  if (!s) return f.is_deterministic();
  auto no_unsafe_from = [&](size_t k) {
    for (size_t i = k; i < args.size(); ++i) {
      if (is_unsafe_datetime_modifier(*args[i])) return false;
    }
    return true;
  };
  switch (*s) {
    case ScalarFunc::Date:
    case ScalarFunc::Time:
    case ScalarFunc::DateTime:
    case ScalarFunc::UnixEpoch:
    case ScalarFunc::JulianDay:
      return !args.empty() && !is_now_value(*args[0]) && no_unsafe_from(1);
    // The format comes first, so the time value is argument 1 and modifiers start at 2. The format
    // alone would mean the current time.
    case ScalarFunc::StrfTime:
      return args.size() >= 2 && !is_now_value(*args[1]) && no_unsafe_from(2);
    case ScalarFunc::TimeDiff:
      for (const auto& a : args) {
        if (is_now_value(*a)) return false;
      }
      return true;
    default:
      return f.is_deterministic();
  }
}

namespace {

// `r` is a failed lookup, a lookup that found nothing, or a function. `args` is null for the f(*)
// form, where the function's own flag decides. Aggregates and window functions are tested before
// determinism so that the message names the more specific reason.
Result<void> check_resolved_call(const std::string& name, const Result<std::optional<functions::Func>>& r,
                                 const std::vector<ExprBox>* args) {
  if (!r) return Err(r.error());
  if (!*r) return Err(TolveError::parse("could not resolve function " + name));
  const functions::Func& f = **r;
  if (f.get_if<functions::AggFunc>()) return Err(TolveError::parse("aggregate functions prohibited in generated columns"));
  if (f.get_if<functions::WindowFunc>()) return Err(TolveError::parse("window functions prohibited in generated columns"));
  bool deterministic = args ? is_deterministic_schema_function_call(f, *args) : f.is_deterministic();
  if (!deterministic) return Err(TolveError::parse("non-deterministic functions prohibited in generated columns"));
  return {};
}

}  // namespace

Result<void> validate_generated_expr(const Expr& e) {
  if (e.is<ast::Variable>()) return Err(TolveError::parse("bind parameters prohibited in generated columns"));
  if (e.is<Expr::Exists>() || e.is<Expr::InSelect>() || e.is<Expr::InTable>() || e.is<Expr::Subquery>()) {
    return Err(TolveError::parse("subqueries prohibited in generated columns"));
  }
  if (e.is<Expr::Qualified>() || e.is<Expr::DoublyQualified>()) {
    return Err(TolveError::parse("the \".\" operator prohibited in generated columns"));
  }
  if (is_current_literal(e)) return Err(TolveError::parse("non-deterministic functions prohibited in generated columns"));
  if (const auto* f = e.as<Expr::FunctionCall>()) {
    if (f->filter_over.over_clause) return Err(TolveError::parse("window functions prohibited in generated columns"));
    QTRY_VOID(check_resolved_call(f->name.value, functions::Func::resolve_function(f->name.value, f->args.size()),
                                  &f->args));
    for (const auto& a : f->args) QTRY_VOID(validate_generated_expr(*a));
    return {};
  }
  if (const auto* f = e.as<Expr::FunctionCallStar>()) {
    if (f->filter_over.over_clause) return Err(TolveError::parse("window functions prohibited in generated columns"));
    return check_resolved_call(f->name.value, functions::Func::resolve_function(f->name.value, 0), nullptr);
  }
  // Operands in the order written; everything else is accepted as it is.
  if (e.is<Expr::Between>() || e.is<Expr::Binary>() || e.is<Expr::Case>() || e.is<Expr::Cast>() ||
      e.is<Expr::Collate>() || e.is<Expr::IsNull>() || e.is<Expr::NotNull>() || e.is<Expr::Unary>() ||
      e.is<Expr::InList>() || e.is<Expr::Like>() || e.is<Expr::Parenthesized>()) {
    Result<void> r;
    // The callback cannot stop the iteration, so it tests r to keep the first error from being
    // overwritten by a later operand.
    detail::each_child(e, [&](const Expr& c) {
      if (r) r = validate_generated_expr(c);
    });
    return r;
  }
  return {};
}

// ---- resolution and renaming ---------------------------------------------------

Result<void> resolve_gencol_expr_columns(Expr& e, const std::vector<Column>& columns) {
  Result<void> r;
  detail::walk(e, [&](Expr& node) {
    // Returning false keeps the walk out of this node's children but does not end it, so after a
    // failure the remaining nodes still arrive and must be left alone.
    if (!r) return false;
    const std::string* name = nullptr;
    if (const auto* x = node.as<Expr::Id>()) name = &x->name.value;
    if (const auto* x = node.as<Expr::Qualified>()) name = &x->column.value;
    if (const auto* x = node.as<Expr::DoublyQualified>()) name = &x->column.value;
    if (!name) return true;
    auto pos = find_column(columns, *name);
    if (!pos) {
      r = Err(TolveError::parse("no such column: " + util::normalize_ident(*name)));
      return false;
    }
    // The assignment destroys the node that `name` points into, so nothing may read `name`
    // afterwards. In a table (a, b) the name b becomes position 1.
    node = Expr::Column{std::nullopt, ast::TableInternalId(kSelfTable), *pos, columns[*pos].is_rowid_alias()};
    return false;
  });
  return r;
}

std::unordered_set<std::string> collect_column_dependencies_of_expr(const Expr& e, const std::vector<Column>& columns) {
  std::unordered_set<std::string> out;
  detail::walk(e, [&](const Expr& node) {
    if (node.is<Expr::Exists>() || node.is<Expr::InTable>() || node.is<Expr::Subquery>() ||
        node.is<Expr::SubqueryResult>()) {
      return false;
    }
    if (const std::string* name = column_part(node)) {
      out.insert(util::normalize_ident(*name));
    } else if (const auto* c = node.as<Expr::Column>();
               c && is_self_ref(*c) && c->column < columns.size() && columns[c->column].name) {
      out.insert(util::normalize_ident(*columns[c->column].name));
    }
    return true;
  });
  return out;
}

std::string render_gencol_expr_sql_with_new_names(const Expr& e, const std::vector<Column>& columns) {
  // A copy, because e has to keep its positions. If column 1 was renamed from b to total, a
  // reference to position 1 is written as total. An expression the SQL writer refuses comes back
  // as an empty string.
  Expr copy = e;
  detail::walk(copy, [&](Expr& node) {
    if (const auto* c = node.as<Expr::Column>();
        c && is_self_ref(*c) && c->column < columns.size() && columns[c->column].name) {
      node = Expr::Id{ast::Name::bare(*columns[c->column].name)};
      return false;
    }
    return true;
  });
  return ast::to_sql(copy).value_or(std::string());
}

// Must run once per dropped column, as a second run would shift again. With dropped = 1, a
// reference to 3 becomes 2 and one to 0 stays. On an error, rules handled earlier are already
// shifted.
Result<void> shift_generated_column_indices_after_drop(BTreeTable& t, size_t dropped) {
  if (!t.has_virtual_columns) return {};
  Result<void> r;
  for (auto& col : t.columns) {
    auto* v = col.generated_type.as_virtual();
    if (!v) continue;
    detail::walk(*v->expr, [&](Expr& node) {
      if (!r) return false;
      if (auto* c = node.as<Expr::Column>(); c && is_self_ref(*c)) {
        if (c->column == dropped) {
          r = Err(TolveError::internal("dropped column remained referenced by generated column"));
          return false;
        }
        if (c->column > dropped) --c->column;
      }
      return true;
    });
    if (!r) return r;
  }
  return {};
}

std::optional<ExprBox> translate_ident_to_string_literal(const Expr& e) {
  const ast::Name* n = nullptr;
  if (const auto* x = e.as<Expr::Id>()) n = &x->name;
  if (const auto* x = e.as<Expr::Name>()) n = &x->name;
  if (!n) return std::nullopt;
  return ExprBox(Expr::string(n->as_literal()));
}

// ---- column editing -------------------------------------------------------------

ColumnsMut::~ColumnsMut() {
  // Runs on early error returns too. The graph's positions and the map describe the list before
  // the edit, and the flag is worked out afresh so that dropping the last generated column clears
  // it.
  t_.column_dependencies.reset();
  t_.has_virtual_columns = false;
  for (const auto& c : t_.columns) t_.has_virtual_columns = t_.has_virtual_columns || c.is_generated();
  t_.logical_to_physical_map = build_logical_to_physical_map(t_.columns, t_.primary_key_columns, t_.has_rowid);
}

Result<void> prepare_generated_columns(BTreeTable& t) {
  {
    // The inner scope matters: the destructor of `cols` sets the flag that the check below reads,
    // and it empties the graph cache, so a graph built before the closing brace would be lost.
    ColumnsMut cols(t);
    for (auto& col : *cols) {
      auto* v = col.generated_type.as_virtual();
      if (!v) continue;
      // Resolution can stop halfway, so it runs on a copy and a failing rule keeps its old form.
      // Rules of earlier columns have been replaced by then.
      Expr copy = *v->expr;
      QTRY_VOID(resolve_gencol_expr_columns(copy, *cols));
      *v->expr = std::move(copy);
    }
  }
  // What the graph refuses (a self-reference, a cycle) is refused here.
  if (has_generated_columns(t)) QTRY(column_graph(t));
  return {};
}

// ---- UPDATE dependencies --------------------------------------------------------

Result<ColumnMask> columns_affected_by_update(const BTreeTable& t, const ColumnMask& assigned) {
  const GeneratedColGraph* g = has_generated_columns(t) ? QTRY(column_graph(t)) : nullptr;
  ColumnMask out;
  out.has_rowid_sentinel = assigned.has_rowid_sentinel;
  for (size_t c : assigned.bitset) {
    if (!out.set(c)) return Err(out_of_memory());
    // dependents is already transitive, so one union is enough: assigning a in a, b AS (a + 1), c
    // AS (b * 2) gives all three.
    if (g && c < g->dependents.size() && !out.union_with(g->dependents[c])) return Err(out_of_memory());
  }
  return out;
}

Result<ColumnMask> columns_affected_by_update(const BTreeTable& t, size_t column) {
  ColumnMask one;
  if (!one.set(column)) return Err(out_of_memory());
  return columns_affected_by_update(t, one);
}

Result<BitSet> dependencies_of_columns(const BTreeTable& t, std::span<const size_t> columns) {
  const GeneratedColGraph* g = nullptr;
  BitSet out;
  for (size_t c : columns) {
    if (c >= t.columns.size()) continue;
    if (!t.columns[c].is_generated()) {
      if (!out.set(c)) return Err(out_of_memory());
      continue;
    }
    if (!g) g = QTRY(column_graph(t));
    // A generated column reads the rowid through its marker, which is no
    // column position: only stored columns are reported.
    for (size_t d : g->dependencies[c].bitset) {
      // The mask also holds generated columns on the way. For c in a, b AS (a + 1), c AS (b * 2)
      // it is {a, b}; b is left out, and what b reads is in the mask already.
      if (!t.columns[d].is_generated() && !out.set(d)) return Err(out_of_memory());
    }
  }
  return out;
}

}  // namespace quarn_core::schema
