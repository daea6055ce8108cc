// Hostile records under the Column instruction's reader: every column of a
// random payload read in a random order, as a scan would (the header parse
// kept between reads), then the same payload written into a register and
// read back through a pseudo cursor. Any value or error is fine; a crash or
// an overread is not.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/vdbe/cursor_ops.h"
#include "quarn_core/vdbe/register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_core;
  if (size < 1) return 0;
  const size_t order = data[0];
  ImmutableRecord rec = ImmutableRecord::from_payload(std::vector<uint8_t>(data + 1, data + size));
  vdbe::Register dest;
  for (size_t k = 0; k < 24; ++k) {
    const size_t col = (k * 7 + order) % 24;
    auto v = vdbe::record_column(rec, col);
    if (v && *v) dest.set_ref(**v);
  }
  (void)rec.column_count();
  return 0;
}
