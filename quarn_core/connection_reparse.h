#pragma once
// Noticing that the schema on disk moved past a connection's catalog, and
// reading it again.
//
// maybe_reparse_schema runs when a statement prepares again after its
// program found a different schema cookie, and when a compilation misses a
// table. Outside a transaction it reads the cookie inside a read
// transaction of its own; when the cookie differs from the published
// catalog's version it re-reads the whole schema inside one read
// transaction (so every row comes from one snapshot), installs the result
// as the connection's catalog and publishes it when it is newer. Inside a
// transaction nothing happens: a transaction keeps its catalog.
//
// States around the re-read: None -> Read (the re-read's own read
// transaction) -> None, after success and failure alike; the read
// transaction is ended on every path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarn_core/internal_statement.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/result.h"
#include "quarn_core/schema_reread.h"

namespace quarn_core {

class Connection;

// The connection's statements (internal origin, nested in whatever runs) as
// the catalog loaders' statement source.
class ConnectionStatements final : public schema::InternalStatementSource {
 public:
  explicit ConnectionStatements(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  Result<std::unique_ptr<schema::InternalStatement>> prepare_internal(std::string_view sql) override;

 private:
  std::shared_ptr<Connection> conn_;
};

// A re-read of `conn`'s catalog whose statements come from `statements`.
schema::ReparseContext reparse_context(Connection& conn, schema::InternalStatementSource& statements);

// The schema cookie of the main database as the pager reads it now, waiting
// for I/O; 0 for a database whose page 1 was never written.
Result<uint32_t> read_current_schema_cookie(Connection& conn);

// A re-read in progress, held by the caller between calls.
struct ReparseSchemaSlot {
  std::unique_ptr<ConnectionStatements> statements;
  std::optional<schema::ReparseContext> context;
  std::unique_ptr<schema::ReparseSchemaState> state;
};

// One step of a re-read of the whole schema for the cookie on disk: done,
// I/O pending (call again with the same slot after the wait) or an error.
// The caller holds the read transaction the statements read in.
io::IOStep<io::Unit> reparse_schema_nonblock(const std::shared_ptr<Connection>& conn, ReparseSchemaSlot& slot);
// The same to the end, waiting for I/O.
Result<void> reparse_schema(const std::shared_ptr<Connection>& conn);
// A re-read for `cookie` whose sequences are `sequences` instead of those
// the backing tables hold (VACUUM rewrote the file under them).
Result<void> reparse_schema_with_cookie_keeping_sequences(
    const std::shared_ptr<Connection>& conn, uint32_t cookie,
    std::unordered_map<std::string, std::shared_ptr<const schema::Sequence>> sequences);

// See the top of this file.
Result<void> maybe_reparse_schema(const std::shared_ptr<Connection>& conn);

}  // namespace quarn_core
