// Hostile bytes into the hash-table spill entry reader: any entry or
// Corrupt error is fine; a crash, an overread or a read past the bytes is
// not. An entry that reads back is written again, and that writing must read
// back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quarn_core/vdbe/hash_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core;
  using namespace quarn_core::vdbe;
  std::span<const uint8_t> in(data, size);
  (void)HashEntry::deserialize_value(in);
  auto e = HashEntry::deserialize(in);
  if (!e) return 0;
  if (e->second > size) std::abort();
  const HashEntry& entry = e->first;
  std::vector<uint8_t> out(entry.serialized_size());
  if (entry.serialize_to_slice(out) != out.size()) std::abort();
  auto again = HashEntry::deserialize(out);
  if (!again || again->second != out.size()) std::abort();
  (void)hash_join_key(entry.key_values, std::vector<CollationSeq>{CollationSeq::nocase(), CollationSeq::rtrim()});
  return 0;
}
