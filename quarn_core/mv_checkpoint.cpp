#include "quarn_core/mv_checkpoint.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <vector>

#include "quarn_core/btree_table.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/index.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/log.h"
#include "quarn_core/mv_bootstrap.h"
#include "quarn_core/mv_snapshot_schema.h"
#include "quarn_core/mvcc/database/checkpoint_collect.h"
#include "quarn_core/mvcc/database/checkpoint_row.h"
#include "quarn_core/mvcc/database/commit.h"
#include "quarn_core/mvcc/database/store.h"
#include "quarn_core/schema.h"
#include "quarn_core/seek.h"
#include "quarn_core/sequence.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/wal.h"

namespace quarn_core {

namespace {

using mvcc::CheckpointStep;
using mvcc::database::CheckpointCollection;
using mvcc::database::DeleteRowStateMachine;
using mvcc::database::IndexMap;
using mvcc::database::IndexWrite;
using IndexEntry = mvcc::database::IndexMap::Entry;
using IndexRowsMap = skiplist::SkipMap<mvcc::database::MVTableId, IndexMap>;
using IndexRowsEntry = IndexRowsMap::Entry;
using RowsEntry = mvcc::database::RowsMap::Entry;
using mvcc::database::kAllOnes;
using mvcc::database::kCheckpointBatch;
using mvcc::database::MvStore;
using mvcc::database::MVTableId;
using mvcc::database::PackedTs;
using mvcc::database::RecordBytes;
using mvcc::database::RootEntry;
using mvcc::database::RootMapOp;
using mvcc::database::RowID;
using mvcc::database::RowKey;
using mvcc::database::RowVersion;
using mvcc::database::SharedRecord;
using mvcc::database::SpecialWrite;
using mvcc::database::TableRowKey;
using mvcc::database::TableWrite;
using mvcc::database::TxTimestampOrID;
using mvcc::database::WriteRowStateMachine;
using storage::CheckpointMode;

// A resumable call inside a step: its error, or its wait as the step's.
#define QTRY_IO_STEP(expr)                                                           \
  ({                                                                                 \
    auto _qtry_step = (expr);                                                        \
    if (!_qtry_step) return Err(std::move(_qtry_step).error());                      \
    if (_qtry_step->is_io()) return CheckpointStep::io(std::move(_qtry_step->completions().single)); \
  })

std::atomic<CheckpointPointHook> g_point_hook{nullptr};

void reached(CheckpointPoint point) {
  if (auto hook = g_point_hook.load(std::memory_order_acquire)) hook(point);
}

bool is_in_memory_path(std::string_view path) {
  return path.empty() || path.starts_with(":memory:") || path.starts_with("file::memory:");
}

enum class State : uint8_t {
  Begin,
  AcquireLock,
  BuildSnapshotSchema,
  CollectTableRows,
  CollectIndexRows,
  StageMetadata,
  NextTableRow,
  StepTableWrite,
  StepTableDelete,
  NextIndexRow,
  StepIndexWrite,
  StepIndexDelete,
  CompactSequences,
  CommitPagerTxn,
  RunWalCheckpoint,
  TruncateLogicalLog,
  FsyncLogicalLog,
  FinishWal,
  GcTableRows,
  GcIndexRows,
  Complete,
  Finished,
};

// The header fields a store transaction may change (the cookie is the
// catalog's); the rest of page 1 (page count, free list, an auto-vacuum
// file's largest root page) belongs to the pager transaction that carries
// the copy, and overwriting them with the store's older copy would corrupt
// the file.
void apply_header(mvcc::HeaderBytes from, storage::DatabaseHeader h, uint32_t cookie) {
  const storage::DatabaseHeader f{std::span<uint8_t>(from)};
  h.set_schema_cookie(cookie);
  h.set_schema_format(f.schema_format());
  h.set_default_page_cache_size(f.default_page_cache_size());
  h.set_text_encoding(f.text_encoding());
  h.set_user_version(f.user_version());
  h.set_incremental_vacuum_enabled(f.incremental_vacuum_enabled());
  h.set_application_id(f.application_id());
}

class MvCheckpoint final : public mvcc::CheckpointStateMachine {
 public:
  MvCheckpoint(std::shared_ptr<MvStore> store, std::shared_ptr<storage::Pager> pager, std::shared_ptr<Connection> conn,
               bool update_connection_state, storage::SyncMode sync, size_t db, CheckpointMode mode)
      : store_(std::move(store)),
        pager_(std::move(pager)),
        conn_(std::move(conn)),
        update_conn_(update_connection_state),
        sync_(sync),
        db_(db),
        mode_(mode) {}

  ~MvCheckpoint() override {
    cursors_.clear();
    // A machine dropped midway (its caller gave up) must not keep the store
    // locked or its pager transaction open.
    if (state_ != State::Finished && (lock_held_ || owns_in_progress_ || write_started_ || read_started_))
      (void)release(TolveError::internal("checkpoint abandoned"));
  }

  Result<CheckpointStep> step() override {
    auto r = step_inner();
    if (!r) {
      QDEBUG("Error in checkpoint state machine: {}", r.error().to_string());
      auto cleaned = cleanup_after_external_io_error(r.error());
      if (!cleaned) return Err(std::move(cleaned).error());
      return r;
    }
    if (r->kind == CheckpointStep::Kind::Done) {
      state_ = State::Finished;
      QTRY_VOID(store_->storage->on_checkpoint_end(Result<void>()));
    }
    return r;
  }

  bool is_finalized() const override { return state_ == State::Finished; }

  Result<void> cleanup_after_external_io_error(const TolveError& error) override { return release(error); }

 private:
  // ---- clean-up

  Result<void> release(const TolveError& error) {
    Result<void> told = store_->storage->on_checkpoint_end(Result<void>(Err(error)));
    collection_.rootmap_ops.clear();
    collection_.staged_roots.clear();
    row_target_.reset();
    cursors_.clear();
    write_.reset();
    delete_.reset();
    drop_gc_walks();
    if (write_started_) {
      (void)pager_->rollback_tx(*conn_);
      if (pager_->wal() && pager_->wal()->holds_read_lock()) pager_->end_read_tx();
    } else if (read_started_) {
      pager_->end_read_tx();
    }
    if ((write_started_ || read_started_) && update_conn_) conn_->set_tx_state(TransactionState::none());
    write_started_ = read_started_ = false;
    pager_->clear_checkpoint_state();
    if (pager_->wal()) pager_->wal()->abort_checkpoint();
    if (lock_held_) {
      lock_held_ = false;
      (void)store_->blocking_checkpoint_lock->unlock();
    }
    if (owns_in_progress_) {
      owns_in_progress_ = false;
      store_->checkpoint_in_progress.store(false, std::memory_order_release);
    }
    state_ = State::Finished;
    return told;
  }

  // ---- helpers

  Result<void> take_lock() {
    if (lock_held_) return {};
    if (!store_->blocking_checkpoint_lock->try_exclusive()) return Err(TolveError::busy());
    lock_held_ = true;
    return {};
  }

  std::shared_ptr<schema::Schema> schema() const { return conn_->clone_shared_schema(db_); }

  void take_snapshot() {
    snapshot_ts_ = store_->checkpoint_snapshot_ts();
    durable_at_start_ = store_->durable_txid_max.load(std::memory_order_acquire);
    new_durable_ = durable_at_start_;
    collection_ = CheckpointCollection(durable_at_start_, snapshot_ts_);
  }

  // The catalog this run works from (compaction's sequences, the metadata
  // table).
  Result<void> use_schema(std::shared_ptr<schema::Schema> s) {
    schema_ = std::move(s);
    if (!schema_) return Err(TolveError::internal("checkpoint of a database without a catalog"));
    meta_id_.reset();
    const auto meta = schema_->get_btree_table(kMvccMetaTable);
    if (meta) {
      if (auto id = store_->try_get_table_id_from_root_page_at(meta->root_page, kAllOnes)) {
        meta_id_ = *id;
        meta_columns_ = meta->columns.size();
      }
    }
    const auto& database = conn_->database();
    stage_meta_ = meta != nullptr && !(db_ == Connection::kMainDb && (!database || is_in_memory_path(database->path)));
    return {};
  }

  // The blocking lock, which Passive runs never take.
  Result<void> take_lock_unless_passive() {
    if (mode_.kind == CheckpointMode::Kind::Passive) return {};
    return take_lock();
  }

  std::optional<uint64_t> resolve_root(MVTableId id) const {
    if (auto it = collection_.staged_roots.find(id.value); it != collection_.staged_roots.end()) return it->second;
    return store_->current_root_page(id);
  }

  Result<storage::BTreeCursor*> cursor_for(uint64_t root, const mvcc::database::RowKey& row_key) {
    auto it = cursors_.find(root);
    if (it != cursors_.end()) return it->second.get();
    std::unique_ptr<storage::BTreeCursor> c;
    if (const auto* key = std::get_if<mvcc::database::SharedIndexKey>(&row_key)) {
      c = QTRY(storage::BTreeCursor::new_index(pager_, static_cast<int64_t>(root), (*key)->metadata_ptr()));
    } else {
      c = QTRY(storage::BTreeCursor::new_(pager_, static_cast<int64_t>(root)));
    }
    auto* raw = c.get();
    cursors_.emplace(root, std::move(c));
    return raw;
  }

  static CheckpointStep yield() { return CheckpointStep::io(io::Completion::new_yield()); }

  // ---- the states

  Result<CheckpointStep> step_inner() {
    for (;;) {
      switch (state_) {
        case State::Begin:
          if (store_->experimental_mvcc_passive_checkpoint) {
            bool idle = false;
            if (!store_->checkpoint_in_progress.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
              // The way back to WAL closed the store and needs its own run
              // to hold every commit: another one's running is no success.
              if (store_->closed_to_new_transactions.load(std::memory_order_acquire)) return Err(TolveError::busy());
              state_ = State::Finished;
              return CheckpointStep::done(storage::CheckpointResult{});
            }
            owns_in_progress_ = true;
            // Transactions go on beside this run: the blocking lock waits
            // for the commit (Truncate) or is never taken (Passive).
            take_snapshot();
            state_ = State::BuildSnapshotSchema;
            continue;
          }
          state_ = State::AcquireLock;
          continue;
        case State::AcquireLock:
          QDEBUG("Acquiring blocking checkpoint lock");
          QTRY_VOID(take_lock());
          take_snapshot();
          QTRY_VOID(use_schema(schema()));
          state_ = State::CollectTableRows;
          continue;
        case State::BuildSnapshotSchema: {
          // Other connections may have changed the catalog since the
          // snapshot; the one the snapshot saw is rebuilt from the file.
          bool began = false;
          if (pager_->wal() && !pager_->wal()->holds_read_lock()) {
            QTRY_VOID(pager_->begin_read_tx());
            began = true;
          }
          auto built = build_snapshot_schema(*store_, pager_, *conn_, snapshot_ts_);
          if (began) pager_->end_read_tx();
          QTRY_VOID(use_schema(QTRY(std::move(built))));
          state_ = State::CollectTableRows;
          continue;
        }
        // Each batch the collection gathers is written before the next is
        // gathered: what the run holds at once is a batch, not the change.
        case State::CollectTableRows: {
          const bool done = QTRY(collection_.collect_table_rows(*store_));
          tables_collected_ = done;
          if (!collection_.write_set.empty()) {
            QTRY_VOID(begin_pager_txn());
            state_ = State::NextTableRow;
            continue;
          }
          // A batch with nothing to write still ends a long loop's stretch.
          if (!done) return yield();
          state_ = State::CollectIndexRows;
          continue;
        }
        case State::CollectIndexRows: {
          const bool done = QTRY(collection_.collect_index_rows(*store_));
          indexes_collected_ = done;
          if (!collection_.index_write_set.empty()) {
            QTRY_VOID(begin_pager_txn());
            state_ = State::NextIndexRow;
            continue;
          }
          if (!done) return yield();
          state_ = State::StageMetadata;
          continue;
        }
        case State::StageMetadata:
          new_durable_ = std::max(durable_at_start_, snapshot_ts_);
          QTRY_VOID(stage_metadata_row());
          metadata_staged_ = true;
          if (!collection_.write_set.empty()) {
            QTRY_VOID(begin_pager_txn());
            state_ = State::NextTableRow;
            continue;
          }
          if (!write_started_) {
            // Nothing to write: no pager transaction.
            QTRY_VOID(store_->storage->on_checkpoint_start());
            state_ = State::RunWalCheckpoint;
            continue;
          }
          state_ = State::CompactSequences;
          continue;
        case State::NextTableRow:
          QTRY_VOID(next_table_row());
          continue;
        case State::StepTableWrite:
        case State::StepIndexWrite: {
          if (!write_) return Err(TolveError::internal("write_row_state_machine not initialized"));
          QTRY_IO_STEP(write_->step());
          write_.reset();
          const bool table = state_ == State::StepTableWrite;
          requires_seek_ = table ? next_requires_seek_after_insert(pos_) : true;
          ++pos_;
          state_ = table ? State::NextTableRow : State::NextIndexRow;
          continue;
        }
        case State::StepTableDelete:
        case State::StepIndexDelete: {
          if (!delete_) return Err(TolveError::internal("delete_row_state_machine not initialized"));
          QTRY_IO_STEP(delete_->step());
          delete_.reset();
          requires_seek_ = true;
          ++pos_;
          state_ = state_ == State::StepTableDelete ? State::NextTableRow : State::NextIndexRow;
          continue;
        }
        case State::NextIndexRow:
          QTRY_VOID(next_index_row());
          continue;
        case State::CompactSequences:
          QTRY_VOID(compact_sequences());
          state_ = State::CommitPagerTxn;
          continue;
        case State::CommitPagerTxn:
          QTRY_IO_STEP(commit_pager_txn());
          continue;
        case State::RunWalCheckpoint: {
          if (!QTRY(gc_before_copy())) return yield();
          QDEBUG("Performing TRUNCATE checkpoint on WAL");
          QTRY_VOID(take_lock_unless_passive());
          if (!pager_->wal()) {
            wal_result_ = storage::CheckpointResult{};
          } else {
            // Truncate and Passive: the copy, the database file's sync
            // (unless synchronous is off) and, for Truncate, the emptied WAL.
            if (pager_->wal()->holds_read_lock()) pager_->end_read_tx();
            const CheckpointMode wal_mode = wal_fallback_ ? CheckpointMode::passive() : mode_;
            auto r = pager_->checkpoint(wal_mode, sync_, true);
            if (!r) {
              const auto kind = r.error().kind();
              if (kind != TolveError::Kind::Busy && kind != TolveError::Kind::BusySnapshot) return Err(std::move(r).error());
              // A reader holds the WAL. What this run committed and
              // published stands (the WAL holds it durably, and the logical
              // log may go): the copy into the file waits for a later
              // checkpoint, as a WAL checkpoint beside a reader reports in
              // its row rather than as a failure. Truncate first copies
              // what the readers allow.
              pager_->clear_checkpoint_state();
              pager_->wal()->abort_checkpoint();
              if (!wal_fallback_ && mode_.kind != CheckpointMode::Kind::Passive) {
                wal_fallback_ = true;
                continue;
              }
              storage::CheckpointResult held;
              held.wal_max_frame = pager_->wal()->get_max_frame_in_wal();
              held.wal_total_backfilled = pager_->wal()->backfill_frame();
              wal_result_ = std::move(held);
            } else {
              if (r->is_io()) return CheckpointStep::io(std::move(r->completions().single));
              wal_result_ = std::move(*r).value();
              wal_result_->maybe_guard.reset();
            }
          }
          reached(CheckpointPoint::WalCheckpointed);
          state_ = State::TruncateLogicalLog;
          continue;
        }
        case State::TruncateLogicalLog: {
          QDEBUG("Truncating logical log file");
          // Beside transactions (the passive-capable configuration), a
          // commit newer than the snapshot may sit in the log already: it
          // must stay there, since the B-trees do not hold it.
          const bool beside = mode_.kind == CheckpointMode::Kind::Passive || store_->experimental_mvcc_passive_checkpoint;
          const uint64_t bound = beside ? new_durable_ : ~uint64_t{0};
          pending_ = QTRY(store_->storage->truncate(bound));
          state_ = State::FsyncLogicalLog;
          if (!pending_->finished()) return CheckpointStep::io(*pending_);
          continue;
        }
        case State::FsyncLogicalLog: {
          QTRY_VOID(check(*pending_));
          pending_.reset();
          reached(CheckpointPoint::LogTruncated);
          state_ = State::FinishWal;
          if (sync_ == storage::SyncMode::Off) {
            QDEBUG("Skipping fsync of logical log file (synchronous=off)");
            continue;
          }
          QDEBUG("Fsyncing logical log file");
          pending_ = QTRY(store_->storage->sync(pager_->get_sync_type()));
          if (!pending_->finished()) return CheckpointStep::io(*pending_);
          continue;
        }
        case State::FinishWal:
          if (pending_) {
            QTRY_VOID(check(*pending_));
            pending_.reset();
          }
          reached(CheckpointPoint::LogSynced);
          QTRY_VOID(finish_wal());
          pos_ = 0;
          state_ = State::GcTableRows;
          continue;
        case State::GcTableRows:
          if (!QTRY(gc_table_rows())) return yield();
          pos_ = 0;
          state_ = State::GcIndexRows;
          continue;
        case State::GcIndexRows:
          if (!QTRY(gc_index_rows())) return yield();
          state_ = State::Complete;
          continue;
        case State::Complete: {
          if (lock_held_) {
            QDEBUG("Releasing blocking checkpoint lock");
            QTRY_VOID(store_->drop_unused_row_versions_inner(true));
            lock_held_ = false;
            QTRY_VOID(store_->blocking_checkpoint_lock->unlock());
          } else {
            QTRY_VOID(store_->drop_unused_row_versions_inner(false));
          }
          if (owns_in_progress_) {
            owns_in_progress_ = false;
            store_->checkpoint_in_progress.store(false, std::memory_order_release);
          }
          if (!wal_result_) return Err(TolveError::internal("checkpoint_result not set"));
          storage::CheckpointResult out = std::move(*wal_result_);
          wal_result_.reset();
          return CheckpointStep::done(std::move(out));
        }
        case State::Finished: return Err(TolveError::internal("checkpoint stepped after it finished"));
      }
    }
  }

  static Result<void> check(const io::Completion& c) {
    if (c.finished() && !c.succeeded())
      return Err(TolveError::completion(c.get_error().value_or(CompletionError::io_error(0, "log"))));
    return {};
  }

  // ---- collection's end

  Result<void> stage_metadata_row() {
    if (!stage_meta_ || durable_at_start_ >= new_durable_) return {};
    if (!meta_id_)
      return Err(TolveError::corrupt(fmt::format("Missing required internal metadata table {}", kMvccMetaTable)));
    if (new_durable_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Err(TolveError::corrupt(fmt::format("MVCC checkpoint timestamp does not fit i64: {}", new_durable_)));
    const std::array<ValueRef, 2> values{ValueRef::text(kPersistentTxTsMax),
                                         ValueRef::integer(static_cast<int64_t>(new_durable_))};
    auto bytes = QTRY(record::serialize(values));
    collection_.write_set.push_back({TableRowKey{*meta_id_, 1}, QTRY(RecordBytes::copy_of(bytes))});
    return {};
  }

  // ---- the write loops

  // The pager write transaction that carries the copy, begun before the
  // first batch with something to write.
  Result<void> begin_pager_txn() {
    pos_ = 0;
    requires_seek_ = true;
    if (write_started_) return {};
    QTRY_VOID(store_->storage->on_checkpoint_start());
    QDEBUG("Beginning pager transaction");
    if (!read_started_) {
      if (pager_->wal() && !pager_->wal()->holds_read_lock()) {
        QTRY_VOID(pager_->begin_read_tx());
        read_started_ = true;
      }
    }
    QTRY(io::block_on(*pager_->io(), [&] { return pager_->maybe_allocate_page1(); }));
    QTRY_VOID(pager_->begin_write_tx());
    write_started_ = true;
    if (update_conn_) conn_->set_tx_state(TransactionState::write(false));
    return {};
  }

  bool next_requires_seek_after_insert(size_t i) const {
    const auto& ws = collection_.write_set;
    if (i + 1 >= ws.size()) return true;
    const TableWrite& a = ws[i];
    const TableWrite& b = ws[i + 1];
    if (a.id.table_id != b.id.table_id || a.has_special() || b.has_special()) return true;
    if (a.id.rowid == std::numeric_limits<int64_t>::max()) return true;
    return b.id.rowid != a.id.rowid + 1;
  }

  Result<uint64_t> create_btree(uint8_t flag) {
    const uint32_t root = QTRY(io::block_on(*pager_->io(), [&] { return pager_->btree_create({flag}); }));
    // Creating a B-tree may move pages (auto-vacuum keeps root pages in
    // front): the cached cursors start afresh.
    cursors_.clear();
    return root;
  }

  Result<void> apply_special(const TableWrite& e) {
    const SpecialWrite& s = collection_.specials[e.special];
    if (s.creates()) {
      const uint64_t root = QTRY(create_btree(s.is_index() ? storage::CreateBTreeFlags::kIndex
                                                           : storage::CreateBTreeFlags::kTable));
      collection_.staged_roots[s.id.value] = root;
      collection_.rootmap_ops.push_back({RootMapOp::Kind::Alloc, s.id, root});
      created_.push_back(s.id);
      return {};
    }
    const auto current = store_->current_root_page(s.id);
    if (!current || *current != s.root_page)
      return Err(TolveError::internal(fmt::format("checkpoint drop of {} with root page {} the store does not bind",
                                                  s.id.value, s.root_page)));
    cursors_.erase(s.root_page);
    std::unique_ptr<storage::BTreeCursor> c;
    if (s.is_index()) {
      std::shared_ptr<const IndexInfo> info = index_info_for(s.id);
      c = info ? QTRY(storage::BTreeCursor::new_index(pager_, static_cast<int64_t>(s.root_page), info))
               : QTRY(storage::BTreeCursor::new_(pager_, static_cast<int64_t>(s.root_page)));
    } else {
      c = QTRY(storage::BTreeCursor::new_(pager_, static_cast<int64_t>(s.root_page)));
    }
    QTRY(io::block_on(*pager_->io(), [&] { return c->btree_destroy(); }));
    c.reset();
    cursors_.clear();
    (s.is_index() ? collection_.destroyed_indexes : collection_.destroyed_tables).insert(s.id);
    destroyed_roots_.push_back(static_cast<int64_t>(s.root_page));
    const auto end = e.schema_version != TableWrite::kNone ? collection_.schema_versions[e.schema_version].end.get()
                                                           : std::optional<TxTimestampOrID>();
    if (end && end->kind == TxTimestampOrID::Kind::Timestamp && end->value > 0) {
      collection_.rootmap_ops.push_back({RootMapOp::Kind::Retire, s.id, end->value});
    } else {
      collection_.rootmap_ops.push_back({RootMapOp::Kind::Remove, s.id, 0});
    }
    return {};
  }

  // The key description of a dropped index, from the schema before the drop
  // (any description serves: destroying a tree reads no keys).
  std::shared_ptr<const IndexInfo> index_info_for(MVTableId) const { return nullptr; }

  bool created_here(MVTableId id) const {
    return std::find(created_.begin(), created_.end(), id) != created_.end();
  }

  Result<void> next_table_row() {
    auto& ws = collection_.write_set;
    if (pos_ >= ws.size()) {
      ws.clear();
      row_target_.reset();
      pos_ = 0;
      requires_seek_ = true;
      state_ = !tables_collected_ ? State::CollectTableRows
               : !metadata_staged_ ? State::CollectIndexRows
                                   : State::CompactSequences;
      return {};
    }
    TableWrite& e = ws[pos_];
    const MVTableId table = e.id.table_id;
    QTRACE("checkpointing row {}", RowID(e.id).debug());
    if (e.has_special()) {
      // A creation or destruction changes roots and cursors.
      row_target_.reset();
      QTRY_VOID(apply_special(e));
    }
    const bool is_delete = e.is_delete;
    auto skip = [&]() -> Result<void> {
      ++pos_;
      requires_seek_ = true;
      return {};
    };
    if (collection_.destroyed_tables.contains(table)) return skip();
    if (is_delete && table != mvcc::database::kSchemaTableId && !collection_.table_exists_for_snapshot(*store_, table))
      return skip();
    // Rows of one table follow each other: its root and cursor are looked
    // up once for the run.
    if (!row_target_ || row_target_->table != table) {
      const auto root = resolve_root(table);
      if (!root)
        return Err(TolveError::internal(fmt::format("checkpoint row of table {} without a root page", table.value)));
      row_target_ = RowTarget{table, QTRY(cursor_for(*root, RowKey(e.id.rowid)))};
    }
    if (e.has_special() && collection_.specials[e.special].creates()) QTRY_VOID(rewrite_schema_row(e));
    storage::BTreeCursor* cursor = row_target_->cursor;
    if (is_delete) {
      if (created_here(table)) return skip();
      delete_.emplace(RowKey(e.id.rowid), *cursor);
      state_ = State::StepTableDelete;
    } else {
      write_.emplace(RowKey(e.id.rowid), e.data, *cursor, requires_seek_, !next_requires_seek_after_insert(pos_));
      state_ = State::StepTableWrite;
    }
    return {};
  }

  // The sqlite_schema row of an object this checkpoint gave a B-tree: its
  // rootpage column becomes the real root page, in the B-tree and, once
  // published, in the store.
  Result<void> rewrite_schema_row(TableWrite& e) {
    const SpecialWrite& s = collection_.specials[e.special];
    if (e.schema_version == TableWrite::kNone || !e.data)
      return Err(TolveError::internal("checkpoint creation without its sqlite_schema row"));
    const auto root = collection_.staged_roots.at(s.id.value);
    std::vector<ValueRef> values;
    QTRY_VOID(record::values_into(*e.data, values));
    if (values.size() < 4) return Err(TolveError::corrupt("sqlite_schema row with fewer than 4 columns"));
    values[3] = ValueRef::integer(static_cast<int64_t>(root));
    auto bytes = QTRY(record::serialize(values));
    e.data = QTRY(RecordBytes::copy_of(bytes));
    RowVersion& version = collection_.schema_versions[e.schema_version];
    version.row.set_data(e.data);
    staged_schema_rows_[s.sqlite_schema_rowid] = {s.id, version};
    return {};
  }

  Result<void> next_index_row() {
    auto& ws = collection_.index_write_set;
    if (pos_ >= ws.size()) {
      ws.clear();
      pos_ = 0;
      state_ = indexes_collected_ ? State::StageMetadata : State::CollectIndexRows;
      return {};
    }
    const IndexWrite& e = ws[pos_];
    auto skip = [&]() -> Result<void> {
      ++pos_;
      return {};
    };
    if (collection_.destroyed_indexes.contains(e.index_id)) return skip();
    if (e.is_delete && !collection_.table_exists_for_snapshot(*store_, e.index_id)) return skip();
    const auto root = resolve_root(e.index_id);
    if (!root) return skip();  // an index the snapshot's schema no longer has
    const mvcc::database::RowKey key{e.key};
    storage::BTreeCursor* cursor = QTRY(cursor_for(*root, key));
    if (e.is_delete) {
      if (created_here(e.index_id)) return skip();
      delete_.emplace(key, *cursor);
      state_ = State::StepIndexDelete;
    } else {
      write_.emplace(key, nullptr, *cursor, true, false);
      state_ = State::StepIndexWrite;
    }
    return {};
  }

  // ---- sequence compaction

  // A sequence's backing table keeps one row per value drawn in the mode;
  // only the watermark (the greatest value of an ascending sequence, the
  // least of a descending one) is needed. Cycling sequences go back below
  // their watermark and keep their own rows. Truncate deletes the others
  // from the B-tree in this transaction; Passive leaves the B-tree alone
  // and hides them from later transactions at publication.
  Result<void> compact_sequences() {
    compacted_.clear();
    for (const auto& [name, seq] : schema_->sequences) {
      if (!seq || seq->cycle) continue;
      const auto table = schema_->get_btree_table(
          schema::Schema::normalize_table_lookup_name(std::string(schema::kSequenceTablePrefix) + name));
      if (!table) continue;
      std::optional<MVTableId> id;
      if (table->root_page < 0) {
        id = MVTableId{table->root_page};
      } else {
        id = store_->try_get_table_id_from_root_page_at(table->root_page, kAllOnes);
      }
      if (!id || collection_.destroyed_tables.contains(*id)) continue;
      const auto root = resolve_root(*id);
      if (!root) continue;  // made in the mode and given no B-tree yet
      QTRY_VOID(compact_one(*root, *id, table->columns.size(), seq->increment >= 0));
    }
    return {};
  }

  Result<void> compact_one(uint64_t root, MVTableId id, size_t columns, bool ascending) {
    cursors_.erase(root);
    auto c = QTRY(storage::BTreeCursor::new_(pager_, static_cast<int64_t>(root)));
    auto& io = *pager_->io();
    QTRY(io::block_on(io, [&] { return ascending ? c->last() : c->rewind(); }));
    if (!c->has_record()) return {};
    const auto keep = QTRY(io::block_on(io, [&] { return c->rowid(); }));
    if (!keep) return {};
    std::vector<int64_t> gone;
    QTRY(io::block_on(io, [&] { return c->rewind(); }));
    while (c->has_record()) {
      const auto r = QTRY(io::block_on(io, [&] { return c->rowid(); }));
      if (r && *r != *keep) gone.push_back(*r);
      QTRY(io::block_on(io, [&] { return c->next(); }));
    }
    if (mode_.kind != CheckpointMode::Kind::Passive) {
      for (int64_t r : gone) {
        const SeekResult found = QTRY(io::block_on(io, [&] { return c->seek(SeekKey::table_rowid(r), SeekOp::ge(true)); }));
        if (found != SeekResult::Found) return Err(TolveError::corrupt(fmt::format("MVCC delete: rowid {} not found", r)));
        QTRY(io::block_on(io, [&] { return c->delete_entry(); }));
      }
    }
    for (int64_t r : gone) compacted_.push_back({RowID{id, r}, columns});
    return {};
  }

  // The store's side of the compaction, once the deletions are committed
  // (a failed checkpoint leaves the store as it was). Only what was
  // committed at or before the snapshot goes: a transaction still running
  // beside the checkpoint keeps its versions of those rows.
  Result<void> publish_compaction() {
    auto rows = std::move(compacted_);
    compacted_.clear();
    for (const auto& [id, columns] : rows) {
      if (mode_.kind == CheckpointMode::Kind::Passive) {
        QTRY_VOID(tombstone(id, columns));
        continue;
      }
      auto e = store_->rows.get(id);
      if (!e) continue;
      mvcc::database::VersionChain& chain = *e->value();
      std::unique_lock lock(chain.lock);
      size_t removed = 0;
      mvcc::database::VersionList kept;
      kept.reserve(chain.versions.size());
      for (RowVersion& v : chain.versions) {
        const auto begin = QTRY(mvcc::database::committed_ts(*store_, v.begin));
        const auto end = QTRY(mvcc::database::committed_ts(*store_, v.end));
        const bool settled = begin ? *begin <= snapshot_ts_ : (v.begin.is_none() && end && *end <= snapshot_ts_);
        if (settled) {
          ++removed;
        } else {
          kept.push_back(std::move(v));
        }
      }
      chain.versions = std::move(kept);
      size_t live = store_->live_version_count_approx.load(std::memory_order_relaxed);
      while (!store_->live_version_count_approx.compare_exchange_weak(live, live - std::min(live, removed))) {
      }
    }
    return {};
  }

  // Passive: the row stays in the B-tree; a version ended at the
  // publication hides it from every later snapshot.
  Result<void> tombstone(const RowID& id, size_t columns) {
    // Into the chain the map holds (a chain emptied and removed meanwhile
    // would hide nothing).
    auto held = QTRY(store_->lock_chain_for_insert(id.table_id, id.row_id));
    const mvcc::database::SharedVersionChain& chain = held.chain;
    const PackedTs at = QTRY(PackedTs::pack(TxTimestampOrID::timestamp(publish_ts_)));
    for (RowVersion& v : chain->versions) {
      const auto b = v.begin.get();
      if (b && b->kind == TxTimestampOrID::Kind::Timestamp && v.end.is_none()) {
        v.end = at;
        return {};
      }
    }
    for (const RowVersion& v : chain->versions) {
      if (!v.end.is_none()) return {};
    }
    RowVersion t;
    t.id = store_->version_id_counter.fetch_add(1, std::memory_order_acq_rel);
    t.row = QTRY(mvcc::database::Row::new_table_row_in(id, std::span<const uint8_t>{}, columns));
    t.end = at;
    t.set_btree_resident(true);
    return store_->insert_version_raw(chain->versions, std::move(t));
  }

  // ---- the commit and the publication

  io::IOStep<io::Unit> commit_pager_txn() {
    QTRY_VOID(take_lock_unless_passive());
    if (!committed_) {
      if (!header_staged_) {
        std::optional<mvcc::HeaderBytes> global;
        std::shared_ptr<schema::Schema> cur;
        bool uncommitted = false;
        {
          // The header, the catalog that names its cookie and the mark of
          // the last commit that published one, as one commit left them.
          // A commit between its publication and its commit point may still
          // fail and put them back: page 1 takes the ones from before it.
          // One that gets through keeps its fields in the committed header
          // when this run publishes (its mark moved on since), and its log
          // record stays for a reopen.
          std::shared_lock lock(store_->global_header->lock);
          auto& gh = *store_->global_header;
          uncommitted = gh.before_uncommitted.has_value();
          global = uncommitted ? gh.before_uncommitted : gh.header;
          staged_header_ts_ =
              uncommitted ? gh.before_uncommitted_ts : store_->last_global_header_ts.load(std::memory_order_acquire);
          cur = schema();
        }
        if (!global) return Err(TolveError::internal("global_header not initialized during checkpoint"));
        const uint32_t cookie = uncommitted ? mvcc::database::schema_cookie(*global)
                                : cur       ? cur->schema_version
                                            : schema_->schema_version;
        storage::HeaderRefMut page1 = QTRY(io::block_on(*pager_->io(), [&] { return pager_->header_mut(); }));
        apply_header(*global, page1.borrow_mut(), cookie);
        pager_->set_cached_schema_cookie(cookie);
        std::copy_n(page1.page()->read_bytes().begin(), storage::kDatabaseHeaderSize, staged_header_.begin());
        header_staged_ = true;
      }
      QDEBUG("Committing pager transaction");
      QTRY_IO(pager_->commit_tx(*conn_, update_conn_));
      committed_ = true;
      reached(CheckpointPoint::PagerCommitted);
      write_started_ = read_started_ = false;
      if (pager_->wal() && pager_->wal()->holds_read_lock()) pager_->end_read_tx();
      if (update_conn_) conn_->set_tx_state(TransactionState::none());
      cursors_.clear();
    }
    if (mode_.kind == CheckpointMode::Kind::Passive) {
      // Transactions go on beside a passive checkpoint: the publication
      // takes its place in the clock's order, and no transaction takes a
      // timestamp until the new roots and tombstones are in.
      bool idle = false;
      if (!store_->checkpoint_publish_in_progress.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        if (update_conn_) return Err(TolveError::busy());
        QDEBUG("passive checkpoint publish contended; yielding for retry");
        return io::IOResult<io::Unit>::io(io::Completion::new_yield());
      }
      auto r = store_->clock.locked([&](uint64_t& counter) {
        publish_ts_ = counter++;
        return publish();
      });
      store_->checkpoint_publish_in_progress.store(false, std::memory_order_release);
      QTRY_VOID(r);
    } else {
      QTRY_VOID(publish());
    }
    state_ = State::RunWalCheckpoint;
    return io::io_done();
  }

  Result<void> publish() {
    QTRY_VOID(publish_compaction());
    auto& map = store_->table_id_to_rootpage;
    auto ops = std::move(collection_.rootmap_ops);
    collection_.rootmap_ops.clear();
    for (const RootMapOp& op : ops) {
      if (op.kind == RootMapOp::Kind::Remove) {
        (void)map.remove(op.id);
        std::unique_lock lock(store_->table_id_to_last_rowid_lock);
        store_->table_id_to_last_rowid.erase(op.id.value);
      } else if (op.kind == RootMapOp::Kind::Retire) {
        if (auto e = map.get(op.id)) {
          RootEntry r = e->value();
          r.valid_until = op.value;
          if (!map.insert(op.id, r)) return Err(TolveError(TolveError::Kind::OutOfMemory));
        }
      }
    }
    const storage::WalPos pos =
        pager_->wal() ? pager_->wal()->connection_wal_pos() : storage::WalPos{~uint32_t{0}, kAllOnes};
    // Readers from this position on find the copied rows in the B-trees
    // (without a log, every reader at once: the floor the run sets below).
    placed_at_ = pager_->wal() ? mvcc::database::WalPos{pos.checkpoint_seq, pos.max_frame}
                               : mvcc::database::WalPos{~uint32_t{0}, 0};
    for (const RootMapOp& op : ops) {
      if (op.kind != RootMapOp::Kind::Alloc) continue;
      // The object keeps its id: transactions, cursors and schema copies
      // that name it go on finding its versions, now over its B-tree. The
      // log names it by -root (the commit's record), as the next open does.
      if (!map.insert(op.id, RootEntry{op.value, snapshot_ts_, kAllOnes, kAllOnes, ~uint32_t{0}}))
        return Err(TolveError(TolveError::Kind::OutOfMemory));
      std::vector<std::pair<MVTableId, RootEntry>> retire;
      auto it = map.iter();
      while (auto e = it.next()) {
        const RootEntry& r = e->value();
        if (e->key() != op.id && r.root_page == op.value && r.valid_until == kAllOnes) retire.emplace_back(e->key(), r);
      }
      for (auto& [other, r] : retire) {
        r.valid_until = snapshot_ts_;
        if (!map.insert(other, r)) return Err(TolveError(TolveError::Kind::OutOfMemory));
      }
      const int64_t floor = std::min(-static_cast<int64_t>(op.value), op.id.value);
      int64_t cur = store_->next_table_id.load();
      while (cur >= floor && !store_->next_table_id.compare_exchange_weak(cur, floor - 1)) {
      }
    }
    collection_.staged_roots.clear();
    for (MVTableId id : created_) {
      if (auto e = map.get(id)) {
        RootEntry r = e->value();
        r.checkpoint_seq = pos.checkpoint_seq;
        r.frame = pos.max_frame;
        if (!map.insert(id, r)) return Err(TolveError(TolveError::Kind::OutOfMemory));
      }
    }
    store_->durable_txid_max.store(new_durable_, std::memory_order_release);
    if (!header_staged_) return Err(TolveError::internal("checkpoint header was not staged before pager commit"));
    header_staged_ = false;
    {
      // Commits go on beside a passive run: one that published its header
      // since the staging (a schema change, a user_version) keeps its
      // fields, and page 1's own (size, free list) still go out. The staged
      // copy over it would give new transactions the schema cookie from
      // before that commit, and PRAGMA user_version the old value.
      std::unique_lock lock(store_->global_header->lock);
      auto& global = store_->global_header->header;
      if (global && store_->last_global_header_ts.load(std::memory_order_acquire) != staged_header_ts_) {
        const mvcc::HeaderBytes newer = *global;
        global = staged_header_;
        mvcc::database::put_transaction_fields(global, newer);
      } else {
        global = staged_header_;
      }
    }
    const bool roots_moved = !created_.empty() || !destroyed_roots_.empty();
    for (auto& [rowid, staged] : staged_schema_rows_) {
      auto chain = store_->rows.get(RowID{mvcc::database::kSchemaTableId, rowid});
      if (!chain) continue;
      std::unique_lock lock(chain->value()->lock);
      auto& versions = chain->value()->versions;
      auto same = std::find_if(versions.begin(), versions.end(),
                               [&](const RowVersion& v) { return v.id == staged.second.id; });
      if (same != versions.end()) {
        same->row.set_data(staged.second.row.data());
      } else {
        QTRY_VOID(store_->insert_version_raw(versions, staged.second));
      }
    }
    staged_schema_rows_.clear();
    if (roots_moved) QTRY_VOID(publish_schema_roots());
    created_.clear();
    destroyed_roots_.clear();
    return {};
  }

  // Tables and indexes of the catalog that still carry their store id as
  // root page get the page this checkpoint gave them; trees of dropped
  // objects this checkpoint destroyed leave the catalog's list of trees
  // still allocated (their pages are free now, and a later tree may take
  // them).
  Result<void> publish_schema_roots() {
    auto current = conn_->clone_shared_schema(db_);
    if (!current) return {};
    auto copy = current->try_clone();
    if (!copy) return Err(TolveError(TolveError::Kind::OutOfMemory));
    auto fresh = std::make_shared<schema::Schema>(std::move(*copy));
    for (int64_t root : destroyed_roots_) fresh->dropped_root_pages.erase(root);
    auto bound = [&](int64_t root) -> std::optional<int64_t> {
      if (root >= 0) return std::nullopt;
      const auto r = store_->current_root_page(MVTableId{root});
      if (!r) return std::nullopt;
      return static_cast<int64_t>(*r);
    };
    for (auto& [name, t] : fresh->tables) {
      const auto* b = t.btree();
      if (!b || !*b) continue;
      const auto r = bound((*b)->root_page);
      if (!r) continue;
      auto moved = std::make_shared<schema::BTreeTable>(**b);
      fresh->table_names_by_root_page.erase(moved->root_page);
      moved->root_page = *r;
      fresh->table_names_by_root_page[*r] = name;
      t = schema::Table(moved);
    }
    for (auto& [table, list] : fresh->indexes) {
      for (auto& idx : list) {
        const auto r = bound(idx->root_page);
        if (!r) continue;
        auto moved = std::make_shared<schema::Index>(*idx);
        fresh->table_names_by_root_page.erase(moved->root_page);
        moved->root_page = *r;
        idx = moved;
      }
    }
    if (db_ == Connection::kMainDb) {
      conn_->database()->publish_schema(fresh);
      conn_->set_schema(fresh);
    } else {
      conn_->install_schema(db_, fresh);
      conn_->publish_database_schema(db_);
    }
    conn_->schema_change_counter.fetch_add(1, std::memory_order_acq_rel);
    store_->schema_generation.fetch_add(1, std::memory_order_acq_rel);
    return {};
  }

  // ---- after the copy

  Result<void> finish_wal() {
    store_->durable_txid_max.store(new_durable_, std::memory_order_release);
    {
      std::unique_lock lock(store_->backfill_floor->lock);
      if (pager_->wal()) {
        store_->backfill_floor->pos = {pager_->wal()->connection_wal_pos().checkpoint_seq,
                                       pager_->wal()->backfill_frame()};
      } else {
        store_->backfill_floor->pos = {~uint32_t{0}, 0};
      }
    }
    if (!committed_) {
      // Nothing was written: what the snapshot settled is in the B-trees
      // from an earlier run or never needed them (a row born and deleted
      // since). An earlier run's write is within this run's view of the
      // log, not always within what was copied back into the file: a
      // reader whose view predates it must keep the version.
      mvcc::database::WalPos at{0, 1};
      if (pager_->wal()) {
        const storage::WalPos p = pager_->wal()->connection_wal_pos();
        at = std::max(at, mvcc::database::WalPos{p.checkpoint_seq, p.max_frame});
      }
      std::shared_lock lock(store_->backfill_floor->lock);
      placed_at_ = std::max(store_->backfill_floor->pos, at);
    }
    lwm_ = QTRY(store_->compute_lwm());
    std::vector<MVTableId> gone;
    auto it = store_->table_id_to_rootpage.iter();
    while (auto e = it.next()) {
      if (e->value().valid_until != kAllOnes && e->value().valid_until <= lwm_) gone.push_back(e->key());
    }
    for (MVTableId id : gone) {
      (void)store_->table_id_to_rootpage.remove(id);
      std::unique_lock lock(store_->table_id_to_last_rowid_lock);
      store_->table_id_to_last_rowid.erase(id.value);
    }
    floor_ = QTRY(store_->compute_reader_floor());
    return {};
  }

  // Holding every writer off, a run that committed has its rows in the
  // B-trees (through the WAL) and no snapshot older than its own: the
  // versions it settled go before the copy into the database file, which
  // otherwise found the store still full beside its own buffers and the
  // frame index, the peak of every writer's run. A tree this run made is
  // placed at its commit, which the floor before the copy may not have
  // passed (the backfill floor still holds the last run's place): its
  // chains wait for the pass after the copy, whose floor is current. Each
  // call does a batch, true once both maps are done.
  Result<bool> gc_before_copy() {
    if (gc_before_copy_done_ || !lock_held_ || !committed_ || store_->experimental_mvcc_passive_checkpoint) return true;
    if (!gc_before_copy_started_) {
      gc_before_copy_started_ = true;
      lwm_ = QTRY(store_->compute_lwm());
      const mvcc::database::WalPos own{placed_at_.checkpoint_seq, placed_at_.frame == 0 ? 0 : placed_at_.frame - 1};
      floor_ = std::min(QTRY(store_->compute_reader_floor()), own);
    }
    if (!gc_before_copy_tables_done_) {
      if (!QTRY(gc_table_rows())) return false;
      gc_before_copy_tables_done_ = true;
    }
    if (!QTRY(gc_index_rows())) return false;
    gc_before_copy_done_ = true;
    return true;
  }

  // An emptied chain leaves its map under its own lock, so that a writer
  // beside the checkpoint never puts a version into a chain no map holds.
  // Beside transactions the chain's settled versions first learn where the
  // B-trees hold them: the passive rule frees nothing without that.
  template <class Entry>
  Result<void> gc_chain(const Entry& entry, MVTableId table) {
    mvcc::database::VersionChain& chain = *entry.value();
    std::unique_lock lock(chain.lock);
    const bool passive = store_->experimental_mvcc_passive_checkpoint;
    if (passive && placed_at_ != mvcc::database::WalPos{})
      QTRY_VOID(mvcc::database::place_settled_versions(*store_, chain.versions, snapshot_ts_, placed_at_));
    const size_t removed = mvcc::database::gc_version_chain(chain, table, lwm_, new_durable_, passive, floor_);
    size_t live = store_->live_version_count_approx.load(std::memory_order_relaxed);
    while (!store_->live_version_count_approx.compare_exchange_weak(live, live - std::min(live, removed))) {
    }
    if (chain.versions.empty()) (void)entry.remove();
    return {};
  }

  // Every chain of the store, in key order: the write sets are gone batch by
  // batch, and what the snapshot settled lies in every chain the run saw
  // (a version settled by it is in the B-trees now, written by this run or
  // an earlier one). The next chain is taken while the one before it is
  // still linked: a step from a chain this walk took out of the map would
  // search from the top, a step from a linked one follows one link. The
  // trees a reader's view does not reach yet keep their chains, as in the
  // store's own collection.
  Result<bool> gc_table_rows() {
    if (!gc_rows_) {
      gc_rows_.emplace(store_->rows.iter());
      gc_row_ = gc_rows_->next();
      // A pass before the copy judged its tables against an older floor.
      gc_table_.reset();
    }
    for (size_t n = 0; n < kCheckpointBatch && gc_row_; ++n) {
      const RowsEntry here = std::move(*gc_row_);
      gc_row_ = gc_rows_->next();
      const MVTableId table = here.key().table_id;
      if (gc_table_ != table) {
        gc_table_ = table;
        gc_table_deferred_ = store_->gc_deferred(table, floor_);
      }
      if (!gc_table_deferred_) QTRY_VOID(gc_chain(here, table));
    }
    if (gc_row_) return false;
    gc_rows_.reset();
    return true;
  }

  Result<bool> gc_index_rows() {
    if (!gc_indexes_) gc_indexes_.emplace(store_->index_rows.iter());
    for (size_t n = 0;;) {
      if (!gc_keys_) {
        gc_index_ = gc_indexes_->next();
        if (!gc_index_) {
          gc_indexes_.reset();
          return true;
        }
        if (store_->gc_deferred(gc_index_->key(), floor_)) continue;
        gc_keys_.emplace(gc_index_->value().iter());
        gc_key_ = gc_keys_->next();
      }
      while (gc_key_) {
        if (n++ == kCheckpointBatch) return false;
        const IndexEntry here = std::move(*gc_key_);
        gc_key_ = gc_keys_->next();
        QTRY_VOID(gc_chain(here, gc_index_->key()));
      }
      gc_keys_.reset();
    }
  }

  void drop_gc_walks() {
    gc_key_.reset();
    gc_keys_.reset();
    gc_index_.reset();
    gc_indexes_.reset();
    gc_row_.reset();
    gc_rows_.reset();
  }

  std::shared_ptr<MvStore> store_;
  std::shared_ptr<storage::Pager> pager_;
  std::shared_ptr<Connection> conn_;
  bool update_conn_;
  storage::SyncMode sync_;
  size_t db_;
  CheckpointMode mode_;

  State state_ = State::Begin;
  bool lock_held_ = false;
  bool owns_in_progress_ = false;
  bool read_started_ = false;
  bool write_started_ = false;
  bool committed_ = false;
  bool gc_before_copy_started_ = false;
  bool gc_before_copy_tables_done_ = false;
  bool gc_before_copy_done_ = false;
  bool header_staged_ = false;
  bool wal_fallback_ = false;  // the WAL step copies passively: a reader kept Truncate from emptying it
  mvcc::HeaderBytes staged_header_{};
  // The store's last_global_header_ts when the header was staged.
  uint64_t staged_header_ts_ = 0;
  uint64_t snapshot_ts_ = 0;
  uint64_t durable_at_start_ = 0;
  uint64_t new_durable_ = 0;
  uint64_t lwm_ = kAllOnes;
  mvcc::database::WalPos floor_;
  // Where the B-trees hold what this run copied; none until it knows.
  mvcc::database::WalPos placed_at_;
  std::shared_ptr<schema::Schema> schema_;
  std::optional<MVTableId> meta_id_;
  size_t meta_columns_ = 2;
  bool stage_meta_ = false;
  CheckpointCollection collection_{0, 0};
  bool tables_collected_ = false;
  bool indexes_collected_ = false;
  bool metadata_staged_ = false;
  size_t pos_ = 0;
  bool requires_seek_ = true;
  std::optional<WriteRowStateMachine> write_;
  std::optional<DeleteRowStateMachine> delete_;
  std::map<uint64_t, std::unique_ptr<storage::BTreeCursor>> cursors_;
  // The table the last table row went to, and its cursor in cursors_.
  struct RowTarget {
    MVTableId table;
    storage::BTreeCursor* cursor;
  };
  std::optional<RowTarget> row_target_;
  std::vector<MVTableId> created_;
  std::vector<int64_t> destroyed_roots_;
  std::map<int64_t, std::pair<MVTableId, RowVersion>> staged_schema_rows_;
  std::optional<io::Completion> pending_;
  std::optional<storage::CheckpointResult> wal_result_;
  struct Compacted {
    RowID id;
    size_t columns;
  };
  std::vector<Compacted> compacted_;
  uint64_t publish_ts_ = 0;
  // The garbage collection's walks (each inner walk after the index whose
  // keys it walks, so that it goes first).
  std::optional<mvcc::database::RowsMap::Iter> gc_rows_;
  std::optional<RowsEntry> gc_row_;
  std::optional<MVTableId> gc_table_;  // the table of the last chain walked
  bool gc_table_deferred_ = false;
  std::optional<IndexRowsMap::Iter> gc_indexes_;
  std::optional<IndexRowsEntry> gc_index_;
  std::optional<IndexMap::Iter> gc_keys_;
  std::optional<IndexEntry> gc_key_;
};

}  // namespace

CheckpointPointHook set_checkpoint_point_hook(CheckpointPointHook hook) { return g_point_hook.exchange(hook); }

Result<std::unique_ptr<mvcc::CheckpointStateMachine>> new_mv_checkpoint(
    const std::shared_ptr<MvStore>& store, const std::shared_ptr<storage::Pager>& pager,
    const std::shared_ptr<Connection>& conn, bool update_connection_state, storage::SyncMode sync, size_t db,
    CheckpointMode mode) {
  if (!store || !pager || !conn) return Err(TolveError::internal("checkpoint without a store, pager or connection"));
  CheckpointMode normal = mode;
  switch (mode.kind) {
    case CheckpointMode::Kind::Full:
    case CheckpointMode::Kind::Restart:
      normal = CheckpointMode::truncate();
      break;
    case CheckpointMode::Kind::Truncate: break;
    case CheckpointMode::Kind::Passive:
      if (!store->experimental_mvcc_passive_checkpoint)
        return Err(TolveError::internal("passive checkpoint mode requires experimental_mvcc_passive_checkpoint"));
      break;
  }
  return std::unique_ptr<mvcc::CheckpointStateMachine>(
      std::make_unique<MvCheckpoint>(store, pager, conn, update_connection_state, sync, db, normal));
}

}  // namespace quarn_core
