#pragma once
// The cursor a program opens on a virtual table (VOpen), scans with VFilter
// and VNext and reads with VColumn. One class serves the kinds of table:
// - internal: one of the engine's own table functions (json_each,
//   json_tree), stepped directly;
// - pragma: a pragma offered as a table; each filter prepares the nested
//   statement "PRAGMA name" (with the argument as a quoted identifier) on the
//   cursor's connection, and the cursor's rows are that statement's rows;
// - module: a table made by an extension module, driven through the
//   module's callbacks.
//
// A step of the pragma kind can wait for I/O: it then reports the completion
// and the same call (filter or next) is made again once it finished, which
// resumes the nested statement where it stopped.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn_core/io/completion.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_ext::types {
struct VTabModuleImpl;
}

namespace quarn_core {

struct VirtualTable;
class Connection;

class VirtualTableCursor {
 public:
  struct Step {
    enum class Kind : uint8_t { Row, End, Io };
    Kind kind = Kind::End;
    io::Completion completion;  // for Io
    static Step row() { return {Kind::Row, {}}; }
    static Step end() { return {Kind::End, {}}; }
  };

  // A new cursor on `table`, not yet positioned.
  static Result<std::unique_ptr<VirtualTableCursor>> open(const VirtualTable& table,
                                                          const std::shared_ptr<Connection>& conn);
  ~VirtualTableCursor();

  // Starts a scan with the values of the table's argument columns.
  Result<Step> filter(std::span<const Value> args, const std::optional<std::string>& idx_str, int32_t idx_num);
  Result<Step> next();
  Result<Value> column(size_t n) const;
  Result<int64_t> rowid() const;

  // A module table's callbacks and the module's own cursor, for the
  // instructions run on every row to call without going through the kinds
  // of table; null for the engine's own tables. Both live as long as this
  // cursor.
  const quarn_ext::types::VTabModuleImpl* module() const { return module_; }
  void* module_cursor() const { return module_cursor_; }

  // Set by NullRow (a LEFT JOIN without a match): columns read NULL until the
  // next filter or next.
  bool null_row = false;

  struct Impl;

 private:
  explicit VirtualTableCursor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  const quarn_ext::types::VTabModuleImpl* module_ = nullptr;
  void* module_cursor_ = nullptr;
};

}  // namespace quarn_core
