/*
 * Shares one database file between the SQLite library and the engine. Queries are compiled and
 * stepped by the engine, while each statement is routed by parsing it first: data changes and some
 * schema statements go to the engine, the rest to the library. Before either side writes, the
 * other lets go of the file, and a set of flags records who has it open, whether the engine's
 * connection is out of date, and which side holds temporary objects. Those objects end the
 * switching of statements, since they would be lost with their connection.
 */
#include "tests/sqllogictest/runner/engine_select_backend.h"

#include <chrono>
#include <optional>
#include <shared_mutex>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/translate/translate.h"
#include "quarn_core/value.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_core/io/io.h"
#include "quarn_parser/src/parser.h"
#include "tests/sqllogictest/runner/runner.h"
#include "tests/sqllogictest/runner/sqlite_backend.h"

namespace slt {
namespace {

using namespace quarn_core;

// Lives in the unnamed namespace, so it does not clash with the class of the same name in
// engine_row.h. It refers to the caller's values, which must outlive it.
class EngineRow final : public Row {
 public:
  explicit EngineRow(const std::vector<Value>& values) : values_(values) {}
  size_t size() const override { return values_.size(); }
  ValueKind kind(size_t i) const override {
    const Value& v = values_[i];
    switch (v.kind()) {
      case Value::Kind::Null: return ValueKind::Null;
      case Value::Kind::Numeric: return v.is_integer() ? ValueKind::Integer : ValueKind::Real;
      case Value::Kind::Text: return ValueKind::Text;
      case Value::Kind::Blob: return ValueKind::Blob;
    }
    return ValueKind::Null;
  }
  int64_t as_int(size_t i) const override {
    const Value v = values_[i].exec_cast("INTEGER");
    // A cast that gives no integer reads as 0; as_real likewise falls back to 0.0.
    return v.is_integer() ? v.as_integer() : 0;
  }
  double as_real(size_t i) const override {
    const Value v = values_[i].exec_cast("REAL");
    return v.kind() == Value::Kind::Numeric ? v.as_float() : 0.0;
  }
  std::string_view as_text(size_t i) const override {
    const Value& v = values_[i];
    if (v.kind() == Value::Kind::Null) return {};
    if (v.kind() == Value::Kind::Blob) {
      const auto& b = v.as_blob();
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // The returned view points into this buffer and ends when another text or number column is
    // read as text.
    text_ = v.to_string();
    return text_;
  }

 private:
  const std::vector<Value>& values_;
  mutable std::string text_;
};

// Holds the library's back end beside its own engine connection. `sqlite_` is set by open and
// cleared by close, and run checks it to tell whether there is a database at all.
class EngineSelectBackend final : public Backend {
 public:
  ~EngineSelectBackend() override { close(); }

  std::string_view label() const override { return "engine (SELECT only)"; }

  void set_query_limit(std::chrono::milliseconds limit) override { limit_ = limit; }

  std::optional<std::string> open(const std::string& path) override {
    close();
    path_ = path;
    // Closing dropped the connections the temporary objects lived in, so both sides start without
    // any.
    sqlite_has_temp_ = false;
    engine_has_temp_ = false;
    sqlite_ = make_sqlite_backend();
    if (auto err = sqlite_->open(path)) return err;
    sqlite_open_ = true;
    // Both engines write the file in turn: in WAL mode each finds the
    // other's last writes in the log or the file.
    auto wal = sqlite_->run("PRAGMA journal_mode=WAL", nullptr);
    if (!wal.ok) return wal.error;
    return std::nullopt;
  }

  void close() override {
    close_engine();
    if (sqlite_) sqlite_->close();
    sqlite_.reset();
  }

  RunOutcome run(std::string_view sql, const RowFn& on_row) override {
    if (!sqlite_) return {false, "database not open", false, 0};
    // Temporary objects live in the library's connection: once it has any,
    // it keeps the file.
    // Once the engine's connection holds temporary objects, it keeps the
    // file and runs everything.
    if (engine_has_temp_ || (!sqlite_has_temp_ && (only_data_changes(sql) || is_engine_ddl(sql)))) {
      RunOutcome out = run_on_engine(sql);
      // Set only after success, since a failed statement leaves no temporary object to protect.
      // From then on no statement reaches the library, so the engine's connection is not closed
      // for it.
      engine_has_temp_ = engine_has_temp_ || (out.ok && makes_temp_object(sql));
      return out;
    }
    // Noted before the run and kept even if it fails, so one such statement is enough to send all
    // later ones to the library.
    sqlite_has_temp_ = sqlite_has_temp_ || makes_temp_object(sql);
    if (!sqlite_open_) {
      // The engine's connection must be gone before the library opens the file again.
      close_engine();
      if (auto err = sqlite_->open(path_)) return {false, *err, false, 0};
      sqlite_open_ = true;
    }
    // The library may have changed schema or data, so the next query replaces the engine's
    // connection.
    stale_ = true;
    return sqlite_->run(sql, on_row);
  }

  RunOutcome run_query(std::string_view sql, const RowFn& on_row) override {
    // After run_on_engine the flag is clear and the writable connection serves the query as it is.
    // After a library statement a read-only one is opened, and the library may keep its own open
    // beside it.
    if (stale_ || !conn_) {
      close_engine();
      if (auto err = open_engine(OpenFlags::ReadOnly())) return {false, *err, false, 0};
      stale_ = false;
    }
    // One deadline for all commands of the text. The limit is widened before it is scaled to
    // nanoseconds, so 250 ms adds 250,000,000 without a 64-bit overflow for large limits.
    std::optional<io::MonotonicInstant> deadline;
    if (limit_.count())
      deadline = io::MonotonicInstant{io::system_monotonic_now().nanos +
                                      static_cast<unsigned __int128>(limit_.count()) * 1'000'000};
    RunOutcome out;
    quarn_parser::parser::Parser parser(sql);
    for (;;) {
      auto cmd = parser.next_cmd();
      if (!cmd) return {false, cmd.error().to_string(), false, out.columns};
      if (!*cmd) break;
      auto program = translate::translate(conn_->schema(), std::move((**cmd).stmt), conn_->pager(), conn_, syms_,
                                          vdbe::QueryMode::Normal, sql);
      if (!program) return {false, program.error().to_string(), false, out.columns};
      out.columns = program->prepared->result_column_names.size();
      // A fresh state per command, sized from what the compiled program says it needs in registers
      // and cursors.
      vdbe::ProgramState state(program->prepared->max_registers, program->prepared->cursor_ref.size());
      state.deadline = deadline;
      auto pager = conn_->pager();
      std::optional<std::string> failure;
      bool interrupted = false;
      std::vector<Value> row;
      for (;;) {
        auto r = program->step(state, pager, vdbe::QueryMode::Normal);
        if (!r) {
          failure = r.error().to_string();
          break;
        }
        if (*r == vdbe::StepResult::Done) break;
        if (*r == vdbe::StepResult::Row) {
          // The result is a run of registers: start 5 with n 3 reads registers 5, 6 and 7. They
          // are gathered in `row`, which EngineRow refers to during the callback.
          auto [start, n] = *state.result_row;
          row.clear();
          for (size_t i = 0; i < n; ++i) row.push_back(vdbe::register_to_value(state.registers[start + i]).value());
          if (on_row) on_row(EngineRow(row));
          continue;
        }
        if (*r == vdbe::StepResult::IO || *r == vdbe::StepResult::IoYield) {
          // Without completions to wait for, the program is simply stepped again.
          if (state.io_completions) (void)pager->io()->wait_for_completion(*state.io_completions);
          continue;
        }
        interrupted = *r == vdbe::StepResult::Interrupt;
        // An interrupt gets the fixed reason that marks a query over its limit; any other leftover
        // result is reported by its printed name.
        failure = interrupted
                      ? std::string(kInterrupted)
                      : vdbe::debug(*r);
        break;
      }
      // An interrupted query read only part of its rows: it fails, whatever
      // the rows it gave.
      if (failure) return {false, *failure, !interrupted, out.columns};
    }
    return out;
  }

 private:
  // CREATE and DROP of indexes, views and triggers, and REINDEX, compile
  // here too: the corpus's indexes, views and triggers are made by this
  // engine, and sqlite3 then reads them.
  static bool is_engine_ddl(std::string_view sql) {
    // Looks at the first command alone. Text that is empty or does not parse gives false and so
    // goes to the library.
    quarn_parser::parser::Parser parser(sql);
    auto cmd = parser.next_cmd();
    if (!cmd || !*cmd) return false;
    const auto& stmt = (**cmd).stmt;
    using S = quarn_parser::ast::Stmt;
    return stmt.is<S::CreateIndex>() || stmt.is<S::DropIndex>() || stmt.is<S::Reindex>() ||
           stmt.is<S::CreateView>() || stmt.is<S::DropView>() || stmt.is<S::CreateTrigger>() ||
           stmt.is<S::DropTrigger>();
  }

  // Statements the engine compiles itself: every command is an INSERT, an
  // UPDATE or a DELETE.
  static bool only_data_changes(std::string_view sql) {
    // One other command is enough to refuse: an INSERT followed by a SELECT gives false. Empty
    // text does too, as `any` is then never set.
    quarn_parser::parser::Parser parser(sql);
    bool any = false;
    for (;;) {
      auto cmd = parser.next_cmd();
      if (!cmd) return false;
      if (!*cmd) return any;
      const auto& stmt = (**cmd).stmt;
      using S = quarn_parser::ast::Stmt;
      if (!stmt.is<S::Insert>() && !stmt.is<quarn_parser::ast::Update>() && !stmt.is<S::Delete>()) return false;
      any = true;
    }
  }

  // Reads command by command and stops at the first temporary table, view or trigger.
  static bool makes_temp_object(std::string_view sql) {
    using Stmt = quarn_parser::ast::Stmt;
    quarn_parser::parser::Parser parser(sql);
    for (;;) {
      auto cmd = parser.next_cmd();
      // What the parser does not read may make one.
      if (!cmd) return true;
      if (!*cmd) return false;
      const Stmt& s = (**cmd).stmt;
      if (const auto* t = s.as<Stmt::CreateTable>(); t && t->temporary) return true;
      if (const auto* v = s.as<Stmt::CreateView>(); v && v->temporary) return true;
      if (const auto* t = s.as<Stmt::CreateTrigger>(); t && t->temporary) return true;
    }
  }

  // The engine writes with the file to itself: the SQLite library lets go
  // of it first and takes it back before its next statement.
  RunOutcome run_on_engine(std::string_view sql) {
    // The library is closed only if it has the file. The engine's connection goes too, as it was
    // opened beside the library and may be out of date.
    if (sqlite_open_) {
      close_engine();
      sqlite_->close();
      sqlite_open_ = false;
    }
    // A connection opened for queries is read-only, so it is replaced by one that can write. A
    // writable one is kept from statement to statement.
    if (!conn_ || !writable_) {
      close_engine();
      if (auto err = open_engine(OpenFlags::Create())) return {false, *err, false, 0};
      writable_ = true;
      // The library's side writes without syncing too: a test file is thrown
      // away after the run, and a sync per INSERT would be most of its time.
      if (auto r = statement::execute(conn_, "PRAGMA synchronous=OFF"); !r) return {false, r.error().to_string(), true, 0};
    }
    // The engine's own writes are visible to its connection, so queries can go on using it.
    stale_ = false;
    auto r = statement::execute(conn_, sql);
    if (r) return {};
    // execute compiles and runs in one call, so the kind of error tells the stages apart: all but
    // a parse error count as raised while stepping.
    return {false, r.error().to_string(), !r.error().is(TolveError::Kind::ParseError), 0};
  }

  std::optional<std::string> open_engine(OpenFlags flags) {
    // Cleared on each opening; run_on_engine sets it again once it has its writable connection.
    writable_ = false;
    auto db = Database::open_file_with_flags(Database::io_for_path(path_), path_, flags, {}, std::nullopt);
    if (!db) return db.error().to_string();
    auto conn = (*db)->connect();
    if (!conn) return conn.error().to_string();
    db_ = *db;
    conn_ = *conn;
    // The symbol table is copied under its lock, and run_query then compiles against that copy
    // without holding the lock.
    std::shared_lock g(conn_->syms_lock);
    syms_ = std::make_shared<const ext::SymbolTable>(conn_->syms);
    return std::nullopt;
  }

  // May be called with nothing open. It leaves the flags alone: the null `conn_` is what makes
  // run_query and run_on_engine open again.
  void close_engine() {
    if (conn_) (void)conn_->close();
    conn_.reset();
    db_.reset();
    syms_.reset();
  }

  std::string path_;
  std::unique_ptr<Backend> sqlite_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<const ext::SymbolTable> syms_;
  // True when the library has run a statement since the engine last opened or wrote the file.
  bool stale_ = true;
  bool sqlite_open_ = false;
  bool sqlite_has_temp_ = false;
  bool engine_has_temp_ = false;
  // Has a meaning only while `conn_` is set.
  bool writable_ = false;
  std::chrono::milliseconds limit_{0};
};

}  // namespace

std::unique_ptr<Backend> make_engine_select_backend() { return std::make_unique<EngineSelectBackend>(); }

}  // namespace slt
