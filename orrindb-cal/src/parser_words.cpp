// Grain-type words and the category words of IS.
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {

// Returns a ready-made hint for a near-miss word, or nothing when the word has no known
// counterpart. The comparison ignores case and the hint is plural even for a singular word, so
// both "Belief" and "beliefs" suggest "facts". It builds text only; the callers decide whether the
// word is an error.
std::optional<std::string> suggest_grain_type_plural(std::string_view word) {
  const std::string w = ascii_lower(word);
  if (w == "belief" || w == "beliefs") return "did you mean \"facts\"?";
  if (w == "action" || w == "actions" || w == "toolcalls" || w == "tool_call" || w == "tool_calls")
    return "did you mean \"tools\"?";
  if (w == "episode" || w == "episodes") return "did you mean \"events\"?";
  if (w == "checkpoint" || w == "checkpoints") return "did you mean \"states\"?";
  return std::nullopt;
}

// Demands a grain type in the plural. pos moves only when a type is accepted, so every error
// leaves the offending token current.
CalResult<GrainTypePlural> Parser::parse_grain_type_plural() {
  if (at_end()) return std::unexpected(unexpected("grain type"));
  const SpannedToken& t = tokens[pos];
  // "*" is the written form of every type, as the error below lists it.
  if (t.token.kind == TokenKind::All || t.token.kind == TokenKind::Asterisk) {
    ++pos;
    return GrainTypePlural::All;
  }
  if (t.token.kind == TokenKind::Ident) {
    // Singular forms are tested before the general lookup so that "Fact" gets the precise hint
    // "facts" instead of the looser synonym hints further down.
    static constexpr std::pair<std::string_view, std::string_view> kSingular[] = {
        {"fact", "facts"}, {"event", "events"}, {"state", "states"}, {"workflow", "workflows"},
        {"tool", "tools"}, {"goal", "goals"}, {"reasoning", "reasonings"}, {"consensus", "consensuses"},
        {"consent", "consents"}, {"skill", "skills"}};
    const std::string folded = ascii_lower(t.token.text);
    for (const auto& [singular, plural] : kSingular) {
      if (folded == singular) {
        return std::unexpected(CalError::unknown_grain_type(
            "did you mean \"" + std::string(plural) + "\"? RECALL requires the plural form.", t.token.text, t.span));
      }
    }
    // The namespace qualifier is needed: inside this member the bare name would find the member
    // itself, not the free function that looks up a word.
    if (auto v = orrindb_cal::parse_grain_type_plural(t.token.text)) {
      ++pos;
      return *v;
    }
    return std::unexpected(CalError::unknown_grain_type(suggest_grain_type_plural(t.token.text), t.token.text, t.span));
  }
  return std::unexpected(unexpected(
      "grain type (facts, events, states, ...)",
      "valid grain types: facts, events, states, workflows, tools, observations, goals, reasonings, consensuses, "
      "consents, skills, *"));
}

// Has three outcomes: a type with pos advanced, an empty optional with pos unmoved, or an error.
// The error is kept for words that suggest_grain_type_plural recognises, so "beliefs" is refused
// while an unrelated identifier is left for the caller to read as something else.
CalResult<std::optional<GrainTypePlural>> Parser::parse_grain_type_plural_opt() {
  if (at(TokenKind::Ident)) {
    const SpannedToken& t = tokens[pos];
    if (auto v = orrindb_cal::parse_grain_type_plural(t.token.text)) {
      ++pos;
      return std::optional<GrainTypePlural>(*v);
    }
    if (auto hint = suggest_grain_type_plural(t.token.text))
      return std::unexpected(CalError::unknown_grain_type(std::move(hint), t.token.text, t.span));
    return std::optional<GrainTypePlural>();
  }
  if (eat_exact(TokenKind::All)) return std::optional<GrainTypePlural>(GrainTypePlural::All);
  return std::optional<GrainTypePlural>();
}

// Singular counterpart, used by ADD and ACCUMULATE. The word for observations arrives as a token
// kind of its own, so it is tested before the identifier lookup.
CalResult<GrainTypeSingular> Parser::parse_grain_type_singular() {
  if (at_end()) return std::unexpected(unexpected("grain type"));
  const SpannedToken& t = tokens[pos];
  if (t.token.kind == TokenKind::Observation) {
    ++pos;
    return GrainTypeSingular::Observation;
  }
  if (t.token.kind == TokenKind::Ident) {
    if (auto v = orrindb_cal::parse_grain_type_singular(t.token.text)) {
      ++pos;
      return *v;
    }
    const std::string w = ascii_lower(t.token.text);
    // The hint stays empty for words outside these four cases; the error is returned either way.
    std::optional<std::string> hint;
    if (w == "belief") hint = "did you mean \"fact\"?";
    if (w == "episode") hint = "did you mean \"event\"?";
    if (w == "toolcall" || w == "tool_call") hint = "did you mean \"tool\"?";
    if (w == "checkpoint") hint = "did you mean \"state\"?";
    return std::unexpected(CalError::unknown_grain_type(std::move(hint), t.token.text, t.span));
  }
  return std::unexpected(unexpected("grain type (fact, event, state, ...)"));
}

// Takes a category word and returns it in lower case, or returns nothing and leaves pos where it
// was, so a caller can try another reading of the same token. Some categories are keywords with
// their own token kinds; the rest arrive as plain identifiers and are compared by text.
std::optional<std::string> Parser::try_parse_relation_category() {
  if (at_end()) return std::nullopt;
  const Token& t = tokens[pos].token;
  switch (t.kind) {
    case TokenKind::Preference:
    case TokenKind::Knowledge:
    case TokenKind::Permission:
    case TokenKind::Interaction:
    case TokenKind::Agency:
    case TokenKind::Lifecycle:
    case TokenKind::Observation:
      ++pos;
      // t refers to the token itself, not to the position, so it still names the matched keyword
      // after pos has moved.
      return ascii_lower(token_word(t.kind));
    case TokenKind::Ident: {
      std::string w = ascii_lower(t.text);
      if (w == "workflow" || w == "consensus" || w == "governance") {
        ++pos;
        return w;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace orrindb_cal
