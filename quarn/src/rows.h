#pragma once
// Rows: the row stream of a query. It holds no cursor of its own: the
// position is the engine statement's, shared with the Statement it came
// from. Row: one result row, owned copies made when it was produced, so it
// stays valid after later steps, resets and the statement's release.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "quarn/src/connection.h"
#include "quarn/src/error.h"
#include "quarn/src/future.h"
#include "quarn/src/value.h"
#include "quarn_core/value.h"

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

class Next;

class Rows {
 public:
  Rows(connection::Connection conn, std::shared_ptr<LockedStatement> handle);
  // The next row, none after the last, or the error of running the
  // statement. Each call fixes the row width once, when it starts.
  Next next();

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

}  // namespace quarn::rows
