#pragma once
// The writer's buffer: documents analyzed and inverted in memory until the
// writer turns them into a segment.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarn_fts/schema.h"
#include "quarn_fts/segment.h"

namespace quarn_fts {

class SegmentBuilder {
 public:
  explicit SegmentBuilder(const Schema& schema) : schema_(&schema) { reset(); }

  // Refuses a document naming a field that is not a text field of the schema.
  Status add(const Document& doc);
  // Marks every buffered document with this rowid deleted.
  void delete_rowid(int64_t rowid);

  uint32_t doc_count() const { return static_cast<uint32_t>(rowids_.size()); }
  bool empty() const { return rowids_.empty(); }
  // A rough count of the bytes held, for the writer's memory budget.
  size_t estimated_bytes() const { return bytes_; }
  // The buffered segment with its terms in key order; the builder is empty after.
  SegmentContent finish();

 private:
  void reset();

  const Schema* schema_;
  std::vector<int64_t> rowids_;
  std::vector<std::vector<uint32_t>> norms_;
  std::unordered_map<std::string, PostingList> postings_;
  std::string key_;                   // reused for every token
  std::vector<PostingList*> touched_;  // lists of the document being added
  bool ascending_ = true;  // rowids_ in ascending order: deletes search it
  DeleteSet deleted_;
  size_t bytes_ = 0;
};

}  // namespace quarn_fts
