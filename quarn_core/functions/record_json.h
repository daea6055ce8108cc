#pragma once
// Row images as JSON: a table's column names as a JSON array, and a record
// in the SQLite record format (a before or after image of change capture)
// as a JSON object keyed by such names. The record is outside input: a
// damaged one is an error, never a read past its end.
#include <span>
#include <string>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// table_columns_json_array once the table's columns are known: their names
// in declaration order as JSON text.
Result<Value> columns_json_array(std::span<const std::string> names);

// bin_record_json_object(columns, record): NULL for a NULL record; the first
// `columns` values of the record under those names; serial types past them
// are not read.
Result<Value> bin_record_json_object(ValueRef columns, ValueRef record);

}  // namespace quarn_core::functions
