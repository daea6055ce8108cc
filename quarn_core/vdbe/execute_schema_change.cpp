// The storage and catalog halves of CREATE and DROP: CreateBtree allocates
// the root of a new table or index, Destroy frees a whole B-tree,
// ClearBtree empties one and keeps its root, and DropTable, DropIndex,
// DropView and DropTrigger take the object out of the connection's catalog
// of that database (through Connection::change_schema, which copies a shared
// catalog first, so running statements keep theirs); RenameTable and
// AddColumn bring it in line with what ALTER TABLE wrote.
//
// Destroy and ClearBtree keep their cursor in the active-op slot while they
// wait: the storage returns I/O only before its first page change, so a
// re-run continues with the same cursor.
#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/generated_columns.h"
#include "quarn_core/index.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/table_rename.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_core/virtual_table.h"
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

// The version store of `db` when the connection runs it in the
// multi-version mode (the bootstrap connection works on the file).
std::shared_ptr<mvcc::database::MvStore> store_versions(const Connection& conn, size_t db) {
  if (db == Connection::kTempDb || conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) return nullptr;
  // The main database's mode is one flag: the normal mode asks no more.
  if (db == Connection::kMainDb && !conn.has_mvcc.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(db);
  return store ? store->versions() : nullptr;
}

Result<InsnStep> op_create_btree(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::CreateBtree>(in));
  if (p.connection->is_readonly(i->db)) return Err(TolveError(K::ReadOnly));
  // In the multi-version mode the new tree is a table of the store, named by
  // a negative id until its checkpoint gives it a page: the file is written
  // only by checkpoints.
  if (auto versions = store_versions(*p.connection, i->db)) {
    QTRY(s.reg(i->root))->set_integer(versions->allocate_table_id().value);
    return advance(s);
  }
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
  // In the multi-version mode the file is written only by checkpoints: a
  // table made in the mode has no B-tree yet (its root is a negative table
  // id), and one that has a B-tree keeps it, for older snapshots, until a
  // checkpoint frees it. DropTable and DropIndex note those roots instead.
  if (store_versions(*p.connection, i->db)) {
    QTRY(s.reg(i->former_root_reg))->set_integer(0);
    return advance(s);
  }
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
  const bool mvcc = store_versions(conn, i->db) != nullptr;
  QTRY_VOID(conn.change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    if (mvcc) {
      // B-trees of the file that the table and its indexes leave behind:
      // still allocated, and still read by older snapshots.
      auto found = c.tables.find(schema::Schema::normalize_table_lookup_name(i->table_name));
      if (found == c.tables.end()) return Err(TolveError::internal("DROP TABLE: table must exist in schema"));
      if (const auto* bt = found->second.btree(); bt && (*bt)->root_page > 0) {
        c.dropped_root_pages.insert((*bt)->root_page);
      }
      if (auto listed = c.indexes.find(util::normalize_ident(i->table_name)); listed != c.indexes.end()) {
        for (const auto& ix : listed->second) {
          if (ix->root_page >= 1) c.dropped_root_pages.insert(ix->root_page);
        }
      }
    }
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
  const bool mvcc = store_versions(*p.connection, i->db) != nullptr;
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    if (mvcc && i->index->root_page >= 1) c.dropped_root_pages.insert(i->index->root_page);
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

// A custom type or domain comes and goes in the connection's main catalog;
// other connections re-read it when they see the new cookie.
Result<InsnStep> op_add_type(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::AddType>(in));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) { return c.add_type_from_sql(i->sql); }));
  return advance(s);
}

Result<InsnStep> op_drop_type(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::DropType>(in));
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    c.remove_type(i->type_name);
    return {};
  }));
  return advance(s);
}

// ---- ALTER TABLE ... RENAME TO and ADD COLUMN ---------------------------
//
// The program has rewritten the stored rows already; these bring the
// connection's catalog into line without reading them back. Every object
// changed is replaced by a copy: running statements may share the old one.

bool mentions(std::string_view sql, std::string_view name) {
  if (name.empty()) return true;
  for (size_t i = 0; i + name.size() <= sql.size(); ++i) {
    if (quarn_common::eq_ignore_ascii_case(sql.substr(i, name.size()), name)) return true;
  }
  return false;
}

constexpr std::string_view kAutoindex = "sqlite_autoindex_";

// `from` and `to` lower-cased.
Result<void> rename_in_catalog(schema::Schema& c, const std::string& from, const std::string& to,
                               std::string_view written_to) {
  using schema::BTreeTable;
  if (auto node = c.indexes.extract(from)) {
    const std::string prefix = std::string(kAutoindex) + from + "_";
    for (auto& ix : node.mapped()) {
      auto copy = std::make_shared<schema::Index>(*ix);
      copy->table_name = to;
      if (copy->name.size() > prefix.size() &&
          quarn_common::eq_ignore_ascii_case(std::string_view(copy->name).substr(0, prefix.size()), prefix)) {
        copy->name = std::string(kAutoindex) + to + "_" + copy->name.substr(prefix.size());
      }
      ix = std::move(copy);
    }
    node.key() = to;
    c.indexes.insert(std::move(node));
  }
  auto found = c.tables.extract(from);
  if (!found) return Err(TolveError::internal("table being renamed should be in schema"));
  schema::Table table;
  if (const auto* bt = found.mapped().btree()) {
    c.table_names_by_root_page.erase((*bt)->root_page);
    auto copy = std::make_shared<BTreeTable>(**bt);
    for (auto& fk : copy->foreign_keys) {
      if (util::normalize_ident(fk->parent_table) != from) continue;
      auto f = std::make_shared<schema::ForeignKey>(*fk);
      f->parent_table = to;
      fk = std::move(f);
    }
    for (auto& ck : copy->check_constraints) util::rewrite_check_expr_table_refs(*ck.expr, from, to);
    copy->name = to;
    copy->set_written_name(written_to);
    table = schema::Table(std::move(copy));
  } else if (const auto* vt = found.mapped().virtual_table()) {
    auto copy = std::make_shared<VirtualTable>(**vt);
    copy->name = to;
    table = schema::Table(std::move(copy));
  } else {
    return Err(TolveError::internal("only btree and virtual tables can be renamed"));
  }
  c.register_table_root_page(to, table);
  c.tables.insert_or_assign(to, std::move(table));
  for (auto& [name, other] : c.tables) {
    const auto* bt = other.btree();
    if (name == to || !bt) continue;
    bool refers = false;
    for (const auto& fk : (*bt)->foreign_keys) refers = refers || util::normalize_ident(fk->parent_table) == from;
    if (!refers) continue;
    auto copy = std::make_shared<BTreeTable>(**bt);
    for (auto& fk : copy->foreign_keys) {
      if (util::normalize_ident(fk->parent_table) != from) continue;
      auto f = std::make_shared<schema::ForeignKey>(*fk);
      f->parent_table = to;
      fk = std::move(f);
    }
    other = schema::Table(std::move(copy));
  }
  // An implicit AUTOINCREMENT sequence and its backing table follow too.
  if (auto seq = c.sequences.extract(schema::autoincrement_sequence_name(from))) {
    auto copy = std::make_shared<schema::Sequence>(*seq.mapped());
    copy->name = schema::autoincrement_sequence_name(to);
    c.sequences.insert_or_assign(copy->name, std::move(copy));
    const std::string prefix = "__quarn_internal_seq_";
    if (auto backing = c.tables.extract(prefix + std::string(seq.key()))) {
      const std::string name = prefix + schema::autoincrement_sequence_name(to);
      schema::Table moved = backing.mapped();
      if (const auto* bt = moved.btree()) {
        auto renamed = std::make_shared<BTreeTable>(**bt);
        renamed->name = name;
        moved = schema::Table(std::move(renamed));
      }
      c.register_table_root_page(name, moved);
      c.tables.insert_or_assign(name, std::move(moved));
    }
  }
  if (auto node = c.triggers.extract(from)) {
    auto& moved = c.triggers[to];
    for (auto& t : node.mapped()) moved.push_back(std::move(t));
  }
  for (auto& [table_name, list] : c.triggers) {
    for (auto& t : list) {
      if (!mentions(t->sql, from)) continue;
      auto copy = std::make_shared<Trigger>(*t);
      QTRY_VOID(util::rewrite_trigger_for_table_rename(*copy, from, to, true));
      t = std::move(copy);
    }
  }
  for (auto& [view_name, view] : c.views) {
    if (!mentions(view->sql, from)) continue;
    auto copy = std::make_shared<schema::View>(*view);
    QTRY_VOID(util::rewrite_view_for_table_rename(*copy, from, to));
    view = std::move(copy);
  }
  return {};
}

// Temporary triggers that watch the renamed table of database `db` follow
// it, as their stored text did; the others only have their bodies
// rewritten.
Result<void> rename_in_temp_triggers(schema::Schema& c, size_t db, const std::string& from, const std::string& to) {
  const bool temp_has_table = c.tables.contains(from);
  std::vector<std::shared_ptr<Trigger>> moved;
  for (auto& [table_name, list] : c.triggers) {
    for (auto it = list.begin(); it != list.end();) {
      if (!mentions((*it)->sql, from)) {
        ++it;
        continue;
      }
      const size_t watched = (*it)->target_database_id.value_or(temp_has_table ? Connection::kTempDb : 0);
      const bool own = table_name == from && watched == db;
      auto copy = std::make_shared<Trigger>(**it);
      QTRY_VOID(util::rewrite_trigger_for_table_rename(*copy, from, to, own));
      if (own) {
        moved.push_back(std::move(copy));
        it = list.erase(it);
      } else {
        *it = std::move(copy);
        ++it;
      }
    }
  }
  for (auto& t : moved) c.triggers[to].push_back(std::move(t));
  return {};
}

Result<InsnStep> op_rename_table(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::RenameTable>(in));
  Connection& conn = *p.connection;
  const std::string from = util::normalize_ident(i->from), to = util::normalize_ident(i->to);
  QTRY_VOID(conn.change_schema(i->db, [&](schema::Schema& c) { return rename_in_catalog(c, from, to, i->to); }));
  if (i->db != Connection::kTempDb && conn.has_temp_database()) {
    QTRY_VOID(conn.change_schema(Connection::kTempDb,
                                 [&](schema::Schema& c) { return rename_in_temp_triggers(c, i->db, from, to); }));
  }
  return advance(s);
}

Result<InsnStep> op_add_column(const Program& p, ProgramState& s, const Insn& in, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::AddColumn>(in));
  if (!i->column) return Err(TolveError::internal("AddColumn without a column"));
  const std::string name = util::normalize_ident(i->table);
  QTRY_VOID(p.connection->change_schema(i->db, [&](schema::Schema& c) -> Result<void> {
    auto it = c.tables.find(name);
    const auto* bt = it == c.tables.end() ? nullptr : it->second.btree();
    if (!bt) return Err(TolveError::internal(fmt::format("AddColumn: no stored table {}", i->table)));
    auto copy = std::make_shared<schema::BTreeTable>(**bt);
    schema::ColumnsMut(*copy)->push_back(*i->column);
    copy->check_constraints.clear();
    for (const auto& ck : i->check_constraints) copy->check_constraints.push_back(*ck);
    copy->foreign_keys.clear();
    for (const auto& fk : i->foreign_keys) copy->foreign_keys.push_back(std::make_shared<schema::ForeignKey>(*fk));
    QTRY_VOID(schema::prepare_generated_columns(*copy));
    it->second = schema::Table(std::move(copy));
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
  t.set<insn::AddType>(op_add_type);
  t.set<insn::DropType>(op_drop_type);
  t.set<insn::RenameTable>(op_rename_table);
  t.set<insn::AddColumn>(op_add_column);
}

}  // namespace quarn_core::vdbe
