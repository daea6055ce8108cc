/*
 * Reads single fields out of a JSON object by kind, without throwing on a mismatch. The typed
 * readers go through find_field and then look at the stored kind before taking a typed pointer, so
 * a missing key and a value of another kind end the same way.
 */
#include "orrindb-cal/src/json_lookup.h"

#include <limits>

#include <fmt/format.h>

#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {

// The result points into `fields` itself, so it must not be used after that object is changed or
// destroyed.
const Json* find_field(const Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  const auto& object = *fields.get_ptr<const Json::object_t*>();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::optional<std::string> string_field(const Json& fields, std::string_view key) {
  const Json* v = find_field(fields, key);
  if (!v || !v->is_string()) return std::nullopt;
  return *v->get_ptr<const Json::string_t*>();
}

std::optional<double> number_field(const Json& fields, std::string_view key) {
  const Json* v = find_field(fields, key);
  if (!v) return std::nullopt;
  // Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
  switch (v->type()) {
    case Json::value_t::number_unsigned: return static_cast<double>(*v->get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_integer: return static_cast<double>(*v->get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_float: return *v->get_ptr<const Json::number_float_t*>();
    default: return std::nullopt;
  }
}

std::optional<int64_t> integer_field(const Json& fields, std::string_view key) {
  const Json* v = find_field(fields, key);
  if (!v) return std::nullopt;
  // The unsigned test must come first, because the library's is_number_integer() is also true for
  // unsigned values. In the other order 2^63 would miss the range check and be read as a negative
  // number.
  if (v->is_number_unsigned()) {
    const uint64_t u = *v->get_ptr<const Json::number_unsigned_t*>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return *v->get_ptr<const Json::number_integer_t*>();
  return std::nullopt;
}

orrindb_core::Result<std::string> required_string_field(const Json& fields, std::string_view key,
                                                        std::string_view type_name) {
  auto text = string_field(fields, key);
  // The blank test covers the empty text too, so absent, wrong kind, "" and "  " all give the same
  // refusal.
  if (!text || is_blank(*text)) return refuse(fmt::format("{} requires non-empty '{}'", type_name, key));
  return std::move(*text);
}

std::vector<std::string> string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& e : value)
    if (e.is_string()) out.push_back(*e.get_ptr<const Json::string_t*>());
  return out;
}

std::vector<std::string> string_list_field(const Json& fields, std::string_view key) {
  const Json* v = find_field(fields, key);
  return v ? string_list(*v) : std::vector<std::string>{};
}

std::optional<uint32_t> low_u32(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<uint32_t>(*value.get_ptr<const Json::number_unsigned_t*>());
  // A value of 0 or more can be stored as signed, for instance when the JSON was built from a C++
  // int, so it is accepted here as well; -1 is absent.
  if (value.is_number_integer()) {
    const int64_t i = *value.get_ptr<const Json::number_integer_t*>();
    if (i >= 0) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace orrindb_cal
