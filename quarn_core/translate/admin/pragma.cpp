#include "quarn_core/translate/admin/pragma.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "quarn_core/busy_handler.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/pragma_registry.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/translate/admin/foreign_key_check.h"
#include "quarn_core/translate/admin/integrity_check.h"
#include "quarn_core/translate/admin/pragma_introspection.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_parser/src/ast/pragma_name_format.h"

namespace quarn_core::translate {

namespace {

namespace insn = vdbe::insn;
using P = ast::PragmaName;
using vdbe::Cookie;
using vdbe::ProgramBuilder;
using vdbe::TransactionMode;

std::string pragma_text(P p) { return fmt::format("{}", p); }

// One row of one value, the column named after the pragma.
void emit_one_row(ProgramBuilder& b, size_t reg, std::string column) {
  b.emit_insn(insn::ResultRow{.start_reg = reg, .count = 1});
  b.add_result_column_name(std::move(column));
}

// The value is fixed when the program is compiled: running the same program again gives the same
// number even if the setting has changed since.
void emit_integer(ProgramBuilder& b, P p, int64_t v) {
  const size_t r = b.alloc_register();
  b.emit_insn(insn::Integer{.value = v, .dest = r});
  emit_one_row(b, r, pragma_text(p));
}

void emit_text(ProgramBuilder& b, P p, std::string v) {
  const size_t r = b.alloc_register();
  b.emit_insn(insn::String8{.value = std::move(v), .dest = r});
  emit_one_row(b, r, pragma_text(p));
}

// The cookie is fetched by an instruction at run time, so the row shows the header as the
// program's own transaction sees it. That is why the function returns Read and its callers pass
// that on.
TransactionMode emit_cookie(ProgramBuilder& b, P p, size_t db, Cookie c) {
  const size_t r = b.alloc_register();
  b.emit_insn(insn::ReadCookie{.db = db, .dest = r, .cookie = c});
  emit_one_row(b, r, pragma_text(p));
  return TransactionMode::Read;
}

// The header of the main database as it is now. Page size and encoding are
// fixed when a file is made, so reading them outside a transaction is safe.
std::optional<storage::DatabaseHeader> main_header(const std::shared_ptr<storage::Pager>& pager,
                                                   storage::PageRef& hold) {
  if (!pager || !pager->is_initialized()) return std::nullopt;
  auto p1 = io::block_on(*pager->io(), [&] { return pager->read_header_page(); });
  if (!p1) return std::nullopt;
  // The page reference goes into the caller's variable and lives as long as that does; h is a
  // separate copy of the header and stays usable afterwards.
  hold = *p1;
  const storage::DatabaseHeader h = storage::HeaderRef(hold).borrow();
  pager->set_cached_schema_cookie(h.schema_cookie());
  return h;
}

// Codes outside 1 to 3 are shown rather than refused: 0 gives "TextEncoding::Invalid(0)".
std::string encoding_name(uint32_t e) {
  switch (e) {
    case 1: return "UTF-8";
    case 2: return "UTF-16le";
    case 3: return "UTF-16be";
    default: return fmt::format("TextEncoding::Invalid({})", e);
  }
}

// The error limit of integrity_check(N): an unsigned decimal count, else
// the default.
size_t integrity_limit(const ast::Expr* value) {
  if (!value) return kDefaultIntegrityErrorLimit;
  const auto* lit = value->as<ast::Literal>();
  const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
  if (!num) return kDefaultIntegrityErrorLimit;
  std::string_view t = num->text;
  // std::from_chars does not accept a leading plus sign, so it is taken off first; "+5" then gives
  // 5.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed. For "1.5" parsing stops at the point, end is not the end of
  // the text, and the default is used; a count too large for 64 bits fails through ec the same
  // way. A plain 0 is passed on as 0.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return kDefaultIntegrityErrorLimit;
  return static_cast<size_t>(n);
}

// The text of a value written as a name, keyword or string.
std::optional<std::string> value_text(const ast::Expr& e) {
  // Numbers give no text here. A caller that also accepts digits has to look at the Numeric
  // literal itself, as foreign_key_check and temp_store do.
  if (const auto* n = e.as<ast::Expr::Name>()) return n->name.value;
  if (const auto* id = e.as<ast::Expr::Id>()) return id->name.value;
  if (const auto* lit = e.as<ast::Literal>()) {
    if (const auto* k = std::get_if<ast::Literal::Keyword>(&lit->v)) return k->text;
    if (std::holds_alternative<ast::Literal::True>(lit->v)) return "true";
    if (std::holds_alternative<ast::Literal::False>(lit->v)) return "false";
    if (const auto* s = std::get_if<ast::Literal::String>(&lit->v)) {
      std::string_view t = s->text;
      // Only single quotes are stripped, and only as a pair; the size test keeps a lone quote
      // character from being taken for both ends.
      if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
      std::string out;
      for (size_t i = 0; i < t.size(); ++i) {
        out.push_back(t[i]);
        // A doubled quote inside a string stands for one: after the first is copied the second is
        // skipped, so 'it''s' becomes it's.
        if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
      }
      return out;
    }
  }
  return std::nullopt;
}

// Folds only A to Z, independent of the locale; all other bytes must match exactly. The size test
// comes first because std::equal with one end iterator would otherwise read past a shorter b.
bool eq_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
           return l(x) == l(y);
         });
}

// On/off values: names and keywords "on", "true", "yes" and "1", and every
// number but a literal 0.
bool truth_value(const ast::Expr& e) {
  if (const auto* lit = e.as<ast::Literal>()) {
    // The digits are compared as text, not as a number: "0" is off, while "0.0" and "00" are on.
    if (const auto* num = std::get_if<ast::Literal::Numeric>(&lit->v)) return num->text != "0";
    // A quoted string is off whatever it contains, so 'on' in single quotes does not switch a flag
    // on. It must be caught here, since value_text would return its contents.
    if (std::holds_alternative<ast::Literal::String>(lit->v)) return false;
  }
  auto t = value_text(e);
  if (!t) return false;
  return eq_ascii(*t, "on") || eq_ascii(*t, "true") || eq_ascii(*t, "yes") || *t == "1";
}

// Real numbers are accepted too: they are cut toward zero (2.9 gives 2, -2.9 gives -2) and values
// outside the 64-bit range are clamped to its ends, so 1e30 gives INT64_MAX.
Result<int64_t> signed_integer(const ast::Expr& e) {
  const Value v = QTRY(util::parse_signed_number(e));
  if (v.is_integer()) return v.as_integer();
  const double d = v.as_float();
  // The upper bound is 2^63, one more than INT64_MAX, so the comparison is strict; casting a
  // double outside the range would be undefined behavior. The condition is written negated so that
  // NaN also lands in this branch.
  if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return d < 0 ? INT64_MIN : INT64_MAX;
  return static_cast<int64_t>(d);
}

// The reverse of the split in the busy_timeout setter: 1 s and 500000000 ns give 1500. Fractions
// of a millisecond are dropped, and any other form of busy handler reports 0.
int64_t busy_timeout_ms(const Connection& c) {
  return c.with_busy_handler([](const BusyHandler& h) -> int64_t {
    if (const auto* t = std::get_if<BusyHandler::Timeout>(&h.form)) {
      return static_cast<int64_t>(t->secs) * 1000 + t->nanos / 1000000;
    }
    return 0;
  });
}

// The version store of the connection's main database, whose collection
// threshold PRAGMA mvcc_gc_threshold reads and sets.
Result<std::shared_ptr<mvcc::database::MvStore>> main_version_store(const Connection* conn) {
  // Each link may be null: the connection, its database, the store and its version store. All of
  // these end in the same error, so callers can use the returned pointer without a test.
  auto store = conn && conn->database() ? conn->database()->mv_store() : nullptr;
  auto versions = store ? store->versions() : nullptr;
  if (!versions) return Err(TolveError::internal("MVCC not enabled"));
  return versions;
}

}  // namespace

bool pragma_value_is_query_argument(ast::PragmaName p) {
  switch (p) {
    case P::DatabaseList:
    case P::ForeignKeyList:
    case P::ForeignKeyCheck:
    case P::IntegrityCheck:
    case P::QuickCheck:
    case P::IndexInfo:
    case P::IndexXinfo:
    case P::IndexList:
    case P::TableList:
    case P::TableInfo:
    case P::TableXinfo:
      return true;
    default:
      return false;
  }
}

Result<vdbe::TransactionMode> query_pragma(ast::PragmaName pragma, const Resolver& resolver, const ast::Expr* value,
                                           const std::shared_ptr<storage::Pager>& pager,
                                           const std::shared_ptr<Connection>& connection, size_t database_id,
                                           bool schema_given, vdbe::ProgramBuilder& program) {
  ProgramBuilder& b = program;
  Connection* conn = connection.get();
  auto flag = [&](bool on) {
    emit_integer(b, pragma, on ? 1 : 0);
    return TransactionMode::None;
  };
  if (QTRY(emit_introspection_pragma(pragma, resolver, value, database_id, schema_given, conn, b))) {
    return TransactionMode::None;
  }
  switch (pragma) {
    case P::IntegrityCheck:
    case P::QuickCheck: {
      const auto schema = QTRY(resolver.schema_of(database_id));
      if (!schema) return Err(TolveError::internal(fmt::format("database {} has no schema", database_id)));
      QTRY_VOID(translate_integrity_check(*schema, b, resolver, database_id, integrity_limit(value),
                                          pragma == P::QuickCheck, connection));
      return TransactionMode::Read;
    }
    case P::ForeignKeyCheck: {
      // A number names a table as its digits do.
      std::optional<std::string> table = value ? value_text(*value) : std::nullopt;
      if (const auto* lit = value ? value->as<ast::Literal>() : nullptr; lit && !table) {
        if (const auto* num = std::get_if<ast::Literal::Numeric>(&lit->v)) table = num->text;
      }
      QTRY_VOID(translate_foreign_key_check(resolver, table, database_id, schema_given, b));
      return TransactionMode::Read;
    }
    case P::WalCheckpoint: {
      // A name picks the mode, any other value is ignored. A multi-version
      // store checkpoints passively only when the database allows it; it
      // truncates by default.
      const bool passive_allowed = !conn || !conn->mv_store_for_db(database_id) ||
                                   conn->database()->opts.enable_mvcc_passive_checkpoint != 0;
      auto mode = passive_allowed ? storage::CheckpointMode::passive() : storage::CheckpointMode::truncate();
      if (value && (value->as<ast::Expr::Name>() || value->as<ast::Expr::Id>())) {
        // Dereferencing value_text is sound here because the condition above admits only Name and
        // Id, and both give a text.
        const std::string text = util::normalize_ident(*value_text(*value));
        auto parsed = storage::CheckpointMode::parse(text);
        if (!parsed) return Err(TolveError::parse("Unknown Checkpoint Mode: Matching variant not found"));
        // The implicit default moves silently to truncate when passive is not allowed, but passive
        // asked for by name is an error, so the caller never gets a different mode than the one
        // written.
        if (parsed->kind == storage::CheckpointMode::Kind::Passive && !passive_allowed) {
          return Err(TolveError::invalid_argument("PASSIVE checkpoint requires experimental_mvcc_passive_checkpoint"));
        }
        mode = *parsed;
      }
      // The three result columns need consecutive registers: the instruction is given only the
      // first one, and the row is read from r to r + 2.
      const size_t r = b.alloc_registers(3);
      b.emit_insn(insn::Checkpoint{.database = database_id,
                                   .checkpoint_mode = std::make_shared<const storage::CheckpointMode>(mode), .dest = r});
      b.emit_insn(insn::ResultRow{.start_reg = r, .count = 3});
      for (const char* c : {"busy", "log", "checkpointed"}) b.add_result_column_name(c);
      return TransactionMode::None;
    }
    case P::ApplicationId: return emit_cookie(b, pragma, database_id, Cookie::ApplicationId);
    case P::UserVersion: return emit_cookie(b, pragma, database_id, Cookie::UserVersion);
    case P::SchemaVersion: return emit_cookie(b, pragma, database_id, Cookie::SchemaVersion);
    // The free list changes with every write: it is read inside the
    // program's read transaction, not while compiling.
    case P::FreelistCount: return emit_cookie(b, pragma, database_id, Cookie::FreePageCount);
    case P::PageCount: {
      const size_t r = b.alloc_register();
      b.emit_insn(insn::PageCount{.db = database_id, .dest = r});
      emit_one_row(b, r, pragma_text(pragma));
      return TransactionMode::Read;
    }
    case P::MaxPageCount: {
      const size_t r = b.alloc_register();
      // The setter passes its requested limit in the same field; 0 here is the form that only asks
      // for the current limit.
      b.emit_insn(insn::MaxPgcnt{.db = database_id, .dest = r, .new_max = 0});
      emit_one_row(b, r, pragma_text(pragma));
      return TransactionMode::Read;
    }
    case P::JournalMode: {
      const size_t r = b.alloc_register();
      b.emit_insn(insn::JournalMode{.db = database_id, .dest = r, .new_mode = std::nullopt});
      emit_one_row(b, r, pragma_text(pragma));
      return TransactionMode::None;
    }
    case P::PageSize: {
      storage::PageRef hold;
      uint32_t size = 0;
      if (auto h = main_header(pager, hold)) {
        size = h->page_size().get();
      } else {
        const uint32_t s = conn ? conn->page_size.load() : 0;
        // Without a readable header the connection's setting is shown. A stored 1 stands for
        // 65536, which does not fit the header's 16-bit field. Values below 512 or not a power of
        // two become 4096: for 1000, 1000 & 999 is 992, not zero, while 8192 & 8191 is 0 and 8192
        // is kept.
        size = s == 1 ? 65536 : (s < 512 || (s & (s - 1)) != 0) ? 4096 : s;
      }
      emit_integer(b, pragma, size);
      return TransactionMode::None;
    }
    case P::Encoding: {
      storage::PageRef hold;
      auto h = main_header(pager, hold);
      emit_text(b, pragma, h ? encoding_name(h->text_encoding().value) : "UTF-8");
      return TransactionMode::None;
    }
    case P::AutoVacuum: {
      storage::PageRef hold;
      auto h = main_header(pager, hold);
      int64_t mode = 0;
      // In the SQLite file format a largest root page of 0 means no auto-vacuum, whatever the
      // incremental flag says. Otherwise the flag separates 2 (incremental) from 1 (full).
      if (h && h->vacuum_mode_largest_root_page() != 0) mode = h->incremental_vacuum_enabled() ? 2 : 1;
      const size_t r = b.alloc_register();
      b.emit_insn(insn::Int64{._p1 = 0, .out_reg = r, ._p3 = 0, .value = mode});
      emit_one_row(b, r, pragma_text(pragma));
      return TransactionMode::None;
    }
    case P::BusyTimeout: emit_integer(b, pragma, conn ? busy_timeout_ms(*conn) : 0); return TransactionMode::None;
    // As in SQLite, a negative cache size is an amount in KiB and a positive one a number of
    // pages, so the fallback means 2000 KiB.
    case P::CacheSize: emit_integer(b, pragma, conn ? conn->cache_size.load() : -2000); return TransactionMode::None;
    case P::CacheSpill: {
      bool on = true;
      if (pager) pager->with_cache([&](storage::PageCache& c) { on = c.spill_enabled(); });
      return flag(on);
    }
    case P::Cipher: {
      const auto mode = static_cast<storage::CipherMode>(conn ? conn->cipher_mode.load() : 0);
      if (mode != storage::CipherMode::None) emit_text(b, pragma, std::string(storage::cipher_mode_name(mode)));
      return TransactionMode::None;
    }
    case P::DataSyncRetry: return flag(conn && conn->data_sync_retry.load());
    case P::ForeignKeys: return flag(conn && conn->foreign_keys_enabled.load());
    case P::FullColumnNames: return flag(conn && conn->full_column_names.load());
    case P::ShortColumnNames: return flag(conn && conn->short_column_names.load());
    // Both names read and set the same connection flag, so switching one switches the other.
    case P::IAmADummy:
    case P::RequireWhere: return flag(conn && conn->require_where.load());
    case P::IgnoreCheckConstraints: return flag(conn && conn->ignore_check_constraints.load());
    case P::Fullfsync:
      // This setting is kept in the pager and not in the connection; without a pager it reads as
      // off.
      return flag(pager && pager->get_sync_type() == io::FileSyncType::FullFsync);
    case P::Synchronous:
      emit_integer(b, pragma, conn ? static_cast<int64_t>(conn->sync_mode.load()) : 2);
      return TransactionMode::None;
    case P::TempStore: emit_integer(b, pragma, conn ? conn->temp_store.load() : 0); return TransactionMode::None;
    case P::LockingMode: emit_text(b, pragma, "exclusive"); return TransactionMode::None;
    case P::MvccGcThreshold:
      // Without a multi-version store the read fails with an error instead of showing a default;
      // mvcc_checkpoint_threshold below does the same.
      emit_integer(b, pragma, QTRY(main_version_store(conn))->gc_version_threshold.load(std::memory_order_relaxed));
      return TransactionMode::None;
    case P::MvccCheckpointThreshold:
      emit_integer(b, pragma, QTRY(main_version_store(conn))->storage->checkpoint_threshold());
      return TransactionMode::None;
    case P::Hexkey:
      // The key itself is never shown.
      emit_text(b, pragma, conn && conn->has_encryption_key() ? "encryption key is set for this session"
                                                              : "encryption key is not set for this session");
      return TransactionMode::None;
    case P::QueryOnly: {
      // With a value this case is the setter: update_pragma forwards here, the flag is stored and
      // no row is emitted. Without one it reports the flag.
      if (!value) return flag(conn && conn->query_only.load());
      bool on = false;
      if (const auto* lit = value->as<ast::Literal>(); lit && std::holds_alternative<ast::Literal::Numeric>(lit->v)) {
        const std::string& t = std::get<ast::Literal::Numeric>(lit->v).text;
        int64_t i = 0;
        double d = 0;
        // The text is tried as an integer, then as a real number, each time to its last character.
        // "0.0" stops the integer parser at the point, is read as the double 0 and means off; an
        // integer beyond 64 bits also reaches the second try and means on. "0x1" fails both and is
        // an error.
        if (auto [e, ec] = std::from_chars(t.data(), t.data() + t.size(), i); ec == std::errc() && e == t.data() + t.size()) {
          on = i != 0;
        } else if (auto [e2, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
                   ec2 == std::errc() && e2 == t.data() + t.size()) {
          on = d != 0;
        } else {
          return Err(TolveError::parse(fmt::format("Invalid numeric value for PRAGMA query_only: {}", t)));
        }
      } else if (auto t = value_text(*value)) {
        // The accepted words differ from truth_value: a quoted 'on' counts here, and "yes" does
        // not. Any other text means off without an error.
        on = *t == "1" || eq_ascii(*t, "on") || eq_ascii(*t, "true");
      } else {
        return Err(TolveError::parse(fmt::format("Invalid value for PRAGMA query_only: {}", ast::debug(*value))));
      }
      if (conn) {
        conn->query_only.store(on);
        conn->schema_change_counter.fetch_add(1);
      }
      return TransactionMode::None;
    }
    case P::LegacyFileFormat:
    case P::EmptyResultCallbacks:
    case P::VdbeTrace:
      return TransactionMode::None;
    case P::CaptureDataChangesConn:
    case P::UnstableCaptureDataChangesConn: {
      const size_t r = b.alloc_register();
      // The two extra registers must directly follow r, because the code below addresses them as r
      // + 1 and r + 2 and the row reads three in sequence.
      b.alloc_registers(2);
      const auto info = conn ? conn->capture_data_changes_info() : std::nullopt;
      if (!info) {
        b.emit_insn(insn::String8{.value = "off", .dest = r});
        b.emit_insn(insn::Null{.dest = r + 1, .dest_end = r + 2});
      } else {
        static constexpr const char* kModes[] = {"id", "before", "after", "full"};
        // The mode's numeric value is the index, so the names must stay in the order of the
        // enumerators, and a new mode needs a name here.
        b.emit_insn(insn::String8{.value = kModes[static_cast<size_t>(info->mode)], .dest = r});
        b.emit_insn(insn::String8{.value = info->table, .dest = r + 1});
        b.emit_insn(insn::String8{.value = to_string(info->version), .dest = r + 2});
      }
      b.emit_insn(insn::ResultRow{.start_reg = r, .count = 3});
      if (const auto entry = pragma::pragma_for(pragma)) {
        for (const auto column : entry->columns) b.add_result_column_name(std::string(column));
      }
      return TransactionMode::Read;
    }
    default:
      return Err(TolveError::parse(fmt::format("PRAGMA {} is not supported yet", pragma)));
  }
}

Result<void> update_cache_size(int64_t value, const std::shared_ptr<storage::Pager>& pager, Connection* conn) {
  uint32_t page_size = 4096;
  // Only a negative value, a size in KiB, depends on the page size: 2000 KiB are 500 pages of 4096
  // bytes but 250 of 8192. For a page count the header is not read at all.
  if (value < 0) {
    storage::PageRef hold;
    if (auto h = main_header(pager, hold)) {
      if (h->page_size().stored == 0) return Err(TolveError::internal("Page size cannot be zero"));
      page_size = h->page_size().get();
    }
  }
  const int64_t pages = storage::cache_size_in_pages(value, page_size);
  const int64_t effective = std::max<int64_t>(pages, storage::kMinPageCacheSize);
  if (conn) {
    conn->cache_size.store(pages >= storage::kMinPageCacheSize ? static_cast<int32_t>(value)
                                                               : static_cast<int32_t>(storage::kMinPageCacheSize));
    conn->schema_change_counter.fetch_add(1);
  }
  if (pager) {
    // A shrink that cannot evict keeps the old capacity; that is no error.
    (void)pager->change_page_cache_size(static_cast<size_t>(effective));
  }
  return {};
}

namespace {

// The database id is part of the key, so requests for the main and for attached databases do not
// overwrite each other.
std::string page_size_request_key(size_t database_id) { return fmt::format("page_size request {}", database_id); }

}  // namespace

Result<void> update_page_size(Connection& conn, size_t database_id, uint32_t size) {
  // The request is recorded before any check of the size; requested_page_size filters when it
  // reads. For a database other than main this record is all that happens, while main is also
  // reset to the new size right away.
  conn.set_data(page_size_request_key(database_id), std::to_string(size));
  if (database_id != Connection::kMainDb) return {};
  return conn.reset_page_size(size);
}

std::optional<uint32_t> requested_page_size(const Connection& conn, size_t database_id) {
  const std::optional<std::string> text = conn.data(page_size_request_key(database_id));
  if (!text) return std::nullopt;
  uint32_t size = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), size);
  // Text that is not a whole number and sizes that PageSize::is_valid refuses both count as no
  // request, so a caller gets either a valid size or nullopt.
  if (ec != std::errc() || end != text->data() + text->size() || !storage::PageSize::is_valid(size)) return std::nullopt;
  return size;
}

// Settings of the connection or pager take effect during this call, before the program runs. Only
// what is emitted as an instruction, such as user_version, journal_mode or max_page_count, waits
// for execution.
Result<vdbe::TransactionMode> update_pragma(ast::PragmaName pragma, const Resolver& resolver, const ast::Expr& value,
                                            const std::shared_ptr<storage::Pager>& pager,
                                            const std::shared_ptr<Connection>& connection, size_t database_id,
                                            bool schema_given, vdbe::ProgramBuilder& program) {
  Connection* conn = connection.get();
  // The lambda uses conn without a test when bump is set, and f is a member of the connection, so
  // each case below checks conn before calling it. Pass bump as true for a flag whose change must
  // advance schema_change_counter.
  auto set_flag = [&](std::atomic<bool>& f, bool bump) {
    f.store(truth_value(value));
    if (bump) conn->schema_change_counter.fetch_add(1);
    return TransactionMode::None;
  };
  switch (pragma) {
    case P::UserVersion:
    case P::ApplicationId: {
      // The header field holds the low 32 bits.
      const int64_t v = QTRY(signed_integer(value));
      // The casts go through unsigned types to keep the bits: 4294967295 is 0xFFFFFFFF and is
      // stored as -1.
      program.emit_insn(insn::SetCookie{.db = database_id,
                                        .cookie = pragma == P::UserVersion ? Cookie::UserVersion : Cookie::ApplicationId,
                                        .value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))),
                                        .p5 = 1});
      return TransactionMode::Write;
    }
    case P::FreelistCount:
    case P::FunctionList:
    case P::QueryOnly:
    case P::WalCheckpoint:
      // The value is passed along because query_only and wal_checkpoint use it; freelist_count
      // ignores it and reports the current count.
      return query_pragma(pragma, resolver, &value, pager, connection, database_id, schema_given, program);
    case P::PageCount:
      return query_pragma(pragma, resolver, nullptr, pager, connection, database_id, schema_given, program);
    case P::CacheSize:
      QTRY_VOID(update_cache_size(QTRY(signed_integer(value)), pager, conn));
      return TransactionMode::None;
    case P::CacheSpill:
      if (pager) {
        const bool on = truth_value(value);
        pager->with_cache([&](storage::PageCache& c) { c.set_spill_enabled(on); });
      }
      if (conn) conn->schema_change_counter.fetch_add(1);
      return TransactionMode::None;
    case P::PageSize: {
      const int64_t v = QTRY(signed_integer(value));
      if (conn) QTRY_VOID(update_page_size(*conn, database_id, static_cast<uint32_t>(static_cast<uint64_t>(v))));
      return TransactionMode::None;
    }
    case P::Cipher: {
      auto t = value_text(value);
      // A number has no text form and is refused here; a name that is no known cipher fails in
      // cipher_mode_from_str below. Both happen before the connection is changed.
      if (!t) return Err(TolveError::parse(fmt::format("Unknown cipher name: {}", ast::debug(value))));
      const auto mode = QTRY(storage::cipher_mode_from_str(*t));
      if (conn) QTRY_VOID(conn->set_encryption_cipher(mode));
      return TransactionMode::None;
    }
    case P::Hexkey: {
      auto t = value_text(value);
      // The message leaves out the value that was given, since it may be key material.
      if (!t) return Err(TolveError::parse("Invalid hex string: the key must be a quoted string"));
      auto key = QTRY(storage::EncryptionKey::from_hex_string(*t));
      if (conn) QTRY_VOID(conn->set_encryption_key(std::move(key)));
      return TransactionMode::None;
    }
    case P::MvccCheckpointThreshold:
    case P::MvccGcThreshold: {
      const bool gc = pragma == P::MvccGcThreshold;
      // Whole numbers only: a real number is refused like a bad range.
      const ast::Expr* inner = &value;
      // A negative number is parsed as a minus around a literal, so one minus is removed before
      // the digits are checked. For -1 the digit test sees "1" and signed_integer later gives -1;
      // "1.5" fails on the point, and a second minus leaves no literal and fails too.
      if (const auto* u = value.as<ast::Expr::Unary>(); u && u->op == ast::UnaryOperator::Negative) inner = u->expr.get();
      const auto* lit = inner->as<ast::Literal>();
      const auto* num = lit ? std::get_if<ast::Literal::Numeric>(&lit->v) : nullptr;
      bool ok = num && !num->text.empty() &&
                std::all_of(num->text.begin(), num->text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) {
        const int64_t v = QTRY(signed_integer(value));
        // The two ranges differ only at 0, which is refused for the collection threshold and
        // allowed for the checkpoint threshold.
        ok = gc ? (v == -1 || v > 0) : v >= -1;
      }
      if (!ok) {
        return Err(TolveError::parse(gc ? "mvcc_gc_threshold must be -1 (disabled) or a positive integer"
                                        : "mvcc_checkpoint_threshold must be -1, 0, or a positive integer"));
      }
      if (gc) {
        auto store = QTRY(main_version_store(conn));
        store->gc_version_threshold.store(QTRY(signed_integer(value)), std::memory_order_relaxed);
        conn->schema_change_counter.fetch_add(1);
        return TransactionMode::None;
      }
      // The log's size past which a commit starts a checkpoint.
      QTRY(main_version_store(conn))->storage->set_checkpoint_threshold(QTRY(signed_integer(value)));
      return TransactionMode::None;
    }
    case P::Encoding: {
      // Setting the encoding is an error whatever the value is, even UTF-8. The message names the
      // current local year; tm_year counts from 1900, so 125 gives 2025.
      const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm local{};
      localtime_r(&now, &local);
      return Err(TolveError::parse(fmt::format("It's {}. UTF-8 won.", local.tm_year + 1900)));
    }
    case P::ListTypes: return Err(TolveError::parse("list_types cannot be set"));
    case P::SchemaVersion:
      // An assignment to schema_version is accepted, but the header cookie is left as it is and no
      // row is returned.
      program.emit_insn(insn::Noop{});
      return TransactionMode::None;
    case P::LegacyFileFormat:
    case P::ModuleList:
    case P::EmptyResultCallbacks:
      return TransactionMode::None;
    case P::JournalMode: {
      auto t = value_text(value);
      if (!t) QTRY(util::parse_string(value));
      const size_t r = program.alloc_register();
      program.emit_insn(insn::JournalMode{.db = database_id, .dest = r, .new_mode = *t});
      emit_one_row(program, r, "journal_mode");
      return TransactionMode::None;
    }
    case P::MaxPageCount: {
      const int64_t v = QTRY(signed_integer(value));
      const size_t r = program.alloc_register();
      // The limit is applied when the program runs, and the same instruction fills the register
      // for the result row.
      program.emit_insn(insn::MaxPgcnt{.db = database_id, .dest = r, .new_max = static_cast<size_t>(static_cast<uint64_t>(v))});
      emit_one_row(program, r, "max_page_count");
      return TransactionMode::Write;
    }
    case P::LockingMode: {
      auto t = value_text(value);
      // Exclusive is the only mode there is: asking for it succeeds and shows the row of the
      // query, and anything else is an error.
      if (!t || !eq_ascii(*t, "exclusive")) return Err(TolveError::parse("locking_mode must be EXCLUSIVE"));
      return query_pragma(pragma, resolver, nullptr, pager, connection, database_id, schema_given, program);
    }
    case P::BusyTimeout: {
      // A negative timeout is treated as 0. The rest is split for the handler: 1500 ms become 1 s
      // and 500 * 1000000 = 500000000 ns, and since the remainder is at most 999 the product fits
      // into 32 bits.
      const int64_t ms = std::max<int64_t>(0, QTRY(signed_integer(value)));
      if (conn) conn->set_busy_timeout(static_cast<uint64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000000u);
      return TransactionMode::None;
    }
    case P::ForeignKeys:
      if (conn) return set_flag(conn->foreign_keys_enabled, true);
      return TransactionMode::None;
    case P::DataSyncRetry:
      if (conn) return set_flag(conn->data_sync_retry, true);
      return TransactionMode::None;
    case P::FullColumnNames:
      if (conn) return set_flag(conn->full_column_names, true);
      return TransactionMode::None;
    case P::ShortColumnNames:
      if (conn) return set_flag(conn->short_column_names, true);
      return TransactionMode::None;
    case P::IAmADummy:
    case P::RequireWhere:
      if (conn) return set_flag(conn->require_where, false);
      return TransactionMode::None;
    case P::VdbeTrace:
      if (conn) return set_flag(conn->vdbe_trace, false);
      return TransactionMode::None;
    case P::IgnoreCheckConstraints:
      if (conn) return set_flag(conn->ignore_check_constraints, false);
      return TransactionMode::None;
    case P::Fullfsync:
      if (pager) pager->set_sync_type(truth_value(value) ? io::FileSyncType::FullFsync : io::FileSyncType::Fsync);
      return TransactionMode::None;
    case P::Synchronous: {
      // 2, the full mode, is the answer to every value not recognized below, so an unknown word
      // makes syncing stricter and not weaker.
      uint8_t mode = 2;
      if (const auto* lit = value.as<ast::Literal>(); lit && std::holds_alternative<ast::Literal::Numeric>(lit->v)) {
        const std::string& t = std::get<ast::Literal::Numeric>(lit->v).text;
        mode = t == "0" ? 0 : t == "1" ? 1 : 2;
      } else if (auto t = value_text(value); t && (!value.as<ast::Literal>() ||
                                                   std::holds_alternative<ast::Literal::Keyword>(value.as<ast::Literal>()->v))) {
        mode = *t == "0" || eq_ascii(*t, "off") ? 0 : *t == "1" || eq_ascii(*t, "normal") ? 1 : 2;
      }
      if (conn) {
        conn->sync_mode.store(mode);
        conn->schema_change_counter.fetch_add(1);
      }
      return TransactionMode::None;
    }
    case P::TempStore: {
      auto t = value_text(value);
      // value_text gives nothing for numbers, so their digits are taken separately and compared as
      // text: 2 selects memory, 2.0 is an error.
      if (!t) {
        if (const auto* lit = value.as<ast::Literal>(); lit && std::holds_alternative<ast::Literal::Numeric>(lit->v)) {
          t = std::get<ast::Literal::Numeric>(lit->v).text;
        }
      }
      int mode = -1;
      if (t) {
        if (*t == "0" || eq_ascii(*t, "default")) mode = 0;
        else if (*t == "1" || eq_ascii(*t, "file")) mode = 1;
        else if (*t == "2" || eq_ascii(*t, "memory")) mode = 2;
      }
      if (mode < 0) return Err(TolveError::parse("temp_store must be 0, 1, 2, DEFAULT, FILE, or MEMORY"));
      // With auto-commit off a transaction is open, and its temporary database may already hold
      // data in the old kind of storage. The test precedes the store, so a refused change leaves
      // the setting alone.
      if (conn && !conn->auto_commit.load() && conn->has_temp_database()) {
        return Err(TolveError::parse("temporary storage cannot be changed from within a transaction"));
      }
      if (conn) conn->temp_store.store(static_cast<uint8_t>(mode));
      return TransactionMode::None;
    }
    case P::CaptureDataChangesConn:
    case P::UnstableCaptureDataChangesConn: {
      const std::string text = QTRY(util::parse_string(value));
      // Parsing here makes a malformed value fail while compiling, before any instruction is
      // emitted. The instruction still receives the original text as its mode.
      const auto info = QTRY(CaptureDataChangesInfo::parse(text, CdcVersion::V2));
      // The instruction creates the capture tables when needed; the
      // connection takes the new setting when the program ends well.
      program.emit_insn(insn::InitCdcVersion{.cdc_table_name = info ? info->table : std::string(),
                                             .version = vdbe::CdcVersion::V2, .cdc_mode = text});
      return TransactionMode::Write;
    }
    default:
      return Err(TolveError::parse(fmt::format("PRAGMA {} is not supported yet", pragma)));
  }
}

}  // namespace quarn_core::translate
