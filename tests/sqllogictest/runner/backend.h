#pragma once
// What the runner needs of a database: open a fresh file, run SQL, and hand
// over result rows whose values it reads through the database's own
// conversions. The SQLite library and the engine each implement it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace slt {

enum class ValueKind : uint8_t { Null, Integer, Real, Text, Blob };

// One result row, valid only during the callback that receives it. The
// conversions are the ones the database applies when a column is read as an
// integer, a real or text; as_text of a blob is its bytes.
class Row {
 public:
  virtual ~Row() = default;
  virtual size_t size() const = 0;
  virtual ValueKind kind(size_t i) const = 0;
  virtual int64_t as_int(size_t i) const = 0;
  virtual double as_real(size_t i) const = 0;
  virtual std::string_view as_text(size_t i) const = 0;
};

using RowFn = std::function<void(const Row&)>;

struct RunOutcome {
  bool ok = true;
  std::string error;   // when !ok
  bool while_stepping = false;  // the failure came after the statement was prepared
  size_t columns = 0;  // of the last statement run
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The name `skipif` and `onlyif` match.
  virtual std::string_view db_name() const { return "sqlite"; }
  // The name reports use.
  virtual std::string_view label() const = 0;
  // Opens `path`, a file that does not exist yet; an error text on failure.
  virtual std::optional<std::string> open(const std::string& path) = 0;
  virtual void close() = 0;
  // Runs every statement of `sql`, passing each result row to `on_row`.
  // Stops at the first failure.
  virtual RunOutcome run(std::string_view sql, const RowFn& on_row) = 0;
  // Runs the SQL of a query record; a back end may answer queries through
  // another path than statements.
  virtual RunOutcome run_query(std::string_view sql, const RowFn& on_row) { return run(sql, on_row); }
  // Bounds the time of each later query record; zero lifts the bound. A
  // query over it fails with a reason starting "interrupted". Back ends that
  // cannot interrupt a query ignore it.
  virtual void set_query_limit(std::chrono::milliseconds) {}
};

}  // namespace slt
