#pragma once
// "fts": a full-text index over text columns of one table, kept by the
// full-text library (quarn_fts). The library's files live in the index's
// storage table (fts_storage.h) inside the database, so the index commits
// and rolls back with the transaction that writes it.
//
// The attachment holds the document schema the library is given: "rowid"
// (identifier 0), then one text field per index column, named as the
// column, with the configured analyzer. A column named rowid (any case), or
// whose name is empty or begins with "-", cannot be a field and fails
// CREATE INDEX.
//
// Only an index with the default analyzer offers its query patterns to the
// planner: fts_match, which answers the same queries row by row, splits
// words as that analyzer does, and a query's rows must not depend on
// whether the index answers it. Indexes with another analyzer are kept
// up to date all the same.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quarn_core/index_method/fts_text.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_fts/schema.h"

namespace quarn_core::index_method {

class FtsIndexMethod final : public IndexMethod {
 public:
  Result<std::shared_ptr<IndexMethodAttachment>> attach(const IndexMethodConfiguration& configuration) const override;
  std::string debug() const override { return "FtsIndexMethod"; }
};

// Whether `table` is storage of some full-text index, of this version or
// of the earlier one (an index rebuilt from its table needs none of it).
bool is_fts_storage_table(std::string_view table);

class HybridBTreeDirectory;

// The last directory a cursor of the attachment built, for the next one to
// reuse while the storage's "meta.json" still matches it.
struct FtsDirectoryCache {
  std::shared_mutex mu;
  std::shared_ptr<HybridBTreeDirectory> directory;  // guarded by mu
};

class FtsIndexAttachment final : public IndexMethodAttachment,
                                 public std::enable_shared_from_this<FtsIndexAttachment> {
 public:
  IndexMethodDefinition definition() const override;
  Result<std::unique_ptr<IndexMethodCursor>> init() const override;
  std::string debug() const override;

  IndexMethodConfiguration cfg;
  FtsTokenizer tokenizer = FtsTokenizer::Default;
  std::map<std::string, float> field_weights;
  std::vector<std::shared_ptr<const quarn_parser::ast::Select>> patterns;
  // The library's document schema, shared with every cursor.
  std::shared_ptr<const quarn_fts::Schema> schema;
  quarn_fts::FieldId rowid_field = quarn_fts::Schema::kRowid;
  // Each index column with its field, in index-column order.
  std::vector<std::pair<IndexMethodColumn, quarn_fts::FieldId>> text_fields;
  std::shared_ptr<FtsDirectoryCache> cached_directory_state = std::make_shared<FtsDirectoryCache>();
};

}  // namespace quarn_core::index_method
