#pragma once
// Shared copies of symbol tables.
//
// SharedSymbols: the copy of a table that others share. Whoever holds the
// copy sees it stay alive and unchanged; copying the table for every taker
// costs some sixty allocations and five kilobytes. The copy is kept and
// handed out again while the table's maps still carry the stamps they had
// when it was made (five compares: the table is not walked); a table changed
// in any way gets a fresh copy. A database shares its built-ins this way
// with every connection it opens: the engine's own, which every database of
// the process shares as they are, and over them what it registered itself.
//
// ConnectionSymbols: a connection's table, copied on its first change. Until
// the connection registers something of its own it is the very table its
// database shares (one table of built-ins per database instead of one per
// connection and another for each connection's compilations); a
// compilation takes the same table by reference count. A change copies the
// table while anybody else holds it, so that what a compilation resolved
// against stays as it was, and writes in place once the connection holds
// its copy alone.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quarn_core/ext/symbol_table.h"

namespace quarn_core::ext {

class SharedSymbols {
 public:
  // `base` when `over` is empty (nothing copied); else a copy of `base` with
  // every entry of `over` added, replacing those of the same key. The copy is
  // handed out again while `over` and `base` are as they were; entries
  // `over` has dropped live on in it until the next request (or the holder's
  // end). The caller holds `over`'s lock; `base` never changes.
  std::shared_ptr<const SymbolTable> get(const std::shared_ptr<const SymbolTable>& base, const SymbolTable& over);

 private:
  std::mutex mu_;
  std::shared_ptr<const SymbolTable> copy_;
  // The table the copy started from.
  std::shared_ptr<const SymbolTable> base_;
  // The stamps of the table's maps the copy was made from.
  std::array<uint64_t, 5> source_{};
};

// Read and shared under the owner's lock held shared, written under it held
// unique: a taker only gets the table through share(), so a table nobody
// else counts stays the connection's alone while the unique lock is held.
class ConnectionSymbols {
 public:
  // An empty table, shared by every holder that has not started from
  // another.
  ConnectionSymbols();
  // Starts from `shared`, which nobody may change any more.
  void reset(std::shared_ptr<const SymbolTable> shared);

  const SymbolTable& read() const { return *table_; }
  const SymbolTable* operator->() const { return table_.get(); }
  // The table as it is now, kept alive and unchanged for the taker.
  std::shared_ptr<const SymbolTable> share() const { return table_; }
  // The connection's own table, copied first when it was not yet its own
  // or somebody else holds it; throws std::bad_alloc as a copy does.
  SymbolTable& write();

 private:
  std::shared_ptr<const SymbolTable> table_;
  // table_'s object when the connection made it (as a writable table).
  SymbolTable* own_ = nullptr;
};

}  // namespace quarn_core::ext
