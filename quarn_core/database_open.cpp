/*
 * Drives the open of one database file as a loop that can stop at a pending read or write and be
 * called again. All progress lives in the OpenDbAsyncState the caller passes back: build_database
 * fills building_db, validate_header checks page 1 and attaches the log, and the main loop then
 * connects, scans the schema and bootstraps a multi-version store. The order matters, because the
 * schema scan has to read through the attached log and a connection notes at its creation whether
 * a multi-version store is present. The finished Database is moved out of the state, so one state
 * serves one open.
 */
#include "quarn_core/database_open.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "quarn_core/builtin_symbols.h"
#include "quarn_core/connection.h"
#include "quarn_core/database_shared_wal.h"
#include "quarn_core/io/io.h"
#include "quarn_core/log.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/mapped_shared_wal_coordination.h"
#include "quarn_core/storage/wal_authority_reuse.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_scan.h"

namespace quarn_core {

using namespace storage;
using Step = io::IOResult<std::shared_ptr<Database>>;

const char* open_phase_name(OpenDbAsyncPhase p) {
  switch (p) {
    case OpenDbAsyncPhase::Init: return "Init";
    case OpenDbAsyncPhase::ValidatingHeader: return "ValidatingHeader";
    case OpenDbAsyncPhase::ReadingHeader: return "ReadingHeader";
    case OpenDbAsyncPhase::LoadingSchema: return "LoadingSchema";
    case OpenDbAsyncPhase::BootstrapMvStore: return "BootstrapMvStore";
    case OpenDbAsyncPhase::Done: return "Done";
  }
  // Reached for a value outside the enum; the name is used for the debug line of the open loop.
  return "?";
}

namespace {

// A missing file, a failed stat and a file of zero bytes all give false, so an empty logical log
// does not count as present when the header is validated.
bool file_has_content(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Renders the 16 bytes as decimal numbers for the error log, so unprintable bytes stay readable:
// bytes 0, 17, 255 come out as "0, 17, 255" within the brackets.
std::string magic_list(std::span<const uint8_t, 16> m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); i++) out += fmt::format("{}{}", i ? ", " : "", m[i]);
  return out + "]";
}

// The header checks, in the order that decides which error a file with
// several faults gets.
Result<void> check_header(const DatabaseHeader& h, bool have_key, const DatabaseOptions& opts,
                          const std::string& path) {
  const TextEncoding enc = h.text_encoding();
  // Zero is accepted beside UTF-8, so a header that names no encoding still opens.
  if (enc.value != 0 && enc.value != TextEncoding::Utf8)
    return Err(TolveError(TolveError::Kind::UnsupportedEncoding, enc.display()));
  const auto magic = h.magic();
  // Only an open with a key accepts the engine's own prefix, and only its 5 bytes are compared;
  // without a key such a file ends as NotADB.
  const bool engine_magic = have_key && std::memcmp(magic.data(), "Quarn", 5) == 0;
  if (!h.has_sqlite_magic() && !engine_magic) {
    QERROR("invalid value of database header magic bytes: {}", magic_list(magic));
    return Err(TolveError(TolveError::Kind::NotADB));
  }
  const uint8_t rv = h.read_version().value, wv = h.write_version().value;
  // Equality is settled first, so the checks below and validate_header can go by the read version
  // alone.
  if (rv != wv)
    return Err(TolveError::corrupt(
        fmt::format("Read version `{}` is not equal to Write version `{} in database header`", rv, wv)));
  // 1 is the legacy rollback-journal mode, 2 the write-ahead log and 255 the multi-version mode.
  if (rv != 1 && rv != 2 && rv != 255) return Err(TolveError::corrupt(fmt::format("Invalid read_version: {}", rv)));
  // The three payload fractions are constants of the SQLite file format, so another value means a
  // damaged header.
  if (h.max_embed_frac() != 64)
    return Err(TolveError::corrupt(fmt::format("Invalid max_embed_frac: expected 64, got {}", h.max_embed_frac())));
  if (h.min_embed_frac() != 32)
    return Err(TolveError::corrupt(fmt::format("Invalid min_embed_frac: expected 32, got {}", h.min_embed_frac())));
  if (h.leaf_frac() != 32)
    return Err(TolveError::corrupt(fmt::format("Invalid leaf_frac: expected 32, got {}", h.leaf_frac())));
  if (h.schema_format() > 4)
    return Err(TolveError::corrupt(fmt::format("Invalid schema_format: expected 1-4, got {}", h.schema_format())));
  if (rv == 255 && opts.enable_multiprocess_wal)
    return Err(TolveError::invalid_argument(fmt::format(
        "cannot open MVCC database '{}' with experimental multiprocess WAL: MVCC does not support multiprocess access",
        path)));
  // Refused here, before the header is changed or the log opened, rather than when OpenWal would
  // need the store.
  if (rv == 255 && !mvcc::has_mv_store_opener())
    return Err(TolveError::invalid_argument(fmt::format(
        "cannot open MVCC database '{}': multi-version concurrency is not supported by this build", path)));
  return {};
}

// The header's page count must be backed by the file unless the log holds
// frames that account for it: otherwise the first write would extend the
// file to the count (a 2 KB file with a huge count grows to terabytes).
// Counts that the header itself marks stale are not trusted and not checked.
Result<uint32_t> unbacked_page_count(const Database& db, const DatabaseHeader& h) {
  // A filled init_page1 means the file is still empty and page 1 lives in memory, so its count
  // cannot be held against the file.
  if (!db.init_page1->is_empty()) return 0;
  const uint32_t count = h.database_size();
  if (count == 0 || h.version_valid_for() != h.change_counter()) return 0;
  // The division drops a partial last page. With 4096-byte pages a file of 10240 bytes holds 2
  // pages: a header count of 3 is returned as 3, a count of 2 gives 0. The log is not open yet, so
  // the count is only reported here and OpenWal decides whether it is an error.
  const uint64_t pages = QTRY(db.db_file->size()) / h.page_size().get();
  return count > pages ? count : 0;
}

// Phase Init: the record, before anything is read.
Result<void> build_database(OpenDbAsyncState& st, const std::shared_ptr<io::IO>& io, std::string_view path,
                            const std::shared_ptr<DatabaseStorage>& db_file, OpenFlags flags,
                            const DatabaseOptions& opts, const std::optional<EncryptionOpts>& encryption,
                            const DynAllocator& allocator) {
  std::optional<EncryptionKey> key;
  if (encryption) key = QTRY(EncryptionKey::from_hex_string(encryption->hexkey));
  auto db = std::make_shared<Database>();
  db->path = std::string(path);
  db->wal_path = fmt::format("{}-wal", path);
  db->allocator = allocator;
  // A placeholder so that _init_nonblock has something to ask before OpenWal puts the real shared
  // log in its place.
  db->shared_wal = WalFileShared::new_noop();
  const uint64_t size = QTRY(db_file->size());
  CipherMode cipher = CipherMode::None;
  if (encryption) cipher = QTRY(cipher_mode_from_str(encryption->cipher));
  // Later phases tell an empty file by this slot: init_page1->is_empty() speaks of the slot, so
  // true means that the file already had content.
  if (size == 0) db->init_page1->store(default_page1(encryption ? std::optional(cipher) : std::nullopt));
  auto catalog = QTRY(schema::Schema::with_options(opts.enable_custom_types != 0));
  catalog.generated_columns_enabled = opts.enable_generated_columns != 0;
  // The built-ins' table-valued functions become tables of the catalog
  // before it is published.
  const auto& builtins = engine_builtin_symbols();
  if (!builtins) return Err(TolveError(TolveError::Kind::ExtensionError, builtins.error()));
  add_table_valued_functions(**builtins, catalog);
  db->publish_schema(std::make_shared<schema::Schema>(std::move(catalog)));
  // The page size is not known yet; for a file with content _init_nonblock finalises the pool once
  // the header has given it.
  db->buffer_pool = BufferPool::begin_init(io, storage::default_arena_size());
  db->db_file = db_file;
  db->io = io;
  db->open_flags = flags;
  db->opts = opts;
  // Must be set before ValidatingHeader, since _init_nonblock takes the cipher, and for an empty
  // file the reserved bytes, from here.
  db->encryption_cipher_mode.set(cipher);
  db->remember_key(key);
  st.building_db = std::move(db);
  st.encryption_key = std::move(key);
  st.header_validation = HeaderValidationState{};
  return {};
}

// Phase ValidatingHeader; done when the log is attached to the pager.
io::IOStep<io::Unit> validate_header(OpenDbAsyncState& st) {
  // The step and its partial results stay in the state, so a call after a wait resumes at the same
  // step instead of building the pager again.
  auto& hv = st.header_validation;
  Database& db = *st.building_db;
  for (;;) {
    switch (hv.kind) {
      case HeaderValidationState::Kind::InitFile: {
        auto pager = QTRY_IO(db._init_nonblock(hv.init, st.encryption_key));
        hv.pager = std::move(pager);
        // Taken once, before Validate can add ReadOnly to the database's flags, so it keeps the
        // mode the caller asked for.
        hv.read_only = db.is_readonly();
        hv.log_present = file_has_content(mvcc_log_path(db.path));
        hv.kind = HeaderValidationState::Kind::Validate;
        continue;
      }
      case HeaderValidationState::Kind::Validate: {
        // Both waits of this step, here and at header_mut, restart it from this line. The checks
        // simply run again, and nothing waits once the versions have been changed, so a resumed
        // call still reads the file's own version.
        PageRef p1 = QTRY_IO(hv.pager->read_header_page());
        const auto h = HeaderRef(p1).borrow();
        hv.pager->set_cached_schema_cookie(h.schema_cookie());
        // Without the autovacuum option, either field being non-zero makes the open read-only.
        // With it, full auto-vacuum stays writable and only the incremental mode falls to the
        // branch below.
        if ((h.vacuum_mode_largest_root_page() != 0 || h.incremental_vacuum_enabled() != 0) &&
            !db.opts.enable_autovacuum) {
          QWARN("Database has autovacuum enabled but --experimental-autovacuum flag is not set. Opening in readonly "
                "mode.");
          db.open_flags = db.open_flags | OpenFlags::ReadOnly();
        } else if (h.incremental_vacuum_enabled() != 0 && !db.is_readonly()) {
          // Writes in incremental mode leave freed pages out of the pointer
          // map and schema changes fail half-way: such a file is read, never
          // written, until that mode is kept whole.
          QWARN("Database uses incremental auto-vacuum, which is not supported for writing. Opening in readonly mode.");
          db.open_flags = db.open_flags | OpenFlags::ReadOnly();
        }
        QTRY_VOID(check_header(h, st.encryption_key.has_value(), db.opts, db.path));
        const uint8_t version = h.read_version().value;
        bool write_page1 = false;
        if (version == 1 && !hv.read_only) {
          auto hm = QTRY_IO(hv.pager->header_mut());
          auto w = hm.borrow_mut();
          // Both versions change together, because check_header rejects a file where they differ.
          w.set_write_version(RawVersion::from(Version::Wal));
          w.set_read_version(RawVersion::from(Version::Wal));
          p1 = hm.page();
          write_page1 = true;
        } else if (version == 1) {
          QWARN("Database {} is opened in readonly mode, cannot convert Legacy mode to WAL. Running in Legacy mode.",
                db.path);
        }
        if (version != 255 && hv.log_present)
          return Err(TolveError::corrupt(fmt::format(
              "MVCC logical log file exists for database {}, but database header indicates WAL mode. The database "
              "may be corrupted.",
              db.path)));
        hv.mvcc = version == 255;
        hv.unbacked_page_count = QTRY(unbacked_page_count(db, h));
        // Only a converted file with content needs its page 1 written; a still-empty file goes
        // straight to the log.
        hv.kind = write_page1 && db.init_page1->is_empty() ? HeaderValidationState::Kind::WriteHeader
                                                           : HeaderValidationState::Kind::OpenWal;
        continue;
      }
      case HeaderValidationState::Kind::WriteHeader: {
        // The completion is kept in the state, so a resumed call waits for the write already
        // started instead of issuing a second one.
        if (!hv.write) {
          PageRef p1 = QTRY_IO(hv.pager->read_header_page());
          hv.write = QTRY(begin_write_btree_page(*db.db_file, hv.pager->io_context(), p1));
        }
        if (!hv.write->finished()) return io::IOResult<io::Unit>::io(*hv.write);
        if (!hv.write->succeeded())
          return Err(TolveError::completion(hv.write->get_error().value_or(CompletionError::io_error(0, "write"))));
        // The converted page 1 is on disk: it is no longer a change of this pager.
        (void)hv.pager->clear_page_cache(true);  // cannot fail with dirty pages included
        hv.write.reset();
        hv.kind = HeaderValidationState::Kind::OpenWal;
        continue;
      }
      case HeaderValidationState::Kind::OpenWal: {
        // With the multiprocess log, the state the coordination file
        // publishes is taken over when it proves true of the files.
        auto authority = QTRY(open_shared_wal_coordination_inner(db));
        // Without a coordination file, or when its frame index has overflowed, the shared state is
        // built from the log file alone.
        if (authority && !(*authority)->frame_index_overflowed())
          db.shared_wal =
              QTRY(open_shared_from_authority_if_exists(*db.io, db.wal_path, db.open_flags, **authority, *db.db_file));
        else
          db.shared_wal = QTRY(open_shared_if_exists(*db.io, db.wal_path, db.open_flags));
        std::pair<WalChecksum, uint64_t> position;
        {
          // Checksum and last frame are read under one lock so that they describe the same point
          // of the log; the handle starts from that pair.
          std::shared_lock g(db.shared_wal->rw);
          position = {db.shared_wal->last_checksum, db.shared_wal->max_frame.load()};
        }
        auto wal = QTRY(db.build_wal(position, hv.pager->buffer_pool()));
        hv.pager->set_wal(std::move(wal));
        // The pages cached so far were read before this log was attached, and the log may hold
        // newer versions of them. They are dropped, and the schema cookie with them, so that the
        // next read goes through the log.
        QTRY_VOID(hv.pager->clear_page_cache(false));
        hv.pager->forget_schema_cookie();
        // A last frame of 0 means an empty log, so nothing accounts for the missing pages. A
        // header claiming 1000 pages over a 2-page file fails here, but passes when the log holds
        // frames.
        if (hv.unbacked_page_count != 0 && db.shared_wal->max_frame.load() == 0)
          return Err(TolveError::corrupt(fmt::format("database header claims {} pages but the file holds {}",
                                                     hv.unbacked_page_count,
                                                     QTRY(db.db_file->size()) / hv.pager->page_size())));
        // The store has to be in place before the first _connect, which sets has_mvcc from its
        // presence. Its contents are brought up to date later, in BootstrapMvStore.
        if (hv.mvcc) {
          mvcc::MvStoreOpenArgs args{.io = db.io,
                                     .path = db.get_database_canonical_path(),
                                     .flags = db.open_flags,
                                     .encryption = hv.pager->io_context(),
                                     .passive_checkpoint = db.opts.enable_mvcc_passive_checkpoint != 0};
          (void)db.exchange_mv_store(QTRY(mvcc::open_mv_store(args)));
        }
        return io::io_done();
      }
    }
  }
}

}  // namespace

OpenDbAsyncState::OpenDbAsyncState() = default;

// Runs phases until one waits, fails or hands the database out. The phase moves on only when its
// work is complete, so a call after a wait repeats the current phase from its top, and a step
// placed before a wait must bear repeating or keep its progress in the state. The arguments other
// than the state are read in Init alone.
Database::Opened Database::open_with_flags_bypass_registry_async_internal(
    OpenDbAsyncState& st, const std::shared_ptr<io::IO>& io, std::string_view path, const DatabaseStorageRef& db_file,
    OpenFlags flags, const DatabaseOptions& opts, const std::optional<EncryptionOpts>& encryption,
    const DynAllocator& allocator) {
  for (;;) {
    QDEBUG("open_with_flags_bypass_registry_async: state.phase={}", open_phase_name(st.phase));
    switch (st.phase) {
      case OpenDbAsyncPhase::Init:
        // The build's multi-version store, for files in the mode and the
        // journal-mode switch, unless the process installed another one
        // (tests install stand-ins) before its first open.
        (void)mvcc::install_mv_store_opener_if_none(&open_bootstrapping_mv_store);
        QTRY_VOID(build_database(st, io, path, db_file, flags, opts, encryption, allocator));
        st.phase = OpenDbAsyncPhase::ValidatingHeader;
        continue;

      case OpenDbAsyncPhase::ValidatingHeader: {
        QTRY_IO(validate_header(st));
        st.db = std::move(st.building_db);
        // Taken out before the validation state is reset, which would otherwise drop the pager.
        auto pager = std::move(st.header_validation.pager);
        st.header_validation = HeaderValidationState{};
        std::optional<EncryptionKey> key_copy = st.encryption_key;
        // Passing the pager keeps _connect from making another, so this connection and the scan
        // share one. The key is copied because a bootstrap connection may need it again.
        st.conn = QTRY(st.db->_connect(false, pager, std::move(key_copy)));
        st.pager = std::move(pager);
        // Held across returns to the caller until the scan ends. A std::mutex must be unlocked by
        // the thread that locked it, so the calls in between, or the dropping of the state, belong
        // on this same thread.
        st.schema_guard = std::unique_lock(st.db->schema_mutex());
        st.phase = OpenDbAsyncPhase::ReadingHeader;
        continue;
      }

      case OpenDbAsyncPhase::ReadingHeader: {
        PageRef p1 = QTRY_IO(st.pager->read_header_page());
        const uint32_t cookie = HeaderRef(p1).borrow().schema_cookie();
        st.pager->set_cached_schema_cookie(cookie);
        schema::Schema* s = schema::Schema::try_make_mut(st.db->schema_slot_locked(st.schema_guard));
        if (!s) return Err(TolveError(TolveError::Kind::OutOfMemory));
        // The catalog carries the file's schema cookie as its version, read through the log and
        // under the schema lock.
        s->schema_version = cookie;
        st.phase = OpenDbAsyncPhase::LoadingSchema;
        continue;
      }

      case OpenDbAsyncPhase::LoadingSchema: {
        // A still-empty file has nothing to read: page 1 lives in memory.
        if (st.db->init_page1->is_empty()) {
          // This lock is local, so a wait in the scan releases it and the next call takes it
          // again; the scan's position survives in make_from_btree.
          std::shared_lock g(st.conn->syms_lock);
          // The catalog is read in place under the lock the open holds.
          schema::Schema* s = schema::Schema::try_make_mut(st.db->schema_slot_locked(st.schema_guard));
          if (!s) return Err(TolveError(TolveError::Kind::OutOfMemory));
          QTRY_IO(make_from_btree(st.make_from_btree, st.pager, *s, st.conn->syms.read()));
        }
        // The connection took its schema in _connect, before the scan filled the catalog, so it is
        // refreshed once the lock is given up.
        st.schema_guard = {};
        st.conn->maybe_update_schema();
        st.phase = OpenDbAsyncPhase::BootstrapMvStore;
        continue;
      }

      case OpenDbAsyncPhase::BootstrapMvStore: {
        auto store = st.db->mv_store();
        if (store) {
          // Made once and kept over waits, so the store resumes on the same connection. It shares
          // the open's pager and is marked as a bootstrap connection.
          if (!st.bootstrap_conn) {
            std::optional<EncryptionKey> key_copy = st.encryption_key;
            st.bootstrap_conn = QTRY(st.db->_connect(true, st.pager, std::move(key_copy)));
          }
          QTRY_IO(store->bootstrap_nonblock(st.bootstrap_conn, st.bootstrap_state));
          // Released at once, since _connect counted it among the database's connections.
          st.bootstrap_conn.reset();
        }
        st.phase = OpenDbAsyncPhase::Done;
        continue;
      }

      case OpenDbAsyncPhase::Done:
        // The handover below moves db out and leaves the phase at Done, so a further call with the
        // same state ends here.
        if (!st.db) return Err(TolveError::internal("open_with_flags_bypass_registry_async called after completion"));
        // The schema-loading connection counts among the database's
        // connections: kept by a caller that holds on to the state (a
        // database handle does until it is released), it would stop the
        // last real connection's close from checkpointing the log away.
        st.conn.reset();
        st.pager.reset();
        return Step::done(std::move(st.db));
    }
  }
}

}  // namespace quarn_core
