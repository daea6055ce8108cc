#pragma once
// The lists a finished statement's plan leaves behind, kept by the thread
// for the next statement it plans: a statement prepared on every call
// allocated its table, result column, WHERE term and loop lists each time
// and freed them at its end. A list is handed back emptied, and only
// where it holds few entries; a plan takes one only into a list that has
// no room yet.
#include <cstddef>
#include <utility>
#include <vector>

#include "quarn_common/thread_slot.h"
#include "quarn_core/translate/plan.h"
#include "quarn_core/translate/translate_ctx.h"

namespace quarn_core::translate {

struct PlanRooms {
  std::vector<JoinedTable> tables;
  std::vector<ResultSetColumn> columns;
  std::vector<WhereTerm> terms;
  std::vector<TableLoop> loops;
};

// The thread's spare lists; null once they are gone at the thread's exit.
inline PlanRooms* plan_rooms() { return quarn_common::thread_slot<PlanRooms>(); }

// `v` takes the room kept in `spare` when it has none of its own.
template <class T>
void take_plan_room(std::vector<T>& v, std::vector<T>& spare) {
  if (v.capacity() == 0 && spare.capacity() != 0) v = std::exchange(spare, {});
}

// `v`, emptied, goes to `spare` when that holds no room.
template <class T>
void keep_plan_room(std::vector<T>& v, std::vector<T>& spare) {
  constexpr size_t kMostKept = 16;
  if (v.capacity() == 0 || v.capacity() > kMostKept || spare.capacity() != 0) return;
  v.clear();
  spare = std::move(v);
}

}  // namespace quarn_core::translate
