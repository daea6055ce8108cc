// Builds the logical plan of every SELECT and CREATE MATERIALIZED VIEW in
// arbitrary SQL text (a view's stored text is read back from the file):
// every query must give a plan or an error value, never a crash. A plan
// must equal its copy and a second build of the same query, with the same
// debug text.
//
// Build as the other targets (see parser_fuzz.cpp); seeds in
// fuzz/seeds/fuzz_view_plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "quarn_core/btree_table.h"
#include "quarn_core/create_table.h"
#include "quarn_core/incremental/logical_plan_builder.h"
#include "quarn_core/schema.h"
#include "quarn_parser/src/ast/stmt.h"
#include "quarn_parser/src/parser.h"

namespace {

const quarn_core::schema::Schema& catalog() {
  static const quarn_core::schema::Schema* schema = [] {
    auto s = quarn_core::schema::Schema::with_options(false);
    if (!s) std::abort();
    auto* out = new quarn_core::schema::Schema(std::move(*s));
    int64_t root = 2;
    for (const char* sql : {"CREATE TABLE t(a INTEGER, b TEXT)", "CREATE TABLE u(a INTEGER, c REAL)",
                            "CREATE TABLE v(d BLOB, e)"}) {
      quarn_parser::parser::Parser p(sql);
      auto cmd = p.next_cmd();
      if (!cmd || !*cmd) std::abort();
      const auto* ct = (*cmd)->stmt.as<quarn_parser::ast::Stmt::CreateTable>();
      if (!ct) std::abort();
      auto table = quarn_core::schema::create_table(ct->tbl_name.name.value, ct->body, root++);
      if (!table || !out->add_btree_table(std::make_shared<quarn_core::schema::BTreeTable>(std::move(*table))))
        std::abort();
    }
    return out;
  }();
  return *schema;
}

void build(const quarn_parser::ast::Select& select) {
  quarn_core::incremental::LogicalPlanBuilder builder(catalog());
  auto plan = builder.build_select(select);
  if (!builder.ctes().empty()) __builtin_trap();  // names leave scope with the statement
  if (!plan) {
    (void)plan.error().to_string();
    return;
  }
  const quarn_core::incremental::LogicalPlan copy = **plan;
  auto again = builder.build_select(select);
  if (!again || !(copy == **plan) || !(**again == **plan)) __builtin_trap();
  if ((*again)->debug() != (*plan)->debug()) __builtin_trap();
  (void)(*plan)->display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  quarn_parser::parser::Parser p(sql);
  for (int i = 0; i < 100; ++i) {
    auto cmd = p.next_cmd();
    if (!cmd || !*cmd) break;
    const auto& stmt = (*cmd)->stmt;
    if (const auto* s = stmt.as<quarn_parser::ast::Select>()) build(*s);
    if (const auto* mv = stmt.as<quarn_parser::ast::Stmt::CreateMaterializedView>()) build(mv->select);
  }
  return 0;
}
