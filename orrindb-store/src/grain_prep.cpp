// Preparation: decode, intern the texts, tokenise the projected text, then
// reserve the batch's seq, op_seq and clock ranges. What touches the file
// here (new terms, new vocabulary tokens) commits before the writer's rows
// do, or together with them on the write road, and stays when they roll back.
#include "orrindb-store/src/grain_prep.h"

#include <array>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/store.h"
#include "orrindb-store/src/tokenizer.h"

namespace orrindb_store {

namespace {

// The fields preparation reads, found in one pass over a viewed grain: a
// look-up per name scanned the fields again for each of the ten.
struct ViewedFields {
  enum Name : uint8_t {
    Namespace, Subject, Relation, Object, SessionId, ValidFrom, ValidTo, CreatedAt, EmbeddingText, Content, kNames
  };
  static constexpr std::array<std::string_view, kNames> kKeys = {
      "namespace", "subject", "relation", "object", "session_id", "valid_from", "valid_to", "created_at",
      "embedding_text", "content"};

  const orrindb_core::ViewedGrain& g;
  std::array<const orrindb_core::FieldView*, kNames> at{};

  explicit ViewedFields(const orrindb_core::ViewedGrain& grain) : g(grain) {
    // Forward, so that a repeated key ends on its last value, as the map
    // reader keeps it.
    for (const auto& f : g.fields)
      for (uint8_t n = 0; n < kNames; ++n)
        if (f.key == kKeys[n]) {
          at[n] = &f;
          break;
        }
  }
  // The same answers DeserializedGrain's get_str and get_i64 give.
  std::optional<std::string_view> get_str(Name n) const {
    const auto* f = at[n];
    return f ? g.str(*f) : std::nullopt;
  }
  std::optional<int64_t> get_i64(Name n) const {
    const auto* f = at[n];
    if (!f) return std::nullopt;
    if (f->kind == orrindb_core::FieldView::Kind::Integer) return f->integer;
    if (f->kind == orrindb_core::FieldView::Kind::Unsigned && f->unsigned_integer <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(f->unsigned_integer);
    return std::nullopt;
  }
  orrindb_core::GrainType grain_type() const { return g.grain_type; }
};

// The decoded map read through the same names.
struct MappedFields {
  using Name = ViewedFields::Name;
  const orrindb_core::DeserializedGrain& g;
  std::optional<std::string_view> get_str(Name n) const { return g.get_str(ViewedFields::kKeys[n]); }
  std::optional<int64_t> get_i64(Name n) const { return g.get_i64(ViewedFields::kKeys[n]); }
  orrindb_core::GrainType grain_type() const { return g.grain_type; }
};

using N = ViewedFields::Name;

template <class Fields>
GrainView view_of(const Fields& g, const WallClock& clock) {
  GrainView v;
  v.namespace_ = g.get_str(N::Namespace).value_or("shared");
  v.subject = g.get_str(N::Subject);
  v.relation = g.get_str(N::Relation);
  v.object = g.get_str(N::Object);
  v.session_id = g.get_str(N::SessionId);
  v.valid_from = g.get_i64(N::ValidFrom);
  v.valid_to = g.get_i64(N::ValidTo);
  v.created_at = g.get_i64(N::CreatedAt).value_or(now_ms(clock));
  v.gtype = g.grain_type();
  return v;
}

// The projected text as one of the grain's own texts where it is one, or
// else joined into `joined`.
template <class Fields>
std::optional<std::string_view> projected_view(const Fields& g, std::string& joined) {
  if (auto e = g.get_str(N::EmbeddingText); e && !orrindb_core::trim_white_space(*e).empty()) return e;
  auto s = g.get_str(N::Subject), r = g.get_str(N::Relation), o = g.get_str(N::Object);
  auto c = g.get_str(N::Content);
  const bool triple = s && r && o;
  if (!triple) return c;
  // One allocation of the whole text.
  joined.clear();
  joined.reserve(s->size() + r->size() + o->size() + 2 + (c ? c->size() + 1 : 0));
  joined.append(*s).append(" ").append(*r).append(" ").append(*o);
  if (c) joined.append(" ").append(*c);
  return joined;
}

template <class Fields>
std::optional<std::string> projected_of(const Fields& g) {
  std::string joined;
  const auto text = projected_view(g, joined);
  if (!text) return std::nullopt;
  if (text->data() == joined.data()) return joined;
  return std::string(*text);
}

}  // namespace

GrainView extract_view(const orrindb_core::DeserializedGrain& g, const WallClock& clock) {
  return view_of(MappedFields{g}, clock);
}

std::optional<std::string> projected_text(const orrindb_core::DeserializedGrain& g) {
  return projected_of(MappedFields{g});
}

Result<GrainPrep> OrrinDB::prep_from_blob(std::vector<uint8_t> blob, const Hash& hash) {
  // The hash came with the blob (the add's encoder made both, an import
  // brings its key): digesting the bytes again would give what is unused.
  // Viewed rather than built into a map: the texts interned below are
  // views into the blob, and the grain's buffers are the store's, kept
  // from one grain to the next.
  orrindb_core::ViewedGrain& grain = prep_grain_;
  STORE_TRY_VOID(orrindb_core::deserialize_viewed(blob, hash, grain));
  const ViewedFields fields(grain);
  const GrainView view = view_of(fields, clock_);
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
  std::string joined;
  const std::optional<std::string_view> text = projected_view(fields, joined);
  if (embedder_ && text) p.embedding = STORE_TRY(embedder_->embed(*text));
  if (text_index_ && text) {
    if (!defer_text_index_) {
      TokenFreqs& freqs = prep_freqs_;
      token_freqs(*text, freqs);
      p.postings.reserve(freqs.terms.size());
      for (const auto& [token, count] : freqs.terms) {
        const VocabRef ref = STORE_TRY(vocab_ref(token));
        // Its prep is filled in by prep_items, the one caller that defers.
        if (ref.pending) fresh_.token_uses.emplace_back(UINT32_MAX, static_cast<uint32_t>(p.postings.size()));
        p.postings.emplace_back(ref.id, static_cast<int64_t>(count));
      }
      p.doc_len = static_cast<int64_t>(freqs.doc_len);
    }
    // A text of the blob is kept as its place there; a joined or decoded
    // one (a binary value's hex) is kept as it is.
    const auto at = reinterpret_cast<uintptr_t>(text->data()), base = reinterpret_cast<uintptr_t>(blob.data());
    if (!blob.empty() && blob.size() <= UINT32_MAX && at >= base && at - base <= blob.size() - text->size() &&
        text->size() <= blob.size()) {
      p.text_kind = GrainPrep::TextKind::InBlob;
      p.text_at = static_cast<uint32_t>(at - base);
      p.text_len = static_cast<uint32_t>(text->size());
    } else {
      p.text_kind = GrainPrep::TextKind::Owned;
      p.owned_text = text->data() == joined.data() ? std::move(joined) : std::string(*text);
    }
  }
  p.blob = std::move(blob);
  return p;
}

Result<std::vector<GrainPrep>> OrrinDB::prep_items(std::span<const orrindb_core::AddableDyn* const> items) {
  // The batch's new terms and tokens are written together once every item
  // is prepared, also when one fails: the file holds every cached term and
  // token.
  const size_t first_term = fresh_.terms.size();
  const size_t first_token = fresh_.tokens.size();
  fresh_.defer_terms = fresh_.active;
  fresh_.first_pending_token = first_token;
  fresh_.token_uses.clear();
  auto prep_all = [&]() -> Result<std::vector<GrainPrep>> {
    std::vector<GrainPrep> preps;
    preps.reserve(items.size());
    for (const auto* item : items) {
      auto enc = STORE_TRY(item->serialize_dyn());
      const size_t uses = fresh_.token_uses.size();
      preps.push_back(STORE_TRY(prep_from_blob(std::move(enc.blob), enc.hash)));
      for (size_t u = uses; u < fresh_.token_uses.size(); ++u)
        fresh_.token_uses[u].first = static_cast<uint32_t>(preps.size() - 1);
    }
    return preps;
  };
  auto preps = prep_all();
  fresh_.defer_terms = false;
  auto written = write_fresh_terms(first_term);
  std::vector<int64_t> token_ids;
  auto tokens_written = write_fresh_tokens(first_token, token_ids);
  if (preps && !written) return Err(std::move(written).error());
  if (preps && !tokens_written) return Err(std::move(tokens_written).error());
  if (preps)
    for (const auto& [prep, posting] : fresh_.token_uses) {
      auto& id = (*preps)[prep].postings[posting].first;
      id = token_ids[static_cast<size_t>(id) - first_token];
    }
  fresh_.token_uses.clear();
  release_prep_scratch();
  return preps;
}

void OrrinDB::release_prep_scratch() {
  // The last grain's composite values (a context map, say) are let go now
  // rather than at the next write, which may come much later.
  prep_grain_.composites.clear();
  // Kept between grains so that a batch allocates nothing for them; but one
  // grain of a long text or many fields grew them, and its room stayed for
  // the life of the store.
  constexpr size_t kKeptBytes = 16 * 1024;
  auto room = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  if (room(prep_grain_.fields) + room(prep_grain_.composites) > kKeptBytes) {
    prep_grain_.fields = {};
    prep_grain_.composites = {};
  }
  if (room(prep_freqs_.lowered) + room(prep_freqs_.runs) + room(prep_freqs_.terms) > kKeptBytes)
    prep_freqs_ = TokenFreqs();
  if (room(fresh_.token_uses) > kKeptBytes) fresh_.token_uses = {};
}

ReservedBatch OrrinDB::reserve(int64_t n) {
  ReservedBatch b;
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
  ReservedBatch b = reserve(static_cast<int64_t>(preps.size()));
  b.preps = std::move(preps);
  return b;
}

}  // namespace orrindb_store
