#include "quarn_fts/segment_builder.h"

#include <algorithm>

namespace quarn_fts {

namespace {
// What a term costs beyond its bytes: the map node, the key and the vector.
constexpr size_t kTermOverhead = 96;
}  // namespace

void SegmentBuilder::reset() {
  rowids_.clear();
  norms_.assign(schema_->text_field_count(), {});
  postings_.clear();
  ascending_ = true;
  deleted_ = DeleteSet();
  bytes_ = 0;
}

Status SegmentBuilder::add(const Document& doc) {
  for (const auto& [field, _] : doc.texts)
    if (!schema_->is_text_field(field))
      return fail(FtsError::invalid("document names field " + std::to_string(field) + ", which is not a text field"));
  const auto d = static_cast<uint32_t>(rowids_.size());
  std::vector<uint32_t> lengths(schema_->text_field_count(), 0);
  // Positions gather in each list's scratch until the document is complete.
  touched_.clear();
  for (const auto& [field, text] : doc.texts) {
    uint32_t& base = lengths[field - 1];
    uint32_t count = 0;
    key_ = term_key(field, "");
    for_each_token(schema_->text_field(field).analyzer, text, [&](const TokenRef& t) {
      key_.resize(2);
      key_.append(t.text);
      auto it = postings_.find(key_);
      if (it == postings_.end()) {
        it = postings_.try_emplace(key_).first;
        bytes_ += key_.size() + kTermOverhead;
      }
      PostingList& list = it->second;
      if (list.pending.empty()) touched_.push_back(&list);
      list.pending.push_back(base + t.position);
      ++count;
    });
    base += count;
  }
  for (PostingList* list : touched_) {
    const size_t before = list->bytes.capacity();
    list->add(d, list->pending);
    list->pending.clear();
    bytes_ += list->bytes.capacity() - before;
  }
  if (d > 0 && rowids_.back() > doc.rowid) ascending_ = false;
  rowids_.push_back(doc.rowid);
  for (size_t f = 0; f < lengths.size(); ++f) norms_[f].push_back(lengths[f]);
  bytes_ += 8 + 4 * lengths.size();
  return {};
}

void SegmentBuilder::delete_rowid(int64_t rowid) {
  // Rows usually arrive in rowid order; otherwise a scan is still cheap next
  // to indexing the documents it looks at.
  size_t d = 0, end = rowids_.size();
  if (ascending_) {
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
  out.terms.reserve(postings_.size());
  for (auto& [key, list] : postings_) out.terms.emplace_back(key, std::move(list));
  std::sort(out.terms.begin(), out.terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.deleted = std::move(deleted_);
  reset();
  return out;
}

}  // namespace quarn_fts
