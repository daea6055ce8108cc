#pragma once
// Index methods: pluggable kinds of index attached with CREATE INDEX ...
// USING. A method object is stateless and shared; attaching it to one index
// gives an attachment (one per index of the schema, shared by every
// statement that uses the index); every statement that reads or writes
// through the index builds its own cursor from the attachment.
//
// The library sits below the database layer: what a cursor needs of the
// connection that runs it comes through `IndexMethodConnection`, which the
// interpreter implements over the real connection.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_parser::ast {
struct Select;
}
namespace quarn_core::storage {
class Pager;
}

namespace quarn_core::index_method {

// One column of the index as a method sees it: the column's name and its
// position in the table (nothing for an expression column).
struct IndexMethodColumn {
  std::string name;
  std::optional<size_t> pos_in_table;
  bool operator==(const IndexMethodColumn&) const = default;
};

// What a method is told about the index being attached. A string parameter
// arrives as written, its enclosing quotes included.
struct IndexMethodConfiguration {
  std::string table_name;
  std::string index_name;  // lower-cased
  std::vector<IndexMethodColumn> columns;
  std::map<std::string, Value> parameters;
  std::string debug() const;
};

// What the rest of the engine learns about an attached method.
struct IndexMethodDefinition {
  std::string_view method_name;
  std::string_view index_name;
  // The queries the method answers, in pattern-number order.
  std::span<const std::shared_ptr<const quarn_parser::ast::Select>> patterns;
  // The index is an ordinary index B-tree that only its owner writes: the
  // engine creates and destroys it as a plain index, never plans with it and
  // leaves it out of the indexes it maintains on writes.
  bool is_backing_btree = false;
  // query_start computes every result before the first row is read.
  bool results_materialized = false;
};

// What a method's cursor reaches of the connection running its statement.
class IndexMethodConnection {
 public:
  virtual ~IndexMethodConnection() = default;
  virtual Result<std::shared_ptr<storage::Pager>> pager(size_t db) = 0;
  // The name SQL uses for database `db` ("main", "temp", an attached name).
  virtual Result<std::string> database_name(size_t db) = 0;
  // The root page of table `name` of database `db` in the connection's
  // catalog, or nothing when there is no such table.
  virtual std::optional<int64_t> table_root_page(size_t db, std::string_view name) = 0;
  // Runs one statement that the engine prepares for itself, inside the
  // running transaction. Blocks: it waits for its own I/O.
  virtual Result<void> execute_internal(std::string_view sql) = 0;
};

struct CostEstimate {
  double cost = 0;
  uint64_t rows = 0;
};

// The operations a program drives, in the order a statement uses them:
// create or destroy once per index lifetime; open_read or open_write first
// in every other statement. Each step returns done, or I/O pending after
// which the caller runs the back end and calls it again with the same
// arguments.
class IndexMethodCursor {
 public:
  virtual ~IndexMethodCursor() = default;
  virtual io::IOStep<io::Unit> create(IndexMethodConnection& connection, size_t db) = 0;
  virtual io::IOStep<io::Unit> destroy(IndexMethodConnection& connection, size_t db) = 0;
  virtual io::IOStep<io::Unit> open_read(IndexMethodConnection& connection, size_t db) = 0;
  virtual io::IOStep<io::Unit> open_write(IndexMethodConnection& connection, size_t db) = 0;
  // The index's column values in index-column order, then the rowid.
  virtual io::IOStep<io::Unit> insert(std::span<const Value> values) = 0;
  virtual io::IOStep<io::Unit> delete_(std::span<const Value> values) = 0;
  // The pattern number, then the pattern's arguments in parameter order.
  virtual io::IOStep<bool> query_start(std::span<const Value> arguments) = 0;
  virtual io::IOStep<bool> query_next() = 0;
  virtual Result<Value> query_column(size_t column) = 0;
  virtual Result<std::optional<int64_t>> query_rowid() = 0;
  virtual io::IOStep<io::Unit> pre_commit() { return io::io_done(); }
  virtual io::IOStep<io::Unit> optimize(IndexMethodConnection&, size_t) { return io::io_done(); }
  // Answered without I/O and without the cursor being opened.
  virtual std::optional<CostEstimate> estimate_cost(size_t, double) { return std::nullopt; }
};

class IndexMethodAttachment {
 public:
  virtual ~IndexMethodAttachment() = default;
  // Cheap and pure: the planner and compilers call it freely.
  virtual IndexMethodDefinition definition() const = 0;
  virtual Result<std::unique_ptr<IndexMethodCursor>> init() const = 0;
  virtual std::string debug() const = 0;
};

class IndexMethod {
 public:
  virtual ~IndexMethod() = default;
  virtual Result<std::shared_ptr<IndexMethodAttachment>> attach(const IndexMethodConfiguration& configuration) const = 0;
  virtual std::string debug() const = 0;
};

// The SELECT statements of pattern texts, in order; the first statement of
// each text counts.
Result<std::vector<std::shared_ptr<const quarn_parser::ast::Select>>> parse_patterns(
    std::span<const std::string> texts);

// A text parameter without the quote characters around it (any mix, any
// number): parameters keep the quotes of their SQL literal.
std::string strip_quotes(std::string_view s);

}  // namespace quarn_core::index_method
