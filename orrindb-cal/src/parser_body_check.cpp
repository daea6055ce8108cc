// Saved-query bodies: cutting the body text out of the query, judging it when
// DEFINE QUERY is parsed, and the read-only check the executor repeats
// before it runs a saved query.
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

// The first word of a write table in the text, or nothing.
std::optional<CalError> scan_words(std::string_view body, const Span& position) {
  // RUN is missing from this table because it gets an error of its own below.
  static constexpr std::string_view kWrites[] = {"ADD",    "DROP",   "PURGE",  "ERASE",    "GRANT",
                                                 "REVERT", "FORGET", "DEFINE", "DELETE",   "INSERT",
                                                 "UPDATE", "CREATE", "TRUNCATE", "SUPERSEDE", "ACCUMULATE"};
  const std::string upper = ascii_upper(body);
  auto word_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  // Whole words are compared in any letter case: add matches, while ADDRESS and ADD_NOTE do not,
  // as the underscore counts as a word character. The scan knows nothing of quotes, so a listed
  // word inside a string literal is refused as well.
  for (size_t i = 0; i < upper.size();) {
    if (!word_char(upper[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < upper.size() && word_char(upper[j])) ++j;
    const std::string_view word(upper.data() + i, j - i);
    if (word == "RUN") return CalError::run_inside_query_body(position);
    for (std::string_view w : kWrites)
      if (word == w) return CalError::write_in_query_body(std::string(word), position);
    i = j;
  }
  return std::nullopt;
}

}  // namespace

// Cuts the text from source instead of joining tokens, so a bound parameter comes back as its
// $name and not as its value. With first 3 and pos 7 the cut runs from the start of token 3 to the
// end of token 6. An empty result means there was no usable range.
std::string Parser::reconstruct_body_text(size_t first) const {
  if (first >= pos) return {};
  const uint64_t from = tokens[first].span.start;
  const uint64_t to = tokens[pos - 1].span.end;
  if (to <= from || to > source.size()) return {};
  return std::string(trim_white_space(std::string_view(source).substr(from, to - from)));
}

std::optional<CalError> Parser::validate_query_body(std::string_view body, const Span& position, size_t outer_depth) {
  // Parameter values are not known at this point, so a body that uses them is not parsed and gets
  // the word scan alone. One $ anywhere in the text selects this path.
  if (body.find('$') != std::string_view::npos) return scan_words(body, position);
  // An outer depth of 7 gives 8 and passes; 8 gives 9 and is refused before any parsing starts.
  if (outer_depth + 1 > kMaxNesting)
    return CalError::invalid_query_body(CalError::nesting_too_deep(outer_depth + 1, kMaxNesting, position).to_string(),
                                        position);
  auto q = parse_at_depth(body, {}, outer_depth + 1);
  // The inner error is kept as text and placed at position, because its own spans count from the
  // start of the body.
  if (!q) return CalError::invalid_query_body(q.error().to_string(), position);
  return check_read_only_statement(q->statement, position);
}

std::optional<CalError> check_read_only_statement(const CalStatement& s, const Span& position) {
  using K = CalStatement::Kind;
  auto write = [&](const char* name) { return CalError::write_in_query_body(name, position); };
  // A kind without a case falls through to nullopt and so counts as read-only; a new kind that
  // writes must be given a case here.
  switch (s.kind()) {
    case K::Recall:
    case K::Exists:
    case K::History:
    case K::Explain:
    case K::Describe:
      return std::nullopt;
    case K::SetOp:
      for (const auto& o : s.get<SetOpStmt>()->operands)
        if (auto e = check_read_only_statement(o, position)) return e;
      return std::nullopt;
    case K::Coalesce: {
      const auto& c = *s.get<CoalesceStmt>();
      for (const auto& b : c.branches)
        if (auto e = check_read_only_statement(*b.query, position)) return e;
      if (c.else_branch) return check_read_only_statement(*c.else_branch, position);
      return std::nullopt;
    }
    case K::Assemble: {
      const auto& a = *s.get<AssembleStmt>();
      // A single source needs no check: from holds hashes, a parameter or a RECALL, and none of
      // these can carry a write statement.
      if (a.sources)
        for (const auto& n : *a.sources)
          if (n.query)
            if (auto e = check_read_only_statement(*n.query, position)) return e;
      return std::nullopt;
    }
    case K::Batch: {
      const auto& b = *s.get<BatchStmt>();
      for (const auto& e : b.statements)
        if (auto err = check_read_only_statement(*e.statement, position)) return err;
      // parse_batch fills statements alone, but labeled entries are checked too, so a BatchStmt
      // built another way gets the same test.
      if (b.labeled)
        for (const auto& [label, e] : *b.labeled)
          if (auto err = check_read_only_statement(*e.statement, position)) return err;
      return std::nullopt;
    }
    case K::Add:
    case K::AddWorkflow: return write("ADD");
    case K::Supersede:
    case K::SupersedeWorkflow: return write("SUPERSEDE");
    case K::Accumulate: return write("ACCUMULATE");
    case K::Revert: return write("REVERT");
    case K::Forget: return write("FORGET");
    case K::Purge: return write("PURGE");
    case K::DefineTemplate: return write("DEFINE TEMPLATE");
    case K::DropTemplate: return write("DROP TEMPLATE");
    case K::DefineQuery: return write("DEFINE QUERY");
    case K::DropQuery: return write("DROP QUERY");
    case K::RunQuery: return CalError::run_inside_query_body(position);
  }
  return std::nullopt;
}

}  // namespace orrindb_cal
