// Table ids and root pages: registering ids of tables created in this
// mode, mapping root pages to ids and back, and naming a table by its root
// page.
#include <limits>

#include "quarn_core/immutable_record.h"
#include "quarn_core/mvcc/database/store.h"

namespace quarn_core::mvcc::database {

Result<void> MvStore::insert_table_id_to_rootpage(MVTableId id) {
  if (!table_id_to_rootpage.insert(id, RootEntry{std::nullopt, 0, kAllOnes, 0, 0}))
    return Err(TolveError(TolveError::Kind::OutOfMemory));
  // An atomic minimum: a registration racing an allocation (which takes
  // the current value and lowers it by one) must never let one id be
  // handed out twice.
  int64_t cur = next_table_id.load(std::memory_order_acquire);
  while (id.value <= cur && !next_table_id.compare_exchange_weak(cur, id.value - 1, std::memory_order_acq_rel)) {
  }
  return {};
}

std::optional<uint64_t> MvStore::current_root_page(MVTableId id) const {
  const std::optional<RootEntry> e = table_id_to_rootpage.entry_of(id);
  if (!e) return std::nullopt;
  return e->root_page;
}

std::optional<MVTableId> MvStore::try_get_table_id_from_root_page_at(int64_t root, uint64_t ts) const {
  if (root < 0) return MVTableId{root};
  return table_id_to_rootpage.find_by_root_at(static_cast<uint64_t>(root), ts);
}

std::optional<MVTableId> MvStore::try_get_table_id_from_root_page_at(int64_t root, uint64_t ts, bool& every_ts) const {
  every_ts = root < 0;
  if (root < 0) return MVTableId{root};
  return table_id_to_rootpage.find_by_root_at(static_cast<uint64_t>(root), ts, every_ts);
}

Result<MVTableId> MvStore::get_table_id_from_root_page(int64_t root) const {
  if (auto id = try_get_table_id_from_root_page_at(root, kAllOnes)) return *id;
  return Err(TolveError::internal("Positive root page is not mapped to a table id: " + std::to_string(root)));
}

namespace {

// (name, root page) of a schema-table row; none for a row that is not one.
std::optional<std::pair<std::string, int64_t>> schema_row_name_and_root(std::span<const uint8_t> record) {
  auto it = ValueIterator::create(record);
  if (!it) return std::nullopt;
  std::vector<ValueRef> cols;
  while (auto v = it->next()) {
    if (!*v) return std::nullopt;
    cols.push_back(**v);
    if (cols.size() == 5) break;
  }
  if (cols.size() < 5 || !cols[0].is_text() || !cols[1].is_text() || !cols[2].is_text() || !cols[3].is_integer())
    return std::nullopt;
  return std::pair{std::string(cols[1].as_text()), cols[3].as_integer()};
}

}  // namespace

std::optional<std::string> MvStore::table_name_for_rootpage_in_mvcc_schema(int64_t root) const {
  if (root == 0) return std::nullopt;
  auto range = rows.range(skiplist::Bound<RowID>::included(RowID{MVTableId{-1}, std::numeric_limits<int64_t>::min()}),
                          skiplist::Bound<RowID>::included(RowID{MVTableId{-1}, std::numeric_limits<int64_t>::max()}));
  while (auto e = range.next()) {
    const VersionChain& chain = *e->value();
    std::shared_lock lock(chain.lock);
    for (auto v = chain.versions.rbegin(); v != chain.versions.rend(); ++v) {
      if (!v->end.is_none() || !v->row.data_view()) continue;
      auto row = schema_row_name_and_root(*v->row.data_view());
      if (row && (row->second == root || row->second == -root)) return row->first;
    }
  }
  return std::nullopt;
}

}  // namespace quarn_core::mvcc::database
