/*
 * Turns a grain into its stored blob and content hash. Both serialize_grain overloads lead to
 * serialize_with, which gathers the type name, the type's own fields and the common fields in a
 * GrainMap, checks the result, then writes header and payload into one buffer and hashes it. The
 * order of the puts matters, since extra fields come last and yield to names already present.
 * Nested records announce their entry count first and must then write exactly that many.
 */
#include "orrindb-core/serialize.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "orrindb-core/field_key.h"
#include "orrindb-core/grain.h"
#include "orrindb-core/grain_map.h"
#include "orrindb-core/header.h"
#include "orrindb-core/msgpack_guard.h"
#include "orrindb-core/nfc.h"
#include "orrindb-core/record_fields.h"
#include "orrindb-core/registry.h"

namespace orrindb_core {

namespace {

// Encoded values of the grain being written. Kept per thread so that a
// steady stream of grains reuses one buffer; a large grain's room is given
// back afterwards.
constexpr size_t kKeepScratch = 1 << 20;

// `own_fields` must not serialize another grain on the same thread, because both would write into
// the one scratch buffer.
template <class Fn>
Result<SerializedGrain> serialize_with(GrainType type, const GrainCommon& common, Fn&& own_fields) {
  thread_local std::vector<uint8_t> scratch;
  // Runs on every return, errors included. It is declared before the map and so destroyed after
  // it, when nothing uses the buffer any more. The swap gives the memory back, which clear() would
  // not do.
  struct Release {
    ~Release() {
      if (scratch.capacity() > kKeepScratch) std::vector<uint8_t>().swap(scratch);
    }
  } release;

  // Read once, so that the header and the created_at field carry the same time. A grain without
  // its own created_at can hash differently on each call.
  const int64_t created = common.created_at ? *common.created_at : now_ms();
  GrainMap map(scratch);
  map.put(key("type")).ascii(as_str(type));
  own_fields(map);
  add_common_fields(common, created, map);

  // A JSON value too deep was cut before the walk went deeper; it is
  // reported first, as if checked before any walk.
  if (map.values().too_deep()) return format_error("msgpack nesting too deep");
  if (map.values().non_finite()) return format_error("non-finite float (NaN/Inf) cannot be serialized");
  const size_t payload = map.payload_size();
  // Tested before the blob is allocated. The message adds the header size because the limit it
  // quotes is for the whole blob.
  if (payload > kMaxPayloadSize)
    return format_error(fmt::format("grain too large ({} bytes, maximum {})", payload + kHeaderSize, kMaxBlobSize));

  MgHeader header(type, common.namespace_ ? std::optional<std::string_view>(*common.namespace_) : std::nullopt,
                  created);
  // The flag bits repeat what the payload's common fields say, so both must come from the same
  // `common`.
  if (!common.content_refs.empty()) header.flags |= kFlagContentRef;
  if (!common.embedding_refs.empty()) header.flags |= kFlagEmbeddingRef;
  if (common.source_type && is_derived_source(*common.source_type)) header.flags |= kFlagDerivedSource;
  header.set_sensitivity(detect_sensitivity(common.structural_tags));

  SerializedGrain out;
  out.blob.resize(kHeaderSize + payload);
  auto h = header.encode();
  std::memcpy(out.blob.data(), h.data(), kHeaderSize);
  // Fills the room measured by payload_size(), so nothing may be put into the map between the two
  // calls.
  map.write_payload(out.blob.data() + kHeaderSize);

  // The guard expects the root value at the first byte, so the header is cut off.
  auto body = std::span<const uint8_t>(out.blob).subspan(kHeaderSize);
  if (auto end = guard_msgpack_shape(body); !end) return Err(std::move(end).error());
  // Hashed last and over the header too: a different flag or time gives a different address.
  out.hash = Hash::of(out.blob);
  return out;
}

void write_invalidation_policy(ValueWriter& w, const InvalidationPolicy& p) {
  // The count precedes the entries, so each optional needs a term here and a matching write below.
  // The 1 is `mode`, which has no test; with only scope and threshold set, the map announces 3.
  w.map(1 + p.authorized.has_value() + p.fallback_mode.has_value() + p.locked_until.has_value() +
        p.protection_reason.has_value() + p.scope.has_value() + p.threshold.has_value());
  if (p.authorized) w.key("authorized").text_list(*p.authorized);
  if (p.fallback_mode) w.key("fallback_mode").text(*p.fallback_mode);
  if (p.locked_until) w.key("locked_until").sint(*p.locked_until);
  w.key("mode").text(p.mode);
  if (p.protection_reason) w.key("protection_reason").text(*p.protection_reason);
  if (p.scope) w.key("scope").text(*p.scope);
  if (p.threshold) w.key("threshold").uint(*p.threshold);
}

// Sub-map keys in ascending byte order: "m" sorts before "md" and "mt".
void write_content_ref(ValueWriter& w, const ContentRef& r) {
  // The 1 counts `uri`, the one entry written without a test.
  w.map(1 + r.checksum.has_value() + r.modality.has_value() + r.metadata.has_value() + r.mime_type.has_value() +
        r.size_bytes.has_value());
  if (r.checksum) w.key(compact_content_ref_field("checksum")).text(*r.checksum);
  if (r.modality) w.key(compact_content_ref_field("modality")).text(*r.modality);
  if (r.metadata) w.key(compact_content_ref_field("metadata")).json(*r.metadata);
  if (r.mime_type) w.key(compact_content_ref_field("mime_type")).text(*r.mime_type);
  if (r.size_bytes) w.key(compact_content_ref_field("size_bytes")).uint(*r.size_bytes);
  w.key(compact_content_ref_field("uri")).text(r.uri);
}

void write_embedding_ref(ValueWriter& w, const EmbeddingRef& r) {
  // The 1 counts `vector_id`; a new optional needs both a term here and a write below.
  w.map(1 + r.distance_metric.has_value() + r.dimensions.has_value() + r.model.has_value() +
        r.modality_source.has_value());
  if (r.distance_metric) w.key(compact_embedding_ref_field("distance_metric")).text(*r.distance_metric);
  if (r.dimensions) w.key(compact_embedding_ref_field("dimensions")).uint(*r.dimensions);
  if (r.model) w.key(compact_embedding_ref_field("model")).text(*r.model);
  if (r.modality_source) w.key(compact_embedding_ref_field("modality_source")).text(*r.modality_source);
  w.key(compact_embedding_ref_field("vector_id")).text(r.vector_id);
}

void write_related_to(ValueWriter& w, const RelatedTo& r) {
  w.map(2 + r.weight.has_value());
  w.key(compact_related_to_field("hash")).text(r.hash);
  w.key(compact_related_to_field("relation_type")).text(r.relation_type);
  if (r.weight) w.key(compact_related_to_field("weight")).f64(*r.weight);
}

template <class T, class Fn>
void put_list(GrainMap& m, std::string_view k, const std::vector<T>& items, Fn write_one) {
  // Returns before the key is put, so an empty list leaves neither key nor value.
  if (items.empty()) return;
  ValueWriter& w = m.put(k);
  w.array(items.size());
  for (const auto& x : items) write_one(w, x);
}

}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  // Wall-clock time since the Unix epoch; it can step back when the system clock is set.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Only confidence and created_at are written unconditionally. The time comes from the parameter,
// already resolved by the caller, and `c.created_at` is not read here.
void add_common_fields(const GrainCommon& c, int64_t created_at_ms, GrainMap& m) {
  put_text(m, key("author_did"), c.author_did);
  m.put(key("confidence")).f64(c.confidence);
  m.put(key("created_at")).sint(created_at_ms);
  put_text(m, key("namespace"), c.namespace_);
  put_text(m, key("user_id"), c.user_id);
  if (!c.structural_tags.empty()) m.put(key("structural_tags")).text_list(c.structural_tags);
  put_text(m, key("source_type"), c.source_type);
  if (c.importance) m.put(key("importance")).f64(*c.importance);
  if (c.temporal_type) m.put(key("temporal_type")).ascii(as_str(*c.temporal_type));
  if (c.valid_from) m.put(key("valid_from")).sint(*c.valid_from);
  if (c.valid_to) m.put(key("valid_to")).sint(*c.valid_to);
  if (c.system_valid_from) m.put(key("system_valid_from")).sint(*c.system_valid_from);
  if (c.system_valid_to) m.put(key("system_valid_to")).sint(*c.system_valid_to);
  put_text(m, key("derived_from"), c.derived_from);
  if (c.consolidation_level) m.put(key("consolidation_level")).uint(*c.consolidation_level);
  put_text(m, key("origin_did"), c.origin_did);
  put_text(m, key("origin_namespace"), c.origin_namespace);
  put_text(m, key("superseded_by"), c.superseded_by);
  put_text(m, key("verification_status"), c.verification_status);
  put_text(m, key("embedding_text"), c.embedding_text);
  if (c.context) m.put(key("context")).context(*c.context);
  if (c.invalidation_policy) write_invalidation_policy(m.put(key("invalidation_policy")), *c.invalidation_policy);
  put_list(m, key("content_refs"), c.content_refs, write_content_ref);
  put_list(m, key("embedding_refs"), c.embedding_refs, write_embedding_ref);
  put_list(m, key("related_to"), c.related_to, write_related_to);

  // Extra values go last, under their own NFC names, and never replace a
  // field already written under that name or its compact key.
  for (const auto& [name, value] : c.extra_fields) {
    // The lookups use the normalized name because that is the one to be stored. An extra field
    // called "confidence" is silently dropped, since that field is already written.
    std::string n = is_nfc(name) ? name : to_nfc(name);
    if (m.contains(n) || m.contains(compact_field(n))) continue;
    // The map takes over the string, because `n` ends with this turn of the loop.
    m.put_owned(std::move(n)).json(value);
  }
}

Result<SerializedGrain> serialize_grain(const GrainRecord& g) {
  // write_fields is virtual, so the record's own type decides which fields go in. Capturing `g` by
  // reference is enough, as the lambda runs before this call returns.
  return serialize_with(g.grain_type(), g.common, [&g](GrainMap& m) { g.write_fields(m); });
}

Result<SerializedGrain> serialize_grain(GrainType type, const GrainCommon& common,
                                        const std::function<void(GrainMap&)>& own_fields) {
  // `own_fields` must hold a callable; an empty std::function throws when called.
  return serialize_with(type, common, own_fields);
}

}  // namespace orrindb_core
