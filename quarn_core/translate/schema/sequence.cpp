/*
 * Compiles sequences into instructions over one backing table per sequence, whose integer key is
 * the value and whose rows also carry the descriptor. Creation writes a first row marked as not
 * handed out; allocation reads the row at the far end in the direction of the increment, computes
 * the next value and inserts it. Allocation and advancing run in an inner transaction that is
 * repeated when its commit loses, while setval rewrites the rows through an ordinary cursor.
 * Whatever moves the watermark also copies it to sqlite_sequence when the sequence serves an
 * AUTOINCREMENT table.
 */
#include "quarn_core/translate/schema/sequence.h"

#include <fmt/format.h>

#include "quarn_core/btree_table.h"
#include "quarn_core/functions/func.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/schema.h"
#include "quarn_core/sequence.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/util.h"
#include "quarn_core/translate/expr/expr_translator.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/translate/schema/schema_entry.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

namespace ast = quarn_parser::ast;
namespace insn = vdbe::insn;
using vdbe::BranchOffset;
using X = ast::Expr;

TolveError parse_error(std::string m) { return TolveError::parse(std::move(m)); }

std::string backing_name(std::string_view name) { return sequence_backing_table_name(name); }

// A name holding a double quote is written with the quote doubled, so the
// stored text parses back to the same name.
std::string backing_sql(const std::string& table) {
  // The column order is the order in which emit_backing_row fills its registers, so both change
  // together. INTEGER PRIMARY KEY makes the value the rowid: rows lie sorted by value, and the
  // watermark is found at one end without an index.
  return "CREATE TABLE " + schema::quote_table_name(table) +
         "(value INTEGER PRIMARY KEY,is_called INTEGER,start INTEGER,inc INTEGER,min INTEGER,max INTEGER,"
         "cycle INTEGER)";
}

// A lookup can succeed and still give a null schema; turning that into an error here lets callers
// use the pointer without a test.
Result<std::shared_ptr<const schema::Schema>> schema_for(const Resolver& r, size_t db) {
  auto s = QTRY(r.schema_of(db));
  if (!s) return Err(TolveError::internal(fmt::format("database {} has no schema", db)));
  return s;
}

// Record instructions name registers in 16 bits: 65535 passes, 65536 is an error instead of being
// cut to 0.
Result<uint16_t> u16(size_t v) {
  if (v > UINT16_MAX) return Err(TolveError::internal("value exceeds u16::MAX"));
  return static_cast<uint16_t>(v);
}

// A row of the backing table: the value as the key (its column stores NULL,
// being the rowid), is_called and the descriptor.
Result<void> emit_backing_row(vdbe::ProgramBuilder& p, size_t cursor, size_t key_reg,
                              std::optional<size_t> is_called_reg, const schema::Sequence& seq) {
  // Seven registers in a row, in the column order of the CREATE TABLE text. Each row repeats the
  // whole descriptor, so compaction can keep any single row and lose nothing.
  const size_t r = p.alloc_registers(7);
  p.emit_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
  // Without a register the row counts as handed out, which is what an allocation or a two-argument
  // setval means.
  if (is_called_reg) {
    p.emit_insn(insn::Copy{.src_reg = *is_called_reg, .dst_reg = r + 1, .extra_amount = 0});
  } else {
    p.emit_insn(insn::Integer{.value = 1, .dest = r + 1});
  }
  p.emit_insn(insn::Integer{.value = seq.start, .dest = r + 2});
  p.emit_insn(insn::Integer{.value = seq.increment, .dest = r + 3});
  p.emit_insn(insn::Integer{.value = seq.min_value, .dest = r + 4});
  p.emit_insn(insn::Integer{.value = seq.max_value, .dest = r + 5});
  p.emit_insn(insn::Integer{.value = seq.cycle ? 1 : 0, .dest = r + 6});
  const size_t rec = p.alloc_register();
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(u16(r)), .count = 7, .dest_reg = QTRY(u16(rec)),
                               .index_name = std::nullopt, .affinity_str = std::nullopt});
  // The key register is the sequence value itself, so the row lands at its sorted place among the
  // others.
  p.emit_insn(insn::Insert{.cursor = cursor, .key_reg = key_reg, .record_reg = rec, .flag = vdbe::InsertFlags(2),
                           .table_name = seq.name});
  return {};
}

// Every row but the one keyed `keep` goes.
Result<void> emit_compaction(vdbe::ProgramBuilder& p, size_t cursor, const std::string& name, size_t keep) {
  const BranchOffset end = p.allocate_label(), top = p.allocate_label(), next = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  const size_t x = p.alloc_register();
  p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = x});
  // The kept row jumps over the delete to `next`, so the scan goes on past it and also removes
  // rows with larger keys.
  p.emit_insn(insn::Eq{x, keep, next, vdbe::CmpInsFlags{}, std::nullopt});
  p.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = name, .is_part_of_update = false});
  QTRY_VOID(p.preassign_label_to_next_insn(next));
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  return p.preassign_label_to_next_insn(end);
}

// The database a CREATE or DROP SEQUENCE writes, its catalog and cookie
// (marked written), and the lower-cased name.
struct SequenceTarget {
  size_t db;
  std::shared_ptr<const schema::Schema> schema;
  uint32_t version;
  std::string name;
};

// The write is announced as soon as the database is known, so a CREATE or DROP that then finds
// nothing to do has still marked it. The version read here is the one the new cookie is computed
// from.
Result<SequenceTarget> sequence_target(vdbe::ProgramBuilder& p, const Resolver& resolver, const ast::QualifiedName& q) {
  const size_t db = QTRY(resolver.resolve_database_id(q));
  auto s = QTRY(schema_for(resolver, db));
  const uint32_t version = s->schema_version;
  p.begin_write_on_database(db, version);
  return SequenceTarget{db, std::move(s), version, util::normalize_ident(q.name.value)};
}

}  // namespace

// Creation, drop and every lookup build the name here; with another prefix, sequences already
// stored in a file would no longer be found.
std::string sequence_backing_table_name(std::string_view name) {
  return std::string(schema::kSequenceTablePrefix) + std::string(name);
}

// The B-tree comes first because the schema row needs its root page, and ParseSchema comes last
// because it reads that row back. The schema cursor belongs to the caller and stays open.
Result<void> emit_sequence_backing_table(vdbe::ProgramBuilder& p, size_t db, size_t schema_cursor,
                                         const schema::Sequence& seq) {
  const std::string table_name = backing_name(seq.name);
  const std::string sql = backing_sql(table_name);
  const size_t root = p.alloc_register();
  p.emit_insn(insn::CreateBtree{.db = db, .root = root, .flags = storage::CreateBTreeFlags::kTable});
  QTRY_VOID(emit_schema_entry(p, schema_cursor, SchemaRowType::Table, table_name, table_name, root, sql));
  auto table = std::make_shared<schema::BTreeTable>(QTRY(schema::BTreeTable::from_sql(sql, 0)));
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  p.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = vdbe::RegisterOrLiteral::reg(root), .db = db});
  const size_t start = p.alloc_registers(2);
  p.emit_insn(insn::Integer{.value = seq.start, .dest = start});
  // is_called 0 says that the start value has not been handed out: with a start of 5, the first
  // nextval gives 5 rather than 5 plus the increment.
  p.emit_insn(insn::Integer{.value = 0, .dest = start + 1});
  QTRY_VOID(emit_backing_row(p, cursor, start, start + 1, seq));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  // The name sits inside an SQL string in the condition, so its single quotes are doubled.
  p.emit_insn(insn::ParseSchema{.db = db, .where_clause = fmt::format("name = '{}'", escape_sql_string(table_name))});
  return {};
}

// Returns false before any instruction is added when the sequence or its backing table is not in
// the catalog, leaving the caller to choose between an error and IF EXISTS.
Result<bool> emit_drop_sequence_cleanup(vdbe::ProgramBuilder& p, const schema::Schema& s, size_t db,
                                        const std::string& name) {
  const std::string table_name = backing_name(name);
  const auto table = s.get_btree_table(schema::Schema::normalize_table_lookup_name(table_name));
  if (!s.get_sequence(name) || !table) return false;
  auto schema_table = s.get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  // Column 1 of sqlite_schema is the name; the type limits the delete to the table's own row.
  emit_delete_rows_named(p, schema_table, 1, db, 1, table_name, "sqlite_schema", std::string("table"));
  p.emit_insn(insn::Destroy{.db = db, .root = table->root_page, .former_root_reg = p.alloc_register(), .is_temp = 0});
  p.emit_insn(insn::DropSequence{.db = db, .seq_name = name});
  return true;
}

// Does nothing for an ordinary sequence or when the schema has no sqlite_sequence. For
// __quarn_internal_autoincrement_t1 with 7 in the value register, the rows for t1 are replaced by
// the single row (t1, 7).
Result<void> emit_autoincrement_sqlite_sequence_sync(vdbe::ProgramBuilder& p, const schema::Schema& s, size_t db,
                                                     std::string_view sequence, size_t value_reg) {
  constexpr std::string_view kPrefix = "__quarn_internal_autoincrement_";
  if (!sequence.starts_with(kPrefix)) return {};
  auto it = s.tables.find("sqlite_sequence");
  const auto* seq_table = it == s.tables.end() ? nullptr : it->second.btree();
  if (!seq_table) return {};
  // The row carries the table's name as sqlite3 writes it; rows under any
  // spelling of the name go, so one row is left whoever wrote them.
  const std::string_view table = sequence.substr(kPrefix.size());
  const auto owner = s.get_btree_table(schema::Schema::normalize_table_lookup_name(table));
  // When the owning table is not in the catalog, the rest of the sequence's name is the best
  // spelling left.
  const std::string row_name = owner ? owner->sqlite_sequence_name() : std::string(table);
  // The old rows go before the new one is written; in the other order this scan would delete the
  // new row as well.
  emit_delete_rows_named(p, *seq_table, (*seq_table)->root_page, db, 0, row_name, "sqlite_sequence");
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(*seq_table)));
  p.emit_insn(insn::OpenWrite{.cursor_id = cursor,
                              .root_page = vdbe::RegisterOrLiteral::literal((*seq_table)->root_page), .db = db});
  const size_t r = p.alloc_registers(2);
  p.emit_insn(insn::String8{.value = row_name, .dest = r});
  p.emit_insn(insn::Copy{.src_reg = value_reg, .dst_reg = r + 1, .extra_amount = 0});
  const size_t rec = p.alloc_register(), key = p.alloc_register();
  p.emit_insn(insn::MakeRecord{.start_reg = QTRY(u16(r)), .count = 2, .dest_reg = QTRY(u16(rec)),
                               .index_name = std::nullopt, .affinity_str = std::nullopt});
  // The old row's rowid is not kept: the replacement is a fresh row under a new key.
  p.emit_insn(insn::NewRowid{.cursor = cursor, .rowid_reg = key, .prev_largest_reg = 0});
  p.emit_insn(insn::Insert{.cursor = cursor, .key_reg = key, .record_reg = rec, .flag = vdbe::InsertFlags(2),
                           .table_name = "sqlite_sequence"});
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return {};
}

namespace {

// The backing table of `seq` open for writing inside the sequence's own
// inner transaction; `retry` is where the program starts again when that
// transaction's commit loses to another writer. `tx` is the first of three
// registers: the path kind, the saved outer state and the commit's status.
struct BackingInInnerTx {
  size_t cursor;
  size_t tx;
  // Callers jump here after the commit, when its status asks for another run.
  BranchOffset retry;
};

// Everything emitted after this call, up to the caller's commit, is run again on a retry, so it
// must set its registers afresh each time.
Result<BackingInInnerTx> open_backing_in_inner_tx(vdbe::ProgramBuilder& p, const schema::Schema& s, size_t db,
                                                  const schema::Sequence& seq) {
  const auto table = s.get_btree_table(schema::Schema::normalize_table_lookup_name(backing_name(seq.name)));
  if (!table) return Err(TolveError::internal(fmt::format("missing backing table for sequence \"{}\"", seq.name)));
  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  const size_t tx = p.alloc_registers(3);
  const BranchOffset retry = p.allocate_label();
  // The label stands before the begin, so a retry starts a new inner transaction and opens the
  // cursor again instead of reading through the lost one.
  QTRY_VOID(p.preassign_label_to_next_insn(retry));
  p.emit_insn(insn::SequenceBeginInnerTx{.db = db, .path_kind_reg = tx, .saved_outer_reg = tx + 1});
  p.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = vdbe::RegisterOrLiteral::literal(table->root_page),
                              .db = db});
  return BackingInInnerTx{.cursor = cursor, .tx = tx, .retry = retry};
}

}  // namespace

// The next value of `seq` into `target`; `name_reg` holds the name as
// written in the call.
Result<void> emit_disk_read_nextval(vdbe::ProgramBuilder& p, const schema::Schema& s, size_t db,
                                    const schema::Sequence& seq, size_t target, size_t name_reg) {
  // Order of the program: read the watermark, compute, insert the new row, drop old rows, copy to
  // sqlite_sequence, commit. What belongs to the session is set only after the commit has held.
  const auto [cursor, tx, retry] = QTRY(open_backing_in_inner_tx(p, s, db, seq));
  const size_t g = p.alloc_registers(3);
  const BranchOffset found = p.allocate_label(), empty = p.allocate_label();
  // The empty flag is cleared inside the retried part; otherwise a 1 left by an earlier run would
  // hide a row found in this one.
  p.emit_insn(insn::Integer{.value = 0, .dest = g + 2});
  // A descending sequence has its latest value at the smallest key, an ascending one at the
  // largest. With rows 3, 4 and 5 and an increment of 1, Last stands on 5.
  if (seq.increment < 0) {
    p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = empty});
  } else {
    p.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = empty});
  }
  // The value is taken from the rowid because the value column itself stores NULL.
  p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = g});
  p.emit_insn(insn::Column{.cursor_id = cursor, .column = 1, .dest = g + 1,
                           .default_ = std::nullopt, .null_only = false, .lent = false});
  p.emit_insn(insn::Goto{.target_pc = found});
  QTRY_VOID(p.preassign_label_to_next_insn(empty));
  // On this path the registers for the value and is_called were not filled by this run; the flag
  // tells the next instruction that there was no row.
  p.emit_insn(insn::Integer{.value = 1, .dest = g + 2});
  QTRY_VOID(p.preassign_label_to_next_insn(found));
  p.emit_insn(insn::SequenceComputeNext{.db = db, .seq_name_reg = name_reg, .in_value_reg = g,
                                        .in_is_called_reg = g + 1, .was_empty_reg = g + 2, .out_value_reg = target});
  QTRY_VOID(emit_backing_row(p, cursor, target, std::nullopt, seq));
  const BranchOffset skip = p.allocate_label();
  // A cycling sequence compacts on every path: after wrapping from 10 to 1, a row 10 left behind
  // would be read as the watermark again. Without cycling an older row lies behind the new one and
  // does no harm, so a nonzero path kind leaves it.
  if (!seq.cycle) p.emit_insn(insn::If{.reg = tx, .target_pc = skip, .jump_if_null = false});
  QTRY_VOID(emit_compaction(p, cursor, seq.name, target));
  QTRY_VOID(p.preassign_label_to_next_insn(skip));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  QTRY_VOID(emit_autoincrement_sqlite_sequence_sync(p, s, db, seq.name, target));
  p.emit_insn(insn::SequenceRegisterAllocation{.db = db, .seq_name_reg = name_reg, .value_reg = target,
                                               .saved_outer_reg = tx + 1});
  p.emit_insn(insn::SequenceCommitInnerTx{.db = db, .path_kind_reg = tx, .saved_outer_reg = tx + 1, .status_reg = tx + 2});
  const BranchOffset done = p.allocate_label();
  // A status of zero or NULL ends the loop; any other value goes back to `retry` and computes a
  // new value.
  p.emit_insn(insn::IfNot{.reg = tx + 2, .target_pc = done, .jump_if_null = true});
  p.emit_insn(insn::Goto{.target_pc = retry});
  QTRY_VOID(p.preassign_label_to_next_insn(done));
  // These two run once, after the loop: a value from a lost commit never becomes the session's
  // current value through them.
  p.emit_insn(insn::SequenceTrackAllocation{.db = db, .seq_name_reg = name_reg, .value_reg = target});
  p.emit_insn(insn::SetSequenceCurrval{.seq_name_reg = name_reg, .value_reg = target});
  return {};
}

// Moves the watermark of `seq` to the integer in `value_reg` when that
// value lies beyond it. A watermark row not yet handed out (is_called 0,
// as CREATE leaves it) counts as one step short: a supplied value equal to
// it is taken, or the next allocation would hand out the value again.
Result<void> emit_disk_advance_past(vdbe::ProgramBuilder& p, const schema::Schema& s, size_t db,
                                    const schema::Sequence& seq, size_t value_reg) {
  // All comparisons happen inside the inner transaction, so a retry compares with the watermark as
  // it stands then, and may find that nothing is left to write.
  const auto [cursor, tx, retry] = QTRY(open_backing_in_inner_tx(p, s, db, seq));
  const BranchOffset skip = p.allocate_label(), write = p.allocate_label(), called = p.allocate_label();
  const size_t w = p.alloc_registers(2);
  const bool ascending = seq.increment > 0;
  // The far end in the direction of the increment, as in nextval. An empty table has nothing to
  // compare with, so the value is written at once.
  if (ascending) {
    p.emit_insn(insn::Last{.cursor_id = cursor, .pc_if_empty = write});
  } else {
    p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = write});
  }
  p.emit_insn(insn::RowId{.cursor_id = cursor, .dest = w});
  p.emit_insn(insn::Column{.cursor_id = cursor, .column = 1, .dest = w + 1,
                           .default_ = std::nullopt, .null_only = false, .lent = false});
  // A nonzero is_called means the watermark has been handed out, which decides whether an equal
  // value is beyond it.
  p.emit_insn(insn::If{.reg = w + 1, .target_pc = called, .jump_if_null = false});
  if (ascending) {
    // Not handed out yet: with the watermark at 5, a supplied 4 is skipped, but 5 itself is
    // written and so marked as used.
    p.emit_insn(insn::Lt{value_reg, w, skip, vdbe::CmpInsFlags{}, std::nullopt});
  } else {
    p.emit_insn(insn::Gt{value_reg, w, skip, vdbe::CmpInsFlags{}, std::nullopt});
  }
  p.emit_insn(insn::Goto{.target_pc = write});
  QTRY_VOID(p.preassign_label_to_next_insn(called));
  if (ascending) {
    // Handed out already: with the watermark at 5, both 4 and 5 are skipped and 6 is written.
    p.emit_insn(insn::Le{value_reg, w, skip, vdbe::CmpInsFlags{}, std::nullopt});
  } else {
    p.emit_insn(insn::Ge{value_reg, w, skip, vdbe::CmpInsFlags{}, std::nullopt});
  }
  QTRY_VOID(p.preassign_label_to_next_insn(write));
  QTRY_VOID(emit_backing_row(p, cursor, value_reg, std::nullopt, seq));
  const size_t name = p.alloc_register();
  p.emit_insn(insn::String8{.value = seq.name, .dest = name});
  p.emit_insn(insn::SetSequenceCurrval{.seq_name_reg = name, .value_reg = value_reg});
  const BranchOffset kept = p.allocate_label();
  // The same rule as in nextval: only a sequence that cannot wrap may leave old rows in place.
  if (!seq.cycle) p.emit_insn(insn::If{.reg = tx, .target_pc = kept, .jump_if_null = false});
  QTRY_VOID(emit_compaction(p, cursor, seq.name, value_reg));
  QTRY_VOID(p.preassign_label_to_next_insn(kept));
  QTRY_VOID(emit_autoincrement_sqlite_sequence_sync(p, s, db, seq.name, value_reg));
  // A skipped value still has an open cursor and an inner transaction, so this path joins the
  // other ahead of the close and the commit.
  QTRY_VOID(p.preassign_label_to_next_insn(skip));
  p.emit_insn(insn::Close{.cursor_id = cursor});
  p.emit_insn(insn::SequenceCommitInnerTx{.db = db, .path_kind_reg = tx, .saved_outer_reg = tx + 1, .status_reg = tx + 2});
  const BranchOffset done = p.allocate_label();
  p.emit_insn(insn::IfNot{.reg = tx + 2, .target_pc = done, .jump_if_null = true});
  p.emit_insn(insn::Goto{.target_pc = retry});
  return p.preassign_label_to_next_insn(done);
}

// With IF NOT EXISTS an existing sequence ends the statement before any table is created and
// without a new cookie. The name arrives in lower case, so the reserved prefix is caught in any
// spelling.
Result<void> translate_create_sequence(vdbe::ProgramBuilder& p, const Resolver& resolver,
                                       const ast::Stmt::CreateSequence& stmt) {
  const auto [db, s, version, name] = QTRY(sequence_target(p, resolver, stmt.seq_name));
  if (name.starts_with("__quarn_internal_autoincrement_")) {
    return Err(parse_error(fmt::format("sequence name \"{}\" is reserved for internal AUTOINCREMENT use", name)));
  }
  if (s->get_sequence(name)) {
    if (stmt.if_not_exists) return {};
    return Err(parse_error(fmt::format("sequence \"{}\" already exists", name)));
  }
  // From here on the values come from `seq`, not from the statement, so the stored row and the
  // catalog entry cannot differ.
  const schema::Sequence seq =
      QTRY(schema::Sequence::new_(name, stmt.start, stmt.increment, stmt.min_value, stmt.max_value, stmt.cycle));
  auto schema_table = s->get_btree_table("sqlite_schema");
  if (!schema_table) return Err(TolveError::internal("sqlite_schema is missing from the catalog"));
  const size_t schema_cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(schema_table)));
  p.emit_insn(insn::OpenWrite{.cursor_id = schema_cursor, .root_page = vdbe::RegisterOrLiteral::literal(1), .db = db});

  QTRY_VOID(emit_sequence_backing_table(p, db, schema_cursor, seq));
  // The catalog learns of the sequence only after its backing table has been created and read
  // back, since using a sequence needs both.
  p.emit_insn(insn::AddSequence{.db = db, .name = name, .start = seq.start, .increment = seq.increment,
                                .min_value = seq.min_value, .max_value = seq.max_value, .cycle = seq.cycle});
  // The raised cookie tells other connections and prepared statements that the schema they know is
  // out of date.
  p.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                              .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

Result<void> translate_drop_sequence(vdbe::ProgramBuilder& p, const Resolver& resolver,
                                     const ast::Stmt::DropSequence& stmt) {
  const auto [db, s, version, name] = QTRY(sequence_target(p, resolver, stmt.seq_name));
  // The cleanup adds its instructions and reports whether it found the sequence, so the cookie
  // rises only when something was dropped.
  if (!QTRY(emit_drop_sequence_cleanup(p, *s, db, name))) {
    if (stmt.if_exists) return {};
    return Err(parse_error(fmt::format("sequence \"{}\" does not exist", name)));
  }
  p.emit_insn(insn::SetCookie{.db = db, .cookie = vdbe::Cookie::SchemaVersion,
                              .value = static_cast<int32_t>(version + 1), .p5 = 0});
  return {};
}

// The sequence has to be known at compile time, because its root page and descriptor become part
// of the program; hence the first argument must be a string literal and not an expression.
Result<void> translate_sequence_function(vdbe::ProgramBuilder& p, const ast::ExprList& args,
                                         const TableReferences* refs, const Resolver& resolver, size_t target,
                                         bool is_setval) {
  const auto* lit = args.empty() ? nullptr : args[0]->as<ast::Literal>();
  const auto* str = lit ? std::get_if<ast::Literal::String>(&lit->v) : nullptr;
  if (!str) return Err(parse_error("expected a string literal argument"));
  // The literal as written: its quotes go, a doubled one inside reads as
  // one, so a sequence named s'x is found by 's''x'.
  std::string_view quoted = str->text;
  if (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'') quoted = quoted.substr(1, quoted.size() - 2);
  std::string unquoted;
  for (size_t k = 0; k < quoted.size(); ++k) {
    unquoted += quoted[k];
    if (quoted[k] == '\'' && k + 1 < quoted.size() && quoted[k + 1] == '\'') ++k;
  }
  const std::string_view text = unquoted;
  size_t db = 0;
  std::string name = util::normalize_ident(text);
  // The first dot splits the text: 'aux.s1' means s1 in the attached database aux. Without a dot
  // the sequence is looked up in main only.
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const std::string db_name = util::normalize_ident(text.substr(0, dot));
    name = util::normalize_ident(text.substr(dot + 1));
    if (db_name == "temp") {
      db = 1;
    } else if (db_name != "main") {
      auto id = resolver.get_attached_database(db_name);
      if (!id) return Err(TolveError::invalid_argument(fmt::format("no such database: {}", db_name)));
      db = *id;
    }
  }
  const auto s = QTRY(schema_for(resolver, db));
  const auto seq = s->get_sequence(name);
  const auto table = s->get_btree_table(schema::Schema::normalize_table_lookup_name(backing_name(name)));
  // Both are needed: the descriptor comes from the sequence, the root page from its table. The
  // message shows the text as the caller wrote it.
  if (!seq || !table) return Err(parse_error(fmt::format("sequence \"{}\" does not exist", text)));
  // The arguments lie in consecutive registers: the name in a, then for setval the value in a + 1
  // and the optional is_called in a + 2.
  const size_t a = p.alloc_registers(args.size());
  for (size_t i = 0; i < args.size(); ++i) QTRY(translate_expr(p, refs, *args[i], a + i, resolver));
  p.begin_write_on_database(db, s->schema_version);
  if (!is_setval) return emit_disk_read_nextval(p, *s, db, *seq, target, a);

  const size_t cursor = p._alloc_cursor_id(std::nullopt, vdbe::CursorType::table(table_desc(table)));
  p.emit_insn(insn::OpenWrite{.cursor_id = cursor, .root_page = vdbe::RegisterOrLiteral::literal(table->root_page),
                              .db = db});
  // The function comes before the scan, so an error it raises stops the program while the old rows
  // are still in place.
  p.emit_insn(insn::Function{.constant_mask = 0, .start_reg = a, .dest = target,
                             .func = functions::FuncCtx{functions::Func(functions::ScalarFunc::SetVal), args.size()}});
  const BranchOffset end = p.allocate_label(), top = p.allocate_label();
  p.emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  QTRY_VOID(p.preassign_label_to_next_insn(top));
  // Every row goes, not only those behind the new value, because setval may move backwards: after
  // setting 3 with a row 9 left, an ascending nextval would still read 9.
  p.emit_insn(insn::Delete{.cursor_id = cursor, .table_name = table->name, .is_part_of_update = false});
  p.emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = top});
  QTRY_VOID(p.preassign_label_to_next_insn(end));
  // With two arguments the value counts as used, so nextval steps past it; a third argument of 0
  // makes nextval return the value itself.
  QTRY_VOID(emit_backing_row(p, cursor, a + 1, args.size() > 2 ? std::optional(a + 2) : std::nullopt, *seq));
  p.emit_insn(insn::SetSequenceCurrval{.seq_name_reg = a, .value_reg = a + 1});
  p.emit_insn(insn::Close{.cursor_id = cursor});
  return emit_autoincrement_sqlite_sequence_sync(p, *s, db, seq->name, a + 1);
}

}  // namespace quarn_core::translate
