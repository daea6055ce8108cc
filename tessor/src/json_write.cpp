/*
 * Turns Json and FieldValue values into compact text by appending to a string the caller owns. The
 * write_json overloads switch on the kind of value; arrays recurse directly, while objects go
 * through write_members, which calls write_json again for each member. The overloads that return a
 * string wrap the appending ones. Strings and floats take the same helper calls in both overloads,
 * so a value has one spelling whichever type holds it.
 */
#include "tessor/src/json_write.h"

#include "orrindb-text/json_string.h"
#include "orrindb-text/number_text.h"

namespace tessor {

// Makes the same call as the float cases of write_json; the two must change together or one float
// would have two spellings.
std::string format_json_float(double d) {
  std::string out;
  orrindb_text::append_json_number(out, d, orrindb_text::ExponentSign::NegativeOnly);
  return out;
}

std::string format_plain_float(double d) { return orrindb_text::plain_decimal(d); }

// Member keys and string values both pass through here, so they are escaped alike.
void write_json_string(std::string& out, std::string_view text) {
  orrindb_text::append_json_string(out, text, orrindb_text::IllFormed::Replace);
}

void write_json(std::string& out, const Json& value) {
  using T = Json::value_t;
  switch (value.type()) {
    case T::null:
    // A discarded value is written as null, matching how convert reads it.
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case T::number_float:
      orrindb_text::append_json_number(out, value.get<double>(), orrindb_text::ExponentSign::NegativeOnly);
      return;
    case T::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    // Bytes are written as an array of decimal numbers, the shape convert gives them: the bytes 1
    // and 255 become [1,255].
    case T::binary: {
      out.push_back('[');
      bool first = true;
      for (uint8_t b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
    case T::array: {
      out.push_back('[');
      // The comma goes before every item but the first, so an empty array is "[]" with no special
      // case.
      bool first = true;
      for (const Json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object:
      // Borrows the object's own map instead of copying it; its iteration order is the order of
      // the output.
      write_json_object(out, value.get_ref<const JsonMap&>());
      return;
  }
}

void write_json(std::string& out, const FieldValue& value) {
  switch (value.kind()) {
    case FieldValue::Kind::Null: out += "null"; return;
    case FieldValue::Kind::Boolean: out += value.get<bool>() ? "true" : "false"; return;
    case FieldValue::Kind::Integer: out += std::to_string(value.get<int64_t>()); return;
    case FieldValue::Kind::Unsigned: out += std::to_string(value.get<uint64_t>()); return;
    case FieldValue::Kind::Float:
      orrindb_text::append_json_number(out, value.get<double>(), orrindb_text::ExponentSign::NegativeOnly);
      return;
    case FieldValue::Kind::String: write_json_string(out, value.text()); return;
    // A composite is handed to the Json overload, so nested data follows the same rules as a plain
    // Json value.
    case FieldValue::Kind::Composite: write_json(out, *value.composite_json()); return;
  }
}

std::string write_json(const FieldValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

namespace {

// Shared by both map types: the type of item selects the write_json overload. Members are written
// in the order the map iterates, with no sorting here, and an empty map gives "{}".
template <class Members>
void write_members(std::string& out, const Members& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : members) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, key);
    out.push_back(':');
    write_json(out, item);
  }
  out.push_back('}');
}

}  // namespace

void write_json_object(std::string& out, const JsonMap& members) { write_members(out, members); }
void write_json_object(std::string& out, const FieldMap& members) { write_members(out, members); }

std::string write_json(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace tessor
