// Commit throughput of the logical log against sqlite3 (its C library).
// Here: N commits of one small row each appended as N frames through the
// durable storage, with an fsync after each and without, in plaintext and
// sealed with AES-256-GCM. There: the same N rows inserted one transaction
// each into a WAL-mode database with synchronous FULL and OFF (automatic
// checkpoints off, as the log has none within the run). One run, same
// directory.
//
//   bench_logical_log [commits] [dir] [only]   (default 100,000 commits, /tmp)
//
// `only` runs just the configurations whose name contains it (profiling).
//
// Prints per configuration: milliseconds, commits per second and the bytes
// the files hold at the end (log; database and WAL for sqlite3).
//
// Reading back: the streaming reader over each log just written (frames,
// megabytes per second), beside sqlite3 reading the same rows back from its
// database (one full scan).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/mvcc/persistent_storage/log_operation.h"
#include "quarn_core/mvcc/persistent_storage/storage.h"
#include "quarn_core/mvcc/persistent_storage/streaming_reader.h"
#include "quarn_core/value.h"
#include "bench/bench_support.h"

using namespace quarn_core;
using namespace quarn_core::mvcc::persistent_storage;
namespace fs = std::filesystem;

namespace {

using bench::fail;
using bench::must;
using bench::now_ms;

std::string row_text(uint64_t i) { return "row-" + std::to_string(i) + "-payload"; }

const char* g_only = nullptr;
bool wanted(const std::string& name) { return !g_only || name.find(g_only) != std::string::npos; }

void report(const char* name, uint64_t n, double ms, uint64_t bytes) {
  std::printf("%-34s %10.1f ms  %10.0f commits/s  %12llu bytes\n", name, ms, n / (ms / 1000.0),
              static_cast<unsigned long long>(bytes));
}

void read_log(const fs::path& path, uint64_t n, const std::shared_ptr<const storage::EncryptionContext>& enc,
              const std::string& name) {
  auto io = io::UnixIO::new_();
  auto file = must(io->open_file(path.string(), io::OpenFlags::ReadOnly(), false));
  const double t0 = now_ms();
  auto reader = must(StreamingLogicalLogReader::create(file, enc));
  for (;;) {
    auto h = must(reader->try_read_header_nonblock());
    if (h.is_io()) {
      must(io->wait_for_completion(h.completions().single));
      continue;
    }
    if (h.value() != HeaderReadResult::Valid) fail("log header");
    break;
  }
  uint64_t frames = 0;
  for (;;) {
    auto f = must(reader->next_frame());
    if (f.is_io()) {
      must(io->wait_for_completion(f.completions().single));
      continue;
    }
    if (!f.value()) break;
    ++frames;
  }
  const double ms = now_ms() - t0;
  if (frames != n || reader->last_valid_offset() != fs::file_size(path)) fail("read back fewer frames");
  const double mb = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  std::printf("%-34s %10.1f ms  %10.0f frames/s  %10.1f MB/s\n", ("read " + name).c_str(), ms, n / (ms / 1000.0),
              mb / (ms / 1000.0));
}

void run_log(const fs::path& dir, uint64_t n, bool sync, bool sealed) {
  const std::string name = std::string("log ") + (sealed ? "aes256gcm" : "plaintext") + (sync ? ", fsync each" : ", no sync");
  if (!wanted(name)) return;
  const fs::path path = dir / "bench.db-log";
  fs::remove(path);
  auto io = io::UnixIO::new_();
  auto file = must(io->open_file(path.string(), io::OpenFlags::Create(), false));
  std::shared_ptr<const storage::EncryptionContext> enc;
  if (sealed)
    enc = std::make_shared<const storage::EncryptionContext>(must(storage::EncryptionContext::create(
        storage::CipherMode::Aes256Gcm, must(storage::EncryptionKey::from_bytes(std::vector<uint8_t>(32, 7))), 4096)));
  Storage st(file, io, enc);
  const double t0 = now_ms();
  for (uint64_t i = 1; i <= n; ++i) {
    const std::vector<Value> row = {Value::null(), Value::integer(static_cast<int64_t>(i * 7)),
                                    Value::text(row_text(i))};
    const auto rec = must(record::serialize(row));
    LogRecord r;
    must(append_upsert_table_row_op(r.buf, -2, false, static_cast<int64_t>(i), rec));
    r.op_count = 1;
    r.tx_timestamp = i;
    auto [c, bytes] = must(st.log_tx(std::move(r)));
    must(io->wait_for_completion(c));
    if (sync) must(io->wait_for_completion(must(st.sync(io::FileSyncType::Fsync))));
    must(st.advance_logical_log_offset_after_success(bytes));
  }
  const double ms = now_ms() - t0;
  report(name.c_str(), n, ms, fs::file_size(path));
  if (!sync) read_log(path, n, enc, name);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(err ? err : sql);
}

void run_sqlite(const fs::path& dir, uint64_t n, bool full) {
  const char* name = full ? "sqlite3 WAL, synchronous FULL" : "sqlite3 WAL, synchronous OFF";
  if (!wanted(name)) return;
  const fs::path path = dir / "bench-sqlite.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
  exec(db, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  exec(db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3)", -1, &ins, nullptr) != SQLITE_OK) fail("prepare");
  const double t0 = now_ms();
  for (uint64_t i = 1; i <= n; ++i) {
    const std::string text = row_text(i);
    sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(i * 7));
    sqlite3_bind_text(ins, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  const double ms = now_ms() - t0;
  const uint64_t bytes = fs::file_size(path) + fs::file_size(path.string() + "-wal");
  sqlite3_finalize(ins);
  if (!full) {
    // The same rows read back: one scan over every column.
    sqlite3_stmt* scan = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, a, b FROM t", -1, &scan, nullptr) != SQLITE_OK) fail("prepare scan");
    const double r0 = now_ms();
    uint64_t rows = 0, len = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      ++rows;
      len += static_cast<uint64_t>(sqlite3_column_bytes(scan, 2));
    }
    const double rms = now_ms() - r0;
    sqlite3_finalize(scan);
    if (rows != n || len == 0) fail("sqlite3 scan");
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("%-34s %10.1f ms  %10.0f rows/s    %10.1f MB/s\n", "read sqlite3 rows (scan)", rms, n / (rms / 1000.0),
                mb / (rms / 1000.0));
  }
  sqlite3_close(db);
  report(name, n, ms, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const fs::path dir = argc > 2 ? argv[2] : "/tmp";
  if (argc > 3) g_only = argv[3];
  run_log(dir, n, false, false);
  run_log(dir, n, false, true);
  run_sqlite(dir, n, false);
  run_log(dir, n, true, false);
  run_log(dir, n, true, true);
  run_sqlite(dir, n, true);
  return 0;
}
