#pragma once
// Struct and union values. A struct is stored like an array of its fields
// (one record, a column per field in declaration order); a union is its tag
// byte (the variant's position) followed by a one-column record holding the
// payload. Missing fields, other variants and non-blob values read as NULL;
// damaged bytes are Corrupt.
#include <cstdint>
#include <span>
#include <string>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// Field `field_index` (from 0) of a struct value.
Result<Value> struct_field(const ValueRef& src, uint64_t field_index);
// The union value of variant `tag` holding `v`.
Result<Value> union_pack(uint8_t tag, const ValueRef& v);
// The variant name of a union value; NULL for a tag outside `names`.
Value union_tag(const ValueRef& src, std::span<const std::string> names);
// The payload when the union holds variant `expected_tag`, else NULL.
Result<Value> union_extract(const ValueRef& src, uint8_t expected_tag);

}  // namespace quarn_core::functions
