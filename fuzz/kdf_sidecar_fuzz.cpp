// Hostile bytes as a KDF sidecar, the one file beside a memory that is read
// before any key exists: no crash, every failure a crypto error, and what
// parses lies in the accepted ranges with a 16-byte salt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orrindb-store/src/key_derivation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = orrindb_store::parse_kdf_sidecar(text, "/fuzz/m.db.kdf");
  if (!r) {
    if (!r.error().is(orrindb_core::OrrinDbError::Kind::Crypto)) std::abort();
    return 0;
  }
  if (r->memory_kib < 8 || r->memory_kib > 1'048'576 || r->time_cost < 1 || r->time_cost > 16 ||
      r->parallelism < 1 || r->parallelism > 16)
    std::abort();
  return 0;
}
