// ReadCookie, SetCookie, PageCount and MaxPgcnt: the 32-bit fields of a
// database header that PRAGMAs and schema changes read and write, the
// database size in pages and the pager's page limit.
//
// None keeps progress of its own: a handler that waits for page 1 returns
// the I/O and runs again from its start. Writing the schema cookie also
// gives the connection's catalog of that database the new version, so that
// statements compiled afterwards carry it and the Transaction instruction
// of statements compiled before sees the change.
//
// In the multi-version mode the header is the store's: a transaction reads
// and writes its own copy, which its commit publishes, and the file's page 1
// stays as the last checkpoint left it.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <limits>

#include "quarn_core/connection.h"
#include "quarn_core/log.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/vdbe/handlers_internal.h"

namespace quarn_core::vdbe {

namespace {

using storage::DatabaseHeader;
using storage::Pager;

// A stored 0 in the cache-size field stands for the default of -2000.
constexpr int32_t kDefaultCacheSize = -2000;

Result<std::shared_ptr<Pager>> pager_of(const Program& p, size_t db, const PagerRef& main) {
  auto r = p.connection->get_pager_from_database_index(db);
  if (!r && db == Connection::kMainDb && main) return main;
  return r;
}

int64_t read_field(const DatabaseHeader& h, Cookie c) {
  switch (c) {
    case Cookie::FreePageCount: return h.freelist_pages();
    case Cookie::SchemaVersion: return h.schema_cookie();
    case Cookie::DatabaseFormat: return h.schema_format();
    case Cookie::DefaultPageCacheSize: {
      const int32_t v = h.default_page_cache_size().value;
      return v == 0 ? kDefaultCacheSize : v;
    }
    case Cookie::LargestRootPageNumber: return h.vacuum_mode_largest_root_page();
    case Cookie::DatabaseTextEncoding: {
      const uint32_t e = h.text_encoding().value;
      return e <= 1 ? 1 : e <= 3 ? e : 0;
    }
    case Cookie::UserVersion: return h.user_version();
    case Cookie::IncrementalVacuum: return h.incremental_vacuum_enabled();
    case Cookie::ApplicationId: return h.application_id();
  }
  return 0;
}

void write_field(DatabaseHeader h, Cookie c, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  switch (c) {
    case Cookie::FreePageCount: break;  // refused before
    case Cookie::SchemaVersion: h.set_schema_cookie(u); break;
    case Cookie::DatabaseFormat: h.set_schema_format(u); break;
    case Cookie::DefaultPageCacheSize:
      h.set_default_page_cache_size({value == kDefaultCacheSize ? 0 : value});
      break;
    case Cookie::LargestRootPageNumber: h.set_vacuum_mode_largest_root_page(u); break;
    case Cookie::DatabaseTextEncoding: h.set_text_encoding({u}); break;
    case Cookie::UserVersion: h.set_user_version(value); break;
    case Cookie::IncrementalVacuum: h.set_incremental_vacuum_enabled(u); break;
    case Cookie::ApplicationId: h.set_application_id(value); break;
  }
}

// Page 1's header; whoever reads it refreshes the pager's cached schema
// cookie.
const DatabaseHeader remember_cookie(Pager& pager, const storage::PageRef& page1) {
  const DatabaseHeader h = storage::HeaderRef(page1).borrow();
  pager.set_cached_schema_cookie(h.schema_cookie());
  return h;
}

// The store of `db` when the connection runs it in the multi-version mode;
// null otherwise (the bootstrap connection works on the file itself, and a
// store that keeps no versions leaves the header there).
std::shared_ptr<mvcc::MvStore> header_store(const Connection& conn, size_t db) {
  if (db == Connection::kTempDb || conn.is_mvcc_bootstrap_connection.load(std::memory_order_acquire)) return nullptr;
  // The main database's mode is one flag: the normal mode asks no more.
  if (db == Connection::kMainDb && !conn.has_mvcc.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<mvcc::MvStore> store = conn.mv_store_for_db(db);
  return store && store->versions() ? store : nullptr;
}

// A header field as the connection's store transaction on `db` sees it:
// from its own copy, or the committed header when it holds none; 0 when
// neither exists.
int64_t read_store_field(const Connection& conn, size_t db, const mvcc::MvStore& store,
                         const std::function<int64_t(const DatabaseHeader&)>& field) {
  const auto tx = conn.get_mv_tx_id_for_db(db);
  std::optional<mvcc::HeaderBytes> h = tx ? store.transaction_header(*tx) : store.global_header();
  if (!h) return 0;
  return field(DatabaseHeader(std::span<uint8_t>(*h)));
}

Result<InsnStep> op_read_cookie(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::ReadCookie>(in));
  auto pager = QTRY(pager_of(p, i->db, main));
  if (auto store = header_store(*p.connection, i->db)) {
    const int64_t v = read_store_field(*p.connection, i->db, *store,
                                       [&](const DatabaseHeader& h) { return read_field(h, i->cookie); });
    QTRY(s.reg(i->dest))->set_integer(v);
    return advance(s);
  }
  const storage::PageRef page1 = QTRY_STEP_IO(pager->read_header_page());
  QTRY(s.reg(i->dest))->set_integer(read_field(remember_cookie(*pager, page1), i->cookie));
  return advance(s);
}

// The new schema version in the connection's catalog of `db`.
Result<void> mirror_schema_version(Connection& conn, size_t db, uint32_t version) {
  if (db == Connection::kMainDb) {
    const TransactionState st = conn.get_tx_state();
    if (!st.is_write()) {
      return Err(TolveError::internal(fmt::format("schema cookie written outside a write transaction: {}", st.debug())));
    }
    conn.mark_schema_changed();
  }
  return conn.change_schema(db, [version](schema::Schema& s) -> Result<void> {
    s.schema_version = version;
    return {};
  });
}

// SetCookie in the multi-version mode: only the store's exclusive writer
// changes the header, in its own copy, which its commit publishes.
Result<void> set_store_cookie(Connection& conn, const insn::SetCookie& i, const mvcc::database::MvStore& versions) {
  const auto tx = conn.get_mv_tx_id_for_db(i.db);
  if (!tx) return Err(TolveError::internal("Header updates in MVCC mode require an active transaction"));
  if (versions.exclusive_tx.load(std::memory_order_acquire) != *tx) {
    return Err(TolveError(TolveError::Kind::TxError,
                          "Header updates require an exclusive transaction (use BEGIN instead of BEGIN CONCURRENT)"));
  }
  auto entry = versions.txs.get(*tx);
  if (!entry) return Err(TolveError(TolveError::Kind::NoSuchTransactionID, std::to_string(*tx)));
  if (i.cookie == Cookie::SchemaVersion) {
    QTRY_VOID(mirror_schema_version(conn, i.db, static_cast<uint32_t>(i.value)));
  }
  const auto& t = entry->value();
  {
    std::unique_lock g(t.header_lock);
    write_field(DatabaseHeader(std::span<uint8_t>(t.header)), i.cookie, i.value);
  }
  versions.note_tx_header_write();
  t.header_dirty.store(true, std::memory_order_release);
  return {};
}

Result<InsnStep> op_set_cookie(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::SetCookie>(in));
  auto pager = QTRY(pager_of(p, i->db, main));
  if (i->cookie == Cookie::FreePageCount) return Err(TolveError::internal("the free page count cannot be set"));
  if (i->cookie == Cookie::DatabaseTextEncoding && (i->value < 1 || i->value > 3)) {
    return Err(TolveError::internal(fmt::format("unsupported text encoding cookie value: {}", i->value)));
  }
  if (auto store = header_store(*p.connection, i->db)) {
    QTRY_VOID(set_store_cookie(*p.connection, *i, *store->versions()));
    return advance(s);
  }
  storage::HeaderRefMut page1 = QTRY_STEP_IO(pager->header_mut());
  if (i->cookie == Cookie::SchemaVersion) {
    QTRY_VOID(mirror_schema_version(*p.connection, i->db, static_cast<uint32_t>(i->value)));
  }
  DatabaseHeader h = page1.borrow_mut();
  write_field(h, i->cookie, i->value);
  pager->set_cached_schema_cookie(h.schema_cookie());
  return advance(s);
}

Result<InsnStep> op_page_count(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::PageCount>(in));
  auto pager = QTRY(pager_of(p, i->db, main));
  if (auto store = header_store(*p.connection, i->db)) {
    const int64_t v = read_store_field(*p.connection, i->db, *store,
                                       [](const DatabaseHeader& h) -> int64_t { return h.database_size(); });
    QTRY(s.reg(i->dest))->set_integer(v);
    return advance(s);
  }
  const storage::PageRef page1 = QTRY_STEP_IO(pager->read_header_page());
  QTRY(s.reg(i->dest))->set_integer(remember_cookie(*pager, page1).database_size());
  return advance(s);
}

Result<InsnStep> op_max_pgcnt(const Program& p, ProgramState& s, const Insn& in, const PagerRef& main) {
  const auto* i = QTRY(insn_as<insn::MaxPgcnt>(in));
  auto pager = QTRY(pager_of(p, i->db, main));
  uint32_t max = 0;
  if (i->new_max == 0) {
    max = pager->max_page_count();
  } else {
    // A request past what a header can count asks for the largest count.
    const auto requested = static_cast<uint32_t>(std::min<size_t>(i->new_max, std::numeric_limits<uint32_t>::max()));
    max = QTRY_STEP_IO(pager->set_max_page_count(requested));
  }
  QTRY(s.reg(i->dest))->set_integer(max);
  return advance(s);
}

}  // namespace

void register_cookie_handlers(HandlerTable& t) {
  t.set<insn::ReadCookie>(op_read_cookie);
  t.set<insn::SetCookie>(op_set_cookie);
  t.set<insn::PageCount>(op_page_count);
  t.set<insn::MaxPgcnt>(op_max_pgcnt);
}

}  // namespace quarn_core::vdbe
