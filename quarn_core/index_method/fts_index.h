#pragma once
// "fts": a full-text index over text columns of one table.
//
// Storage: two ordinary tables of the database, made when the index is
// created and dropped with it, so that the file stays readable by any
// SQLite reader and rolls back with its transaction:
//   __quarn_internal_fts_terms_<index>: WITHOUT ROWID (term, doc, tf), one
//     entry per distinct word of each row; tf is the word's count in the row
//     weighted by the column weights. Under the empty term (no word is
//     empty) doc 0 holds the total word count and doc 1 the row count.
//   __quarn_internal_fts_docs_<index>: rowid = the row's rowid, (len) its
//     word count.
// Queries are answered by BM25 over these entries; the words of a query are
// alternatives (a row matches when it holds any of them).
//
// The attachment also holds the document schema the full-text library is
// given for the index: "rowid" (identifier 0), then one text field per
// index column, named as the column, with the configured analyzer. A column
// named rowid (any case), or whose name is empty or begins with "-", cannot
// be a field and fails CREATE INDEX.
#include <cstdint>
#include <map>
#include <memory>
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

// The names of the storage tables of the full-text index `index_name`.
std::string fts_terms_table_name(std::string_view index_name);
std::string fts_docs_table_name(std::string_view index_name);
// Whether `table` is storage of some full-text index (an index rebuilt
// from its table needs none of it).
bool is_fts_storage_table(std::string_view table);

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
};

}  // namespace quarn_core::index_method
