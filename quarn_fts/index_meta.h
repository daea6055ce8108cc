#pragma once
// "meta.json": the committed state of an index, replaced whole by every
// commit. It names the schema and the live segments; files of segments it
// does not name are not part of the index.
//
//   {"version":1,"opstamp":N,"next_segment_id":N,
//    "schema":{"fields":[{"name":"title","analyzer":"default"},...]},
//    "segments":[{"id":"<16 hex digits>","max_doc":N,"del_gen":N,"num_deleted":N},...]}
//
// The file comes back from storage: parse_index_meta reads it as hostile
// input and refuses anything out of shape with a Corrupt error.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarn_fts/schema.h"
#include "quarn_fts/segment.h"

namespace quarn_fts {

struct IndexMeta {
  Schema schema;
  std::vector<SegmentMeta> segments;
  uint64_t next_segment_id = 1;
  uint64_t opstamp = 0;

  uint64_t live_docs() const;
  bool operator==(const IndexMeta&) const = default;
};

std::string serialize_index_meta(const IndexMeta& meta);
Result<IndexMeta> parse_index_meta(std::span<const uint8_t> bytes);

}  // namespace quarn_fts
