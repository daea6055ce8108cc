#pragma once
// The single textual form of the engine's JSON: compact, object members in
// ascending byte order, strings as UTF-8 with only the escapes JSON needs,
// integers in decimal and floats in their shortest round-trip form (a whole
// float keeps ".0": 40.0 stays 40.0). A float that is not finite is null.
#include <string>

#include "tessor/src/field_map.h"
#include "tessor/src/json_value.h"

namespace tessor {

std::string write_json(const Json& value);
void write_json(std::string& out, const Json& value);
// A record's field value, in the same form as its JSON value.
std::string write_json(const FieldValue& value);
void write_json(std::string& out, const FieldValue& value);
void write_json_object(std::string& out, const JsonMap& members);
void write_json_object(std::string& out, const FieldMap& members);
void write_json_string(std::string& out, std::string_view text);

// The JSON form of a float: "0.75", "40.0", "1e20", "1.5e-7".
std::string format_json_float(double d);
// The shortest plain decimal that reads back to d, without an exponent and
// without a trailing ".0": "0.4", "1", "100000000000000000000".
std::string format_plain_float(double d);

}  // namespace tessor
