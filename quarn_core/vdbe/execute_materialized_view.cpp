// PopulateMaterializedViews: fills the materialized views a CREATE
// MATERIALIZED VIEW just made, each through the write cursor the program
// opened on its table. The view is found in the connection's catalog, where
// the ParseSchema before this instruction put it.
//
// Population runs the view's query as a nested statement and may wait for
// I/O any number of times: the view in progress and its query stay in the
// active-op slot, and the instruction continues there when it runs again.
// A listed view that is no longer in the catalog is passed over.
#include <fmt/format.h>

#include <mutex>

#include "quarn_core/connection.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/schema.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

struct PopulateViewsProgress final : OpProgress {
  size_t next = 0;  // the pair being filled
  incremental::PopulateProgress view;
};

// Every listed cursor must be an open B-tree cursor before any view is
// filled; a run after a wait checks them all again.
Result<void> check_cursors(ProgramState& s, const insn::PopulateMaterializedViews& i) {
  for (const auto& [name, cursor_id] : i.cursors) {
    if (cursor_id >= s.cursors.size() || !s.cursors[cursor_id]) {
      return Err(TolveError::internal(fmt::format("Cursor {} not found", cursor_id)));
    }
    if (!s.cursors[cursor_id]->btree_if()) {
      return Err(TolveError::internal("Expected BTree cursor for materialized view"));
    }
  }
  return {};
}

// The view of that name in the connection's catalog; none when it is no
// longer there (it is then not filled).
Result<std::shared_ptr<schema::GuardedIncrementalView>> view_named(const Connection& conn, const std::string& name) {
  auto schema = conn.schema();
  auto guarded = schema ? schema->get_materialized_view(name) : nullptr;
  if (!guarded) return guarded;
  std::lock_guard g(guarded->mu);
  if (!guarded->view) return Err(TolveError::internal(fmt::format("materialized view {} has no incremental view", name)));
  return guarded;
}

Result<InsnStep> populate(const Program& p, ProgramState& s, const insn::PopulateMaterializedViews& i) {
  QTRY_VOID(check_cursors(s, i));
  auto* st = QTRY(s.active_op_state.get<PopulateViewsProgress>(ActiveOpKind::PopulateMaterializedViews));
  while (st->next < i.cursors.size()) {
    const auto& [name, cursor_id] = i.cursors[st->next];
    auto guarded = QTRY(view_named(*p.connection, name));
    if (guarded) {
      // Filling writes the view's circuit state: one writer at a time.
      std::lock_guard g(guarded->mu);
      auto& view = guarded->view;
      if (cursor_id >= s.cursors.size() || !s.cursors[cursor_id]) {
        return Err(TolveError::internal(fmt::format("Cursor {} not found for population", cursor_id)));
      }
      storage::BTreeCursor* cursor = s.cursors[cursor_id]->btree_if();
      if (!cursor) return Err(TolveError::internal("Expected BTree cursor for materialized view population"));
      auto step = QTRY(view->populate_from_table(p.connection, *cursor, st->view));
      if (step.is_io()) return InsnStep::io(s, std::move(step.completions().single));
    }
    ++st->next;
    st->view.release();
    st->view.rowid = 0;
  }
  s.active_op_state.clear();
  return advance(s);
}

Result<InsnStep> op_populate_materialized_views(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::PopulateMaterializedViews>(in));
  auto r = populate(p, s, *i);
  // A failure starts over on the next execution.
  if (!r && s.active_op_state.holds(ActiveOpKind::PopulateMaterializedViews)) s.active_op_state.clear();
  return r;
}

}  // namespace

void register_materialized_view_handlers(HandlerTable& t) {
  t.set<insn::PopulateMaterializedViews>(op_populate_materialized_views);
}

}  // namespace quarn_core::vdbe
