// The parts of a logical-log frame read before its operations: extension
// blocks with hostile record counts, kinds, flags and lengths; Protocol
// Buffers varints; and schema rows named in portable changes.
//   bytes 0..4: record count (little-endian); then the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quarn_core/coding.h"
#include "quarn_core/mvcc/persistent_storage/log_extension.h"
#include "quarn_core/mvcc/portable_logical.h"
#include "quarn_core/mvcc/proto_wire.h"

using namespace quarn_core;
using namespace quarn_core::mvcc;
using namespace quarn_core::mvcc::persistent_storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t count = read_le32(data);
  const std::span<const uint8_t> block(data + 4, size - 4);

  auto payload = find_extension_payload(block, count);
  if (payload) {
    // What is returned is record data taken from the block.
    if (payload->size() > block.size()) std::abort();
    // Wrapped again as one record, it reads back as itself.
    std::vector<uint8_t> wrapped;
    if (!append_extension_record(wrapped, kExtensionPortablePayload, *payload)) std::abort();
    auto again = find_extension_payload(wrapped, 1);
    if (!again || *again != *payload) std::abort();
  }

  size_t pos = 0;
  while (pos < block.size()) {
    const size_t before = pos;
    auto v = read_proto_varint_from_buf(block, pos);
    if (!v) break;
    if (pos <= before || pos - before > 10 || pos > block.size()) std::abort();
    std::vector<uint8_t> out;
    write_proto_varint(out, *v);
    size_t p2 = 0;
    auto back = read_proto_varint_from_buf(out, p2);
    if (!back || *back != *v || p2 != out.size()) std::abort();
  }

  auto row = portable_schema_row_from_record(block);
  if (row) (void)is_portable_schema_row(*row);
  return 0;
}
