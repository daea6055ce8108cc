// Template output beside the built-in markdown format: renders 200 recalled
// grains with the presets llm_system_prompt and readable and, in the same
// run, as FORMAT markdown, the baseline. Each runs twice: the whole FORMAT
// road a query takes (for a preset: look-up, parse, render; for both: the
// copy of the grains the formatted payload keeps), and the text alone (the
// markdown layout, the rendering of the already parsed template). Prints renderings per
// second and each one's time relative to markdown (best of several rounds).
//   bench_template_render [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/grain_layouts.h"
#include "orrindb-cal/src/grain_renderers.h"
#include "orrindb-cal/src/template_registry.h"
#include "orrindb-cal/src/template_render.h"

namespace {

using namespace orrindb_cal;
using Json = nlohmann::json;

// With the switch in grain(), 200 gives 101 facts and 33 each of events, tools and goals: 33 full
// cycles of six, then grains 198 and 199, both facts.
constexpr int kGrains = 200;

// Only the template look-ups are answered; the rest is never reached.
class PresetFacade final : public CalStoreFacade {
 public:
  // Public because main also takes the parsed templates straight from it for the render-only runs,
  // while the FORMAT runs are handed the whole facade.
  TemplateRegistry registry;
  Result<std::vector<SearchHit>> recall(const RecallParams&) const override { return {}; }
  Result<bool> exists(const Hash&) const override { return false; }
  Result<std::optional<orrindb_core::DeserializedGrain>> get(const Hash&) const override { return std::nullopt; }
  Result<uint64_t> count() const override { return 0; }
  Result<std::vector<VersionEntry>> get_history(std::string_view, std::string_view, std::string_view) const override {
    return {};
  }
  std::optional<std::string> default_namespace() const override { return std::nullopt; }
  std::optional<std::string> active_user() const override { return std::nullopt; }
  Result<Hash> cal_add(std::string_view, const Json&) const override { return Hash{}; }
  Result<Hash> cal_supersede(const Hash&, std::string_view, const Json&) const override { return Hash{}; }
  void note_assembly_budget(bool) const override {}
  Result<void> define_template(std::string_view, std::string_view, std::optional<std::string_view>,
                               std::optional<std::string_view>, std::span<const std::string>) const override {
    return {};
  }
  Result<void> drop_template(std::string_view) const override { return {}; }
  Result<std::vector<ForkGroupInfo>> open_forks() const override { return {}; }
  Result<void> cal_delete(const Hash&) const override { return {}; }
  std::vector<TemplateListEntry> list_templates() const override { return registry.list(); }
  std::optional<TemplateListEntry> get_template(std::string_view name) const override {
    return registry.list_entry(name);
  }
  // Does nothing, so noting a run adds no store write to the timed figures.
  void record_template_run(std::string_view) const override {}
  Result<void> define_query(std::string_view, std::string_view, std::optional<std::string_view>,
                            std::span<const QueryParam>) const override {
    return {};
  }
  Result<void> drop_query(std::string_view) const override { return {}; }
  std::vector<QueryListEntry> list_queries() const override { return {}; }
  std::optional<QueryEntry> get_query(std::string_view) const override { return std::nullopt; }
  Result<void> update_query_last_run(std::string_view) const override { return {}; }
};

// Mostly facts, then events, tools, goals and states, with a quote, a < and
// a non-ASCII letter among the texts so that escaping runs.
CalGrainResult grain(int i) {
  static const char* kRelations[] = {"prefers", "mg:works_at", "lives_in", "knows", "owns"};
  CalGrainResult g;
  // One hex digit repeated 64 times, the length of a 32-byte hash in hex. Hashes recur every 16
  // grains (0 and 16 share one), so they cannot serve as unique keys here.
  g.hash = std::string(64, "0123456789abcdef"[i % 16]);
  // Falls strictly with i, from 1/60 to 1/259, so the grains already stand in rank order.
  g.score = 1.0 / (60 + i);
  const std::string n = std::to_string(i);
  // Creation times are in milliseconds, one second apart. Confidence cycles through ten values
  // from 0.05 to 0.95: grain 13 gets 3 / 10 + 0.05 = 0.35.
  Json f = {{"namespace", "shared"}, {"created_at", 1'700'000'000'000 + i * 1000}, {"confidence", (i % 10) / 10.0 + 0.05}};
  switch (i % 6) {
    case 0:
    case 1:
    case 2:
      g.grain_type = "fact";
      // Subjects repeat: grains 0, 97 and 194 are all facts about user:0.
      f["subject"] = "user:" + std::to_string(i % 97);
      f["relation"] = kRelations[i % 5];
      // The comma after \xA9 also ends the hex escape; a hex digit there would be read as part of
      // it.
      f["object"] = "object " + n + " with caf\xC3\xA9, a <tag> and a \"quote\"";
      break;
    case 3:
      g.grain_type = "event";
      f["actor"] = "assistant";
      f["action"] = "replied";
      f["content"] = "message " + n + ": the quick brown fox jumps over the lazy dog";
      break;
    case 4:
      g.grain_type = "tool";
      f["tool_name"] = "search";
      f["input"] = "query " + n;
      f["content"] = "found " + n + " hits";
      f["is_error"] = i % 3 == 0;
      break;
    default:
      g.grain_type = "goal";
      f["goal_state"] = "active";
      f["title"] = "ship release " + n;
      break;
  }
  g.fields = std::move(f);
  return g;
}

// Uses the steady clock, so a change of the system time during a round cannot distort the result.
double seconds_of(const std::function<void()>& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Run {
  std::string name;
  std::function<std::string()> render;
  size_t bytes = 0;
  // In seconds for a whole round of renderings; starts far above a real round so that the first
  // one replaces it.
  double best = 1e9;
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so each run is timed at least once
  // and best is a measured value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr int kRepeat = 100;  // renderings per timed round
  std::vector<CalGrainResult> grains;
  for (int i = 0; i < kGrains; ++i) grains.push_back(grain(i));
  PresetFacade facade;
  const UserVars vars;
  std::vector<std::string> warnings;
  RenderContext ctx;
  // 3,600 more than grain 0's created_at taken in seconds (1,700,000,000), which puts the grains
  // about an hour in the past. Only the render-only runs use this context.
  ctx.now = 1'700'003'600;
  ctx.total_count = grains.size();

  // Makes the closure for a full FORMAT run. The spec is captured by copy because the parameter is
  // gone once this returns; the rest are references to locals of main, which must outlive the
  // runs.
  const auto format = [&](FormatSpec spec) {
    return [&, spec] {
      auto r = format_grain_results(grains, spec, std::nullopt, vars, facade, nullptr, warnings);
      // Stops the program, since timing a failing call would give a meaningless figure.
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
      }
      // Moves the text out, so no string copy is added to the time. The rest of the payload is
      // destroyed as the closure returns, still inside the timed round.
      return std::move(std::get<payload::Formatted>(r->node).text);
    };
  };
  const auto parsed_only = [&](std::string_view name) {
    return [&, name] {
      // The look-up stays inside the timed call. Its result is dereferenced unchecked, so the name
      // must be one the registry holds.
      auto r = render_with_limit(facade.registry.get(name)->template_, grains, ctx, kMaxRenderedBytes);
      // A failed rendering yields an empty string and so shows as 0 bytes in the table.
      return r ? std::move(*r) : std::string();
    };
  };
  std::vector<Run> runs;
  // Must stay first: the printout divides each run's time by that of runs[0], the render-only ones
  // included.
  runs.push_back({"markdown", format(FormatSpec{FormatSpec::Kind::Markdown, {}, {}})});
  runs.push_back({"llm_system_prompt", format(FormatSpec{FormatSpec::Kind::Preset, "llm_system_prompt", {}})});
  runs.push_back({"readable", format(FormatSpec{FormatSpec::Kind::Preset, "readable", {}})});
  runs.push_back({"markdown (layout only)",
                  [&] { return markdown_layout(grains, std::nullopt, render_grain_markdown); }});
  runs.push_back({"llm_system_prompt (render only)", parsed_only("llm_system_prompt")});
  runs.push_back({"readable (render only)", parsed_only("readable")});

  // Rounds are the outer loop, so a slow spell of the machine is spread over the variants instead
  // of falling on one.
  for (int r = 0; r < rounds; ++r) {
    for (Run& run : runs) {
      // Keeps the minimum, as interference from other work only adds time.
      run.best = std::min(run.best, seconds_of([&] {
                            for (int k = 0; k < kRepeat; ++k) run.bytes = run.render().size();
                          }));
    }
  }
  std::printf("%d grains, best of %d rounds of %d renderings\n", kGrains, rounds, kRepeat);
  for (const Run& run : runs) {
    // A best round of 0.05 s prints 100 / 0.05 = 2000 renderings/s. All runs repeat equally often,
    // so the ratio of round times is also the ratio per rendering, and markdown's own line shows
    // 1.00.
    std::printf("%-32s: %7zu bytes %9.0f renderings/s  time / markdown %.2f\n", run.name.c_str(), run.bytes,
                kRepeat / run.best, run.best / runs[0].best);
  }
  return 0;
}
