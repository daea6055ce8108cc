/*
 * Fills the symbol table's name-to-method map with one shared instance per method.
 */
#include "quarn_core/index_method/builtin_index_methods.h"

#include "quarn_core/index_method/backing_btree.h"
#include "quarn_core/index_method/fts_index.h"
#include "quarn_core/index_method/vector_sparse_ivf.h"

namespace quarn_core::index_method {

void register_builtin_index_methods(ext::SymbolTable& syms) {
  // Assigning through the subscript replaces whatever the name held, so a repeated call still
  // leaves one entry per name.
  syms.index_methods["toy_vector_sparse_ivf"] = std::make_shared<VectorSparseInvertedIndexMethod>();
  syms.index_methods["backing_btree"] = std::make_shared<BackingBtreeIndexMethod>();
  syms.index_methods["fts"] = std::make_shared<FtsIndexMethod>();
}

}  // namespace quarn_core::index_method
