#pragma once
// A plain view as the catalog holds it, and a trigger.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/column.h"
#include "quarn_parser/src/ast/select.h"
#include "quarn_parser/src/ast/stmt.h"

namespace quarn_core::schema {

struct View {
  std::string name;
  std::string sql;
  quarn_parser::ast::Select select;
  std::vector<Column> columns;
  size_t counter = 0;  // starts at 0 in every new or copied view
  View() = default;
  View(const View& o) : name(o.name), sql(o.sql), select(o.select), columns(o.columns) {}
  View& operator=(const View&) = delete;
};

struct Trigger {
  std::string name;
  std::string sql;
  std::string table_name;
  std::optional<quarn_parser::ast::TriggerTime> time;
  quarn_parser::ast::TriggerEvent event;
  bool for_each_row = false;
  std::optional<quarn_parser::ast::Box<quarn_parser::ast::Expr>> when_clause;
  std::vector<quarn_parser::ast::TriggerCmd> commands;
  bool temporary = false;
  std::optional<size_t> target_database_id;  // set for a trigger bound to a table of another database
};

}  // namespace quarn_core::schema
