// The storage and catalog halves of CREATE and DROP: CreateBtree allocates
// the root of a new table or index, Destroy frees a whole B-tree,
// ClearBtree empties one and keeps its root, and DropTable, DropIndex,
// DropView and DropTrigger take the object out of the connection's catalog
// of that database (through Connection::change_schema, which copies a shared
// catalog first, so running statements keep theirs).
//
// Destroy and ClearBtree keep their cursor in the active-op slot while they
// wait: the storage returns I/O only before its first page change, so a
// re-run continues with the same cursor.
#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using K = TolveError::Kind;
using storage::BTreeCursor;
using storage::Pager;

Result<std::shared_ptr<Pager>> pager_of(const Program& p, size_t db, const PagerRef& main) {
  if (db == Connection::kMainDb && main) return main;
  return p.connection->get_pager_from_database_index(db);
}

Result<InsnStep> op_create_btree(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::CreateBtree>(in));
  if (p.connection->is_readonly(i->db)) return Err(TolveError(K::ReadOnly));
  auto pager = QTRY(pager_of(p, i->db, main));
  const uint32_t root = QTRY_STEP_IO(pager->btree_create(storage::CreateBTreeFlags{i->flags}));
  QTRY(s.reg(i->root))->set_integer(root);
  return advance(s);
}

// The cursor Destroy and ClearBtree drive, kept while they wait.
struct TreeCursorProgress final : OpProgress {
  std::unique_ptr<BTreeCursor> cursor;
};

Result<TreeCursorProgress*> tree_cursor(ProgramState& s, ActiveOpKind kind, const std::shared_ptr<Pager>& pager,
                                        int64_t root) {
  auto* progress = QTRY(s.active_op_state.get<TreeCursorProgress>(kind));
  if (!progress->cursor) progress->cursor = QTRY(BTreeCursor::new_(pager, root));
  return progress;
}

Result<InsnStep> op_destroy(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::Destroy>(in));
  // Page 1 holds the header and the schema table: no program frees it.
  if (i->root < 2) return Err(TolveError::internal(fmt::format("cannot destroy the B-tree at page {}", i->root)));
  auto pager = QTRY(pager_of(p, i->db, main));
  auto* progress = QTRY(tree_cursor(s, ActiveOpKind::Destroy, pager, i->root));
  QTRY_STEP_IO(progress->cursor->btree_destroy());
  // Without auto-vacuum no page moves into the freed root's place.
  QTRY(s.reg(i->former_root_reg))->set_integer(0);
  s.active_op_state.clear();
  return advance(s);
}

Result<InsnStep> clear_btree_steps(const Program& p, ProgramState& s, const insn::ClearBtree& i, const PagerRef& main) {
  if (p.connection->uses_mvcc()) return Err(TolveError::internal("ClearBtree is not supported in MVCC mode"));
  auto pager = QTRY(pager_of(p, i.db, main));
  auto* progress = QTRY(tree_cursor(s, ActiveOpKind::ClearBtree, pager, i.root));
  QTRY_STEP_IO(progress->cursor->clear_btree());
  // The program's own cursors on this database forget their positions and
  // pages: the tree under them is gone.
  for (auto& slot : s.cursors) {
    if (!slot) continue;
    if (BTreeCursor* c = slot->btree_if(); c && c->get_pager() == pager) c->invalidate_btree_cache();
  }
  s.active_op_state.clear();
  return advance(s);
}

Result<InsnStep> op_clear_btree(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::ClearBtree>(in));
  auto r = clear_btree_steps(p, s, *i, main);
  // A busy run may be retried with the same cursor; after any other failure
  // the next run starts afresh.
  if (!r && !r.error().is(K::Busy) && !r.error().is(K::BusySnapshot) && s.active_op_state.holds(ActiveOpKind::ClearBtree)) {
    s.active_op_state.clear();
  }
  return r;
}

Result<InsnStep> op_drop_table(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropTable>(in));
  Connection& conn = *p.connection;
  QTRY_VOID(conn.change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.remove_indices_for_table(i->table_name);
    c.remove_triggers_for_table(i->table_name);
    c.remove_table(i->table_name);
    return {};
  }));
  // Temporary triggers may watch a table of another database.
  if (i->db != Connection::kTempDb && conn.has_temp_database()) {
    QTRY_VOID(conn.change_schema(Connection::kTempDb, [&](schema::Schema& c) -> Result<void> {
      c.remove_triggers_for_table_with_db(i->table_name, i->db);
      return {};
    }));
  }
  return advance(s);
}

Result<InsnStep> op_drop_index(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropIndex>(in));
  if (!i->index) return Err(TolveError::internal("DropIndex without an index"));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.remove_index(*i->index);
    return {};
  }));
  return advance(s);
}

Result<InsnStep> op_drop_view(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropView>(in));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    // A view the catalog does not hold is no error: its SQL may not have
    // parsed, and DROP VIEW is how such a view goes.
    (void)c.remove_view(i->view_name);
    std::erase_if(c.unparseable_views,
                  [&](const std::string& n) { return quarn_common::eq_ignore_ascii_case(n, i->view_name); });
    return {};
  }));
  return advance(s);
}

Result<InsnStep> op_drop_trigger(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropTrigger>(in));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    (void)c.remove_trigger(i->trigger_name);
    return {};
  }));
  return advance(s);
}

}  // namespace

void register_schema_change_handlers(HandlerTable& t) {
  t.set<insn::CreateBtree>(op_create_btree);
  t.set<insn::Destroy>(op_destroy);
  t.set<insn::ClearBtree>(op_clear_btree);
  t.set<insn::DropTable>(op_drop_table);
  t.set<insn::DropIndex>(op_drop_index);
  t.set<insn::DropView>(op_drop_view);
  t.set<insn::DropTrigger>(op_drop_trigger);
}

}  // namespace quarn_core::vdbe
