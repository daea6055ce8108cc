// Hostile key records into the version store's index-key comparison, prefix
// and NULL tests: any result or error is fine, a crash or overread is not.
// The input is split at its first byte into two payloads; the second byte
// picks sort orders and collations. A key that create() accepts must compare
// without error, both ways, and antisymmetrically.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarn_core/mvcc/database/sortable_index_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core;
  using namespace quarn_core::mvcc::database;
  if (size < 2) return 0;
  const size_t split = 2 + data[0] % (size - 1);
  const uint8_t flags = data[1];
  std::vector<uint8_t> a(data + 2, data + std::min(split, size));
  std::vector<uint8_t> b(data + std::min(split, size), data + size);

  std::vector<IndexColumnKey> cols(1 + flags % 3);
  for (size_t i = 0; i < cols.size(); ++i) {
    if (flags & (8 << i)) cols[i].order = SortOrder::Desc;
    if (flags & (64 << (i % 2))) cols[i].collation = i % 2 ? CollationSeq::rtrim() : CollationSeq::nocase();
  }
  auto info = std::make_shared<const IndexInfo>(IndexInfo::from_columns(cols, true, false));
  SortableIndexKey ka(ImmutableRecord::from_payload(a), info);
  SortableIndexKey kb(ImmutableRecord::from_payload(b), info);
  (void)ka.compare(kb);
  (void)kb.compare(ka);
  for (size_t n : {0, 1, 2, 5}) {
    (void)ka.matches_prefix(kb, n);
    (void)ka.contains_null(n);
  }
  (void)ka.debug();
  (void)IndexKeyComparator::order(ka, kb);

  auto ca = SortableIndexKey::create(ImmutableRecord::from_payload(a), info);
  auto cb = SortableIndexKey::create(ImmutableRecord::from_payload(b), info);
  if (ca && cb) {
    auto ab = (*ca)->compare(**cb);
    auto ba = (*cb)->compare(**ca);
    if (!ab || !ba) __builtin_trap();
    if ((*ab < 0) != (*ba > 0) || (*ab == 0) != (*ba == 0)) __builtin_trap();
  }
  return 0;
}
