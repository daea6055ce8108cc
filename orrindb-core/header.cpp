/*
 * Packs the grain head into its 9 bytes and back, and derives its fields and sensitivity level
 * from a namespace, a creation time and tags. The constructor leaves the flags at zero, so a
 * caller sets sensitivity and flag bits before encode. encode and decode spell out the same
 * offsets by hand and must change together.
 */
#include "orrindb-core/header.h"

#include "orrindb-core/hash.h"
#include "orrindb-core/registry.h"

namespace orrindb_core {

uint16_t namespace_fingerprint(std::optional<std::string_view> ns) {
  if (!ns || ns->empty()) return 0;
  Hash h = Hash::of(std::span(reinterpret_cast<const uint8_t*>(ns->data()), ns->size()));
  return static_cast<uint16_t>(h.bytes()[0] << 8 | h.bytes()[1]);
}

uint32_t created_at_seconds(int64_t ms) {
  // Values from -999 to -1 fall through to the division, which truncates them to 0, so the cast
  // gets no negative number.
  if (ms < -999) return 0;
  if (ms > 4'294'967'295'999LL) return UINT32_MAX;
  return static_cast<uint32_t>(ms / 1000);
}

MgHeader::MgHeader(GrainType type, std::optional<std::string_view> ns, int64_t created_at_ms)
    : type_code(code_of(type)),
      namespace_hash(namespace_fingerprint(ns)),
      created_at_sec(created_at_seconds(created_at_ms)) {}

std::array<uint8_t, kHeaderSize> MgHeader::encode() const {
  return {version,
          flags,
          type_code,
          static_cast<uint8_t>(namespace_hash >> 8),
          static_cast<uint8_t>(namespace_hash),
          static_cast<uint8_t>(created_at_sec >> 24),
          static_cast<uint8_t>(created_at_sec >> 16),
          static_cast<uint8_t>(created_at_sec >> 8),
          static_cast<uint8_t>(created_at_sec)};
}

MgHeader MgHeader::decode(std::span<const uint8_t, kHeaderSize> b) {
  MgHeader h;
  h.version = b[0];
  h.flags = b[1];
  h.type_code = b[2];
  h.namespace_hash = static_cast<uint16_t>(b[3] << 8 | b[4]);
  // Widened first, because a top byte of 0x80 or more would shift into the sign bit of a promoted
  // int.
  h.created_at_sec = static_cast<uint32_t>(b[5]) << 24 | static_cast<uint32_t>(b[6]) << 16 |
                     static_cast<uint32_t>(b[7]) << 8 | b[8];
  return h;
}

uint8_t detect_sensitivity(std::span<const std::string> tags) {
  uint8_t level = 0;
  for (const auto& t : tags) {
    // Nothing outranks 3, so the walk can end here. Level 2 keeps going, as a later phi: tag may
    // still raise it.
    if (t.starts_with("phi:")) return 3;
    if (t.starts_with("pii:") || t.starts_with("sec:") || t.starts_with("legal:")) {
      level = 2;
    } else if (level == 0 && t.starts_with("reg:")) {
      level = 1;
    }
  }
  return level;
}

bool is_derived_source(std::string_view s) {
  return s == "inferred" || s == "consolidated" || s == "a2a_recalled" || s == "llm_generated";
}

}  // namespace orrindb_core
