/*
 * Appends the instructions that insert, delete and record rows of sqlite_schema; the rows change
 * only when the finished program runs. An insert goes through a cursor the caller has already
 * opened, while the delete scan and the capture scan each open and close their own. The capture
 * scan picks its rows by the same tests as the delete scan, so the two must change together, and
 * it has to come earlier in the program, since a deleted row can no longer be read.
 */
#include "quarn_core/translate/schema/schema_entry.h"

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/translate/dml/change_capture.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace insn = vdbe::insn;

// These texts are stored in the type column, and the scans below compare that column without a
// collation, so a change of case here would leave rows unmatched.
const char* to_string(SchemaRowType t) {
  switch (t) {
    case SchemaRowType::Table: return "table";
    case SchemaRowType::Index: return "index";
    case SchemaRowType::View: return "view";
    case SchemaRowType::Trigger: return "trigger";
  }
  // Reached only by a value outside the enumeration; the switch covers every named one.
  return "table";
}

Result<void> emit_schema_entry(vdbe::ProgramBuilder& program, size_t schema_cursor, SchemaRowType type, std::string_view name,
                       std::string_view tbl_name, size_t root_reg, const std::optional<std::string>& sql,
                       const SchemaCapture* capture) {
  // The key is chosen at run time, and its register is kept because the change record below needs
  // the same rowid.
  const size_t rowid = program.alloc_register();
  program.emit_insn(insn::NewRowid{.cursor = schema_cursor, .rowid_reg = rowid, .prev_largest_reg = 0});
  // Five registers in a row, one for each column in table order, because MakeRecord takes a start
  // and a count.
  const size_t t = program.alloc_registers(5);
  program.emit_insn(insn::String8{.value = to_string(type), .dest = t});
  program.emit_insn(insn::String8{.value = std::string(name), .dest = t + 1});
  program.emit_insn(insn::String8{.value = std::string(tbl_name), .dest = t + 2});
  // Register 0 stands for "no B-tree" here, so a caller must never keep a real root page in
  // register 0.
  if (root_reg == 0) {
    program.emit_insn(insn::Integer{.value = 0, .dest = t + 3});
  } else {
    // The root page is copied rather than written as a literal: a B-tree created by this same
    // program gets its page number only when it runs.
    program.emit_insn(insn::Copy{.src_reg = root_reg, .dst_reg = t + 3, .extra_amount = 0});
  }
  if (sql) {
    program.emit_insn(insn::String8{.value = *sql, .dest = t + 4});
  } else {
    program.emit_insn(insn::Null{.dest = t + 4, .dest_end = std::nullopt});
  }
  const size_t record = program.alloc_register();
  // MakeRecord names registers in 16 bits. The record's register is allocated after the five
  // columns, so with numbers handed out in rising order this one test covers both casts below.
  if (record > UINT16_MAX) return Err(TolveError::internal("too many registers for a schema row"));
  program.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(t), .count = 5,
                                     .dest_reg = static_cast<uint16_t>(record), .index_name = std::nullopt,
                                     .affinity_str = std::nullopt});
  program.emit_insn(insn::Insert{.cursor = schema_cursor, .key_reg = rowid, .record_reg = record, .flag = {},
                                 .table_name = std::string(tbl_name)});
  if (capture) {
    // The record just inserted serves as the after image as it stands, so nothing is read back
    // from the table.
    const std::optional<size_t> after = capture_after_images(program) ? std::optional<size_t>(record) : std::nullopt;
    QTRY_VOID(emit_cdc_insns(program, capture->resolver, CaptureChange::Insert, capture->cdc, rowid, std::nullopt,
                             after, std::nullopt, "sqlite_schema"));
  }
  return {};
}

// One full scan with two filters: a row failing either test jumps to `next`, and the rest fall
// through to the delete. The scan does not stop at a match, so rows named T1 and t1 both go when
// the name is t1.
void emit_delete_rows_named(vdbe::ProgramBuilder& program, const std::shared_ptr<schema::BTreeTable>& table,
                            int64_t root, size_t db, size_t column, const std::string& name,
                            const std::string& table_name, const std::optional<std::string>& type) {
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  const size_t got = program.alloc_register(), want = program.alloc_register();
  program.emit_insn(insn::String8{.value = name, .dest = want});
  // Register 0 is only a placeholder when no type is given; both places that use it are guarded by
  // the same test.
  const size_t want_type = type ? program.alloc_register() : 0;
  if (type) program.emit_insn(insn::String8{.value = *type, .dest = want_type});
  program.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = vdbe::RegisterOrLiteral::literal(root), .db = db});
  const vdbe::BranchOffset end = program.allocate_label(), top = program.allocate_label(),
                           next = program.allocate_label();
  // An empty table jumps to `end`, which still closes the cursor.
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  (void)program.preassign_label_to_next_insn(top);
  program.emit_insn(insn::Column{.cursor_id = cur, .column = column, .dest = got,
                                 .default_ = std::nullopt, .null_only = false, .lent = false});
  // The name is tested first; a row that differs skips the type test and the delete.
  program.emit_insn(insn::Ne{.lhs = got, .rhs = want, .target_pc = next, .flags = {},
                             .collation = CollationSeq::nocase()});
  if (type) {
    // `got` is used again for the type, as the name has already been compared.
    program.emit_insn(insn::Column{.cursor_id = cur, .column = 0, .dest = got,
                                   .default_ = std::nullopt, .null_only = false, .lent = false});
    program.emit_insn(insn::Ne{.lhs = got, .rhs = want_type, .target_pc = next, .flags = {},
                               .collation = std::nullopt});
  }
  program.emit_insn(insn::Delete{.cursor_id = cur, .table_name = table_name, .is_part_of_update = false});
  (void)program.preassign_label_to_next_insn(next);
  // Reached both after a delete and from a failed test, so the scan moves on by one step in either
  // case.
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  (void)program.preassign_label_to_next_insn(end);
  program.emit_insn(insn::Close{.cursor_id = cur});
}

// The same scan as the delete above with the delete replaced by a change record, so the rows are
// still there when it ends.
Result<void> emit_capture_schema_row_deletes(vdbe::ProgramBuilder& program, const Resolver& resolver,
                                             const CaptureCursor& cdc,
                                             const std::shared_ptr<schema::BTreeTable>& schema_table, size_t column,
                                             const std::string& name, const std::string& type) {
  const size_t cur = program._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  const size_t got = program.alloc_register(), want = program.alloc_register(), want_type = program.alloc_register();
  const size_t rowid = program.alloc_register();
  program.emit_insn(insn::String8{.value = name, .dest = want});
  // The mark applies to the instruction emitted last, so it has to follow its String8 directly.
  program.mark_last_insn_constant();
  program.emit_insn(insn::String8{.value = type, .dest = want_type});
  program.mark_last_insn_constant();
  // Root page 1 of database 0 is fixed here, so rows of a temp or attached schema are never seen
  // by this scan.
  program.emit_insn(insn::OpenRead{.cursor_id = cur, .root_page = 1, .db = 0});
  const vdbe::BranchOffset end = program.allocate_label(), top = program.allocate_label(),
                           next = program.allocate_label();
  program.emit_insn(insn::Rewind{.cursor_id = cur, .pc_if_empty = end});
  QTRY_VOID(program.preassign_label_to_next_insn(top));
  program.emit_insn(insn::Column{.cursor_id = cur, .column = column, .dest = got,
                                 .default_ = std::nullopt, .null_only = false, .lent = false});
  program.emit_insn(insn::Ne{.lhs = got, .rhs = want, .target_pc = next, .flags = {},
                             .collation = CollationSeq::nocase()});
  program.emit_insn(insn::Column{.cursor_id = cur, .column = 0, .dest = got,
                                 .default_ = std::nullopt, .null_only = false, .lent = false});
  program.emit_insn(insn::Ne{.lhs = got, .rhs = want_type, .target_pc = next, .flags = {}, .collation = std::nullopt});
  program.emit_insn(insn::RowId{.cursor_id = cur, .dest = rowid});
  // The cursor still stands on the matched row, so the record can take the old column values from
  // it.
  QTRY_VOID(emit_cdc_delete(program, resolver, cdc, schema_table->columns, cur, rowid, false, "sqlite_schema"));
  QTRY_VOID(program.preassign_label_to_next_insn(next));
  program.emit_insn(insn::Next{.cursor_id = cur, .pc_if_next = top});
  QTRY_VOID(program.preassign_label_to_next_insn(end));
  program.emit_insn(insn::Close{.cursor_id = cur});
  return {};
}

// The caller adds the outer quotes: s'x comes back as s''x and is then placed between two single
// quotes.
std::string escape_sql_string(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

bool is_reserved_name(std::string_view name) {
  // The length test comes first, so a name shorter than the prefix never matches: "sqlite" is
  // free, while "sqlite_" and "SQLite_x" are reserved.
  auto starts = [&](std::string_view prefix) {
    return name.size() >= prefix.size() && quarn_common::eq_ignore_ascii_case(name.substr(0, prefix.size()), prefix);
  };
  return starts("sqlite_") || starts("__quarn_internal_");
}

}  // namespace quarn_core::translate
