/*
 * Hands out rows as copies or as lent views by stepping a statement shared through its handle.
 * Next and EachRow take their own share of that handle, and all of them advance the same position.
 */
#include "quarn/src/rows.h"

#include <fmt/format.h>

#include "quarn/src/error_convert.h"
#include "quarn/src/statement.h"
#include "quarn_sdk_kit/src/handle_api/statement.h"

namespace quarn::rows {

Result<Value> Row::get_value(size_t index) const {
  return no_throw([&]() -> Result<Value> {
    if (index >= values_.size())
      return Err(Error::misuse(fmt::format("column index {} out of bounds (row has {} columns)", index, values_.size())));
    return value::from_engine(values_[index]);
  });
}

Rows::Rows(connection::Connection conn, std::shared_ptr<LockedStatement> handle)
    : conn_(std::move(conn)), handle_(std::move(handle)) {}

Next Rows::next() { return Next(conn_, handle_); }

EachRow Rows::each(RowVisitor visit) { return EachRow(conn_, handle_, visit); }

EachRow Rows::each_while(RowWhile visit) { return EachRow(conn_, handle_, visit); }

Poll<Next::Output> Next::poll(const Waker& w) {
  if (!columns_) {
    // This hold ends with the block, before step_statement takes the same lock itself.
    std::lock_guard g(handle_->lock);
    columns_ = handle_->handle->column_count();
  }
  // The width also says that rows are expected: stepping without one reports a row as Misuse.
  return step_statement(conn_, *handle_, columns_, w);
}

Poll<EachRow::Output> EachRow::poll(const Waker& w) {
  if (!columns_) {
    std::lock_guard g(handle_->lock);
    columns_ = handle_->handle->column_count();
  }
  // The stored visitor's type picks the overload, and so whether its answer can end the visit.
  return std::visit([&](const auto& v) { return visit_statement_rows(conn_, *handle_, *columns_, v, w); }, visit_);
}

}  // namespace quarn::rows
