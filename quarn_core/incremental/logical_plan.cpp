#include "quarn_core/incremental/logical_plan.h"

#include <fmt/format.h>

#include "quarn_common/debug_quote.h"

namespace quarn_core::incremental {

using quarn_common::debug_quote;

const char* debug(JoinType t) {
  static constexpr const char* kNames[] = {"Inner", "Left", "Right", "Full", "Cross"};
  return kNames[static_cast<size_t>(t)];
}

const SchemaRef& LogicalPlan::schema() const {
  static const SchemaRef kEmpty = LogicalSchema{};
  return std::visit(
      [](const auto& x) -> const SchemaRef& {
        using T = std::decay_t<decltype(x)>;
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

std::string debug_plan(const PlanRef& p) { return p ? p->debug() : "None"; }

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

std::string debug_exprs(const std::vector<LogicalExpr>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].debug();
  return out + "]";
}

std::string display_exprs(const std::vector<LogicalExpr>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].display();
  return out + "]";
}

std::string opt_count(const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : std::string("none"); }

std::string sort_display(const SortExpr& s) {
  return s.expr.display() + (s.asc ? " ASC" : " DESC") + (s.nulls_first ? " NULLS FIRST" : "");
}

void display_into(const LogicalPlan& plan, size_t depth, std::string& out);

void child(const PlanRef& p, size_t depth, std::string& out) {
  if (p) display_into(*p, depth, out);
  else out += std::string(depth * 2, ' ') + "None\n";
}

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
            std::string row = display_exprs(x.rows[i]);
            out += (i ? ", (" : "(") + row.substr(1, row.size() - 2) + ")";
          }
          out += "] -> " + schema_text(x.schema) + "\n";
        } else if constexpr (std::is_same_v<T, P::WithCTE>) {
          out += "\n";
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
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Projection>) {
          return fmt::format("Projection {{ input: {}, exprs: {}, schema: {} }}", debug_plan(x.input),
                             debug_exprs(x.exprs), debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Filter>) {
          return fmt::format("Filter {{ input: {}, predicate: {} }}", debug_plan(x.input), x.predicate.debug());
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          return fmt::format("Aggregate {{ input: {}, group_expr: {}, aggr_expr: {}, schema: {} }}",
                             debug_plan(x.input), debug_exprs(x.group_expr), debug_exprs(x.aggr_expr),
                             debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Join>) {
          std::string on = "[";
          for (size_t i = 0; i < x.on.size(); ++i) {
            on += fmt::format("{}({}, {})", i ? ", " : "", x.on[i].first.debug(), x.on[i].second.debug());
          }
          return fmt::format("Join {{ left: {}, right: {}, join_type: {}, on: {}], filter: {}, schema: {} }}",
                             debug_plan(x.left), debug_plan(x.right), incremental::debug(x.join_type), on,
                             x.filter ? "Some(" + x.filter->debug() + ")" : "None", debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Sort>) {
          std::string exprs = "[";
          for (size_t i = 0; i < x.exprs.size(); ++i) {
            exprs += fmt::format("{}SortExpr {{ expr: {}, asc: {}, nulls_first: {} }}", i ? ", " : "",
                                 x.exprs[i].expr.debug(), x.exprs[i].asc, x.exprs[i].nulls_first);
          }
          return fmt::format("Sort {{ input: {}, exprs: {}] }}", debug_plan(x.input), exprs);
        } else if constexpr (std::is_same_v<T, Limit>) {
          auto opt = [](const std::optional<uint64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; };
          return fmt::format("Limit {{ input: {}, skip: {}, fetch: {} }}", debug_plan(x.input), opt(x.skip),
                             opt(x.fetch));
        } else if constexpr (std::is_same_v<T, TableScan>) {
          std::string projection = "None";
          if (x.projection) projection = fmt::format("Some([{}])", fmt::join(*x.projection, ", "));
          return fmt::format("TableScan {{ table_name: {}, alias: {}, schema: {}, projection: {} }}",
                             debug_quote(x.table_name), x.alias ? "Some(" + debug_quote(*x.alias) + ")" : "None",
                             debug_schema(x.schema), projection);
        } else if constexpr (std::is_same_v<T, Union>) {
          std::string inputs = "[";
          for (size_t i = 0; i < x.inputs.size(); ++i) inputs += (i ? ", " : "") + debug_plan(x.inputs[i]);
          return fmt::format("Union {{ inputs: {}], all: {}, schema: {} }}", inputs, x.all, debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Distinct>) {
          return fmt::format("Distinct {{ input: {} }}", debug_plan(x.input));
        } else if constexpr (std::is_same_v<T, EmptyRelation>) {
          return fmt::format("EmptyRelation {{ produce_one_row: {}, schema: {} }}", x.produce_one_row,
                             debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, Values>) {
          std::string rows = "[";
          for (size_t i = 0; i < x.rows.size(); ++i) rows += (i ? ", " : "") + debug_exprs(x.rows[i]);
          return fmt::format("Values {{ rows: {}], schema: {} }}", rows, debug_schema(x.schema));
        } else if constexpr (std::is_same_v<T, WithCTE>) {
          std::string ctes = "{";
          bool first = true;
          for (const auto& [name, cte] : x.ctes) {
            ctes += (first ? "" : ", ") + debug_quote(name) + ": " + debug_plan(cte);
            first = false;
          }
          return fmt::format("WithCTE {{ ctes: {}}}, body: {} }}", ctes, debug_plan(x.body));
        } else {
          static_assert(std::is_same_v<T, CTERef>);
          return fmt::format("CTERef {{ name: {}, schema: {} }}", debug_quote(x.name), debug_schema(x.schema));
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
