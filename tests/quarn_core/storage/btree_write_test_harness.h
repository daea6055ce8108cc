/*
 * Keeps two B-trees and a std::map in step: a row written through Writer goes into the table tree,
 * the index tree and the model, so the model can later judge what the trees hold. Root page
 * numbers come from sqlite3 through roots() and give the cursors their starting points. Both
 * cursors keep their position between calls, so each write or delete is preceded by a seek, and
 * each cursor call is driven to its end by run() on the database's I/O. expected_rows() turns the
 * model into text that can be compared with kRowsQuery's output, while check_against_model() reads
 * the trees back through the same cursors.
 */
#pragma once
// A table `t(a INTEGER, b TEXT)` with an index on b, made by sqlite3 and
// then written here through cursors on both trees, with an in-memory model
// of what the file must hold.
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pager_test_harness.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/key_info.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/value.h"

namespace btree_write_test {

using namespace pager_test;

using Model = std::map<int64_t, std::pair<int64_t, std::string>>;  // rowid -> (a, b)

// The rowid is left out of the record: it is the key of the table tree and is passed beside the
// record in BTreeKey::table.
inline ImmutableRecord row_record(int64_t a, const std::string& b) {
  std::vector<Value> v{Value::integer(a), Value::text(b)};
  return *ImmutableRecord::from_values(v);
}
// The rowid follows the indexed text, which keeps the entries of rows with equal text apart and
// lets a delete name exactly one of them.
inline ImmutableRecord index_record(const std::string& b, int64_t rowid) {
  std::vector<Value> v{Value::text(b), Value::integer(rowid)};
  return *ImmutableRecord::from_values(v);
}

// Root pages by name, as sqlite3 reports them.
inline std::map<std::string, uint32_t> roots(const fs::path& db) {
  std::map<std::string, uint32_t> out;
  std::string s = sqlite(db, "SELECT name || ' ' || rootpage FROM sqlite_schema;");
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    // The last line may come without a newline; the end of the text then closes it, and pos
    // becomes size + 1, which ends the loop. The output "t 2\ni 3" thus gives {t: 2, i: 3}.
    if (nl == std::string::npos) nl = s.size();
    std::string line = s.substr(pos, nl - pos);
    size_t sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = static_cast<uint32_t>(std::stoul(line.substr(sp + 1)));
    pos = nl + 1;
  }
  return out;
}

// The text sqlite3 prints for the table in rowid order.
inline std::string expected_rows(const Model& m) {
  std::string out;
  for (const auto& [rowid, v] : m) out += fmt::format("{}|{}|{}\n", rowid, v.first, v.second);
  // The newline after the last row goes, as it does in check_against_model(), so that both texts
  // can be compared whole.
  if (!out.empty()) out.pop_back();
  return out;
}
inline const char* kRowsQuery = "SELECT rowid, a, b FROM t ORDER BY rowid;";

// A text of `len` letters that differs from row to row.
inline std::string make_text(std::mt19937_64& rng, size_t len) {
  // The text depends on the generator's state, so a run with the same seed and the same calls
  // makes the same rows.
  std::string s(len, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Holds the database by reference, so the Db must outlive the Writer. Changes made to the trees by
// other means are unknown to the model and show up as differences.
struct Writer {
  Db& db;
  std::unique_ptr<BTreeCursor> table;
  std::unique_ptr<BTreeCursor> index;
  Model model;

  Writer(Db& d, uint32_t table_root, uint32_t index_root) : db(d) {
    table = *BTreeCursor::new_(db.pager, table_root);
    std::vector<IndexColumnKey> cols{IndexColumnKey{}};
    auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(cols, true, false));
    index = *BTreeCursor::new_index(db.pager, index_root, info);
  }

  // Removes the entry (b, rowid) from the index. b must be the text the entry was written with,
  // since it is part of the key.
  Result<void> remove_index_entry(const std::string& b, int64_t rowid) {
    auto key = index_record(b, rowid);
    auto r = QTRY(run(*db.io, [&] { return index->seek(SeekKey::index_key(key), SeekOp::ge(true)); })).value();
    // An entry held by an interior page is reached by one step from the
    // leaf the seek ends on.
    if (r == SeekResult::TryAdvance) {
      QTRY(run(*db.io, [&] { return index->next(); }));
      const ImmutableRecord* cur = QTRY(run(*db.io, [&] { return index->record(); })).value();
      // The step may land on a greater key, because the seek asks for the first entry not below
      // the key. Equal size and equal payload bytes are required before the entry counts as found;
      // otherwise a neighbour would be deleted.
      if (cur && cur->get_payload().size() == key.get_payload().size() &&
          std::equal(key.get_payload().begin(), key.get_payload().end(), cur->get_payload().begin()))
        r = SeekResult::Found;
    }
    if (r != SeekResult::Found) return Err(TolveError::internal(fmt::format("index entry of row {} not found", rowid)));
    QTRY(run(*db.io, [&] { return index->delete_entry(); }));
    return {};
  }
  Result<void> put(int64_t rowid, int64_t a, const std::string& b) {
    auto it = model.find(rowid);
    // The old index entry is found by the old text, which the model still has at this point.
    // Without this step, changing row 5 from "x" to "y" would leave ("x", 5) in the index beside
    // ("y", 5).
    if (it != model.end()) QTRY_VOID(remove_index_entry(it->second.second, rowid));
    auto rec = row_record(a, b);
    // The seek puts the cursor where the rowid is or belongs. An existing row is not deleted
    // first: the insert has to replace it, as the model keeps one value per rowid.
    QTRY(run(*db.io, [&] { return table->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }));
    QTRY(run(*db.io, [&] { return table->insert(BTreeKey::table(rowid, rec)); }));
    auto ik = index_record(b, rowid);
    QTRY(run(*db.io, [&] { return index->seek(SeekKey::index_key(ik), SeekOp::ge(true)); }));
    QTRY(run(*db.io, [&] { return index->insert(BTreeKey::index(ik)); }));
    // The model changes last, after both inserts succeeded, because the lookup above needs the old
    // text and an early return must not record a row that was not written.
    model[rowid] = {a, b};
    return {};
  }
  // Expects a rowid that the model holds, since the text needed to build the index key is taken
  // from there.
  Result<void> erase(int64_t rowid) {
    auto it = model.find(rowid);
    QTRY_VOID(remove_index_entry(it->second.second, rowid));
    auto r = QTRY(run(*db.io, [&] { return table->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); })).value();
    // TryAdvance gets no second chance here: a table tree keeps its records in leaves, unlike an
    // index tree, whose interior pages hold entries too.
    if (r != SeekResult::Found) return Err(TolveError::internal(fmt::format("row {} not found", rowid)));
    QTRY(run(*db.io, [&] { return table->delete_entry(); }));
    model.erase(it);
    return {};
  }

  // Both trees read back here, in order, equal the model.
  Result<std::string> check_against_model() {
    // An empty string means that both trees match, a text tells the first difference, and an error
    // means that reading failed.
    std::string got;
    QTRY(run(*db.io, [&] { return table->rewind(); }));
    while (table->has_record()) {
      int64_t rowid = *QTRY(run(*db.io, [&] { return table->rowid(); })).value();
      const ImmutableRecord* r = QTRY(run(*db.io, [&] { return table->record(); })).value();
      auto vals = QTRY(r->get_values());
      got += fmt::format("{}|{}|{}\n", rowid, vals.at(0).as_integer(), std::string(vals.at(1).as_text()));
      QTRY(run(*db.io, [&] { return table->next(); }));
    }
    if (!got.empty()) got.pop_back();
    if (got != expected_rows(model)) return std::string("table differs from the model");
    std::vector<std::pair<std::string, int64_t>> want;
    for (const auto& [rowid, v] : model) want.emplace_back(v.second, rowid);
    // Pairs sort by text and then by rowid, the order expected of the index. Rows 1 "b", 2 "a" and
    // 3 "a" give (a, 2), (a, 3), (b, 1).
    std::sort(want.begin(), want.end());
    size_t i = 0;
    QTRY(run(*db.io, [&] { return index->rewind(); }));
    while (index->has_record()) {
      const ImmutableRecord* r = QTRY(run(*db.io, [&] { return index->record(); })).value();
      auto vals = QTRY(r->get_values());
      std::pair<std::string, int64_t> e{std::string(vals.at(0).as_text()), vals.at(1).as_integer()};
      // The bound is tested first, so a surplus index entry is reported instead of reading past
      // the end of want. Missing entries at the end are caught by the count after the loop.
      if (i >= want.size() || want[i] != e) return fmt::format("index entry {} differs from the model", i);
      ++i;
      QTRY(run(*db.io, [&] { return index->next(); }));
    }
    if (i != want.size()) return fmt::format("index holds {} entries, the model {}", i, want.size());
    return std::string();
  }
};

}  // namespace btree_write_test
