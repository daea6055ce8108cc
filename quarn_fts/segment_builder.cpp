/*
 * Inverts documents in memory as they arrive. add() tokenizes each text, maps tokens to term
 * numbers through the hash table and appends one posting per distinct term; rowids and field
 * lengths grow by one entry per document, so a document's number is its index in both.
 * delete_rowid() marks what is buffered at that moment, and finish() sorts the terms by key, moves
 * the content out and resets the builder for the next segment.
 */
#include "quarn_fts/segment_builder.h"

#include <algorithm>
#include <functional>

namespace quarn_fts {

void SegmentBuilder::reset() {
  rowids_ = {};
  norms_.assign(schema_->text_field_count(), {});
  arena_ = {};
  terms_ = {};
  slots_.assign(1024, 0);
  list_bytes_ = 0;
  ascending_ = true;
  deleted_ = DeleteSet();
}

size_t SegmentBuilder::estimated_bytes() const {
  // The norms are estimated from the capacity of rowids_, since each field's vector also grows by
  // one entry per document.
  return arena_.capacity() + terms_.capacity() * sizeof(Term) + slots_.size() * sizeof(uint32_t) + list_bytes_ +
         rowids_.capacity() * sizeof(int64_t) + norms_.size() * rowids_.capacity() * sizeof(uint32_t);
}

uint32_t SegmentBuilder::find_or_add(std::string_view key) {
  const size_t mask = slots_.size() - 1;
  // The mask needs a power-of-two table, which 1024 slots and doubling keep. Probing ends because
  // at least half the slots are empty.
  size_t i = std::hash<std::string_view>{}(key) & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask)
    if (key_of(terms_[slots_[i] - 1]) == key) return slots_[i] - 1;
  const auto n = static_cast<uint32_t>(terms_.size());
  terms_.push_back({arena_.size(), static_cast<uint32_t>(key.size()), {}});
  arena_.insert(arena_.end(), key.begin(), key.end());
  slots_[i] = n + 1;
  // The 513th term gives 1026 > 1024, so the table grows to 2048 slots; terms are hashed again
  // because the wider mask can change their home slot.
  if (terms_.size() * 2 > slots_.size()) {  // keep the table at most half full
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    const size_t m = bigger.size() - 1;
    for (uint32_t t = 0; t < terms_.size(); ++t) {
      size_t j = std::hash<std::string_view>{}(key_of(terms_[t])) & m;
      while (bigger[j] != 0) j = (j + 1) & m;
      bigger[j] = t + 1;
    }
    slots_ = std::move(bigger);
  }
  return n;
}

Status SegmentBuilder::add(const Document& doc) {
  // Checked before anything is stored, so a refused document leaves the buffer as it was.
  for (const auto& [field, _] : doc.texts)
    if (!schema_->is_text_field(field))
      return fail(FtsError::invalid("document names field " + std::to_string(field) + ", which is not a text field"));
  const auto d = static_cast<uint32_t>(rowids_.size());
  std::vector<uint32_t> lengths(schema_->text_field_count(), 0);
  doc_terms_.clear();
  for (const auto& [field, text] : doc.texts) {
    // A field named twice continues its positions: after a first text of 3 tokens, position 0 of
    // the second is recorded as 3.
    uint32_t& base = lengths[field - 1];
    uint32_t count = 0;
    key_ = term_key(field, "");
    for_each_token(schema_->text_field(field).analyzer, text, [&](const TokenRef& t) {
      // Keeps the two field bytes and drops the previous token's text.
      key_.resize(2);
      key_.append(t.text);
      doc_terms_.emplace_back(find_or_add(key_), base + t.position);
      ++count;
    });
    base += count;
  }
  // Group the document's positions by term; each group comes out ascending.
  std::sort(doc_terms_.begin(), doc_terms_.end());
  for (size_t i = 0; i < doc_terms_.size();) {
    const uint32_t term = doc_terms_[i].first;
    positions_.clear();
    for (; i < doc_terms_.size() && doc_terms_[i].first == term; ++i) positions_.push_back(doc_terms_[i].second);
    PostingList& list = terms_[term].list;
    const size_t before = list.bytes.capacity();
    list.add(d, positions_);
    list_bytes_ += list.bytes.capacity() - before;
  }
  // Must run before the push, while back() is still the previous document; equal rowids keep the
  // order ascending.
  if (d > 0 && rowids_.back() > doc.rowid) ascending_ = false;
  rowids_.push_back(doc.rowid);
  for (size_t f = 0; f < lengths.size(); ++f) norms_[f].push_back(lengths[f]);
  return {};
}

void SegmentBuilder::delete_rowid(int64_t rowid) {
  // Rows usually arrive in rowid order; otherwise a scan is still cheap next
  // to indexing the documents it looks at.
  size_t d = 0, end = rowids_.size();
  if (ascending_) {
    // For rowids 3, 5, 5, 9 and rowid 5 the range is [1, 3).
    d = static_cast<size_t>(std::lower_bound(rowids_.begin(), rowids_.end(), rowid) - rowids_.begin());
    end = static_cast<size_t>(std::upper_bound(rowids_.begin(), rowids_.end(), rowid) - rowids_.begin());
  }
  for (; d < end; ++d)
    if (rowids_[d] == rowid) deleted_.add(static_cast<uint32_t>(d));
}

SegmentContent SegmentBuilder::finish() {
  SegmentContent out;
  out.rowids = std::move(rowids_);
  out.norms = std::move(norms_);
  std::vector<uint32_t> order(terms_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return key_of(terms_[a]) < key_of(terms_[b]); });
  out.terms.reserve(terms_.size());
  // The keys are copied out of the arena, so this has to come before reset().
  for (uint32_t i : order) out.terms.emplace_back(std::string(key_of(terms_[i])), std::move(terms_[i].list));
  out.deleted = std::move(deleted_);
  reset();
  return out;
}

}  // namespace quarn_fts
