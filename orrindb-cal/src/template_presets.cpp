/*
 * Holds the source text of nine built-in templates in a constant table and hands it out unparsed.
 * The registry's constructor walks the table through preset_templates and parses each source as
 * its sectioned flag says: the first three are ELEMENT and ELEMENT_SUMMARY bodies for one grain,
 * with field names under "grain."; the other six are plain templates that loop over the grains
 * themselves. preset_escapes_markup is then asked by name which parsed results need marking. The
 * raw literals keep every blank and line break, and text outside the tags reaches the output as
 * written, so reformatting a literal changes what is rendered.
 */
#include "orrindb-cal/src/template_presets.h"

#include <array>

namespace orrindb_cal {
namespace {

// clang-format off
constexpr std::array<PresetTemplate, 9> kPresets = {{
    {"structured", "VXM §10.1 structured/sml preset — one SML element per grain",
     R"tpl(ELEMENT {
<{{grain.type}} subject="{{grain.subject}}"{{#grain.confidence}} confidence="{{grain.confidence}}"{{/grain.confidence}}>{{grain.content}}</{{grain.type}}>
}
ELEMENT_SUMMARY {
<{{grain.type}} subject="{{grain.subject}}">{{grain.content}}</{{grain.type}}>
}
)tpl",
     true},
    {"readable", "VXM §10.1 readable/markdown preset — the default parent",
     R"tpl(ELEMENT {
- **{{grain.subject}}** {{grain.content}}{{#grain.confidence}} _({{grain.confidence | percent}})_{{/grain.confidence}}
}
ELEMENT_SUMMARY {
- {{grain.subject}} {{grain.content}}
}
)tpl",
     true},
    {"compact", "VXM §10.1 compact/text preset — minimal, token-efficient",
     R"tpl(ELEMENT {
{{grain.subject}} {{grain.content}}
}
ELEMENT_SUMMARY {
{{grain.content}}
}
)tpl",
     true},
    {"triples", "One-line triple per grain: subject relation object (confidence%)",
     R"tpl({{#each grains}}{{subject}} {{relation | humanize}} {{object}}{{#if confidence}} ({{confidence | percent}}){{/if}}
{{/each}})tpl",
     false},
    {"progressive", "Per-grain-type rendering with progressive disclosure tiers",
     R"tpl({{! Progressive disclosure template -- tier selection happens at render time }}
{{#each grains}}{{#grain_type "fact"}}{{subject}} {{relation | humanize}} {{object}}{{/grain_type}}{{#grain_type "event"}}{{actor}} {{action}}{{#if created_at}} [{{created_at | relative}}]{{/if}}{{/grain_type}}{{#grain_type "state"}}{{entity}}: {{state_value}}{{#if validity}} ({{validity}}){{/if}}{{/grain_type}}{{#grain_type "workflow"}}{{name}} ({{node_count}} nodes, {{edge_count}} edges) — {{status}}{{/grain_type}}{{#grain_type "tool"}}{{tool_name}}({{input | truncate 40}}) -> {{content | truncate 60}}{{#if is_error}} [ERROR]{{/if}}{{/grain_type}}{{#grain_type "observation"}}{{observer}} observed {{observed}}: {{sensory_data | truncate 60}}{{/grain_type}}{{#grain_type "goal"}}{{goal_state}} — {{assigned_to | default "unassigned"}} ({{priority | default "normal"}}){{/grain_type}}{{#grain_type "reasoning"}}{{premises | truncate 60}} -> {{conclusion}}{{#if confidence}} ({{confidence | percent}}){{/if}}{{/grain_type}}{{#grain_type "consensus"}}{{participants | join ", "}}: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}{{consenter}}: {{scope}}{{#if expires_at}} [expires {{expires_at | relative}}]{{/if}}{{/grain_type}}
{{/each}})tpl",
     false},
    {"llm_system_prompt", "SML-tagged context for LLM system prompts",
     R"tpl(<context>
<memories count="{{_count}}">
{{#each grains}}<memory type="{{grain_type}}" hash="{{hash}}" confidence="{{confidence}}">
{{#grain_type "fact"}}{{subject}} {{relation | humanize}} {{object}}{{/grain_type}}{{#grain_type "event"}}{{actor}} {{action}} [{{created_at | relative}}]{{/grain_type}}{{#grain_type "state"}}{{entity}}: {{state_value}}{{/grain_type}}{{#grain_type "workflow"}}{{name}}: {{status}} ({{node_count}} nodes, {{edge_count}} edges){{/grain_type}}{{#grain_type "tool"}}{{tool_name}}({{input | truncate 60}}) -> {{content | truncate 100}}{{/grain_type}}{{#grain_type "observation"}}{{observer}}: {{sensory_data | truncate 80}}{{/grain_type}}{{#grain_type "goal"}}[{{goal_state}}] {{title | default "untitled"}} ({{priority | default "normal"}}){{/grain_type}}{{#grain_type "reasoning"}}{{premises | truncate 80}} => {{conclusion}}{{/grain_type}}{{#grain_type "consensus"}}{{participants | join ", "}} agreed: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}{{consenter}} granted: {{scope}}{{#if expires_at}} [until {{expires_at | date "%Y-%m-%d"}}]{{/if}}{{/grain_type}}
</memory>
{{/each}}</memories>
</context>)tpl",
     false},
    {"llm_chat", "Markdown-formatted context for LLM chat injection",
     R"tpl(**Relevant memories** ({{_count}} results):

{{#each grains}}- {{#grain_type "fact"}}**{{subject}}** {{relation | humanize}} {{object}}{{#if confidence}} _({{confidence | percent}})_{{/if}}{{/grain_type}}{{#grain_type "event"}}**{{actor}}** {{action}} — _{{created_at | relative}}_{{/grain_type}}{{#grain_type "state"}}**{{entity}}**: {{state_value}}{{/grain_type}}{{#grain_type "workflow"}}**{{name}}** — {{status}} ({{node_count}} nodes, {{edge_count}} edges){{/grain_type}}{{#grain_type "tool"}}**{{tool_name}}**({{input | truncate 40}}) -> `{{content | truncate 60}}`{{#if is_error}} [ERROR]{{/if}}{{/grain_type}}{{#grain_type "observation"}}**{{observer}}** observed: {{sensory_data | truncate 60}}{{/grain_type}}{{#grain_type "goal"}}**[{{goal_state}}]** {{title | default "untitled"}} _({{priority | default "normal"}})_{{/grain_type}}{{#grain_type "reasoning"}}{{premises | truncate 60}} => **{{conclusion}}**{{/grain_type}}{{#grain_type "consensus"}}**{{participants | join ", "}}**: {{agreement_level}}{{/grain_type}}{{#grain_type "consent"}}**{{consenter}}**: {{scope}}{{#if expires_at}} _expires {{expires_at | relative}}_{{/if}}{{/grain_type}}
{{/each}})tpl",
     false},
    {"weekly_standup", "Tool/goal/workflow-focused summary for weekly standups",
     R"tpl(# Weekly Activity Summary

{{#each grains}}{{#grain_type "tool"}}- **{{tool_name}}**: {{content | truncate 80}}{{#if duration_ms}} ({{duration_ms}}ms){{/if}}{{#if is_error}} [FAILED]{{/if}} — _{{created_at | relative}}_
{{/grain_type}}{{#grain_type "goal"}}- **Goal [{{goal_state}}]**: {{title | default "untitled"}}{{#if assigned_to}} ({{assigned_to}}){{/if}}
{{/grain_type}}{{#grain_type "workflow"}}- **Workflow {{name}}**: {{status}} ({{node_count}} nodes, {{edge_count}} edges)
{{/grain_type}}{{#grain_type "fact"}}- {{subject}} {{relation | humanize}} {{object}}
{{/grain_type}}{{/each}})tpl",
     false},
    {"toon", "Compact TOON format (Token-Oriented Object Notation) for LLM context",
     R"tpl({{#each grains}}{{grain_type}}: {{hash}}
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
{{/each}})tpl",
     false},
}};
// clang-format on

}  // namespace

// The span looks straight into the constant table and its views point at string literals, so the
// result stays valid for the whole run and nobody has to free or copy it. The array size is
// written out as 9: a tenth entry fails to compile until the number is raised, while removing an
// entry without lowering it leaves a last element with an empty name and source. Each plain source
// has to stay within the parser's 4096 bytes as a whole, whereas a sectioned one is measured body
// by body. A source the parser refuses is not entered in the registry.
std::span<const PresetTemplate> preset_templates() { return kPresets; }

// Both names belong to presets that put values inside tags, and in quoted attributes such as
// subject="{{grain.subject}}": unescaped, a subject of a"b would end the attribute after the a,
// and a "<" in the content would start a new tag. The other presets write Markdown or plain text,
// where such escaping would only alter the values. The comparison is exact and case-sensitive and
// is not tied to the table, so a preset that is renamed there, or a new one that writes tags, has
// to be changed here as well. The registry asks only while inserting presets, so user templates
// are not marked by this route.
bool preset_escapes_markup(std::string_view name) { return name == "structured" || name == "llm_system_prompt"; }

}  // namespace orrindb_cal
