// The instructions that fill and empty cursor slots: OpenRead, OpenWrite,
// OpenDup, OpenEphemeral and OpenAutoindex, OpenPseudo, Close and NullRow.
// The kind of cursor behind an id comes from the program's cursor table,
// never from the instruction alone.
//
// An ephemeral table is a private database on a temporary file (in memory
// under temp_store=memory) with the main database's page size, its own
// pager and no log. Its first open runs Start -> StartingTxn -> CreateBtree
// -> Rewind; opening a slot that is already open empties the table instead
// (ClearExisting -> RewindExisting) and keeps the file. The file lives in
// the program state's map until Close or reset.
//
// While the connection has a store transaction on a database (the
// multi-version mode), every table and index cursor opened on it is the
// merged cursor of that transaction around a B-tree cursor on the same
// tree; ephemeral tables stay plain. A negative root page names a table
// the store created and has not yet placed in the file: it opens only
// inside such a transaction, on the page the store gave it once it has one.
#include "quarn_core/connection.h"
#include "quarn_core/incremental/incremental_view.h"
#include "quarn_core/incremental/materialized_view_cursor.h"
#include "quarn_core/schema.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/io/temp_file.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_cursor_spares.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/ephemeral_pager.h"
#include "quarn_core/vdbe/execute_index_method.h"
#include "quarn_core/vdbe/table_cursor.h"
#include "quarn_core/vdbe/virtual_table_cursor.h"

namespace quarn_core::vdbe {

using storage::BTreeCursor;

namespace {

void clear_deferred_seeks_naming(ProgramState& s, size_t cursor_id) {
  for (auto& d : s.deferred_seeks) {
    if (d && d->names(cursor_id)) d.reset();
  }
}

[[gnu::noinline]] TolveError slot_out_of_bounds(size_t id) {
  return TolveError::internal(fmt::format("cursor id {} out of bounds", id));
}

// Inlined: every open of a statement run once per row passes here.
[[gnu::always_inline]] inline Result<void> check_slot(ProgramState& s, size_t id) {
  if (id >= s.cursors.size()) [[unlikely]]
    return Err(slot_out_of_bounds(id));
  return {};
}

// The index that describes the keys of the tree the cursor table names for
// this id: none for a rowid table (and a view's storage, opened for
// writing, which is an ordinary table).
Result<const IndexDesc*> tree_index(const CursorType& type, bool for_write) {
  if (const auto* tt = std::get_if<CursorType::BTreeTable>(&type.v)) {
    const TableDesc* t = tt->table.get();
    if (!t || t->has_rowid) return nullptr;
    if (!t->primary_key) return Err(TolveError::internal("WITHOUT ROWID table without a primary key"));
    return t->primary_key.get();
  }
  if (const IndexDesc* ix = type.as_index()) return ix;
  if (std::holds_alternative<CursorType::MaterializedView>(type.v) && for_write) return nullptr;
  if (for_write) return Err(TolveError::internal("Expected BTreeTable or MaterializedView. This should not have happened."));
  return Err(TolveError::internal("This should not have happened"));
}

Result<std::unique_ptr<BTreeCursor>> new_btree_cursor(const IndexDesc* ix, const PagerRef& pager, int64_t root) {
  if (root < 0) {
    return Err(TolveError::internal("root page should be non negative when we are not in a MVCC transaction"));
  }
  if (ix) return BTreeCursor::new_index(pager, root, ix->key_info());
  return BTreeCursor::new_(pager, root);
}

// The pager of database `db` for an open into slot `id`. A cursor the last
// run parked in that slot, or one this run already opened there (a subquery
// run per row opens its slot again), over the statement's pager (`main`) is
// over the main database's, which is never replaced: opening it again on the
// main database needs no lookup (a statement run once per row opens its
// cursors every row).
Result<PagerRef> open_pager(const Program& p, ProgramState& s, size_t id, size_t db, const PagerRef& main) {
  if (db == Connection::kMainDb && main) {
    // The connection said so at this run's transaction (a store cursor
    // holds no B-tree cursor that would tell).
    if (s.known_main_pager == main.get()) return main;
    BTreeCursor* c = s.cursors[id] ? s.cursors[id]->btree_if() : s.parked_btree(id);
    if (c && c->get_pager() == main) return main;
  }
  // Reading the temporary catalog before any temporary table exists reads
  // an empty database, as it would after the last one was dropped.
  if (db == Connection::kTempDb) QTRY_VOID(p.connection->ensure_temp_database());
  return p.connection->get_pager_from_database_index(db);
}

// Fills slot `id` with a cursor over the tree the cursor table describes,
// taken from the connection's spares where it can be: the one the last run
// parked from this slot when it still fits. Else, in a slot that never
// parked one (a statement's first run), the newest spare over the same
// tree, whoever gave it: statements prepared and run once each (the store
// prepares most of its statements per call) then share one cursor a tree
// instead of filling the list with one each, thirty-two cursors held over
// one tree. A slot that ran before and lost its cursor to such an open
// takes a spare nobody owns (one a statement that went left), else makes
// one of its own while the list has room, so that statements run
// again and again in turn each keep theirs and none takes another's every
// run. Once the spares are full, the newest over the same tree, or the
// oldest of all built over this tree; a new one otherwise. The cursor this
// slot parked was made by this same program (a new program drops its
// tickets), from this slot's entry of the cursor table: its keys are
// described as the entry describes them, and only its tree and page
// geometry are checked. Another's is given this entry's keys when its own
// differ.
Result<void> open_btree_slot(ProgramState& s, size_t id, const CursorType& type, const PagerRef& pager, int64_t root,
                             bool for_write) {
  storage::BTreeCursorSpares* spares = s.cursor_spares;
  if (spares && root >= 0) {
    const size_t usable = QTRY(pager->usable_space());
    if (s.take_parked(id, pager.get(), root, usable)) return {};
    // A ticket left (its cursor taken) says this slot ran before.
    const bool ran_before = id < s.parked_spares.size() && s.parked_spares[id] != 0;
    const IndexDesc* ix = QTRY(tree_index(type, for_write));
    // Only cursors over the main database are given back: a spare built
    // over another would be closed at the end of the run.
    const bool any = !ran_before || spares->size() == storage::BTreeCursorSpares::kCapacity;
    BTreeCursor* c = spares->take_for(pager.get(), root, usable, ix != nullptr,
                                      any && pager.get() == s.known_main_pager, !any);
    if (c) {
      // The slot owns it before anything below allocates: an allocation
      // that fails there frees it with the slot, where a loose pointer
      // kept its pager (and the pager's registry it) alive for good.
      s.cursors[id] = Cursor::of_spare_btree(c);
      const bool same_tree = c->root_page() == root && c->get_pager() == pager && c->usable_space() == usable &&
                             (c->get_index_info_or_null() != nullptr) == (ix != nullptr);
      if (!same_tree) c->rebuild_for(pager, root, usable, ix ? ix->key_info() : nullptr);
      else if (ix && !ix->describes(c->get_index_info())) c->adopt_index_info(ix->key_info());
      c->register_with_pager();
      return {};
    }
    s.cursors[id] = Cursor::new_btree(QTRY(new_btree_cursor(ix, pager, root)));
    return {};
  }
  const IndexDesc* ix = QTRY(tree_index(type, for_write));
  s.cursors[id] = Cursor::new_btree(QTRY(new_btree_cursor(ix, pager, root)));
  return {};
}

// A read of a materialized view whose tables the transaction changed goes
// through the view cursor, which shows those changes; false when the tree
// at `root` is no such view.
Result<bool> open_view_slot(const Program& p, ProgramState& s, size_t id, const PagerRef& pager, int64_t root) {
  Connection& conn = *p.connection;
  auto schema = conn.schema();
  if (!schema) return false;
  for (const auto& name : conn.view_tx_states.names()) {
    auto guarded = schema->get_materialized_view(name);
    if (!guarded || !guarded->view || guarded->view->root_page() != root) continue;
    auto tx = conn.view_tx_states.get(name);
    if (!tx || tx->empty()) return false;
    auto btree = QTRY(BTreeCursor::new_(pager, root));
    s.cursors[id] = Cursor(Cursor::Kind(std::in_place_index<Cursor::kView>,
                                        SlotBox<MaterializedViewCursor>(
                                            new MaterializedViewCursor(std::move(btree), std::move(guarded), schema,
                                                                       pager, std::move(tx)),
                                            &destroy_materialized_view_cursor)));
    return true;
  }
  return false;
}

// ---- the multi-version mode

// The connection's store transaction on a database, with its store.
struct StoreTx {
  std::shared_ptr<mvcc::database::MvStore> store;
  uint64_t tx = 0;
};

// None when the connection has no store transaction on database `db`.
Result<std::optional<StoreTx>> store_tx_for(const Connection& conn, size_t db) {
  const std::optional<uint64_t> tx = conn.get_mv_tx_id_for_db(db);
  if (!tx) [[likely]]
    return std::nullopt;
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(db);
  if (!store) return Err(TolveError::internal("mv_store should be Some when MVCC transaction is active"));
  // A store that keeps no versions (one that serves only the transaction
  // instructions) leaves the trees to plain cursors.
  if (!store->versions()) return std::nullopt;
  // Main's store lives as long as the connection, which the statement
  // holding the cursor keeps: no count of the one every thread shares.
  std::shared_ptr<mvcc::database::MvStore> versions =
      db == Connection::kMainDb
          ? std::shared_ptr<mvcc::database::MvStore>(std::shared_ptr<void>(), store->versions().get())
          : store->versions();
  return StoreTx{std::move(versions), *tx};
}

// The B-tree page of a table the store created (negative root page) once
// the store placed it in the file; anything else as it is.
int64_t maybe_transform_root_page_to_positive(const mvcc::database::MvStore* store, int64_t root) {
  if (!store || root >= 0) return root;
  if (auto e = store->table_id_to_rootpage.get(mvcc::database::MVTableId{root})) {
    if (e->value().root_page) return static_cast<int64_t>(*e->value().root_page);
  }
  return root;
}

TolveError without_rowid_in_mvcc() { return TolveError::parse("WITHOUT ROWID tables are not supported in MVCC mode"); }

// Fills slot `id` with the merged cursor of `st` over the tree the cursor
// table describes. `root` is the page as the instruction gave it.
Result<void> open_mvcc_slot(ProgramState& s, size_t id, const CursorType& type, const PagerRef& pager, int64_t root,
                            bool for_write, const StoreTx& st) {
  if (const TableDesc* t = type.as_table(); t && !t->has_rowid) return Err(without_rowid_in_mvcc());
  const int64_t mapped = maybe_transform_root_page_to_positive(st.store.get(), root);
  // The cursor the last run parked in this slot, when it is over the same
  // tree: this program's own, made from this slot's entry (a new program
  // drops them all), so its keys are described as the entry describes them.
  if (id < s.parked_cursors.size() && s.parked_cursors[id]) {
    std::optional<Cursor>& parked = s.parked_cursors[id];
    if (MvccCursor* c = parked->mvcc_if()) {
      if (c->parked_fits(st.store.get(), root, pager.get(), mapped) && c->unpark(st.tx)) {
        s.cursors[id].swap(parked);
        parked.reset();
        return {};
      }
      parked.reset();
    }
  }
  const IndexDesc* ix = QTRY(tree_index(type, for_write));
  std::shared_ptr<const IndexInfo> info = ix ? ix->key_info() : nullptr;
  // The B-tree side's cursor is made when the side is first positioned (a
  // table that has no page yet never is).
  auto c = QTRY(MvccCursor::new_(st.store, st.tx, root, std::move(info), pager, mapped));
  s.cursors[id] = Cursor::new_mvcc(std::move(c));
  return {};
}

Result<InsnStep> op_open_read(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::OpenRead>(insn));
  QTRY_VOID(check_slot(s, i->cursor_id));
  clear_deferred_seeks_naming(s, i->cursor_id);
  // Opening again over the same tree (a subquery run per row) reuses the
  // cursor, put back where a new one starts.
  auto reopened = [&](const PagerRef& pager) -> Result<bool> {
    BTreeCursor* c = s.cursors[i->cursor_id] ? s.cursors[i->cursor_id]->btree_if() : nullptr;
    if (!c || !c->is_valid() || c->root_page() != i->root_page || c->get_pager() != pager) return false;
    QTRY_VOID(c->reopen());
    return true;
  };
  // On the main database of a connection without a version store and with
  // no view the transaction changed, the cursor is reused before the
  // lookups below: they would decide as they did when this run opened it.
  const bool plain_main = i->db == Connection::kMainDb && main &&
                          !p.connection->has_mvcc.load(std::memory_order_acquire) &&
                          p.connection->view_tx_states.empty();
  if (plain_main && QTRY(reopened(main))) return advance(s);
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  if (std::holds_alternative<CursorType::IndexMethod>(type->v)) {
    IndexMethodCursor* c = QTRY(index_method_slot(p, s, i->cursor_id));
    QTRY_STEP_IO(open_index_method_cursor(p, *c, i->db, false));
    return advance(s);
  }
  if (std::holds_alternative<CursorType::MaterializedView>(type->v)) {
    return Err(TolveError::internal("OpenRead of a view cursor is not available yet"));
  }
  // A cursor the last run parked from here, on the same plain main
  // database: the pager lookup and the store and view checks below would
  // lead to the slot taking it back when it is over `main`. One that does
  // not fit is closed, and the road below makes the slot's cursor.
  if (plain_main && i->cursor_id < s.parked_spares.size() && s.parked_spares[i->cursor_id] && i->root_page >= 0) {
    const size_t usable = QTRY(main->usable_space());
    if (s.take_parked(i->cursor_id, main.get(), i->root_page, usable)) return advance(s);
  }
  auto pager = QTRY(open_pager(p, s, i->cursor_id, i->db, main));
  if (auto st = QTRY(store_tx_for(*p.connection, i->db))) {
    QTRY_VOID(open_mvcc_slot(s, i->cursor_id, *type, pager, i->root_page, false, *st));
    return advance(s);
  }
  if (i->db == 0 && !p.connection->view_tx_states.empty()) [[unlikely]] {
    if (QTRY(open_view_slot(p, s, i->cursor_id, pager, i->root_page))) return advance(s);
  }
  if (QTRY(reopened(pager))) return advance(s);
  QTRY_VOID(open_btree_slot(s, i->cursor_id, *type, pager, i->root_page, false));
  return advance(s);
}

// The cursor the last run of this program parked in slot `id`, taken back
// when it is over tree `root` of the main database and the connection has
// no store transaction there: a statement run once per row opens its write
// cursors every row, and this road skips the lookups a new cursor needs.
// The main database's read-only flag is set when the connection is made
// and never changes, and the last run's open of this slot passed it; the
// schema table is left to the full road, which checks the store's rules.
Result<bool> reopen_parked_write(const Program& p, ProgramState& s, size_t id, size_t db, int64_t root,
                                 const PagerRef& main) {
  if (db != Connection::kMainDb || root <= 1 || !main || id >= s.parked_spares.size() || !s.parked_spares[id] ||
      s.cursors[id])
    return false;
  if (p.connection->get_mv_tx_id_for_db(db)) return false;
  // Woken and moved into the slot (empty, checked above) when it is over
  // that tree with the page geometry of now, which a change of page size or
  // reserved bytes since the cursor was parked moves; one that does not fit
  // is closed.
  const size_t usable = QTRY(main->usable_space());
  return s.take_parked(id, main.get(), root, usable);
}

Result<InsnStep> op_open_write(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::OpenWrite>(insn));
  QTRY_VOID(check_slot(s, i->cursor_id));
  clear_deferred_seeks_naming(s, i->cursor_id);
  if (i->root_page.kind != RegisterOrLiteral::Kind::Register &&
      QTRY(reopen_parked_write(p, s, i->cursor_id, i->db, i->root_page.n, main)))
    return advance(s);
  // Main's flag is set when the connection is made and never changes: once
  // a run of this program found it writable, the lock is not taken again.
  if (!(i->db == Connection::kMainDb && s.main_known_writable)) {
    if (p.connection->is_readonly(i->db)) return Err(TolveError(TolveError::Kind::ReadOnly));
    if (i->db == Connection::kMainDb) s.main_known_writable = true;
  }
  auto pager = QTRY(open_pager(p, s, i->cursor_id, i->db, main));
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  if (std::holds_alternative<CursorType::IndexMethod>(type->v)) {
    IndexMethodCursor* c = QTRY(index_method_slot(p, s, i->cursor_id));
    QTRY_STEP_IO(open_index_method_cursor(p, *c, i->db, true));
    return advance(s);
  }
  int64_t root = i->root_page.n;
  if (i->root_page.kind == RegisterOrLiteral::Kind::Register) {
    const Register* r = QTRY(s.reg(static_cast<size_t>(i->root_page.n)));
    const Value* v = r->value_if();
    if (!v || !v->is_integer()) {
      return Err(TolveError::internal("OpenWrite: the value in root_page is not an integer"));
    }
    root = v->as_integer();
  }
  auto st = QTRY(store_tx_for(*p.connection, i->db));
  if (root == 1) {
    // The schema table of a database in the multi-version mode changes
    // only under the store's exclusive transaction; the bootstrap writes
    // its metadata table straight into the B-trees.
    if (std::shared_ptr<mvcc::MvStore> store = p.connection->mv_store_for_db(i->db);
        store && store->versions() && !p.connection->is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) {
      if (!st) return Err(TolveError::internal("Schema changes in MVCC mode require an exclusive MVCC transaction"));
      if (store->exclusive_tx() != st->tx) {
        return Err(TolveError(TolveError::Kind::TxError,
                              "DDL statements require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)"));
      }
    }
  }
  // Running again over the same tree keeps the cursor and its position.
  if (auto& slot = s.cursors[i->cursor_id]) {
    if (BTreeCursor* c = slot->btree_if(); c && c->root_page() == root) return advance(s);
    if (MvccCursor* c = slot->mvcc_if(); c && st && c->table_id().value == QTRY(st->store->get_table_id_from_root_page(root)).value) {
      return advance(s);
    }
  }
  if (st) {
    QTRY_VOID(open_mvcc_slot(s, i->cursor_id, *type, pager, root, true, *st));
    return advance(s);
  }
  QTRY_VOID(open_btree_slot(s, i->cursor_id, *type, pager, root, true));
  return advance(s);
}

Result<InsnStep> op_open_dup(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::OpenDup>(insn));
  QTRY_VOID(check_slot(s, i->new_cursor_id));
  // The source's own pager: an ephemeral table has one of its own. A merged
  // source gives its table id, which maps back to the page.
  auto [pager, root] = QTRY(with_table_cursor(s, i->original_cursor_id, [](auto& c) -> Result<std::pair<PagerRef, int64_t>> {
    return std::pair(c.get_pager(), c.root_page());
  }));
  const CursorType* type = QTRY(cursor_type(p, i->original_cursor_id));
  if (type->as_index()) return Err(TolveError::internal("OpenDup is not supported for BTreeIndex"));
  if (!std::holds_alternative<CursorType::BTreeTable>(type->v)) {
    return Err(TolveError::internal(fmt::format("OpenDup is not supported for {}", type->name())));
  }
  auto st = QTRY(store_tx_for(*p.connection, Connection::kMainDb));
  if (st) {
    if (const TableDesc* t = type->as_table(); t && !t->has_rowid) return Err(without_rowid_in_mvcc());
    // Only a tree of the database is merged with the store: an ephemeral
    // table's pager has no log.
    if (pager->wal()) {
      const int64_t mapped = maybe_transform_root_page_to_positive(st->store.get(), root);
      auto c = QTRY(MvccCursor::new_(st->store, st->tx, root, nullptr, pager, mapped));
      s.cursors[i->new_cursor_id] = Cursor::new_mvcc(std::move(c));
      return advance(s);
    }
  }
  const IndexDesc* ix = QTRY(tree_index(*type, false));
  s.cursors[i->new_cursor_id] = Cursor::new_btree(QTRY(new_btree_cursor(ix, pager, root)));
  return advance(s);
}

// ---- ephemeral tables

struct OpenEphemeralProgress final : OpProgress {
  enum class Kind : uint8_t { Start, StartingTxn, CreateBtree, Rewind, ClearExisting, RewindExisting };
  Kind kind = Kind::Start;
  std::shared_ptr<storage::Pager> pager;
  std::unique_ptr<io::TempFile> file;
  std::unique_ptr<BTreeCursor> cursor;
};

// The page size for a new temporary database: the main database's, read
// from its header (which also refreshes the pager's cached schema cookie).
io::IOStep<uint32_t> main_page_size(const PagerRef& main) {
  if (!main) return io::IOResult<uint32_t>(static_cast<uint32_t>(storage::kDefaultPageSize));
  if (!main->is_initialized()) {
    const uint32_t ps = main->page_size();
    return io::IOResult<uint32_t>(ps ? ps : static_cast<uint32_t>(storage::kDefaultPageSize));
  }
  storage::PageRef page1 = QTRY_IO(main->read_header_page());
  const storage::DatabaseHeader h = storage::HeaderRef(page1).borrow();
  main->set_cached_schema_cookie(h.schema_cookie());
  return io::IOResult<uint32_t>(h.page_size().get());
}

Result<InsnStep> op_open_ephemeral(const Program& p, ProgramState& s, const Insn& insn, const PagerRef& main) {
  size_t cursor_id;
  bool is_table;
  if (const auto* e = get_if<insn::OpenEphemeral>(&insn)) {
    cursor_id = e->cursor_id;
    is_table = e->is_table;
  } else {
    cursor_id = QTRY(insn_as<insn::OpenAutoindex>(insn))->cursor_id;
    is_table = false;
  }
  QTRY_VOID(check_slot(s, cursor_id));
  auto* st = QTRY(s.active_op_state.get<OpenEphemeralProgress>(ActiveOpKind::OpenEphemeral));
  using K = OpenEphemeralProgress::Kind;
  for (;;) {
    switch (st->kind) {
      case K::Start: {
        // A stand-in left by NullRow gives way to the real cursor.
        if (s.cursors[cursor_id] && !s.cursors[cursor_id]->btree_if()) s.cursors[cursor_id].reset();
        if (s.cursors[cursor_id]) {
          st->kind = K::ClearExisting;
          continue;
        }
        const uint32_t page_size = QTRY_STEP_IO(main_page_size(main));
        const uint8_t temp_store = p.connection->temp_store.load(std::memory_order_relaxed);
        if (temp_store > 2) return Err(TolveError::internal(fmt::format("Invalid TempStore discriminant: {}", temp_store)));
        if (!main || !main->io()) return Err(TolveError::internal("no I/O back end for an ephemeral table"));
        st->file = std::make_unique<io::TempFile>(QTRY(ephemeral_file(main->io(), temp_store)));
        st->pager = QTRY(new_ephemeral_pager(main, *st->file, page_size));
        st->kind = K::StartingTxn;
        continue;
      }
      case K::StartingTxn:
        QTRY_VOID(st->pager->begin_read_tx());
        QTRY_VOID(st->pager->begin_write_tx());
        QTRY_STEP_IO(st->pager->maybe_allocate_page1());
        st->kind = K::CreateBtree;
        continue;
      case K::CreateBtree: {
        const uint8_t flags = is_table ? storage::CreateBTreeFlags::kTable : storage::CreateBTreeFlags::kIndex;
        const uint32_t root = QTRY_STEP_IO(st->pager->btree_create(storage::CreateBTreeFlags{flags}));
        const CursorType* type = QTRY(cursor_type(p, cursor_id));
        if (const IndexDesc* ix = type->as_index()) {
          st->cursor = QTRY(BTreeCursor::new_index(st->pager, root, ix->key_info()));
        } else if (std::holds_alternative<CursorType::BTreeTable>(type->v) || is_table) {
          const TableDesc* t = type->as_table();
          if (t && !t->has_rowid && t->primary_key) {
            st->cursor = QTRY(BTreeCursor::new_index(st->pager, root, t->primary_key->key_info()));
          } else {
            st->cursor = QTRY(BTreeCursor::new_(st->pager, root));
          }
        } else {
          return Err(TolveError::internal("This should not have happened"));
        }
        st->kind = K::Rewind;
        continue;
      }
      case K::Rewind: {
        QTRY_STEP_IO(st->cursor->rewind());
        const CursorType* type = QTRY(cursor_type(p, cursor_id));
        switch (type->v.index()) {
          case 2: return Err(TolveError::internal("OpenEphemeral on index method cursor"));
          case 3: return Err(TolveError::internal("OpenEphemeral on pseudo cursor"));
          case 4: return Err(TolveError::internal("OpenEphemeral on sorter cursor"));
          case 5: return Err(TolveError::internal("OpenEphemeral on virtual table cursor, use Insn::VOpen instead"));
          case 6: return Err(TolveError::internal("OpenEphemeral on materialized view cursor"));
          default: break;
        }
        if (!st->file) return Err(TolveError::internal("temp_file must be present in Rewind state"));
        s.cursors[cursor_id] = Cursor::new_btree(std::move(st->cursor));
        s.ephemeral_files[cursor_id] = std::move(st->file);
        s.active_op_state.clear();
        return advance(s);
      }
      case K::ClearExisting: {
        if (!s.cursors[cursor_id]) return Err(TolveError::internal("cursor should exist in ClearExisting state"));
        BTreeCursor* c = QTRY(btree_cursor(s, cursor_id));
        c->set_null_flag(false);
        QTRY_STEP_IO(c->clear_btree());
        clear_deferred_seeks_naming(s, cursor_id);
        st->kind = K::RewindExisting;
        continue;
      }
      case K::RewindExisting: {
        if (!s.cursors[cursor_id]) return Err(TolveError::internal("cursor should exist in RewindExisting state"));
        BTreeCursor* c = QTRY(btree_cursor(s, cursor_id));
        QTRY_STEP_IO(c->rewind());
        s.active_op_state.clear();
        return advance(s);
      }
    }
  }
}

Result<InsnStep> op_open_pseudo(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::OpenPseudo>(insn));
  QTRY_VOID(check_slot(s, i->cursor_id));
  s.cursors[i->cursor_id] = Cursor::new_pseudo();
  return advance(s);
}

Result<InsnStep> op_close(const Program&, ProgramState& s, const Insn& insn, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::Close>(insn));
  // An index method's buffered work goes into the index before its cursor
  // goes: a statement that closes it early (CREATE INDEX after its build)
  // would lose it.
  if (i->cursor_id < s.cursors.size() && s.cursors[i->cursor_id]) {
    if (IndexMethodCursor* m = s.cursors[i->cursor_id]->index_method_if()) {
      auto r = QTRY(m->pre_commit());
      if (r.is_io()) return InsnStep::io(s, std::move(r.completions().single));
    }
  }
  // A B-tree or store cursor over the main database is parked rather than
  // dropped: a statement run once per row closes and opens it again every
  // run (an UPDATE closes the index it found the row by), and the next open
  // takes it back without a new cursor.
  if (i->cursor_id < s.cursors.size() && s.cursors[i->cursor_id] &&
      !(main && (s.cursors[i->cursor_id]->btree_if() || s.cursors[i->cursor_id]->mvcc_if()) &&
        s.park_slot(i->cursor_id, main.get())))
    s.cursors[i->cursor_id].reset();
  if (i->cursor_id < s.deferred_seeks.size()) s.deferred_seeks[i->cursor_id].reset();
  s.ephemeral_files.erase(i->cursor_id);
  return advance(s);
}

Result<InsnStep> op_null_row(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::NullRow>(insn));
  // A cursor the loops never opened (an automatic index whose loop was not
  // reached) still reads as a row of NULLs: a record-less pseudo cursor
  // stands in until the cursor is opened.
  if (i->cursor_id < s.cursors.size() && !s.cursors[i->cursor_id]) {
    s.cursors[i->cursor_id] = Cursor::new_pseudo();
    return advance(s);
  }
  Cursor* c = QTRY(cursor_slot(s, i->cursor_id));
  if (PseudoCursor* pc = c->pseudo_if(); pc && !pc->current) return advance(s);
  if (VirtualTableCursor* v = c->virtual_if()) {
    v->null_row = true;
    return advance(s);
  }
  if (BTreeCursor* b = c->btree_if()) {
    b->set_null_flag(true);
  } else if (MvccCursor* m = c->mvcc_if()) {
    m->set_null_flag(true);
  } else if (MaterializedViewCursor* v = c->view_if()) {
    v->set_null_flag(true);
  } else {
    return Err(TolveError::internal("set_null_flag on unexpected cursor type"));
  }
  // A seek deferred onto this cursor would move it off the NULL row at the
  // next read.
  for (auto& d : s.deferred_seeks) {
    if (d && d->names(i->cursor_id)) d.reset();
  }
  return advance(s);
}

}  // namespace

void register_cursor_open_handlers(HandlerTable& t) {
  t.set<insn::OpenRead>(&op_open_read);
  t.set<insn::OpenWrite>(&op_open_write);
  t.set<insn::OpenDup>(&op_open_dup);
  t.set<insn::OpenEphemeral>(&op_open_ephemeral);
  t.set<insn::OpenAutoindex>(&op_open_ephemeral);
  t.set<insn::OpenPseudo>(&op_open_pseudo);
  t.set<insn::Close>(&op_close);
  t.set<insn::NullRow>(&op_null_row);
}

}  // namespace quarn_core::vdbe
