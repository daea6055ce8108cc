/*
 * Serves the catalog's type definitions as rows of two texts. A scan starts with filter, which
 * copies names and SQL into rows_; next then only moves index_, and column reads the copies, so a
 * catalog change during a scan does not show until filter runs again.
 */
#include "quarn_core/quarn_types_vtab.h"

#include <algorithm>

#include "quarn_common/ascii_case.h"
#include "quarn_core/connection.h"
#include "quarn_core/schema.h"
#include "quarn_core/type_def.h"
#include "quarn_core/virtual_table.h"
#include "quarn_parser/src/ast/schema_def.h"

namespace quarn_core {

namespace {

using quarn_common::ascii_lower;

// The name, and its parameters in parentheses when it declares any.
std::string display_name(const schema::TypeDef& def) {
  std::string out = def.name;
  const auto* custom = def.as_custom();
  // A custom type with parameters `p integer` and `s` gives "name(p integer, s)"; a type that is
  // not custom keeps its bare name.
  if (!custom || custom->params.empty()) return out;
  out += '(';
  for (size_t i = 0; i < custom->params.size(); ++i) {
    if (i) out += ", ";
    out += custom->params[i].name;
    if (custom->params[i].ty) out += " " + *custom->params[i].ty;
  }
  return out + ')';
}

}  // namespace

bool QuarnTypesTable::is(const VirtualTable& t) {
  return t.kind == VirtualTable::Kind::Internal && t.name == kName &&
         std::holds_alternative<std::monostate>(t.implementation);
}

VirtualIndexInfo QuarnTypesTable::best_index(std::span<const VirtualConstraint> constraints) {
  VirtualIndexInfo info;
  info.estimated_cost = 10.0;
  info.estimated_rows = 20;
  // One default usage per constraint keeps the answer parallel to the input.
  info.usages.assign(constraints.size(), VirtualConstraintUsage{});
  return info;
}

bool QuarnTypesCursor::filter() {
  // Cleared before the catalog check, so a failed restart leaves no old rows behind.
  rows_.clear();
  index_ = 0;
  std::shared_ptr<schema::Schema> catalog = conn_ ? conn_->schema() : nullptr;
  if (!catalog) return false;
  // Aliases are filed under other keys than their definition's name.
  std::vector<std::pair<std::string, std::shared_ptr<const schema::TypeDef>>> kept;
  // A definition named Money is kept under "money", while a second key "cash" for it is skipped.
  for (const auto& [key, def] : catalog->type_defs)
    if (def && key == ascii_lower(def->name)) kept.emplace_back(key, def);
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  rows_.reserve(kept.size());
  for (const auto& [key, def] : kept) rows_.emplace_back(display_name(*def), def->sql);
  return !rows_.empty();
}

bool QuarnTypesCursor::next() {
  ++index_;
  return index_ < rows_.size();
}

Value QuarnTypesCursor::column(size_t i) const {
  // Also covers a cursor not yet filtered, whose rows_ is empty.
  if (index_ >= rows_.size() || i > 1) return Value::null();
  return Value::text(i == 0 ? rows_[index_].first : rows_[index_].second);
}

}  // namespace quarn_core
