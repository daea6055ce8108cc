/*
 * A query is looked up by its exact text, its rows are handed to the callback one at a time as
 * FakeRow views, and the outcome then tells whether and when it failed. run_query differs from run
 * only in noting the limit in force. Opening and closing leave the answers and the records
 * untouched, so a test can inspect them across several opens.
 */
#pragma once
// A back end with canned answers: each SQL text maps to rows or an error;
// anything else succeeds without rows. Records what it was asked to run.
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tests/sqllogictest/runner/backend.h"

namespace slt_test {

// A type of its own, so that Cell can tell a blob from text although both hold a std::string.
struct Blob {
  std::string bytes;
};
using Cell = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// The column count is set apart from the rows, so an answer without rows can still report its
// width.
struct Answer {
  std::vector<std::vector<Cell>> rows;
  size_t columns = 0;
  std::string error = {};  // non-empty: the SQL fails
  bool error_while_stepping = false;  // after the rows
};

class FakeBackend final : public slt::Backend {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> ran;
  std::vector<std::chrono::milliseconds> limits;  // in force for each query run
  int opens = 0;

  std::string_view label() const override { return "fake"; }
  std::optional<std::string> open(const std::string&) override {
    ++opens;
    return std::nullopt;
  }
  void close() override {}
  void set_query_limit(std::chrono::milliseconds limit) override { limit_ = limit; }

  slt::RunOutcome run_query(std::string_view sql, const slt::RowFn& on_row) override {
    limits.push_back(limit_);
    return run(sql, on_row);
  }

  slt::RunOutcome run(std::string_view sql, const slt::RowFn& on_row) override {
    // Noted before the lookup, so failing and unknown statements are listed too.
    ran.emplace_back(sql);
    auto it = answers.find(std::string(sql));
    if (it == answers.end()) return {};
    const Answer& a = it->second;
    // Fails before any row is delivered and reports 0 columns; an error while stepping comes after
    // all rows and keeps the column count.
    if (!a.error.empty() && !a.error_while_stepping) return {false, a.error, false, 0};
    for (const auto& r : a.rows) on_row(FakeRow(r));
    if (!a.error.empty()) return {false, a.error, true, a.columns};
    return {true, "", false, a.columns};
  }

 private:
  std::chrono::milliseconds limit_{0};

  class FakeRow final : public slt::Row {
   public:
    explicit FakeRow(const std::vector<Cell>& cells) : cells_(cells) {}
    size_t size() const override { return cells_.size(); }
    // Relies on slt::ValueKind listing its values in the order of Cell's alternatives: null 0,
    // integer 1, real 2, text 3, blob 4. Reordering either one would mislabel cells.
    slt::ValueKind kind(size_t i) const override { return slt::ValueKind(cells_[i].index()); }
    // A real is cut toward zero, 2.9 giving 2, and text counts by its leading digits, "12ab"
    // giving 12. Null and blobs give 0.
    int64_t as_int(size_t i) const override {
      if (auto* v = std::get_if<int64_t>(&cells_[i])) return *v;
      if (auto* v = std::get_if<double>(&cells_[i])) return int64_t(*v);
      if (auto* v = std::get_if<std::string>(&cells_[i])) return std::atoll(v->c_str());
      return 0;
    }
    double as_real(size_t i) const override {
      if (auto* v = std::get_if<int64_t>(&cells_[i])) return double(*v);
      if (auto* v = std::get_if<double>(&cells_[i])) return *v;
      if (auto* v = std::get_if<std::string>(&cells_[i])) return std::atof(v->c_str());
      return 0;
    }
    // The view points into text_, so the next as_text call on this row overwrites it; copy the
    // text to keep it longer.
    std::string_view as_text(size_t i) const override {
      text_.clear();
      if (auto* v = std::get_if<int64_t>(&cells_[i])) text_ = std::to_string(*v);
      if (auto* v = std::get_if<std::string>(&cells_[i])) text_ = *v;
      if (auto* v = std::get_if<Blob>(&cells_[i])) text_ = v->bytes;
      return text_;
    }

   private:
    // Refers to the cells stored in answers, so a callback must not change the answer being
    // delivered.
    const std::vector<Cell>& cells_;
    mutable std::string text_;
  };
};

}  // namespace slt_test
