#pragma once
// The copy both forms of VACUUM make: a fresh target database gets the
// source's schema replayed as SQL, so that its pages come out densely packed
// and without free pages. Tables first, then their B-tree indexes (still
// empty), then the content: an ordinary rowid table and each of its indexes
// are copied entry by entry in key order, as stored, B-tree to B-tree (no
// record is decoded and no index is sorted again); any other table's rows go
// through one prepared read and one prepared write, which keep its indexes.
// Then indexes kept by an index method (built over the loaded table), views,
// triggers and everything else, and last the header fields the copy keeps.
// The whole build is one write transaction on the target.
//
// Reads of the source may wait for I/O: step hands the wait back and the
// next call resumes where it stopped. The target is private to the build
// and written through its own synchronous back end, so its statements run
// to their end on the spot.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/internal_statement.h"
#include "quarn_core/result.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_core/value.h"

namespace quarn_core {
class Connection;
struct IndexInfo;
namespace schema {
struct TypeDef;
}
namespace storage {
class DatabaseHeader;
class BTreeCopy;
}
}  // namespace quarn_core

namespace quarn_core::statement {

struct VacuumTargetBuildConfig {
  // The source schema's name as a quoted SQL identifier.
  std::string schema_name;
  std::vector<std::pair<std::string, std::shared_ptr<const schema::TypeDef>>> custom_types;
  std::shared_ptr<Connection> source_conn;
  size_t source_db = 0;
  // Header fields carried over; the cookie is the source's plus one.
  uint32_t schema_cookie = 0;
  uint32_t default_cache_size = 0;
  uint32_t text_encoding = 1;
  uint32_t user_version = 0;
  uint32_t application_id = 0;
  uint8_t read_version = 2;
  uint8_t write_version = 2;
  uint8_t auto_vacuum_mode = 0;
  // The source is in the multi-version mode: the target is switched to it
  // before the copy, and every row goes through statements (the source's
  // B-trees lack what only its version store holds, and the target's
  // tables get their B-trees at its first checkpoint).
  bool enable_mvcc = false;
};

// The source's extension functions, modules and index methods are known on
// the target too, so that replayed schemas naming them compile.
void mirror_symbols(Connection& source, Connection& target);
// The source database's own (not built-in) custom types.
std::vector<std::pair<std::string, std::shared_ptr<const schema::TypeDef>>> capture_custom_types(
    const Connection& conn, size_t db);
// The header fields a copy keeps, from the source's page 1; the schema
// cookie is the source's plus one.
void take_header_fields(VacuumTargetBuildConfig& config, const storage::DatabaseHeader& h);

struct SchemaEntry {
  enum class Kind : uint8_t { Table, Index, Trigger, View };
  std::string name;
  std::string tbl_name;
  std::string sql;
  int64_t rootpage = 0;
  Kind kind = Kind::Table;
};

class VacuumTargetBuild {
 public:
  VacuumTargetBuild(VacuumTargetBuildConfig config, std::shared_ptr<Connection> target);
  ~VacuumTargetBuild();
  VacuumTargetBuild(const VacuumTargetBuild&) = delete;
  VacuumTargetBuild& operator=(const VacuumTargetBuild&) = delete;

  // Done once the target's transaction has committed; Io with the source
  // read to wait for. Errors leave the target's transaction open for
  // cleanup_after_error.
  Result<schema::InternalStep> step();
  // Rolls back what the target holds open; the build cannot go on.
  Result<void> cleanup_after_error();

 private:
  enum class Phase : uint8_t { Start, ReadSchema, CreateTables, CreateIndexes, CopyTable, StepCopy, StepTreeCopy,
                               CreateLateIndexes, CreateOthers, WriteHeader, Commit, Done };

  // One tree of a table copied B-tree to B-tree: source and target roots,
  // and the key description of an index (none for the table itself).
  struct TreeCopy {
    int64_t from_root = 0;
    int64_t to_root = 0;
    std::shared_ptr<const IndexInfo> index;
  };

  Result<void> start();
  Result<void> install_custom_types();
  Result<void> classify();
  Result<void> create_all(const std::vector<size_t>& which, bool system_names_internal, const char* unexpected_row);
  // Whether the table and all its B-tree indexes can be copied as stored;
  // if so, tree_copies_ lists them.
  Result<bool> plan_tree_copy(const SchemaEntry& e);
  Result<schema::InternalStep> step_tree_copy();
  Result<void> prepare_copy(const SchemaEntry& e);
  Result<void> write_row();
  // Writes the rows collected so far with one statement of that many rows.
  Result<void> flush_rows();
  Result<void> write_header();

  VacuumTargetBuildConfig config_;
  std::shared_ptr<Connection> target_;
  Phase phase_ = Phase::Start;
  std::vector<SchemaEntry> entries_;
  std::vector<size_t> tables_to_create_;
  std::vector<size_t> tables_to_copy_;
  std::vector<size_t> indexes_to_create_;
  // Indexes an index method keeps: built over the loaded tables.
  std::vector<size_t> late_indexes_;
  std::vector<size_t> other_objects_;
  size_t copy_at_ = 0;
  std::vector<TreeCopy> tree_copies_;
  size_t tree_at_ = 0;
  std::unique_ptr<storage::BTreeCopy> tree_copy_;
  // The schema read, then each table's row read, on the source.
  std::unique_ptr<schema::InternalStatement> read_;
  // Rows are written a batch at a time through one multi-row INSERT on the
  // target: per row, a statement execution costs far more than the row.
  StatementPtr write_;
  std::string write_head_;  // "INSERT INTO t (cols) VALUES "
  std::string row_params_;  // "(?, ?, ...)"
  size_t batch_rows_ = 1;
  size_t row_width_ = 1;
  std::vector<Value> pending_;
  bool target_tx_open_ = false;
};

}  // namespace quarn_core::statement
