/*
 * Emits the bytecode that puts a new row's rowid in its key register and keeps the stored counter
 * of an AUTOINCREMENT table in step with it. The functions here run while the statement is
 * compiled; what they emit runs later, once per row where the caller places it in a row loop. A
 * key comes from the statement, from NewRowid, from the sqlite_sequence row or from an implicit
 * sequence, and the optional members of InsertEmitCtx decide which. init_autoincrement fills the
 * shared AutoincrementState, so it has to come before emit_row_key and the steps that raise the
 * counter. Those steps first reload the state's registers and then write through the one cursor it
 * holds.
 */
#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/schema.h"
#include "quarn_core/connection.h"
#include "quarn_core/sequence.h"
#include "quarn_core/translate/dml/insert_emit.h"
#include "quarn_core/translate/schema/sequence.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using vdbe::to_u16;

constexpr const char* kSequence = "sqlite_sequence";

// sqlite_sequence as AUTOINCREMENT keeps it: a rowid table of two columns
// named name and seq.
Result<std::shared_ptr<schema::BTreeTable>> get_valid_sqlite_sequence_table(const Resolver& r, size_t db) {
  // A null schema counts as a missing table. The other functions read name as column 0 and seq as
  // column 1 and build records of two values, so a table of another shape has to be refused here,
  // before any instruction relies on those positions.
  const auto schema = QTRY(r.schema_of(db));
  std::shared_ptr<schema::BTreeTable> t = schema ? schema->get_btree_table(kSequence) : nullptr;
  if (!t) return Err(TolveError::corrupt("missing sqlite_sequence table"));
  if (!t->has_rowid) return Err(TolveError::corrupt("malformed sqlite_sequence: table must have rowid"));
  if (t->columns.size() != 2) {
    return Err(TolveError::corrupt(fmt::format("malformed sqlite_sequence: expected 2 columns, got {}", t->columns.size())));
  }
  // A column without a name fails the test; letter case does not matter, so NAME and Seq pass.
  auto named = [&](size_t i, std::string_view want) {
    return t->columns[i].name && quarn_common::eq_ignore_ascii_case(*t->columns[i].name, want);
  };
  if (!named(0, "name") || !named(1, "seq")) {
    return Err(TolveError::corrupt("malformed sqlite_sequence: expected columns (name, seq)"));
  }
  return t;
}

// The cursor is a write cursor because the same one serves the scan for the table's row and the
// insert or update that follows.
Result<size_t> open_sequence_cursor(vdbe::ProgramBuilder& p, const std::shared_ptr<schema::BTreeTable>& seq, size_t db) {
  const size_t cur = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(seq)));
  p.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(seq->root_page), .db = db});
  return cur;
}

// One letter per column in table order. The check for exactly two columns makes the string as long
// as the two registers MakeRecord reads.
std::string sequence_affinities(const schema::BTreeTable& seq) {
  std::string out;
  for (const auto& c : seq.columns) out += affinity_letter(c.affinity());
  return out;
}

// Reads the table's sqlite_sequence row into the state's registers: seq (0
// without a row) and the row's rowid (NULL without one).
void reload_autoincrement_state(vdbe::ProgramBuilder& p, const AutoincrementState& a) {
  // Both defaults are set before the scan, so an empty table or one without a matching row leaves
  // 0 and NULL. They also wipe what an earlier row of the statement left: a stale rowid would make
  // emit_update_sqlite_sequence update where it should insert.
  p.emit_insn(insn::Integer{.value = 0, .dest = a.sequence_value_reg});
  p.emit_insn(insn::Null{.dest = a.sequence_rowid_reg, .dest_end = std::nullopt});
  const auto loop = p.allocate_label(), end = p.allocate_label(), next = p.allocate_label();
  // The row is found by a scan from the first entry, comparing names, since the table is keyed by
  // rowid and not by name. An empty table jumps straight to the end with the defaults in place.
  p.emit_insn(insn::Rewind{.cursor_id = a.sequence_cursor_id, .pc_if_empty = end});
  (void)p.preassign_label_to_next_insn(loop);
  const size_t name = p.alloc_register();
  p.emit_insn(insn::Column{.cursor_id = a.sequence_cursor_id, .column = 0, .dest = name,
                           .default_ = std::nullopt, .null_only = false, .lent = false});
  p.emit_insn(insn::Ne{.lhs = a.table_name_reg, .rhs = name, .target_pc = next, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::Column{.cursor_id = a.sequence_cursor_id, .column = 1, .dest = a.sequence_value_reg,
                           .default_ = std::nullopt, .null_only = false, .lent = false});
  // Adding 0 keeps an integer as it is; the step is there for a seq stored as another type, so
  // that the comparisons and MemMax that follow work on an integer.
  p.emit_insn(insn::AddImm{.register_ = a.sequence_value_reg, .value = 0});
  p.emit_insn(insn::RowId{.cursor_id = a.sequence_cursor_id, .dest = a.sequence_rowid_reg});
  // The first match ends the scan. Should two rows carry the same name, the one with the lower
  // rowid is read and later updated.
  p.emit_insn(insn::Goto{.target_pc = end});
  (void)p.preassign_label_to_next_insn(next);
  p.emit_insn(insn::Next{.cursor_id = a.sequence_cursor_id, .pc_if_next = loop});
  (void)p.preassign_label_to_next_insn(end);
}

// Writes seq = `value` into the table's row, making the row when it has none.
Result<void> emit_update_sqlite_sequence(vdbe::ProgramBuilder& p, const Resolver& r, size_t db,
                                         const AutoincrementState& a, size_t value) {
  // Needs sequence_rowid_reg as reload_autoincrement_state left it for this row, as that register
  // alone decides between insert and update. sequence_value_reg is not changed here, so a later
  // step has to reload to see the new seq.
  const auto seq = QTRY(get_valid_sqlite_sequence_table(r, db));
  const size_t rec = p.alloc_register();
  const size_t regs = p.alloc_registers(2);
  // MakeRecord reads consecutive registers, while the name and the value may lie anywhere, so both
  // are copied side by side first.
  p.emit_insn(insn::Copy{.src_reg = a.table_name_reg, .dst_reg = regs, .extra_amount = 0});
  p.emit_insn(insn::Copy{.src_reg = value, .dst_reg = regs + 1, .extra_amount = 0});
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(regs)), .count = 2, .dest_reg = QTRY(to_u16(rec)),
                               .index_name = std::nullopt, .affinity_str = sequence_affinities(*seq)});
  const auto update = p.allocate_label(), done = p.allocate_label();
  p.emit_insn(insn::NotNull{.reg = a.sequence_rowid_reg, .target_pc = update});
  // The new rowid goes into the state's own register, which both Insert instructions use as their
  // key.
  p.emit_insn(insn::NewRowid{.cursor = a.sequence_cursor_id, .rowid_reg = a.sequence_rowid_reg, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = a.sequence_cursor_id, .key_reg = a.sequence_rowid_reg, .record_reg = rec,
                           .flag = vdbe::InsertFlags(0), .table_name = kSequence});
  p.emit_insn(insn::Goto{.target_pc = done});
  QTRY_VOID(p.preassign_label_to_next_insn(update));
  // The key is the rowid the scan found, so the record takes the place of the old one and the
  // table keeps a single row for this name.
  p.emit_insn(insn::Insert{.cursor = a.sequence_cursor_id, .key_reg = a.sequence_rowid_reg, .record_reg = rec,
                           .flag = vdbe::InsertFlags(5), .table_name = kSequence});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  return {};
}

// Sends the row one of two ways: a NULL key goes to key_generation_label, while any other must be
// an integer and goes to key_ready_label. MustBeInt has no jump target, so a value that is no
// integer fails the statement. No path falls through, and the caller has to place both labels.
Result<void> emit_check_for_user_provided_rowid(vdbe::ProgramBuilder& p, const Insertion& ins,
                                                const InsertEmitCtx& ctx) {
  const auto given = p.allocate_label();
  p.emit_insn(insn::NotNull{.reg = ins.key_reg, .target_pc = given});
  p.emit_insn(insn::Goto{.target_pc = ctx.key_generation_label});
  QTRY_VOID(p.preassign_label_to_next_insn(given));
  p.emit_insn(insn::MustBeInt{.reg = ins.key_reg, .target_pc = std::nullopt});
  p.emit_insn(insn::Goto{.target_pc = ctx.key_ready_label});
  return {};
}

// Declared ahead because emit_row_key calls it before its definition, which stands in the second
// unnamed namespace below; within one source file both are the same namespace.
Result<void> emit_rowid_generation(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                   InsertEmitCtx& ctx);

}  // namespace

Result<void> emit_row_key(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins, InsertEmitCtx& ctx) {
  // The short form is only for keys without a counter. It never places key_generation_label, which
  // is fine as nothing it emits jumps there.
  if (ins.user_rowid() && !ctx.autoincrement && !ctx.implicit_sequence) {
    // A new rowid passes MustBeInt unchanged: the given one and the new
    // one meet there.
    const auto given = p.allocate_label();
    // A given 7 skips NewRowid and is checked; a NULL is replaced by a new rowid, which passes the
    // same check.
    p.emit_insn(insn::NotNull{.reg = ins.key_reg, .target_pc = given});
    p.emit_insn(insn::NewRowid{.cursor = ctx.table_cursor_id, .rowid_reg = ins.key_reg, .prev_largest_reg = 0});
    QTRY_VOID(p.preassign_label_to_next_insn(given));
    p.emit_insn(insn::MustBeInt{.reg = ins.key_reg, .target_pc = std::nullopt});
  } else {
    // A sequence's bookkeeping runs between the two: the given key jumps
    // past the new one's making.
    if (ins.user_rowid()) QTRY_VOID(emit_check_for_user_provided_rowid(p, ins, ctx));
    // Without a supplied key the code simply falls into this label. For a table without rowid
    // nothing is generated, and control runs on to key_ready_label with the register untouched.
    QTRY_VOID(p.preassign_label_to_next_insn(ctx.key_generation_label));
    if (ctx.table->has_rowid) QTRY_VOID(emit_rowid_generation(p, r, ins, ctx));
  }
  return p.preassign_label_to_next_insn(ctx.key_ready_label);
}

Result<std::optional<ImplicitSequence>> implicit_autoincrement_sequence(const Resolver& r,
                                                                       const std::shared_ptr<Connection>& connection,
                                                                       const schema::BTreeTable& table, size_t db) {
  // An empty result is no error: it tells the caller that no implicit sequence applies. A null
  // connection is treated like a database outside the multi-version mode.
  if (!table.has_autoincrement || !connection || !connection->mv_store_for_db(db)) return std::nullopt;
  auto schema = QTRY(r.schema_of(db));
  if (!schema) return std::nullopt;
  const std::string name = schema::autoincrement_sequence_name(table.name);
  auto seq = schema->get_sequence(name);
  if (!seq) {
    return Err(TolveError::internal(fmt::format("missing implicit sequence for AUTOINCREMENT table \"{}\"", table.name)));
  }
  // The order matters: a sequence absent from the catalog is an error, but one that is listed
  // while its backing table is not gives an empty result.
  if (!schema->get_btree_table(schema::Schema::normalize_table_lookup_name(sequence_backing_table_name(seq->name)))) {
    return std::nullopt;
  }
  return ImplicitSequence{std::move(schema), std::move(seq)};
}

Result<void> emit_implicit_sequence_advance(vdbe::ProgramBuilder& p, const ImplicitSequence& seq, size_t db,
                                            size_t rowid_reg) {
  return emit_disk_advance_past(p, *seq.schema, db, *seq.sequence, rowid_reg);
}

namespace {

Result<void> emit_rowid_generation(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                   InsertEmitCtx& ctx) {
  // The implicit sequence is tried first and returns at once, so sqlite_sequence is neither read
  // nor written on that way.
  if (ctx.implicit_sequence) {
    const size_t name = p.alloc_register();
    p.emit_insn(insn::String8{.value = ctx.implicit_sequence->sequence->name, .dest = name});
    return emit_disk_read_nextval(p, *ctx.implicit_sequence->schema, ctx.database_id,
                                  *ctx.implicit_sequence->sequence, ins.key_reg, name);
  }
  if (!ctx.autoincrement) {
    p.emit_insn(insn::NewRowid{.cursor = ctx.table_cursor_id, .rowid_reg = ins.key_reg, .prev_largest_reg = 0});
    return {};
  }
  const auto& a = *ctx.autoincrement;
  // Read again for each row, because an earlier row may have raised seq in the table while the
  // register still holds the old value.
  reload_autoincrement_state(p, a);
  // The new key passes both the remembered seq and every rowid in use;
  // AUTOINCREMENT keys never wrap.
  const size_t largest = p.alloc_register(), scratch = p.alloc_register();
  // Only the largest rowid in use matters here; the key NewRowid picks goes to scratch and is not
  // used.
  p.emit_insn(insn::NewRowid{.cursor = ctx.table_cursor_id, .rowid_reg = scratch, .prev_largest_reg = largest});
  // The key starts as seq, is lifted to the largest rowid if that is greater, then gets 1 added.
  // With seq 10 and largest 7 it becomes 11, so rowids of deleted rows up to 10 do not come back;
  // with seq 10 and largest 15 it becomes 16.
  p.emit_insn(insn::Copy{.src_reg = a.sequence_value_reg, .dst_reg = ins.key_reg, .extra_amount = 0});
  p.emit_insn(insn::MemMax{.dest_reg = ins.key_reg, .src_reg = largest});
  const auto room = p.allocate_label();
  const size_t max = p.alloc_register();
  // Tested before the addition, since adding 1 to INT64_MAX would overflow. At that value the
  // statement halts with the error instead of trying another key.
  p.emit_insn(insn::Integer{.value = INT64_MAX, .dest = max});
  p.emit_insn(insn::Ne{.lhs = ins.key_reg, .rhs = max, .target_pc = room, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::Halt{.err_code = 13, .description = "database or disk is full", .on_error = std::nullopt,
                         .description_reg = std::nullopt});
  QTRY_VOID(p.preassign_label_to_next_insn(room));
  p.emit_insn(insn::AddImm{.register_ = ins.key_reg, .value = 1});
  // seq is stored before the row itself is written. emit_autoincrement_after_row then finds the
  // key equal to seq and has nothing to do.
  return emit_update_sqlite_sequence(p, r, ctx.database_id, a, ins.key_reg);
}

}  // namespace

Result<void> init_autoincrement(vdbe::ProgramBuilder& p, const Resolver& r, InsertEmitCtx& ctx) {
  const auto seq = QTRY(get_valid_sqlite_sequence_table(r, ctx.database_id));
  AutoincrementState a;
  a.sequence_cursor_id = QTRY(open_sequence_cursor(p, seq, ctx.database_id));
  a.table_name_reg = p.alloc_register();
  // The name goes through sqlite_sequence_name() and stays in its register for the whole
  // statement; the scans compare against it and new rows copy it.
  p.emit_insn(insn::String8{.value = ctx.table->sqlite_sequence_name(), .dest = a.table_name_reg});
  a.sequence_value_reg = p.alloc_register();
  a.sequence_rowid_reg = p.alloc_register();
  // From here on emit_row_key and the counter steps see that the table has a counter, so this has
  // to be set before any of them is called.
  ctx.autoincrement = a;
  reload_autoincrement_state(p, a);
  return {};
}

Result<void> emit_autoincrement_for_user_rowid(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                               const InsertEmitCtx& ctx) {
  if (ctx.implicit_sequence) return emit_implicit_sequence_advance(p, *ctx.implicit_sequence, ctx.database_id, ins.key_reg);
  if (!ctx.autoincrement) return {};
  const auto& a = *ctx.autoincrement;
  // With seq 10, a given rowid of 7 changes nothing and one of 15 stores 15. Without a row yet,
  // one is made in either case, holding the greater of 0 and the rowid: a given -5 stores 0.
  reload_autoincrement_state(p, a);
  const auto no_row = p.allocate_label(), done = p.allocate_label();
  p.emit_insn(insn::IsNull{.reg = a.sequence_rowid_reg, .target_pc = no_row});
  p.emit_insn(insn::Le{.lhs = ins.key_reg, .rhs = a.sequence_value_reg, .target_pc = done, .flags = {},
                       .collation = std::nullopt});
  QTRY_VOID(emit_update_sqlite_sequence(p, r, ctx.database_id, a, ins.key_reg));
  p.emit_insn(insn::Goto{.target_pc = done});
  QTRY_VOID(p.preassign_label_to_next_insn(no_row));
  // MemMax overwrites its destination, so the maximum is formed in a register of its own; formed
  // in key_reg it would change the key of the row being inserted.
  const size_t larger = p.alloc_register();
  p.emit_insn(insn::Copy{.src_reg = a.sequence_value_reg, .dst_reg = larger, .extra_amount = 0});
  p.emit_insn(insn::MemMax{.dest_reg = larger, .src_reg = ins.key_reg});
  QTRY_VOID(emit_update_sqlite_sequence(p, r, ctx.database_id, a, larger));
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  return {};
}

Result<void> emit_autoincrement_after_row(vdbe::ProgramBuilder& p, const Resolver& r, const Insertion& ins,
                                          const InsertEmitCtx& ctx) {
  // An implicit sequence needs no step here and leaves autoincrement unset, unless the caller set
  // both.
  if (!ctx.autoincrement) return {};
  const auto& a = *ctx.autoincrement;
  reload_autoincrement_state(p, a);
  const auto skip = p.allocate_label();
  // A key equal to seq is skipped too, which is the usual case after a generated key. When the
  // table has no row, seq reads as 0, so a key of 0 or below makes none.
  p.emit_insn(insn::Le{.lhs = ins.key_reg, .rhs = a.sequence_value_reg, .target_pc = skip, .flags = {},
                       .collation = std::nullopt});
  QTRY_VOID(emit_update_sqlite_sequence(p, r, ctx.database_id, a, ins.key_reg));
  QTRY_VOID(p.preassign_label_to_next_insn(skip));
  return {};
}

// Works apart from AutoincrementState, with a cursor of its own that it opens and closes. `table`
// is compared and stored as given, so it must be the name the table's row is kept under. An
// existing row is left as it is, with its seq.
Result<void> ensure_sequence_initialized(vdbe::ProgramBuilder& p, const Resolver& r, const std::string& table,
                                         size_t db) {
  const auto seq = QTRY(get_valid_sqlite_sequence_table(r, db));
  const size_t cur = QTRY(open_sequence_cursor(p, seq, db));
  const size_t name = p.alloc_register();
  p.emit_insn(insn::String8{.value = table, .dest = name});
  const auto loop = p.allocate_label(), found = p.allocate_label(), end = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(loop));
  const size_t got = p.alloc_register();
  p.emit_insn(insn::Column{.cursor_id = cur, .column = 0, .dest = got, .default_ = std::nullopt, .null_only = false, .lent = false});
  p.emit_insn(insn::Eq{.lhs = name, .rhs = got, .target_pc = found, .flags = {}, .collation = std::nullopt});
  p.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = loop});
  // Reached when the table is empty or the scan ran out without a match; only then is a row added.
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  const size_t rec = p.alloc_register(), regs = p.alloc_registers(2), key = p.alloc_register();
  p.emit_insn(insn::Copy{.src_reg = name, .dst_reg = regs, .extra_amount = 0});
  // 0 is also what reload_autoincrement_state assumes without a row, so making the row does not
  // shift the next key.
  p.emit_insn(insn::Integer{.value = 0, .dest = regs + 1});
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(to_u16(regs)), .count = 2, .dest_reg = QTRY(to_u16(rec)),
                               .index_name = std::nullopt, .affinity_str = sequence_affinities(*seq)});
  p.emit_insn(insn::NewRowid{.cursor = cur, .rowid_reg = key, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = cur, .key_reg = key, .record_reg = rec, .flag = vdbe::InsertFlags(0),
                           .table_name = kSequence});
  // The path that found a row and the one that just added it meet here, so the cursor is closed on
  // both.
  QTRY_VOID(p.preassign_label_to_next_insn(found));
  p.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

}  // namespace quarn_core::translate
