#pragma once
// The copy of a connection's symbol table that its compilations share. A
// compilation resolves against a copy, so that what it found stays alive
// and unchanged while it runs; copying the table for every statement costs
// some sixty allocations. The copy is kept and handed out again while the
// table's maps still carry the stamps they had when it was made (five
// compares: the table is not walked); a table changed in any way gets a
// fresh copy.
#include <array>
#include <cstdint>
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
  // The stamps of the table's maps the copy was made from.
  std::array<uint64_t, 5> source_{};
};

}  // namespace quarn_core::ext
