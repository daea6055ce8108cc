#include "quarn_fts/searcher.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quarn_fts {

Result<Searcher> Searcher::open(Directory& dir, const IndexMeta& meta) {
  Searcher s;
  s.meta_ = meta;
  s.field_lengths_.assign(meta.schema.text_field_count(), 0);
  for (const auto& seg : meta.segments) {
    auto r = SegmentReader::open(dir, meta.schema, seg);
    if (!r) return fail(r.error());
    for (size_t f = 0; f < s.field_lengths_.size(); ++f)
      s.field_lengths_[f] += (*r)->live_field_length(static_cast<FieldId>(f + 1));
    s.num_docs_ += seg.live_docs();
    s.segments_.push_back(std::move(*r));
  }
  s.scratch_.resize(s.segments_.size());
  return s;
}

Query Searcher::words_query(std::string_view text, std::span<const FieldId> fields) const {
  Query q;
  std::set<std::pair<FieldId, std::string>> seen;
  for (FieldId f : fields) {
    if (!meta_.schema.is_text_field(f)) continue;
    for (auto& t : analyze(meta_.schema.text_field(f).analyzer, text))
      if (seen.emplace(f, t.text).second) q.terms.push_back({f, std::move(t.text)});
  }
  return q;
}

Result<std::vector<Hit>> Searcher::search(const Query& query, size_t limit,
                                          std::span<const std::pair<FieldId, float>> boosts) {
  std::vector<Hit> hits;
  for (const auto& [f, w] : boosts)
    if (!(w > 0) || !std::isfinite(w)) return fail(FtsError::invalid("a field boost must be a positive number"));
  if (limit == 0 || num_docs_ == 0) return hits;
  const double n = static_cast<double>(num_docs_);

  // Documents touched, per segment; their sums live in scratch_.
  std::vector<std::vector<uint32_t>> touched(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) scratch_[i].assign(segments_[i]->max_doc(), 0.0);

  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> matches(segments_.size());
  std::set<std::pair<FieldId, std::string>> done;
  for (const auto& tq : query.terms) {
    if (!meta_.schema.is_text_field(tq.field) || !done.emplace(tq.field, tq.term).second) continue;
    const std::string key = term_key(tq.field, tq.term);
    uint64_t df = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
      auto& seg = *segments_[i];
      matches[i].clear();
      const TermInfo* t = seg.find_term(key);
      if (!t) continue;
      auto bytes = seg.read_postings(*t);
      if (!bytes) return fail(bytes.error());
      PostingDecoder dec(*bytes, t->doc_freq, seg.max_doc());
      while (dec.next())
        if (!seg.is_deleted(dec.doc())) matches[i].emplace_back(dec.doc(), dec.term_freq());
      if (dec.failed()) return fail(FtsError::corrupt("damaged postings in segment " + segment_stem(seg.meta().id)));
      df += matches[i].size();
    }
    if (df == 0) continue;
    double boost = 1.0;
    for (const auto& [f, w] : boosts)
      if (f == tq.field) boost = w;
    const double idf = std::log(1.0 + (n - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5));
    double avgdl = static_cast<double>(field_lengths_[tq.field - 1]) / n;
    if (!(avgdl > 0)) avgdl = 1.0;
    for (size_t i = 0; i < segments_.size(); ++i) {
      auto& seg = *segments_[i];
      for (const auto& [doc, tf] : matches[i]) {
        const double dl = seg.field_length(tq.field, doc);
        const double f = tf;
        const double score = boost * idf * (f * (kK1 + 1.0)) / (f + kK1 * (1.0 - kB + kB * dl / avgdl));
        if (scratch_[i][doc] == 0.0) touched[i].push_back(doc);
        scratch_[i][doc] += score;
      }
    }
  }

  auto better = [](const Hit& a, const Hit& b) { return a.score > b.score || (a.score == b.score && a.rowid < b.rowid); };
  // A heap whose top is the worst of the best `limit` so far.
  for (size_t i = 0; i < segments_.size(); ++i) {
    for (uint32_t doc : touched[i]) {
      Hit h{static_cast<float>(scratch_[i][doc]), static_cast<uint32_t>(i), doc, segments_[i]->rowid(doc)};
      if (hits.size() < limit) {
        hits.push_back(h);
        std::push_heap(hits.begin(), hits.end(), better);
      } else if (better(h, hits.front())) {
        std::pop_heap(hits.begin(), hits.end(), better);
        hits.back() = h;
        std::push_heap(hits.begin(), hits.end(), better);
      }
    }
  }
  std::sort_heap(hits.begin(), hits.end(), better);
  return hits;
}

}  // namespace quarn_fts
