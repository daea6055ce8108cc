/*
 * Drives a database through the exported C functions. Opening makes a database handle and then a
 * connection; both run calls share one loop that prepares a statement, steps it, hands over its
 * rows and ends it before the next is prepared. Rows are read from the statement while it stands
 * on them, and values pass through the engine's Value type when a conversion is needed. Error
 * texts belong to this side once handed out, so they are freed whether or not they are reported.
 */
#include "tests/sqllogictest/runner/capi_backend.h"

#include <chrono>
#include <string>

#include "quarn_core/value.h"
#include "quarn_sdk_kit/src/capi/quarn.h"
#include "tests/sqllogictest/runner/runner.h"

namespace slt {
namespace {

// An error text handed out by the C interface, taken over and freed.
std::string take_error(const char* err, quarn_status_code_t rc) {
  // Without a text the status number stands in, so a code of 5 reads "status 5".
  if (!err) return "status " + std::to_string(rc);
  // Copied before the C string is freed; the caller must not use `err` afterwards.
  std::string out(err);
  quarn_str_deinit(err);
  return out;
}

// A view of the row the statement stands on. Values are fetched on demand and not kept, so it must
// not be used after the next step or once the statement has ended.
class CapiRow final : public Row {
 public:
  CapiRow(quarn_statement_t* stmt, size_t columns) : stmt_(stmt), columns_(columns) {}
  size_t size() const override { return columns_; }
  ValueKind kind(size_t i) const override {
    switch (quarn_statement_row_value_kind(stmt_, i)) {
      case QUARN_TYPE_INTEGER: return ValueKind::Integer;
      case QUARN_TYPE_REAL: return ValueKind::Real;
      case QUARN_TYPE_TEXT: return ValueKind::Text;
      case QUARN_TYPE_BLOB: return ValueKind::Blob;
      // Null and any type code not named above both read as Null.
      default: return ValueKind::Null;
    }
  }
  int64_t as_int(size_t i) const override {
    // A stored integer is read directly. Other kinds go through the engine's cast, and a result
    // that is not an integer reads as 0.
    if (kind(i) == ValueKind::Integer) return quarn_statement_row_value_int(stmt_, i);
    const quarn_core::Value v = value(i).exec_cast("INTEGER");
    return v.is_integer() ? v.as_integer() : 0;
  }
  double as_real(size_t i) const override {
    if (kind(i) == ValueKind::Real) return quarn_statement_row_value_double(stmt_, i);
    const quarn_core::Value v = value(i).exec_cast("REAL");
    // A cast that ends in something other than a number reads as 0.0.
    return v.kind() == quarn_core::Value::Kind::Numeric ? v.as_float() : 0.0;
  }
  std::string_view as_text(size_t i) const override {
    switch (kind(i)) {
      case ValueKind::Null: return {};
      case ValueKind::Text:
      case ValueKind::Blob: return bytes(i);
      // Numbers are formatted into `text_`, so this view lasts until the next number is read as
      // text from the same row.
      default: text_ = value(i).to_string(); return text_;
    }
  }

 private:
  std::string_view bytes(size_t i) const {
    const int64_t n = quarn_statement_row_value_bytes_count(stmt_, i);
    const char* p = quarn_statement_row_value_bytes_ptr(stmt_, i);
    // A null pointer or a count of zero or less gives an empty view, so a negative count never
    // reaches the cast to size_t.
    return p && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  }
  // The value as the engine holds it, for the engine's conversions.
  quarn_core::Value value(size_t i) const {
    switch (kind(i)) {
      case ValueKind::Integer: return quarn_core::Value::integer(quarn_statement_row_value_int(stmt_, i));
      case ValueKind::Real: return quarn_core::Value::real(quarn_statement_row_value_double(stmt_, i));
      case ValueKind::Text: return quarn_core::Value::text(std::string(bytes(i)));
      case ValueKind::Blob: {
        const std::string_view b = bytes(i);
        return quarn_core::Value::blob(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
      }
      case ValueKind::Null: break;
    }
    return quarn_core::Value::null();
  }

  quarn_statement_t* stmt_;
  size_t columns_;
  mutable std::string text_;
};

// Owns both handles. They are null while closed, which makes close harmless to repeat from open
// and the destructor.
class CapiBackend final : public Backend {
 public:
  ~CapiBackend() override { close(); }

  std::string_view label() const override { return "engine"; }

  // The C interface has no query timeout: a bound is checked between rows.
  void set_query_limit(std::chrono::milliseconds limit) override { limit_ = limit; }

  std::optional<std::string> open(const std::string& path) override {
    close();
    quarn_database_config_t config{};
    config.path = path.c_str();
    const char* err = nullptr;
    quarn_status_code_t rc = quarn_database_new(&config, &db_, &err);
    // An early return leaves the handles made so far in place; the next open or the destructor
    // releases them through close.
    if (rc != QUARN_OK) return take_error(err, rc);
    // Opening can take several rounds of I/O: the call is repeated while it reports QUARN_IO, and
    // any other status ends the loop.
    while ((rc = quarn_database_open(db_, &err)) == QUARN_IO) {
    }
    if (rc != QUARN_OK) return take_error(err, rc);
    rc = quarn_database_connect(db_, &conn_, &err);
    if (rc != QUARN_OK) return take_error(err, rc);
    // The file is thrown away after the run: no sync per statement, as on
    // the library's side.
    if (RunOutcome r = run_all("PRAGMA synchronous=OFF", nullptr, false); !r.ok) return r.error;
    return std::nullopt;
  }

  void close() override {
    if (conn_) {
      const char* err = nullptr;
      // A failure to close is not reported, but its text still has to be freed.
      if (quarn_connection_close(conn_, &err) != QUARN_OK && err) quarn_str_deinit(err);
      quarn_connection_deinit(conn_);
      conn_ = nullptr;
    }
    if (db_) quarn_database_deinit(db_);
    db_ = nullptr;
  }

  RunOutcome run(std::string_view sql, const RowFn& on_row) override { return run_all(sql, on_row, false); }
  RunOutcome run_query(std::string_view sql, const RowFn& on_row) override { return run_all(sql, on_row, true); }

 private:
  // Ends the statement, keeping the first failure.
  static void drop(quarn_statement_t* stmt) {
    const char* err = nullptr;
    if (quarn_statement_finalize(stmt, &err) != QUARN_OK && err) quarn_str_deinit(err);
    quarn_statement_deinit(stmt);
  }

  RunOutcome run_all(std::string_view sql_view, const RowFn& on_row, bool bounded) {
    if (!conn_) return {false, "database not open", false, 0};
    // The C call gets no length, so it needs a terminated string, which a string_view does not
    // promise.
    const std::string sql(sql_view);
    // One deadline covers the whole text, however many statements it holds.
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    RunOutcome out;
    size_t at = 0;
    while (at < sql.size()) {
      quarn_statement_t* stmt = nullptr;
      size_t tail = 0;
      const char* err = nullptr;
      quarn_status_code_t rc = quarn_connection_prepare_first(conn_, sql.c_str() + at, &stmt, &tail, &err);
      if (rc != QUARN_OK) return {false, take_error(err, rc), false, out.columns};
      // Success without a statement means the rest of the text holds nothing to run.
      if (!stmt) break;
      // `tail` counts from the text passed in, not from the start of `sql`: with `at` 10 and
      // `tail` 8 the next statement is looked for at 18.
      at += tail;
      // Clamped first, since a count of -1 would turn into a huge size_t.
      out.columns = static_cast<size_t>(std::max<int64_t>(0, quarn_statement_column_count(stmt)));
      for (;;) {
        rc = quarn_statement_step(stmt, &err);
        if (rc == QUARN_DONE) break;
        if (rc == QUARN_IO) {
          // After the I/O the step is repeated. If the I/O fails, `rc` holds its status and
          // control falls through to the failure return below.
          rc = quarn_statement_run_io(stmt, &err);
          if (rc == QUARN_OK) continue;
        } else if (rc == QUARN_ROW) {
          if (on_row) on_row(CapiRow(stmt, out.columns));
          // An interrupted query read only part of its rows: it fails,
          // whatever the rows it gave.
          if (bounded && limit_.count() && std::chrono::steady_clock::now() > deadline) {
            drop(stmt);
            return {false, std::string(kInterrupted), false, out.columns};
          }
          continue;
        }
        std::string error = take_error(err, rc);
        drop(stmt);
        return {false, std::move(error), true, out.columns};
      }
      drop(stmt);
    }
    return out;
  }

  const quarn_database_t* db_ = nullptr;
  quarn_connection_t* conn_ = nullptr;
  std::chrono::milliseconds limit_{0};
};

}  // namespace

std::unique_ptr<Backend> make_capi_backend() { return std::make_unique<CapiBackend>(); }

}  // namespace slt
