#pragma once
// A stand-in multi-version store for the journal-mode switch and the
// checkpoint: it keeps a header, counts what it is asked, waits for I/O
// where told to, and fails on demand. Its checkpoint truncates the
// write-ahead log as the real one finishes, so that the file stays what
// sqlite3 can read; its bootstrap takes page 1 as its global header.
//
// InstallFakeStores puts its opener in place for one test and takes it out
// again; the stores it opened are kept in `opened`.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/mvcc/mv_store.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/page.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/completion_error.h"
#include "quarn_core/io/io.h"

namespace quarn_test {

using namespace quarn_core;

struct FakeStoreScript {
  // Steps of the checkpoint and calls of the bootstrap that wait for I/O
  // before the work goes on.
  int checkpoint_waits = 2;
  int bootstrap_waits = 2;
  // Fail the checkpoint at this step / the bootstrap at this call (0 never).
  int fail_checkpoint_step = 0;
  int fail_bootstrap_call = 0;
  // The checkpoint's first wait fails.
  bool fail_wait = false;
  bool fail_open = false;
};

struct FakeStoreCounters {
  int checkpoints = 0;
  int checkpoint_steps = 0;
  int cleanups = 0;
  int bootstrap_calls = 0;
  int bootstraps_done = 0;
  bool bootstrap_flag_seen = false;
  std::vector<storage::CheckpointMode::Kind> modes;
};

// A read of the database file through the store's back end: pending until
// the caller runs a back end that holds reads back, finished at once on
// one that does not. `fail` makes it a completion that failed.
inline io::Completion pending_completion(const std::shared_ptr<io::IO>& backend, const std::string& path,
                                         bool fail = false) {
  auto c = io::Completion::new_read(std::make_shared<io::Buffer>(io::Buffer::new_temporary(16)),
                                    [](io::ReadOutcome) -> std::optional<CompletionError> { return std::nullopt; });
  if (fail) {
    c.error(CompletionError::io_error(5, "fake read"));
    return c;
  }
  auto file = backend->open_file(path, io::OpenFlags::NoLock(), false);
  if (!file) return io::Completion::new_yield();
  (void)(*file)->pread(0, c);
  return c;
}

class FakeCheckpoint final : public mvcc::CheckpointStateMachine {
 public:
  FakeCheckpoint(std::shared_ptr<storage::Pager> pager, std::shared_ptr<io::IO> backend, std::string path,
                 FakeStoreScript script, std::shared_ptr<FakeStoreCounters> counters, storage::SyncMode sync)
      : pager_(std::move(pager)), io_(std::move(backend)), path_(std::move(path)), script_(script),
        counters_(std::move(counters)), sync_(sync) {}

  Result<mvcc::CheckpointStep> step() override {
    ++step_;
    ++counters_->checkpoint_steps;
    if (step_ == script_.fail_checkpoint_step) return Err(TolveError::internal("fake checkpoint failed"));
    if (waits_ < script_.checkpoint_waits) {
      // Waits alternate with steps that only say "go on".
      if (!after_wait_) {
        after_wait_ = true;
        ++waits_;
        return mvcc::CheckpointStep::io(pending_completion(io_, path_, script_.fail_wait));
      }
      after_wait_ = false;
      return mvcc::CheckpointStep::cont();
    }
    auto r = QTRY(pager_->blocking_checkpoint(storage::CheckpointMode::truncate(), sync_));
    finalized_ = true;
    return mvcc::CheckpointStep::done(std::move(r));
  }
  bool is_finalized() const override { return finalized_; }
  Result<void> cleanup_after_external_io_error(const TolveError&) override {
    ++counters_->cleanups;
    return {};
  }

 private:
  std::shared_ptr<storage::Pager> pager_;
  std::shared_ptr<io::IO> io_;
  std::string path_;
  FakeStoreScript script_;
  std::shared_ptr<FakeStoreCounters> counters_;
  storage::SyncMode sync_;
  int step_ = 0;
  int waits_ = 0;
  bool after_wait_ = false;
  bool finalized_ = false;
};

struct FakeBootstrapProgress final : mvcc::BootstrapProgress {
  int calls = 0;
};

class FakeMvStore final : public mvcc::MvStore {
 public:
  // Sequences' inner transactions are not this double's concern.
  Result<uint64_t> begin_tx_with_schema_generation(storage::Pager&, std::optional<uint64_t>) override {
    return Err(TolveError::internal("not in this double"));
  }
  Result<uint64_t> begin_exclusive_tx(storage::Pager&, std::optional<uint64_t>, std::optional<uint64_t>) override {
    return Err(TolveError::internal("not in this double"));
  }
  uint64_t schema_generation() const override { return 0; }
  std::optional<uint64_t> exclusive_tx() const override { return std::nullopt; }
  Result<std::unique_ptr<mvcc::MvCommit>> commit_tx(uint64_t, Connection&) override {
    return Err(TolveError::internal("not in this double"));
  }
  bool is_tx_rollbackable(uint64_t) const override { return false; }
  void rollback_tx(uint64_t, Connection&) override {}
  Result<void> rollback_first_savepoint(uint64_t) override { return {}; }
  void set_sequence_watermark(std::string_view, int64_t) override {}
  Result<void> register_sequence_allocation(uint64_t, std::string_view, int64_t) override { return {}; }
  FakeMvStore(const mvcc::MvStoreOpenArgs& args, FakeStoreScript script)
      : args(args), script(script), counters(std::make_shared<FakeStoreCounters>()) {}

  std::optional<mvcc::HeaderBytes> global_header() const override { return global; }
  std::optional<mvcc::HeaderBytes> transaction_header(uint64_t tx_id) const override {
    for (const auto& [id, h] : tx_headers)
      if (id == tx_id) return h;
    return std::nullopt;
  }

  io::IOStep<io::Unit> bootstrap_nonblock(const std::shared_ptr<Connection>& conn,
                                          mvcc::BootstrapState& state) override {
    if (!state.progress) state.progress = std::make_unique<FakeBootstrapProgress>();
    auto& p = static_cast<FakeBootstrapProgress&>(*state.progress);
    ++p.calls;
    ++counters->bootstrap_calls;
    counters->bootstrap_flag_seen = conn->is_mvcc_bootstrap_connection.load();
    if (p.calls == script.fail_bootstrap_call) return Err(TolveError::internal("fake bootstrap failed"));
    if (p.calls <= script.bootstrap_waits) return io::IOResult<io::Unit>::io(pending_completion(args.io, args.path));
    // The committed header, as the bootstrap's last step loads it.
    auto pager = conn->pager();
    for (;;) {
      auto r = QTRY(pager->read_header_page());
      if (r.is_io()) {
        QTRY_VOID(pager->io()->wait_for_completion(r.completions().single));
        continue;
      }
      mvcc::HeaderBytes h{};
      const auto bytes = r.value()->read_bytes();
      std::copy_n(bytes.begin(), h.size(), h.begin());
      global = h;
      break;
    }
    ++counters->bootstraps_done;
    return io::io_done();
  }

  Result<std::unique_ptr<mvcc::CheckpointStateMachine>> new_checkpoint(
      const std::shared_ptr<storage::Pager>& pager, const std::shared_ptr<Connection>&, bool, storage::SyncMode sync,
      size_t, storage::CheckpointMode mode) override {
    ++counters->checkpoints;
    counters->modes.push_back(mode.kind);
    return std::unique_ptr<mvcc::CheckpointStateMachine>(
        std::make_unique<FakeCheckpoint>(pager, args.io, args.path, script, counters, sync));
  }

  mvcc::MvStoreOpenArgs args;
  FakeStoreScript script;
  std::shared_ptr<FakeStoreCounters> counters;
  std::optional<mvcc::HeaderBytes> global;
  std::vector<std::pair<uint64_t, mvcc::HeaderBytes>> tx_headers;
};

// The opener for the duration of a test; the script applies to every store
// it opens.
class InstallFakeStores {
 public:
  explicit InstallFakeStores(FakeStoreScript script = {}) {
    current() = this;
    script_ = script;
    previous_ = mvcc::install_mv_store_opener(&open);
  }
  ~InstallFakeStores() {
    (void)mvcc::install_mv_store_opener(previous_);
    current() = nullptr;
  }
  InstallFakeStores(const InstallFakeStores&) = delete;
  InstallFakeStores& operator=(const InstallFakeStores&) = delete;

  std::vector<std::shared_ptr<FakeMvStore>> opened;
  FakeStoreScript script_;

 private:
  static InstallFakeStores*& current() {
    static InstallFakeStores* c = nullptr;
    return c;
  }
  static Result<std::shared_ptr<mvcc::MvStore>> open(const mvcc::MvStoreOpenArgs& args) {
    InstallFakeStores* self = current();
    if (self->script_.fail_open) return Err(TolveError::internal("fake open failed"));
    auto store = std::make_shared<FakeMvStore>(args, self->script_);
    self->opened.push_back(store);
    return std::shared_ptr<mvcc::MvStore>(store);
  }
  mvcc::MvStoreOpener previous_ = nullptr;
};

}  // namespace quarn_test
