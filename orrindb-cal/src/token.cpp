/*
 * Turns a token kind or a whole token into text, compares tokens, and tests a word against a fixed
 * list. One table, indexed by the kind's ordinal, supplies the words and variant names from which
 * the message form and the debug form are built. The debug form and equality divide the kinds in
 * the same way, by which payload field counts, so a kind that gains a payload has to be handled in
 * both. The tables are constant and nothing here changes a token.
 */
#include "orrindb-cal/src/token.h"

#include <array>

#include "orrindb-cal/src/text_util.h"
#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

// One row of the table below. Both views refer to string literals, so they stay valid for the
// whole run and can be handed out without copying.
struct KindInfo {
  std::string_view word;
  std::string_view name;
};

// Rows stand in the order of the TokenKind enumerators, because lookups index by ordinal: Recall
// is 1 and finds the RECALL row. An enumerator inserted without a row at the same place shifts the
// later lookups by one. Surplus rows do not compile, but missing rows would silently become empty
// views. Some names differ from their word by more than case (SYNC and SyncOption), so neither can
// be derived from the other.
constexpr KindInfo kInfo[kTokenKindCount] = {
    {"CAL", "Cal"}, {"RECALL", "Recall"}, {"ASSEMBLE", "Assemble"}, {"WHERE", "Where"},
    {"AND", "And"}, {"OR", "Or"}, {"NOT", "Not"}, {"IN", "In"}, {"BETWEEN", "Between"},
    {"LIMIT", "Limit"}, {"OFFSET", "Offset"}, {"ORDER", "Order"}, {"BY", "By"}, {"ASC", "Asc"},
    {"DESC", "Desc"}, {"WITH", "With"}, {"EXPLAIN", "Explain"}, {"SCOPE", "Scope"},
    {"UNION", "Union"}, {"INTERSECT", "Intersect"}, {"EXCEPT", "Except"}, {"SELECT", "Select"},
    {"COUNT", "Count"}, {"FIRST", "First"}, {"GROUP", "Group"}, {"SUBJECTS", "Subjects"},
    {"OBJECTS", "Objects"}, {"HASHES", "Hashes"}, {"PROJECT", "Project"},
    {"INCLUDE", "Include"}, {"EXCLUDE", "Exclude"}, {"IS", "Is"}, {"NULL", "Null"},
    {"TRUE", "True"}, {"FALSE", "False"}, {"EXISTS", "Exists"}, {"HISTORY", "History"},
    {"DESCRIBE", "Describe"}, {"BATCH", "Batch"}, {"COALESCE", "Coalesce"}, {"ABOUT", "About"},
    {"RECENT", "Recent"}, {"SINCE", "Since"}, {"UNTIL", "Until"}, {"LIKE", "Like"},
    {"MY", "My"}, {"CONTRADICTIONS", "Contradictions"}, {"AS", "As"}, {"FOR", "For"},
    {"FROM", "From"}, {"BUDGET", "Budget"}, {"PRIORITY", "Priority"}, {"FORMAT", "Format"},
    {"LET", "Let"}, {"THREAD", "Thread"}, {"DIFF", "Diff"}, {"STREAM", "Stream"},
    {"TEMPLATE", "Template"}, {"DEFINE", "Define"}, {"DROP", "Drop"}, {"QUERY", "Query"},
    {"RUN", "Run"}, {"EXTENDS", "Extends"}, {"HEADER", "Header"}, {"ELEMENT", "Element"},
    {"ELEMENT_SUMMARY", "ElementSummary"}, {"ELEMENT_OMIT", "ElementOmit"},
    {"SOURCE_BREAK", "SourceBreak"}, {"FOOTER", "Footer"}, {"OF", "Of"}, {"ADD", "Add"},
    {"ACCUMULATE", "Accumulate"}, {"SUPERSEDE", "Supersede"}, {"REVERT", "Revert"},
    {"FORGET", "Forget"}, {"PURGE", "Purge"}, {"SET", "Set"}, {"REASON", "Reason"},
    {"BECAUSE", "Because"}, {"PREFERENCE", "Preference"}, {"KNOWLEDGE", "Knowledge"},
    {"PERMISSION", "Permission"}, {"INTERACTION", "Interaction"}, {"AGENCY", "Agency"},
    {"LIFECYCLE", "Lifecycle"}, {"OBSERVATION", "Observation"}, {"MARKDOWN", "Markdown"},
    {"JSON", "Json"}, {"YAML", "Yaml"}, {"TEXT", "Text"}, {"SML", "Sml"}, {"TOON", "Toon"},
    {"TRIPLES", "Triples"}, {"STRUCTURED", "Structured"}, {"READABLE", "Readable"},
    {"COMPACT", "Compact"}, {"DATA", "Data"}, {"PROGRESS", "Progress"}, {"CHUNKS", "Chunks"},
    {"ALL", "All"}, {"CHUNK_SIZE", "ChunkSize"}, {"SUPERSEDED", "Superseded"},
    {"SCORE_BREAKDOWN", "ScoreBreakdown"}, {"EXPLANATION", "Explanation"},
    {"PROVENANCE", "Provenance"}, {"CONTRADICTION_DETECTION", "ContradictionDetection"},
    {"DIVERSITY", "Diversity"}, {"DEDUP", "Dedup"},
    {"PROGRESSIVE_DISCLOSURE", "ProgressiveDisclosure"}, {"CONSISTENCY", "Consistency"},
    {"LOCALE", "Locale"}, {"CACHE", "Cache"}, {"TTL", "Ttl"}, {"RERANK", "Rerank"},
    {"LLM_RERANK", "LlmRerank"}, {"QUERY_EXPANSION", "QueryExpansion"},
    {"QUERY_DECOMPOSE", "QueryDecompose"}, {"HYDE", "Hyde"},
    {"CONFLICT_RESOLUTION", "ConflictResolution"}, {"INCLUDE_SOURCES", "IncludeSources"},
    {"ANNOTATE_RELATIVE_TIME", "AnnotateRelativeTime"}, {"RECENCY_WEIGHT", "RecencyWeight"},
    {"MIN_SCORE", "MinScore"}, {"MULTI_HOP", "MultiHop"},
    {"SESSION_AFFINITY", "SessionAffinity"}, {"SUBJECT_AFFINITY", "SubjectAffinity"},
    {"SESSION_COVERAGE", "SessionCoverage"}, {"MAX_NAMESPACES", "MaxNamespaces"},
    {"EXHAUSTIVE", "Exhaustive"}, {"SESSION_CENSUS", "SessionCensus"},
    {"AGGREGATION_INTENT", "AggregationIntent"},
    {"PREFERENCE_ENRICHMENT", "PreferenceEnrichment"},
    {"EXTRACT_EVENT_DATE", "ExtractEventDate"}, {"AUTO_RELATE", "AutoRelate"},
    {"EXTRACT_MEMORIES", "ExtractMemories"}, {"SYNC", "SyncOption"}, {"VARS", "Vars"},
    {"ON", "On"}, {"WHEN", "When"}, {"BIND", "Bind"},
    {"->", "Arrow"}, {"!=", "NotEq"}, {">=", "Gte"}, {"<=", "Lte"}, {">", "Gt"}, {"<", "Lt"},
    {"=", "Eq"}, {"*", "Asterisk"}, {"(", "LParen"}, {")", "RParen"}, {"[", "LBracket"},
    {"]", "RBracket"}, {"{", "LBrace"}, {"}", "RBrace"}, {",", "Comma"}, {";", "Semicolon"},
    {"|", "Pipe"}, {"/", "Slash"}, {":", "Colon"}, {".", "Dot"}, {"$", "Dollar"},
    {"#", "Hash"},
    {"", "HashLiteral"}, {"", "Parameter"}, {"", "StringLiteral"}, {"", "UnterminatedString"},
    {"", "NumberLiteral"}, {"", "Ident"},
};

// Entries must be in upper case, since the lookup folds its argument to upper case before
// comparing.
constexpr std::string_view kDestructive[] = {
    "KEY",     "DEK",     "SEAL",     "ERASE",    "WRITE",     "STORE",     "GRANT",
    "INDEX",   "DELETE",  "INSERT",   "CREATE",   "ROTATE",    "MASTER",    "SECRET",
    "POLICY",  "UNSEAL",  "REVOKE",   "SCHEMA",   "DESTROY",   "ENCRYPT",   "DECRYPT",
    "CONSENT", "TRUNCATE", "RESTRICT", "PARTITION", "MIGRATION",
};

}  // namespace

// The ordinal is used as an index without a bounds check, so the kind must be a declared
// enumerator.
std::string_view token_word(TokenKind k) { return kInfo[static_cast<int>(k)].word; }
std::string_view token_variant_name(TokenKind k) { return kInfo[static_cast<int>(k)].name; }

// Puts back the prefix or quotes that the payload does not hold: a Parameter with text limit gives
// $limit. String content goes in as it stands, without the escapes that debug() adds. Keywords
// come out in upper case however the source spelled them, and a section keyword gives its word
// without its body.
std::string Token::description() const {
  switch (kind) {
    case TokenKind::HashLiteral: return "sha256:" + text;
    case TokenKind::Parameter: return "$" + text;
    case TokenKind::StringLiteral: return "\"" + text + "\"";
    case TokenKind::UnterminatedString: return "unterminated string";
    case TokenKind::NumberLiteral: return orrindb_text::plain_decimal(number);
    case TokenKind::Ident: return text;
    default: return std::string(token_word(kind));
  }
}

std::string Token::debug() const {
  std::string out(token_variant_name(kind));
  switch (kind) {
    case TokenKind::HashLiteral:
    case TokenKind::Parameter:
    case TokenKind::StringLiteral:
    case TokenKind::Ident:
      out.push_back('(');
      append_debug_quoted(out, text);
      out.push_back(')');
      break;
    case TokenKind::NumberLiteral:
      out.push_back('(');
      out.append(orrindb_text::debug_number(number));
      out.push_back(')');
      break;
    default:
      // Operators, plain keywords and UnterminatedString also land here and print their name
      // alone.
      if (is_section_keyword(kind)) {
        if (bare) {
          out.append("(Bare)");
        } else {
          // Opens two parentheses, one for the variant and one for the body. An empty body prints
          // as Header(Body("")), which keeps it apart from Header(Bare).
          out.append("(Body(");
          append_debug_quoted(out, text);
          out.append("))");
        }
      }
  }
  return out;
}

// Compares just the payload field that the kind uses, so a leftover value in another field cannot
// make two tokens differ.
bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::HashLiteral:
    case TokenKind::Parameter:
    case TokenKind::StringLiteral:
    case TokenKind::Ident:
      return a.text == b.text;
    case TokenKind::NumberLiteral:
      // Under IEEE rules 0 equals -0, and a NaN token is unequal even to its own copy.
      return a.number == b.number;
    default:
      // Two bare tokens are equal whatever their text holds, while a bare token differs from one
      // with an empty body.
      if (is_section_keyword(a.kind)) return a.bare == b.bare && (a.bare || a.text == b.text);
      return true;
  }
}

bool is_destructive_keyword(std::string_view word) {
  // Rejects without building the upper-case copy. The limit is the length of the longest entries,
  // PARTITION and MIGRATION; a longer entry would never match unless the limit is raised with it.
  if (word.empty() || word.size() > 9) return false;
  const std::string up = ascii_upper(word);
  // Whole words are compared: Key matches KEY, keys does not.
  for (std::string_view w : kDestructive)
    if (w == up) return true;
  return false;
}

}  // namespace orrindb_cal
