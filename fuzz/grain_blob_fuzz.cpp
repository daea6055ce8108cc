// Hostile bytes into the grain reader, whole and behind a valid header: any
// result or error is fine; a crash, an overread, or one allocation larger than
// the input can justify is not. Inputs that parse as JSON also go through the
// writer as a grain's context: whatever it accepts, the reader must accept
// and decode to the same hash.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_map.h"
#include "orrindb-core/serialize.h"

namespace {

bool g_watch = false;
size_t g_largest = 0;

void on_malloc(const volatile void*, size_t size) {
  if (g_watch && size > g_largest) g_largest = size;
}
void on_free(const volatile void*) {}

void read_all(const orrindb_core::DeserializedGrain& g) {
  for (const auto& [name, value] : g.fields) {
    (void)g.get_str(name);
    (void)g.get_i64(name);
    (void)g.get_f64(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The digest library sets itself up on first use; not the input's doing.
  (void)orrindb_core::Hash::of({});
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orrindb_core;
  std::span<const uint8_t> input(data, size);
  std::vector<uint8_t> framed = {1, 0, 1, 0, 0, 0, 0, 0, 0};
  framed.insert(framed.end(), data, data + size);

  g_largest = 0;
  g_watch = true;
  auto whole = deserialize_blob(input);
  auto behind_header = deserialize_blob(framed);
  g_watch = false;
  // Elements are 16-byte JSON values and each needs a byte of input.
  if (g_largest > 32 * framed.size() + 4096) __builtin_trap();
  if (whole) {
    if (whole->hash != Hash::of(input)) __builtin_trap();
    read_all(*whole);
  }
  if (behind_header) read_all(*behind_header);

  Json json = Json::parse(data, data + size, nullptr, false);
  if (!json.is_discarded()) {
    GrainCommon c;
    c.created_at = 0;
    c.context = std::move(json);
    auto g = serialize_grain(GrainType::State, c, [](GrainMap&) {});
    if (g) {
      auto back = deserialize_blob(g->blob);
      if (!back || back->hash != g->hash) __builtin_trap();
    }
  }
  return 0;
}
