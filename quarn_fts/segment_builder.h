#pragma once
// The writer's buffer: documents analyzed and inverted in memory until the
// writer turns them into a segment.
//
// The buffer is most of a writer's memory, so its term table is compact: the
// keys lie back to back in one arena, the lists in one vector, and an
// open-addressing table of list numbers finds them.
#include <cstdint>
#include <string>
#include <string_view>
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
  size_t estimated_bytes() const;
  // The buffered segment with its terms in key order; the builder is empty after.
  SegmentContent finish();

 private:
  struct Term {
    uint64_t key_at;
    uint32_t key_len;
    PostingList list;
  };
  void reset();
  uint32_t find_or_add(std::string_view key);
  std::string_view key_of(const Term& t) const { return {arena_.data() + t.key_at, t.key_len}; }

  const Schema* schema_;
  std::vector<int64_t> rowids_;
  std::vector<std::vector<uint32_t>> norms_;
  std::vector<char> arena_;
  std::vector<Term> terms_;
  std::vector<uint32_t> slots_;  // term number + 1; 0 is empty
  std::vector<std::pair<uint32_t, uint32_t>> doc_terms_;  // (term, position) of the document being added
  std::vector<uint32_t> positions_;
  std::string key_;
  size_t list_bytes_ = 0;
  bool ascending_ = true;  // rowids_ in ascending order: deletes search it
  DeleteSet deleted_;
};

}  // namespace quarn_fts
