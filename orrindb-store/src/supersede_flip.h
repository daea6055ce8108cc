#pragma once
// The supersession flip: "new supersedes old", as a bundle records it (the
// new grain names the old one in its content), applied to this memory.
//
// Plain case, the old grain still live here: it becomes superseded by the
// new one as a local supersede would make it (svt the time of the flip),
// and its head is retired, so the current value passes to the newest
// remaining head.
//
// Concurrent case, the old grain already superseded here by another grain:
// the first successor stays where it is and the new grain, when it is live
// and has a whole triple, stands beside it as one more head (an open fork),
// taking the current value only when newer. The new grain's `supersedes`
// then names the old grain, which is how a later replay of the same pair
// knows it was applied.
//
// A pair this memory cannot apply (the old grain absent; in the concurrent
// case the new one absent) changes nothing.
#include "orrindb-core/hash.h"
#include "orrindb-store/src/store_error.h"

namespace orrindb_store {

class OrrinDB;

// The flip's statements, inside the caller's transaction. Whether they
// changed anything.
Result<bool> supersede_flip_rows(OrrinDB& store, const orrindb_core::Hash& old_hash,
                                 const orrindb_core::Hash& new_hash);

}  // namespace orrindb_store
