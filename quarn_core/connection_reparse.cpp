/*
 * Brings a connection's catalog up to date with the schema stored in the database.
 * maybe_reparse_schema compares the schema cookie with the published version and, when they
 * differ, has the catalog re-read inside one read transaction, then offers the result to the other
 * connections. The re-read is a resumable step, reparse_schema_nonblock, whose progress lives in a
 * ReparseSchemaSlot; the blocking entry points run that step through drive until it is done. The
 * rows are read by nested statements, so a preparer must have been installed first.
 */
#include "quarn_core/connection_reparse.h"

#include <span>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema_holders.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

using io::IOResult;
using io::IOStep;
using io::Unit;

Result<std::unique_ptr<schema::InternalStatement>> ConnectionStatements::prepare_internal(std::string_view sql) {
  return prepare_nested_statement(conn_, sql);
}

// The result points into the connection: the generation counter and the name lookup refer to conn,
// so the context must not outlive it. The lock on the symbols is held only while the shared table
// is taken.
schema::ReparseContext reparse_context(Connection& conn, schema::InternalStatementSource& statements) {
  schema::ConnectionSchema& catalog = conn.catalog();
  std::shared_ptr<const ext::SymbolTable> syms;
  {
    std::shared_lock g(conn.syms_lock);
    syms = conn.syms.share();
  }
  schema::ReparseContext ctx{statements, std::move(syms), catalog.holder_for_reread(), catalog.lock(),
                             catalog.reparse_in_progress()};
  ctx.generation = &catalog.generation_counter();
  if (const auto& db = conn.database()) {
    ctx.custom_types_enabled = db->opts.enable_custom_types != 0;
    ctx.generated_columns_enabled = db->opts.enable_generated_columns != 0;
  }
  // Statistics are left out when there is no database content yet, inside a nested statement, or
  // while the connection is writing.
  ctx.skip_stats = !conn.is_db_initialized() || conn.is_nested() || conn.get_tx_state().is_write();
  ctx.database_id_lookup = [&conn](std::string_view name) { return conn.get_database_id_by_name(name); };
  return ctx;
}

namespace {

// The cookie in page 1 as the pager reads it: one step.
// In the multi-version mode the current cookie is the store's: the file's
// header moves only with checkpoints. The connection's transaction sees
// its own header copy; without one, the committed header counts.
std::optional<Result<uint32_t>> store_cookie(const Connection& conn) {
  // An empty optional sends cookie_step on to the pager's header; an error inside the optional
  // ends the read instead.
  if (!conn.has_mvcc.load(std::memory_order_acquire) ||
      conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(Connection::kMainDb);
  // A store that keeps no versions leaves the statements, and the header,
  // to the log.
  if (!store || !store->versions()) return std::nullopt;
  std::optional<mvcc::HeaderBytes> h;
  if (const auto tx = conn.get_mv_tx_id_for_db(Connection::kMainDb)) {
    h = store->transaction_header(*tx);
    if (!h) return Result<uint32_t>(Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(*tx))));
  } else {
    h = store->global_header();
    if (!h) return Result<uint32_t>(Err(TolveError::internal("global_header not initialized")));
  }
  // The header object is a view over the local copy h; only the cookie, a plain number, leaves the
  // function.
  return Result<uint32_t>(storage::DatabaseHeader(std::span<uint8_t>(*h)).schema_cookie());
}

// Keeps nothing between calls: when the page read is pending it hands back the completion, and the
// next call starts again from the top. A database without a page 1 has cookie 0, whether the flag
// or the pager reports it.
IOStep<uint32_t> cookie_step(Connection& conn, storage::Pager& pager) {
  if (!conn.is_db_initialized()) return IOResult<uint32_t>::done(0);
  if (auto from_store = store_cookie(conn)) {
    if (!*from_store) return Err(std::move(*from_store).error());
    return IOResult<uint32_t>::done(**from_store);
  }
  auto page = pager.read_header_page();
  if (!page) {
    if (page.error().is(TolveError::Kind::Page1NotAlloc)) return IOResult<uint32_t>::done(0);
    return Err(std::move(page).error());
  }
  if (page->is_io()) return IOResult<uint32_t>::io(std::move(page->completions().single));
  const uint32_t cookie = storage::HeaderRef(page->value()).borrow().schema_cookie();
  pager.set_cached_schema_cookie(cookie);
  return IOResult<uint32_t>::done(cookie);
}

Result<void> drive(const std::shared_ptr<Connection>& conn, ReparseSchemaSlot& slot) {
  auto pager = conn->pager();
  if (!pager) return Err(TolveError::internal("connection has no pager"));
  auto r = io::drive(*pager->io(), [&] { return reparse_schema_nonblock(conn, slot); });
  if (!r) return Err(std::move(r).error());
  return {};
}

// The read transaction the cookie and the re-read are read in.
Result<void> begin_read(storage::Pager& pager) {
  // Without a log no read transaction is opened, which is why the callers test wal() again before
  // they end one.
  if (!pager.wal()) return {};
  return pager.begin_read_tx();
}

}  // namespace

Result<uint32_t> read_current_schema_cookie(Connection& conn) {
  auto pager = conn.pager();
  if (!pager) return Err(TolveError::internal("connection has no pager"));
  return io::block_on(*pager->io(), [&] { return cookie_step(conn, *pager); });
}

// A null slot.state means the setup is not finished. If the cookie read has to wait, the slot is
// still untouched and the next call repeats the read; once state is set, calls go straight on with
// the building. The caller keeps the same slot until the end.
IOStep<Unit> reparse_schema_nonblock(const std::shared_ptr<Connection>& conn, ReparseSchemaSlot& slot) {
  if (!slot.state) {
    auto pager = conn->pager();
    if (!pager) return Err(TolveError::internal("connection has no pager"));
    const uint32_t cookie = QTRY_IO(cookie_step(*conn, *pager));
    pager->set_cached_schema_cookie(cookie);
    // Made before the context, which is built on this object; the slot holds both so that they
    // last across the steps.
    slot.statements = std::make_unique<ConnectionStatements>(conn);
    slot.context.emplace(reparse_context(*conn, *slot.statements));
    slot.state = QTRY(schema::init_reparse_building(*slot.context, cookie, std::nullopt));
  }
  return schema::drive_reparse_building(*slot.context, *slot.state);
}

Result<void> reparse_schema(const std::shared_ptr<Connection>& conn) {
  ReparseSchemaSlot slot;
  return drive(conn, slot);
}

// Sets the slot up with the given cookie, so the step run by drive finds state already set and
// reads no cookie. The sequences passed in go to the builder, where an ordinary re-read passes
// none.
Result<void> reparse_schema_with_cookie_keeping_sequences(
    const std::shared_ptr<Connection>& conn, uint32_t cookie,
    std::unordered_map<std::string, std::shared_ptr<const schema::Sequence>> sequences) {
  auto pager = conn->pager();
  if (!pager) return Err(TolveError::internal("connection has no pager"));
  pager->set_cached_schema_cookie(cookie);
  ReparseSchemaSlot slot;
  slot.statements = std::make_unique<ConnectionStatements>(conn);
  slot.context.emplace(reparse_context(*conn, *slot.statements));
  slot.state = QTRY(schema::init_reparse_building(*slot.context, cookie, std::move(sequences)));
  return drive(conn, slot);
}

Result<void> maybe_reparse_schema(const std::shared_ptr<Connection>& conn) {
  if (!conn->has_no_open_transaction_state()) return {};
  auto pager = conn->pager();
  const auto& db = conn->database();
  if (!pager || !db) return {};

  QTRY_VOID(begin_read(*pager));
  auto on_disk = read_current_schema_cookie(*conn);
  // Ended before the result is looked at, so a failed cookie read does not leave the read
  // transaction open.
  if (pager->wal()) pager->end_read_tx();
  if (!on_disk) return Err(std::move(on_disk).error());
  const uint32_t published = db->published_schema().published_version();
  QDEBUG("path: {}, db_schema_version={} vs on_disk_schema_version={}", db->path, published, *on_disk);
  // Any difference counts, not just a higher number: published 7 and stored 7 stops here, while
  // stored 8 leads to a re-read.
  if (published == *on_disk) return {};

  // Every row of the re-read comes from one snapshot.
  QTRY_VOID(begin_read(*pager));
  // The connection shows as reading while the nested statements run. The outcome is kept in
  // reread, not returned at once, so that the state and the read transaction are put back after a
  // failure too.
  conn->set_tx_state(TransactionState::read());
  auto reread = reparse_schema(conn);
  conn->set_tx_state(TransactionState::none());
  if (pager->wal()) pager->end_read_tx();
  if (!reread) return reread;
  db->update_schema_if_newer(conn->schema());
  return {};
}

}  // namespace quarn_core
