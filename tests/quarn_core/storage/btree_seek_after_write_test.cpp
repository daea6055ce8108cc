// Seeks straight after the writes that change the path under them: inserts
// whose balance splits pages of the path, deletes under the cursor that
// merge them, index keys long enough to spill from interior pages. Every
// seek, by the writing cursors (standing where their write left them) and
// by readers that keep their own path from seek to seek, must land where
// the rows do; sqlite3 then finds the file sound and holding those rows.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "btree_write_test_harness.h"
#include "quarn_core/record_compare.h"

namespace btree_write_test {
namespace {

// The entry a forward seek for `key` lands on, after the step the seek
// asks for: "rowid" for a table, "text|rowid" for the index; "none" past
// the end; "<error>" when a step fails.
std::string land_table(io::IO& io, BTreeCursor& c, int64_t key, bool eq) {
  const SeekOp op = SeekOp::ge(eq);
  auto r = run(io, [&] { return c.seek(SeekKey::table_rowid(key), op); });
  if (!r) return "<" + r.error().to_string() + ">";
  if (r->value() == SeekResult::NotFound) return "none";
  if (r->value() == SeekResult::TryAdvance && !run(io, [&] { return c.next(); })) return "<step>";
  if (!c.has_record()) return "none";
  auto id = run(io, [&] { return c.rowid(); });
  if (!id || !id->value()) return "<rowid>";
  return std::to_string(*id->value());
}

std::string land_index(io::IO& io, BTreeCursor& c, const std::string& text) {
  const ValueRef key = ValueRef::text(text);
  auto r = run(io, [&] { return c.seek_values(std::span(&key, 1), SeekOp::ge(false)); });
  if (!r) return "<" + r.error().to_string() + ">";
  if (r->value() == SeekResult::NotFound) return "none";
  if (r->value() == SeekResult::TryAdvance && !run(io, [&] { return c.next(); })) return "<step>";
  if (!c.has_record()) return "none";
  auto rec = run(io, [&] { return c.record(); });
  if (!rec || !rec->value()) return "<record>";
  auto vals = rec->value()->get_values();
  if (!vals) return "<values>";
  return std::string(vals->at(0).as_text()) + "|" + std::to_string(vals->at(1).as_integer());
}

TEST(BTreeSeekAfterWrite, SeeksRightAfterBalancesAndDeletesLandOnTheRows) {
  TempDir dir;
  fs::path path = dir / "s.db";
  ASSERT_EQ(sqlite(path, "PRAGMA page_size=512; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                         " CREATE INDEX i ON t(b);"),
            "wal");
  auto roots_of = roots(path);
  Model rows;
  {
    Db db(path);
    Writer wr(db, roots_of.at("t"), roots_of.at("i"));
    auto table_reader = std::move(*BTreeCursor::new_(db.pager, roots_of.at("t")));
    auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(std::vector<IndexColumnKey>{{}}, true, false));
    auto index_reader = std::move(*BTreeCursor::new_index(db.pager, roots_of.at("i"), info));
    for (BTreeCursor* c : {wr.table.get(), wr.index.get(), table_reader.get(), index_reader.get()})
      c->register_with_pager();
    std::mt19937_64 rng(125);
    // Texts of 5 and 60 bytes stay whole in the index's cells; 200 bytes
    // spill from leaves and interior pages alike at this page size.
    const size_t lens[] = {5, 60, 200};
    db.begin();
    for (int op = 0; op < 1500; ++op) {
      const int64_t rowid = static_cast<int64_t>(rng() % 3000);
      std::string text;
      if (wr.model.count(rowid) && rng() % 100 < 40) {
        text = wr.model.at(rowid).second;
        ASSERT_TRUE(wr.erase(rowid)) << "op " << op;
      } else {
        text = fmt::format("{:04}", rng() % 5000) + std::string(lens[rng() % 3] - 4, static_cast<char>('a' + op % 26));
        ASSERT_TRUE(wr.put(rowid, op, text)) << "op " << op;
      }
      std::set<std::pair<std::string, int64_t>> entries;
      for (const auto& [r, v] : wr.model) entries.emplace(v.second, r);
      auto want_row = [&](int64_t k, bool eq) -> std::string {
        auto it = wr.model.lower_bound(k);
        if (it == wr.model.end() || (eq && it->first != k)) return "none";
        return std::to_string(it->first);
      };
      for (int64_t k : {rowid - 1, rowid, rowid + 1, static_cast<int64_t>(rng() % 3000)})
        for (BTreeCursor* c : {wr.table.get(), table_reader.get()})
          for (bool eq : {true, false})
            ASSERT_EQ(land_table(*db.io, *c, k, eq), want_row(k, eq))
                << "op " << op << " key " << k << (c == table_reader.get() ? " reader" : " writer")
                << (eq ? " equal" : "");
      for (const std::string& t : {text, text.substr(0, 4), fmt::format("{:04}", rng() % 5000)}) {
        auto it = entries.lower_bound({t, INT64_MIN});
        const std::string want = it == entries.end() ? "none" : it->first + "|" + std::to_string(it->second);
        for (BTreeCursor* c : {wr.index.get(), index_reader.get()})
          ASSERT_EQ(land_index(*db.io, *c, t), want)
              << "op " << op << " key " << t.substr(0, 8) << (c == index_reader.get() ? " reader" : " writer");
      }
    }
    auto c = db.commit();
    ASSERT_TRUE(c) << c.error().to_string();
    rows = wr.model;
    table_reader.reset();
    index_reader.reset();
    db.close();
  }
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite(path, kRowsQuery), expected_rows(rows));
}

// A seek takes its cursor's path as sound without reading its pages while
// nothing that could break a path happened since it was last found so. Here
// every kind of such happening comes between two seeks: the cursor's own
// leaf writes, another cursor's splits and merges, runs of deletes that free
// pages which later writes take again, a rollback to a savepoint putting
// older copies of pages back, spills of dirty pages out of a cache far too
// small for the trees. The writers, a registered reader and one that is not
// registered (it hears of no write) seek near their last answer, so that
// they ask their paths, and each lands where a cursor opened for that seek
// lands.
TEST(BTreeSeekAfterWrite, SeeksThatTrustTheirPathLandWhereAFreshCursorDoes) {
  TempDir dir;
  fs::path path = dir / "t.db";
  ASSERT_EQ(sqlite(path, "PRAGMA page_size=512; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                         " CREATE INDEX i ON t(b);"),
            "wal");
  auto roots_of = roots(path);
  const uint32_t troot = roots_of.at("t"), iroot = roots_of.at("i");
  Db db(path, 512, {}, 24);
  Writer wr(db, troot, iroot);
  auto info = std::make_shared<IndexInfo>(wr.index->get_index_info());
  auto table_reader = std::move(*BTreeCursor::new_(db.pager, troot));
  auto index_reader = std::move(*BTreeCursor::new_index(db.pager, iroot, info));
  auto loose_table = std::move(*BTreeCursor::new_(db.pager, troot));
  auto loose_index = std::move(*BTreeCursor::new_index(db.pager, iroot, info));
  for (BTreeCursor* c : {wr.table.get(), wr.index.get(), table_reader.get(), index_reader.get()}) c->register_with_pager();
  std::mt19937_64 rng(1250);
  std::optional<Model> at_savepoint;
  int rolled_back = 0, spilled = 0, runs_deleted = 0;
  db.begin();
  ASSERT_TRUE(db.pager->open_subjournal());
  for (int op = 0; op < 1200; ++op) {
    int64_t near = static_cast<int64_t>(rng() % 2000);
    const unsigned kind = rng() % 100;
    if (kind < 60 || wr.model.size() < 50) {
      const std::string text = fmt::format("{:04}", rng() % 3000) + std::string(rng() % 3 ? 4 : 70, 'a' + op % 26);
      ASSERT_TRUE(wr.put(near, op, text)) << "op " << op;
    } else if (kind < 82) {
      auto it = wr.model.lower_bound(near);
      if (it == wr.model.end()) it = wr.model.begin();
      near = it->first;
      ASSERT_TRUE(wr.erase(near)) << "op " << op;
    } else if (kind < 87) {
      // Thirty rows in a row: leaves empty and merge, pages go free.
      ++runs_deleted;
      for (int k = 0; k < 30 && !wr.model.empty(); ++k) {
        auto it = wr.model.lower_bound(near);
        if (it == wr.model.end()) break;
        near = it->first;
        ASSERT_TRUE(wr.erase(near)) << "op " << op;
      }
    } else if (kind < 93) {
      if (!at_savepoint) {
        ASSERT_TRUE(db.pager->open_savepoint_with_kind(SavepointKind::statement(), db.header().database_size(), 0));
        at_savepoint = wr.model;
      } else {
        auto r = db.pager->rollback_to_newest_savepoint();
        ASSERT_TRUE(r && *r) << "op " << op;
        wr.model = *std::exchange(at_savepoint, std::nullopt);
        ++rolled_back;
      }
    } else if (kind < 96) {
      if (at_savepoint) {
        ASSERT_TRUE(db.pager->release_savepoint());
        at_savepoint.reset();
      }
    } else {
      ASSERT_TRUE(run(*db.io, [&] { return db.pager->try_spill_dirty_pages(); })) << "op " << op;
      ++spilled;
    }
    for (int64_t k : {near - 1, near, near + 1, near + 7, static_cast<int64_t>(rng() % 2000)}) {
      for (bool eq : {true, false}) {
        auto fresh = std::move(*BTreeCursor::new_(db.pager, troot));
        const std::string want = land_table(*db.io, *fresh, k, eq);
        for (BTreeCursor* c : {wr.table.get(), table_reader.get(), loose_table.get()})
          ASSERT_EQ(land_table(*db.io, *c, k, eq), want) << "op " << op << " kind " << kind << " key " << k;
      }
    }
    const auto row = wr.model.lower_bound(near);
    const std::string text = row == wr.model.end() ? "0000" : row->second.second;
    for (const std::string& t : {text, text.substr(0, 4), fmt::format("{:04}", rng() % 3000)}) {
      auto fresh = std::move(*BTreeCursor::new_index(db.pager, iroot, info));
      const std::string want = land_index(*db.io, *fresh, t);
      for (BTreeCursor* c : {wr.index.get(), index_reader.get(), loose_index.get()})
        ASSERT_EQ(land_index(*db.io, *c, t), want) << "op " << op << " kind " << kind << " key " << t.substr(0, 8);
    }
  }
  EXPECT_GT(rolled_back, 10);
  EXPECT_GT(spilled, 10);
  EXPECT_GT(runs_deleted, 10);
  ASSERT_EQ(wr.check_against_model(), std::string());
  if (at_savepoint) {
    ASSERT_TRUE(db.pager->release_savepoint());
  }
  const Model rows = wr.model;
  for (auto* c : {&table_reader, &index_reader, &loose_table, &loose_index}) c->reset();
  wr.table.reset();
  wr.index.reset();
  ASSERT_TRUE(db.commit());
  db.close();
  EXPECT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite(path, kRowsQuery), expected_rows(rows));
}

// An index of many leaves and duplicate texts (200 entries, 512-byte
// pages) in an open transaction, with a reader of its own beside the
// writer: what the placing tests work on.
class Placing : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "p.db";
    ASSERT_EQ(sqlite(path, "PRAGMA page_size=512; PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                           " CREATE INDEX i ON t(b);"),
              "wal");
    const auto roots_of = roots(path);
    db_.emplace(path);
    wr_.emplace(*db_, roots_of.at("t"), roots_of.at("i"));
    db_->begin();
    for (int64_t r = 1; r <= 400; r += 2) {
      const std::string text = fmt::format("k{:03}", r % 150 * 3);
      ASSERT_TRUE(wr_->put(r, r, text));
      entries.emplace_back(text, r);
    }
    std::sort(entries.begin(), entries.end());
    reader = std::move(*BTreeCursor::new_index(db_->pager, roots_of.at("i"),
                                               std::make_shared<IndexInfo>(wr_->index->get_index_info())));
    for (BTreeCursor* c : {wr_->table.get(), wr_->index.get(), reader.get()}) c->register_with_pager();
  }
  // The tree still matches the model, and sqlite3 finds the committed file sound.
  void finish() {
    ASSERT_EQ(wr_->check_against_model(), std::string());
    reader.reset();
    ASSERT_TRUE(db_->commit());
    db_->close();
    EXPECT_EQ(sqlite(path, "PRAGMA integrity_check;"), "ok");
  }

  TempDir dir;
  fs::path path;
  std::optional<Db> db_;
  std::optional<Writer> wr_;
  std::vector<std::pair<std::string, int64_t>> entries;  // sorted
  std::unique_ptr<BTreeCursor> reader;
};

// An entry placed without a seek where a delete left the cursor (on the
// entry before the deleted one) stands where a seek for it stops, all over
// an index of many leaves and duplicate texts: candidates just after the
// entry (its text with the next rowid, a longer text), equal to it, before
// it, equal to the deleted entry and to the entry after that one. A leaf's
// last entry is refused: its successor lies elsewhere.
TEST_F(Placing, WhereADeleteLeftTheCursorStandsWhereASeekStops) {
  Db& db = *db_;
  Writer& wr = *wr_;
  const auto& ki = wr.index->get_index_info().key_info;
  auto at = [&](BTreeCursor& c) -> std::string {
    auto rec = run(*db.io, [&] { return c.record(); });
    if (!rec || !rec->value()) return "none";
    auto vals = rec->value()->get_values();
    return std::string(vals->at(0).as_text()) + "|" + std::to_string(vals->at(1).as_integer());
  };
  int placed = 0, refused = 0;
  for (size_t e = 0; e + 1 < entries.size(); ++e) {
    const auto& [text, rowid] = entries[e];
    const auto deleted = index_record(entries[e + 1].first, entries[e + 1].second);
    std::vector<std::pair<std::string, int64_t>> candidates = {
        {text, rowid + 1}, {text + "0", 0}, {text, rowid}, {text, rowid - 1}, entries[e + 1]};
    if (e + 2 < entries.size()) candidates.push_back(entries[e + 2]);
    for (const auto& [ct, cr] : candidates) {
      auto r = run(*db.io, [&] { return wr.index->seek(SeekKey::index_key(deleted), SeekOp::ge(true)); });
      ASSERT_TRUE(r);
      // An entry kept on an interior page is not deleted from a leaf.
      if (r->value() != SeekResult::Found) break;
      ASSERT_TRUE(run(*db.io, [&] { return wr.index->delete_entry(); }));
      const std::vector<ValueRef> key = {ValueRef::text(ct), ValueRef::integer(cr)};
      auto order = [&](std::span<const uint8_t> payload) {
        return *compare_record(RecordCompare::Generic, payload, key, ki, std::weak_ordering::equivalent);
      };
      const std::string left = at(*wr.index);
      const bool ok = wr.index->place_before_next(
          [&](std::span<const uint8_t> stored) -> std::optional<std::weak_ordering> { return 0 <=> order(stored); });
      if (ok) {
        ++placed;
        ASSERT_EQ(left, text + "|" + std::to_string(rowid));
        auto s = run(*db.io, [&] { return reader->seek_values(key, SeekOp::ge(true)); });
        ASSERT_TRUE(s);
        if (s->value() == SeekResult::TryAdvance) {
          ASSERT_TRUE(run(*db.io, [&] { return reader->next(); }));
        }
        ASSERT_EQ(at(*wr.index), at(*reader)) << ct << "|" << cr << " after " << text << "|" << rowid;
      } else {
        ++refused;
        ASSERT_EQ(at(*wr.index), left);
      }
      // The deleted entry goes back, as a seek places it.
      ASSERT_TRUE(run(*db.io, [&] { return wr.index->seek(SeekKey::index_key(deleted), SeekOp::ge(true)); }));
      ASSERT_TRUE(run(*db.io, [&] { return wr.index->insert(BTreeKey::index(deleted)); }));
    }
  }
  EXPECT_GT(placed, 100);
  EXPECT_GT(refused, 100);
  finish();
}

// A cursor whose looks placed nothing many times in a row still places an
// entry that belongs there within a few asks, where a seek for it stops.
TEST_F(Placing, ResumesAfterARunOfLooksThatPlacedNothing) {
  Db& db = *db_;
  Writer& wr = *wr_;
  const auto& ki = wr.index->get_index_info().key_info;
  auto place = [&](const std::vector<ValueRef>& key) {
    return wr.index->place_before_next([&](std::span<const uint8_t> stored) -> std::optional<std::weak_ordering> {
      return 0 <=> *compare_record(RecordCompare::Generic, stored, key, ki, std::weak_ordering::equivalent);
    });
  };
  auto delete_entry = [&](const ImmutableRecord& entry) {
    auto r = run(*db.io, [&] { return wr.index->seek(SeekKey::index_key(entry), SeekOp::ge(true)); });
    return r && r->value() == SeekResult::Found && run(*db.io, [&] { return wr.index->delete_entry(); });
  };
  auto put_back = [&](const ImmutableRecord& entry) {
    ASSERT_TRUE(run(*db.io, [&] { return wr.index->seek(SeekKey::index_key(entry), SeekOp::ge(true)); }));
    ASSERT_TRUE(run(*db.io, [&] { return wr.index->insert(BTreeKey::index(entry)); }));
  };
  const std::vector<ValueRef> far = {ValueRef::text("zzz"), ValueRef::integer(1)};
  // An entry inside a leaf, whose next one a first look places beside it.
  for (size_t e = entries.size() / 2; e + 2 < entries.size(); ++e) {
    const auto& [text, rowid] = entries[e];
    const auto deleted = index_record(entries[e + 1].first, entries[e + 1].second);
    const std::vector<ValueRef> near = {ValueRef::text(text), ValueRef::integer(rowid + 1)};
    ASSERT_TRUE(delete_entry(deleted));
    const bool placed = place(near);
    put_back(deleted);
    if (!placed) continue;
    ASSERT_TRUE(delete_entry(deleted));
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(place(far));
    int asks = 1;
    while (!place(near) && asks < 64) ++asks;
    ASSERT_LE(asks, 32);
    auto rec = run(*db.io, [&] { return wr.index->record(); });
    ASSERT_TRUE(rec && rec->value());
    auto s = run(*db.io, [&] { return reader->seek_values(near, SeekOp::ge(true)); });
    ASSERT_TRUE(s);
    if (s->value() == SeekResult::TryAdvance) {
      ASSERT_TRUE(run(*db.io, [&] { return reader->next(); }));
    }
    auto there = run(*db.io, [&] { return reader->record(); });
    ASSERT_TRUE(there && there->value());
    EXPECT_EQ(rec->value()->get_payload().size(), there->value()->get_payload().size());
    EXPECT_TRUE(std::ranges::equal(rec->value()->get_payload(), there->value()->get_payload()));
    put_back(deleted);
    finish();
    return;
  }
  FAIL() << "no entry a first look placed";
}

}  // namespace
}  // namespace btree_write_test
