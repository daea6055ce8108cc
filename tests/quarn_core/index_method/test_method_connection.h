/*
 * Lets tests drive an index method's cursor over an ordinary connection, without going through the
 * interpreter. Lookups of pagers, names and root pages are passed on to the connection and its
 * current schema, and a missing table or index comes back as an empty optional. SQL that the
 * method issues is recorded, then prepared as a nested statement and stepped to its end, waiting
 * for I/O on the way.
 */
#pragma once
// What an index method's cursor reaches of a connection, for tests that
// call a method's storage code directly; it records the statements the
// method runs.
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/index_method/open_index_cursor.h"
#include "quarn_core/internal_statement.h"
#include "quarn_core/io/io.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"

namespace quarn_test {

// The engine's own bridge lives with the interpreter; this one does the
// same over a connection for tests that call storage code directly.
class TestMethodConnection final : public quarn_core::index_method::IndexMethodConnection,
                                   public quarn_core::index_method::IndexRootSource {
 public:
  explicit TestMethodConnection(std::shared_ptr<quarn_core::Connection> c) : conn_(std::move(c)) {}
  quarn_core::Result<std::shared_ptr<quarn_core::storage::Pager>> pager(size_t db) override {
    return conn_->get_pager_from_database_index(db);
  }
  quarn_core::Result<std::string> database_name(size_t db) override {
    auto name = conn_->get_database_name_by_index(db);
    if (!name) return quarn_core::Err(quarn_core::TolveError::internal("no database"));
    return *name;
  }
  std::optional<int64_t> table_root_page(size_t db, std::string_view name) override {
    auto schema = conn_->schema_of(db);
    if (!schema) return std::nullopt;
    auto t = schema->get_btree_table(name);
    if (!t) return std::nullopt;
    return t->root_page;
  }
  std::optional<IndexRoot> index_root(size_t db, std::string_view table, std::string_view index) override {
    auto schema = conn_->schema_of(db);
    if (!schema) return std::nullopt;
    auto ix = schema->get_index(table, index);
    if (!ix) return std::nullopt;
    return IndexRoot{ix->root_page, ix->unique};
  }
  // The text is recorded before it is prepared, so a statement that fails to prepare is listed
  // too.
  quarn_core::Result<void> execute_internal(std::string_view sql) override {
    statements.emplace_back(sql);
    auto stmt = QTRY(quarn_core::prepare_nested_statement(conn_, sql));
    // Waiting goes through the I/O object of database 0, whichever database the statement touches.
    auto io = QTRY(conn_->get_pager_from_database_index(0))->io();
    for (;;) {
      const auto step = QTRY(stmt->step());
      using K = quarn_core::schema::InternalStep::Kind;
      switch (step.kind) {
        // Rows are discarded; callers learn only whether the statement succeeded.
        case K::Row: continue;
        case K::Done: return {};
        case K::Io:
          // An empty completion has nothing to wait for, so the statement is simply stepped again.
          if (!step.completion.is_empty()) QTRY_VOID(io->wait_for_completion(step.completion));
          continue;
        // An interrupt falls through and is reported as busy.
        case K::Interrupt:
        case K::Busy: return quarn_core::Err(quarn_core::TolveError::busy());
      }
    }
  }
  std::vector<std::string> statements;

 private:
  std::shared_ptr<quarn_core::Connection> conn_;
};

}  // namespace quarn_test
