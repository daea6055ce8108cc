#pragma once
// A table read through several seeks whose rowids meet in a row set: one
// seek per branch of an OR term (a union), or one per AND-ed term that
// leads a different index or bounds the rowid (an intersection).
namespace quarn_core::translate::access {

struct AccessPlanState;
struct TableInfo;
struct Priced;
struct SeekUsable;

// Each replaces `best` when cheaper.
void consider_union(const AccessPlanState& ap, const TableInfo& info, const SeekUsable& usable, double loops,
                    Priced& best);
void consider_intersection(const TableInfo& info, const SeekUsable& usable, double loops, Priced& best);

}  // namespace quarn_core::translate::access
