#pragma once
// Statements the engine prepares for itself (internal origin) to read and
// write its own tables: the catalog's loaders run them through this
// interface, which a connection implements. Steps never block: an I/O
// result carries the completion to wait for, and the caller steps again.
#include <memory>
#include <span>
#include <string_view>

#include "quarn_core/io/completion.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::schema {

struct InternalStep {
  enum class Kind : uint8_t { Row, Done, Io, Interrupt, Busy };
  Kind kind = Kind::Done;
  io::Completion completion;  // for Io
};

class InternalStatement {
 public:
  virtual ~InternalStatement() = default;
  virtual Result<InternalStep> step() = 0;
  // The current row after a Row step.
  virtual std::span<const Value> row() const = 0;
};

class InternalStatementSource {
 public:
  virtual ~InternalStatementSource() = default;
  virtual Result<std::unique_ptr<InternalStatement>> prepare_internal(std::string_view sql) = 0;
};

// An SQL identifier in double quotes, inner double quotes doubled: the only
// way table names enter internal SQL.
std::string quote_table_name(std::string_view name);

}  // namespace quarn_core::schema
