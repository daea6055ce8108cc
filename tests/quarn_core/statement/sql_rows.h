#pragma once
// The rows of one statement as text, for tests that compare them with
// expected texts or with what the sqlite3 command prints.
#include <memory>
#include <string>

#include "quarn_core/connection.h"
#include "quarn_core/statement/prepare.h"

namespace quarn_test {

struct RowsStyle {
  const char* null_text = "";
  // "error: <message>" without the error kind's prefix.
  bool bare_errors = false;
  // Ends every row (rows then follow each other directly) instead of
  // newlines between rows.
  const char* row_end = nullptr;
};

// "a|b" per row, rows joined by newlines; "error: ..." when preparing or
// stepping fails.
inline std::string rows_of(const std::shared_ptr<quarn_core::Connection>& conn, const std::string& sql,
                           RowsStyle style = {}) {
  auto error = [&](const quarn_core::TolveError& e) {
    return "error: " + (style.bare_errors && !e.text().empty() ? std::string(e.text()) : e.to_string());
  };
  auto s = quarn_core::statement::prepare(conn, sql);
  if (!s) return error(s.error());
  auto rows = (*s)->run_collect_rows();
  if (!rows) return error(rows.error());
  std::string out;
  for (const auto& row : *rows) {
    if (!style.row_end && !out.empty()) out += '\n';
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + (row[i].is_null() ? style.null_text : row[i].to_string());
    if (style.row_end) out += style.row_end;
  }
  return out;
}

// Runs every command of `sql`: "" when all succeed, else the error's text.
inline std::string run(const std::shared_ptr<quarn_core::Connection>& conn, const std::string& sql) {
  auto r = quarn_core::statement::execute(conn, sql);
  return r ? "" : r.error().to_string();
}

}  // namespace quarn_test
