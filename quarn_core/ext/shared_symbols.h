#pragma once
// The copy of a connection's symbol table that its compilations share. A
// compilation resolves against a copy, so that what it found stays alive
// and unchanged while it runs; copying the table for every statement costs
// some sixty allocations. The copy is kept and handed out again while it
// still equals the table: the same names in the same order with the same
// entries, checked on every request (a walk of the maps, no allocation).
// A table changed in any way gets a fresh copy.
#include <memory>
#include <mutex>

#include "quarn_core/ext/symbol_table.h"

namespace quarn_core::ext {

class SharedSymbols {
 public:
  // A copy equal to `table`; the caller holds the table's lock (shared is
  // enough). Entries `table` has dropped live on in the kept copy until the
  // next request (or the holder's end).
  std::shared_ptr<const SymbolTable> get(const SymbolTable& table);

 private:
  std::mutex mu_;
  std::shared_ptr<const SymbolTable> copy_;
};

// Whether `a` and `b` hold the same keys mapped to the same entries, in the
// same iteration order (a copy keeps its source's order); false negatives
// only cost a copy.
bool same_entries(const SymbolTable& a, const SymbolTable& b);

}  // namespace quarn_core::ext
