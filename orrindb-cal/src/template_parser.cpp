/*
 * Turns template source into a checked tree of nodes. parse_template_any first asks whether the
 * text consists of section keywords with their bodies; if so each section is parsed on its own,
 * otherwise the whole text is one plain template. Either way the text goes through parse_section,
 * which limits its size, runs a recursive descent over the tags and then walks the finished tree
 * to check variable names. Filters are checked earlier, while their tag is being read. The first
 * error ends the parse and is passed up unchanged, and the resulting nodes own their strings, so
 * the source need not outlive them.
 */
#include "orrindb-cal/src/template_parser.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orrindb-cal/src/lexer.h"
#include "orrindb-cal/src/template_filters.h"
#include "orrindb-cal/src/token.h"
#include "orrindb-core/unicode_text.h"

namespace orrindb_cal {
namespace {

using Kind = TemplateNode::Kind;

// The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
constexpr bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Unicode White_Space trimmed from both ends. Tags are nearly always ASCII,
// so ASCII ends are settled here and only a non-ASCII end asks the full rule.
std::string_view ws_trim(std::string_view s) {
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A byte of 0x80 or more at either end may belong to a wider blank such as the no-break space
  // (bytes C2 A0), which the loops above cannot recognise.
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80))
    return s;
  return orrindb_core::trim_white_space(s);
}

// Returning std::unexpected instead of a full result lets functions with different value types all
// return this directly.
std::unexpected<CalError> syntax(std::string detail) {
  return std::unexpected(CalError::template_syntax(std::move(detail)));
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

bool has_white_space(std::string_view s) {
  // next_scalar advances i, which is why the loop header has no increment.
  for (size_t i = 0; i < s.size();)
    if (orrindb_core::is_white_space(orrindb_core::next_scalar(s, i))) return true;
  return false;
}

// "word" alone or followed by a blank: the rest after the word, trimmed.
std::optional<std::string_view> keyword_rest(std::string_view word, std::string_view key, bool alone_ok) {
  // "each grains" with key "each" gives "grains". "eachx" does not match and is left to be tried
  // as a field name. Only a plain space separates keyword and rest, so a tab after the keyword
  // does not match either.
  if (word.substr(0, key.size()) != key) return std::nullopt;
  if (word.size() == key.size()) return alone_ok ? std::optional<std::string_view>(std::string_view{}) : std::nullopt;
  if (word[key.size()] != ' ') return std::nullopt;
  return ws_trim(word.substr(key.size()));
}

// The piece of a variable tag from `at` to the next "|" outside quoted runs
// (a double quote or apostrophe opens a run that ends at the same character;
// quote characters stay in the piece). `at` moves past that "|", or to npos
// after the last piece.
std::string_view next_piece(std::string_view inner, size_t& at) {
  // Holds the character that opened the current quoted run, or 0 outside one. In `tags |
  // join("|")` the second bar is inside a run and does not split.
  char quote = 0;
  for (size_t i = at; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '|') {
      const std::string_view piece = inner.substr(at, i - at);
      at = i + 1;
      return piece;
    }
  }
  // An unclosed quote also ends up here, with everything up to the end of the tag in one piece. A
  // trailing "|" leaves `at` equal to the size instead of npos, so one more, empty piece follows
  // and parse_filter rejects it.
  const std::string_view piece = inner.substr(at);
  at = std::string_view::npos;
  return piece;
}

// Accepts two spellings, `truncate(40)` and `truncate 40`. The name is checked before the
// argument, so an unknown filter is reported as such whatever follows it.
CalResult<TemplateFilter> parse_filter(std::string_view raw) {
  const std::string_view piece = ws_trim(raw);
  if (piece.empty()) return syntax("empty filter name");
  TemplateFilter f;
  if (const size_t open = piece.find('('); open != std::string_view::npos) {
    f.name.assign(ws_trim(piece.substr(0, open)));
    // Searching from the end lets the argument itself contain ")". If no ")" follows the opening
    // one, the argument runs to the end of the piece.
    size_t close = piece.rfind(')');
    if (close == std::string_view::npos || close < open) close = piece.size();
    // With parentheses an argument is always present: "name()" gives "".
    f.arg = unquote(piece.substr(open + 1, close - open - 1)).value_or(std::string());
  } else {
    size_t i = 0;
    size_t word_end = piece.size();
    while (i < piece.size()) {
      // The offset is saved before next_scalar moves i, so word_end falls on the first byte of the
      // blank and not after it.
      const size_t at = i;
      if (orrindb_core::is_white_space(orrindb_core::next_scalar(piece, i))) {
        word_end = at;
        break;
      }
    }
    f.name.assign(piece.substr(0, word_end));
    // Without anything after the name the argument stays absent, which join, date and default
    // treat differently from an empty one.
    if (word_end < piece.size()) f.arg = unquote(piece.substr(word_end));
  }
  if (!is_template_filter(f.name)) return std::unexpected(CalError::unknown_template_filter(f.name));
  if (f.name == "date" && f.arg && f.arg->size() > kMaxDateFormatBytes) {
    return syntax("date format string too long (" + std::to_string(f.arg->size()) + " chars, max " +
                  std::to_string(kMaxDateFormatBytes) + ")");
  }
  if (f.name == "truncate" && f.arg) {
    // `truncate()` carries an empty argument and fails here, while a bare `truncate` has none and
    // is accepted.
    const std::optional<uint64_t> n = read_count_argument(*f.arg);
    if (!n) return syntax("truncate argument " + quoted(*f.arg) + " is not a valid number");
    // Zero is refused although it is a readable number, since it would reduce any text to the dots
    // alone.
    if (*n == 0 || *n > kMaxTruncateArg) {
      return syntax("truncate argument " + std::to_string(*n) + " out of range [1, " +
                    std::to_string(kMaxTruncateArg) + "]");
    }
  }
  return f;
}

// A variable tag, appended to `out`.
CalResult<void> parse_variable_tag(std::string_view inner, TemplateNodes& out) {
  size_t at = 0;
  const std::string_view name = ws_trim(next_piece(inner, at));
  if (name.empty()) return syntax("empty variable name");
  // The node joins the list before its filters are read. The reference stays valid because nothing
  // else is appended meanwhile, and on an error the caller gives up the whole list, half-filled
  // node included.
  TemplateNode& node = out.emplace_back();
  node.kind = Kind::Variable;
  node.name.assign(name);
  // `at` is already npos after the name when the tag has no "|", so a plain variable gets no
  // filters.
  while (at != std::string_view::npos) {
    auto f = parse_filter(next_piece(inner, at));
    if (!f) return std::unexpected(std::move(f.error()));
    node.filters.push_back(std::move(*f));
  }
  return {};
}

// A node list and whether it ended at an {{else}} rather than its closing
// tag.
struct Block {
  TemplateNodes nodes;
  // Tells parse_block whether an else branch still has to be read. Only a block closed by "if" can
  // set it.
  bool at_else = false;
};

// One parse over one source. The source is read as bytes: every character
// the syntax looks at is ASCII, and white space is judged by whole scalar
// values, so the result is the same as over the scalar values.
class TemplateParser {
 public:
  // The parser keeps a view, so the source has to stay alive until run() returns.
  explicit TemplateParser(std::string_view s) : s_(s) {}

  CalResult<TemplateNodes> run() {
    // The top level expects no closing tag, so any {{/name}} met there is an error. Reading starts
    // from pos_, which is never reset, so a parser serves one run.
    auto b = parse_nodes(0, false, std::nullopt);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::move(b->nodes);
  }

 private:
  // The inner text of the tag opening at pos_ (which holds "{{"); pos_ moves
  // past its closing "}}". A "{{" inside raises the count of "}}" needed,
  // and each extra "}}" steps on by one brace only, so "{{a {{b}}}}" has the
  // inner text "a {{b}" and leaves the last brace as text.
  CalResult<std::string_view> read_tag() {
    const size_t begin = pos_ + 2;
    size_t count = 1;
    for (size_t i = begin; i < s_.size();) {
      if (s_[i] == '{' && i + 1 < s_.size() && s_[i + 1] == '{') {
        ++count;
        i += 2;
      } else if (s_[i] == '}' && i + 1 < s_.size() && s_[i + 1] == '}') {
        // With one "}}" still needed, this pair closes the tag. The view returned excludes both
        // pairs of outer braces and is not trimmed yet.
        if (count == 1) {
          pos_ = i + 2;
          return s_.substr(begin, i - begin);
        }
        --count;
        ++i;
      } else {
        ++i;
      }
    }
    return syntax("unclosed template tag (missing `}}`)");
  }

  CalResult<Block> parse_nodes(size_t depth, bool in_each, std::optional<std::string_view> closing) {
    // Every block body, else branches included, is read one level deeper, so this single test
    // bounds the recursion for all block kinds. A depth equal to the limit is still allowed.
    if (depth > kMaxTemplateDepth) return std::unexpected(CalError::template_nesting_too_deep(kMaxTemplateDepth));
    Block out;
    while (pos_ < s_.size()) {
      // A single "{" is ordinary text, also as the last byte. As no "{{" starts at pos_, the
      // search below finds a later position, so the text node is never empty and the loop always
      // moves forward.
      if (s_[pos_] != '{' || pos_ + 1 == s_.size() || s_[pos_ + 1] != '{') {
        size_t next = s_.find("{{", pos_);
        if (next == std::string_view::npos) next = s_.size();
        out.nodes.push_back(TemplateNode::text_node(std::string(s_.substr(pos_, next - pos_))));
        pos_ = next;
        continue;
      }
      auto tag = read_tag();
      if (!tag) return std::unexpected(std::move(tag.error()));
      const std::string_view inner = ws_trim(*tag);
      // An empty tag gets '\0', matches none of the markers and reaches the variable case, which
      // reports the empty name.
      const char first = inner.empty() ? '\0' : inner.front();
      if (first == '/') {
        const std::string_view name = ws_trim(inner.substr(1));
        // The closing tag has been consumed by now, so the caller resumes right behind it. The
        // name must match the innermost open block; blocks cannot overlap.
        if (closing && name == *closing) return out;
        return syntax("unexpected closing tag " + quoted(name));
      }
      if (first == '!') {
        out.nodes.push_back(TemplateNode::comment(std::string(ws_trim(inner.substr(1)))));
        continue;
      }
      // Only the innermost block counts: an {{else}} inside a field section is refused even when
      // an {{#if}} surrounds that section.
      if (inner == "else") {
        if (closing && *closing == "if") {
          out.at_else = true;
          return out;
        }
        return syntax("{{else}} without matching {{#if}}");
      }
      if (first == '^') {
        const std::string_view field = ws_trim(inner.substr(1));
        if (field.empty()) return syntax("{{^}} requires a field name");
        // The closing name is the field itself, as in {{^user_id}}...{{/user_id}}. in_each is
        // handed down unchanged so that an each block hidden inside a conditional is still
        // recognised as nested.
        auto body = parse_nodes(depth + 1, in_each, field);
        if (!body) return std::unexpected(std::move(body.error()));
        out.nodes.push_back(TemplateNode::inverted(std::string(field), std::move(body->nodes)));
        continue;
      }
      if (first == '#') {
        auto node = parse_block(ws_trim(inner.substr(1)), depth, in_each);
        if (!node) return std::unexpected(std::move(node.error()));
        out.nodes.push_back(std::move(*node));
        continue;
      }
      // Whatever carries no marker is a variable. Its name is only checked for being non-empty
      // here; validate_variables looks it up once the tree is complete.
      if (auto ok = parse_variable_tag(inner, out.nodes); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Running out of text is the normal end at the top level only; inside a block it means the
    // closing tag never came.
    if (closing) return syntax("unclosed {{#" + std::string(*closing) + "}} block");
    return out;
  }

  // The block opened by "{{#word}}", its body read up to its closing tag.
  CalResult<TemplateNode> parse_block(std::string_view word, size_t depth, bool in_each) {
    // Keywords are tried before field names, so a field called "each" or "if" could not be opened
    // as a section. The collection name is optional: {{#each}} and {{#each grains}} give the same
    // node.
    if (auto arg = keyword_rest(word, "each", true)) {
      if (in_each) return std::unexpected(CalError::nested_each());
      if (!arg->empty() && *arg != "grains") {
        return syntax("{{#each}} only supports \"grains\", got " + quoted(*arg));
      }
      auto body = parse_nodes(depth + 1, true, "each");
      if (!body) return std::unexpected(std::move(body.error()));
      return TemplateNode::each(std::move(body->nodes));
    }
    if (auto field = keyword_rest(word, "if", true)) {
      if (field->empty()) return syntax("{{#if}} requires a field name");
      // For {{#if f}}A{{else}}B{{/if}} this call returns at {{else}} with A, and the second call
      // goes on from there and reads B up to {{/if}}.
      auto then_branch = parse_nodes(depth + 1, in_each, "if");
      if (!then_branch) return std::unexpected(std::move(then_branch.error()));
      TemplateNodes else_branch;
      if (then_branch->at_else) {
        // A second {{else}} ends this branch too; what follows belongs to the
        // enclosing level.
        auto e = parse_nodes(depth + 1, in_each, "if");
        if (!e) return std::unexpected(std::move(e.error()));
        else_branch = std::move(e->nodes);
      }
      return TemplateNode::if_node(std::string(*field), std::move(then_branch->nodes), std::move(else_branch));
    }
    // The bare word is not taken as this keyword, so {{#grain_type}} falls through to a field
    // section testing the variable of that name, while {{#grain_type "x"}} selects by type.
    if (auto type = keyword_rest(word, "grain_type", false)) {
      auto body = parse_nodes(depth + 1, in_each, "grain_type");
      if (!body) return std::unexpected(std::move(body.error()));
      return TemplateNode::grain_type(unquote(*type).value_or(std::string()), std::move(body->nodes));
    }
    // No field name contains white space, so such a word can only be a misspelt or unsupported
    // keyword, and the message says so instead of naming an unknown variable.
    if (has_white_space(word)) return syntax("unknown section type " + quoted(word));
    // A field section's name is checked as soon as its tag is read.
    if (auto ok = validate_variable_name(word); !ok) return std::unexpected(std::move(ok.error()));
    auto body = parse_nodes(depth + 1, in_each, word);
    if (!body) return std::unexpected(std::move(body.error()));
    // The closing tag repeats the field name rather than "if", which is why this form never has an
    // else branch.
    return TemplateNode::if_node(std::string(word), std::move(body->nodes));
  }

  std::string_view s_;
  // Shared by every level of the recursion: a nested call leaves it behind its closing tag or
  // {{else}}, and the enclosing call carries on from there. It only moves forward.
  size_t pos_ = 0;
};

// The 68 grain field names, sorted for binary search.
constexpr std::array<std::string_view, 68> kGrainFields = [] {
  // The order of this list is free because it is sorted below at compile time. The size must match
  // the entries: too many do not compile, while too few leave empty names at the end, and the
  // empty string would then pass as a field.
  std::array<std::string_view, 68> a = {
      "subject", "relation", "object", "namespace", "user_id", "confidence", "importance", "created_at",
      "tags", "session_id", "content", "summary", "source_hash", "source_hashes", "actor", "action",
      "participants", "entity", "state_value", "validity", "name", "nodes", "edges", "bindings",
      "retries", "trigger", "node_count", "edge_count", "status", "tool_name", "input", "is_error",
      "duration_ms", "output_schema", "kind", "tool_description", "input_schema", "executor_uri",
      "locked_params", "examples", "annotations", "spec_hash", "tool_call_id", "call_batch_id", "observer",
      "observed", "sensory_data", "sensor", "value", "unit", "title", "description", "goal_state",
      "assigned_to", "priority", "parent_hash", "premises", "conclusion", "agreement_level", "agreement",
      "consenter", "scope", "granted", "expires_at", "grantee_did", "subject_did", "is_withdrawal", "basis"};
  std::sort(a.begin(), a.end());
  return a;
}();

bool is_grain_field(std::string_view name) {
  return std::binary_search(kGrainFields.begin(), kGrainFields.end(), name);
}

template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 8> kBareNames = {"hash", "grain_type", "score", "_index",
                                                        "_count", "_first", "_last", "_now"};
// "disclosure.level" is matched as a whole. It has to be tried before known_variable splits at the
// dot, where "disclosure" is not an accepted prefix.
constexpr std::array<std::string_view, 2> kContextNames = {"timestamp", "disclosure.level"};
// Valid after "grain." in addition to the grain fields. Most are not valid alone: "is_full" is
// unknown, "grain.is_full" is known.
constexpr std::array<std::string_view, 7> kGrainExtras = {"type", "hash", "score", "is_full", "is_summary",
                                                          "relative_time", "humanized_relation"};
constexpr std::array<std::string_view, 4> kAssemblyNames = {"name", "intent", "grain_count", "source_count"};
constexpr std::array<std::string_view, 5> kBudgetNames = {"used", "unit", "total", "remaining", "utilization"};
constexpr std::array<std::string_view, 6> kSourceNames = {"label", "index", "priority", "truncated",
                                                          "grain_count", "tokens_used"};

bool is_user_variable(std::string_view name) {
  // The caller has already seen the "$", so checking starts at the second byte. "$a1" passes; "$"
  // alone and "$1a" do not.
  if (name.size() < 2) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[1])) return false;
  for (char c : name.substr(2))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool known_variable(std::string_view name) {
  if (!name.empty() && name.front() == '$') return is_user_variable(name);
  if (one_of(name, kBareNames) || is_grain_field(name) || one_of(name, kContextNames)) return true;
  // The split is at the first dot, and no name in the lists below contains one, so
  // "grain.subject.x" is rejected with the rest "subject.x".
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view prefix = name.substr(0, dot);
  const std::string_view rest = name.substr(dot + 1);
  if (prefix == "grain") return is_grain_field(rest) || one_of(rest, kGrainExtras);
  if (prefix == "assembly") return one_of(rest, kAssemblyNames);
  if (prefix == "budget") return one_of(rest, kBudgetNames);
  if (prefix == "source") return one_of(rest, kSourceNames);
  return false;
}

// Bytes that may begin a section keyword (HEADER, ELEMENT..., SOURCE_BREAK,
// FOOTER).
bool section_keyword_start(char c) {
  // Both cases are listed, so a keyword in lower case reaches the lexer too. A wrong yes costs
  // only time: a plain text starting with "Hello" is lexed and then still treated as plain.
  switch (c) {
    case 'H': case 'h': case 'E': case 'e': case 'S': case 's': case 'F': case 'f': return true;
    default: return false;
  }
}

// Whether the first token the CAL lexer would read could be a section
// keyword: past the blanks and "--" comments it skips, the first byte must
// begin one. Normalisation cannot turn anything else into such a letter, so a
// plain template skips the lexer (and its copy of the text) altogether.
bool may_be_sectioned(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const size_t lf = s.find('\n', i);
      // Stops on the line feed itself, which the next turn skips as a blank. A comment without one
      // runs to the end, and the text counts as plain.
      i = lf == std::string_view::npos ? s.size() : lf;
    } else {
      return section_keyword_start(c);
    }
  }
  return false;
}

// parse_sectioned_source dereferences the result without a null test, so every kind that
// is_section_keyword accepts needs a case here.
std::optional<std::string>* slot_of(TemplateSectionSources& out, TokenKind k) {
  switch (k) {
    case TokenKind::Header: return &out.header;
    case TokenKind::Element: return &out.element;
    case TokenKind::ElementSummary: return &out.element_summary;
    case TokenKind::ElementOmit: return &out.element_omit;
    case TokenKind::SourceBreak: return &out.source_break;
    case TokenKind::Footer: return &out.footer;
    default: return nullptr;
  }
}

CalResult<void> parse_slot(const std::optional<std::string>& text, std::optional<TemplateNodes>& slot) {
  // An absent section leaves its slot absent, whereas a present empty text parses to an empty
  // list. merge_templates relies on that difference when it fills slots from the parent.
  if (!text) return {};
  auto nodes = parse_section(*text);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  slot = std::move(*nodes);
  return {};
}

}  // namespace

bool is_template_grain_field(std::string_view name) {
  // Rendering asks this once per variable per grain: a hash look-up instead
  // of the parser's binary search.
  static const std::unordered_set<std::string_view> kFields(kGrainFields.begin(), kGrainFields.end());
  return kFields.contains(name);
}

// These names have to agree with the branches of apply_filter: a name listed only here would parse
// and then fail once the template is rendered.
bool is_template_filter(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kFilters = {
      "json", "join", "date", "percent", "default", "truncate", "relative", "humanize", "uppercase", "lowercase"};
  return one_of(name, kFilters);
}

std::optional<std::string> unquote(std::string_view text) {
  const std::string_view t = ws_trim(text);
  if (t.empty()) return std::nullopt;
  // A single quote character would match itself as both ends, hence the length test. Only one
  // matching pair is removed, blanks inside it survive, and no escapes are decoded: `" - "` gives
  // " - " with its blanks.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

CalResult<void> validate_variable_name(std::string_view name) {
  if (known_variable(name)) return {};
  return std::unexpected(CalError::unknown_template_variable(std::nullopt, std::string(name)));
}

// Walks in document order and stops at the first unknown name. Its recursion is as deep as the
// tree, which the parser has already limited.
CalResult<void> validate_variables(const TemplateNodes& nodes) {
  for (const TemplateNode& n : nodes) {
    switch (n.kind) {
      case Kind::Variable:
        if (auto ok = validate_variable_name(n.name); !ok) return ok;
        break;
      case Kind::If:
      case Kind::Inverted:
        // Only If fills else_branch; for a parsed Inverted node the list is empty and the last
        // check passes at once.
        if (auto ok = validate_variable_name(n.name); !ok) return ok;
        if (auto ok = validate_variables(n.body); !ok) return ok;
        if (auto ok = validate_variables(n.else_branch); !ok) return ok;
        break;
      case Kind::Each:
      case Kind::GrainType:
        // The names of these two kinds are a collection and a grain type, not variables, so only
        // the bodies are checked.
        if (auto ok = validate_variables(n.body); !ok) return ok;
        break;
      case Kind::Text:
      case Kind::Comment: break;
    }
  }
  return {};
}

CalResult<TemplateNodes> parse_section(std::string_view text) {
  // Checked before any parsing, so an oversized text costs nothing more. For a sectioned template
  // the limit applies to each section's text separately.
  if (text.size() > kMaxTemplateBytes) {
    return std::unexpected(CalError::template_too_large(text.size(), kMaxTemplateBytes));
  }
  auto nodes = TemplateParser(text).run();
  if (!nodes) return nodes;
  // Needed as a second pass because the parser itself looks up only the names of field sections;
  // plain variables, {{#if}} and {{^}} fields are first checked here.
  if (auto ok = validate_variables(*nodes); !ok) return std::unexpected(std::move(ok.error()));
  return nodes;
}

CalResult<Template> parse_template(std::string_view source) {
  auto nodes = parse_section(source);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return Template{std::string(source), std::move(*nodes), std::nullopt};
}

// An absent result means "read this as a plain template" and is not an error, so a text the lexer
// cannot read is treated as plain as well.
std::optional<TemplateSectionSources> parse_sectioned_source(std::string_view source) {
  if (!may_be_sectioned(source)) return std::nullopt;
  auto tokens = Lexer::tokenize(source);
  if (!tokens || tokens->empty()) return std::nullopt;
  TemplateSectionSources out;
  for (SpannedToken& t : *tokens) {
    // One token of any other sort makes the whole text plain, so sections cannot be mixed with
    // loose text. When a section is written twice, the later text replaces the earlier one.
    if (!is_section_keyword(t.token.kind) || t.token.bare) return std::nullopt;
    *slot_of(out, t.token.kind) = std::move(t.token.text);
  }
  return out;
}

CalResult<TemplateSections> parse_sections(const TemplateSectionSources& sources) {
  TemplateSections out;
  // Each pair ties a source text to the slot of the same section. Sections are parsed in this
  // order, so with several faulty ones the error of the first listed is returned, wherever it
  // stands in the source.
  for (auto [text, slot] : {std::pair{&sources.header, &out.header}, std::pair{&sources.element, &out.element},
                            std::pair{&sources.element_summary, &out.element_summary},
                            std::pair{&sources.element_omit, &out.element_omit},
                            std::pair{&sources.source_break, &out.source_break},
                            std::pair{&sources.footer, &out.footer}}) {
    if (auto ok = parse_slot(*text, *slot); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out;
}

CalResult<Template> parse_template_any(std::string_view source) {
  std::optional<TemplateSectionSources> sources = parse_sectioned_source(source);
  if (!sources) return parse_template(source);
  // Once the text is known to be sectioned, an error in a section is final; there is no second
  // attempt as a plain template.
  auto sections = parse_sections(*sources);
  if (!sections) return std::unexpected(std::move(sections.error()));
  return Template{std::string(source), {}, std::move(*sections)};
}

}  // namespace orrindb_cal
