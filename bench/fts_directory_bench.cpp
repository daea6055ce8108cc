// A full-text index's files written and read back through the B-tree
// directory (512 KiB chunks in the database, inside one transaction) beside
// the in-memory directory and beside SQLite storing the same chunks in a
// WITHOUT ROWID table: 64 MiB of library files by default (eight segments of
// postings, term dictionary and fast fields, and a meta file), written in
// 64 KiB pieces through the library's write handles and read back in 64 KiB
// ranges through its file handles, the B-tree directory loaded afresh from
// the file first. Prints the times, the throughput and the database growth
// per byte stored.
//
//   bench_fts_directory [MiB] [rounds]
#include <fmt/format.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/index_method_db.h"
#include "quarn_core/database.h"
#include "quarn_core/index_method/fts_storage.h"
#include "quarn_core/index_method/hybrid_btree_directory.h"
#include "quarn_core/statement/prepare.h"
#include "quarn_fts/ram_directory.h"

using namespace quarn_core;
using index_method::HybridBTreeDirectory;

namespace {

// The unit of every read and write. It has to divide the chunk size evenly, because the SQLite
// reader takes each range from a single chunk.
constexpr size_t kPiece = 64 * 1024;

// A library file's name and expected content, held in memory and shared by all three stores so
// that they handle the same bytes.
struct File {
  std::string path;
  std::vector<uint8_t> bytes;
};

// Eight segments whose files keep the proportions of a real index; postings
// are most of it.
std::vector<File> file_set(size_t total) {
  // A fixed seed gives every run the same bytes, and random data leaves nothing to gain from
  // compression.
  std::mt19937_64 rng(7);
  // Fills eight bytes at a time; if n is not a multiple of 8, the last n % 8 bytes stay zero.
  auto fill = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  };
  std::vector<File> out;
  // The four shares below, 3/4 + 3/16 + 1/32 + 1/32, add up to one segment. At 64 MiB a segment is
  // 8 MiB: 6 MiB, 1.5 MiB and twice 256 KiB.
  const size_t per_segment = total / 8;
  for (int s = 1; s <= 8; ++s) {
    const std::string stem = "000000000000000" + std::to_string(s);
    out.push_back({stem + ".idx", fill(per_segment * 3 / 4)});
    out.push_back({stem + ".term", fill(per_segment * 3 / 16)});
    out.push_back({stem + ".fast", fill(per_segment / 32)});
    out.push_back({stem + ".fieldnorm", fill(per_segment / 32)});
  }
  out.push_back({"meta.json", fill(2000)});
  return out;
}

// Each file is opened, written in order and terminated before the next one starts. An empty file
// would get no write but would still be created and terminated.
void write_all(quarn_fts::Directory& dir, const std::vector<File>& files) {
  for (const File& f : files) {
    auto w = bench::must(dir.open_write(f.path));
    for (size_t at = 0; at < f.bytes.size(); at += kPiece) {
      // The last piece is cut to what remains, since subspan must not reach past the end.
      bench::must(w.write(std::span(f.bytes).subspan(at, std::min(kPiece, f.bytes.size() - at))));
    }
    bench::must(w.terminate());
  }
}

// Sums the last byte of each range, which forces every read to deliver data at almost no cost to
// the timing. sqlite_read builds the same sum, so the results can be compared across stores. The
// loop condition keeps each range at least one byte long, so indexing size() - 1 is valid.
uint64_t read_all(quarn_fts::Directory& dir, const std::vector<File>& files) {
  uint64_t sum = 0;
  for (const File& f : files) {
    auto h = bench::must(dir.open_read(f.path));
    for (uint64_t at = 0; at < h->len(); at += kPiece) {
      const auto b = bench::must(h->read_bytes(at, std::min<uint64_t>(at + kPiece, h->len())));
      sum += b.data()[b.size() - 1];
    }
  }
  return sum;
}

using Open = bench::IndexMethodDb;

// The storage's shape under a name that user SQL may create (the engine
// reserves the real one for its own statements).
const std::string kTable = "fts_chunks";

// Writes the set into a fresh file; the database's growth in bytes.
std::pair<double, int64_t> btree_write(const std::string& path, const std::vector<File>& files) {
  // The side files go too, so no log from an earlier round meets the new database. Removing a file
  // that does not exist is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  Open o(path);
  o.exec("PRAGMA journal_mode=WAL");
  // The index carries all three columns, and its tree is the one the directory is given. No SQL
  // here inserts into the table itself; the chunks go in through the directory.
  o.exec(fmt::format("CREATE TABLE {} (path TEXT NOT NULL, chunk_no INTEGER NOT NULL, bytes BLOB NOT NULL);"
                     "CREATE INDEX {} ON {} USING backing_btree (path, chunk_no, bytes);"
                     "CREATE TABLE anchor(x)",
                     kTable, index_method::fts_dir_key_index_name(kTable), kTable));
  // Measured once the schema exists, so the growth leaves out the pages the empty tables and index
  // take.
  const int64_t before = o.bytes();
  const int64_t root = o.integer(fmt::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'",
                                                   index_method::fts_dir_key_index_name(kTable)));
  const double t0 = bench::now_ms();
  o.exec("BEGIN");
  // BEGIN alone may leave the transaction deferred. This ordinary insert makes it a writing one
  // before the directory works on the pager beneath SQL.
  o.exec("INSERT INTO anchor VALUES (1)");
  auto dir = std::make_shared<HybridBTreeDirectory>(bench::must(o.conn->get_pager_from_database_index(0)), root);
  write_all(*dir, files);
  const double written = bench::now_ms();
  // The flush has to come before COMMIT, so that the files become part of the same transaction as
  // the anchor row.
  bench::must(dir->flush_into_btree());
  const double flushed = bench::now_ms();
  o.exec("COMMIT");
  // The stages go to stderr, which keeps the result table on stdout free of them.
  std::fprintf(stderr, "  write %.1f ms, flush %.1f ms, commit %.1f ms\n", written - t0, flushed - written,
               bench::now_ms() - flushed);
  const double ms = bench::now_ms() - t0;
  return {ms, o.bytes() - before};
}

// Needs the file btree_write left behind. Opening it and looking up the root page happen before
// the clock starts, as sqlite_read also opens its database untimed.
std::pair<double, uint64_t> btree_read(const std::string& path, const std::vector<File>& files) {
  Open o(path);
  const int64_t root = o.integer(fmt::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'",
                                                   index_method::fts_dir_key_index_name(kTable)));
  const double t0 = bench::now_ms();
  // The count on anchor that follows makes the transaction actually read, so loading and all the
  // range reads happen inside it.
  o.exec("BEGIN");
  (void)o.integer("SELECT count(*) FROM anchor");
  auto dir = bench::must(HybridBTreeDirectory::load_blocking(bench::must(o.conn->get_pager_from_database_index(0)), root));
  const double loaded = bench::now_ms();
  const uint64_t sum = read_all(*dir, files);
  std::fprintf(stderr, "  load %.1f ms, reads %.1f ms\n", loaded - t0, bench::now_ms() - loaded);
  o.exec("COMMIT");
  return {bench::now_ms() - t0, sum};
}

void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) bench::fail(sqlite3_errmsg(db));
}

// The same chunks in SQLite: written in one transaction, read back by range
// per 64 KiB as the lazy handles do (a chunk read once serves its ranges).
std::pair<double, int64_t> sqlite_write(const std::string& path, const std::vector<File>& files) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  // Without a rowid the rows live in the primary key's own tree, so a chunk is found by path and
  // number in one search, much like the index on the other side.
  sqlite_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE f(path TEXT NOT NULL, chunk_no INTEGER NOT NULL, bytes BLOB "
                  "NOT NULL, PRIMARY KEY (path, chunk_no)) WITHOUT ROWID");
  const int64_t before = bench::sqlite_int(db, "PRAGMA page_count") * bench::sqlite_int(db, "PRAGMA page_size");
  const double t0 = bench::now_ms();
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO f VALUES (?, ?, ?)", -1, &ins, nullptr);
  for (const File& f : files) {
    // A file takes its size divided by the chunk size, rounded up: with 512 KiB chunks, 6 MiB
    // gives 12 rows and 256 KiB gives one short row. An empty file gives none.
    for (uint64_t k = 0; k * index_method::kChunkSize < f.bytes.size(); ++k) {
      const size_t at = k * index_method::kChunkSize;
      sqlite3_bind_text(ins, 1, f.path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, static_cast<int64_t>(k));
      // The blob is bound without a copy, which holds because files outlives every step.
      sqlite3_bind_blob(ins, 3, f.bytes.data() + at, static_cast<int>(std::min<size_t>(index_method::kChunkSize, f.bytes.size() - at)),
                        SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) bench::fail(sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  sqlite_exec(db, "COMMIT");
  // The clock stops before the size queries and the close, so the checkpoint done on closing is
  // not counted.
  const double ms = bench::now_ms() - t0;
  const int64_t after = bench::sqlite_int(db, "PRAGMA page_count") * bench::sqlite_int(db, "PRAGMA page_size");
  sqlite3_close(db);
  return {ms, after - before};
}

std::pair<double, uint64_t> sqlite_read(const std::string& path, const std::vector<File>& files) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) bench::fail("sqlite3_open");
  const double t0 = bench::now_ms();
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT bytes FROM f WHERE path = ? AND chunk_no = ?", -1, &sel, nullptr);
  uint64_t sum = 0;
  for (const File& f : files) {
    std::vector<uint8_t> chunk;
    // No chunk has number -1, so the first range of each file always fetches, even when the
    // previous file also ended on chunk 0.
    int64_t have = -1;
    for (size_t at = 0; at < f.bytes.size(); at += kPiece) {
      const auto k = static_cast<int64_t>(at / index_method::kChunkSize);
      if (k != have) {
        sqlite3_bind_text(sel, 1, f.path.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(sel, 2, k);
        if (sqlite3_step(sel) != SQLITE_ROW) bench::fail("missing chunk");
        // The blob pointer is valid only until the statement is stepped or reset, so the bytes are
        // copied out before the reset.
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(sel, 0));
        chunk.assign(p, p + sqlite3_column_bytes(sel, 0));
        sqlite3_reset(sel);
        have = k;
      }
      // Both ends are relative to the chunk. With 512 KiB chunks, the range at 576 KiB lies in
      // chunk 1 and runs from 64 KiB to 128 KiB there.
      const size_t end = std::min(at + kPiece, f.bytes.size()) - k * index_method::kChunkSize;
      std::vector<uint8_t> piece(chunk.begin() + static_cast<std::ptrdiff_t>(at - k * index_method::kChunkSize),
                                 chunk.begin() + static_cast<std::ptrdiff_t>(end));
      if (!piece.empty()) sum += piece.back();
    }
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  return {bench::now_ms() - t0, sum};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto files = file_set(mib << 20);
  uint64_t total = 0;
  for (const File& f : files) total += f.bytes.size();
  // The process id keeps runs at the same time out of each other's files.
  const std::string dir = "/tmp/quarn_bench_fts_dir_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string ours = dir + "/ours.db", theirs = dir + "/theirs.db";

  // The starting values are larger than any real time, so the first round always replaces them.
  double ram_w = 1e300, ram_r = 1e300, bt_w = 1e300, bt_r = 1e300, sq_w = 1e300, sq_r = 1e300;
  int64_t bt_growth = 0, sq_growth = 0;
  uint64_t want = 0;
  for (int r = 0; r < rounds; ++r) {
    quarn_fts::RamDirectory ram;
    double t0 = bench::now_ms();
    write_all(ram, files);
    ram_w = std::min(ram_w, bench::now_ms() - t0);
    t0 = bench::now_ms();
    // The in-memory sum is the reference that both databases must match in this round.
    want = read_all(ram, files);
    ram_r = std::min(ram_r, bench::now_ms() - t0);

    auto [w, g] = btree_write(ours, files);
    bt_w = std::min(bt_w, w);
    // Growth is not a minimum like the times: the last round's value stands, as each round writes
    // the same bytes into a fresh file.
    bt_growth = g;
    auto [rd, sum] = btree_read(ours, files);
    if (sum != want) bench::fail("the B-tree directory read back other bytes");
    bt_r = std::min(bt_r, rd);

    auto [sw, sg] = sqlite_write(theirs, files);
    sq_w = std::min(sq_w, sw);
    sq_growth = sg;
    auto [sr, ssum] = sqlite_read(theirs, files);
    if (ssum != want) bench::fail("sqlite read back other bytes");
    sq_r = std::min(sq_r, sr);
  }
  // Peak memory each side adds, in a child process of its own.
  const long bt_w_kib = bench::peak_kib_of([&] { (void)btree_write(ours, files); });
  // Reads the file that the child measured just before has written, so each write run must come
  // before its read run, and the directory may be removed only after all four.
  const long bt_r_kib = bench::peak_kib_of([&] { (void)btree_read(ours, files); });
  const long sq_w_kib = bench::peak_kib_of([&] { (void)sqlite_write(theirs, files); });
  const long sq_r_kib = bench::peak_kib_of([&] { (void)sqlite_read(theirs, files); });
  std::filesystem::remove_all(dir);
  const double mb = static_cast<double>(total) / (1 << 20);
  std::printf("%zu files, %.1f MiB, best of %d\n", files.size(), mb, rounds);
  std::printf("%-28s %10s %10s %10s %12s\n", "", "ms", "MiB/s", "peak KiB", "growth/byte");
  // A negative growth leaves the last column out. Throughput is MiB over seconds: 64 MiB in 200 ms
  // prints 320.0.
  auto line = [&](const char* what, double ms, long kib, int64_t growth) {
    std::printf("%-28s %10.1f %10.1f %10ld", what, ms, mb / (ms / 1000), kib);
    // 1.0 would mean no overhead; 1.02 means the database grew by 2% more than the bytes stored.
    if (growth >= 0) std::printf(" %12.4f", static_cast<double>(growth) / static_cast<double>(total));
    std::printf("\n");
  };
  // No child process is run for the in-memory directory, so its peak column shows -1.
  line("in-memory write", ram_w, -1, -1);
  line("in-memory read", ram_r, -1, -1);
  line("B-tree directory write", bt_w, bt_w_kib, bt_growth);
  line("B-tree directory read", bt_r, bt_r_kib, -1);
  line("SQLite chunk table write", sq_w, sq_w_kib, sq_growth);
  line("SQLite chunk table read", sq_r, sq_r_kib, -1);
  return 0;
}
