/*
 * Runs SQL in process on the engine's own classes. The parser splits the text, and each command is
 * compiled and stepped to its end before the next is parsed, so a later command compiles after the
 * earlier ones have run. The step loop hands over rows, drives the I/O a statement waits for, and
 * turns the remaining results into failures. The two run calls differ only in whether the time
 * limit applies.
 */
#include "tests/sqllogictest/runner/engine_backend.h"

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/statement/statement.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/program_state.h"
#include "quarn_parser/src/parser.h"
#include "tests/sqllogictest/runner/engine_row.h"
#include "tests/sqllogictest/runner/runner.h"

namespace slt {
namespace {

using namespace quarn_core;

// Shares ownership of the database and connection. A set `conn_` is what run_all takes to mean
// that the file is open.
class EngineBackend final : public Backend {
 public:
  ~EngineBackend() override { close(); }

  std::string_view label() const override { return "engine"; }

  void set_query_limit(std::chrono::milliseconds limit) override { limit_ = limit; }

  std::optional<std::string> open(const std::string& path) override {
    close();
    auto db = Database::open_file_with_flags(Database::io_for_path(path), path, OpenFlags::Create(), {}, std::nullopt);
    if (!db) return db.error().to_string();
    auto conn = (*db)->connect();
    if (!conn) return conn.error().to_string();
    // Stored once both steps have worked, so an earlier failure leaves the back end closed.
    db_ = *db;
    conn_ = *conn;
    // The file is thrown away after the run: no sync per statement, as on
    // the library's side.
    if (auto r = statement::execute(conn_, "PRAGMA synchronous=OFF"); !r) return r.error().to_string();
    return std::nullopt;
  }

  void close() override {
    // The connection is closed and dropped before the database it came from; the result of closing
    // is ignored.
    if (conn_) (void)conn_->close();
    conn_.reset();
    db_.reset();
  }

  RunOutcome run(std::string_view sql, const RowFn& on_row) override { return run_all(sql, on_row, false); }
  RunOutcome run_query(std::string_view sql, const RowFn& on_row) override { return run_all(sql, on_row, true); }

 private:
  RunOutcome run_all(std::string_view sql, const RowFn& on_row, bool bounded) {
    if (!conn_) return {false, "database not open", false, 0};
    RunOutcome out;
    quarn_parser::parser::Parser parser(sql);
    size_t start = 0;
    for (;;) {
      auto cmd = parser.next_cmd();
      if (!cmd) return {false, cmd.error().to_string(), false, out.columns};
      if (!*cmd) break;
      const size_t end = parser.offset();
      // Each command goes with its own slice of the text: if the parser stands at 9 after the
      // first and at 18 after the second, the second gets substr(9, 9).
      auto compiled = statement::compile_cmd(conn_, std::move(**cmd), sql.substr(start, end - start));
      start = end;
      if (!compiled) return {false, compiled.error().to_string(), false, out.columns};
      statement::Statement stmt(std::move(compiled->program), std::move(compiled->pager), compiled->mode, 0, false);
      // Set per statement, so each command of the text has the full limit.
      if (bounded && limit_.count()) stmt.set_query_timeout(std::chrono::nanoseconds(limit_));
      out.columns = stmt.column_count();
      for (;;) {
        auto r = stmt.step();
        if (!r) return {false, r.error().to_string(), true, out.columns};
        if (*r == vdbe::StepResult::Done) break;
        if (*r == vdbe::StepResult::Row) {
          // Held in a member because EngineRow keeps only a reference; the next row overwrites it.
          row_ = stmt.row();
          if (on_row) on_row(EngineRow(row_));
          continue;
        }
        if (*r == vdbe::StepResult::IO || *r == vdbe::StepResult::IoYield) {
          auto io = stmt.pager()->io();
          // Waits for the completions the statement names, or else moves the I/O on by one step,
          // before stepping again.
          auto w = stmt.state().io_completions ? io->wait_for_completion(*stmt.state().io_completions) : io->step();
          if (!w) return {false, w.error().to_string(), true, out.columns};
          continue;
        }
        // An interrupted query read only part of its rows: it fails, whatever
        // the rows it gave.
        if (*r == vdbe::StepResult::Interrupt) return {false, std::string(kInterrupted), false, out.columns};
        // Any result not handled above ends the run as busy, without a retry.
        return {false, "database is busy", true, out.columns};
      }
    }
    return out;
  }

  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
  std::vector<Value> row_;
  std::chrono::milliseconds limit_{0};
};

}  // namespace

std::unique_ptr<Backend> make_engine_backend() { return std::make_unique<EngineBackend>(); }

}  // namespace slt
