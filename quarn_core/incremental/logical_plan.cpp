/*
 * Answers which columns a plan node produces and renders a plan as text in two forms. The one-line
 * form passes a single string down the tree, and plans and expressions append to it in turn; the
 * indented form walks the same tree with a depth that sets the margin. Both renderers choose by
 * node variant through a compile-time chain of type tests ending in a static_assert, so a variant
 * added to Kind needs a branch in each before the code compiles. A null child or schema has its
 * own text in both forms.
 */
#include "quarn_core/incremental/logical_plan.h"

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"

namespace quarn_core::incremental {

using quarn_common::debug_quote;

// The name is picked by the enumerator's numeric value, so kNames must keep the order in which
// JoinType declares them: Full is 3 and gives "Full". A new enumerator needs a name here too, as
// the index is not checked.
const char* debug(JoinType t) {
  static constexpr const char* kNames[] = {"Inner", "Left", "Right", "Full", "Cross"};
  return kNames[static_cast<size_t>(t)];
}

// The result refers into the tree, or to the static empty schema, so it is good only while the
// node that owns the schema lives.
const SchemaRef& LogicalPlan::schema() const {
  // Static because the function returns a reference: a local would be gone before the caller reads
  // it. It takes the place of a null input, body or schema, so callers can dereference the result
  // without a test.
  static const SchemaRef kEmpty = LogicalSchema{};
  return std::visit(
      [](const auto& x) -> const SchemaRef& {
        using T = std::decay_t<decltype(x)>;
        // These variants affect rows but not columns, so the question passes down to the input.
        // For a Limit over a Sort over a Projection it goes down two steps and ends at the
        // Projection's own schema.
        if constexpr (std::is_same_v<T, Filter> || std::is_same_v<T, Sort> || std::is_same_v<T, Limit> ||
                      std::is_same_v<T, Distinct>) {
          return x.input ? x.input->schema() : kEmpty;
        } else if constexpr (std::is_same_v<T, WithCTE>) {
          return x.body ? x.body->schema() : kEmpty;
        } else {
          return x.schema ? x.schema : kEmpty;
        }
      },
      v);
}

namespace {

// Affinity and collation, which ColumnInfo also carries, are left out, so two schemas that differ
// only in those give the same text.
std::string debug_schema(const SchemaRef& s) {
  if (!s) return "None";
  std::string out = "LogicalSchema { columns: [";
  for (size_t i = 0; i < s->columns.size(); ++i) {
    const ColumnInfo& c = s->columns[i];
    auto opt = [](const std::optional<std::string>& t) { return t ? "Some(" + debug_quote(*t) + ")" : "None"; };
    out += fmt::format("{}ColumnInfo {{ name: {}, ty: {}, database: {}, table: {}, table_alias: {} }}",
                       i ? ", " : "", debug_quote(c.name), schema::debug(c.ty), opt(c.database), opt(c.table),
                       opt(c.table_alias));
  }
  return out + "] }";
}

// The outer brackets are part of the result, and the Values branch of display_into relies on there
// being exactly one character of them at each end.
std::string display_exprs(const std::vector<LogicalExpr>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].display();
  return out + "]";
}

std::string opt_count(const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : std::string("none"); }

std::string sort_display(const SortExpr& s) {
  return s.expr.display() + (s.asc ? " ASC" : " DESC") + (s.nulls_first ? " NULLS FIRST" : "");
}

// Declared ahead because child and display_into call each other.
void display_into(const LogicalPlan& plan, size_t depth, std::string& out);

// A null child still takes a line at its own depth, so the tree keeps its shape.
void child(const PlanRef& p, size_t depth, std::string& out) {
  if (p) display_into(*p, depth, out);
  else out += std::string(depth * 2, ' ') + "None\n";
}

// A node writes its margin (two spaces a level, so four at depth 2), its name, its fields and a
// newline, and only then its children. A branch must therefore end its own line before it calls
// child, or the first child would run on behind it.
void display_into(const LogicalPlan& plan, size_t depth, std::string& out) {
  using P = LogicalPlan;
  out += std::string(depth * 2, ' ');
  out += plan.name();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto schema_text = [](const SchemaRef& s) { return s ? s->display() : std::string("[]"); };
        if constexpr (std::is_same_v<T, P::Projection>) {
          out += " " + display_exprs(x.exprs) + " -> " + schema_text(x.schema) + "\n";
          child(x.input, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::Filter>) {
          out += " " + x.predicate.display() + "\n";
          child(x.input, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::Aggregate>) {
          out += " group=" + display_exprs(x.group_expr) + " aggr=" + display_exprs(x.aggr_expr) + " -> " +
                 schema_text(x.schema) + "\n";
          child(x.input, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::Join>) {
          out += fmt::format(" {} on=[", debug(x.join_type));
          for (size_t i = 0; i < x.on.size(); ++i) {
            out += fmt::format("{}({}, {})", i ? ", " : "", x.on[i].first.display(), x.on[i].second.display());
          }
          out += "]";
          // Shown only when there is a filter, whereas the debug form prints None for a missing
          // one.
          if (x.filter) out += " filter=" + x.filter->display();
          out += "\n";
          child(x.left, depth + 1, out);
          child(x.right, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::Sort>) {
          out += " [";
          for (size_t i = 0; i < x.exprs.size(); ++i) out += (i ? ", " : "") + sort_display(x.exprs[i]);
          out += "]\n";
          child(x.input, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::Limit>) {
          out += " skip=" + opt_count(x.skip) + " fetch=" + opt_count(x.fetch) + "\n";
          child(x.input, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::TableScan>) {
          out += " " + x.table_name + (x.alias ? " as " + *x.alias : "") + " -> " + schema_text(x.schema) + "\n";
        } else if constexpr (std::is_same_v<T, P::Union>) {
          out += std::string(x.all ? " all" : "") + " -> " + schema_text(x.schema) + "\n";
          for (const auto& in : x.inputs) child(in, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::Distinct>) {
          out += "\n";
          child(x.input, depth + 1, out);
        } else if constexpr (std::is_same_v<T, P::EmptyRelation>) {
          out += std::string(x.produce_one_row ? " one row" : " no rows") + " -> " + schema_text(x.schema) + "\n";
        } else if constexpr (std::is_same_v<T, P::Values>) {
          out += " [";
          for (size_t i = 0; i < x.rows.size(); ++i) {
            // For [a, b], dropping the first and last characters leaves a, b to go between
            // parentheses. An empty row gives [], of size 2, so substr takes zero characters and
            // the row shows as ().
            std::string row = display_exprs(x.rows[i]);
            out += (i ? ", (" : "(") + row.substr(1, row.size() - 2) + ")";
          }
          out += "] -> " + schema_text(x.schema) + "\n";
        } else if constexpr (std::is_same_v<T, P::WithCTE>) {
          out += "\n";
          // The map yields expressions in name order, not in the order of the WITH clause. Under a
          // WithCTE at depth 0 a label is indented by two spaces and its plan by four, while the
          // body sits at two, level with the labels.
          for (const auto& [name, cte] : x.ctes) {
            out += std::string((depth + 1) * 2, ' ') + "cte " + name + ":\n";
            child(cte, depth + 2, out);
          }
          child(x.body, depth + 1, out);
        } else {
          static_assert(std::is_same_v<T, P::CTERef>);
          out += " " + x.name + " -> " + schema_text(x.schema) + "\n";
        }
      },
      plan.v);
}

}  // namespace

std::string LogicalPlan::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

// Appending to the caller's string means a deep node's text is not copied again at each level
// above it. Schema text is the exception: debug_schema builds a string of its own, which is then
// appended.
void LogicalPlan::append_debug(std::string& out) const {
  auto plan = [&](const PlanRef& p) {
    if (p) p->append_debug(out);
    else out += "None";
  };
  auto exprs = [&](const std::vector<LogicalExpr>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      list[i].append_debug(out);
    }
    out += ']';
  };
  // A count of zero prints as Some(0), which keeps it apart from an absent count.
  auto some_count = [](const std::optional<uint64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Projection>) {
          out += "Projection { input: ";
          plan(x.input);
          out += ", exprs: ";
          exprs(x.exprs);
          out += ", schema: " + debug_schema(x.schema) + " }";
        } else if constexpr (std::is_same_v<T, Filter>) {
          out += "Filter { input: ";
          plan(x.input);
          out += ", predicate: ";
          x.predicate.append_debug(out);
          out += " }";
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          out += "Aggregate { input: ";
          plan(x.input);
          out += ", group_expr: ";
          exprs(x.group_expr);
          out += ", aggr_expr: ";
          exprs(x.aggr_expr);
          out += ", schema: " + debug_schema(x.schema) + " }";
        } else if constexpr (std::is_same_v<T, Join>) {
          out += "Join { left: ";
          plan(x.left);
          out += ", right: ";
          plan(x.right);
          // Qualified because inside a member function a plain debug would find
          // LogicalPlan::debug, which takes no argument and hides the free function for join
          // types.
          out += std::string(", join_type: ") + incremental::debug(x.join_type) + ", on: [";
          for (size_t i = 0; i < x.on.size(); ++i) {
            out += i ? ", (" : "(";
            x.on[i].first.append_debug(out);
            out += ", ";
            x.on[i].second.append_debug(out);
            out += ')';
          }
          out += "], filter: ";
          if (x.filter) {
            out += "Some(";
            x.filter->append_debug(out);
            out += ')';
          } else {
            out += "None";
          }
          out += ", schema: " + debug_schema(x.schema) + " }";
        } else if constexpr (std::is_same_v<T, Sort>) {
          out += "Sort { input: ";
          plan(x.input);
          out += ", exprs: [";
          for (size_t i = 0; i < x.exprs.size(); ++i) {
            out += i ? ", SortExpr { expr: " : "SortExpr { expr: ";
            x.exprs[i].expr.append_debug(out);
            // In a format string a doubled brace stands for one brace; the branches that append
            // plain strings write it once.
            out += fmt::format(", asc: {}, nulls_first: {} }}", x.exprs[i].asc, x.exprs[i].nulls_first);
          }
          out += "] }";
        } else if constexpr (std::is_same_v<T, Limit>) {
          out += "Limit { input: ";
          plan(x.input);
          out += ", skip: " + some_count(x.skip) + ", fetch: " + some_count(x.fetch) + " }";
        } else if constexpr (std::is_same_v<T, TableScan>) {
          // A projection that is set but empty prints as Some([]), so it can be told from one that
          // is not set.
          std::string projection = "None";
          if (x.projection) projection = fmt::format("Some([{}])", fmt::join(*x.projection, ", "));
          out += fmt::format("TableScan {{ table_name: {}, alias: {}, schema: {}, projection: {} }}",
                             debug_quote(x.table_name), x.alias ? "Some(" + debug_quote(*x.alias) + ")" : "None",
                             debug_schema(x.schema), projection);
        } else if constexpr (std::is_same_v<T, Union>) {
          out += "Union { inputs: [";
          for (size_t i = 0; i < x.inputs.size(); ++i) {
            if (i) out += ", ";
            plan(x.inputs[i]);
          }
          out += fmt::format("], all: {}, schema: {} }}", x.all, debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Distinct>) {
          out += "Distinct { input: ";
          plan(x.input);
          out += " }";
        } else if constexpr (std::is_same_v<T, EmptyRelation>) {
          out += fmt::format("EmptyRelation {{ produce_one_row: {}, schema: {} }}", x.produce_one_row,
                             debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Values>) {
          out += "Values { rows: [";
          for (size_t i = 0; i < x.rows.size(); ++i) {
            if (i) out += ", ";
            exprs(x.rows[i]);
          }
          out += "], schema: " + debug_schema(x.schema) + " }";
        } else if constexpr (std::is_same_v<T, WithCTE>) {
          out += "WithCTE { ctes: {";
          bool first = true;
          for (const auto& [name, cte] : x.ctes) {
            out += (first ? "" : ", ") + debug_quote(name) + ": ";
            plan(cte);
            first = false;
          }
          out += "}, body: ";
          plan(x.body);
          out += " }";
        } else {
          static_assert(std::is_same_v<T, CTERef>);
          out += "CTERef { name: " + debug_quote(x.name) + ", schema: " + debug_schema(x.schema) + " }";
        }
      },
      v);
}

std::string LogicalPlan::display() const {
  std::string out;
  display_into(*this, 0, out);
  return out;
}

}  // namespace quarn_core::incremental
