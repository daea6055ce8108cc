/*
 * Keeps the database's catalog and each connection's catalog behind shared pointers, so a swap
 * leaves earlier readers on the object they already hold. Both sides pair the pointer with a lock
 * and an atomic generation that tells others the catalog may have changed. maybe_update_schema
 * first compares generations without a lock; only if that fails does it take the database's mutex,
 * compare the catalogs and perhaps adopt the published one. A connection's own edits go through
 * change(), which copies a shared catalog first; refresh_analyze_stats uses that path to put in
 * statistics it has gathered apart.
 */
#include "quarn_core/coding.h"
#include "quarn_core/invariant.h"
#include "quarn_core/schema_holders.h"

#include <spdlog/spdlog.h>

namespace quarn_core::schema {

std::shared_ptr<Schema> PublishedSchema::clone_schema() const {
  std::lock_guard lock(mu_);
  return schema_;
}

void PublishedSchema::replace_schema(std::shared_ptr<Schema> s) {
  // Declared before the lock, so it is destroyed after the mutex is released: freeing a whole
  // catalog then holds up no other connection.
  std::shared_ptr<Schema> old;
  std::lock_guard lock(mu_);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  old = std::exchange(schema_, std::move(s));
}

void PublishedSchema::update_schema_if_newer(std::shared_ptr<Schema> s) {
  std::shared_ptr<Schema> dropped;
  std::lock_guard lock(mu_);
  // A first catalog is taken whatever its version. Past this branch `s` must not be null, because
  // its version is read.
  if (!schema_) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    schema_ = std::move(s);
    return;
  }
  const uint32_t published = schema_->schema_version, given = s->schema_version;
  if (published < given) {
    spdlog::debug("DB schema is outdated: {} < {}", published, given);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    dropped = std::exchange(schema_, std::move(s));
  } else {
    spdlog::debug("DB schema is up to date: {} >= {}", published, given);
    dropped = std::move(s);
  }
}

uint32_t PublishedSchema::published_version() const {
  std::lock_guard lock(mu_);
  return schema_ ? schema_->schema_version : 0;
}

std::shared_ptr<Schema>& PublishedSchema::slot_locked(const std::unique_lock<std::mutex>& guard) {
  // A caller that does not hold the lock would race every connection; the
  // callers are this file's, each with the lock in hand.
  if (guard.mutex() != &mu_ || !guard.owns_lock()) invariant_broken("the published schema's slot taken without its lock");
  // The holder may change the catalog through the slot, in place too.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return schema_;
}

void ConnectionSchema::install(std::shared_ptr<Schema> s) {
  std::shared_ptr<Schema> old;
  bool moved = false;
  {
    std::unique_lock lock(mu_);
    moved = s != schema_;
    old = std::exchange(schema_, std::move(s));
  }
  if (moved) generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<Schema> ConnectionSchema::get() const {
  std::shared_lock lock(mu_);
  return schema_;
}

Result<void> ConnectionSchema::change(const std::function<Result<void>(Schema&)>& change) {
  std::unique_lock lock(mu_);
  // Readers that called get() keep their snapshot, because a shared catalog is copied here. The
  // callback runs under the exclusive lock, so it must not call get(), install() or change() on
  // this connection.
  Schema* s = Schema::try_make_mut(schema_);
  if (!s) return Err(TolveError(TolveError::Kind::OutOfMemory));
  auto r = change(*s);
  // Moves even when the callback failed, since it may have changed part of the catalog before its
  // error.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return r;
}

bool ConnectionSchema::known_published(const PublishedSchema& db) const {
  const uint64_t seq = matched_seq_.load(std::memory_order_acquire);
  if (seq & 1) return false;
  const uint64_t published = matched_published_.load(std::memory_order_relaxed);
  const uint64_t own = matched_own_.load(std::memory_order_relaxed);
  // Keeps the two relaxed loads ahead of the second look at the sequence number, which is what
  // exposes a pair that was rewritten in between.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (matched_seq_.load(std::memory_order_relaxed) != seq) return false;
  return published == db.generation() && own == generation();
}

void ConnectionSchema::note_published(uint64_t published, uint64_t own) {
  uint64_t seq = matched_seq_.load(std::memory_order_relaxed);
  // The number goes from 4 to 5 while the pair is written and to 6 afterwards. Giving up when
  // another writer is active costs only a later comparison under the locks.
  if ((seq & 1) || !matched_seq_.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire)) return;
  std::atomic_thread_fence(std::memory_order_release);
  matched_published_.store(published, std::memory_order_relaxed);
  matched_own_.store(own, std::memory_order_relaxed);
  matched_seq_.store(seq + 2, std::memory_order_release);
}

void ConnectionSchema::maybe_update_schema(const PublishedSchema& db, bool no_open_transaction, bool mvcc,
                                           const std::function<void(Schema&)>& resolve_roots) {
  if (!no_open_transaction || reparse_.load(std::memory_order_acquire)) return;
  // The same object as when last compared: nothing to adopt.
  if (known_published(db)) return;
  // Read before the catalog: a change between the two moves it past the
  // value noted, so the note errs only towards comparing again.
  const uint64_t own = generation();
  std::shared_ptr<Schema> mine = get();
  std::lock_guard db_lock(db.mu_);
  const std::shared_ptr<Schema>& published = db.schema_;
  if (!published) return;
  // Versions are compared for difference, not order, so an older published catalog is adopted too.
  // With both at version 5 but in separate objects, only the multi-version case adopts.
  bool adopt = !mine || mine->schema_version != published->schema_version || (mvcc && mine != published);
  if (!adopt) {
    if (mine == published) note_published(db.generation_.load(std::memory_order_relaxed), own);
    return;
  }
  std::shared_ptr<Schema> next = published;
  if (mvcc && resolve_roots) {
    // The database still holds the published catalog: this makes a copy.
    if (Schema* s = Schema::try_make_mut(next)) resolve_roots(*s);
  }
  {
    std::unique_lock lock(mu_);
    schema_ = std::move(next);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void refresh_analyze_stats(ConnectionSchema& conn, InternalStatementSource& statements, bool db_initialized,
                           bool nested_statement, bool write_transaction, const std::function<Result<void>()>& run_io) {
  if (!db_initialized || nested_statement || write_transaction) return;
  std::shared_ptr<Schema> schema = conn.get();
  auto it = schema->tables.find("sqlite_stat1");
  if (it == schema->tables.end() || !it->second.btree()) return;
  stats::AnalyzeStats fresh;
  // Rows collect in `fresh`, so an error halfway through leaves the connection's statistics
  // untouched.
  auto read = [&]() -> Result<void> {
    auto stmt = QTRY(statements.prepare_internal("SELECT tbl, idx, stat FROM sqlite_stat1"));
    for (;;) {
      InternalStep s = QTRY(stmt->step());
      switch (s.kind) {
        case InternalStep::Kind::Row: QTRY_VOID(stats::load_sqlite_stat1_row(stmt->row(), *schema, fresh)); break;
        case InternalStep::Kind::Done: return {};
        case InternalStep::Kind::Io:
          if (run_io) QTRY_VOID(run_io());
          break;
        case InternalStep::Kind::Interrupt: return Err(TolveError(TolveError::Kind::Interrupt));
        case InternalStep::Kind::Busy: return Err(TolveError::busy());
      }
    }
  };
  if (auto r = read(); !r) {
    spdlog::warn("Failed to refresh analyze stats: {}", r.error().to_string());
    return;
  }
  // `schema` still refers to the catalog read above, so change() edits a copy unless the
  // connection has moved on meanwhile.
  auto swapped = conn.change([&](Schema& s) -> Result<void> {
    s.analyze_stats = std::move(fresh);
    return {};
  });
  if (!swapped) spdlog::warn("Failed to refresh analyze stats: {}", swapped.error().to_string());
}

uint32_t schema_cookie_from_header(std::span<const uint8_t> header) {
  if (header.size() < 44) return 0;
  return read_be32(header.data() + 40);
}

}  // namespace quarn_core::schema
