#pragma once
// A table t(v INTEGER, s TEXT) with an index ti(v, s), written by sqlite3,
// opened through a pager (optionally over the back end that leaves every
// read pending) with a version store beside it; row changes of store
// transactions; and a sorted model of what a transaction must see.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/key_info.h"
#include "quarn_core/mvcc/cursor/mvcc_lazy_cursor.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/value.h"
#include "tests/quarn_core/delayed_read_io.h"
#include "tests/quarn_core/mvcc/mvcc_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace mvcc_cursor_test {

using namespace quarn_core;
using namespace quarn_core::mvcc::database;
using quarn_core::mvcc::cursor::MvccLazyCursor;

struct RowVal {
  int64_t v = 0;
  std::string s;
  friend bool operator==(const RowVal&, const RowVal&) = default;
};
// rowid -> row: what one transaction sees of t.
using Rows = std::map<int64_t, RowVal>;
// The index's entries in key order.
using IndexEntry = std::tuple<int64_t, std::string, int64_t>;  // v, s, rowid

inline std::vector<IndexEntry> index_of(const Rows& rows) {
  std::vector<IndexEntry> out;
  for (const auto& [id, r] : rows) out.emplace_back(r.v, r.s, id);
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<uint8_t> row_payload(const RowVal& r) {
  std::vector<Value> v{Value::integer(r.v), Value::text(r.s)};
  auto rec = ImmutableRecord::from_values(v);
  return std::vector<uint8_t>(rec->get_payload().begin(), rec->get_payload().end());
}
inline ImmutableRecord index_record(const std::vector<Value>& values) { return *ImmutableRecord::from_values(values); }

// "rowid:v:s" for a table row, "v:s:rowid" for an index entry, read back
// from a record.
inline std::string describe_table_row(int64_t rowid, const ImmutableRecord* r) {
  if (r == nullptr) return "<none>";
  auto v = r->get_values();
  if (!v || v->size() != 2) return "<bad>";
  return std::to_string(rowid) + ":" + std::to_string((*v)[0].as_integer()) + ":" + std::string((*v)[1].as_text());
}
inline std::string describe_index_entry(const ImmutableRecord* r) {
  if (r == nullptr) return "<none>";
  auto v = r->get_values();
  if (!v || v->size() != 3) return "<bad>";
  return std::to_string((*v)[0].as_integer()) + ":" + std::string((*v)[1].as_text()) + ":" +
         std::to_string((*v)[2].as_integer());
}
inline std::string describe(int64_t rowid, const RowVal& r) {
  return std::to_string(rowid) + ":" + std::to_string(r.v) + ":" + r.s;
}
inline std::string describe(const IndexEntry& e) {
  return std::to_string(std::get<0>(e)) + ":" + std::get<1>(e) + ":" + std::to_string(std::get<2>(e));
}

class Fixture {
 public:
  // t holds `rows`; with `delayed`, every page read of the cursors stays
  // pending until the caller runs the back end, and the page cache holds
  // only `cache_pages` pages, so that walks read pages again and again.
  Fixture(const Rows& rows, bool delayed, size_t cache_pages = 2000) {
    static int n = 0;
    path_ = "/tmp/quarn_mvcc_cursor_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".db";
    cleanup();
    std::string sql = "PRAGMA page_size=1024; CREATE TABLE t(v INTEGER, s TEXT); CREATE INDEX ti ON t(v, s); BEGIN;";
    for (const auto& [id, r] : rows)
      sql += "INSERT INTO t(rowid, v, s) VALUES(" + std::to_string(id) + "," + std::to_string(r.v) + ",'" + r.s + "');";
    sql += "COMMIT; SELECT rootpage FROM sqlite_schema WHERE name IN ('t', 'ti') ORDER BY name;";
    auto lines = quarn_test::sqlite3_lines(sql, path_);
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    if (lines.size() == 2) {
      table_root = static_cast<uint32_t>(std::stoul(lines[0]));
      index_root = static_cast<uint32_t>(std::stoul(lines[1]));
    }
    io = io::UnixIO::new_();
    if (delayed) io = std::make_shared<quarn_test::DelayedReadIO>(io);
    auto file = io->open_file(path_, io::OpenFlags::Create() | io::OpenFlags::NoLock(), false);
    EXPECT_TRUE(file);
    storage::PagerSetup setup;
    setup.io = io;
    setup.file = *file;
    setup.arena_bytes = 4 << 20;
    setup.cache_pages = cache_pages;
    auto opened = storage::open_pager(std::move(setup));
    EXPECT_TRUE(opened) << opened.error().to_string();
    pager = *opened;
    auto s = open_version_store(mvcc_test::open_args(io, path_));
    EXPECT_TRUE(s) << s.error().to_string();
    store = *s;
    txs = std::make_unique<mvcc_test::StoreDb>(pager, store);
    for (uint32_t root : {table_root, index_root}) {
      EXPECT_TRUE(store->table_id_to_rootpage.insert(MVTableId{-static_cast<int64_t>(root)},
                                                     RootEntry{root, 0, kAllOnes, 0, 0}));
    }
    static const std::vector<IndexColumnKey> cols{{}, {}};
    index_info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(cols, true, false));
  }
  ~Fixture() {
    txs.reset();
    store.reset();
    pager.reset();
    cleanup();
  }

  MVTableId table_id() const { return MVTableId{-static_cast<int64_t>(table_root)}; }
  MVTableId index_id() const { return MVTableId{-static_cast<int64_t>(index_root)}; }

  std::unique_ptr<storage::BTreeCursor> btree(bool index) const {
    auto c = index ? storage::BTreeCursor::new_index(pager, index_root, index_info)
                   : storage::BTreeCursor::new_(pager, table_root);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  // As the statements open it: the B-tree side's cursor is made on its
  // first positioning (the tests that pass one of their own keep theirs).
  std::unique_ptr<MvccLazyCursor> mvcc(uint64_t tx, bool index) const {
    const int64_t root = index ? index_root : table_root;
    auto c = MvccLazyCursor::new_(store, tx, root, index ? index_info : nullptr, pager, root);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  SharedIndexKey key(int64_t v, const std::string& s, int64_t rowid) const {
    return *SortableIndexKey::create(index_record({Value::integer(v), Value::text(s), Value::integer(rowid)}), index_info);
  }

  // ---- changes of one transaction, as the write side makes them: a row
  // the transaction sees in the store gets its version ended (and a new
  // one); a row only in the B-tree gets a version over it (update) or a
  // tombstone (delete).
  Result<void> insert(uint64_t tx, int64_t rowid, const RowVal& r) {
    const auto bytes = row_payload(r);
    QTRY_VOID(store->insert_to_table_or_index(tx, QTRY(Row::new_table_row_in(RowID{table_id(), rowid}, bytes, 2)),
                                              false, table_id()));
    return store->insert_to_table_or_index(tx, Row{RowID{index_id(), key(r.v, r.s, rowid)}, nullptr, 3}, true,
                                           index_id());
  }
  Result<void> remove(uint64_t tx, int64_t rowid, const RowVal& old) {
    const RowID row{table_id(), rowid};
    if (!QTRY(store->delete_from_table_or_index(tx, row, false, table_id()))) {
      const auto bytes = row_payload(old);
      QTRY_VOID(store->insert_tombstone_to_table_or_index(tx, row, QTRY(Row::new_table_row_in(row, bytes, 2)), false,
                                                          table_id()));
    }
    const RowID entry{index_id(), key(old.v, old.s, rowid)};
    if (!QTRY(store->delete_from_table_or_index(tx, entry, true, index_id())))
      QTRY_VOID(store->insert_tombstone_to_table_or_index(tx, entry, Row{entry, nullptr, 3}, true, index_id()));
    return {};
  }
  Result<void> update(uint64_t tx, int64_t rowid, const RowVal& old, const RowVal& now) {
    const RowID row{table_id(), rowid};
    const auto bytes = row_payload(now);
    // The table row: a new version either way (over the B-tree row, or
    // after ending the store's).
    (void)QTRY(store->delete_from_table_or_index(tx, row, false, table_id()));
    QTRY_VOID(store->insert_to_table_or_index(tx, QTRY(Row::new_table_row_in(row, bytes, 2)), false, table_id()));
    const RowID entry{index_id(), key(old.v, old.s, rowid)};
    if (!QTRY(store->delete_from_table_or_index(tx, entry, true, index_id())))
      QTRY_VOID(store->insert_tombstone_to_table_or_index(tx, entry, Row{entry, nullptr, 3}, true, index_id()));
    return store->insert_to_table_or_index(tx, Row{RowID{index_id(), key(now.v, now.s, rowid)}, nullptr, 3}, true,
                                           index_id());
  }

  // Runs a resumable step to its end, running the back end for every read
  // it leaves pending; `suspensions` counts them.
  template <class F>
  auto run(F&& step) -> decltype(step()) {
    for (;;) {
      auto r = step();
      if (!r || r->is_done()) return r;
      ++suspensions;
      auto w = io->wait_for_completion(r->completions().single);
      if (!w) return std::unexpected(std::move(w).error());
    }
  }

  uint32_t table_root = 0;
  uint32_t index_root = 0;
  std::shared_ptr<io::IO> io;
  std::shared_ptr<storage::Pager> pager;
  std::shared_ptr<MvStore> store;
  std::unique_ptr<mvcc_test::StoreDb> txs;
  std::shared_ptr<const IndexInfo> index_info;
  size_t suspensions = 0;

 private:
  void cleanup() {
    for (const char* ext : {"", "-log", "-wal", "-journal"}) std::remove((path_ + ext).c_str());
    std::remove((path_.substr(0, path_.size() - 3) + ".db-log").c_str());
  }
  std::string path_;
};

// ---- driving either cursor kind (both answer the same operations)

// What the cursor stands on: "rowid:v:s" (table) or "v:s:rowid" (index);
// "-" when it stands on no row.
template <class C>
std::string current(Fixture& f, C& c, bool index) {
  if (!c.has_record()) return "-";
  auto rec = f.run([&] { return c.record(); });
  if (!rec) return "<" + rec.error().to_string() + ">";
  if (index) return describe_index_entry(rec->value());
  auto id = f.run([&] { return c.rowid(); });
  if (!id) return "<" + id.error().to_string() + ">";
  if (!id->value()) return "<no rowid>";
  return describe_table_row(*id->value(), rec->value());
}

// A whole scan, from rewind (or last) to the end; "<error>" entries on failure.
template <class C>
std::vector<std::string> scan(Fixture& f, C& c, bool index, bool backward) {
  std::vector<std::string> out;
  auto r = f.run([&] { return backward ? c.last() : c.rewind(); });
  if (!r) return {"<" + r.error().to_string() + ">"};
  while (c.has_record()) {
    out.push_back(current(f, c, index));
    r = f.run([&] { return backward ? c.prev() : c.next(); });
    if (!r) return {"<" + r.error().to_string() + ">"};
    if (out.size() > 100000) return {"<runaway>"};
  }
  return out;
}

inline std::vector<std::string> expected_scan(const Rows& rows, bool index, bool backward) {
  std::vector<std::string> out;
  if (index) {
    for (const auto& e : index_of(rows)) out.push_back(describe(e));
  } else {
    for (const auto& [id, r] : rows) out.push_back(describe(id, r));
  }
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

inline constexpr SeekOp kAllOps[] = {SeekOp::ge(true), SeekOp::ge(false), SeekOp::gt(),
                                     SeekOp::le(true), SeekOp::le(false), SeekOp::lt()};

// Where a seek must land among n sorted entries, given how each compares
// with the key (`cmp(i)`): the index of the entry, or none for NotFound.
template <class Cmp>
std::optional<size_t> model_seek(size_t n, Cmp&& cmp, SeekOp op) {
  std::optional<size_t> at;
  if (op.is_forward()) {
    for (size_t i = 0; i < n && !at; ++i) {
      const auto c = cmp(i);
      if (op.kind == SeekOp::Kind::GE ? c >= 0 : c > 0) at = i;
    }
  } else {
    for (size_t i = n; i-- > 0 && !at;) {
      const auto c = cmp(i);
      if (op.kind == SeekOp::Kind::LE ? c <= 0 : c < 0) at = i;
    }
  }
  if (at && op.eq_only && cmp(*at) != 0) return std::nullopt;
  return at;
}

// The order of an index entry against a key of its first `n` columns.
inline std::weak_ordering entry_vs_key(const IndexEntry& e, const IndexEntry& k, size_t n) {
  if (auto c = std::get<0>(e) <=> std::get<0>(k); c != 0 || n == 1) return c;
  if (auto c = std::get<1>(e) <=> std::get<1>(k); c != 0 || n == 2) return c;
  return std::get<2>(e) <=> std::get<2>(k);
}

inline ImmutableRecord index_seek_record(const IndexEntry& k, size_t n) {
  std::vector<Value> v{Value::integer(std::get<0>(k))};
  if (n > 1) v.push_back(Value::text(std::get<1>(k)));
  if (n > 2) v.push_back(Value::integer(std::get<2>(k)));
  return index_record(v);
}

// Seeks and checks the answer and the row reached against the model
// (`expected`: the model's entries in key order); after a seek that is not
// equality-only, up to `follow` further steps in its direction too.
template <class C>
void check_seek(Fixture& f, C& c, bool index, SeekKey key, SeekOp op, const std::vector<std::string>& expected,
                std::optional<size_t> at, const std::string& what, size_t follow = 3) {
  SCOPED_TRACE(what + " " + op.debug());
  auto r = f.run([&] { return c.seek(key, op); });
  ASSERT_TRUE(r) << r.error().to_string();
  SeekResult res = r->value();
  if (res == SeekResult::TryAdvance) {
    auto step = f.run([&] { return op.is_forward() ? c.next() : c.prev(); });
    ASSERT_TRUE(step) << step.error().to_string();
    res = c.has_record() ? SeekResult::Found : SeekResult::NotFound;
  }
  if (!at) {
    EXPECT_EQ(res, SeekResult::NotFound) << "stands on " << current(f, c, index);
    return;
  }
  ASSERT_EQ(res, SeekResult::Found) << "expected " << expected[*at];
  EXPECT_EQ(current(f, c, index), expected[*at]);
  if (op.eq_only) return;
  size_t i = *at;
  for (size_t k = 0; k < follow; ++k) {
    auto step = f.run([&] { return op.is_forward() ? c.next() : c.prev(); });
    ASSERT_TRUE(step) << step.error().to_string();
    const bool more = op.is_forward() ? i + 1 < expected.size() : i > 0;
    if (!more) {
      EXPECT_FALSE(c.has_record()) << current(f, c, index);
      return;
    }
    i = op.is_forward() ? i + 1 : i - 1;
    EXPECT_EQ(current(f, c, index), expected[i]);
  }
}

// Every operator on a table cursor at `keys`.
template <class C>
void check_table_seeks(Fixture& f, C& c, const Rows& rows, const std::vector<int64_t>& keys) {
  const auto expected = expected_scan(rows, false, false);
  std::vector<int64_t> ids;
  for (const auto& [id, r] : rows) ids.push_back(id);
  for (int64_t k : keys) {
    for (SeekOp op : kAllOps) {
      auto at = model_seek(ids.size(), [&](size_t i) { return ids[i] <=> k; }, op);
      check_seek(f, c, false, SeekKey::table_rowid(k), op, expected, at, "rowid " + std::to_string(k));
    }
  }
}

// Every operator on an index cursor with keys of 1 to 3 columns.
template <class C>
void check_index_seeks(Fixture& f, C& c, const Rows& rows, const std::vector<std::pair<IndexEntry, size_t>>& keys) {
  const auto entries = index_of(rows);
  const auto expected = expected_scan(rows, true, false);
  for (const auto& [k, n] : keys) {
    const ImmutableRecord rec = index_seek_record(k, n);
    for (SeekOp op : kAllOps) {
      auto at = model_seek(entries.size(), [&](size_t i) { return entry_vs_key(entries[i], k, n); }, op);
      check_seek(f, c, true, SeekKey::index_key(rec), op, expected, at,
                 "key " + describe(k) + " cols " + std::to_string(n));
    }
  }
}

}  // namespace mvcc_cursor_test
