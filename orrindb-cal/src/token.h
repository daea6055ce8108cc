#pragma once
// The 168 CAL tokens. Ordinals 0..139 are keywords (matched with ASCII case
// folded), 140..161 operators and punctuation, 162..167 value tokens. The six
// section keywords (Header .. Footer) carry a braced body or none (Bare).
#include <cstdint>
#include <string>
#include <string_view>

#include "orrindb-cal/src/span.h"

namespace orrindb_cal {

enum class TokenKind : uint8_t {
  Cal, Recall, Assemble, Where, And, Or, Not, In, Between, Limit,
  Offset, Order, By, Asc, Desc, With, Explain, Scope, Union, Intersect,
  Except, Select, Count, First, Group, Subjects, Objects, Hashes, Project, Include,
  Exclude, Is, Null, True, False, Exists, History, Describe, Batch, Coalesce,
  About, Recent, Since, Until, Like, My, Contradictions, As, For, From,
  Budget, Priority, Format, Let, Thread, Diff, Stream, Template, Define, Drop,
  Query, Run, Extends, Header, Element, ElementSummary, ElementOmit, SourceBreak, Footer, Of,
  Add, Accumulate, Supersede, Revert, Forget, Purge, Set, Reason, Because, Preference,
  Knowledge, Permission, Interaction, Agency, Lifecycle, Observation, Markdown, Json, Yaml, Text,
  Sml, Toon, Triples, Structured, Readable, Compact, Data, Progress, Chunks, All,
  ChunkSize, Superseded, ScoreBreakdown, Explanation, Provenance, ContradictionDetection,
  Diversity, Dedup, ProgressiveDisclosure, Consistency,
  Locale, Cache, Ttl, Rerank, LlmRerank, QueryExpansion, QueryDecompose, Hyde,
  ConflictResolution, IncludeSources,
  AnnotateRelativeTime, RecencyWeight, MinScore, MultiHop, SessionAffinity, SubjectAffinity,
  SessionCoverage, MaxNamespaces, Exhaustive, SessionCensus,
  AggregationIntent, PreferenceEnrichment, ExtractEventDate, AutoRelate, ExtractMemories,
  SyncOption, Vars, On, When, Bind,
  Arrow, NotEq, Gte, Lte, Gt, Lt, Eq, Asterisk, LParen, RParen,
  LBracket, RBracket, LBrace, RBrace, Comma, Semicolon, Pipe, Slash, Colon, Dot,
  Dollar, Hash,
  HashLiteral, Parameter, StringLiteral, UnterminatedString, NumberLiteral, Ident,
};

inline constexpr int kTokenKindCount = 168;
inline constexpr int kKeywordCount = 140;

constexpr bool is_keyword(TokenKind k) { return static_cast<int>(k) < kKeywordCount; }
constexpr bool is_section_keyword(TokenKind k) {
  return k >= TokenKind::Header && k <= TokenKind::Footer;
}

// The keyword's word in upper case ("ELEMENT_SUMMARY", "SYNC"), or the
// operator's literal; empty for the value tokens.
std::string_view token_word(TokenKind k);
// The variant's name as the debug form prints it ("Recall", "SyncOption").
std::string_view token_variant_name(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::Ident;
  // HashLiteral digits, Parameter name, StringLiteral content, Ident text, or
  // the body of a section keyword.
  std::string text;
  double number = 0;   // NumberLiteral
  bool bare = false;   // section keyword without a complete braced body

  static Token of(TokenKind k) { return Token{k, {}, 0, false}; }
  static Token with_text(TokenKind k, std::string t) { return Token{k, std::move(t), 0, false}; }
  static Token of_number(double v) { return Token{TokenKind::NumberLiteral, {}, v, false}; }

  // The canonical text used in messages.
  std::string description() const;
  // Variant name, then the payload in parentheses: Ident("facts"),
  // NumberLiteral(5.0), Footer(Bare), Header(Body("x")).
  std::string debug() const;

  // Same variant and payload; numbers by IEEE equality.
  friend bool operator==(const Token& a, const Token& b);
};

struct SpannedToken {
  Token token;
  std::string text;  // the exact source bytes
  Span span;
};

// One of the 26 words CAL keeps out of its grammar (ASCII letters folded).
bool is_destructive_keyword(std::string_view word);

}  // namespace orrindb_cal
