#pragma once
// The handlers that drive a table or index cursor drive either kind the
// slot may hold: the plain B-tree cursor, or the multi-version cursor that
// stands in for it while the connection has a store transaction on the
// database. Both carry the same operation names and results, so a handler
// body written once (a generic lambda) serves both; the plain kind is
// tested first and inlined, so a database without a store pays one branch
// that was there before (the not-a-B-tree error).
#include <type_traits>

#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

using MvccCursor = mvcc::cursor::MvccLazyCursor;

template <class C>
inline constexpr bool kIsMvcc = std::is_same_v<std::remove_cvref_t<C>, MvccCursor>;

// f(cursor) on the table or index cursor in slot `id` ("Cursor is not a
// btree cursor" for another kind).
template <class F>
[[gnu::always_inline]] inline auto with_table_cursor(ProgramState& s, size_t id, F&& f)
    -> decltype(f(std::declval<storage::BTreeCursor&>())) {
  Cursor* c = QTRY(cursor_slot(s, id));
  if (storage::BTreeCursor* b = c->btree_if()) [[likely]]
    return f(*b);
  if (MvccCursor* m = c->mvcc_if()) return f(*m);
  return Err(not_a_btree_cursor());
}

// The index description of an index cursor of either kind; an internal
// error for a table cursor of the multi-version kind.
inline Result<const IndexInfo*> index_info_of(storage::BTreeCursor& c) { return &c.get_index_info(); }
inline Result<const IndexInfo*> index_info_of(MvccCursor& c) { return c.get_index_info(); }

inline Result<bool> skip_advance_of(storage::BTreeCursor& c) { return c.get_skip_advance(); }
// The merged cursor never skips a step.
inline Result<bool> skip_advance_of(MvccCursor&) { return false; }

}  // namespace quarn_core::vdbe
