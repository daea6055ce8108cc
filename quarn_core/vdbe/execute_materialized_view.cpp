// PopulateMaterializedViews: fills the materialized views a CREATE
// MATERIALIZED VIEW just made, each through the write cursor the program
// opened on its table. The view is found in the connection's catalog, where
// the ParseSchema before this instruction put it.
//
// Population runs the view's query as a nested statement and may wait for
// I/O any number of times: the view in progress and its query stay in the
// active-op slot, and the instruction continues there when it runs again.
#include <fmt/format.h>

#include <mutex>

#include "quarn_core/connection.h"
#include "quarn_core/incremental_view.h"
#include "quarn_core/schema.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

struct PopulateViewsProgress final : OpProgress {
  size_t next = 0;  // the pair being filled
  incremental::PopulateProgress view;
};

Result<InsnStep> op_populate_materialized_views(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::PopulateMaterializedViews>(in));
  auto* st = QTRY(s.active_op_state.get<PopulateViewsProgress>(ActiveOpKind::PopulateMaterializedViews));
  auto fail = [&](TolveError e) -> Result<InsnStep> {
    s.active_op_state.clear();
    return Err(std::move(e));
  };
  while (st->next < i->cursors.size()) {
    const auto& [name, cursor_id] = i->cursors[st->next];
    if (cursor_id >= s.cursors.size() || !s.cursors[cursor_id]) {
      return fail(TolveError::internal(fmt::format("Cursor {} not found for population", cursor_id)));
    }
    storage::BTreeCursor* cursor = s.cursors[cursor_id]->btree_if();
    if (!cursor) return fail(TolveError::internal("Expected BTree cursor for materialized view population"));
    auto schema = p.connection->schema();
    auto guarded = schema ? schema->get_materialized_view(name) : nullptr;
    if (!guarded) return fail(TolveError::internal(fmt::format("materialized view {} is not in the catalog", name)));
    std::shared_ptr<incremental::IncrementalView> view;
    {
      std::lock_guard g(guarded->mu);
      view = guarded->view;
    }
    if (!view) return fail(TolveError::internal(fmt::format("materialized view {} has no incremental view", name)));
    auto step = view->populate_from_table(p.connection, *cursor, st->view);
    if (!step) return fail(std::move(step).error());
    if (step->is_io()) return InsnStep::io(s, std::move(step->completions().single));
    ++st->next;
    st->view.release();
    st->view.rowid = 0;
  }
  s.active_op_state.clear();
  return advance(s);
}

}  // namespace

void register_materialized_view_handlers(HandlerTable& t) {
  t.set<insn::PopulateMaterializedViews>(op_populate_materialized_views);
}

}  // namespace quarn_core::vdbe
