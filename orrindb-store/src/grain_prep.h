#pragma once
// Grain preparation: everything an insert writes, worked out before the
// write transaction opens, so that the transaction only writes rows.
//
// GrainView is what the store reads out of a decoded grain; GrainPrep is one
// grain ready for insertion, every text already a term id and its projected
// text already tokenised into BM25 postings. The grain's seq is not part of
// it: the insert derives it from the range the batch reserved.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/grain_type.h"
#include "orrindb-core/hash.h"
#include "orrindb-store/src/store_clock.h"

namespace orrindb_store {

// Its texts point into the decoded grain, which must outlive it: they are
// looked up in the term caches, and copies made for the look-ups were a
// share of every add.
struct GrainView {
  std::string_view namespace_;  // "shared" when the grain has none
  std::optional<std::string_view> subject;
  std::optional<std::string_view> relation;
  std::optional<std::string_view> object;
  std::optional<std::string_view> session_id;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  int64_t created_at = 0;  // the clock's reading when the grain has none
  orrindb_core::GrainType gtype = orrindb_core::GrainType::Fact;
};

// Term ids of a grain's subject, relation and object: all three or none.
struct TripleIds {
  int64_t s = 0, p = 0, o = 0;
  friend bool operator==(const TripleIds&, const TripleIds&) = default;
};

struct GrainPrep {
  orrindb_core::Hash hash;
  std::vector<uint8_t> blob;
  int64_t ns = 0;
  int64_t gtype = 0;  // position in the fixed type order: fact 0 ... skill 10
  int64_t created_at = 0;
  std::optional<TripleIds> triple;
  std::optional<int64_t> session;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
  bool is_entity_relation = false;  // has a triple whose relation is an entity relation
  // The projected text, kept while text indexing is on (see text()). Most
  // often it is one text of the blob, an event's content, and then only its
  // place there is kept: a batch held a copy of every content beside its
  // blob. The place and the kind sit in what would be padding.
  enum class TextKind : uint8_t { None, Owned, InBlob };
  TextKind text_kind = TextKind::None;
  uint32_t text_at = 0, text_len = 0;
  std::string owned_text;
  // (fts_vocab id, term frequency) per distinct token of `text`; empty
  // unless text indexing is on and not deferred.
  std::vector<std::pair<int64_t, int64_t>> postings;
  int64_t doc_len = 0;  // tokens of `text` (all occurrences); 0 without postings
  // The embedding of the projected text, while a backend is installed
  // (whether or not text indexing is on).
  std::optional<std::vector<float>> embedding;
  // The grain a supersession replaces, written into the new row's
  // `supersedes` as it is inserted.
  std::optional<orrindb_core::Hash> supersedes;

  std::optional<std::string_view> text() const {
    switch (text_kind) {
      case TextKind::None: break;
      case TextKind::Owned: return owned_text;
      case TextKind::InBlob: return std::string_view(reinterpret_cast<const char*>(blob.data()) + text_at, text_len);
    }
    return std::nullopt;
  }
};

// A prepared batch and the ranges reserved for it: item i gets seq
// first_seq + i, op_seq first_op_seq + i and hlc first_hlc + i.
struct ReservedBatch {
  std::vector<GrainPrep> preps;
  int64_t first_seq = 0;
  int64_t first_op_seq = 0;
  int64_t first_hlc = 0;
};

// Strings must be JSON strings and integers JSON integers that fit 64 bits;
// anything else counts as absent.
GrainView extract_view(const orrindb_core::DeserializedGrain& g, const WallClock& clock = system_wall_clock());

// The one text that stands for a grain in the text index and the embedding
// space: a non-blank "embedding_text" as it is; else the triple joined by
// blanks and the "content", joined by a blank; else none.
std::optional<std::string> projected_text(const orrindb_core::DeserializedGrain& g);

}  // namespace orrindb_store
