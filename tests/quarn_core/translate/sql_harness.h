#pragma once
// SQL in, rows out, through the real compiler: a database file made by the
// sqlite3 command from setup SQL, opened here with its schema loaded; each
// statement is parsed, compiled by translate and stepped to the end,
// collecting rows and column names. The same statements can be answered by
// sqlite3 over the same setup for comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../database_test_util.h"
#include "../sqlite_oracle.h"
#include "../vdbe/vdbe_test_harness.h"
#include "quarn_core/translate/translate.h"
#include "quarn_parser/src/parser.h"

namespace quarn_test {

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

class SqlDb {
 public:
  explicit SqlDb(const std::string& setup_sql = "", const DatabaseOptions& opts = {})
      : setup_(setup_sql), path_(dir_ / "t.db") {
    db_test::sqlite(path_, "PRAGMA journal_mode=WAL;\n" + setup_sql);
    auto db = db_test::open_path(path_, OpenFlags::Create(), opts);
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
      syms = conn_->syms.share();
    }
    return translate::translate(conn_->schema(), std::move((**cmd).stmt), conn_->pager(), conn_, std::move(syms),
                                mode, sql);
  }

  // Runs one statement to its end.
  Result<SqlResult> query(std::string_view sql) const {
    Program program = QTRY(prepare(sql));
    ProgramState state(program.prepared->max_registers, program.prepared->cursor_ref.size(), nullptr);
    auto rows = QTRY(run_on_connection(program, state, *conn_));
    return SqlResult{program.prepared->result_columns.names(), std::move(rows)};
  }

  // The error text of a statement, or "" when it runs.
  std::string error(std::string_view sql) const {
    auto r = query(sql);
    return r ? std::string() : r.error().to_string();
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

// The lines of a result, sorted: for comparing rows as a multiset.
inline std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (!text.empty() && start <= text.size()) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The detail texts of a statement's EXPLAIN QUERY PLAN rows, in order.
inline std::vector<std::string> plan_texts(const SqlDb& db, const std::string& sql) {
  std::vector<std::string> out;
  auto p = db.prepare(sql, QueryMode::ExplainQueryPlan);
  EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().to_string());
  if (!p) return out;
  for (const auto& i : p->prepared->insns) {
    if (const auto* e = get_if<quarn_core::vdbe::insn::Explain>(&i)) out.push_back(e->detail);
  }
  return out;
}

// A statement's EXPLAIN QUERY PLAN as the sqlite3 command draws it:
// "QUERY PLAN", then each row under its parent with |-- and `-- branches.
inline std::string plan_tree(const SqlDb& db, const std::string& sql) {
  struct Row {
    size_t id;
    std::optional<size_t> parent;
    std::string detail;
  };
  std::vector<Row> rows;
  auto p = db.prepare(sql, QueryMode::ExplainQueryPlan);
  if (!p) return "error: " + p.error().to_string();
  for (const auto& i : p->prepared->insns) {
    if (const auto* e = get_if<quarn_core::vdbe::insn::Explain>(&i)) rows.push_back({e->p1, e->p2, e->detail});
  }
  std::string out = "QUERY PLAN";
  auto children = [&](std::optional<size_t> parent) {
    std::vector<const Row*> c;
    for (const auto& r : rows) {
      const bool known = r.parent && std::any_of(rows.begin(), rows.end(), [&](const Row& o) { return o.id == *r.parent; });
      if ((parent ? known && *r.parent == *parent : !known)) c.push_back(&r);
    }
    return c;
  };
  auto draw = [&](auto& self, std::optional<size_t> parent, const std::string& prefix) -> void {
    const auto c = children(parent);
    for (size_t k = 0; k < c.size(); ++k) {
      const bool last = k + 1 == c.size();
      out += "\n" + prefix + (last ? "`--" : "|--") + c[k]->detail;
      self(self, c[k]->id, prefix + (last ? "   " : "|  "));
    }
  };
  draw(draw, std::nullopt, "");
  return out;
}

}  // namespace quarn_test
