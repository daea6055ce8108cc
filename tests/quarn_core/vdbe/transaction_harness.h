#pragma once
// Statements on real connections, hand-built as the statement compiler will
// build them: BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, ROLLBACK TO and
// INSERT of explicit rows into t(a INTEGER PRIMARY KEY, b) under a chosen
// conflict mode. A script of them runs here and, as SQL, in sqlite3 (two
// connections each), so that the two can be compared.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/io.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_core/vdbe/program_state.h"
#include "tests/quarn_core/database_test_util.h"
#include "cursor_test_harness.h"

namespace quarn_test {

struct Row {
  int64_t a = 0;
  int64_t b = 0;
};

struct Op {
  enum class Kind { Begin, BeginImmediate, Commit, Rollback, Insert, Savepoint, Release, RollbackTo };
  Kind kind = Kind::Begin;
  int conn = 0;
  std::vector<Row> rows{};
  ResolveType mode = ResolveType::Abort;
  std::string name{};
  // Ours only: the INSERT hands out a row after each write (as RETURNING
  // does), so that it can be left unfinished between steps.
  bool pause_after_write = false;

  Op paused() const {
    Op o = *this;
    o.pause_after_write = true;
    return o;
  }
  static Op begin(int c = 0) { return {Kind::Begin, c}; }
  static Op begin_immediate(int c = 0) { return {Kind::BeginImmediate, c}; }
  static Op commit(int c = 0) { return {Kind::Commit, c}; }
  static Op rollback(int c = 0) { return {Kind::Rollback, c}; }
  static Op insert(std::vector<Row> rows, ResolveType mode = ResolveType::Abort, int c = 0) {
    return {Kind::Insert, c, std::move(rows), mode};
  }
  static Op savepoint(std::string n, int c = 0) { return {Kind::Savepoint, c, {}, ResolveType::Abort, std::move(n)}; }
  static Op release(std::string n, int c = 0) { return {Kind::Release, c, {}, ResolveType::Abort, std::move(n)}; }
  static Op rollback_to(std::string n, int c = 0) {
    return {Kind::RollbackTo, c, {}, ResolveType::Abort, std::move(n)};
  }

  std::string sql() const {
    switch (kind) {
      case Kind::Begin: return "BEGIN;";
      case Kind::BeginImmediate: return "BEGIN IMMEDIATE;";
      case Kind::Commit: return "COMMIT;";
      case Kind::Rollback: return "ROLLBACK;";
      case Kind::Savepoint: return "SAVEPOINT " + name + ";";
      case Kind::Release: return "RELEASE " + name + ";";
      case Kind::RollbackTo: return "ROLLBACK TO " + name + ";";
      case Kind::Insert: break;
    }
    static const char* modes[] = {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"};
    std::string s = fmt::format("INSERT OR {} INTO t VALUES", modes[static_cast<int>(mode)]);
    for (size_t i = 0; i < rows.size(); ++i) s += fmt::format("{}({}, {})", i ? ", " : "", rows[i].a, rows[i].b);
    return s + ";";
  }
};

inline constexpr uint32_t kTableRoot = 2;

// The program of one statement, as the compiler emits it.
inline Built build_statement(const Op& op, const std::shared_ptr<Connection>& conn, uint32_t cookie) {
  ProgramBuilder b(QueryMode::Normal, {}, nullptr, false);
  b.prologue();
  bool counts = false;
  switch (op.kind) {
    case Op::Kind::Begin: b.emit_insn(insn::AutoCommit{.auto_commit = false, .rollback = false}); break;
    case Op::Kind::BeginImmediate:
      b.begin_write_on_database(0, cookie);
      b.emit_insn(insn::AutoCommit{.auto_commit = false, .rollback = false});
      break;
    case Op::Kind::Commit: b.emit_insn(insn::AutoCommit{.auto_commit = true, .rollback = false}); break;
    case Op::Kind::Rollback: b.emit_insn(insn::AutoCommit{.auto_commit = true, .rollback = true}); break;
    case Op::Kind::Savepoint: b.emit_insn(insn::Savepoint{.op = SavepointOp::Begin, .name = op.name}); break;
    case Op::Kind::Release: b.emit_insn(insn::Savepoint{.op = SavepointOp::Release, .name = op.name}); break;
    case Op::Kind::RollbackTo: b.emit_insn(insn::Savepoint{.op = SavepointOp::RollbackTo, .name = op.name}); break;
    case Op::Kind::Insert: {
      counts = true;
      b.begin_write_on_database(0, cookie);
      b.set_resolve_type(op.mode, true);
      // One row needs no statement savepoint: nothing is left half written.
      b.set_flag(ProgramBuilder::kStmtJournalRequired, op.rows.size() > 1);
      const size_t cur = b._alloc_cursor_id(CursorKey::table(1), CursorType::table(table_desc("t", {"a", "b"}, 0)));
      b.emit_insn(insn::OpenWrite{.cursor_id = cur, .root_page = RegisterOrLiteral::literal(kTableRoot), .db = 0});
      const size_t key = b.alloc_register(), cols = b.alloc_registers(2), rec = b.alloc_register();
      for (const Row& r : op.rows) {
        const BranchOffset fresh = b.allocate_label();
        b.emit_insn(insn::Integer{.value = r.a, .dest = key});
        b.emit_insn(insn::NotExists{.cursor = cur, .rowid_reg = key, .target_pc = fresh});
        b.emit_insn(insn::Halt{.err_code = 1555, .description = "t.a", .on_error = std::nullopt, .description_reg = {}});
        (void)b.preassign_label_to_next_insn(fresh);
        b.emit_insn(insn::Null{.dest = cols});
        b.emit_insn(insn::Integer{.value = r.b, .dest = cols + 1});
        b.emit_insn(insn::MakeRecord{.start_reg = static_cast<uint16_t>(cols), .count = 2,
                                     .dest_reg = static_cast<uint16_t>(rec), .index_name = {}, .affinity_str = {}});
        b.emit_insn(insn::Insert{.cursor = cur, .key_reg = key, .record_reg = rec, .flag = {}, .table_name = "t"});
        if (op.pause_after_write) b.emit_insn(insn::ResultRow{.start_reg = key, .count = 1});
      }
      break;
    }
  }
  auto e = b.epilogue(cookie);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().to_string());
  auto p = std::move(b).build(conn, counts, op.sql());
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  auto state = std::make_unique<ProgramState>(p->prepared->max_registers, p->prepared->cursor_ref.size(), nullptr);
  return Built{std::move(*p), std::move(state)};
}

// Steps to the end, waiting for I/O; Busy and Interrupt are errors.
inline Result<void> run_statement(Built& s, Connection& conn) {
  QTRY(run_on_connection(s.program, *s.state, conn));
  return {};
}

// The rows of t as "a|b" lines, read by sqlite3.
inline std::string sqlite_rows(const std::string& path) {
  return db_test::sqlite(path, "SELECT a || '|' || b FROM t ORDER BY a;");
}

// A database file t(a INTEGER PRIMARY KEY, b) in WAL mode, made by sqlite3,
// opened here with two connections.
struct TxnDb {
  db_test::TempDir dir;
  std::string path;
  std::shared_ptr<Database> db;
  std::vector<std::shared_ptr<Connection>> conns;
  uint32_t cookie = 0;

  explicit TxnDb(const std::string& setup = "", const std::string& name = "ours.db") : path(dir / name) {
    db_test::sqlite(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER PRIMARY KEY, b);" + setup);
    cookie = static_cast<uint32_t>(std::stoul(db_test::sqlite(path, "PRAGMA schema_version;")));
    auto d = db_test::open_path(path);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
    db = *d;
    for (int i = 0; i < 2; ++i) conns.push_back(*db->connect());
  }
  Result<void> run(const Op& op) {
    Built s = build_statement(op, conns[op.conn], cookie);
    return run_statement(s, *conns[op.conn]);
  }
  // Closes every connection (the last one checkpoints) so that sqlite3 may
  // read the file.
  void close() {
    for (auto& c : conns) (void)c->close();
    conns.clear();
    db.reset();
  }
};

// The same script in sqlite3: which statements failed, in order.
inline std::vector<bool> sqlite_script(const std::string& path, const std::vector<Op>& ops) {
  std::string script = ".connection 1\n.open " + path + "\n.connection 0\n";
  for (size_t i = 0; i < ops.size(); ++i) {
    script += fmt::format(".connection {}\n.print #{}\n{}\n", ops[i].conn, i, ops[i].sql());
  }
  script += ".print #end\n";
  const std::vector<std::string> lines = sqlite3_lines(script, path);
  std::vector<bool> failed(ops.size(), false);
  int current = -1;
  for (const auto& l : lines) {
    if (l.starts_with("#")) {
      current = l == "#end" ? -1 : std::stoi(l.substr(1));
    } else if (current >= 0 && l.find("rror") != std::string::npos) {
      failed[static_cast<size_t>(current)] = true;
    }
  }
  return failed;
}

}  // namespace quarn_test
