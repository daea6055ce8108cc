#pragma once
// The live state of one materialized view: its parsed query, the tables the
// query reads and the columns of the view's own table.
//
// The view owns its circuit, compiled from the query (view_circuit.h), which
// commits a transaction's changes of the tables it reads into the view's
// stored rows: each row's values followed by its weight, under the rowid
// the circuit gives it. A view whose query the circuits cannot keep yet
// has none; it is filled once by running its query, and the data-change
// statements refuse to write the tables it reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/incremental/population_conditions.h"
#include "quarn_core/incremental/view_circuit.h"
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
  // Through the circuit: one query per input table (population_conditions.h),
  // the one being read, and the rows read and not yet merged.
  std::vector<PopulateQuery> queries;
  size_t table = 0;
  DeltaSet batch;
  bool merging = false;
  bool initial_rows_written = false;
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

  // The same from the statement's parts: its name (the name part is used),
  // its query and the column names written after the name (renaming the
  // query's columns in order). "Table '{}' not found in schema" when the
  // query's FROM names something other than a stored table, a plain view
  // or a common table expression.
  static Result<std::shared_ptr<IncrementalView>> from_stmt(const quarn_parser::ast::QualifiedName& view_name,
                                                            const quarn_parser::ast::Select& select,
                                                            const schema::Schema& schema, int64_t root_page,
                                                            int64_t state_root, int64_t state_index_root,
                                                            const std::vector<quarn_parser::ast::IndexedColumn>& names = {});

  const std::string& name() const { return name_; }
  // What the query reads in its FROM items and what each read keeps.
  const ViewTables& tables() const { return tables_; }
  int64_t root_page() const { return root_page_; }
  // Lower-cased names of the stored tables the query reads, plain views
  // followed to their tables, each once, in the order first met.
  const std::vector<std::string>& get_referenced_table_names() const { return referenced_; }
  const util::ViewColumnSchema& column_schema() const { return columns_; }
  // The columns of the view's table, renamed by the statement's column list.
  const std::vector<schema::Column>& columns() const { return flat_; }
  const std::string& query_sql() const { return query_sql_; }

  // The view's circuit, compiled on first need; an error when the circuits
  // cannot keep this query (yet) or none can be built in this process.
  Result<ViewCircuit*> circuit(const schema::Schema& schema);
  // Commits a transaction's changes into the view (view_circuit.h).
  io::IOStep<io::Unit> merge_delta(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager,
                                   const schema::Schema& schema);
  // Forgets a commit that was abandoned midway.
  void reset_commit();

  // Fills the empty view: every row of the tables its circuit reads goes
  // through the circuit as an insert. A view without circuit runs its query
  // and appends the rows to the table under `cursor` at rowids 1, 2, ...
  // Resumable: returns IO whenever a query, the circuit or the tree waits;
  // call again with the same progress. Once filled, a call does nothing.
  io::IOStep<io::Unit> populate_from_table(const std::shared_ptr<Connection>& conn, storage::BTreeCursor& cursor,
                                           PopulateProgress& progress);

 private:
  std::string name_;
  quarn_parser::ast::Select select_;
  std::string query_sql_;
  util::ViewColumnSchema columns_;
  std::vector<schema::Column> flat_;
  std::vector<std::string> referenced_;
  ViewTables tables_;
  int64_t root_page_ = 0;
  int64_t state_root_ = 0;
  int64_t state_index_root_ = 0;
  bool populated_ = false;
  std::unique_ptr<ViewCircuit> circuit_;
  std::optional<TolveError> circuit_error_;  // why the circuit could not be compiled

  io::IOStep<io::Unit> populate_through_circuit(const std::shared_ptr<Connection>& conn, PopulateProgress& st);
};

// The names of the stored tables `select` reads, as get_referenced_table_names
// gives them.
std::vector<std::string> referenced_tables(const quarn_parser::ast::Select& select, const schema::Schema& schema);

// Why a materialized view over `select` could not be kept current: it
// reads (directly or through plain views) a materialized view or a virtual
// table, whose changes no write of a table records. Nothing otherwise.
std::optional<std::string> unmaintainable_source(const quarn_parser::ast::Select& select,
                                                 const schema::Schema& schema);

}  // namespace quarn_core::incremental
