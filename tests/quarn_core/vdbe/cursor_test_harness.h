#pragma once
// Hand-built programs over database files that sqlite3 made: the file
// opened through the pager, a connection that knows its pager, table and
// index descriptions for the program's cursor table, and rows printed the
// way sqlite3's quote() prints them, to compare with sqlite3's own answer.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/quarn_core/storage/pager_test_harness.h"
#include "vdbe_test_harness.h"

namespace quarn_test {

namespace fs = std::filesystem;

// An I/O back end that passes everything on, except that its random numbers
// are the one given (to make rowid probing predictable).
class FixedRandomIO final : public io::IO {
 public:
  FixedRandomIO(std::shared_ptr<io::IO> inner, int64_t random) : inner_(std::move(inner)), random_(random) {}
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    return inner_->open_file(path, flags, direct);
  }
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return inner_->supports_shared_wal_coordination(); }
  io::MonotonicInstant current_time_monotonic() const override { return inner_->current_time_monotonic(); }
  io::WallClockInstant current_time_wall_clock() const override { return inner_->current_time_wall_clock(); }
  Result<void> step() override { return inner_->step(); }
  Result<void> wait_for_completion(io::Completion c) override { return inner_->wait_for_completion(std::move(c)); }
  std::shared_ptr<io::MemoryIO> get_memory_io() override { return inner_->get_memory_io(); }
  int64_t generate_random_number() override { return random_; }

 private:
  std::shared_ptr<io::IO> inner_;
  int64_t random_;
};

// A file made by sqlite3 (in WAL mode) with `sql`, opened here.
struct SqliteFile {
  pager_test::TempDir dir;
  fs::path path;
  std::unique_ptr<pager_test::Db> db;
  std::shared_ptr<Connection> conn = std::make_shared<Connection>();
  std::map<std::string, uint32_t> roots;

  explicit SqliteFile(const std::string& sql, std::shared_ptr<io::IO> backend = nullptr, size_t cache_pages = 2000)
      : path(dir / "t.db") {
    const std::string out = pager_test::sqlite(path, "PRAGMA journal_mode=WAL;\n" + sql);
    EXPECT_EQ(out, "wal");
    // Asked now: sqlite3 must not open the file again before the program's
    // transaction commits (on closing it would take the log away).
    std::istringstream names(pager_test::sqlite(path, "SELECT name || ' ' || rootpage FROM sqlite_schema;"));
    for (std::string name, root; names >> name >> root;) roots[name] = static_cast<uint32_t>(std::stoul(root));
    db = std::make_unique<pager_test::Db>(path, 4096, storage::IOContext{}, cache_pages, std::move(backend));
    conn->set_pager(0, db->pager);
  }
  uint32_t root(const std::string& name) const { return roots.at(name); }
  // sqlite3's output for `sql` on this file (without the final newline).
  std::string sqlite(const std::string& sql) const { return pager_test::sqlite(path, sql); }
  void begin_read() { ASSERT_TRUE(db->pager->begin_read_tx()); }
  // Hands the file back to sqlite3 (the log stays, in WAL mode).
  void close() {
    if (db->wal->holds_read_lock()) db->pager->end_read_tx();
  }
};

inline std::shared_ptr<TableDesc> table_desc(std::string name, std::vector<std::string> cols,
                                             std::optional<size_t> rowid_alias = std::nullopt) {
  auto t = std::make_shared<TableDesc>();
  t->name = std::move(name);
  for (size_t i = 0; i < cols.size(); ++i) {
    TableColumnDesc c;
    c.name = cols[i];
    c.is_rowid_alias = rowid_alias == i;
    c.storage_pos = i;
    t->columns.push_back(std::move(c));
  }
  return t;
}

inline std::shared_ptr<IndexDesc> index_desc(std::string name, std::vector<std::pair<std::string, SortOrder>> cols,
                                             bool has_rowid = true, bool unique = false) {
  auto ix = std::make_shared<IndexDesc>();
  ix->name = std::move(name);
  for (auto& [n, o] : cols) ix->columns.push_back(IndexColumnDesc{.name = n, .order = o});
  ix->has_rowid = has_rowid;
  ix->unique = unique;
  return ix;
}

// Rows as sqlite3 prints "SELECT quote(x), quote(y) ...": "v|v" lines.
inline std::string rows_text(const std::vector<std::vector<Value>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + quote(r[i]);
    out += '\n';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace quarn_test
