/*
 * Turns query text into a Query tree by recursive descent over one cursor. From loosest to
 * tightest, the levels are items side by side, OR, AND, NOT, then a primary with its sign and
 * boost; a parenthesis starts again at the loosest level. Words and phrases are analyzed once per
 * field they search, and combine folds the results of a level into one query. The first error ends
 * the parse and is passed up unchanged. Default fields and field boosts come from the QueryParser,
 * which a parse only reads.
 */
#include "quarn_fts/query_parser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace quarn_fts {

// Identifiers that are not text fields are dropped without an error; the rest keep their order.
QueryParser::QueryParser(Schema schema, std::vector<FieldId> default_fields) : schema_(std::move(schema)) {
  for (FieldId f : default_fields)
    if (schema_.is_text_field(f)) default_fields_.push_back(f);
}

void QueryParser::set_field_boost(FieldId field, float boost) {
  for (auto& [f, b] : boosts_)
    if (f == field) {
      b = boost;
      return;
    }
  boosts_.emplace_back(field, boost);
}

float QueryParser::field_boost(FieldId field) const {
  for (const auto& [f, b] : boosts_)
    if (f == field) return b;
  return 1.0f;
}

namespace {

enum class Mod : uint8_t { None, Must, MustNot };

struct Item {
  Mod mod = Mod::None;
  Query query;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Characters that end a bare word.
bool ends_word(char c) { return is_space(c) || c == '(' || c == ')' || c == '"' || c == '^'; }

// Folds items into one query: clauses that match nothing are left out,
// alternatives inside alternatives (and requirements inside requirements)
// are lifted into their parent, and a repeated word counts once.
Query combine(std::vector<Item>&& items, Occur plain) {
  std::vector<QueryClause> clauses;
  // The key includes the role and the boost, so "a a" keeps one clause while "a a^2" keeps both.
  // Phrases are not compared.
  std::set<std::tuple<Occur, FieldId, std::string, float>> seen_terms;
  auto add = [&](Occur occur, Query&& q) {
    if (q.kind == Query::Kind::Term && !seen_terms.emplace(occur, q.field, q.words[0], q.boost).second) return;
    clauses.push_back({occur, std::move(q)});
  };
  for (auto& it : items) {
    // A word whose analysis leaves no tokens is dropped here even when marked + or -: if x is such
    // a word, "+x b" searches for b alone.
    if (it.query.matches_nothing()) continue;
    const Occur occur = it.mod == Mod::Must ? Occur::Must : it.mod == Mod::MustNot ? Occur::MustNot : plain;
    Query& q = it.query;
    // A boost other than 1 would be lost with the Boolean that carries it, and the roles must
    // agree: optional clauses under + stay nested, since lifting would make each one required.
    // Exclusions stay nested too, because lifting "-(NOT a)" would turn a double negation into a
    // single one.
    bool lift = occur != Occur::MustNot && q.kind == Query::Kind::Boolean && q.boost == 1.0f;
    if (lift)
      for (const auto& c : q.clauses) lift = lift && c.occur == occur;
    if (lift) {
      for (auto& c : q.clauses) add(occur, std::move(c.query));
    } else {
      add(occur, std::move(q));
    }
  }
  // A lone exclusion keeps its Boolean, because a bare Term has no way to say that it is excluded.
  if (clauses.size() == 1 && clauses[0].occur != Occur::MustNot) return std::move(clauses[0].query);
  Query out;
  out.clauses = std::move(clauses);
  return out;
}

class Parser {
 public:
  Parser(const QueryParser& p, std::string_view s) : p_(p), s_(s), fields_(p.default_fields()) {}

  Result<Query> run() {
    auto q = seq(false);
    if (!q) return fail(q.error());
    return std::move(*q);
  }

 private:
  std::unexpected<FtsError> error(size_t pos, const std::string& what) const {
    return fail(FtsError::invalid(what + " at position " + std::to_string(pos)));
  }
  std::string found() const {
    if (at_end()) return "end of query";
    return std::string("'") + s_[i_] + "'";
  }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && is_space(s_[i_])) ++i_;
  }
  // The operator spelled by the bare word at the cursor, if it is one.
  std::string_view keyword() const {
    // The whole word is compared, in upper case only: "and" and "ANDROID" are ordinary words. So
    // is "\AND", whose backslash makes it differ here and is removed later in primary.
    size_t e = i_;
    while (e < s_.size() && !ends_word(s_[e])) ++e;
    const std::string_view w = s_.substr(i_, e - i_);
    return w == "AND" || w == "OR" || w == "NOT" ? w : std::string_view{};
  }
  Occur plain() const { return p_.conjunction_by_default() ? Occur::Must : Occur::Should; }

  // Inside parentheses this stops at the ')' and leaves it for group to consume. AND or OR can be
  // met here only at the start of a sequence, since the calls below consume those that follow an
  // operand.
  Result<Query> seq(bool inner) {
    std::vector<Item> items;
    while (true) {
      skip_space();
      if (at_end()) break;
      if (s_[i_] == ')') {
        if (inner) break;
        return error(i_, "unexpected ')'");
      }
      if (auto k = keyword(); k == "AND" || k == "OR") return error(i_, "unexpected '" + std::string(k) + "'");
      auto it = either();
      if (!it) return fail(it.error());
      items.push_back(std::move(*it));
    }
    return combine(std::move(items), plain());
  }

  // a OR b OR ...
  Result<Item> either() {
    // AND binds tighter, so "a OR b AND c" gives (a (+b +c)). A single operand is returned as it
    // came, so its + or - still acts on the enclosing level.
    auto first = both();
    if (!first) return first;
    std::vector<Item> items;
    items.push_back(std::move(*first));
    while (skip_space(), keyword() == "OR") {
      i_ += 2;
      auto next = both();
      if (!next) return next;
      items.push_back(std::move(*next));
    }
    if (items.size() == 1) return std::move(items[0]);
    return Item{Mod::None, combine(std::move(items), Occur::Should)};
  }

  // a AND b AND ...
  Result<Item> both() {
    auto first = without();
    if (!first) return first;
    std::vector<Item> items;
    items.push_back(std::move(*first));
    while (skip_space(), keyword() == "AND") {
      i_ += 3;
      auto next = without();
      if (!next) return next;
      items.push_back(std::move(*next));
    }
    if (items.size() == 1) return std::move(items[0]);
    return Item{Mod::None, combine(std::move(items), Occur::Must)};
  }

  // a NOT b NOT ..., and a leading NOT.
  Result<Item> without() {
    // "x NOT a" gives (+x -a). "x OR NOT a" gives (x (-a)), which also matches documents holding
    // neither word, while "x OR -a" gives (x -a), which needs x.
    std::vector<Item> items;
    skip_space();
    bool negate = false;
    if (keyword() == "NOT") {
      i_ += 3;
      negate = true;
    }
    const bool leading_not = negate;
    do {
      if (negate) {
        skip_space();
        const size_t at = i_;
        auto it = unary();
        if (!it) return it;
        // "NOT -b" and "NOT +b" are refused, since the assignment below would overwrite the sign.
        if (it->mod != Mod::None) return error(at, "expected a term after 'NOT', found '" + std::string(1, s_[at]) + "'");
        it->mod = Mod::MustNot;
        items.push_back(std::move(*it));
      } else {
        auto it = unary();
        if (!it) return it;
        items.push_back(std::move(*it));
      }
      skip_space();
      negate = keyword() == "NOT";
      if (negate) i_ += 3;
    } while (negate);
    // A leading NOT stands for everything but its operand, wherever it is;
    // a - prefix only excludes from the clauses around it.
    if (items.size() == 1 && !leading_not) return std::move(items[0]);
    return Item{Mod::None, combine(std::move(items), Occur::Must)};
  }

  // [+|-] primary [^number]
  Result<Item> unary() {
    skip_space();
    Item it;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) {
      it.mod = s_[i_] == '+' ? Mod::Must : Mod::MustNot;
      const char sign = s_[i_++];
      if (at_end() || is_space(s_[i_]) || s_[i_] == '+' || s_[i_] == '-' || s_[i_] == ')' || s_[i_] == '^')
        return error(i_, std::string("expected a term after '") + sign + "', found " + found());
    }
    if (!keyword().empty()) return error(i_, "expected a term, found '" + std::string(keyword()) + "'");
    auto q = primary();
    if (!q) return fail(q.error());
    it.query = std::move(*q);
    if (!at_end() && s_[i_] == '^') {
      ++i_;
      const size_t start = i_;
      while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == start) return error(i_, "expected a number after '^', found " + found());
      if (!at_end() && s_[i_] == '.') {
        ++i_;
        const size_t frac = i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        if (i_ == frac) return error(i_, "expected digits after '.' in a boost, found " + found());
      }
      double b = 0;
      const auto r = std::from_chars(s_.data() + start, s_.data() + i_, b);
      if (r.ec != std::errc() || !(b <= std::numeric_limits<float>::max()))
        return error(start, "boost out of range");
      // Multiplies, because the query may already carry a field's boost: 2 from the field and ^3
      // give 6. Two finite factors can still overflow, hence the check that follows.
      it.query.boost *= static_cast<float>(b);
      if (!std::isfinite(it.query.boost)) return error(start, "boost out of range");
    }
    return it;
  }

  Result<Query> primary() {
    if (at_end()) return error(i_, "expected a term, found end of query");
    const char c = s_[i_];
    if (c == '(') return group();
    if (c == '"') return phrase();
    if (c == ')' || c == '^') return error(i_, std::string("unexpected '") + c + "'");

    // A bare word; the first unescaped colon ends a field name.
    const size_t start = i_;
    std::string text;
    // An index into the unescaped text, not into the input, since escapes make the two differ.
    // "a\:b" sets no colon, and "f:x:y" searches field f for "x:y".
    std::optional<size_t> colon;
    while (!at_end() && !ends_word(s_[i_])) {
      if (s_[i_] == '\\') {
        if (i_ + 1 >= s_.size()) return error(i_, "nothing to escape after '\\'");
        text += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (s_[i_] == ':' && !colon) colon = text.size();
      text += s_[i_++];
    }
    if (!colon) return words(text, fields_);

    const std::string name = text.substr(0, *colon);
    if (name.empty()) return error(start, "missing field name before ':'");
    auto f = p_.schema().field(name);
    if (!f || !p_.schema().is_text_field(*f)) return error(start, "unknown field '" + name + "'");
    const std::vector<FieldId> one{*f};
    if (*colon + 1 < text.size()) return words(text.substr(*colon + 1), one);
    if (!at_end() && (s_[i_] == '(' || s_[i_] == '"')) {
      // The named field applies to the whole group or phrase, then the old list returns, on
      // failure too. A field name inside the group overrides it for its own operand.
      auto saved = std::exchange(fields_, one);
      auto q = s_[i_] == '(' ? group() : phrase();
      fields_ = std::move(saved);
      return q;
    }
    return error(i_, "expected a term after '" + name + ":', found " + found());
  }

  Result<Query> group() {
    const size_t open = i_;
    // Bounds the recursion before seq is entered again. The count goes down on success only, as an
    // error abandons the parser.
    if (++depth_ > QueryParser::kMaxDepth)
      return error(open, "parentheses nested deeper than " + std::to_string(QueryParser::kMaxDepth));
    ++i_;
    auto q = seq(true);
    if (!q) return q;
    if (at_end()) return error(open, "missing ')' for this '('");
    ++i_;
    --depth_;
    return q;
  }

  Result<Query> phrase() {
    const size_t open = i_++;
    std::string text;
    while (true) {
      if (at_end()) return error(open, "missing closing '\"' for this phrase");
      const char c = s_[i_];
      if (c == '"') break;
      if (c == '\\' && i_ + 1 < s_.size()) {
        text += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      text += c;
      ++i_;
    }
    ++i_;
    std::vector<Item> per_field;
    for (FieldId f : fields_) {
      auto tokens = analyze(p_.schema().text_field(f).analyzer, text);
      if (tokens.empty()) continue;
      const float boost = p_.field_boost(f);
      // One token needs no distances, so it becomes a Term, which combine can also recognise as a
      // repeat.
      if (tokens.size() == 1) {
        per_field.push_back({Mod::None, Query::term(f, std::move(tokens[0].text), boost)});
        continue;
      }
      std::vector<std::string> ws;
      std::vector<uint32_t> offsets;
      for (auto& t : tokens) {
        // Gaps left by the analyzer survive: positions 3 and 5 give offsets 0 and 2. Moving a
        // token's text away leaves tokens[0].position readable.
        offsets.push_back(t.position - tokens[0].position);
        ws.push_back(std::move(t.text));
      }
      per_field.push_back({Mod::None, Query::phrase(f, std::move(ws), std::move(offsets), boost)});
    }
    return combine(std::move(per_field), Occur::Should);
  }

  Query words(std::string_view text, const std::vector<FieldId>& fields) const {
    std::vector<Item> per_field;
    for (FieldId f : fields) {
      std::vector<Item> ws;
      const float boost = p_.field_boost(f);
      for (auto& t : analyze(p_.schema().text_field(f).analyzer, text))
        ws.push_back({Mod::None, Query::term(f, std::move(t.text), boost)});
      // Tokens of one field are joined by the default operator, the fields as alternatives. If
      // "a-b" yields a and b in fields 0 and 1, conjunction by default gives ((+0:a +0:b) (+1:a
      // +1:b)); otherwise it flattens to four optional terms.
      per_field.push_back({Mod::None, combine(std::move(ws), plain())});
    }
    return combine(std::move(per_field), Occur::Should);
  }

  const QueryParser& p_;
  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;
  std::vector<FieldId> fields_;
};

}  // namespace

// A new Parser for each call, so the cursor, the depth and the field list start fresh.
Result<Query> QueryParser::parse(std::string_view text) const { return Parser(*this, text).run(); }

}  // namespace quarn_fts
