#pragma once
// The writer of grain blobs: the 9-byte header, then one MessagePack map whose
// keys are compact field keys. Canonical: ascending keys, smallest forms,
// texts in NFC, non-finite floats refused, so the same record with the same
// creation time always gives the same bytes and so the same content address.
#include <cstdint>
#include <functional>
#include <vector>

#include "orrindb-core/grain_type.h"
#include "orrindb-core/hash.h"
#include "orrindb-core/header.h"
#include "orrindb-core/orrindb_error.h"

namespace orrindb_core {

class GrainRecord;
class GrainMap;
struct GrainCommon;

struct SerializedGrain {
  std::vector<uint8_t> blob;  // header and payload
  Hash hash;                  // SHA-256 of the blob
};

// Encodes a record; it is left unchanged. Without a creation time the
// current wall-clock time is stamped into the payload and the header.
Result<SerializedGrain> serialize_grain(const GrainRecord& grain);

// The pipeline for a type's own fields given as a callback.
Result<SerializedGrain> serialize_grain(GrainType type, const GrainCommon& common,
                                        const std::function<void(GrainMap&)>& own_fields);

// Inserts the common fields, then the extra fields, into the map.
void add_common_fields(const GrainCommon& common, int64_t created_at_ms, GrainMap& map);

// Milliseconds since the Unix epoch, from the wall clock.
int64_t now_ms();

}  // namespace orrindb_core
