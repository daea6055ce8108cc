#pragma once
// The query language. Query text comes from users and is hostile: any input
// gives a query or an InvalidArgument error whose message names the fault
// and its byte position (counted from 0), never a crash.
//
//   word           analyzed by each default field's own analyzer; the
//                  words it yields in all those fields are alternatives
//   field:word     the same in one field; field:"..." and field:( ... )
//                  likewise, the group's words searching that field
//   "a phrase"     the analyzed words at consecutive positions
//   +x  -x         x required / x excluded
//   a AND b        both; a OR b: either; a NOT b: a without b; a NOT
//                  in front (NOT b) matches every document without b, so
//                  a OR NOT b keeps documents without b, while a OR -b,
//                  like a -b, means a without b
//   ( ... )        grouping, nested at most kMaxDepth deep
//   x^2.5          x's score times 2.5 (digits, an optional fraction)
//
// Precedence, tightest first: +/- and ^, NOT, AND, OR, then juxtaposition:
// items side by side are alternatives (a document matches when any of them
// matches), or all required once conjunction by default is turned on. So a
// query of plain words matches exactly the documents holding any of their
// words in any default field. AND, OR and NOT are operators only in capitals;
// a backslash makes the next character part of the word (field\:word, \(),
// and inside a phrase \" and \\ stand for themselves.
//
// A word or phrase that analyzes to nothing (punctuation only) is left out
// of the clauses around it.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_fts/error.h"
#include "quarn_fts/query.h"
#include "quarn_fts/schema.h"

namespace quarn_fts {

class QueryParser {
 public:
  static constexpr size_t kMaxDepth = 32;

  // Default fields that are not text fields of `schema` are ignored.
  QueryParser(Schema schema, std::vector<FieldId> default_fields);

  // Items side by side: all required (true) or alternatives (false, the
  // default).
  void set_conjunction_by_default(bool on) { conjunction_ = on; }
  // Multiplies the score of every word and phrase searched in `field`.
  void set_field_boost(FieldId field, float boost);

  Result<Query> parse(std::string_view text) const;

  const Schema& schema() const { return schema_; }
  const std::vector<FieldId>& default_fields() const { return default_fields_; }
  bool conjunction_by_default() const { return conjunction_; }
  float field_boost(FieldId field) const;

 private:
  Schema schema_;
  std::vector<FieldId> default_fields_;
  std::vector<std::pair<FieldId, float>> boosts_;
  bool conjunction_ = false;
};

}  // namespace quarn_fts
