// The instructions that drive index methods: creating, destroying and
// optimizing a method's storage, opening its cursor, and running a query
// through it. The row-level instructions (IdxInsert, IdxDelete, Column,
// RowId, Next) serve index-method slots next to their B-tree code.
#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/index_method/open_index_cursor.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/io/io.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/execute_index_method.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

// Connects bytecode instructions to index-method cursors. The storage handlers resolve a cursor
// slot and call the cursor with a short-lived ConnectionForMethods, through which the method
// reaches pagers, root pages and nested SQL on the program's connection. Cursors live in the
// program state's slots, so one built by index_method_slot is found again by later instructions.
// Pending I/O leaves a handler through QTRY_STEP_IO before it advances, whereas execute_internal
// and index_method_pre_commit_all wait in place.
class ConnectionForMethods final : public index_method::IndexMethodConnection, public index_method::IndexRootSource {
 public:
  explicit ConnectionForMethods(const std::shared_ptr<Connection>& c) : conn_(c) {}

  Result<std::shared_ptr<storage::Pager>> pager(size_t db) override { return conn_->get_pager_from_database_index(db); }

  Result<std::string> database_name(size_t db) override {
    auto name = conn_->get_database_name_by_index(db);
    if (!name) return Err(TolveError::internal(fmt::format("no database {}", db)));
    return *name;
  }

  // A missing schema and a missing table both give nullopt, so the caller cannot tell them apart.
  std::optional<int64_t> table_root_page(size_t db, std::string_view name) override {
    auto schema = conn_->schema_of(db);
    if (!schema) return std::nullopt;
    auto t = schema->get_btree_table(name);
    if (!t) return std::nullopt;
    return t->root_page;
  }

  std::optional<IndexRoot> index_root(size_t db, std::string_view table, std::string_view index) override {
    auto schema = conn_->schema_of(db);
    if (!schema) return std::nullopt;
    auto ix = schema->get_index(table, index);
    if (!ix) return std::nullopt;
    return IndexRoot{ix->root_page, ix->unique};
  }
  // Steps the nested statement until it is done and discards its rows, so it suits SQL run for its
  // effects. Waits block here and are not handed back to the program loop.
  Result<void> execute_internal(std::string_view sql) override {
    auto stmt = QTRY(prepare_nested_statement(conn_, sql));
    // The I/O object comes from database 0's pager, whichever database the SQL touches.
    auto io = QTRY(conn_->get_pager_from_database_index(0))->io();
    for (;;) {
      const schema::InternalStep step = QTRY(stmt->step());
      switch (step.kind) {
        case schema::InternalStep::Kind::Row: continue;
        case schema::InternalStep::Kind::Done: return {};
        case schema::InternalStep::Kind::Io:
          // An empty completion has nothing to wait for, so the statement is simply stepped again.
          if (!step.completion.is_empty()) QTRY_VOID(io->wait_for_completion(step.completion));
          continue;
        case schema::InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
        case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
      }
    }
  }

 private:
  // Held by reference, without sharing ownership: the adapter must not outlive the shared_ptr it
  // was built from.
  const std::shared_ptr<Connection>& conn_;
};

enum class Storage : uint8_t { Create, Destroy, Optimize };

// Both refusals come before the slot lookup, so a read-only database or MVCC mode never causes a
// cursor to be built. The adapter is a local that dies on every return, including one for pending
// I/O, so progress has to live in the cursor.
Result<InsnStep> run_storage_op(const Program& p, ProgramState& s, size_t db, size_t cursor_id, Storage op) {
  if (p.connection->is_readonly(db)) return Err(TolveError(TolveError::Kind::ReadOnly));
  if (p.connection->uses_mvcc()) return Err(TolveError::parse("Custom index modules are not supported in MVCC mode"));
  IndexMethodCursor* c = QTRY(index_method_slot(p, s, cursor_id));
  ConnectionForMethods conn(p.connection);
  switch (op) {
    case Storage::Create: QTRY_STEP_IO(c->create(conn, db)); break;
    case Storage::Destroy: QTRY_STEP_IO(c->destroy(conn, db)); break;
    case Storage::Optimize: QTRY_STEP_IO(c->optimize(conn, db)); break;
  }
  return advance(s);
}

Result<InsnStep> op_index_method_create(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IndexMethodCreate>(insn));
  return run_storage_op(p, s, i->db, i->cursor_id, Storage::Create);
}

Result<InsnStep> op_index_method_destroy(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IndexMethodDestroy>(insn));
  return run_storage_op(p, s, i->db, i->cursor_id, Storage::Destroy);
}

Result<InsnStep> op_index_method_optimize(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IndexMethodOptimize>(insn));
  return run_storage_op(p, s, i->db, i->cursor_id, Storage::Optimize);
}

Result<InsnStep> op_index_method_query(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::IndexMethodQuery>(insn));
  if (p.connection->uses_mvcc()) return Err(TolveError::internal("MVCC is not supported yet"));
  // Looked up with cursor_slot, not index_method_slot, so this handler does not build a cursor
  // from the attachment itself.
  Cursor* slot = QTRY(cursor_slot(s, i->cursor_id));
  IndexMethodCursor* c = slot->index_method_if();
  if (!c) return Err(TolveError::internal("Cursor is not an IndexMethod cursor"));
  // With start_reg 5 and count_reg 3, the arguments are copies of registers 5, 6 and 7.
  const std::vector<Value> args = QTRY(register_values(s, i->start_reg, i->count_reg));
  const bool has_row = QTRY_STEP_IO(c->query_start(args));
  // Without a first row the program jumps to pc_if_empty; otherwise it falls through to the next
  // instruction.
  if (!has_row) return jump_to(s, QTRY(jump_target(i->pc_if_empty)));
  return advance(s);
}

}  // namespace

Result<IndexMethodCursor*> index_method_slot(const Program& p, ProgramState& s, size_t cursor_id) {
  const CursorType* type = QTRY(cursor_type(p, cursor_id));
  // Must precede the indexing below, which does no bounds check: with 4 slots, id 4 is refused.
  if (cursor_id >= s.cursors.size()) return Err(cursor_id_out_of_bounds(cursor_id));
  auto& slot = s.cursors[cursor_id];
  if (!slot) {
    const auto* m = std::get_if<CursorType::IndexMethod>(&type->v);
    if (!m || !m->body->attachment) return Err(TolveError::internal("cursor should exist"));
    auto cursor = QTRY(m->body->attachment->init());
    // The slot takes ownership here: release gives up the pointer and the deleter frees the cursor
    // along with its box.
    slot.emplace(Cursor::Kind(std::in_place_index<Cursor::kIndexMethod>,
                              SlotBox<IndexMethodCursor>(cursor.release(), [](IndexMethodCursor* c) { delete c; })));
  }
  IndexMethodCursor* c = slot->index_method_if();
  if (!c) return Err(TolveError::internal("Cursor is not an IndexMethod cursor"));
  return c;
}

// The adapter is gone once this returns, even if the step is still pending, so the cursor must not
// keep a reference to it.
io::IOStep<io::Unit> open_index_method_cursor(const Program& p, IndexMethodCursor& c, size_t db, bool write) {
  ConnectionForMethods conn(p.connection);
  return write ? c.open_write(conn, db) : c.open_read(conn, db);
}

Result<std::vector<Value>> register_values(ProgramState& s, size_t start, size_t count) {
  const Register* regs = QTRY(s.reg_range(start, count));
  std::vector<Value> out;
  out.reserve(count);
  Value scratch;
  // Each value is copied before the next read, so one scratch value can serve the whole loop.
  for (size_t k = 0; k < count; ++k) out.push_back(*QTRY(read_value(regs[k], scratch)));
  return out;
}

// Empty slots and other cursor kinds are skipped. The first error ends the pass, leaving later
// cursors without their pre_commit while earlier ones have already finished theirs.
Result<void> index_method_pre_commit_all(ProgramState& s, io::IO& io) {
  for (auto& slot : s.cursors) {
    if (!slot) continue;
    IndexMethodCursor* c = slot->index_method_if();
    if (!c) continue;
    // pre_commit is called again after each wait until it reports done, so a cursor must resume
    // its work on a repeated call.
    for (;;) {
      auto r = c->pre_commit();
      if (!r) return Err(std::move(r).error());
      if (r->is_done()) break;
      QTRY_VOID(io.wait_for_completion(r->completions().single));
    }
  }
  return {};
}

void register_index_method_handlers(HandlerTable& t) {
  t.set<insn::IndexMethodCreate>(&op_index_method_create);
  t.set<insn::IndexMethodDestroy>(&op_index_method_destroy);
  t.set<insn::IndexMethodOptimize>(&op_index_method_optimize);
  t.set<insn::IndexMethodQuery>(&op_index_method_query);
}

}  // namespace quarn_core::vdbe
