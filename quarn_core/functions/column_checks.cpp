#include "quarn_core/functions/column_checks.h"

#include <fmt/format.h>

#include "quarn_core/functions/array_value.h"
#include "quarn_core/functions/column_affinity.h"

namespace quarn_core::functions {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

enum class Checked : uint8_t { Integer, Real, Text, Blob, Any, Unchecked };

Checked checked_type(std::string_view t) {
  if (iequals(t, "INT") || iequals(t, "INTEGER")) return Checked::Integer;
  if (iequals(t, "REAL")) return Checked::Real;
  if (iequals(t, "TEXT")) return Checked::Text;
  if (iequals(t, "BLOB")) return Checked::Blob;
  if (iequals(t, "ANY")) return Checked::Any;
  return Checked::Unchecked;
}

bool kind_matches(const Value& v, Checked c) {
  switch (c) {
    case Checked::Integer: return v.is_integer();
    case Checked::Real: return v.is_float();
    case Checked::Text: return v.is_text();
    case Checked::Blob: return v.is_blob();
    default: return true;
  }
}

}  // namespace

Result<void> array_encode(Value& v, Affinity element_affinity, std::string_view element_type, std::string_view table,
                          std::string_view column) {
  if (v.is_null()) return {};
  auto not_array = [&] {
    return Err(TolveError::constraint(
        fmt::format("cannot store non-array value in {} column {}.{} ({})", element_type, table, column, 19)));
  };
  const Checked checked = checked_type(element_type);
  if (v.is_blob() && checked == Checked::Any) {
    if (!visit_stored_elements(v.as_blob(), [](const ValueRef&) { return false; })) return not_array();
    return {};
  }
  std::optional<std::vector<Value>> elems;
  if (v.is_blob()) {
    auto r = array_values_from_blob(v.as_blob());
    if (r) elems = std::move(*r);
  } else if (v.is_text()) {
    elems = parse_text_array(v.as_text().as_str());
  }
  if (!elems) return not_array();
  if (elems->size() > kMaxArrayColumnElements) {
    return Err(TolveError::constraint(fmt::format("array exceeds maximum element count ({}) for column {}.{} ({})",
                                                  kMaxArrayColumnElements, table, column, 19)));
  }
  for (Value& e : *elems) {
    if (e.is_null()) continue;
    apply_affinity(e, element_affinity);
    if (!kind_matches(e, checked)) {
      return Err(TolveError::constraint(
          fmt::format("cannot store {} value in {} ({})", types::to_string(e.value_type()), element_type, 19)));
    }
  }
  v = QTRY(values_to_record_blob(*elems));
  return {};
}

Result<void> array_decode(Value& v) {
  if (!v.is_blob()) return {};
  v = Value::text(QTRY(format_text_array(v.as_blob())));
  return {};
}

Result<void> strict_type_check(Value& v, const StrictColumn& column, std::string_view table) {
  if (v.is_null()) {
    if (column.rowid_alias || !column.not_null) return {};
    return Err(TolveError::constraint(fmt::format("NOT NULL constraint failed: {}.{} ({})", table, column.name, 19)));
  }
  const Checked checked = checked_type(column.declared_type);
  if (checked == Checked::Any || checked == Checked::Unchecked) return {};
  apply_affinity(v, column.affinity);
  if (kind_matches(v, checked)) return {};
  return Err(TolveError::constraint(fmt::format("cannot store {} value in {} column {}.{} ({})",
                                                types::to_string(v.value_type()), column.declared_type, table, column.name,
                                                19)));
}

}  // namespace quarn_core::functions
