#pragma once
// The engine's built-in functions, modules and index methods: one table for
// the process, which every database shares as it is (a database's own
// registrations go over it, in a table of its own).
#include <expected>
#include <memory>
#include <string>

#include "quarn_core/ext/symbol_table.h"
#include "quarn_core/schema.h"

namespace quarn_core {

// The table, made on first use and never changed or freed; or why it could
// not be made, which every database open then fails with.
const std::expected<std::shared_ptr<const ext::SymbolTable>, std::string>& engine_builtin_symbols();

// Makes each table-valued function module of `syms` (generate_series) a
// table of `catalog`, as registering the module into the database did: every
// database's catalog holds its own. A module that makes no table is passed
// over.
void add_table_valued_functions(const ext::SymbolTable& syms, schema::Schema& catalog);

}  // namespace quarn_core
