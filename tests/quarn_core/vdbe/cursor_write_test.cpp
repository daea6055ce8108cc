// Hand-built programs that insert, update and delete rows and index entries
// in files sqlite3 made, committed through the pager; sqlite3 then reads the
// same rows and finds the file sound. Also the counting rules, NewRowid's
// choices, the IdxInsert and IdxDelete rules, and ephemeral tables.
#include <gtest/gtest.h>

#include "../test_values.h"
#include "cursor_test_harness.h"
#include "quarn_core/schema.h"
#include "tests/quarn_core/storage/btree_test_harness.h"

namespace quarn_test {
namespace {

// Keeps the built program next to its rows, because the counters that the tests check live in
// built.state and are read after the run has ended.
struct Prog {
  Built built;
  std::vector<std::vector<Value>> rows;
};

// Fixture for one database file with one write transaction. The programs of a test run one after
// another in that transaction, so each sees the rows its predecessors wrote; sqlite3 looks at the
// result only after commit().
class CursorWriteTest : public ::testing::Test {
 protected:
  // Makes the file with `schema` and begins the write transaction at once, so run_program() needs
  // no transaction step of its own. A null backend leaves the choice to the pager harness.
  void open(const std::string& schema, std::shared_ptr<io::IO> backend = nullptr) {
    if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
    file = std::make_unique<SqliteFile>(schema, std::move(backend));
    file->db->begin();
  }
  uint32_t root_of(const std::string& name) { return file->root(name); }
  // Runs the program in the open write transaction.
  Result<Prog> run_program(const std::function<void(ProgramBuilder&)>& body) {
    auto b = new_builder();
    // The body only emits instructions; nothing runs until the builder has been finished against
    // the file's connection. Values computed in the body's C++ code are therefore fixed when the
    // program is built.
    body(b);
    Prog p{finish(std::move(b), file->conn), {}};
    // A failing run leaves here with the error, and the built program goes with it: a test can
    // inspect counters only for programs that succeeded.
    p.rows = QTRY(run(p.built, file->db->pager));
    return p;
  }
  // Must come before the first file->sqlite() call of a test. It commits, then ends the read
  // transaction if its lock is still held, so that sqlite3 meets finished data and no lock of
  // ours.
  void commit() {
    auto r = file->db->commit();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    file->close();
  }
  std::unique_ptr<SqliteFile> file;
};

// t(a INTEGER PRIMARY KEY, b TEXT) with the index i(b), cursors 0 and 1.
struct TableAndIndex {
  // Cursor ids, not root pages: the caller still has to emit an OpenWrite for each before using
  // it.
  size_t t, i;
};
// Describes the schema to the program; the descriptions must match the CREATE statements given to
// open(). The 0 marks column a as the rowid alias, and the index has rowids, so its entries are
// (b, rowid).
TableAndIndex declare(ProgramBuilder& b, bool unique_index = false) {
  auto t = table_desc("t", {"a", "b"}, 0);
  auto i = index_desc("i", {{"b", SortOrder::Asc}}, true, unique_index);
  // Members in braces are initialised from left to right, so the table cursor is allocated before
  // the index cursor.
  return {b._alloc_cursor_id(CursorKey::table(1), CursorType::table(t)),
          b._alloc_cursor_id(CursorKey::index_of(1, i), CursorType::index(i))};
}

// The parameter says whether page reads are delayed. Both runs must end with the same counts and
// the same file.
class InsertUpdateDelete : public CursorWriteTest, public ::testing::WithParamInterface<bool> {};

// With the parameter set, every page read stays pending until waited for:
// each instruction must resume where the read stopped it.
TEST_P(InsertUpdateDelete, WhatSqliteReads) {
  std::shared_ptr<io::IO> backend;
  if (GetParam()) backend = std::make_shared<DelayedReadIO>(io::UnixIO::new_());
  open("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX i ON t(b);"
       "INSERT INTO t VALUES(5, 'five'), (9, 'nine');",
       backend);
  // The roots are captured by value in C++ and become literals in the programs, so both programs
  // below address the same two trees.
  const uint32_t troot = root_of("t"), iroot = root_of("i");
  // 300 new rows (texts long enough to spill some rows to overflow pages),
  // each with its index entry.
  auto ins = run_program([&](ProgramBuilder& b) {
    const auto c = declare(b);
    b.emit_insn(insn::OpenWrite{.cursor_id = c.t, .root_page = RegisterOrLiteral::literal(troot), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = c.i, .root_page = RegisterOrLiteral::literal(iroot), .db = 0});
    // alloc_registers(2) gives neighbouring registers and returns the first; MakeRecord reads such
    // a run, so cols and cols + 1 are the two fields of one row.
    const size_t n = b.alloc_register(), rowid = b.alloc_register(), cols = b.alloc_registers(2);
    const size_t rec = b.alloc_register(), key = b.alloc_registers(2), irec = b.alloc_register();
    const size_t pad = b.alloc_register(), cnt = b.alloc_register();
    // The loop body runs for n = 299 down to 0, which makes 300 rows.
    b.emit_insn(insn::Integer{.value = 299, .dest = n});
    b.emit_insn(insn::String8{.value = std::string(700, 'p'), .dest = pad});
    const BranchOffset top = b.allocate_label();
    (void)b.preassign_label_to_next_insn(top);
    // The largest rowid is 9 at first, so the passes receive 10, 11 and so on up to 309.
    b.emit_insn(insn::NewRowid{.cursor = c.t, .rowid_reg = rowid, .prev_largest_reg = 0});
    // Column a is stored as NULL because it aliases the rowid; the real number travels in the
    // Insert's key register. MakeRecord must still find a field there, or b would move to column
    // 0.
    b.emit_insn(insn::Null{.dest = cols});
    // Appending n makes every text different: 'ppp...299' has 703 characters and 'ppp...0' has
    // 701. The 703 is what max(length(b)) finds at the end.
    b.emit_insn(insn::Concat{.lhs = pad, .rhs = n, .dest = cols + 1});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = 2, .dest_reg = static_cast<uint16_t>(rec)});
    b.emit_insn(insn::Insert{.cursor = c.t, .key_reg = rowid, .record_reg = rec, .flag = {}, .table_name = "t"});
    // The index entry repeats the text and ends with the rowid. The same two values, in the same
    // order, are needed later to delete it.
    b.emit_insn(insn::Copy{.src_reg = cols + 1, .dst_reg = key, .extra_amount = 0});
    b.emit_insn(insn::Copy{.src_reg = rowid, .dst_reg = key + 1, .extra_amount = 0});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(key), .count = 2, .dest_reg = static_cast<uint16_t>(irec)});
    b.emit_insn(insn::IdxInsert{.cursor_id = c.i, .record_reg = irec, .flags = {IdxInsertFlags::kCountChange}});
    // Jumps back while n is positive and takes 1 off it. With n = 0 it falls through, so the pass
    // for 0 is the last one.
    b.emit_insn(insn::IfPos{.reg = n, .target_pc = top, .decrement_by = 1});
    b.emit_insn(insn::Count{.cursor_id = c.t, .target_reg = cnt, .exact = true});
    b.emit_insn(insn::ResultRow{.start_reg = cnt, .count = 1});
  });
  ASSERT_TRUE(ins.has_value()) << ins.error().to_string();
  // The 2 rows that sqlite3 inserted plus the 300 new ones.
  EXPECT_EQ(ins->rows[0][0].as_integer(), 302);
  // Only the table rows count as changes: the 300 index entries do not raise this number, though
  // their IdxInsert carries kCountChange.
  EXPECT_EQ(ins->built.state->change_count.load(), 300);
  // Unlike the change count, this one covers both trees: 300 table rows and 300 index entries.
  EXPECT_EQ(ins->built.state->metrics.rows_written, 600u);
  EXPECT_EQ(file->conn->last_insert_rowid.load(), 309);

  // Delete rowid 9 and every tenth new row, with their index entries;
  // rewrite rowid 5 under the same rowid with a new text.
  auto del = run_program([&](ProgramBuilder& b) {
    const auto c = declare(b);
    b.emit_insn(insn::OpenWrite{.cursor_id = c.t, .root_page = RegisterOrLiteral::literal(troot), .db = 0});
    b.emit_insn(insn::OpenWrite{.cursor_id = c.i, .root_page = RegisterOrLiteral::literal(iroot), .db = 0});
    const size_t id = b.alloc_register(), key = b.alloc_registers(2), step = b.alloc_register(), stop = b.alloc_register();
    b.emit_insn(insn::Integer{.value = 9, .dest = id});
    b.emit_insn(insn::Integer{.value = 10, .dest = step});
    b.emit_insn(insn::Integer{.value = 309, .dest = stop});
    const BranchOffset top = b.allocate_label(), skip = b.allocate_label(), done = b.allocate_label();
    (void)b.preassign_label_to_next_insn(top);
    // Positions the table cursor for the Column and Delete below. A missing rowid would go to
    // skip, where the loop simply moves on to the next id.
    b.emit_insn(insn::SeekRowid{.cursor_id = c.t, .src_reg = id, .target_pc = skip});
    // The text has to be read while the row still exists, since the index entry can be found only
    // by its full key (b, rowid).
    b.emit_insn(insn::Column{.cursor_id = c.t, .column = 1, .dest = key});
    b.emit_insn(insn::Copy{.src_reg = id, .dst_reg = key + 1, .extra_amount = 0});
    // Raising on a missing entry turns any disagreement between table and index into a failure of
    // the program, instead of a silent leftover.
    b.emit_insn(insn::IdxDelete{.start_reg = key, .num_regs = 2, .cursor_id = c.i, .raise_error_if_no_matching_entry = true});
    b.emit_insn(insn::Delete{.cursor_id = c.t, .table_name = "t", .is_part_of_update = false});
    (void)b.preassign_label_to_next_insn(skip);
    b.emit_insn(insn::Add{.lhs = id, .rhs = step, .dest = id});
    // Visits 9, 19, ..., 309, which is 31 ids. After 309 the sum is 319, the comparison fails and
    // the loop ends.
    b.emit_insn(insn::Le{.lhs = id, .rhs = stop, .target_pc = top, .flags = {}, .collation = std::nullopt});
    // UPDATE t SET b = 'FIVE' WHERE a = 5, as an UPDATE writes it.
    const size_t cols = b.alloc_registers(2), rec = b.alloc_register(), old = b.alloc_registers(2);
    b.emit_insn(insn::Integer{.value = 5, .dest = id});
    b.emit_insn(insn::SeekRowid{.cursor_id = c.t, .src_reg = id, .target_pc = done});
    // Saves the old text before the Insert replaces it; afterwards the entry ('five', 5) could no
    // longer be built.
    b.emit_insn(insn::Column{.cursor_id = c.t, .column = 1, .dest = old});
    b.emit_insn(insn::Copy{.src_reg = id, .dst_reg = old + 1, .extra_amount = 0});
    b.emit_insn(insn::IdxDelete{.start_reg = old, .num_regs = 2, .cursor_id = c.i, .raise_error_if_no_matching_entry = true});
    b.emit_insn(insn::Null{.dest = cols});
    b.emit_insn(insn::String8{.value = "FIVE", .dest = cols + 1});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = 2, .dest_reg = static_cast<uint16_t>(rec)});
    // Reuses the position that SeekRowid left on row 5, so the row is overwritten in place and
    // needs no Delete. kSkipLastRowid keeps 5 from becoming the last inserted rowid.
    b.emit_insn(insn::Insert{.cursor = c.t, .key_reg = id, .record_reg = rec,
                             .flag = {InsertFlags::kSkipLastRowid}, .table_name = "t"});
    // Only the text is replaced: old + 1 still holds the rowid 5, so the new entry becomes
    // ('FIVE', 5).
    b.emit_insn(insn::Copy{.src_reg = cols + 1, .dst_reg = old, .extra_amount = 0});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(old), .count = 2, .dest_reg = static_cast<uint16_t>(rec)});
    b.emit_insn(insn::IdxInsert{.cursor_id = c.i, .record_reg = rec, .flags = {}});
    (void)b.preassign_label_to_next_insn(done);
  });
  ASSERT_TRUE(del.has_value()) << del.error().to_string();
  // The 31 deleted rows and the one rewritten row; deleting and adding index entries adds nothing.
  EXPECT_EQ(del->built.state->change_count.load(), 31 + 1);
  EXPECT_EQ(file->conn->last_insert_rowid.load(), 309);  // the UPDATE leaves it
  commit();
  EXPECT_EQ(file->sqlite("PRAGMA integrity_check;"), "ok");
  // 302 - 31 = 271 rows. The rowids summed to 5 + 9 + (10 + ... + 309) = 47864, and the deleted
  // ones to 4929, which leaves 42935. 'FIVE' is the minimum because capitals sort before small
  // letters.
  EXPECT_EQ(file->sqlite("SELECT count(*), sum(a), min(b), max(length(b)) FROM t;"), "271|42935|FIVE|703");
  EXPECT_EQ(file->sqlite("SELECT count(*) FROM t WHERE a % 10 = 9;"), "0");
  // INDEXED BY forces sqlite3 to go through i, so this finds row 5 only if the new index entry is
  // in its right place.
  EXPECT_EQ(file->sqlite("SELECT a FROM t INDEXED BY i WHERE b = 'FIVE';"), "5");
}

INSTANTIATE_TEST_SUITE_P(Reads, InsertUpdateDelete, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Delayed" : "Immediate"; });

// The cases share one table and one transaction and depend on their order. The counters belong to
// each program's own state and start afresh, while the last rowid belongs to the connection and is
// reset by hand.
TEST_F(CursorWriteTest, CountingRulesAndIdenticalRows) {
  open("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES(1, 'x');");
  const uint32_t troot = root_of("t");
  struct Case {
    const char* name;
    InsertFlags flags;
    std::string table;
    int64_t rowid;
    const char* text;
    // The expected results. A last_rowid of 0 means that the Insert left the connection's value
    // alone, as it is set to 0 before each case.
    int64_t change, total, rows_written, last_rowid;
  };
  // The identical rewrite has to come before the changed one, because it relies on row 1 still
  // holding 'x'. The other cases use new rowids (7 to 10), so none of them disturbs another.
  const std::vector<Case> cases = {
      {"a plain insert counts and sets the last rowid", {}, "t", 7, "y", 1, 1, 1, 7},
      {"an identical rewrite writes nothing but counts", {InsertFlags::kSkipLastRowid | InsertFlags::kSeekBeforeWrite},
       "t", 1, "x", 1, 1, 0, 0},
      {"a changed rewrite writes and counts", {InsertFlags::kSkipLastRowid | InsertFlags::kSeekBeforeWrite}, "t", 1,
       "z", 1, 1, 1, 0},
      {"change-capture rows count only in the total", {InsertFlags::kSkipChangeCount | InsertFlags::kSkipLastRowid},
       "t", 8, "c", 0, 1, 1, 0},
      {"sqlite_sequence counts nothing", {InsertFlags::kSeekBeforeWrite}, "sqlite_sequence", 9, "s", 0, 0, 1, 0},
      {"an ephemeral target counts nothing", {InsertFlags::kEphemeralTarget}, "t", 10, "e", 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file->conn->last_insert_rowid.store(0);
    auto p = run_program([&](ProgramBuilder& b) {
      const auto cs = declare(b);
      b.emit_insn(insn::OpenWrite{.cursor_id = cs.t, .root_page = RegisterOrLiteral::literal(troot), .db = 0});
      const size_t id = b.alloc_register(), cols = b.alloc_registers(2), rec = b.alloc_register();
      b.emit_insn(insn::Integer{.value = c.rowid, .dest = id});
      // An Insert without kSeekBeforeWrite expects an earlier instruction to have positioned the
      // cursor. NotExists does that here.
      if (!c.flags.has(InsertFlags::kSeekBeforeWrite)) {
        const BranchOffset go = b.allocate_label();
        // The target is the next instruction, so found and not found continue alike; only the seek
        // matters.
        b.emit_insn(insn::NotExists{.cursor = cs.t, .rowid_reg = id, .target_pc = go});
        (void)b.preassign_label_to_next_insn(go);
      }
      b.emit_insn(insn::Null{.dest = cols});
      b.emit_insn(insn::String8{.value = c.text, .dest = cols + 1});
      b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = 2, .dest_reg = static_cast<uint16_t>(rec)});
      // The table name given here affects only the counting. The cursor is on t in every case, so
      // even the row written as "sqlite_sequence" lands in t, as 9s in the final list.
      b.emit_insn(insn::Insert{.cursor = cs.t, .key_reg = id, .record_reg = rec, .flag = c.flags, .table_name = c.table});
    });
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(p->built.state->change_count.load(), c.change);
    EXPECT_EQ(p->built.state->total_change_count.load(), c.total);
    EXPECT_EQ(p->built.state->metrics.rows_written, static_cast<uint64_t>(c.rows_written));
    EXPECT_EQ(file->conn->last_insert_rowid.load(), c.last_rowid);
  }
  // A Delete that is part of an UPDATE counts nothing.
  for (bool part_of_update : {true, false}) {
    auto p = run_program([&](ProgramBuilder& b) {
      const auto cs = declare(b);
      b.emit_insn(insn::OpenWrite{.cursor_id = cs.t, .root_page = RegisterOrLiteral::literal(troot), .db = 0});
      const size_t id = b.alloc_register();
      // Each pass removes a row that an earlier case inserted: first 7, as part of an update, then
      // 8. A miss would skip the Delete and show up as rows_written 0.
      b.emit_insn(insn::Integer{.value = part_of_update ? 7 : 8, .dest = id});
      const BranchOffset miss = b.allocate_label();
      b.emit_insn(insn::SeekRowid{.cursor_id = cs.t, .src_reg = id, .target_pc = miss});
      b.emit_insn(insn::Delete{.cursor_id = cs.t, .table_name = "t", .is_part_of_update = part_of_update});
      (void)b.preassign_label_to_next_insn(miss);
    });
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->built.state->change_count.load(), part_of_update ? 0 : 1);
    // Being part of an update hides the Delete from the change count but not from the rows
    // written.
    EXPECT_EQ(p->built.state->metrics.rows_written, 1u);
  }
  commit();
  EXPECT_EQ(file->sqlite("PRAGMA integrity_check;"), "ok");
  // Rows 7 and 8 are deleted again and row 1 has its changed text, which leaves 1, 9 and 10.
  EXPECT_EQ(file->sqlite("SELECT group_concat(a || b, ',') FROM t;"), "1z,9s,10e");
}

// Covers the three ways to choose: an empty table, one above the largest rowid, and random probing
// when the largest rowid has no successor. The programs only ask for a rowid and insert nothing.
TEST_F(CursorWriteTest, NewRowidChoices) {
  open("CREATE TABLE e(a INTEGER PRIMARY KEY, b); CREATE TABLE f(a INTEGER PRIMARY KEY, b);"
       "INSERT INTO f VALUES(41, 'x'); CREATE TABLE g(a INTEGER PRIMARY KEY, b);"
       "INSERT INTO g VALUES(9223372036854775807, 'max');",
       nullptr);
  auto new_rowid = [&](const std::string& table) {
    return run_program([&](ProgramBuilder& b) {
      auto t = table_desc(table, {"a", "b"}, 0);
      const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(t));
      b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::literal(root_of(table)), .db = 0});
      const size_t r = b.alloc_registers(2);
      // A value that no case expects, so the check on the second column shows that NewRowid really
      // wrote the previous largest rowid there.
      b.emit_insn(insn::Integer{.value = -1, .dest = r + 1});
      b.emit_insn(insn::NewRowid{.cursor = c, .rowid_reg = r, .prev_largest_reg = r + 1});
      b.emit_insn(insn::ResultRow{.start_reg = r, .count = 2});
    });
  };
  auto e = new_rowid("e");
  ASSERT_TRUE(e.has_value());
  // An empty table reports 0 as its largest rowid and starts at 1.
  EXPECT_EQ(rows_text(e->rows), "1|0");
  auto f = new_rowid("f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(rows_text(f->rows), "42|41");
  auto g = new_rowid("g");
  ASSERT_TRUE(g.has_value());
  const int64_t probed = g->rows[0][0].as_integer();
  // INT64_MAX + 1 would overflow, so the rowid is a random one. Its exact value is unknown here;
  // only the limits 1 and 2^62, both included, can be checked.
  EXPECT_GE(probed, 1);
  EXPECT_LE(probed, int64_t{1} << 62);
  EXPECT_EQ(g->rows[0][1].as_integer(), INT64_MAX);
}

TEST_F(CursorWriteTest, NewRowidGivesUpAfterAHundredTakenCandidates) {
  // Every random number is 41, so every candidate is 42, which is taken.
  open("CREATE TABLE g(a INTEGER PRIMARY KEY, b); INSERT INTO g VALUES(42, 'x'), (9223372036854775807, 'max');",
       std::make_shared<FixedRandomIO>(io::UnixIO::new_(), 41));
  // The row at INT64_MAX forces probing and row 42 blocks each candidate, so both rows are needed
  // to reach the error. It must end as an error rather than loop for ever.
  auto p = run_program([&](ProgramBuilder& b) {
    auto t = table_desc("g", {"a", "b"}, 0);
    const size_t c = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(t));
    b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::literal(root_of("g")), .db = 0});
    const size_t r = b.alloc_register();
    b.emit_insn(insn::NewRowid{.cursor = c, .rowid_reg = r, .prev_largest_reg = 0});
  });
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), TolveError::Kind::DatabaseFull);
  EXPECT_EQ(p.error().text(), "Unable to find an unused rowid after 100 attempts - database is probably full");
}

// A program compiled as feeding views looks up the table it writes before
// the row goes in: a table the catalog does not know is refused before the
// write, so that no failing statement leaves the row behind (the recording
// itself is checked through SQL in view_maintenance_test).
TEST_F(CursorWriteTest, WritesFeedingViewsCheckTheirTableBeforeTheWrite) {
  open("CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; CREATE TABLE r(a INTEGER PRIMARY KEY, b);");
  auto schema = std::make_shared<schema::Schema>();
  file->conn->set_schema(schema);
  // Registers a view that depends on r without adding r itself to the schema, which is the very
  // state that the Insert must refuse.
  schema->add_materialized_view_dependency("r", "mv");
  auto rowid = run_program([&](ProgramBuilder& b) {
    // Marks the program as one that records rows for views; it has to be set while building,
    // before run_program() finishes the builder.
    b.records_views = true;
    auto t = table_desc("r", {"a", "b"}, 0);
    const size_t c = b._alloc_cursor_id(CursorKey::table(2), CursorType::table(t));
    b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::literal(root_of("r")), .db = 0});
    const size_t id = b.alloc_register(), rec = b.alloc_register();
    b.emit_insn(insn::Integer{.value = 7, .dest = id});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(id), .count = 1,
                                 .dest_reg = static_cast<uint16_t>(rec)});
    b.emit_insn(insn::Insert{.cursor = c, .key_reg = id, .record_reg = rec, .flag = {}, .table_name = "r"});
  });
  ASSERT_FALSE(rowid.has_value());
  EXPECT_EQ(rowid.error().to_string(), "Internal error: no table r for its materialized views");
  // The transaction is still usable after the refused statement. Committing it makes the next
  // check meaningful: a row written before the refusal would now be visible to sqlite3.
  commit();
  EXPECT_EQ(file->sqlite("SELECT (SELECT count(*) FROM w) + (SELECT count(*) FROM r);"), "0");
}

// The table u has no rowid, so its rows are themselves entries (k, v) of a tree ordered by k. That
// lets the test write them with IdxInsert and read them back as plain rows.
TEST_F(CursorWriteTest, IndexEntryRules) {
  open("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE UNIQUE INDEX i ON t(b);"
       "CREATE TABLE u(k, v, PRIMARY KEY(k)) WITHOUT ROWID; INSERT INTO t VALUES(1, 'a'), (2, 'b');"
       "INSERT INTO u VALUES('a', 1);");
  const uint32_t iroot = root_of("i"), uroot = root_of("u");
  // Writes one entry (k, extra...) to the cursor with the given flags; with
  // `affinity`, MakeRecord converts the key first and IdxInsert places the
  // entry by the record's source registers, as INSERT emits it.
  auto idx_insert = [&](bool rowid_index, std::vector<Value> key, IdxInsertFlags flags,
                        std::optional<std::string> affinity = std::nullopt) {
    return run_program([&](ProgramBuilder& b) {
      // The description for u names only k as a key column, so v is carried along but takes no
      // part in finding duplicates.
      auto ix = rowid_index ? index_desc("i", {{"b", SortOrder::Asc}}, true, true)
                            : index_desc("sqlite_autoindex_u_1", {{"k", SortOrder::Asc}}, false, true);
      const size_t c = b._alloc_cursor_id(std::nullopt, CursorType::index(ix));
      b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::literal(rowid_index ? iroot : uroot), .db = 0});
      const size_t r = b.alloc_registers(key.size()), rec = b.alloc_register();
      for (size_t k = 0; k < key.size(); ++k) emit_load(b, key[k], r + k);
      const auto n = static_cast<uint16_t>(key.size());
      // The affinity string has one letter for each register of the record, so "DD" covers k and
      // v.
      b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(r), .count = n,
                                   .dest_reg = static_cast<uint16_t>(rec), .affinity_str = affinity});
      if (affinity) {
        // Passing the registers means that the place is found from the converted values. That
        // place must agree with what the record stores, or the tree would be out of order.
        b.emit_insn(insn::IdxInsert{.cursor_id = c, .record_reg = rec, .unpacked_start = r, .unpacked_count = n,
                                    .flags = flags});
      } else {
        b.emit_insn(insn::IdxInsert{.cursor_id = c, .record_reg = rec, .flags = flags});
      }
    });
  };
  // A unique key without rowid: a duplicate fails, or is skipped.
  auto dup = idx_insert(false, {T("a"), I(5)}, {});
  // ('a', 5) clashes with the stored ('a', 1) although the values of v differ.
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: duplicate key");
  // Success here means skipped, not replaced: the final listing still shows a with 1.
  EXPECT_TRUE(idx_insert(false, {T("a"), I(5)}, {IdxInsertFlags::kIgnoreDuplicate}).has_value());
  EXPECT_TRUE(idx_insert(false, {T("c"), I(3)}, {}).has_value());
  // Placed by the converted registers: the text '5' made an integer sorts
  // between 3 and 10, not after every number; '3' made an integer is the
  // stored 3.
  EXPECT_TRUE(idx_insert(false, {I(10), I(4)}, {}, "DD").has_value());
  // Goes in after 10 but sorts before it. With 3 and 10 both present, the text '5' that follows
  // has a neighbour on each side.
  EXPECT_TRUE(idx_insert(false, {I(3), I(2)}, {}, "DD").has_value());
  EXPECT_TRUE(idx_insert(false, {T("5"), I(6)}, {}, "DD").has_value());
  // Compared as text, '3' would equal no stored key and would be inserted as a second row;
  // converted, it meets the 3 from above.
  auto converted_dup = idx_insert(false, {T("3"), I(7)}, {}, "DD");
  ASSERT_FALSE(converted_dup.has_value());
  EXPECT_EQ(converted_dup.error().text(), "UNIQUE constraint failed: duplicate key");
  // Entries that carry a rowid compare one value fewer: no duplicate error
  // (uniqueness is NoConflict's job there).
  auto noconflict = [&](std::vector<Value> key) {
    return run_program([&](ProgramBuilder& b) {
      auto ix = index_desc("i", {{"b", SortOrder::Asc}}, true, true);
      const size_t c = b._alloc_cursor_id(std::nullopt, CursorType::index(ix));
      b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = iroot, .db = 0});
      const size_t r = b.alloc_registers(key.size()), out = b.alloc_register();
      for (size_t k = 0; k < key.size(); ++k) emit_load(b, key[k], r + k);
      const BranchOffset ok = b.allocate_label(), done = b.allocate_label();
      // Looks up the key alone, without a rowid, and jumps to ok if no entry has the same key.
      // Falling through therefore means a conflict.
      b.emit_insn(insn::NoConflict{.cursor_id = c, .target_pc = ok, .record_reg = r, .num_regs = key.size()});
      b.emit_insn(insn::String8{.value = "conflict", .dest = out});
      b.emit_insn(insn::Goto{.target_pc = done});
      (void)b.preassign_label_to_next_insn(ok);
      b.emit_insn(insn::String8{.value = "none", .dest = out});
      (void)b.preassign_label_to_next_insn(done);
      b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
    });
  };
  EXPECT_EQ(rows_text(noconflict({T("a")}).value().rows), "'conflict'");
  EXPECT_EQ(rows_text(noconflict({T("zz")}).value().rows), "'none'");
  // A NULL key never conflicts, since a unique index treats NULLs as different from one another.
  EXPECT_EQ(rows_text(noconflict({N()}).value().rows), "'none'");
  // IdxDelete of a missing key: nothing, or the error naming the key.
  auto idx_delete = [&](bool raise) {
    return run_program([&](ProgramBuilder& b) {
      auto ix = index_desc("i", {{"b", SortOrder::Asc}}, true, true);
      const size_t c = b._alloc_cursor_id(std::nullopt, CursorType::index(ix));
      b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::literal(iroot), .db = 0});
      const size_t r = b.alloc_registers(2);
      b.emit_insn(insn::String8{.value = "q", .dest = r});
      b.emit_insn(insn::Integer{.value = 7, .dest = r + 1});
      // The key is ('q', 7), text and rowid, and no row of t has ever had it. Only the raise flag
      // decides between doing nothing and failing.
      b.emit_insn(insn::IdxDelete{.start_reg = r, .num_regs = 2, .cursor_id = c, .raise_error_if_no_matching_entry = raise});
    });
  };
  EXPECT_TRUE(idx_delete(false).has_value());
  auto missing = idx_delete(true);
  ASSERT_FALSE(missing.has_value());
  // An index entry that should exist but does not means that table and index disagree, hence the
  // corruption kind.
  EXPECT_EQ(missing.error().kind(), TolveError::Kind::Corrupt);
  EXPECT_NE(missing.error().text().find("IdxDelete: no matching index entry found for key ["), std::string::npos);
  EXPECT_NE(missing.error().text().find("while seeking"), std::string::npos);
  commit();
  EXPECT_EQ(file->sqlite("PRAGMA integrity_check;"), "ok");
  // Each item is the type, k and v run together: integer32 is k = 3, v = 2. Integers come first in
  // numeric order 3, 5, 10, then the texts. The rejected values 5 for 'a' and 7 for '3' appear
  // nowhere.
  EXPECT_EQ(file->sqlite("SELECT group_concat(typeof(k) || k || v, ',') FROM u;"),
            "integer32,integer56,integer104,texta1,textc3");
}

// OpenEphemeral: a private table that a re-open empties and Close drops;
// OpenAutoindex builds an index; OpenDup reads the same rows.
TEST(EphemeralTables, OpenReopenDupAndClose) {
  // The same program must give the same rows under both settings.
  for (uint8_t temp_store : {0, 2}) {
    SCOPED_TRACE(temp_store);
    if (!have_sqlite3()) GTEST_SKIP() << "no sqlite3";
    SqliteFile f("PRAGMA page_size=8192; CREATE TABLE x(a);");
    // A read transaction on the main file is enough, because the program writes only to its
    // ephemeral tables.
    f.begin_read();
    f.conn->temp_store.store(temp_store);
    auto b = new_builder();
    auto t = table_desc("eph", {"v"});
    auto ix = index_desc("autoidx", {{"v", SortOrder::Desc}});
    const size_t e = b._alloc_cursor_id(std::nullopt, CursorType::table(t));
    const size_t d = b._alloc_cursor_id(std::nullopt, CursorType::table(t));
    const size_t a = b._alloc_cursor_id(std::nullopt, CursorType::index(ix));
    const size_t round = b.alloc_register(), n = b.alloc_register(), id = b.alloc_register();
    const size_t rec = b.alloc_register(), out = b.alloc_registers(2), key = b.alloc_registers(2);
    b.emit_insn(insn::Integer{.value = 1, .dest = round});
    const BranchOffset again = b.allocate_label();
    (void)b.preassign_label_to_next_insn(again);
    // Each round: (re)open, add round*10 + 1..3, list through a duplicate.
    b.emit_insn(insn::OpenEphemeral{.cursor_id = e, .is_table = true});
    // Gives three rows in each round, for n = 2, 1 and 0. It must be set inside the round, since n
    // serves as the loop limit further down.
    b.emit_insn(insn::Integer{.value = 2, .dest = n});
    const BranchOffset fill = b.allocate_label();
    (void)b.preassign_label_to_next_insn(fill);
    // Yields 1, 2, 3 in both rounds. If the re-open kept the old rows, the second round would
    // continue with 4.
    b.emit_insn(insn::NewRowid{.cursor = e, .rowid_reg = id, .prev_largest_reg = 0});
    // With the Add below, the stored value is round * round + id: 2, 3, 4 in round 1 and 5, 6, 7
    // in round 2. The values thus tell the rounds apart although the rowids repeat.
    b.emit_insn(insn::Multiply{.lhs = round, .rhs = round, .dest = out});
    b.emit_insn(insn::Add{.lhs = out, .rhs = id, .dest = out});
    b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(out), .count = 1, .dest_reg = static_cast<uint16_t>(rec)});
    b.emit_insn(insn::Insert{.cursor = e, .key_reg = id, .record_reg = rec, .flag = {InsertFlags::kEphemeralTarget},
                             .table_name = ""});
    b.emit_insn(insn::IfPos{.reg = n, .target_pc = fill, .decrement_by = 1});
    // Repeated in each round after the filling, so that d lists the table that e holds now.
    b.emit_insn(insn::OpenDup{.new_cursor_id = d, .original_cursor_id = e});
    const BranchOffset end = b.allocate_label(), top = b.allocate_label();
    b.emit_insn(insn::Rewind{.cursor_id = d, .pc_if_empty = end});
    (void)b.preassign_label_to_next_insn(top);
    b.emit_insn(insn::RowId{.cursor_id = d, .dest = out});
    b.emit_insn(insn::Column{.cursor_id = d, .column = 0, .dest = out + 1});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    b.emit_insn(insn::Next{.cursor_id = d, .pc_if_next = top});
    (void)b.preassign_label_to_next_insn(end);
    b.emit_insn(insn::AddImm{.register_ = round, .value = 1});
    b.emit_insn(insn::Integer{.value = 3, .dest = n});
    // Round becomes 2 and then 3, so the body runs twice.
    b.emit_insn(insn::Lt{.lhs = round, .rhs = n, .target_pc = again, .flags = {}, .collation = std::nullopt});
    // An index, listed in its (descending) order.
    b.emit_insn(insn::OpenAutoindex{.cursor_id = a});
    // This C++ loop runs while building and emits the four instructions three times. The entries
    // go in unsorted as (5, 500), (9, 900), (7, 700), so the order of the listing must come from
    // the index.
    for (int64_t v : {5, 9, 7}) {
      b.emit_insn(insn::Integer{.value = v, .dest = key});
      b.emit_insn(insn::Integer{.value = v * 100, .dest = key + 1});
      b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(key), .count = 2, .dest_reg = static_cast<uint16_t>(rec)});
      b.emit_insn(insn::IdxInsert{.cursor_id = a, .record_reg = rec, .flags = {}});
    }
    const BranchOffset iend = b.allocate_label(), itop = b.allocate_label();
    b.emit_insn(insn::Rewind{.cursor_id = a, .pc_if_empty = iend});
    (void)b.preassign_label_to_next_insn(itop);
    b.emit_insn(insn::Column{.cursor_id = a, .column = 0, .dest = out});
    // Takes the rowid from the last field of the entry, which is why 9 is listed with 900.
    b.emit_insn(insn::IdxRowId{.cursor_id = a, .dest = out + 1});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = 2});
    b.emit_insn(insn::Next{.cursor_id = a, .pc_if_next = itop});
    (void)b.preassign_label_to_next_insn(iend);
    // Only e is closed. The autoindex stays open on purpose, so the checks below can tell a closed
    // cursor from one that reset() has to clean up.
    b.emit_insn(insn::Close{.cursor_id = e});
    Built prog = finish(std::move(b), f.conn);
    auto rows = run(prog, f.db->pager);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(rows_text(*rows), "1|2\n2|3\n3|4\n1|5\n2|6\n3|7\n9|900\n7|700\n5|500");
    EXPECT_FALSE(prog.state->ephemeral_files.contains(e));
    EXPECT_TRUE(prog.state->ephemeral_files.contains(a));
    prog.state->reset();
    EXPECT_TRUE(prog.state->ephemeral_files.empty());
  }
}

}  // namespace
}  // namespace quarn_test
