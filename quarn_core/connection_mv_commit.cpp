#include "quarn_core/connection_mv_commit.h"

#include <chrono>
#include <new>
#include <utility>
#include <variant>

#include "quarn_common/thread_slot.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/mvcc/database/commit.h"
#include "quarn_core/mvcc/database/commit_host.h"
#include "quarn_core/schema.h"
#include "quarn_core/storage/pager.h"

namespace quarn_core {

namespace {

using mvcc::database::PortableTableShape;

class ConnectionCommitHost final : public mvcc::database::CommitHost {
 public:
  ConnectionCommitHost(const std::shared_ptr<Connection>& conn, size_t db, const std::shared_ptr<storage::Pager>* pager)
      : conn_(conn.get()), owner_(conn), db_(pager ? db : kNoDb), pager_(pager ? *pager : nullptr) {}

  storage::SyncMode sync_mode() const override { return conn_->sync(); }
  bool schema_changed() const override { return conn_->get_tx_state().schema_did_change(); }
  std::chrono::nanoseconds busy_timeout() const override {
    return conn_->with_busy_handler([](const BusyHandler& h) -> std::chrono::nanoseconds {
      if (const auto* t = std::get_if<BusyHandler::Timeout>(&h.form)) {
        return std::chrono::seconds(t->secs) + std::chrono::nanoseconds(t->nanos);
      }
      return std::chrono::nanoseconds(0);
    });
  }
  std::shared_ptr<storage::Pager> pager(size_t db) const override {
    if (db == db_) return pager_;
    auto p = conn_->get_pager_from_database_index(db);
    return p ? *p : nullptr;
  }
  std::optional<uint64_t> mv_tx_id(size_t db) const override { return conn_->get_mv_tx_id_for_db(db); }
  void clear_mv_tx(size_t db) override { conn_->set_mv_tx_for_db(db, std::nullopt); }
  void end_read_tx(size_t db) override {
    if (auto p = pager(db)) p->end_read_tx();
    if (db == Connection::kMainDb) conn_->set_tx_state(TransactionState::none());
  }
  // The schema published before this commit's is what it may have to take
  // back; read only by a commit that publishes one, since every read locks
  // and counts what all the connections share.
  void publish_schema() override {
    if (auto db = conn_->database()) before_ = db->schema();
    conn_->schema_committed();
  }
  void unpublish_schema() override {
    auto db = conn_->database();
    if (db && before_ && db->schema() == conn_->schema()) db->publish_schema(before_);
  }
  bool passive_checkpoint() const override { return false; }
  Result<std::unique_ptr<mvcc::CheckpointStateMachine>> new_auto_checkpoint(size_t db,
                                                                            storage::CheckpointMode mode) override {
    auto store = conn_->mv_store_for_db(db);
    auto p = pager(db);
    if (!store || !p) return Err(TolveError::internal("automatic checkpoint without a store"));
    auto owner = owner_.lock();
    if (!owner) return Err(TolveError::internal("automatic checkpoint after the connection went"));
    return store->new_checkpoint(p, owner, true, conn_->sync(), db, mode);
  }
  bool portable_changes_enabled() const override { return false; }
  std::vector<std::pair<std::string, std::string>> log_meta_snapshot() const override { return {}; }
  std::optional<std::string> table_name_for_rootpage(int64_t root) const override {
    const auto& db = conn_->database();
    for (const auto& s : {conn_->schema(), before_ ? before_ : db ? db->schema() : nullptr}) {
      if (!s) continue;
      auto it = s->table_names_by_root_page.find(root);
      if (it != s->table_names_by_root_page.end()) return it->second;
    }
    return std::nullopt;
  }
  std::optional<PortableTableShape> ordinary_table(std::string_view) const override { return std::nullopt; }

 private:
  // The statement that steps the commit keeps the connection alive; a
  // strong reference here would tie the connection to its own commit.
  Connection* conn_;
  std::weak_ptr<Connection> owner_;
  // The committing database's pager as the caller gave it, else none: a
  // connection's pager of a database stays while its transaction runs.
  static constexpr size_t kNoDb = ~size_t{0};
  size_t db_;
  std::shared_ptr<storage::Pager> pager_;
  std::shared_ptr<schema::Schema> before_;
};

// The block of the thread's last finished commit, kept for its next one:
// a connection commits from one thread at a time, so each commit after the
// first finds a block instead of asking the allocator for one.
// A commit dropped after the thread's slot is gone frees its block.
struct SpareCommitBlock {
  void* block = nullptr;
  ~SpareCommitBlock() { ::operator delete(block); }
};
SpareCommitBlock* spare_commit_block() { return quarn_common::thread_slot<SpareCommitBlock>(); }

// A commit and the host it asks, in one block. The host comes first, so
// that it outlives the machine, whose destructor may still need it.
class ConnectionCommit final : public mvcc::MvCommit {
 public:
  ConnectionCommit(const std::shared_ptr<Connection>& conn, std::shared_ptr<mvcc::database::MvStore> versions,
                   uint64_t tx, size_t db, const std::shared_ptr<storage::Pager>* pager)
      : host_(conn, db, pager),
        // The machine holds its host without a count: both live and die
        // together here.
        machine_(std::move(versions), tx, std::shared_ptr<mvcc::database::CommitHost>(std::shared_ptr<void>(), &host_),
                 db) {}

  io::IOStep<bool> step() override { return machine_.step(); }

  static void* operator new(size_t size) {
    if (SpareCommitBlock* spare = spare_commit_block(); spare && spare->block && size == sizeof(ConnectionCommit))
      return std::exchange(spare->block, nullptr);
    return ::operator new(size);
  }
  static void operator delete(void* block, size_t size) {
    if (SpareCommitBlock* spare = spare_commit_block(); spare && !spare->block && size == sizeof(ConnectionCommit)) {
      spare->block = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  ConnectionCommitHost host_;
  mvcc::database::CommitStateMachine machine_;
};

// The block of the thread's last shared commit (the commit with its
// count), kept for its next one as SpareCommitBlock keeps a lone commit's.
struct SpareSharedCommitBlock {
  void* block = nullptr;
  size_t size = 0;
  ~SpareSharedCommitBlock() { ::operator delete(block); }
};

template <class T>
struct SpareBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  SpareBlockAllocator() = default;
  template <class U>
  SpareBlockAllocator(const SpareBlockAllocator<U>&) {}
  T* allocate(size_t n) {
    if (SpareSharedCommitBlock* spare = quarn_common::thread_slot<SpareSharedCommitBlock>();
        n == 1 && spare && spare->block && spare->size == sizeof(T))
      return static_cast<T*>(std::exchange(spare->block, nullptr));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (SpareSharedCommitBlock* spare = quarn_common::thread_slot<SpareSharedCommitBlock>();
        n == 1 && spare && !spare->block) {
      spare->block = p;
      spare->size = sizeof(T);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SpareBlockAllocator<U>&) const {
    return true;
  }
};

struct Bound {
  std::shared_ptr<mvcc::database::MvStore> versions;
  uint64_t tx = 0;
};

Result<Bound> bind_commit(const std::shared_ptr<Connection>& conn, size_t db) {
  auto store = conn->mv_store_for_db(db);
  if (!store || !store->versions()) return Err(TolveError::internal("commit of a database without a version store"));
  const auto tx = conn->get_mv_tx_id_for_db(db);
  if (!tx) return Err(TolveError::internal("commit without a store transaction"));
  // Main's store lives as long as the connection, which the statement
  // stepping the commit keeps: no count of the one every thread shares.
  std::shared_ptr<mvcc::database::MvStore> versions =
      db == Connection::kMainDb ? std::shared_ptr<mvcc::database::MvStore>(std::shared_ptr<void>(), store->versions().get())
                                : store->versions();
  return Bound{std::move(versions), *tx};
}

}  // namespace

Result<std::shared_ptr<mvcc::MvCommit>> begin_shared_mv_commit(const std::shared_ptr<Connection>& conn, size_t db,
                                                               const std::shared_ptr<storage::Pager>* pager) {
  Bound b = QTRY(bind_commit(conn, db));
  return std::shared_ptr<mvcc::MvCommit>(std::allocate_shared<ConnectionCommit>(
      SpareBlockAllocator<ConnectionCommit>{}, conn, std::move(b.versions), b.tx, db, pager));
}

Result<std::unique_ptr<mvcc::MvCommit>> begin_mv_commit(const std::shared_ptr<Connection>& conn, size_t db,
                                                        const std::shared_ptr<storage::Pager>* pager) {
  Bound b = QTRY(bind_commit(conn, db));
  return std::unique_ptr<mvcc::MvCommit>(
      std::make_unique<ConnectionCommit>(conn, std::move(b.versions), b.tx, db, pager));
}

}  // namespace quarn_core
