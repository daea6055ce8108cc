/*
 * Turns a set of options into an open engine database and makes connections to it. Opening picks
 * an I/O back end, finds or opens the storage, then drives the engine's resumable open, moving
 * from Init through Opening to Opened. In the asynchronous mode a call makes one engine step and
 * may return a completion to wait for; otherwise one call runs to the end. Connecting works only
 * once the engine database is stored. Separate mutexes cover the open's state, the finished
 * database and the back end, and open takes them in that order.
 */
#include "quarn_sdk_kit/src/handle_api/database.h"

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/database_open.h"
#include "quarn_core/database_shared_wal.h"
#include "quarn_core/ext/vfs_list.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "quarn_sdk_kit/src/capi/quarn.h"
#include "quarn_sdk_kit/src/handle_api/connection.h"

namespace quarn_sdk_kit::handle_api {

namespace {

using quarn_core::DatabaseOptions;
using quarn_core::OpenFlags;

// Lets the feature list have blanks around its commas. The view returned points into the list
// itself.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Compares whole items, with case: "Views" or "view" does not switch on "views". In "views,
// attach" the search for "attach" skips the first item, cuts the text after the comma to "
// attach", trims it and matches.
bool lists_feature(const std::optional<std::string>& features, std::string_view name) {
  if (!features) return false;
  std::string_view rest = *features;
  for (;;) {
    const size_t comma = rest.find(',');
    // With no comma left, substr takes the whole rest, so the last item is compared before the
    // loop gives up.
    if (trim(rest.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// A ready-made back end wins over a named one, and a name wins over the path: "syscall" with the
// path ":memory:" still gets UnixIO. An unknown name is an error and does not fall back to the
// default.
QResult<std::shared_ptr<quarn_core::io::IO>> choose_io(const QuarnDatabaseConfig& c) {
  if (c.io) return c.io;
  if (c.vfs) {
    const std::string& name = *c.vfs;
    if (name == "memory") return std::shared_ptr<quarn_core::io::IO>(quarn_core::io::MemoryIO::new_());
    if (name == "syscall") return std::shared_ptr<quarn_core::io::IO>(quarn_core::io::UnixIO::new_());
    if (name == "io_uring") return QErr(QuarnError::error("io_uring is only available on Linux targets"));
    if (name == "experimental_win_iocp")
      return QErr(QuarnError::error("win_iocp is only available on Windows targets"));
    // Registered back ends are asked before extension modules, so the former wins when both know a
    // name. The names tested above cannot be replaced by either.
    if (auto io = quarn_core::io::get_registered_io(name)) return io;
    // Then the file systems extensions registered.
    if (auto vfs = quarn_core::ext::find_vfs_module(name)) return std::shared_ptr<quarn_core::io::IO>(vfs);
    return QErr(QuarnError::from(quarn_core::TolveError::invalid_argument(fmt::format("no such VFS: {}", name))));
  }
  if (c.path == ":memory:") return std::shared_ptr<quarn_core::io::IO>(quarn_core::io::MemoryIO::new_());
  return std::shared_ptr<quarn_core::io::IO>(quarn_core::io::UnixIO::new_());
}

}  // namespace

// What has to survive between calls of an asynchronous open: the engine's progress and the choices
// made in Init, which later steps must pass again unchanged.
struct QuarnDatabase::OpenState {
  quarn_core::OpenDbAsyncState engine_state;
  std::shared_ptr<quarn_core::io::IO> io;
  std::shared_ptr<quarn_core::storage::DatabaseStorage> db_file;
  OpenFlags flags;
  QuarnDatabaseOpenPhase phase = QuarnDatabaseOpenPhase::Init;
  // Empty until Init succeeds. The engine step dereferences it, which holds because the phase
  // turns to Opening only after it is set.
  std::optional<DatabaseOptions> opts;
  // Held while the engine's open hands out a database already open.
  std::shared_ptr<quarn_core::Database> live;
};

// Strings are copied, so the C record may be released after the call. A null path is Misuse, while
// null features, vfs or encryption fields just mean absent.
QResult<QuarnDatabaseConfig> QuarnDatabaseConfig::from_capi(const ::quarn_database_config_t* config) {
  if (!config) return QErr(QuarnError::misuse("config pointer must be not null"));
  std::optional<std::string> cipher, hexkey;
  if (config->encryption_cipher) cipher = std::string(QTRY_Q(utf8_from_c_str(config->encryption_cipher)));
  if (config->encryption_hexkey) hexkey = std::string(QTRY_Q(utf8_from_c_str(config->encryption_hexkey)));
  // A cipher without a key, or a key without a cipher, is refused here. Further down it is
  // therefore enough to test the cipher alone.
  if (cipher.has_value() != hexkey.has_value())
    return QErr(QuarnError::misuse("either both encryption cipher and key must be set or no"));
  QuarnDatabaseConfig out;
  out.path = std::string(QTRY_Q(str_from_c_str(config->path)));
  if (config->experimental_features)
    out.experimental_features = std::string(QTRY_Q(utf8_from_c_str(config->experimental_features)));
  if (config->vfs) out.vfs = std::string(QTRY_Q(str_from_c_str(config->vfs)));
  if (cipher) out.encryption = quarn_core::EncryptionOpts(std::move(*cipher), std::move(*hexkey));
  out.async_io = config->async_io != 0;
  return out;
}

// Names in the list that match no switch are ignored without an error. With no list, each switch
// set here is 0.
DatabaseOptions QuarnDatabaseConfig::database_opts() const {
  DatabaseOptions o;
  const auto on = [&](std::string_view name) -> uint8_t { return lists_feature(experimental_features, name) ? 1 : 0; };
  o.enable_views = on("views");
  o.enable_custom_types = on("custom_types");
  o.enable_encryption = on("encryption");
  o.enable_index_method = on("index_method");
  o.enable_autovacuum = on("autovacuum");
  o.enable_vacuum = on("vacuum");
  o.enable_attach = on("attach");
  o.enable_generated_columns = on("generated_columns");
  o.enable_multiprocess_wal = on("multiprocess_wal");
  o.enable_without_rowid = on("without_rowid");
  o.enable_mvcc_passive_checkpoint = on("mvcc_passive_checkpoint");
  return o;
}

// The open state exists from the start, so phase can be asked before the first open.
QuarnDatabase::QuarnDatabase(QuarnDatabaseConfig config)
    : config_(std::move(config)), open_state_(std::make_unique<OpenState>()) {}

// Defined here, where OpenState is complete; the header only declares it, and the unique_ptr needs
// the full type to delete it.
QuarnDatabase::~QuarnDatabase() = default;

std::shared_ptr<QuarnDatabase> QuarnDatabase::create(QuarnDatabaseConfig config) {
  return std::shared_ptr<QuarnDatabase>(new QuarnDatabase(std::move(config)));
}

// open holds this mutex for its whole call, so during a synchronous open this waits until that has
// ended.
QuarnDatabaseOpenPhase QuarnDatabase::phase() const {
  std::lock_guard g(open_mu_);
  return open_state_->phase;
}

std::shared_ptr<quarn_core::Database> QuarnDatabase::engine() const {
  std::lock_guard g(db_mu_);
  return db_;
}

// Answers as soon as open has chosen a back end, not only when the database is open: an
// asynchronous caller needs it to run the pending completions between calls.
QResult<std::shared_ptr<quarn_core::io::IO>> QuarnDatabase::io() const {
  std::lock_guard g(io_mu_);
  if (!io_) return QErr(QuarnError::misuse("io must be opened"));
  return io_;
}

// A failure during Init leaves the phase at Init, so the next call chooses the back end and
// storage afresh. Once in Opening, later calls skip that part and go on from the saved engine
// state.
QResult<quarn_core::io::IOResult<>> QuarnDatabase::open() {
  std::lock_guard g(open_mu_);
  OpenState& st = *open_state_;
  if (st.phase == QuarnDatabaseOpenPhase::Opened) return quarn_core::io::io_done();
  if (st.phase == QuarnDatabaseOpenPhase::Init) {
    // Held for the Init block only. The engine steps below run without it, so engine and connect
    // need not wait for a long open.
    std::lock_guard dbg(db_mu_);
    if (db_) return QErr(QuarnError::misuse("database must be opened only once"));
    auto io = QTRY_Q(choose_io(config_));
    {
      std::lock_guard iog(io_mu_);
      io_ = io;
    }
    const DatabaseOptions opts = config_.database_opts();
    if (config_.encryption && !opts.enable_encryption)
      return QErr(QuarnError::error(
          "encryption is experimental and must be explicitly enabled through experimental features list"));
    // The multiprocess log adds NoLock to the plain create flags, and the same flags are used for
    // the file here and for the engine's open.
    OpenFlags flags = OpenFlags::Create();
    if (opts.enable_multiprocess_wal) flags = flags | OpenFlags::NoLock();
    // Storage supplied in the config skips the registry lookup, the guards and the file open
    // below.
    std::shared_ptr<quarn_core::storage::DatabaseStorage> db_file = config_.db_file;
    if (!db_file) {
      // A file this process has open already comes from the engine's
      // registry: opening it again here would take its lock a second time
      // and be refused as if another process held it.
      if (auto live = quarn_core::Database::live_in_process(*io, config_.path)) {
        db_file = live->db_file;
        // Keeps that database alive until the engine's open is done, which may take several calls
        // in the asynchronous mode.
        st.live = std::move(live);
      }
    }
    if (!db_file) {
      // The same guards as an open by path: a plain open is refused while
      // processes share the file with the multiprocess log, and those
      // processes hold the file against plain opens and sqlite3.
      const bool memory = quarn_core::is_memory_path(config_.path);
      if (!memory)
        if (auto r = quarn_core::reject_live_multiprocess_wal_for_legacy_open(*io, config_.path,
                                                                                opts.enable_multiprocess_wal != 0);
            !r)
          return QErr(QuarnError::from(std::move(r).error()));
      // A back end without the coordination the multiprocess log needs is
      // refused by name before its file is opened and held.
      if (opts.enable_multiprocess_wal && !memory)
        if (auto r = quarn_core::Database::effective_open_flags_for_path(*io, config_.path, flags, true); !r)
          return QErr(QuarnError::from(std::move(r).error()));
      // The hold below needs an open file, and it must come before the file is moved into the
      // DatabaseFile.
      auto file = io->open_file(config_.path, flags, true);
      if (!file) return QErr(QuarnError::from(std::move(file).error()));
      if (opts.enable_multiprocess_wal && !memory)
        if (auto r = quarn_core::hold_file_for_multiprocess_wal(**file, config_.path); !r)
          return QErr(QuarnError::from(std::move(r).error()));
      db_file = quarn_core::storage::DatabaseFile::new_(std::move(*file));
    }
    st.io = std::move(io);
    st.db_file = std::move(db_file);
    st.flags = flags;
    st.opts = opts;
    // Set last, so that each early return above leaves the phase at Init and never at Opening with
    // fields unset.
    st.phase = QuarnDatabaseOpenPhase::Opening;
  }
  // Opening: one step of the engine's open, or in the synchronous mode
  // every step, waiting for each completion on this thread.
  auto step = [&] {
    // Passes the same arguments on every call; only engine_state changes and records how far the
    // open has come.
    return quarn_core::Database::open_with_flags_async(st.engine_state, st.io, config_.path, st.db_file, st.flags,
                                                       *st.opts, config_.encryption);
  };
  auto r = config_.async_io ? step() : quarn_core::io::drive(*st.io, step);
  if (!r) return QErr(QuarnError::from(std::move(r).error()));
  // Still pending: the phase stays Opening and the caller gets the completion to wait for before
  // calling again.
  if (r->is_io()) return quarn_core::io::IOResult<>::io(std::move(r->completions().single));
  {
    std::lock_guard dbg(db_mu_);
    // Stored before the phase turns to Opened, so a caller that sees Opened also finds the
    // database.
    db_ = std::move(*r).value();
  }
  st.phase = QuarnDatabaseOpenPhase::Opened;
  st.live.reset();
  return quarn_core::io::io_done();
}

// Holds the database mutex throughout, so connections are made one at a time. The key is parsed
// from its hex text on each call, so an error in that parsing is returned from here.
QResult<std::shared_ptr<QuarnConnection>> QuarnDatabase::connect() {
  std::lock_guard g(db_mu_);
  if (!db_) return QErr(QuarnError::misuse("database must be opened first"));
  std::optional<quarn_core::storage::EncryptionKey> key;
  if (config_.encryption) {
    auto k = quarn_core::storage::EncryptionKey::from_hex_string(config_.encryption->hexkey);
    if (!k) return QErr(QuarnError::from(std::move(k).error()));
    key.emplace(std::move(*k));
  }
  auto conn = db_->connect_with_encryption(std::move(key));
  if (!conn) return QErr(QuarnError::from(std::move(conn).error()));
  // No gate is given, so statements prepared on this connection skip the busy check and keep the
  // engine's transient errors as they are.
  return QuarnConnection::new_with_sync_busy(config_, std::move(*conn), nullptr);
}

}  // namespace quarn_sdk_kit::handle_api
