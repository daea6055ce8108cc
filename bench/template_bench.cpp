// Output-template parsing: the nine built-in preset sources parsed as the
// registry parses them, and, as the baseline in the same run, the same texts
// through the CAL lexer. The lexer stops at the first character CAL refuses
// ("!" of a comment tag, a dash outside ASCII), so it reads only a prefix of
// three plain presets; the second pair of runs leaves those three out.
#include <benchmark/benchmark.h>

#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-cal/src/lexer.h"
#include "orrindb-cal/src/template_parser.h"

namespace {

// name, source: the presets byte for byte (sizes 266, 189, 86, 124, 1239,
// 1146, 1170, 595 and 1575).
const std::vector<std::pair<std::string_view, std::string_view>> kPresets = {
    {"structured", R"tpl(ELEMENT {
<{{grain.type}} subject="{{grain.subject}}"{{#grain.confidence}} confidence="{{grain.confidence}}"{{/grain.confidence}}>{{grain.content}}</{{grain.type}}>
}
ELEMENT_SUMMARY {
<{{grain.type}} subject="{{grain.subject}}">{{grain.content}}</{{grain.type}}>
}
)tpl"},
    {"readable", R"tpl(ELEMENT {
- **{{grain.subject}}** {{grain.content}}{{#grain.confidence}} _({{grain.confidence | percent}})_{{/grain.confidence}}
}
ELEMENT_SUMMARY {
- {{grain.subject}} {{grain.content}}
}
)tpl"},
    {"compact", R"tpl(ELEMENT {
{{grain.subject}} {{grain.content}}
}
ELEMENT_SUMMARY {
{{grain.content}}
}
)tpl"},
    {"triples", R"tpl({{#each grains}}{{subject}} {{relation | humanize}} {{object}}{{#if confidence}} ({{confidence | percent}}){{/if}}
{{/each}})tpl"},
    {"progressive", R"tpl({{! Progressive disclosure template -- tier selection happens at render time }}
{{#each grains}}{{#grain_type "fact"}}{{subject}} {{relation | humanize}} {{object}}{{/grain_type}}{{#grain_type "event"}}{{actor}} {{action}}{{#if created_at}} [{{created_at | relative}}]{{/if}}{{/grain_type}}{{#grain_type "state"}}{{entity}}: {{state_value}}{{#if validity}} ({{validity}}){{/if}}{{/grain_type}}{{#grain_type "workflow"}}{{name}} ({{node_count}} nodes, {{edge_count}} edges) — {{status}}{{/grain_type}}{{#grain_type "tool"}}{{tool_name}}({{input | truncate 40}}) -> {{content | truncate 60}}{{#if is_error}} [ERROR]{{/if}}{{/grain_type}}{{#grain_type "observation"}}{{observer}} observed {{observed}}: {{sensory_data | truncate 60}}{{/grain_type}}{{#grain_type "goal"}}{{goal_state}} — {{assigned_to | default "unassigned"}} ({{priority | default "normal"}}){{/grain_type}}{{#grain_type "reasoning"}}{{premises | truncate 60}} -> {{conclusion}}{{#if confidence}} ({{confidence | percent}}){{/if}}{{/grain_type}}{{#grain_type "consensus"}}{{participants | join ", "}}: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}{{consenter}}: {{scope}}{{#if expires_at}} [expires {{expires_at | relative}}]{{/if}}{{/grain_type}}
{{/each}})tpl"},
    {"llm_system_prompt", R"tpl(<context>
<memories count="{{_count}}">
{{#each grains}}<memory type="{{grain_type}}" hash="{{hash}}" confidence="{{confidence}}">
{{#grain_type "fact"}}{{subject}} {{relation | humanize}} {{object}}{{/grain_type}}{{#grain_type "event"}}{{actor}} {{action}} [{{created_at | relative}}]{{/grain_type}}{{#grain_type "state"}}{{entity}}: {{state_value}}{{/grain_type}}{{#grain_type "workflow"}}{{name}}: {{status}} ({{node_count}} nodes, {{edge_count}} edges){{/grain_type}}{{#grain_type "tool"}}{{tool_name}}({{input | truncate 60}}) -> {{content | truncate 100}}{{/grain_type}}{{#grain_type "observation"}}{{observer}}: {{sensory_data | truncate 80}}{{/grain_type}}{{#grain_type "goal"}}[{{goal_state}}] {{title | default "untitled"}} ({{priority | default "normal"}}){{/grain_type}}{{#grain_type "reasoning"}}{{premises | truncate 80}} => {{conclusion}}{{/grain_type}}{{#grain_type "consensus"}}{{participants | join ", "}} agreed: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}{{consenter}} granted: {{scope}}{{#if expires_at}} [until {{expires_at | date "%Y-%m-%d"}}]{{/if}}{{/grain_type}}
</memory>
{{/each}}</memories>
</context>)tpl"},
    {"llm_chat", R"tpl(**Relevant memories** ({{_count}} results):

{{#each grains}}- {{#grain_type "fact"}}**{{subject}}** {{relation | humanize}} {{object}}{{#if confidence}} _({{confidence | percent}})_{{/if}}{{/grain_type}}{{#grain_type "event"}}**{{actor}}** {{action}} — _{{created_at | relative}}_{{/grain_type}}{{#grain_type "state"}}**{{entity}}**: {{state_value}}{{/grain_type}}{{#grain_type "workflow"}}**{{name}}** — {{status}} ({{node_count}} nodes, {{edge_count}} edges){{/grain_type}}{{#grain_type "tool"}}**{{tool_name}}**({{input | truncate 40}}) -> `{{content | truncate 60}}`{{#if is_error}} [ERROR]{{/if}}{{/grain_type}}{{#grain_type "observation"}}**{{observer}}** observed: {{sensory_data | truncate 60}}{{/grain_type}}{{#grain_type "goal"}}**[{{goal_state}}]** {{title | default "untitled"}} _({{priority | default "normal"}})_{{/grain_type}}{{#grain_type "reasoning"}}{{premises | truncate 60}} => **{{conclusion}}**{{/grain_type}}{{#grain_type "consensus"}}**{{participants | join ", "}}**: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}**{{consenter}}**: {{scope}}{{#if expires_at}} _expires {{expires_at | relative}}_{{/if}}{{/grain_type}}
{{/each}})tpl"},
    {"weekly_standup", R"tpl(# Weekly Activity Summary

{{#each grains}}{{#grain_type "tool"}}- **{{tool_name}}**: {{content | truncate 80}}{{#if duration_ms}} ({{duration_ms}}ms){{/if}}{{#if is_error}} [FAILED]{{/if}} — _{{created_at | relative}}_
{{/grain_type}}{{#grain_type "goal"}}- **Goal [{{goal_state}}]**: {{title | default "untitled"}}{{#if assigned_to}} ({{assigned_to}}){{/if}}
{{/grain_type}}{{#grain_type "workflow"}}- **Workflow {{name}}**: {{status}} ({{node_count}} nodes, {{edge_count}} edges)
{{/grain_type}}{{#grain_type "fact"}}- {{subject}} {{relation | humanize}} {{object}}
{{/grain_type}}{{/each}})tpl"},
    {"toon", R"tpl({{#each grains}}{{grain_type}}: {{hash}}
{{#grain_type "fact"}}  subject: {{subject}}
  relation: {{relation}}
  object: {{object}}{{#if confidence}}
  confidence: {{confidence | percent}}{{/if}}{{/grain_type}}{{#grain_type "event"}}  actor: {{actor}}
  action: {{action}}{{#if created_at}}
  created_at: {{created_at | relative}}{{/if}}{{/grain_type}}{{#grain_type "state"}}  entity: {{entity}}
  state_value: {{state_value}}{{#if validity}}
  validity: {{validity}}{{/if}}{{/grain_type}}{{#grain_type "workflow"}}  name: {{name}}
  status: {{status}}
  nodes: {{node_count}}
  edges: {{edge_count}}{{/grain_type}}{{#grain_type "tool"}}  tool_name: {{tool_name}}
  input: {{input | truncate 60}}
  content: {{content | truncate 80}}{{#if is_error}}
  error: true{{/if}}{{/grain_type}}{{#grain_type "observation"}}  observer: {{observer}}
  observed: {{observed}}
  data: {{sensory_data | truncate 60}}{{/grain_type}}{{#grain_type "goal"}}  goal_state: {{goal_state}}
  title: {{title | default "untitled"}}
  priority: {{priority | default "normal"}}{{#if assigned_to}}
  assigned_to: {{assigned_to}}{{/if}}{{/grain_type}}{{#grain_type "reasoning"}}  premises: {{premises | truncate 60}}
  conclusion: {{conclusion}}{{#if confidence}}
  confidence: {{confidence | percent}}{{/if}}{{/grain_type}}{{#grain_type "consensus"}}  participants: {{participants | join ", "}}
  agreement: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}  consenter: {{consenter}}
  scope: {{scope}}{{#if expires_at}}
  expires_at: {{expires_at | relative}}{{/if}}{{/grain_type}}
{{/each}})tpl"},
};

// Range 0: all nine presets. Range 1: only those the CAL lexer reads to the
// end, so both sides do the whole text.
std::vector<std::string_view> corpus(int64_t which) {
  std::vector<std::string_view> out;
  for (const auto& p : kPresets)
    if (which == 0 || orrindb_cal::Lexer::tokenize(p.second)) out.push_back(p.second);
  return out;
}

void report(benchmark::State& state, const std::vector<std::string_view>& texts) {
  size_t bytes = 0;
  for (std::string_view t : texts) bytes += t.size();
  state.counters["templates/s"] =
      benchmark::Counter(static_cast<double>(texts.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.SetLabel(std::to_string(texts.size()) + " presets");
}

void BM_ParsePresets(benchmark::State& state) {
  const std::vector<std::string_view> texts = corpus(state.range(0));
  for (auto _ : state) {
    for (std::string_view source : texts) {
      auto t = orrindb_cal::parse_template_any(source);
      if (!t) state.SkipWithError("a preset failed to parse");
      benchmark::DoNotOptimize(t);
    }
  }
  report(state, texts);
}
BENCHMARK(BM_ParsePresets)->Arg(0)->Arg(1);

void BM_LexPresets(benchmark::State& state) {
  const std::vector<std::string_view> texts = corpus(state.range(0));
  for (auto _ : state) {
    for (std::string_view source : texts) {
      auto r = orrindb_cal::Lexer::tokenize(source);
      benchmark::DoNotOptimize(r);
    }
  }
  report(state, texts);
}
BENCHMARK(BM_LexPresets)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
