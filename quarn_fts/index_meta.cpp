/*
 * Turns the committed state of an index into JSON text and back, and counts its live documents.
 * Writing does no checks of its own; reading goes in stages (size and nesting, counters, schema,
 * segments) and returns an error at the first thing it refuses. The counters come before the
 * segments because each segment identifier is checked against next_segment_id. The state is built
 * in a local value, so a failed read hands back nothing half filled.
 */
#include "quarn_fts/index_meta.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string_view>

#include "quarn_common/json_nesting.h"

namespace quarn_fts {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxMetaBytes = 16 * 1024 * 1024;
constexpr size_t kMaxDepth = 8;
constexpr uint64_t kMaxCounter = uint64_t{1} << 62;

FtsError bad(std::string what) { return FtsError::corrupt("meta.json: " + std::move(what)); }


// False for a missing key, a string, a fraction or a negative number: the library holds 5 as
// unsigned, but -5 as signed and 5.0 as floating point. The output is written only on success.
bool get_u64(const json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

// Exactly 16 lowercase digits, so the value fits 64 bits and has one spelling. Each digit shifts
// the earlier ones up by four bits: 14 zeros and "1f" give 1, then 1 * 16 + 15 = 31. After a
// failure the output may hold a partial value.
bool parse_hex_id(const std::string& s, uint64_t& out) {
  if (s.size() != 16) return false;
  out = 0;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return false;
    out = out << 4 | static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace

uint64_t IndexMeta::live_docs() const {
  uint64_t n = 0;
  for (const auto& s : segments) n += s.live_docs();
  return n;
}

std::string serialize_index_meta(const IndexMeta& meta) {
  // Created as an array so that an empty list is written as [] and not as null, which the parser
  // would refuse; the segments below do the same.
  json fields = json::array();
  for (const auto& f : meta.schema.text_fields())
    fields.push_back({{"name", f.name}, {"analyzer", std::string(analyzer_name(f.analyzer))}});
  json segments = json::array();
  for (const auto& s : meta.segments)
    segments.push_back({{"id", segment_stem(s.id)},
                        {"max_doc", s.max_doc},
                        {"del_gen", s.del_gen},
                        {"num_deleted", s.num_deleted}});
  json doc = {{"version", 1},
              {"opstamp", meta.opstamp},
              {"next_segment_id", meta.next_segment_id},
              {"schema", {{"fields", fields}}},
              {"segments", segments}};
  return doc.dump();
}

Result<IndexMeta> parse_index_meta(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxMetaBytes) return fail(bad("file too large"));
  // The parser recurses on nesting: deep input is refused before it sees it.
  if (quarn_common::json_nesting_exceeds(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                         kMaxDepth))
    return fail(bad("nested too deeply"));
  // With exceptions off, malformed text comes back as a discarded value, tested next, instead of a
  // throw.
  const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail(bad("not a JSON object"));
  IndexMeta meta;
  uint64_t version = 0;
  if (!get_u64(doc, "version", version) || version != 1) return fail(bad("unsupported version"));
  if (!get_u64(doc, "opstamp", meta.opstamp) || !get_u64(doc, "next_segment_id", meta.next_segment_id))
    return fail(bad("missing opstamp or next_segment_id"));
  // Far below where counting on from them could wrap around.
  if (meta.next_segment_id == 0 || meta.next_segment_id > kMaxCounter || meta.opstamp > kMaxCounter)
    return fail(bad("implausible opstamp or next_segment_id"));

  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_object()) return fail(bad("missing schema"));
  auto fields = schema->find("fields");
  if (fields == schema->end() || !fields->is_array()) return fail(bad("missing schema fields"));
  for (const auto& f : *fields) {
    if (!f.is_object()) return fail(bad("malformed field"));
    auto name = f.find("name");
    auto analyzer = f.find("analyzer");
    if (name == f.end() || !name->is_string() || analyzer == f.end() || !analyzer->is_string())
      return fail(bad("malformed field"));
    auto added = meta.schema.add_text_field(name->get<std::string>(), analyzer->get<std::string>());
    if (!added) return fail(bad(added.error().message));
  }

  auto segments = doc.find("segments");
  if (segments == doc.end() || !segments->is_array()) return fail(bad("missing segments"));
  std::set<uint64_t> seen;
  for (const auto& s : *segments) {
    if (!s.is_object()) return fail(bad("malformed segment"));
    SegmentMeta seg;
    auto id = s.find("id");
    uint64_t max_doc = 0;
    if (id == s.end() || !id->is_string() || !parse_hex_id(id->get<std::string>(), seg.id))
      return fail(bad("malformed segment id"));
    if (!get_u64(s, "max_doc", max_doc) || !get_u64(s, "del_gen", seg.del_gen) ||
        !get_u64(s, "num_deleted", seg.num_deleted))
      return fail(bad("malformed segment"));
    // A segment keeps at least one live document, and has a deletion generation exactly when
    // something is deleted. With max_doc 10, num_deleted 9 and del_gen 1 pass; num_deleted 10 is
    // refused, and so is del_gen 1 with num_deleted 0. The upper bound makes the narrowing to 32
    // bits below lossless.
    if (max_doc == 0 || max_doc > INT32_MAX || seg.num_deleted >= max_doc || (seg.del_gen == 0) != (seg.num_deleted == 0))
      return fail(bad("implausible segment counts"));
    // next_segment_id must lie above every listed identifier: with 5, identifier 4 passes and 5 is
    // refused. The set catches an identifier listed twice.
    if (seg.id >= meta.next_segment_id || !seen.insert(seg.id).second) return fail(bad("segment id out of sequence"));
    seg.max_doc = static_cast<uint32_t>(max_doc);
    meta.segments.push_back(seg);
  }
  return meta;
}

}  // namespace quarn_fts
