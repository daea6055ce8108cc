#pragma once
// Statement sources that stand in for a connection while the engine cannot
// run SELECT and INSERT itself: canned rows, and the sqlite3 command over a
// real file. Every row, and the end, of their statements first waits for
// I/O once, so that callers are resumed mid-scan.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quarn_core/internal_statement.h"
#include "sqlite_oracle.h"

namespace quarn_test {

using quarn_core::Value;
using quarn_core::schema::InternalStatement;
using quarn_core::schema::InternalStatementSource;
using quarn_core::schema::InternalStep;

using Rows = std::vector<std::vector<Value>>;

class CannedStatement final : public InternalStatement {
 public:
  explicit CannedStatement(Rows rows) : rows_(std::move(rows)) {}
  quarn_core::Result<InternalStep> step() override {
    // Every row, and the end, waits for I/O first.
    if (!waited_) {
      waited_ = true;
      return InternalStep{InternalStep::Kind::Io, quarn_core::io::Completion::new_yield()};
    }
    waited_ = false;
    if (pos_ < rows_.size()) {
      current_ = rows_[pos_++];
      return InternalStep{InternalStep::Kind::Row, {}};
    }
    return InternalStep{InternalStep::Kind::Done, {}};
  }
  std::span<const Value> row() const override { return current_; }

 private:
  Rows rows_;
  std::vector<Value> current_;
  size_t pos_ = 0;
  bool waited_ = false;
};

class CannedStatements final : public InternalStatementSource {
 public:
  std::map<std::string, Rows> results;
  std::vector<std::string> prepared;
  quarn_core::Result<std::unique_ptr<InternalStatement>> prepare_internal(std::string_view sql) override {
    prepared.emplace_back(sql);
    auto it = results.find(std::string(sql));
    if (it == results.end()) return quarn_core::Err(quarn_core::TolveError::parse("no such table"));
    return std::make_unique<CannedStatement>(it->second);
  }
};

// Runs a resumable step until it is done, counting the waits.
template <class F>
quarn_core::Result<size_t> run(F&& step) {
  size_t waits = 0;
  for (int i = 0; i < 10000; ++i) {
    auto r = step();
    if (!r) return quarn_core::Err(r.error());
    if (r->is_done()) return waits;
    ++waits;
  }
  return quarn_core::Err(quarn_core::TolveError::internal("no end"));
}


// One line of sqlite3's quote mode: NULL, integers, reals and 'texts'.
inline std::vector<Value> parse_quoted_row(const std::string& line) {
  std::vector<Value> row;
  size_t i = 0;
  while (i <= line.size()) {
    if (i < line.size() && line[i] == '\'') {
      std::string text;
      ++i;
      while (i < line.size()) {
        if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
          text += '\'';
          i += 2;
        } else if (line[i] == '\'') {
          ++i;
          break;
        } else {
          text += line[i++];
        }
      }
      row.push_back(Value::text(text));
    } else {
      size_t end = line.find(',', i);
      if (end == std::string::npos) end = line.size();
      std::string cell = line.substr(i, end - i);
      i = end;
      if (cell == "NULL") {
        row.push_back(Value::null());
      } else if (cell.find_first_of(".eE") != std::string::npos) {
        row.push_back(Value::real(std::stod(cell)));
      } else {
        row.push_back(Value::integer(std::stoll(cell)));
      }
    }
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return row;
}

// The sqlite3 command over a real file as the statement source.
class Sqlite3Statements final : public InternalStatementSource {
 public:
  explicit Sqlite3Statements(std::string path) : path_(std::move(path)) {}
  quarn_core::Result<std::unique_ptr<InternalStatement>> prepare_internal(std::string_view sql) override {
    Rows rows;
    for (const auto& line : quarn_test::sqlite3_lines(".mode quote\n" + std::string(sql) + ";", path_)) {
      if (line.rfind("Error", 0) == 0 || line.rfind("Parse error", 0) == 0) {
        return quarn_core::Err(quarn_core::TolveError::parse(line));
      }
      rows.push_back(parse_quoted_row(line));
    }
    return std::make_unique<CannedStatement>(std::move(rows));
  }

 private:
  std::string path_;
};


}  // namespace quarn_test
