#pragma once
// What the engine knows of each pragma by name alone: its result columns and
// a flag byte saying whether it is offered as a table-valued function
// (pragma_<name>), whether that function takes an argument and whether it
// accepts a schema. The engine's table functions are built from it, each on
// its first use.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_parser/src/ast/pragma_name.h"

namespace quarn_core::pragma {

namespace flags {
inline constexpr uint8_t kResult = 0x10;       // a read that yields rows
inline constexpr uint8_t kTakesArgument = 0x20;  // ... and takes an argument
inline constexpr uint8_t kSchemaOptional = 0x40;
inline constexpr uint8_t kSchemaOnly = 0x80;
}  // namespace flags

struct PragmaRegistryEntry {
  uint8_t flags = 0;
  std::span<const std::string_view> columns;
};

// The registry row of a pragma; none for the four names that are refused
// (full_column_names, short_column_names, legacy_file_format,
// empty_result_callbacks).
std::optional<PragmaRegistryEntry> pragma_for(quarn_parser::ast::PragmaName name);

// A pragma offered as a table: its name, how many of the declared columns are
// its result columns, how many hidden argument columns follow (the argument,
// then the schema) and whether the first of them is the pragma's argument.
struct PragmaVirtualTable {
  std::string pragma_name;
  size_t visible_column_count = 0;
  size_t max_arg_count = 0;
  bool has_pragma_arg = false;

  // The table function of pragma `name`, with its CREATE TABLE
  // declaration: the result columns in double quotes, then "arg HIDDEN" and
  // "schema HIDDEN" where the flags give them; none when the pragma is not
  // offered as a table.
  static std::optional<std::pair<PragmaVirtualTable, std::string>> function(quarn_parser::ast::PragmaName name);
};

}  // namespace quarn_core::pragma
