// The instructions that drive virtual tables. Reading: VOpen fills a cursor
// slot with a cursor on the table the program's cursor table names, VFilter
// starts a scan with the values of the table's argument columns, VColumn
// reads a column of the current row and VNext advances. What a row is
// depends on the table's kind (virtual_table_cursor.h); only a pragma
// table's nested statement can wait for I/O, and then the same instruction
// runs again and resumes it. Writing and the table's life go through the
// module's callbacks: VCreate and VDestroy (the connection's registry of
// module tables), VUpdate, VBegin and VRename. Every value handed to a
// module is released after its call, whatever the module answered.
#include <mutex>
#include <shared_mutex>

#include "quarn_core/connection.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/schema.h"
#include "quarn_core/value_ffi.h"
#include "quarn_core/virtual_table.h"
#include "quarn_core/vdbe/virtual_table_cursor.h"
#include "quarn_core/vdbe/handlers_internal.h"
#include "quarn_core/vdbe/module_scan_step.h"

namespace quarn_core::vdbe {

namespace {
TolveError extension_error(std::string m) { return TolveError(TolveError::Kind::ExtensionError, std::move(m)); }
}  // namespace

Result<void> store_module_record(quarn_ext::types::Value v, Register& dest) {
  Result<Value> out = from_ffi_ref(v);
  v.__free_internal_type();
  dest.set_value(QTRY(std::move(out)));
  return {};
}

TolveError module_next_failed() { return extension_error("Next failed"); }

namespace {

namespace ffi = quarn_ext::types;

// Engine values as the module receives them, released when they go.
struct FfiArgs {
  std::vector<ffi::Value> v;
  FfiArgs() = default;
  FfiArgs(const FfiArgs&) = delete;
  FfiArgs& operator=(const FfiArgs&) = delete;
  ~FfiArgs() {
    for (auto& a : v) a.__free_internal_type();
  }
};

Result<std::string> register_text(ProgramState& s, size_t reg) {
  Value scratch;
  return QTRY(read_value(*QTRY(s.reg(reg)), scratch))->to_string();
}

// The table the program's cursor table names for a virtual-table cursor.
Result<std::shared_ptr<const VirtualTable>> cursor_table(const Program& p, size_t id, const char* not_virtual) {
  const CursorType* type = QTRY(cursor_type(p, id));
  const auto* vt = std::get_if<CursorType::VirtualTable>(&type->v);
  if (!vt || !vt->body->table) return Err(TolveError::internal(not_virtual));
  return std::static_pointer_cast<const VirtualTable>(vt->body->table);
}

void delete_virtual_cursor(VirtualTableCursor* c) { delete c; }

Result<VirtualTableCursor*> virtual_cursor(ProgramState& s, size_t id) {
  Cursor* c = QTRY(cursor_slot(s, id));
  if (VirtualTableCursor* v = c->virtual_if()) return v;
  return Err(TolveError::internal("Cursor is not a virtual cursor"));
}

Result<InsnStep> op_vopen(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VOpen>(insn));
  if (i->cursor_id >= s.cursors.size()) return Err(cursor_id_out_of_bounds(i->cursor_id));
  const CursorType* type = QTRY(cursor_type(p, i->cursor_id));
  const auto* vt = std::get_if<CursorType::VirtualTable>(&type->v);
  if (!vt || !vt->body->table) return Err(TolveError::internal("VOpen on non-virtual table cursor"));
  const auto& table = *std::static_pointer_cast<const VirtualTable>(vt->body->table);
  auto cursor = QTRY(VirtualTableCursor::open(table, p.connection));
  s.cursors[i->cursor_id] = Cursor(Cursor::Kind(std::in_place_index<Cursor::kVirtual>,
                                                SlotBox<VirtualTableCursor>(cursor.release(), &delete_virtual_cursor)));
  return advance(s);
}

// A row or the end of the rows moves on; I/O runs the instruction again.
Result<InsnStep> after_step(ProgramState& s, VirtualTableCursor::Step step, BranchOffset on_row, bool jump_on_row) {
  switch (step.kind) {
    case VirtualTableCursor::Step::Kind::Io: return InsnStep::io(s, std::move(step.completion));
    case VirtualTableCursor::Step::Kind::Row:
      StatementMetrics::inc(s.metrics.rows_read);
      if (jump_on_row) return jump_to(s, QTRY(jump_target(on_row)));
      return advance(s);
    case VirtualTableCursor::Step::Kind::End: break;
  }
  if (jump_on_row) return advance(s);
  return jump_to(s, QTRY(jump_target(on_row)));
}

Result<InsnStep> op_vfilter(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VFilter>(insn));
  VirtualTableCursor* c = QTRY(virtual_cursor(s, i->cursor_id));
  std::vector<Value> args;
  args.reserve(i->arg_count);
  for (size_t k = 0; k < i->arg_count; ++k) {
    Value scratch;
    args.push_back(*QTRY(read_value(*QTRY(s.reg(i->args_reg + k)), scratch)));
  }
  std::optional<std::string> idx_str;
  if (i->idx_str) {
    Value scratch;
    idx_str = QTRY(read_value(*QTRY(s.reg(*i->idx_str)), scratch))->to_string();
  }
  auto step = QTRY(c->filter(args, idx_str, static_cast<int32_t>(i->idx_num)));
  if (step.kind != VirtualTableCursor::Step::Kind::Io) StatementMetrics::inc(s.metrics.vtab_filters);
  // On a row the scan goes on with the next instruction; empty, it jumps.
  return after_step(s, std::move(step), i->pc_if_empty, false);
}

// VColumn of any kind of table, and its errors.
[[gnu::noinline]] Result<InsnStep> vcolumn_general(ProgramState& s, const Insn& insn) {
  const auto* i = QTRY(insn_as<insn::VColumn>(insn));
  VirtualTableCursor* c = QTRY(virtual_cursor(s, i->cursor_id));
  Value v = QTRY(c->column(i->column));
  QTRY(s.reg(i->dest))->set_value(std::move(v));
  return advance(s);
}

Result<InsnStep> op_vcolumn(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  // Every row of a module table's scan, when the interpreter did not run it
  // inline: the same code, in a frame kept small.
  if (VirtualTableCursor* c = module_scan_cursor(s, insn)) [[likely]]
    return module_scan_step(s, insn, *c);
  return vcolumn_general(s, insn);
}

// VNext of any kind of table, and its errors.
[[gnu::noinline]] Result<InsnStep> vnext_general(ProgramState& s, const Insn& insn) {
  const auto* i = QTRY(insn_as<insn::VNext>(insn));
  VirtualTableCursor* c = QTRY(virtual_cursor(s, i->cursor_id));
  auto step = QTRY(c->next());
  return after_step(s, std::move(step), i->pc_if_next, true);
}

Result<InsnStep> op_vnext(const Program&, ProgramState& s, const Insn& insn, const PagerRef&) {
  // A module's row or end goes straight from its callback; a failure, an
  // unresolved jump or another kind of table takes the general path.
  if (VirtualTableCursor* c = module_scan_cursor(s, insn)) [[likely]]
    return module_scan_step(s, insn, *c);
  return vnext_general(s, insn);
}

// The module arguments of CREATE VIRTUAL TABLE travel as one record of
// texts.
Result<std::vector<std::string>> module_arguments(ProgramState& s, std::optional<size_t> args_reg) {
  std::vector<std::string> args;
  if (!args_reg) return args;
  const Register& r = *QTRY(s.reg(*args_reg));
  if (!r.is_record()) return Err(TolveError::internal("VCreate: args_reg is not a record"));
  auto it = QTRY(ValueIterator::create(r.record().get_payload()));
  while (auto v = it.next()) {
    const ValueRef ref = QTRY(std::move(*v));
    args.push_back(ref.to_owned().to_string());
  }
  return args;
}

Result<InsnStep> op_vcreate(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VCreate>(insn));
  const std::string module = QTRY(register_text(s, i->module_name));
  const std::string name = QTRY(register_text(s, i->table_name));
  const auto args = QTRY(module_arguments(s, i->args_reg));
  Connection& conn = *p.connection;
  std::shared_ptr<VirtualTable> table;
  {
    std::shared_lock g(conn.syms_lock);
    table = QTRY(VirtualTable::table(name, module, args, conn.syms.read()));
  }
  std::unique_lock g(conn.syms_lock);
  conn.syms.write().vtabs.insert_or_assign(name, std::move(table));
  return advance(s);
}

// A table loaded with the file is not in the registry of tables this
// connection created: the catalog holds it.
std::shared_ptr<VirtualTable> loaded_module_table(Connection& conn, const std::string& name) {
  auto schema = conn.schema();
  auto t = schema ? schema->get_table(name) : std::nullopt;
  const auto* vt = t ? t->virtual_table() : nullptr;
  return vt && (*vt)->module_table() ? *vt : nullptr;
}

Result<InsnStep> op_vdestroy(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VDestroy>(insn));
  Connection& conn = *p.connection;
  std::shared_ptr<VirtualTable> table;
  {
    std::unique_lock g(conn.syms_lock);
    if (conn.syms->vtabs.contains(i->table_name)) {
      auto& vtabs = conn.syms.write().vtabs;
      auto it = vtabs.find(i->table_name);
      table = std::move(it->second);
      vtabs.erase(it);
    }
  }
  if (!table) table = loaded_module_table(conn, i->table_name);
  if (!table) return Err(TolveError::internal("Could not find Virtual Table to Destroy"));
  if (const auto* m = table->module_table()) {
    const auto& module = *m->module->implementation;
    if (module.destroy) {
      const ffi::ResultCode rc = module.destroy(m->table);
      if (rc != ffi::ResultCode::OK) return Err(extension_error(ffi::result_code_message(rc)));
    }
  }
  return advance(s);
}

Result<InsnStep> op_vupdate(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VUpdate>(insn));
  const auto table = QTRY(cursor_table(p, i->cursor_id, "VUpdate on non-virtual table cursor"));
  const auto* m = table->module_table();
  if (!m || m->module->implementation->readonly || !m->module->implementation->update) {
    return Err(TolveError(TolveError::Kind::ReadOnly));
  }
  if (i->arg_count < 2) return Err(TolveError::internal("VUpdate: arg_count must be at least 2 (rowid and insert_rowid)"));
  FfiArgs args;
  args.v.reserve(i->arg_count);
  for (size_t k = 0; k < i->arg_count; ++k) {
    auto r = s.reg(i->start_reg + k);
    if (!r) return Err(TolveError::internal(fmt::format("VUpdate: register out of bounds at {}", i->start_reg + k)));
    Value scratch;
    args.v.push_back(to_ffi(*QTRY(read_value(**r, scratch))));
  }
  int64_t rowid = 0;
  const ffi::ResultCode rc =
      m->module->implementation->update(m->table, static_cast<int32_t>(args.v.size()), args.v.data(), &rowid);
  if (rc != ffi::ResultCode::OK && rc != ffi::ResultCode::RowID) {
    return Err(extension_error("Virtual table update failed: " +
                               extension_error(ffi::result_code_message(rc)).to_string()));
  }
  constexpr uint16_t kReplace = 5;
  if (rc == ffi::ResultCode::RowID && i->conflict_action == kReplace) {
    p.connection->last_insert_rowid.store(rowid, std::memory_order_release);
  }
  StatementMetrics::inc(s.metrics.rows_written);
  s.change_count.fetch_add(1);
  s.total_change_count.fetch_add(1);
  return advance(s);
}

Result<InsnStep> op_vbegin(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VBegin>(insn));
  (void)QTRY(virtual_cursor(s, i->cursor_id));
  const auto table = QTRY(cursor_table(p, i->cursor_id, "Cursor is not a virtual cursor"));
  QTRY_VOID(p.connection->vtab_begin(table));
  return advance(s);
}

Result<InsnStep> op_vrename(const Program& p, ProgramState& s, const Insn& insn, const PagerRef&) {
  const auto* i = QTRY(insn_as<insn::VRename>(insn));
  const std::string new_name = QTRY(register_text(s, i->new_name_reg));
  (void)QTRY(virtual_cursor(s, i->cursor_id));
  const auto table = QTRY(cursor_table(p, i->cursor_id, "Cursor is not a virtual cursor"));
  if (std::holds_alternative<VirtualTable::Pragma>(table->implementation)) {
    return Err(extension_error("Pragma virtual tables do not support renaming"));
  }
  const auto* m = table->module_table();
  if (!m) return Err(extension_error("Internal virtual tables currently do not support renaming"));
  if (new_name.find('\0') != std::string::npos) {
    return Err(TolveError::internal("the new name of a virtual table holds a NUL byte"));
  }
  const auto& module = *m->module->implementation;
  if (module.rename && module.rename(m->table, new_name.c_str()) != ffi::ResultCode::OK) {
    return Err(extension_error("Rename failed"));
  }
  // Loads of the renamed row find the same instance under its new name.
  Connection& conn = *p.connection;
  std::unique_lock g(conn.syms_lock);
  for (const auto& [name, vtab] : conn.syms->vtabs) {
    if (vtab->vtab_id != table->vtab_id) continue;
    auto renamed = std::make_shared<VirtualTable>(*vtab);
    renamed->name = new_name;
    const std::string old_name = name;
    auto& vtabs = conn.syms.write().vtabs;
    vtabs.erase(old_name);
    vtabs.insert_or_assign(new_name, std::move(renamed));
    break;
  }
  return advance(s);
}

}  // namespace

void register_virtual_table_handlers(HandlerTable& t) {
  t.set<insn::VOpen>(&op_vopen);
  t.set<insn::VFilter>(&op_vfilter);
  t.set<insn::VColumn>(&op_vcolumn);
  t.set<insn::VNext>(&op_vnext);
  t.set<insn::VCreate>(&op_vcreate);
  t.set<insn::VDestroy>(&op_vdestroy);
  t.set<insn::VUpdate>(&op_vupdate);
  t.set<insn::VBegin>(&op_vbegin);
  t.set<insn::VRename>(&op_vrename);
}

}  // namespace quarn_core::vdbe
