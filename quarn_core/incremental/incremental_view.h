#pragma once
// The live state of one materialized view: its parsed query, the tables the
// query reads and the columns of the view's own table.
//
// The view is filled once, when it is created (populate_from_table), by
// running its query and writing every row into the view's table. Nothing
// keeps it current afterwards: the data-change statements refuse to write
// the tables it reads (get_referenced_table_names), so its rows never go
// stale. Its state table is created and kept but holds nothing yet.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/view_columns.h"
#include "quarn_parser/src/ast/select.h"

namespace quarn_core {
class Connection;
}
namespace quarn_core::schema {
class Schema;
class InternalStatement;
}
namespace quarn_core::storage {
class BTreeCursor;
}

namespace quarn_core::incremental {

// Where one population stands between two I/O waits.
struct PopulateProgress {
  std::unique_ptr<schema::InternalStatement> query;
  // A row read but not yet written.
  std::optional<ImmutableRecord> pending;
  int64_t rowid = 0;
  bool positioned = false;
  bool saved_autocommit = true;
  std::shared_ptr<Connection> conn;

  PopulateProgress();
  ~PopulateProgress();
  PopulateProgress(const PopulateProgress&) = delete;
  PopulateProgress& operator=(const PopulateProgress&) = delete;
  // Ends the query and gives the connection its autocommit flag back; once.
  void release();
};

class IncrementalView {
 public:
  // Built from the stored "CREATE MATERIALIZED VIEW ..." text, against the
  // catalog of the view's database (for its columns and the tables behind
  // the plain views it reads). The root pages are those of the view's table,
  // its state table and the state table's index (0 when absent).
  static Result<std::shared_ptr<IncrementalView>> from_sql(std::string_view sql, const schema::Schema& schema,
                                                           int64_t root_page, int64_t state_root,
                                                           int64_t state_index_root);

  const std::string& name() const { return name_; }
  int64_t root_page() const { return root_page_; }
  // Lower-cased names of the stored tables the query reads, plain views
  // followed to their tables, each once, in the order first met.
  const std::vector<std::string>& get_referenced_table_names() const { return referenced_; }
  const util::ViewColumnSchema& column_schema() const { return columns_; }
  // The columns of the view's table, renamed by the statement's column list.
  const std::vector<schema::Column>& columns() const { return flat_; }
  const std::string& query_sql() const { return query_sql_; }

  // Runs the query on `conn` and appends its rows to the empty table under
  // `cursor`, rowids 1, 2, ... in the query's order. Resumable: returns IO
  // whenever the query or the tree waits; call again with the same progress.
  io::IOStep<io::Unit> populate_from_table(const std::shared_ptr<Connection>& conn, storage::BTreeCursor& cursor,
                                           PopulateProgress& progress) const;

 private:
  std::string name_;
  quarn_parser::ast::Select select_;
  std::string query_sql_;
  util::ViewColumnSchema columns_;
  std::vector<schema::Column> flat_;
  std::vector<std::string> referenced_;
  int64_t root_page_ = 0;
  int64_t state_root_ = 0;
  int64_t state_index_root_ = 0;
};

// The names of the stored tables `select` reads, as get_referenced_table_names
// gives them.
std::vector<std::string> referenced_tables(const quarn_parser::ast::Select& select, const schema::Schema& schema);

}  // namespace quarn_core::incremental
