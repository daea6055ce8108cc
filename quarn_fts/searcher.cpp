/*
 * Evaluates a query tree into lists of (document key, score) and keeps the best hits. open loads
 * the segments and sums live documents and field lengths over the index; search calls evaluate,
 * which recurses through boolean clauses and hands words and phrases to evaluate_term and
 * evaluate_phrase. The merge helpers need their inputs strictly ascending by key, which holds
 * because segments are visited in order and postings decode in ascending document order.
 */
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
    auto r = open_segment(dir, meta.schema, seg);
    if (!r) return fail(r.error());
    // Slot f belongs to field f + 1, since identifier 0 is the rowid; bm25 undoes the shift with
    // field - 1.
    for (size_t f = 0; f < s.field_lengths_.size(); ++f)
      s.field_lengths_[f] += (*r)->live_field_length(static_cast<FieldId>(f + 1));
    s.num_docs_ += seg.live_docs();
    s.segments_.push_back(std::move(*r));
  }
  return s;
}

Query Searcher::words_query(std::string_view text, std::span<const FieldId> fields) const {
  Query q;
  std::set<std::pair<FieldId, std::string>> seen;
  for (FieldId f : fields) {
    if (!meta_.schema.is_text_field(f)) continue;
    // A word repeated in the text gives one clause per field, so it is not scored twice. The set
    // takes its copy of the word before the clause moves it away.
    for (auto& t : analyze(meta_.schema.text_field(f).analyzer, text))
      if (seen.emplace(f, t.text).second) q.clauses.push_back({Occur::Should, Query::term(f, std::move(t.text))});
  }
  if (q.clauses.size() == 1) return std::move(q.clauses[0].query);
  return q;
}

namespace {

using Scored = std::vector<std::pair<uint64_t, double>>;

// Segment 2, document 5 gives 2 * 2^32 + 5 = 8589934597, so keys sort by segment first and then by
// document.
uint64_t doc_key(size_t segment, uint32_t doc) { return uint64_t{segment} << 32 | doc; }

// Both sets' documents, scores added.
Scored unite(const Scored& a, const Scored& b) {
  Scored out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].first) {
      out.push_back(a[i++]);
    } else if (b[j].first < a[i].first) {
      out.push_back(b[j++]);
    } else {
      out.emplace_back(a[i].first, a[i].second + b[j].second);
      ++i, ++j;
    }
  }
  // At most one of the two lists has anything left here, and its keys are all above those already
  // in out.
  out.insert(out.end(), a.begin() + static_cast<ptrdiff_t>(i), a.end());
  out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
  return out;
}

// The documents of `a`; with `keep_all` false only those also in `b`. Scores
// of documents in both are added.
Scored narrow(const Scored& a, const Scored& b, bool keep_all) {
  Scored out;
  out.reserve(keep_all ? a.size() : std::min(a.size(), b.size()));
  // j never moves back: the keys of a ascend, so what was skipped for one key is too small for the
  // next.
  size_t j = 0;
  for (const auto& [key, score] : a) {
    while (j < b.size() && b[j].first < key) ++j;
    if (j < b.size() && b[j].first == key) {
      out.emplace_back(key, score + b[j].second);
    } else if (keep_all) {
      out.emplace_back(key, score);
    }
  }
  return out;
}

// The documents of a that are not in b, with the scores of a; the scores in b play no part.
Scored subtract(const Scored& a, const Scored& b) {
  if (b.empty()) return a;
  Scored out;
  size_t j = 0;
  for (const auto& e : a) {
    while (j < b.size() && b[j].first < e.first) ++j;
    if (j == b.size() || b[j].first != e.first) out.push_back(e);
  }
  return out;
}

// The union of many sets, merged in pairs so that the work grows with the
// total times the logarithm of the count.
Scored unite_all(std::vector<Scored>&& sets) {
  if (sets.empty()) return {};
  while (sets.size() > 1) {
    std::vector<Scored> next;
    // Five sets become three, then two, then one; an odd last set is carried over to the next
    // round unmerged.
    for (size_t i = 0; i + 1 < sets.size(); i += 2) next.push_back(unite(sets[i], sets[i + 1]));
    if (sets.size() % 2) next.push_back(std::move(sets.back()));
    sets = std::move(next);
  }
  return std::move(sets[0]);
}

}  // namespace

// With 10 live documents, df 2, tf 1 and a field of average length, idf is ln(1 + 8.5 / 2.5) =
// 1.48 and the tf part is 2.2 / 2.2 = 1, so the score is 1.48. The 1 inside the logarithm keeps
// idf positive even when every document holds the word. num_docs_ must not be 0, which search
// ensures.
double Searcher::bm25(FieldId field, uint64_t df, double tf, double dl) const {
  const double n = static_cast<double>(num_docs_);
  const double idf = std::log(1.0 + (n - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5));
  double avgdl = static_cast<double>(field_lengths_[field - 1]) / n;
  // If no live document has a word in the field the average is 0, and dividing by it below would
  // spoil the score.
  if (!(avgdl > 0)) avgdl = 1.0;
  return idf * (tf * (kK1 + 1.0)) / (tf + kK1 * (1.0 - kB + kB * dl / avgdl));
}

Searcher::Scored Searcher::all_live() const {
  Scored out;
  for (size_t i = 0; i < segments_.size(); ++i)
    for (uint32_t d = 0; d < segments_[i]->max_doc(); ++d)
      if (!segments_[i]->is_deleted(d)) out.emplace_back(doc_key(i, d), 0.0);
  return out;
}

Result<Searcher::Scored> Searcher::evaluate_term(const Query& q, double boost) {
  Scored out;
  // A field that is not a text field, or a word count other than one, matches nothing and is no
  // error.
  if (!meta_.schema.is_text_field(q.field) || q.words.size() != 1) return out;
  const std::string key = term_key(q.field, q.words[0]);
  std::vector<uint32_t> tfs;
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto& seg = *segments_[i];
    const TermInfo* t = seg.find_term(key);
    if (!t) continue;
    auto bytes = seg.read_postings(*t);
    if (!bytes) return fail(bytes.error());
    PostingDecoder dec(*bytes, t->doc_freq, seg.max_doc());
    while (dec.next())
      if (!seg.is_deleted(dec.doc())) {
        out.emplace_back(doc_key(i, dec.doc()), 0.0);
        tfs.push_back(dec.term_freq());
      }
    // next returns false both at the end and on damage; only failed tells them apart.
    if (dec.failed()) return fail(FtsError::corrupt("damaged postings in segment " + segment_stem(seg.meta().id)));
  }
  // Scoring waits for a second pass because the document frequency is complete only after the last
  // segment. tfs runs parallel to out.
  for (size_t k = 0; k < out.size(); ++k) {
    const auto& seg = *segments_[out[k].first >> 32];
    const double dl = seg.field_length(q.field, static_cast<uint32_t>(out[k].first));
    out[k].second = boost * bm25(q.field, out.size(), tfs[k], dl);
  }
  return out;
}

// Finds the documents holding the words at the given distances, segment by segment, then scores
// the phrase as if it were one word: its occurrences are tf and the live documents holding it are
// df.
Result<Searcher::Scored> Searcher::evaluate_phrase(const Query& q, double boost) {
  Scored out;
  if (!meta_.schema.is_text_field(q.field) || q.words.empty() || q.offsets.size() != q.words.size()) return out;
  const size_t n = q.words.size();
  std::vector<uint32_t> freqs;
  // Per word, the live documents holding it with their positions.
  struct Docs {
    std::vector<uint32_t> docs;
    std::vector<std::vector<uint32_t>> positions;
    size_t at = 0;
  };
  std::vector<Docs> words(n);
  for (size_t i = 0; i < segments_.size(); ++i) {
    auto& seg = *segments_[i];
    bool all = true;
    for (size_t w = 0; w < n && all; ++w) {
      // Clears the lists of the previous segment and, as important, sets the cursor back to 0.
      words[w] = {};
      const TermInfo* t = seg.find_term(term_key(q.field, q.words[w]));
      if (!t) {
        all = false;
        break;
      }
      auto bytes = seg.read_postings(*t);
      if (!bytes) return fail(bytes.error());
      PostingDecoder dec(*bytes, t->doc_freq, seg.max_doc());
      std::vector<uint32_t> pos;
      while (dec.next(&pos))
        if (!seg.is_deleted(dec.doc())) {
          words[w].docs.push_back(dec.doc());
          words[w].positions.push_back(pos);
        }
      if (dec.failed()) return fail(FtsError::corrupt("damaged postings in segment " + segment_stem(seg.meta().id)));
      // A word found only in deleted documents rules out the segment just as a missing word does,
      // so the remaining words are not read.
      all = !words[w].docs.empty();
    }
    if (!all) continue;
    for (size_t d = 0; d < words[0].docs.size(); ++d) {
      const uint32_t doc = words[0].docs[d];
      bool in_all = true;
      for (size_t w = 1; w < n && in_all; ++w) {
        // The cursors only advance, as the first word's documents ascend. On a match each one
        // rests on this document, and the position check below relies on that.
        auto& wd = words[w];
        while (wd.at < wd.docs.size() && wd.docs[wd.at] < doc) ++wd.at;
        in_all = wd.at < wd.docs.size() && wd.docs[wd.at] == doc;
      }
      if (!in_all) continue;
      uint32_t freq = 0;
      for (uint32_t p : words[0].positions[d]) {
        bool here = true;
        for (size_t w = 1; w < n && here; ++w) {
          // With the first word at position 7 and offsets 0 and 2, the second word must stand at
          // 9. The sum is taken in 64 bits so that it cannot wrap to a small position.
          const uint64_t want = uint64_t{p} + q.offsets[w] - q.offsets[0];
          const auto& ps = words[w].positions[words[w].at];
          here = std::binary_search(ps.begin(), ps.end(), want,
                                    [](uint64_t a, uint64_t b) { return a < b; });
        }
        freq += here;
      }
      if (freq == 0) continue;
      out.emplace_back(doc_key(i, doc), 0.0);
      freqs.push_back(freq);
    }
  }
  for (size_t k = 0; k < out.size(); ++k) {
    const auto& seg = *segments_[out[k].first >> 32];
    const double dl = seg.field_length(q.field, static_cast<uint32_t>(out[k].first));
    out[k].second = boost * bm25(q.field, out.size(), freqs[k], dl);
  }
  return out;
}

Result<Searcher::Scored> Searcher::evaluate(const Query& q, double boost,
                                            std::span<const std::pair<FieldId, float>> boosts, size_t depth) {
  // search passes depth 1 for the root, so 256 levels are accepted and the 257th is refused. This
  // bounds the recursion.
  if (depth > kMaxQueryDepth)
    return fail(FtsError::invalid("query nested deeper than " + std::to_string(kMaxQueryDepth)));
  boost *= q.boost;
  if (q.kind != Query::Kind::Boolean) {
    // Field boosts apply at words and phrases, which have a field. A field listed twice is
    // multiplied by both weights.
    for (const auto& [f, w] : boosts)
      if (f == q.field) boost *= w;
    return q.kind == Query::Kind::Term ? evaluate_term(q, boost) : evaluate_phrase(q, boost);
  }
  Scored must;
  bool have_must = false, have_not = false;
  std::vector<Scored> should;
  std::vector<Scored> excluded;
  for (const auto& c : q.clauses) {
    auto r = evaluate(c.query, boost, boosts, depth + 1);
    if (!r) return r;
    switch (c.occur) {
      case Occur::Must:
        // have_must tells a first required clause from one that matched nothing: an empty set must
        // stay empty when narrowed, not be replaced by the next clause.
        must = have_must ? narrow(must, *r, false) : std::move(*r);
        have_must = true;
        break;
      case Occur::Should:
        should.push_back(std::move(*r));
        break;
      case Occur::MustNot:
        have_not = true;
        excluded.push_back(std::move(*r));
        break;
    }
  }
  Scored out;
  if (have_must) {
    // Beside required clauses the alternatives select nothing; they just add to the score of
    // documents already found.
    out = should.empty() ? std::move(must) : narrow(must, unite_all(std::move(should)), true);
  } else if (!should.empty()) {
    out = unite_all(std::move(should));
  } else if (have_not) {
    // With exclusions alone the starting set is every live document at score 0. A query without
    // clauses matches nothing.
    out = all_live();
  }
  return subtract(out, unite_all(std::move(excluded)));
}

Result<std::vector<Hit>> Searcher::search(const Query& query, size_t limit,
                                          std::span<const std::pair<FieldId, float>> boosts) {
  std::vector<Hit> hits;
  for (const auto& [f, w] : boosts)
    if (!(w > 0) || !std::isfinite(w)) return fail(FtsError::invalid("a field boost must be a positive number"));
  // Besides saving work, this keeps bm25 from dividing by zero documents.
  if (limit == 0 || num_docs_ == 0) return hits;
  auto scored = evaluate(query, 1.0, boosts, 1);
  if (!scored) return fail(scored.error());

  auto better = [](const Hit& a, const Hit& b) { return a.score > b.score || (a.score == b.score && a.rowid < b.rowid); };
  // A heap whose top is the worst of the best `limit` so far.
  for (const auto& [key, score] : *scored) {
    const auto seg = static_cast<uint32_t>(key >> 32);
    const auto doc = static_cast<uint32_t>(key);
    // The score is narrowed to float before comparing, so scores equal as floats are ties and go
    // by rowid.
    Hit h{static_cast<float>(score), seg, doc, segments_[seg]->rowid(doc)};
    if (hits.size() < limit) {
      hits.push_back(h);
      std::push_heap(hits.begin(), hits.end(), better);
    } else if (better(h, hits.front())) {
      std::pop_heap(hits.begin(), hits.end(), better);
      hits.back() = h;
      std::push_heap(hits.begin(), hits.end(), better);
    }
  }
  // Sorting by better puts the best hit first, not last.
  std::sort_heap(hits.begin(), hits.end(), better);
  return hits;
}

}  // namespace quarn_fts
