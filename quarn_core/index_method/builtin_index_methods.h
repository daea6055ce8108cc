#pragma once
// The index methods every database has: registered by name in the
// database-wide symbol table when the database is opened.
#include "quarn_core/ext/symbol_table.h"

namespace quarn_core::index_method {

// Adds "backing_btree" and "fts" to `syms`.
void register_builtin_index_methods(ext::SymbolTable& syms);

}  // namespace quarn_core::index_method
