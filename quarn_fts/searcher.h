#pragma once
// Ranked search over the segments one meta.json names.
//
// A query is a tree of words, phrases and boolean clauses (query.h). A
// document's score is, summed over the words and phrases it matches, their
// boosts times BM25 (k1 1.2, b 0.75) with
//   idf   = ln(1 + (N - df + 0.5) / (df + 0.5))
//   tf'   = tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl))
// where N, df and avgdl count the live documents of the whole index, not of
// one segment: the same live documents score the same however they were
// committed, deleted and merged. Hits come best first, equal scores by
// ascending rowid.
//
// A Searcher keeps scratch space and each segment a block cache: use one
// from one thread at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_fts/index_meta.h"
#include "quarn_fts/query.h"
#include "quarn_fts/segment.h"

namespace quarn_fts {


struct Hit {
  float score = 0;
  uint32_t segment = 0;  // ordinal in the searcher's segment list
  uint32_t doc = 0;
  int64_t rowid = 0;
};

class Searcher {
 public:
  static constexpr double kK1 = 1.2;
  static constexpr double kB = 0.75;

  static Result<Searcher> open(Directory& dir, const IndexMeta& meta);

  const Schema& schema() const { return meta_.schema; }
  const IndexMeta& meta() const { return meta_; }
  uint64_t num_docs() const { return num_docs_; }
  size_t segment_count() const { return segments_.size(); }
  SegmentReader& segment(size_t i) { return *segments_[i]; }

  // The words of `text`, analyzed by each field's own analyzer, as
  // alternatives over `fields` (what QueryParser gives for plain words).
  Query words_query(std::string_view text, std::span<const FieldId> fields) const;

  // Query trees deeper than this are refused (the parser's never are).
  static constexpr size_t kMaxQueryDepth = 256;

  // The `limit` best documents. `boosts` gives fields a weight other than 1,
  // on top of the query's own boosts.
  Result<std::vector<Hit>> search(const Query& query, size_t limit,
                                  std::span<const std::pair<FieldId, float>> boosts = {});

 private:
  IndexMeta meta_;
  std::vector<std::shared_ptr<SegmentReader>> segments_;
  uint64_t num_docs_ = 0;
  std::vector<uint64_t> field_lengths_;  // live tokens per text field

  // Documents as (segment << 32 | document, score), ascending.
  using Scored = std::vector<std::pair<uint64_t, double>>;
  Result<Scored> evaluate(const Query& q, double boost, std::span<const std::pair<FieldId, float>> boosts,
                          size_t depth);
  Result<Scored> evaluate_term(const Query& q, double boost);
  Result<Scored> evaluate_phrase(const Query& q, double boost);
  Scored all_live() const;
  double bm25(FieldId field, uint64_t df, double tf, double dl) const;
};

}  // namespace quarn_fts
