// Preparation: decode, intern the texts, tokenise the projected text, then
// reserve the batch's seq, op_seq and clock ranges. What touches the file
// here (new terms, new vocabulary tokens) commits before the writer's rows
// do, or together with them on the write road, and stays when they roll back.
#include "orrindb-store/src/grain_prep.h"

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"

namespace orrindb_store {

GrainView extract_view(const orrindb_core::DeserializedGrain& g, const WallClock& clock) {
  GrainView v;
  v.namespace_ = g.get_str("namespace").value_or("shared");
  v.subject = g.get_str("subject");
  v.relation = g.get_str("relation");
  v.object = g.get_str("object");
  v.session_id = g.get_str("session_id");
  v.valid_from = g.get_i64("valid_from");
  v.valid_to = g.get_i64("valid_to");
  v.created_at = g.get_i64("created_at").value_or(now_ms(clock));
  v.gtype = g.grain_type;
  return v;
}

std::optional<std::string> projected_text(const orrindb_core::DeserializedGrain& g) {
  if (auto e = g.get_str("embedding_text"); e && !orrindb_core::trim_white_space(*e).empty()) return std::string(*e);
  std::string out;
  bool any = false;
  auto s = g.get_str("subject"), r = g.get_str("relation"), o = g.get_str("object");
  if (s && r && o) {
    out.append(*s).append(" ").append(*r).append(" ").append(*o);
    any = true;
  }
  if (auto c = g.get_str("content")) {
    if (any) out += ' ';
    out += *c;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

Result<GrainPrep> OrrinDB::prep_from_blob(std::vector<uint8_t> blob, const Hash& hash) {
  // The hash came with the blob (the add's encoder made both, an import
  // brings its key): digesting the bytes again would give what is unused.
  const auto grain = STORE_TRY(orrindb_core::deserialize_blob(blob, hash));
  const GrainView view = extract_view(grain, clock_);
  GrainPrep p;
  p.hash = hash;
  p.gtype = static_cast<int64_t>(view.gtype);
  p.created_at = view.created_at;
  p.valid_from = view.valid_from;
  p.valid_to = view.valid_to;
  // Ids in this order: namespace, subject, relation, object, session id.
  p.ns = STORE_TRY(term_id(view.namespace_));
  if (view.subject && view.relation && view.object) {
    TripleIds t;
    t.s = STORE_TRY(term_id(*view.subject));
    t.p = STORE_TRY(term_id(*view.relation));
    t.o = STORE_TRY(term_id(*view.object));
    p.triple = t;
    p.is_entity_relation = entity_relations_.contains(std::string(*view.relation));
  }
  if (view.session_id) p.session = STORE_TRY(term_id(*view.session_id));
  auto text = projected_text(grain);
  if (embedder_ && text) p.embedding = STORE_TRY(embedder_->embed(*text));
  if (text_index_ && text) {
    if (!defer_text_index_) {
      const TokenFreqs freqs = token_freqs(*text);
      p.postings.reserve(freqs.terms.size());
      for (const auto& [token, count] : freqs.terms)
        p.postings.emplace_back(STORE_TRY(fts_term_id(token)), static_cast<int64_t>(count));
      p.doc_len = static_cast<int64_t>(freqs.doc_len);
    }
    p.text = std::move(text);
  }
  p.blob = std::move(blob);
  return p;
}

Result<std::vector<GrainPrep>> OrrinDB::prep_items(std::span<const orrindb_core::AddableDyn* const> items) {
  std::vector<GrainPrep> preps;
  preps.reserve(items.size());
  for (const auto* item : items) {
    auto enc = STORE_TRY(item->serialize_dyn());
    preps.push_back(STORE_TRY(prep_from_blob(std::move(enc.blob), enc.hash)));
  }
  return preps;
}

ReservedBatch OrrinDB::reserve(std::vector<GrainPrep> preps) {
  ReservedBatch b;
  const auto n = static_cast<int64_t>(preps.size());
  b.preps = std::move(preps);
  b.first_seq = next_seq_;
  next_seq_ = add_saturating(next_seq_, n);
  b.first_op_seq = next_op_seq_;
  next_op_seq_ = add_saturating(next_op_seq_, n);
  b.first_hlc = reserve_hlc(n);
  return b;
}

Result<ReservedBatch> OrrinDB::prep_and_reserve(std::span<const orrindb_core::AddableDyn* const> items) {
  std::vector<GrainPrep> preps;
  STORE_TRY_VOID(interning_outside_write([&]() -> Result<void> {
    preps = STORE_TRY(prep_items(items));
    return {};
  }));
  return reserve(std::move(preps));
}

}  // namespace orrindb_store
