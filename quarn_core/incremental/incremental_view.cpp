/*
 * Builds a materialized view from its CREATE statement, finds the tables its query reads, and
 * fills and maintains its rows. from_sql parses text and hands over to from_stmt, which stores the
 * query, columns and root pages that circuit() later compiles from. Writes reach the view through
 * merge_delta, which needs a circuit. The first fill goes through the circuit when there is one
 * and otherwise runs the query and inserts its rows. Both fills may stop for IO at many points, so
 * their position lives in PopulateProgress, and the caller must come back with the same object.
 */
#include "quarn_core/incremental/incremental_view.h"

#include <unordered_set>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/create_table.h"
#include "quarn_core/expr_children.h"
#include "quarn_core/incremental/population_conditions.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/schema.h"
#include "quarn_core/seek.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/util.h"
#include "quarn_core/view.h"
#include "quarn_parser/src/ast/sql_writer.h"
#include "quarn_parser/src/parser.h"

namespace quarn_core::incremental {

namespace ast = quarn_parser::ast;

namespace {

// Collects the tables of every FROM item of a query, its common table
// expressions, compound cores, FROM subqueries and expression subqueries
// included. A plain view is followed to the tables it reads (each view once,
// which also ends a cycle of views); a common table expression's name is
// no table.
struct TableCollector {
  const schema::Schema& schema;
  std::vector<std::string> out;
  // Names already in out, so that `a JOIN b JOIN a` gives a, b in the order of first reading.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> views_done;
  // One set for each select being walked, the innermost last. A name found in any of them counts,
  // since a subquery sees the common table expressions of the queries around it.
  std::vector<std::unordered_set<std::string>> cte_scopes;

  bool is_cte(const std::string& name) const {
    for (const auto& scope : cte_scopes) {
      if (scope.contains(name)) return true;
    }
    return false;
  }

  void table(const ast::QualifiedName& q) {
    const std::string name = schema::Schema::normalize_table_lookup_name(q.name.value);
    // Only an unqualified name can mean a common table expression; with a database name it goes on
    // to the view and table lookup.
    if (!q.db_name && is_cte(name)) return;
    if (auto view = schema.get_view(name)) {
      // The name is recorded before the view's query is walked. If view a reads b and b reads a,
      // the second visit to a finds it recorded and the recursion stops.
      if (views_done.insert(name).second) select(view->select);
      return;
    }
    if (seen.insert(name).second) out.push_back(name);
  }

  void expr(const ast::Expr& e) {
    schema::detail::walk(e, [&](const ast::Expr& n) {
      if (const auto* x = n.as<ast::Expr::Exists>()) select(x->select);
      if (const auto* x = n.as<ast::Expr::Subquery>()) select(x->select);
      if (const auto* x = n.as<ast::Expr::InSelect>()) select(x->rhs);
      // `x IN t` reads a table that appears in no FROM clause.
      if (const auto* x = n.as<ast::Expr::InTable>()) table(x->rhs);
      return true;
    });
  }

  void from_item(const ast::SelectTable& t) {
    if (const auto* x = std::get_if<ast::SelectTable::Table>(&t.v)) {
      table(x->name);
    } else if (const auto* x = std::get_if<ast::SelectTable::TableCall>(&t.v)) {
      // The call itself adds no name, but its arguments may hold subqueries that read tables.
      for (const auto& a : x->args) expr(*a);
    } else if (const auto* x = std::get_if<ast::SelectTable::Select>(&t.v)) {
      select(x->select);
    } else if (const auto* x = std::get_if<ast::SelectTable::Sub>(&t.v)) {
      from(x->from);
    }
  }

  void from(const ast::FromClause& f) {
    from_item(*f.select);
    for (const auto& j : f.joins) {
      from_item(*j.table);
      // Of the join constraints only ON carries an expression; column names alone could read no
      // further table.
      if (j.constraint) {
        if (const auto* on = std::get_if<ast::JoinConstraint::On>(&j.constraint->v)) expr(*on->expr);
      }
    }
  }

  void one(const ast::OneSelect& o) {
    if (const auto* v = std::get_if<ast::OneSelect::Values>(&o.v)) {
      for (const auto& row : v->rows) {
        for (const auto& e : row) expr(*e);
      }
      return;
    }
    const auto& s = std::get<ast::OneSelect::Select>(o.v);
    for (const auto& rc : s.columns) {
      // Star columns are passed over here: what they show comes from the FROM clause, which is
      // walked below.
      if (const auto* e = std::get_if<ast::ResultColumn::Expr>(&rc.v)) expr(*e->expr);
    }
    if (s.from) from(*s.from);
    if (s.where_clause) expr(**s.where_clause);
    if (s.group_by) {
      for (const auto& e : s.group_by->exprs) expr(*e);
      if (s.group_by->having) expr(**s.group_by->having);
    }
  }

  void select(const ast::Select& s) {
    cte_scopes.emplace_back();
    if (s.with) {
      for (const auto& cte : s.with->ctes) {
        // The name goes into scope before its own query is walked, so a recursive expression's
        // reference to itself is not taken for a table. Later expressions and the body see it too.
        cte_scopes.back().insert(util::normalize_ident(cte.tbl_name.value));
        select(cte.select);
      }
    }
    one(s.body.select);
    for (const auto& c : s.body.compounds) one(c.select);
    for (const auto& o : s.order_by) expr(*o.expr);
    if (s.limit) {
      expr(*s.limit->expr);
      if (s.limit->offset) expr(**s.limit->offset);
    }
    // Popped only after ORDER BY and LIMIT, whose subqueries may still name the expressions of
    // this select.
    cte_scopes.pop_back();
  }
};

// Which output columns of the query's first core are expressions (as opposed
// to columns a star brings from a table).
std::vector<bool> expression_columns(const ast::Select& select, const schema::Schema& schema) {
  std::vector<bool> out;
  const auto* core = std::get_if<ast::OneSelect::Select>(&select.body.select.v);
  // A VALUES core gives an empty list, and from_stmt then leaves the derived columns as they are.
  if (!core) return out;
  for (const auto& rc : core->columns) {
    if (std::holds_alternative<ast::ResultColumn::Expr>(rc.v)) {
      out.push_back(true);
      continue;
    }
    // A star is counted by deriving the columns of a small query that has just this star and the
    // same FROM clause. With a three-column t, `SELECT a + 1, t.* FROM t` gives true, false,
    // false, false, which keeps the positions in line with the view's columns.
    ast::Select one;
    ast::OneSelect::Select c;
    c.columns.push_back(rc);
    c.from = core->from;
    one.body.select.v = std::move(c);
    out.insert(out.end(), util::extract_view_columns(one, schema).columns.size(), false);
  }
  return out;
}

}  // namespace

std::vector<std::string> referenced_tables(const ast::Select& select, const schema::Schema& schema) {
  TableCollector c{.schema = schema, .out = {}, .seen = {}, .views_done = {}, .cte_scopes = {}};
  c.select(select);
  return std::move(c.out);
}

std::optional<std::string> unmaintainable_source(const ast::Select& select, const schema::Schema& schema) {
  TableCollector c{.schema = schema, .out = {}, .seen = {}, .views_done = {}, .cte_scopes = {}};
  c.select(select);
  // A view's rows change by the writes of the tables it reads, which are
  // recorded (a plain view is followed to its tables); a materialized view
  // or a virtual table changes without such a write.
  const auto refusal = [](std::string_view kind, const std::string& name) {
    return fmt::format("materialized views cannot read {} {}: its changes are not recorded (read its tables instead)",
                       kind, name);
  };
  // The first offending name decides the message. A name that resolves to no table is not refused
  // here.
  for (const std::string& name : c.out) {
    if (schema.is_materialized_view(name)) return refusal("materialized view", name);
    auto t = schema.get_table(name);
    if (t && t->virtual_table()) return refusal("virtual table", name);
  }
  return std::nullopt;
}

PopulateProgress::PopulateProgress() = default;
// A fill dropped midway, after an error for instance, still gives the connection its autocommit
// flag back.
PopulateProgress::~PopulateProgress() { release(); }

// Ends the statement before autocommit is restored, so the nested query never runs with the flag
// back on. Clearing conn last makes a second call, such as the destructor's after a finished fill,
// leave the flag alone.
void PopulateProgress::release() {
  query.reset();
  queries.clear();
  table = 0;
  batch = DeltaSet();
  merging = false;
  initial_rows_written = false;
  if (conn) conn->auto_commit.store(saved_autocommit, std::memory_order_release);
  conn.reset();
}

Result<std::shared_ptr<IncrementalView>> IncrementalView::from_sql(std::string_view sql, const schema::Schema& schema,
                                                                   int64_t root_page, int64_t state_root,
                                                                   int64_t state_index_root) {
  quarn_parser::parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return Err(schema::from_parser_error(cmd.error()));
  // Input with no statement in it parses without an error but yields no command.
  if (!*cmd) return Err(TolveError::parse("View is an empty statement"));
  auto* mv = (**cmd).kind == ast::Cmd::Kind::Stmt ? (**cmd).stmt.as<ast::Stmt::CreateMaterializedView>() : nullptr;
  if (!mv) return Err(TolveError::parse("View is not a CREATE MATERIALIZED VIEW statement: " + std::string(sql)));
  return from_stmt(mv->view_name, mv->select, schema, root_page, state_root, state_index_root, mv->columns);
}

Result<std::shared_ptr<IncrementalView>> IncrementalView::from_stmt(const ast::QualifiedName& view_name,
                                                                    const ast::Select& select,
                                                                    const schema::Schema& schema, int64_t root_page,
                                                                    int64_t state_root, int64_t state_index_root,
                                                                    const std::vector<ast::IndexedColumn>& names) {
  QTRY_VOID(util::validate_select_for_unsupported_features(select));
  auto view = std::make_shared<IncrementalView>();
  view->tables_ = QTRY(view_tables(select, schema));
  view->name_ = util::normalize_ident(view_name.name.value);
  view->columns_ = util::extract_view_columns(select, schema);
  view->flat_ = view->columns_.flat_columns();
  // The rows are stored as the query gives them: an expression column
  // takes no affinity (its derived type TEXT would turn the numbers a
  // comparison meets into text), a table's column keeps its own.
  const std::vector<bool> expressions = expression_columns(select, schema);
  for (size_t i = 0; i < view->flat_.size(); ++i) {
    auto& c = view->flat_[i];
    if (i < expressions.size() && expressions[i]) {
      c = schema::Column::new_(c.name, "", std::nullopt, std::nullopt, schema::Type::Null, std::nullopt, {},
                               std::nullopt);
    }
    // Names given in the CREATE statement are set last, because the replacement above copies the
    // derived name. With fewer names than columns the remaining ones keep their derived names.
    if (i < names.size()) c.name = names[i].col_name.value;
  }
  auto text = ast::to_sql(select);
  if (!text) return Err(TolveError::internal(text.error().message));
  view->query_sql_ = std::move(*text);
  view->referenced_ = referenced_tables(select, schema);
  // The query and the three roots must be set before circuit() is called below, which compiles
  // from these members.
  view->select_ = select;
  view->root_page_ = root_page;
  view->state_root_ = state_root;
  view->state_index_root_ = state_index_root;
  // Compiled now when this process can; a query the circuits cannot keep
  // leaves the view without one (and the tables it reads unwritable).
  if (has_view_circuit_builder()) (void)view->circuit(schema);
  return view;
}

// Builds the circuit at most once and remembers either outcome, so a query that cannot be compiled
// returns the same error on later calls. A missing builder is not remembered: a later call can
// succeed once one is available. The view owns the circuit; the pointer is borrowed.
Result<ViewCircuit*> IncrementalView::circuit(const schema::Schema& schema) {
  if (circuit_) return circuit_.get();
  if (circuit_error_) return Err(*circuit_error_);
  if (!has_view_circuit_builder()) return Err(TolveError::internal("materialized view circuits are not available"));
  auto built = build_view_circuit(select_, schema, ViewRoots{root_page_, state_root_, state_index_root_});
  if (!built) {
    circuit_error_ = built.error();
    return Err(std::move(built).error());
  }
  circuit_ = std::move(*built);
  return circuit_.get();
}

io::IOStep<io::Unit> IncrementalView::merge_delta(const DeltaSet& changes, const std::shared_ptr<storage::Pager>& pager,
                                                  const schema::Schema& schema) {
  // With nothing changed, a view that has no circuit does not try to build one, so its build error
  // cannot fail such a commit. An existing circuit is called even with an empty set.
  if (changes.all_empty() && !circuit_) return io::io_done();
  ViewCircuit* c = QTRY(circuit(schema));
  return c->merge_delta(changes, pager);
}

void IncrementalView::reset_commit() {
  if (circuit_) circuit_->reset_commit();
}

namespace {

// Rows read from a table before they go through the circuit together.
constexpr size_t kPopulateBatch = 512;

}  // namespace

// Requires circuit_ to be set. Every IO return leaves the position in `st`, and the next call
// passes over the set-up and the initial rows if they are done and resumes at the merge or the
// query step.
io::IOStep<io::Unit> IncrementalView::populate_through_circuit(const std::shared_ptr<Connection>& conn,
                                                               PopulateProgress& st) {
  if (!st.conn) {
    auto schema = conn->schema();
    if (!schema) return Err(TolveError::internal("filling a materialized view without a schema"));
    // Each table the circuit reads, narrowed to the rows the query's own
    // reads of it keep.
    st.queries = QTRY(generate_populate_queries(circuit_->input_tables(), tables_, *schema));
    // Comes after everything in the set-up that can fail, so an error there leaves the
    // connection's flag untouched.
    st.saved_autocommit = conn->auto_commit.exchange(false, std::memory_order_acq_rel);
    st.conn = conn;
  }
  auto pager = conn->pager();
  if (!st.initial_rows_written) {
    // Before the first row: what the rows then retract or update.
    QTRY_IO(circuit_->write_initial_rows(pager));
    st.initial_rows_written = true;
  }
  for (;;) {
    // Checked before the query is stepped: a merge that waited for IO must resume with the same
    // batch, and no row may join it meanwhile. The batch is emptied only once the merge has
    // completed.
    if (st.merging) {
      QTRY_IO(circuit_->merge_delta(st.batch, pager));
      st.merging = false;
      st.batch = DeltaSet();
      st.pending.reset();
    }
    // Reached only with no merge outstanding, so the last table's rows are in the view before the
    // fill ends.
    if (st.table >= st.queries.size()) {
      st.release();
      return io::io_done();
    }
    const PopulateQuery& q = st.queries[st.table];
    if (!st.query) st.query = QTRY(prepare_nested_statement(conn, q.sql));
    auto step = QTRY(st.query->step());
    switch (step.kind) {
      case schema::InternalStep::Kind::Row: {
        auto row = st.query->row();
        std::vector<Value> values(row.begin(), row.end());
        // The rowid alias stays a column; the added rowid goes.
        const size_t at = q.rowid_column.value_or(values.size() - 1);
        // An empty row makes the subtraction above wrap to the largest size_t, and the first test
        // catches it. The break leaves the switch, not the loop: a row without an integer rowid is
        // passed over.
        if (values.empty() || at >= values.size() || !values[at].is_integer()) break;
        const int64_t rowid = values[at].as_integer();
        // When the query added the rowid as its last value, ('a', 7) is stored as ('a') under
        // rowid 7. With an alias at position 0, (7, 'a') keeps both values.
        if (!q.rowid_column) values.pop_back();
        Delta& d = st.batch.changes_of(q.table);
        d.insert(HashableRow(rowid, std::move(values)), 1);
        if (d.changes.size() >= kPopulateBatch) st.merging = true;
        break;
      }
      case schema::InternalStep::Kind::Io: return io::IOResult<io::Unit>::io(std::move(step.completion));
      case schema::InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
      case schema::InternalStep::Kind::Done:
        st.query.reset();
        ++st.table;
        // Rows short of a full batch are merged before the next table's query starts, so a batch
        // holds the rows of one query.
        st.merging = !st.batch.all_empty();
        break;
    }
  }
}

// The cursor is used only when there is no circuit; it then receives the query's rows directly.
io::IOStep<io::Unit> IncrementalView::populate_from_table(const std::shared_ptr<Connection>& conn,
                                                          storage::BTreeCursor& cursor, PopulateProgress& st) {
  // Filled once: a second call would insert every row again.
  if (populated_) return io::io_done();
  // Tries again for a circuit that was not built at creation, but only before the fill has begun.
  // A failure is ignored here and the plain query below fills the view.
  if (!st.conn && (circuit_ || has_view_circuit_builder())) {
    auto schema = conn->schema();
    if (schema) (void)circuit(*schema);
  }
  if (circuit_) {
    auto r = populate_through_circuit(conn, st);
    // Only a completed fill counts; after an IO wait or an error the view stays unfilled and the
    // next call goes on.
    if (r && !r->is_io()) populated_ = true;
    return r;
  }
  if (!st.conn) {
    // The query runs inside the creating statement's transaction: its halt
    // must end nothing of it.
    st.saved_autocommit = conn->auto_commit.exchange(false, std::memory_order_acq_rel);
    // Set before the statement is prepared, so that release() restores autocommit if preparing
    // fails.
    st.conn = conn;
    st.query = QTRY(prepare_nested_statement(conn, query_sql_));
  }
  for (;;) {
    // The record read in the previous pass is written before the query is stepped again, so an IO
    // wait in the seek or the insert loses no row.
    if (st.pending) {
      // Rows go in at increasing rowids: each lands after the last one.
      if (!st.positioned) {
        QTRY_IO(cursor.seek(SeekKey::table_rowid(st.rowid), SeekOp::ge(true)));
        // Remembered across IO returns: a call that resumes a waiting insert must not seek again.
        // It is cleared after the insert because the next rowid needs its own seek.
        st.positioned = true;
      }
      QTRY_IO(cursor.insert(storage::BTreeKey::table(st.rowid, *st.pending)));
      st.pending.reset();
      st.positioned = false;
    }
    auto step = QTRY(st.query->step());
    switch (step.kind) {
      case schema::InternalStep::Kind::Row:
        st.pending = QTRY(ImmutableRecord::from_values(st.query->row()));
        ++st.rowid;
        break;
      case schema::InternalStep::Kind::Io: return io::IOResult<io::Unit>::io(std::move(step.completion));
      case schema::InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
      case schema::InternalStep::Kind::Busy: return Err(TolveError::busy());
      // No record is pending here, since the top of the loop wrote the last one before this step.
      case schema::InternalStep::Kind::Done:
        st.release();
        populated_ = true;
        return io::io_done();
    }
  }
}

}  // namespace quarn_core::incremental
