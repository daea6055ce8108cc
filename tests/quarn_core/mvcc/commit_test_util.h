/*
 * Puts a store, a connection made of plain settable fields and a wrapped logical log together so
 * that a test can step a commit and decode the bytes it left. CommitDb swaps the wrapper in for
 * the store's own storage in its constructor, so calls the store makes through that pointer are
 * seen by the wrapper and then passed to the real log. A transaction is begun and bound to the
 * host, written to, and handed to a commit machine that `run` steps to its end. The log is then
 * read back through the same storage pointer and parsed into an image.
 */
#pragma once
// The commit's tests: a connection stand-in (CommitHost), a durable storage
// that counts calls and fails on request around the real logical log, and
// helpers that drive a commit and read back what it wrote.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/database/commit.h"
#include "quarn_core/mvcc/persistent_storage/log_frame_decoder.h"
#include "quarn_core/storage/pager.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"

namespace mvcc_commit_test {

using namespace quarn_core;
using namespace quarn_core::mvcc::database;
using mvcc_test::StoreDb;
using quarn_core::mvcc::HeaderBytes;
using quarn_core::mvcc::database::TransactionState;
namespace persistent_storage = quarn_core::mvcc::persistent_storage;

struct TestHost final : CommitHost {
  storage::SyncMode sync = storage::SyncMode::Normal;
  bool schema_did_change = false;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::shared_ptr<storage::Pager> the_pager;
  // Mutable because the const lookup in mv_tx_id has to lock it too.
  mutable std::mutex mu;
  std::map<size_t, uint64_t> bound;  // under mu
  // These three only count calls; the overrides behind them do nothing else, so a test compares
  // numbers instead of looking for effects.
  int published = 0;
  int unpublished = 0;
  int read_tx_ended = 0;
  bool passive = false;
  // Empty unless a test fills it, and then a request for a checkpoint ends in an error.
  std::function<Result<std::unique_ptr<mvcc::CheckpointStateMachine>>(storage::CheckpointMode)> checkpoint;
  std::vector<storage::CheckpointMode> checkpoint_modes;
  // Every automatic checkpoint asked for is a new Machine, given the test's
  // locks and counters by `setup`.
  template <typename Machine, typename Setup>
  void checkpoints_of(Setup setup) {
    // The lambda owns its copy of `setup` and is mutable, so a setup that keeps state carries it
    // from one checkpoint to the next. It runs on the concrete Machine, before the pointer is
    // turned into the base type and the machine's own fields go out of reach.
    checkpoint = [setup](storage::CheckpointMode) mutable -> Result<std::unique_ptr<mvcc::CheckpointStateMachine>> {
      auto c = std::make_unique<Machine>();
      setup(*c);
      return std::unique_ptr<mvcc::CheckpointStateMachine>(std::move(c));
    };
  }
  bool portable = false;
  std::vector<std::pair<std::string, std::string>> meta;
  std::map<int64_t, std::string> names;  // root page (or negative id) -> name
  std::map<std::string, PortableTableShape> tables;

  storage::SyncMode sync_mode() const override { return sync; }
  bool schema_changed() const override { return schema_did_change; }
  std::chrono::nanoseconds busy_timeout() const override { return timeout; }
  std::shared_ptr<storage::Pager> pager(size_t) const override { return the_pager; }
  std::optional<uint64_t> mv_tx_id(size_t db) const override {
    std::lock_guard g(mu);
    auto it = bound.find(db);
    if (it == bound.end()) return std::nullopt;
    return it->second;
  }
  // Called by the test, not by the commit. A second bind for the same database replaces the first.
  void bind(size_t db, uint64_t tx) {
    std::lock_guard g(mu);
    bound[db] = tx;
  }
  void clear_mv_tx(size_t db) override {
    std::lock_guard g(mu);
    bound.erase(db);
  }
  void end_read_tx(size_t) override { ++read_tx_ended; }
  void publish_schema() override { ++published; }
  void unpublish_schema() override { ++unpublished; }
  bool passive_checkpoint() const override { return passive; }
  Result<std::unique_ptr<mvcc::CheckpointStateMachine>> new_auto_checkpoint(size_t,
                                                                           storage::CheckpointMode mode) override {
    // Recorded before the check below, so a request that is refused is listed as well.
    checkpoint_modes.push_back(mode);
    if (!checkpoint) return Err(TolveError::internal("no checkpoint in this test"));
    return checkpoint(mode);
  }
  bool portable_changes_enabled() const override { return portable; }
  std::vector<std::pair<std::string, std::string>> log_meta_snapshot() const override { return meta; }
  std::optional<std::string> table_name_for_rootpage(int64_t root) const override {
    // Tries the number as given and then negated, so a table may be registered under either sign.
    // With names = {-3: "t"}, a lookup of 3 misses on 3 and finds "t" on -3. If both signs are
    // registered, the one asked for wins.
    for (int64_t r : {root, -root}) {
      if (auto it = names.find(r); it != names.end()) return it->second;
    }
    return std::nullopt;
  }
  std::optional<PortableTableShape> ordinary_table(std::string_view name) const override {
    // The map's default ordering has no lookup by string_view, hence the temporary string.
    auto it = tables.find(std::string(name));
    if (it == tables.end()) return std::nullopt;
    return it->second;
  }
};

// The real logical-log storage with calls counted and failures on request.
struct ProbeStorage final : DurableStorage {
  std::shared_ptr<DurableStorage> inner;
  int syncs = 0;
  int writes = 0;
  int discards = 0;
  int advances = 0;
  // Both failure flags stay in force until the test clears them; they are not used up by one call.
  bool fail_advance = false;
  bool fail_write = false;
  std::function<void()> on_advance;  // run before the advance (and its failure)

  explicit ProbeStorage(std::shared_ptr<DurableStorage> s) : inner(std::move(s)) {}
  Result<void> serialize_row_version(LogRecord& r, const RowID& id, const RowVersion& v, bool ended,
                                     std::span<const uint8_t> ext) override {
    return inner->serialize_row_version(r, id, v, ended, ext);
  }
  Result<void> serialize_database_header(LogRecord& r, std::span<const uint8_t, 100> h) override {
    return inner->serialize_database_header(r, h);
  }
  Result<std::pair<io::Completion, uint64_t>> log_tx(LogRecord r) override {
    // Counted before the failure is injected, so `writes` is the number of attempts. An injected
    // failure returns without handing the record to the real log.
    ++writes;
    if (fail_write) return Err(TolveError::internal("injected write failure"));
    return inner->log_tx(std::move(r));
  }
  Result<std::optional<io::Completion>> upgrade_header_for_log_tx(const LogRecord& r) override {
    return inner->upgrade_header_for_log_tx(r);
  }
  Result<io::Completion> sync(io::FileSyncType t) override {
    ++syncs;
    return inner->sync(t);
  }
  Result<std::optional<io::Completion>> on_log_write_complete() override { return inner->on_log_write_complete(); }
  Result<io::Completion> update_header() override { return inner->update_header(); }
  Result<io::Completion> truncate(uint64_t ts) override { return inner->truncate(ts); }
  Result<io::Completion> reset_to_fresh_header() override { return inner->reset_to_fresh_header(); }
  io::FileRef get_logical_log_file() const override { return inner->get_logical_log_file(); }
  uint64_t logical_log_offset() const override { return inner->logical_log_offset(); }
  bool should_checkpoint() const override { return inner->should_checkpoint(); }
  void set_checkpoint_threshold(int64_t t) override { inner->set_checkpoint_threshold(t); }
  int64_t checkpoint_threshold() const override { return inner->checkpoint_threshold(); }
  Result<void> advance_logical_log_offset_after_success(uint64_t n) override {
    // The order matters: the hook runs while the real log's offset has not yet been moved by this
    // call, and it runs even when the advance is about to fail. An injected failure leaves that
    // offset where it was.
    ++advances;
    if (on_advance) on_advance();
    if (fail_advance) return Err(TolveError::internal("injected advance failure"));
    return inner->advance_logical_log_offset_after_success(n);
  }
  Result<std::optional<io::Completion>> discard_pending_log_write() override {
    ++discards;
    return inner->discard_pending_log_write();
  }
  void restore_logical_log_state_after_recovery(uint64_t o, uint32_t c) override {
    inner->restore_logical_log_state_after_recovery(o, c);
  }
  void set_header(const LogHeader& h) override { inner->set_header(h); }
  Result<void> on_checkpoint_start() override { return inner->on_checkpoint_start(); }
  Result<void> on_checkpoint_end(const Result<void>& o) override { return inner->on_checkpoint_end(o); }
  std::shared_ptr<const storage::EncryptionContext> encryption_ctx() const override { return inner->encryption_ctx(); }
  std::string debug() const override { return inner->debug(); }
};

inline std::vector<uint8_t> record_of(std::vector<Value> values) {
  return *record::serialize(std::span<const Value>(values));
}

// A table row whose data is a real record.
inline Row row_of(int64_t table, int64_t rowid, std::vector<Value> values) {
  // Taken before the move: read in the same call, the size could come from a vector already
  // emptied, as the order in which arguments are evaluated is not fixed.
  const size_t n = values.size();
  return *Row::new_table_row_in(RowID{MVTableId{table}, rowid}, record_of(std::move(values)), n);
}

// A schema-table row: (type, name, tbl_name, rootpage, sql).
inline Row schema_row(int64_t rowid, std::string type, std::string name, int64_t root) {
  return row_of(-1, rowid,
                {Value::text(type), Value::text(name), Value::text(name), Value::integer(root), Value::text("CREATE")});
}

struct CommitDb : StoreDb {
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  std::shared_ptr<ProbeStorage> probe;

  CommitDb() {
    // The wrapper must take hold of the store's current storage before the next line replaces it.
    // `probe` and the store then share one object, and the test reads the counters through
    // `probe`.
    probe = std::make_shared<ProbeStorage>(store->storage);
    store->storage = probe;
    host->the_pager = pager;
  }

  // A bare begin() leaves the host without a binding, and mv_tx_id(0) then answers nullopt.
  // Database 0 is the index that machine() passes on.
  uint64_t begin_bound() {
    const uint64_t id = begin();
    host->bind(0, id);
    return id;
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, so the
  // calling test goes on.
  void insert(uint64_t tx, Row row) {
    auto r = store->insert_to_table_or_index(tx, std::move(row), false, MVTableId{});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  void remove(uint64_t tx, int64_t table, int64_t rowid) {
    auto r = store->delete_from_table_or_index(tx, RowID{MVTableId{table}, rowid}, false, MVTableId{});
    ASSERT_TRUE(r) << r.error().to_string();
    // The first assertion covers errors; this one fails the test when the delete itself reports
    // false.
    ASSERT_TRUE(*r);
  }
  std::unique_ptr<CommitStateMachine> machine(uint64_t tx) { return commit_tx(store, tx, host, 0); }

  // Steps until done or an error; waits are stepped through.
  Result<void> run(CommitStateMachine& m, int* steps = nullptr) {
    // `n` counts calls to step(), the last one included: two unfinished results followed by a
    // finished one give 3. On an error `steps` is left untouched.
    for (int n = 1;; ++n) {
      auto r = m.step();
      if (!r) return Err(r.error());
      // Finished means done and holding true; a done result holding false is stepped again like a
      // wait.
      if (r->is_done() && r->value()) {
        if (steps) *steps = n;
        return {};
      }
    }
  }
  Result<void> commit_now(uint64_t tx) {
    auto m = machine(tx);
    return run(*m);
  }

  std::vector<uint8_t> log_bytes() const {
    const auto file = store->storage->get_logical_log_file();
    const size_t n = *file->size();
    std::vector<uint8_t> bytes;
    // An empty file returns here, before a buffer of size zero would be asked for.
    if (n == 0) return bytes;
    auto buf = std::make_shared<io::Buffer>(io::Buffer::new_temporary(n));
    (void)file->pread(0, io::Completion::new_read(buf, [&](io::ReadOutcome r) -> std::optional<CompletionError> {
      // Copies only the count of bytes the read reports, and a failed read leaves the result
      // empty. The callback writes to a local and nothing waits after pread, so this relies on a
      // file whose reads complete within the call.
      if (r) bytes.assign(r->first->data(), r->first->data() + r->second);
      return std::nullopt;
    }));
    return bytes;
  }
  // Reads the file anew on each call; an image taken before a commit does not show what that
  // commit adds.
  persistent_storage::LogImage image() const { return persistent_storage::read_log_image(log_bytes(), nullptr); }
};

}  // namespace mvcc_commit_test
