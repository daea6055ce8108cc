/*
 * Builds the leaves of a query tree, compares trees and prints them. Printing walks the tree
 * recursively and appends to one string; comparison recurses through the clauses.
 */
#include "quarn_fts/query.h"

#include <cstdio>

namespace quarn_fts {

Query Query::term(FieldId field, std::string word, float boost) {
  Query q;
  q.kind = Kind::Term;
  q.field = field;
  q.boost = boost;
  q.words.push_back(std::move(word));
  return q;
}

// Words and offsets run in parallel, one offset per word; neither their lengths nor the number of
// words is checked here.
Query Query::phrase(FieldId field, std::vector<std::string> words, std::vector<uint32_t> offsets, float boost) {
  Query q;
  q.kind = Kind::Phrase;
  q.field = field;
  q.boost = boost;
  q.words = std::move(words);
  q.offsets = std::move(offsets);
  return q;
}

// Clause order counts: the same clauses in another order compare unequal.
bool Query::operator==(const Query& o) const {
  return kind == o.kind && boost == o.boost && field == o.field && words == o.words && offsets == o.offsets &&
         clauses == o.clauses;
}

namespace {

void write(const Query& q, std::string& out) {
  switch (q.kind) {
    case Query::Kind::Term:
      out += std::to_string(q.field) + ":" + q.words[0];
      break;
    case Query::Kind::Phrase:
      out += std::to_string(q.field) + ":\"";
      // Offsets are not printed, so phrases that differ only in their gaps look the same.
      for (size_t i = 0; i < q.words.size(); ++i) out += (i ? " " : "") + q.words[i];
      out += "\"";
      break;
    case Query::Kind::Boolean:
      out += "(";
      for (size_t i = 0; i < q.clauses.size(); ++i) {
        if (i) out += " ";
        const auto occur = q.clauses[i].occur;
        out += occur == Occur::Must ? "+" : occur == Occur::MustNot ? "-" : "";
        write(q.clauses[i].query, out);
      }
      out += ")";
      break;
  }
  // A boost of 1 is left out; 2.5 is printed as ^2.5, after the closing parenthesis for a Boolean.
  if (q.boost != 1.0f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "^%g", static_cast<double>(q.boost));
    out += buf;
  }
}

}  // namespace

std::string describe(const Query& q) {
  std::string out;
  write(q, out);
  return out;
}

}  // namespace quarn_fts
