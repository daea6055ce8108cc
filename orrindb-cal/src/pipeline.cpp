/*
 * Runs result stages one after another over a list of grains, each changing or replacing the list,
 * so a stage sees just what the one before it left. Fields are read through one lookup that gives
 * null for a missing field and for grain fields that are not a JSON object. Ordering by a field is
 * stable, so equal grains keep their earlier order. A count replaces the whole payload, after
 * which later stages find no grain list and are skipped. The field of a grouping travels back
 * beside the payload.
 */
#include "orrindb-cal/src/pipeline.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "orrindb-cal/src/json_text.h"
#include "orrindb-cal/src/where_clause.h"

namespace orrindb_cal {

using nlohmann::json;
using S = PipelineStage::Kind;

namespace {

// The pointer borrows from the grain and is invalid once the grain's fields are replaced. A field
// holding JSON null is found and counts as present: it groups under the text null, apart from
// grains that lack the field.
const json* field_of(const CalGrainResult& grain, std::string_view name) {
  if (!grain.fields.is_object()) return nullptr;
  auto it = grain.fields.find(name);
  return it == grain.fields.end() ? nullptr : &*it;
}

std::string compact(const json& v) {
  std::string out;
  JsonTextWriter w(out);
  w.value(v);
  return out;
}

int three_way(auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; }

// Hash and score are not carried over from the source grain. "value" is the one field left, so a
// SUBJECTS followed by OBJECTS finds no "object" and ends with an empty list.
CalGrainResult extracted(json value) {
  CalGrainResult g;
  g.grain_type = "extracted";
  g.fields = json::object();
  g.fields["value"] = std::move(value);
  g.is_deterministic = true;
  return g;
}

// SELECT and PROJECT: (name found in the grain, name written) pairs.
void reshape(std::vector<CalGrainResult>& grains, const std::vector<std::pair<std::string, std::string>>& names) {
  for (auto& g : grains) {
    // Building a fresh object, not renaming in place, lets a projection swap two fields: a as b
    // and b as a both read the old values. Names the grain lacks are left out, and if two pairs
    // write the same name the later one found wins.
    json out = json::object();
    if (g.fields.is_object())
      for (const auto& [from, to] : names)
        if (const json* v = field_of(g, from)) out[to] = *v;
    g.fields = std::move(out);
  }
}

// The grain's numeric "created_at_sec", for ordering groups.
std::optional<double> created_at_sec(const CalGrainResult& g) {
  const json* v = field_of(g, "created_at_sec");
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Missing first; two missing are equal.
bool earlier(const std::optional<double>& a, const std::optional<double>& b) {
  if (!b) return false;
  if (!a) return true;
  return *a < *b;
}

// Buckets grains by key, orders each bucket by creation time, then orders the buckets by their
// first member and flattens them. The result is a plain list in which members of one group are
// adjacent. Buckets with equal times stay in key order, because the map hands them over sorted.
std::vector<CalGrainResult> group(std::vector<CalGrainResult> grains, std::string_view field) {
  std::map<std::string, std::vector<CalGrainResult>> by_key;
  for (auto& g : grains) {
    // The key is computed before the grain is moved, since the move may empty the fields it is
    // read from.
    std::string key = group_key(g, field);
    by_key[std::move(key)].push_back(std::move(g));
  }
  std::vector<std::pair<std::string, std::vector<CalGrainResult>>> groups;
  groups.reserve(by_key.size());
  for (auto& [key, members] : by_key) {
    std::ranges::stable_sort(members, [](const CalGrainResult& a, const CalGrainResult& b) {
      return earlier(created_at_sec(a), created_at_sec(b));
    });
    groups.emplace_back(key, std::move(members));
  }
  // Every bucket has at least one member, so front() is valid. After the sort above it is the
  // earliest one, or one without a time: a single undated grain pulls its whole group ahead of the
  // dated groups.
  std::ranges::stable_sort(groups, [](const auto& a, const auto& b) {
    return earlier(created_at_sec(a.second.front()), created_at_sec(b.second.front()));
  });
  // The grains without the field read as one group, and it goes last.
  std::ranges::stable_partition(groups, [](const auto& g) { return !g.first.empty(); });
  std::vector<CalGrainResult> out;
  out.reserve(grains.size());
  for (auto& [key, members] : groups)
    for (auto& g : members) out.push_back(std::move(g));
  return out;
}

}  // namespace

int compare_by_field(const CalGrainResult& a, const CalGrainResult& b, std::string_view field) {
  const json* x = field_of(a, field);
  const json* y = field_of(b, field);
  // Both missing gives 0, only a missing 1, only b missing... resolves so that the grain lacking
  // the field is the smaller one.
  if (!x || !y) return x ? 1 : y ? -1 : 0;
  if (x->is_number() && y->is_number()) {
    const double u = x->get<double>();
    const double v = y->get<double>();
    if (std::isnan(u) || std::isnan(v)) return 0;
    return three_way(u, v);
  }
  // The views avoid copying the texts, and string_view compares char as unsigned bytes, so
  // non-ASCII UTF-8 sorts after ASCII.
  if (x->is_string() && y->is_string())
    return three_way(std::string_view(x->get_ref<const std::string&>()), std::string_view(y->get_ref<const std::string&>()));
  if (x->is_boolean() && y->is_boolean()) return three_way(x->get<bool>(), y->get<bool>());
  return three_way(compact(*x), compact(*y));
}

// Texts lose their JSON quotes here, so the text "5" and the number 5 share the key 5, and an
// empty text shares the key of a missing field.
std::string group_key(const CalGrainResult& grain, std::string_view field) {
  const json* v = field_of(grain, field);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  return compact(*v);
}

std::pair<CalResultPayload, std::optional<std::string>> apply_pipeline(CalResultPayload payload,
                                                                      std::span<const PipelineStage> stages,
                                                                      uint64_t max_limit) {
  std::optional<std::string> group_field;
  for (const PipelineStage& stage : stages) {
    // Looked up again for each stage, because a COUNT may have changed what the payload holds.
    auto* p = std::get_if<payload::Grains>(&payload.node);
    if (!p) continue;
    std::vector<CalGrainResult>& grains = p->grains;
    switch (stage.kind) {
      case S::Select: {
        std::vector<std::pair<std::string, std::string>> names;
        for (const auto& f : stage.fields) names.emplace_back(f, f);
        reshape(grains, names);
        break;
      }
      case S::Project: {
        std::vector<std::pair<std::string, std::string>> names;
        for (const auto& f : stage.project) names.emplace_back(f.field, f.alias ? *f.alias : f.field);
        reshape(grains, names);
        break;
      }
      case S::OrderBy:
        std::ranges::stable_sort(grains, [&](const CalGrainResult& a, const CalGrainResult& b) {
          // Descending swaps the arguments and does not reverse the list, so equal grains still
          // keep their order. It also puts grains lacking the field last.
          return stage.descending ? compare_by_field(b, a, stage.field) < 0 : compare_by_field(a, b, stage.field) < 0;
        });
        break;
      case S::Limit:
        // With 35 grains, LIMIT 50 and a max_limit of 20, 20 remain. max_limit has no effect
        // unless a LIMIT stage runs.
        grains.resize(std::min<uint64_t>({grains.size(), stage.value, max_limit}));
        break;
      case S::Offset:
        // The clamp keeps the end iterator inside the list: OFFSET 10 on 4 grains erases all 4.
        grains.erase(grains.begin(), grains.begin() + std::min<uint64_t>(grains.size(), stage.value));
        break;
      case S::Count:
        // The assignment destroys the grain list that p and grains refer to, so continue must skip
        // the total_available update below.
        payload = CalResultPayload{payload::Count{grains.size()}};
        continue;
      case S::First:
        grains.resize(std::min<size_t>(grains.size(), 1));
        break;
      case S::Subjects:
      case S::Objects: {
        const std::string_view key = stage.kind == S::Subjects ? "subject" : "object";
        std::vector<CalGrainResult> out;
        for (const auto& g : grains)
          if (const json* v = field_of(g, key)) out.push_back(extracted(*v));
        grains = std::move(out);
        break;
      }
      case S::Hashes: {
        std::vector<CalGrainResult> out;
        out.reserve(grains.size());
        for (const auto& g : grains) out.push_back(extracted(g.hash));
        grains = std::move(out);
        break;
      }
      case S::GroupBy:
        grains = group(std::move(grains), stage.field);
        group_field = stage.field;
        break;
      case S::Filter:
        if (stage.condition)
          std::erase_if(grains, [&](const CalGrainResult& g) { return !grain_matches_condition_tree(g, *stage.condition); });
        break;
    }
    // The total follows the list after each stage, so after LIMIT 5 on 40 grains it reads 5, not
    // 40.
    p->total_available = grains.size();
  }
  return {std::move(payload), std::move(group_field)};
}

}  // namespace orrindb_cal
