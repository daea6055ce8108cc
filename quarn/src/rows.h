#pragma once
// Rows: the row stream of a query. It holds no cursor of its own: the
// position is the engine statement's, shared with the Statement it came
// from. Row: one result row, owned copies made when it was produced, so it
// stays valid after later steps, resets and the statement's release.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn/src/connection.h"
#include "quarn/src/error.h"
#include "quarn/src/future.h"
#include "quarn/src/value.h"
#include "quarn_common/function_ref.h"
#include "quarn_core/value.h"
#include "quarn_core/value_ref.h"

namespace quarn {
struct LockedStatement;
}

namespace quarn::rows {

class Row {
 public:
  explicit Row(std::vector<quarn_core::types::Value> values) : values_(std::move(values)) {}
  // The value at a 0-based index, copied; Misuse "column index {} out of
  // bounds (row has {} columns)" past the end.
  Result<Value> get_value(size_t index) const;
  size_t column_count() const { return values_.size(); }
  const std::vector<quarn_core::types::Value>& values() const { return values_; }

 private:
  std::vector<quarn_core::types::Value> values_;
};

// A row lent to a visitor: views into the statement's row, valid only
// during the call that gets them (what the visitor keeps it copies).
using RowView = std::span<const quarn_core::ValueRef>;

// A callable taking a RowView, referred to without being copied or owned:
// it must outlive the future it is given to.
using RowVisitor = quarn_common::FunctionRef<void(RowView)>;
// The same for a visit the visitor ends: false leaves the rest unread.
using RowWhile = quarn_common::FunctionRef<bool(RowView)>;

class Next;
class EachRow;

class Rows {
 public:
  Rows(connection::Connection conn, std::shared_ptr<LockedStatement> handle);
  // The next row, none after the last, or the error of running the
  // statement. Each call fixes the row width once, when it starts.
  Next next();
  // Every remaining row lent to `visit` in turn, nothing copied: a reader
  // that keeps only some bytes of each row copies those alone. Ready with
  // nothing once the last row is visited, or with the error of running the
  // statement (the rows before it stay visited). The visitor runs while the
  // statement's lock is held: it must not use this statement or its rows.
  EachRow each(RowVisitor visit);
  // The same while `visit` answers true: ready with nothing once it answers
  // false, the statement's later rows not stepped. A reader that wants the
  // first rows of a scan stops it itself, where a LIMIT cost the statement
  // a count of every row.
  EachRow each_while(RowWhile visit);
  // The future keeps the visitor past this call: a temporary would dangle.
  template <class F>
    requires(!std::is_lvalue_reference_v<F> && !std::is_same_v<std::remove_cvref_t<F>, RowVisitor>)
  EachRow each(F&&) = delete;
  template <class F>
    requires(!std::is_lvalue_reference_v<F> && !std::is_same_v<std::remove_cvref_t<F>, RowWhile>)
  EachRow each_while(F&&) = delete;

 private:
  friend class Next;
  connection::Connection conn_;
  std::shared_ptr<LockedStatement> handle_;
};

// Keeps its own share of the handle, so the statement lives while a next
// is pending even if the stream is released.
class Next {
 public:
  using Output = Result<std::optional<Row>>;
  Next(connection::Connection conn, std::shared_ptr<LockedStatement> handle)
      : conn_(std::move(conn)), handle_(std::move(handle)) {}
  Poll<Output> poll(const Waker& w);

 private:
  connection::Connection conn_;
  std::shared_ptr<LockedStatement> handle_;
  std::optional<size_t> columns_;
};

// Steps as far as it can in one poll, each row to the visitor, and is
// pending only when the engine waits for I/O.
class EachRow {
 public:
  using Output = Result<void>;
  EachRow(connection::Connection conn, std::shared_ptr<LockedStatement> handle, RowVisitor visit)
      : conn_(std::move(conn)), handle_(std::move(handle)), visit_(visit) {}
  EachRow(connection::Connection conn, std::shared_ptr<LockedStatement> handle, RowWhile visit)
      : conn_(std::move(conn)), handle_(std::move(handle)), visit_(visit) {}
  Poll<Output> poll(const Waker& w);

 private:
  connection::Connection conn_;
  std::shared_ptr<LockedStatement> handle_;
  std::variant<RowVisitor, RowWhile> visit_;
  std::optional<size_t> columns_;
};

}  // namespace quarn::rows
