#pragma once
// What a search asks for, as a tree:
//
//   Term     one analyzed word in one field
//   Phrase   analyzed words in one field at fixed distances from the first
//            (their positions as the field's analyzer gave them)
//   Boolean  clauses, each required (Must), optional (Should) or excluded
//            (MustNot)
//
// A Boolean matches a document when every Must clause matches it, no MustNot
// clause does, and, when it has no Must clause, at least one Should clause
// does. A Boolean of MustNot clauses alone matches every document those
// clauses leave out, with score 0; one without clauses matches nothing.
//
// A document's score is, summed over the matching Term and Phrase leaves
// under Must and Should clauses, BM25 of that leaf (see searcher.h) times
// the product of the boosts on the way down to it. A phrase counts as one
// word: its document frequency is the number of documents holding it, its
// term frequency the number of places it starts in the field.
#include <cstdint>
#include <string>
#include <vector>

#include "quarn_fts/schema.h"

namespace quarn_fts {

enum class Occur : uint8_t { Should, Must, MustNot };

struct QueryClause;

struct Query {
  enum class Kind : uint8_t { Term, Phrase, Boolean };

  Kind kind = Kind::Boolean;
  float boost = 1.0f;
  // Term: one word; Phrase: two or more.
  FieldId field = 0;
  std::vector<std::string> words;
  std::vector<uint32_t> offsets;  // Phrase: each word's position minus the first's
  // Boolean.
  std::vector<QueryClause> clauses;

  static Query term(FieldId field, std::string word, float boost = 1.0f);
  static Query phrase(FieldId field, std::vector<std::string> words, std::vector<uint32_t> offsets, float boost = 1.0f);
  // A Boolean without clauses: matches nothing.
  static Query none();

  bool matches_nothing() const { return kind == Kind::Boolean && clauses.empty(); }
  bool operator==(const Query&) const;
};

struct QueryClause {
  Occur occur = Occur::Should;
  Query query;
  bool operator==(const QueryClause&) const = default;
};

inline Query Query::none() { return {}; }

// The query's tree as text, for tests and messages: fields by identifier,
// e.g. (+1:"a b" 2:c^2 -1:d).
std::string describe(const Query& q);

}  // namespace quarn_fts
