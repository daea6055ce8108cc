// ATTACH and DETACH on a connection, and the lookups of databases by index.
// The checks run before anything is opened; the file is opened through the
// registry, so attaching a file this process already has open shares its
// database instead of taking a second lock on it.
#include "quarn_core/connection_attach.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/attach_options.h"
#include "quarn_core/connection.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

namespace {

TolveError invalid(std::string text) { return TolveError::invalid_argument(std::move(text)); }

// The match is exact, and a name other than these two is an error rather than a fallback to a
// default. Every "memory" request makes a new MemoryIO.
Result<std::shared_ptr<io::IO>> io_for_vfs(std::string_view name) {
  if (name == "memory") return std::static_pointer_cast<io::IO>(std::make_shared<io::MemoryIO>());
  if (name == "syscall") return std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  return Err(invalid(fmt::format("no such VFS: {}", name)));
}

// Both paths must exist, so the attach calls this after opening the target. errno is read straight
// after the failing call, before anything else can overwrite it.
Result<void> copy_permissions(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Err(TolveError::completion(CompletionError::io_error(errno, "metadata")));
  // st_mode also carries the file type, which the mask drops: 0100640 becomes 0640.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) {
    return Err(TolveError::completion(CompletionError::io_error(errno, "set_permissions")));
  }
  return {};
}

// One transaction spans main and the attached files, and all of them must
// commit the same way: a new file under a main database in the
// multi-version mode is made in the mode, with a store of its own (its
// header marks the mode from its first write).
Result<void> join_the_mode(AttachDatabaseState& st) {
  QTRY_VOID(st.pager->set_initial_journal_version(storage::RawVersion{255}));
  // A pager that already has a WAL keeps it; only one without gets a WAL built from the database's
  // shared state.
  if (!st.pager->wal()) {
    if (!st.database->shared_wal) return Err(TolveError::internal("fresh attached database without a WAL"));
    std::pair<storage::WalChecksum, uint64_t> position;
    {
      // The checksum and the frame number are read under one lock so that they describe the same
      // point in the log.
      std::shared_lock g(st.database->shared_wal->rw);
      position = {st.database->shared_wal->last_checksum, st.database->shared_wal->max_frame.load()};
    }
    st.pager->set_wal(QTRY(st.database->build_wal(position, st.pager->buffer_pool())));
  }
  // The store opened here is put on the database itself, which is why the bootstrapping stage can
  // fetch it through mv_store().
  mvcc::MvStoreOpenArgs args{.io = st.database->io,
                             .path = st.database->get_database_canonical_path(),
                             .flags = st.database->open_flags,
                             .encryption = st.pager->io_context(),
                             .passive_checkpoint = st.database->opts.enable_mvcc_passive_checkpoint != 0};
  (void)st.database->exchange_mv_store(QTRY(mvcc::open_mv_store(args)));
  return {};
}

}  // namespace

// Options not listed here keep the defaults of DatabaseOptions, so a new option on main does not
// reach attached files until it is copied here. Encryption is left out because it depends on the
// key given for each attached file.
DatabaseOptions options_beside_main(const DatabaseOptions& main) {
  DatabaseOptions o;
  o.enable_views = main.enable_views;
  o.enable_custom_types = main.enable_custom_types;
  o.enable_index_method = main.enable_index_method;
  o.enable_vacuum = main.enable_vacuum;
  o.enable_generated_columns = main.enable_generated_columns;
  o.enable_without_rowid = main.enable_without_rowid;
  return o;
}

// A 16-bit setting cannot hold 65536, so 1 stands for it; a size that is_valid rejects becomes
// 4096.
storage::PageSize page_size_for_new_database(uint16_t setting) {
  const uint32_t size = setting == 1 ? 65536u : setting;
  return storage::PageSize::from_size(storage::PageSize::is_valid(size) ? size : 4096u);
}

// A resumable state machine: when I/O is pending it returns to the caller, who calls again with
// the same st, and st.stage leads back to the unfinished step. The slot is filled only in the
// Ready stage, so an attach that fails earlier leaves dbs_ as it was.
io::IOStep<io::Unit> Connection::attach_database_with_config(std::string_view file_name, std::string_view alias,
                                                     AttachDatabaseState& st) {
  using Stage = AttachDatabaseState::Stage;
  if (st.stage == Stage::Start) {
    if (closed.load()) return Err(TolveError::internal("Connection closed"));
    {
      std::shared_lock g(mu_);
      // A slot without a schema is free, so its name does not count. This early check spares
      // opening a file for an alias already taken; the Ready stage repeats it.
      for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
        if (dbs_[i].schema && dbs_[i].name == alias) return Err(invalid(fmt::format("database {} is already in use", alias)));
      }
    }
    if (quarn_common::eq_ignore_ascii_case(alias, "main") || quarn_common::eq_ignore_ascii_case(alias, "temp")) {
      return Err(invalid(fmt::format("reserved name {} is already in use", alias)));
    }
    DatabaseOptions opts = options_beside_main(db_->opts);
    std::shared_ptr<io::IO> backend;
    // A memory database gets a back end of its own. A file shares main's back end unless main is
    // in memory, when one is chosen from the path. A VFS named in the file name replaces the
    // choice below.
    if (is_memory_path(file_name)) backend = std::make_shared<io::MemoryIO>();
    else if (!db_->is_memory()) backend = db_->io;
    else backend = Database::io_for_path(file_name);
    AttachOptions ao = QTRY(parse_attach_file_name(file_name, db_->open_flags));
    std::optional<EncryptionOpts> enc;
    if (ao.cipher && ao.hexkey) {
      opts.enable_encryption = 1;
      enc = EncryptionOpts(*ao.cipher, *ao.hexkey);
    }
    if (ao.vfs) backend = QTRY(io_for_vfs(*ao.vfs));
    st.database = QTRY(Database::open_file_with_flags(backend, ao.path, ao.flags, opts, enc));
    // The copy has to follow the open, since chmod needs an existing file; an in-memory database
    // has none.
    if (ao.modeof && !ao.in_memory) QTRY_VOID(copy_permissions(*ao.modeof, ao.path));
    // This flag picks the later path: an existing database must already match main, while a fresh
    // one takes on main's settings.
    st.fresh = st.database->init_page1 && !st.database->init_page1->is_empty();
    st.readonly = st.database->is_readonly();
    if (st.fresh && !st.database->is_memory()) {
      if (st.database->shared_wal && st.database->shared_wal->max_frame.load() > 0) {
        return Err(invalid(fmt::format(
            "cannot attach database '{}': main database file is uninitialized but WAL state exists", alias)));
      }
      if (st.readonly) {
        return Err(invalid(fmt::format(
            "cannot attach database '{}': fresh read-only databases cannot be initialized during attach", alias)));
      }
    }
    if (enc) st.key = QTRY(storage::EncryptionKey::from_hex_string(enc->hexkey));
    // The alias is copied because it is a view into the caller's text; the later stages use only
    // st.alias.
    st.alias = std::string(alias);
    st.stage = Stage::Initialising;
  }
  if (st.stage == Stage::Initialising) {
    // Pending I/O returns from here, and the next call enters here again with the progress kept in
    // st.init. The code below runs once the pager is ready.
    st.pager = QTRY_IO(st.database->_init_nonblock(st.init, st.key));
    if (!st.fresh) {
      // One transaction spans both files: both must commit the same way.
      const bool main_mv = db_->mv_store() != nullptr, attached_mv = st.database->mv_store() != nullptr;
      if (main_mv != attached_mv) {
        return Err(invalid(fmt::format("cannot attach database '{}': main database uses {} journal mode but attached "
                                       "database uses {}. Both must use the same journal mode.",
                                       st.alias, main_mv ? "MVCC" : "WAL", attached_mv ? "MVCC" : "WAL")));
      }
      const uint32_t main_size = pager()->page_size(), attached_size = st.pager->page_size();
      // Sizes are compared only when both are valid. With main at 4096 and the attached file at
      // 8192 the attach is refused.
      if (storage::PageSize::is_valid(main_size) && storage::PageSize::is_valid(attached_size) &&
          main_size != attached_size) {
        return Err(invalid(fmt::format("cannot attach database '{}': page size mismatch (main={}, attached={})",
                                       st.alias, storage::PageSize::from_size(main_size).debug(),
                                       storage::PageSize::from_size(attached_size).debug())));
      }
      st.stage = Stage::Ready;
    } else {
      QTRY_VOID(st.pager->set_initial_page_size(page_size_for_new_database(page_size.load())));
      // A database that already has a store needs no bootstrap and goes straight to Ready.
      st.stage = db_->mv_store() && !st.database->mv_store() ? Stage::Bootstrapping : Stage::Ready;
      if (st.stage == Stage::Bootstrapping) QTRY_VOID(join_the_mode(st));
    }
  }
  if (st.stage == Stage::Bootstrapping) {
    auto store = st.database->mv_store();
    if (!store) return Err(TolveError::internal("fresh MVCC attach missing MV store"));
    // The connection is kept in st so that coming back after pending I/O reuses it instead of
    // opening another.
    if (!st.bootstrap_conn) {
      std::optional<storage::EncryptionKey> key_copy = st.key;
      st.bootstrap_conn = QTRY(st.database->_connect(true, st.pager, std::move(key_copy)));
    }
    QTRY_IO(store->bootstrap_nonblock(st.bootstrap_conn, st.bootstrap));
    (void)st.bootstrap_conn->close();
    st.bootstrap_conn.reset();
    st.stage = Stage::Ready;
  }
  if (st.stage == Stage::Ready) {
    {
      std::unique_lock g(mu_);
      size_t index = kTempDb + 1;
      for (; index < dbs_.size(); ++index) {
        // The lock was released after the first check, so another attach may have taken the alias
        // in the meantime. Checking and filling the slot under one exclusive lock closes that gap.
        if (dbs_[index].schema && dbs_[index].name == st.alias) {
          return Err(invalid(fmt::format("database {} is already in use", st.alias)));
        }
      }
      // The lowest free slot is reused, so a hole left by a detach is filled before the list
      // grows, and the other databases keep their indexes.
      for (index = kTempDb + 1; index < dbs_.size() && dbs_[index].schema; ++index) {
      }
      if (dbs_.size() <= index) dbs_.resize(index + 1);
      dbs_[index] = DbSlot{st.pager, st.database, st.readonly, st.alias, st.database->schema()};
      slots_changed();
    }
    // The count rises after the slot is filled, so a thread that loads the new value with acquire
    // order also sees the new slot.
    schema_change_counter.fetch_add(1, std::memory_order_release);
    st.stage = Stage::Finished;
    return io::IOResult<>(io::Unit{});
  }
  return Err(TolveError::internal("attach_database called after completion"));
}

// Blocking form of the attach: it drives the state machine to its end. The file name and alias
// views must stay valid throughout, as each call passes them again.
Result<void> Connection::attach_database(std::string_view file_name, std::string_view alias) {
  AttachDatabaseState st;
  // The start step opens the file; the later ones wait on its back end.
  auto first = attach_database_with_config(file_name, alias, st);
  if (!first) return Err(first.error());
  if (!first->is_io()) return {};
  // The back end to wait on is known only after the first call has opened the database, so the
  // first wait is done by hand and block_on takes over from there.
  QTRY_VOID(st.database->io->wait_for_completion(first->completions().single));
  QTRY_VOID(io::block_on(*st.database->io, [&] { return attach_database_with_config(file_name, alias, st); }));
  return {};
}

Result<void> Connection::detach_database(std::string_view alias) {
  if (closed.load()) return Err(TolveError::internal("Connection closed"));
  if (alias == "main" || alias == "temp") return Err(invalid(fmt::format("cannot detach database: {}", alias)));
  std::shared_ptr<storage::Pager> pager;
  // Zero means not found; the search starts above kTempDb, so no match can have that index.
  size_t index = 0;
  {
    std::shared_lock g(mu_);
    for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
      if (dbs_[i].schema && dbs_[i].name == alias) {
        index = i;
        pager = dbs_[i].pager;
      }
    }
  }
  if (index == 0) return Err(invalid(fmt::format("no such database: {}", alias)));
  if (!pager) return Err(TolveError::internal("attached database should always have a pager"));
  // A read or write lock held through this pager means the database is still in use, so the detach
  // is refused before anything changes.
  if (const auto& wal = pager->wal(); wal && (wal->holds_read_lock() || wal->holds_write_lock())) {
    return Err(invalid(fmt::format("database {} is locked", alias)));
  }
  // The rollback runs while the slot is still in place and without mu_ held; if it fails, the
  // database stays attached.
  QTRY_VOID(pager->rollback_attached());
  {
    std::unique_lock g(mu_);
    // The slot is emptied, not erased, because erasing would shift the indexes of the databases
    // after it. Only empty slots at the end are trimmed, and never below kTempDb + 1 entries.
    dbs_[index] = DbSlot{};
    while (dbs_.size() > kTempDb + 1 && !dbs_.back().schema && !dbs_.back().pager) dbs_.pop_back();
    slots_changed();
  }
  schema_change_counter.fetch_add(1, std::memory_order_release);
  return {};
}

// Temp falls back to main's database while it has none of its own. For other indexes, one past the
// end or a detached slot gives null, so callers must check.
std::shared_ptr<Database> Connection::get_source_database(size_t db) const {
  if (db == kMainDb) return db_;
  std::shared_lock g(mu_);
  if (db == kTempDb) return db < dbs_.size() && dbs_[db].database ? dbs_[db].database : db_;
  return db < dbs_.size() ? dbs_[db].database : nullptr;
}

// The indexes come out in ascending order but may have gaps where a database was detached.
std::vector<size_t> Connection::attached_indexes() const {
  std::vector<size_t> out;
  std::shared_lock g(mu_);
  for (size_t i = kTempDb + 1; i < dbs_.size(); ++i) {
    if (dbs_[i].schema) out.push_back(i);
  }
  return out;
}

std::vector<Connection::DatabaseListEntry> Connection::list_all_databases() const {
  std::vector<DatabaseListEntry> out;
  out.push_back({kMainDb, "main", db_ ? db_->get_database_canonical_path() : std::string()});
  std::shared_lock g(mu_);
  // Unlike the other scans this one starts at kTempDb itself, so temp is listed, with an empty
  // path, once it has a schema.
  for (size_t i = kTempDb; i < dbs_.size(); ++i) {
    if (!dbs_[i].schema) continue;
    if (i == kTempDb) {
      out.push_back({i, "temp", std::string()});
    } else {
      out.push_back({i, dbs_[i].name, dbs_[i].database ? dbs_[i].database->get_database_canonical_path() : ""});
    }
  }
  return out;
}

}  // namespace quarn_core
