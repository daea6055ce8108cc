#pragma once
// Who holds which catalog. A database publishes one catalog under a mutex;
// each connection holds its own copy of the main database's catalog under a
// reader-writer lock, with a generation counter that moves exactly when that
// copy changes (prepared statements built under another generation are
// prepared again). Lock order: the connection's lock is never held while
// waiting for the database's, except that adoption takes the connection's
// lock exclusively while holding the database's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "quarn_core/internal_statement.h"
#include "quarn_core/schema.h"

namespace quarn_core::schema {

class PublishedSchema {
 public:
  explicit PublishedSchema(std::shared_ptr<Schema> s) : schema_(std::move(s)) {}
  std::shared_ptr<Schema> clone_schema() const;
  void replace_schema(std::shared_ptr<Schema> s);
  // Publishes `s` only when its version is newer (unsigned comparison);
  // equal or older versions are dropped.
  void update_schema_if_newer(std::shared_ptr<Schema> s);
  // The version of the published catalog; 0 before one is published.
  uint32_t published_version() const;
  // Moves (under mutex()) before every change of the published catalog,
  // in place or by another object: while it stays, the catalog is the one
  // seen at that value.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // For a holder of mutex(): the published catalog itself (the open reads
  // the schema into it without letting any connection see half of it).
  std::mutex& mutex() const { return mu_; }
  std::shared_ptr<Schema>& slot_locked(const std::unique_lock<std::mutex>& guard);

 private:
  friend class ConnectionSchema;
  mutable std::mutex mu_;
  std::shared_ptr<Schema> schema_;
  std::atomic<uint64_t> generation_{0};
};

class ConnectionSchema {
 public:
  explicit ConnectionSchema(std::shared_ptr<Schema> s) : schema_(std::move(s)) {}

  std::shared_ptr<Schema> get() const;
  // Replaces the catalog; the generation moves when it is another object.
  void install(std::shared_ptr<Schema> s);
  // Runs `change` on this connection's catalog made unique; the generation
  // moves.
  Result<void> change(const std::function<Result<void>(Schema&)>& change);
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // For a re-read, which installs into holder_for_reread() under lock().
  std::atomic<uint64_t>& generation_counter() { return generation_; }
  std::atomic<bool>& reparse_in_progress() { return reparse_; }
  std::shared_ptr<Schema>& holder_for_reread() { return schema_; }
  std::shared_mutex& lock() { return mu_; }

  // Adopts the published catalog when no transaction is open and its
  // version differs (or, with a multi-version store, when it is another
  // object of the same version). `resolve_roots` turns provisional root
  // pages into physical ones on the adopted copy (multi-version store only).
  void maybe_update_schema(const PublishedSchema& db, bool no_open_transaction, bool mvcc,
                           const std::function<void(Schema&)>& resolve_roots = {});
  // Whether this catalog is known to be the very object `db` publishes:
  // true only when neither moved since a check found them the same. False
  // says nothing; the caller then compares under the locks.
  bool known_published(const PublishedSchema& db) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Schema> schema_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> reparse_{false};
  // The last pair of generations (the database's, this catalog's) at which
  // both were the same object, kept so that the statements of a connection
  // whose catalog is current ask no lock. Written under a sequence number
  // (odd while a write is under way; a writer that finds one under way
  // leaves the pair alone), so that a reader never matches half of two
  // pairs.
  void note_published(uint64_t published, uint64_t own);
  std::atomic<uint64_t> matched_seq_{0};
  std::atomic<uint64_t> matched_published_{~uint64_t{0}};
  std::atomic<uint64_t> matched_own_{~uint64_t{0}};
};

// Reloads the connection's planner statistics from sqlite_stat1 and swaps
// them in whole. Skipped before page 1 exists, inside nested statements and
// inside a write transaction; without a sqlite_stat1 table the statistics
// stay as they are. Never fails its caller: a failed read keeps the old
// statistics. `run_io` runs the I/O back end once when a step waits.
void refresh_analyze_stats(ConnectionSchema& conn, InternalStatementSource& statements, bool db_initialized,
                           bool nested_statement, bool write_transaction, const std::function<Result<void>()>& run_io);

// The schema cookie of a database header (big-endian at bytes 40 to 43); 0
// for a database whose page 1 is still empty.
uint32_t schema_cookie_from_header(std::span<const uint8_t> header);

}  // namespace quarn_core::schema
