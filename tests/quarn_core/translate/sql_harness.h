#pragma once
// SQL in, rows out, through the real compiler: a database file made by the
// sqlite3 command from setup SQL, opened here with its schema loaded; each
// statement is parsed, compiled by translate and stepped to the end,
// collecting rows and column names. The same statements can be answered by
// sqlite3 over the same setup for comparison.
//
// Until the VM runs the Transaction instruction itself, the harness's
// stand-in opens the read transaction a compiled program asks for.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../database_test_util.h"
#include "../sqlite_oracle.h"
#include "../vdbe/vdbe_test_harness.h"
#include "quarn_core/translate/translate.h"
#include "quarn_core/vdbe/handler_table.h"
#include "quarn_parser/src/parser.h"

namespace quarn_test {

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

namespace sql_harness_detail {

inline InsnHandler& real_transaction() {
  static InsnHandler h = nullptr;
  return h;
}
// The pager whose read transaction the stand-in opened, to end after the run.
inline thread_local std::shared_ptr<storage::Pager> opened_read;

inline Result<InsnStep> transaction_stand_in(const Program& p, ProgramState& s, const Insn& insn,
                                             const std::shared_ptr<storage::Pager>& pager) {
  auto r = real_transaction()(p, s, insn, pager);
  if (r || r.error().to_string().find("is not available yet") == std::string::npos) return r;
  const auto& t = get<insn::Transaction>(insn);
  if (t.tx_mode != TransactionMode::Read || t.db != 0) return r;
  if (!opened_read) {
    QTRY_VOID(pager->begin_read_tx());
    opened_read = pager;
  }
  s.pc += 1;
  return InsnStep::step();
}

inline void install_transaction_stand_in() {
  static bool done = [] {
    real_transaction() = replace_handler(insn::Transaction::kNumber, &transaction_stand_in);
    return true;
  }();
  (void)done;
}

}  // namespace sql_harness_detail

class SqlDb {
 public:
  explicit SqlDb(const std::string& setup_sql = "") : setup_(setup_sql), path_(dir_ / "t.db") {
    sql_harness_detail::install_transaction_stand_in();
    db_test::sqlite(path_, "PRAGMA journal_mode=WAL;\n" + setup_sql);
    auto db = db_test::open_path(path_);
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return;
    }
    db_ = *db;
    auto conn = db_->connect();
    if (!conn) {
      ADD_FAILURE() << conn.error().to_string();
      return;
    }
    conn_ = *conn;
  }
  ~SqlDb() {
    if (conn_) (void)conn_->close();
  }

  const std::shared_ptr<Connection>& connection() const { return conn_; }
  const std::string& path() const { return path_; }

  // The program of one statement.
  Result<Program> prepare(std::string_view sql, QueryMode mode = QueryMode::Normal) const {
    quarn_parser::parser::Parser parser(sql);
    auto cmd = parser.next_cmd();
    if (!cmd) return Err(TolveError::parse(cmd.error().to_string()));
    if (!*cmd) return Err(TolveError::parse("no statement"));
    std::shared_ptr<const ext::SymbolTable> syms;
    {
      std::shared_lock g(conn_->syms_lock);
      syms = std::make_shared<const ext::SymbolTable>(conn_->syms);
    }
    return translate::translate(conn_->schema(), std::move((**cmd).stmt), conn_->pager(), conn_, std::move(syms),
                                mode, sql);
  }

  // Runs one statement to its end.
  Result<SqlResult> query(std::string_view sql) const {
    Program program = QTRY(prepare(sql));
    SqlResult out{program.prepared->result_column_names, {}};
    ProgramState state(program.prepared->max_registers, program.prepared->cursor_ref.size());
    const auto pager = conn_->pager();
    Result<void> status;
    for (int guard = 0;; ++guard) {
      if (guard > 10000000) {
        status = Err(TolveError::internal("program did not end"));
        break;
      }
      auto r = program.step(state, pager, QueryMode::Normal);
      if (!r) {
        status = Err(r.error());
        break;
      }
      if (*r == StepResult::Done) break;
      if (*r == StepResult::Row) {
        auto [start, n] = *state.result_row;
        std::vector<Value> row;
        for (size_t i = 0; i < n; ++i) row.push_back(register_to_value(state.registers[start + i]).value());
        out.rows.push_back(std::move(row));
        continue;
      }
      if (*r != StepResult::IO && *r != StepResult::IoYield) {
        status = Err(TolveError::internal(debug(*r)));
        break;
      }
      if (state.io_completions) (void)pager->io()->wait_for_completion(*state.io_completions);
    }
    if (auto& opened = sql_harness_detail::opened_read) {
      opened->end_read_tx();
      opened.reset();
    }
    if (!status) return Err(status.error());
    return out;
  }

  // Rows as "v|v" lines in quote() form, or "error: <message>".
  std::string text(std::string_view sql) const {
    auto r = query(sql);
    if (!r) return "error: " + r.error().to_string();
    std::string out;
    for (const auto& row : r->rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        std::string q = quote(row[i]);
        // sqlite3's quote mode writes blobs in lower-case hex.
        if (row[i].kind() == Value::Kind::Blob) {
          for (size_t k = 2; k < q.size(); ++k) q[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(q[k])));
        }
        out += (i ? "|" : "") + q;
      }
      out += '\n';
    }
    if (!out.empty()) out.pop_back();
    return out;
  }

  // sqlite3's answer over the same setup, in the same form ("error: ..." when
  // it refuses).
  std::string sqlite_text(std::string_view sql) const {
    std::string out = sqlite3_output(setup_ + "\n.mode quote\n.separator |\n" + std::string(sql) + ";\n");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.find("error near line") != std::string::npos) return "error: " + out;
    return out;
  }

 private:
  std::string setup_;
  db_test::TempDir dir_;
  std::string path_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace quarn_test
