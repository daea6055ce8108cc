/*
 * Applies the options that act on the merged grain list: sorting by score, dropping near
 * duplicates, settling conflicts and filtering by score. apply_post_merge_options runs them in the
 * order given, each on the list the previous one left, so their order can change the result.
 * Deduplication, for example, keeps the earlier of two similar grains, so sorting first lets the
 * higher score survive.
 */
#include "orrindb-cal/src/assemble_refine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "orrindb-cal/src/text_util.h"
#include "orrindb-core/unicode_text.h"

namespace orrindb_cal {

namespace {

using Json = nlohmann::json;

// The pointer leads into the grain's own JSON and is good only until the grain is moved or
// changed. Null means the field is absent or the fields are not an object.
const Json* field_of(const CalGrainResult& g, std::string_view name) {
  if (!g.fields.is_object()) return nullptr;
  auto it = g.fields.find(name);
  return it == g.fields.end() ? nullptr : &*it;
}

// An absent field, a field that is not text and an empty text all give the same empty view, so
// callers cannot tell them apart.
std::string_view text_of(const CalGrainResult& g, std::string_view name) {
  const Json* f = field_of(g, name);
  return f && f->is_string() ? std::string_view(f->get_ref<const std::string&>()) : std::string_view();
}

// A text's consecutive word pairs, each as "first second" (words hold no
// white space, so the blank cannot be mistaken); a one-word text gives
// "word ", its word with the empty text. No words give no pairs.
std::unordered_set<std::string> word_pairs(std::string_view text) {
  const std::string lower = orrindb_core::to_lower_full(text);
  std::vector<std::string_view> words;
  const std::string_view s(lower);
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    // next_scalar moves i past the character it reads, so its start is saved for the word
    // boundaries.
    const size_t at = i;
    const char32_t c = orrindb_core::next_scalar(s, i);
    const bool space = orrindb_core::is_white_space(c);
    if (space && in_word) words.push_back(s.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (in_word) words.push_back(s.substr(start));
  std::unordered_set<std::string> pairs;
  if (words.size() == 1) pairs.insert(std::string(words[0]) + " ");
  // "The red fox" gives "the red" and "red fox". Being a set, the result counts a repeated pair
  // once.
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    std::string pair(words[w]);
    pair += ' ';
    pair += words[w + 1];
    pairs.insert(std::move(pair));
  }
  return pairs;
}

// Shared pairs divided by distinct pairs in both sets. "red fox ran" and "red fox sat" share one
// pair of three, about 0.33. Empty sets are settled first, which also keeps the divisor above 0.
double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 1.0 : 0.0;
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  size_t common = 0;
  for (const auto& p : small) common += large.contains(p) ? 1 : 0;
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

// created_at when it is an integer that fits a signed 64-bit value, else 0.
int64_t created_at_of(const CalGrainResult& g) {
  const Json* f = field_of(g, "created_at");
  if (!f) return 0;
  // is_number_integer is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (f->is_number_integer() && !f->is_number_unsigned()) return f->get<int64_t>();
  if (f->is_number_unsigned()) {
    const uint64_t v = f->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
  }
  return 0;
}

// A NaN score sorts as the lowest, so the order stays a strict weak one.
double sort_score(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

}  // namespace

// The text by which a grain is compared. A fact joins its subject, relation and object; other
// types use the first field in the list below that holds text which is not blank.
std::string near_duplicate_text(const CalGrainResult& g) {
  if (g.grain_type == "fact") {
    std::string t;
    t.append(text_of(g, "subject")).append(" ").append(text_of(g, "relation")).append(" ").append(text_of(g, "object"));
    return std::string(trim_white_space(t));
  }
  for (std::string_view name : {"content", "description", "title", "goal", "query", "result", "output"}) {
    const Json* f = field_of(g, name);
    if (f && f->is_string() && !is_blank(f->get_ref<const std::string&>())) return f->get<std::string>();
  }
  // Without a usable field the type name stands in, so such grains of one type compare as equal.
  return g.grain_type;
}

double text_similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1.0;
  return jaccard(word_pairs(a), word_pairs(b));
}

// Each grain is compared only with those already kept, so the first of a similar group represents
// it. If B is dropped for resembling A, a later C is measured against A and not against B.
void drop_near_duplicates(std::vector<CalGrainResult>& grains, double threshold) {
  struct Kept {
    std::string text;
    std::unordered_set<std::string> pairs;
  };
  std::vector<Kept> kept;
  std::vector<CalGrainResult> out;
  out.reserve(grains.size());
  for (CalGrainResult& g : grains) {
    std::string text = near_duplicate_text(g);
    std::optional<std::unordered_set<std::string>> pairs;  // made on the first comparison that needs them
    bool duplicate = false;
    for (const Kept& k : kept) {
      double similarity = 1.0;
      // Equal texts count as 1.0 without building any pairs.
      if (k.text != text) {
        if (!pairs) pairs = word_pairs(text);
        similarity = jaccard(*pairs, k.pairs);
      }
      if (similarity >= threshold) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // Later grains are compared with these pairs, so they must exist even if no comparison needed
    // them. They are made before text is moved away on the next line.
    if (!pairs) pairs = word_pairs(text);
    kept.push_back(Kept{std::move(text), std::move(*pairs)});
    out.push_back(std::move(g));
  }
  grains = std::move(out);
}

// Grains with the same subject and relation but different objects conflict, and only the newest of
// them stays. Groups whose objects all agree are left whole.
void resolve_conflicts(std::vector<CalGrainResult>& grains) {
  // The keys are views into the grains, so no grain may move until the groups have been read;
  // removal therefore waits for the last loop.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<size_t>> groups;
  for (size_t i = 0; i < grains.size(); ++i) {
    const std::string_view subject = text_of(grains[i], "subject");
    const std::string_view relation = text_of(grains[i], "relation");
    // One of the two is enough to form a group; the missing one then counts as empty text.
    if (subject.empty() && relation.empty()) continue;
    groups[{subject, relation}].push_back(i);
  }
  std::vector<bool> drop(grains.size(), false);
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const std::string_view first_object = text_of(grains[members.front()], "object");
    const bool differ = std::ranges::any_of(members, [&](size_t i) { return text_of(grains[i], "object") != first_object; });
    if (!differ) continue;
    size_t newest = members.front();
    // With >= a tie goes to the later grain: created_at values 5, 9, 9 keep the third. A grain
    // without a usable created_at counts as 0.
    for (size_t i : members)
      if (created_at_of(grains[i]) >= created_at_of(grains[newest])) newest = i;
    // Older grains go even when their object matches the newest one's.
    for (size_t i : members) drop[i] = i != newest;
  }
  size_t out = 0;
  for (size_t i = 0; i < grains.size(); ++i)
    if (!drop[i]) {
      if (out != i) grains[out] = std::move(grains[i]);
      ++out;
    }
  grains.resize(out);
}

void apply_post_merge_options(std::vector<CalGrainResult>& grains, std::span<const WithOption> options) {
  using K = WithOption::Kind;
  for (const WithOption& option : options) {
    switch (option.kind) {
      case K::Diversity:
        // Highest score first; the stable sort leaves equal scores in their earlier order.
        std::ranges::stable_sort(grains, [](const CalGrainResult& a, const CalGrainResult& b) {
          return sort_score(a.score) > sort_score(b.score);
        });
        break;
      case K::Dedup:
        drop_near_duplicates(grains);
        break;
      case K::ConflictResolution:
        resolve_conflicts(grains);
        break;
      case K::MinScore: {
        const double floor = option.real.value_or(0.0);
        // The negated test also removes NaN scores, which score < floor would keep. Deterministic
        // grains stay whatever their score, and without a given value the floor is 0.
        std::erase_if(grains, [&](const CalGrainResult& g) { return !g.is_deterministic && !(g.score >= floor); });
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace orrindb_cal
