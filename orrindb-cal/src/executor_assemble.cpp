// ASSEMBLE. Three roads, chosen in this order: a STREAM ASSEMBLE is handed
// back unrun for the caller to stream; labelled sources go through the
// assembly engine and come back as an assembled payload; one source (a
// RECALL, a parameter or a hash list) gives a grains payload. The
// statement's own FORMAT renders what the executing roads produce.
//
// The single-source WHERE keeps its boolean meaning for type-specific
// fields (the post-filter of RECALL: NOT (role = "user") keeps the other
// roles), and tests the common-field comparisons of its top AND chain.
//
// A session confined to a namespace or user reads a hash list only inside
// its confinement: a grain outside it is skipped as an unknown hash is, so
// that listing hashes tells nothing about other namespaces.
#include <algorithm>
#include <utility>

#include "orrindb-cal/src/assemble.h"
#include "orrindb-cal/src/assemble_refine.h"
#include "orrindb-cal/src/executor.h"
#include "orrindb-cal/src/format_clause.h"
#include "orrindb-cal/src/parser.h"
#include "orrindb-cal/src/pipeline_fields.h"
#include "orrindb-cal/src/set_ops.h"
#include "orrindb-cal/src/where_clause.h"

namespace orrindb_cal {

namespace {

// The statement's WITH options after the query's, or the query's alone.
std::vector<WithOption> effective_with(const AssembleStmt& s, const CalQuery& context) {
  std::vector<WithOption> out = context.with_options;
  out.insert(out.end(), s.with_options.begin(), s.with_options.end());
  return out;
}

std::string context_label(const AssembleStmt& s) { return s.context_name ? *s.context_name : s.topic; }

bool is_hex_hash(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Every comparison on one of the common fields in the top-level AND chain,
// left first; other forms, and whatever lies under OR or NOT, are not
// collected.
std::vector<ExtractedComparison> collect_common_conditions(const Condition& condition) {
  std::vector<ExtractedComparison> out;
  std::vector<const Condition*> stack{&condition};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    if (c->kind == Condition::Kind::And) {
      if (c->right) stack.push_back(c->right.get());
      if (c->left) stack.push_back(c->left.get());
    } else if (c->kind == Condition::Kind::Comparison && is_common_field(c->field)) {
      out.push_back({c->field, c->comparator, c->value});
    }
  }
  return out;
}

void filter_by_where(std::vector<CalGrainResult>& grains, const Condition& condition) {
  const PostFilter type_specific = build_post_filter(condition, false);
  const std::vector<ExtractedComparison> common = collect_common_conditions(condition);
  std::erase_if(grains, [&](const CalGrainResult& g) {
    if (!type_specific.keeps(g)) return true;
    return !std::ranges::all_of(common, [&](const ExtractedComparison& c) {
      return grain_matches_condition(g, c.field, c.comparator, c.value);
    });
  });
}

}  // namespace

CalResult<CalResultPayload> CalExecutor::execute_assemble(const AssembleStmt& s, const CalStoreFacade& facade,
                                                          const CalQuery& context, Warnings& warnings) const {
  std::vector<WithOption> with = effective_with(s, context);
  if (s.streaming) return CalResultPayload{payload::StreamAssemble{s, std::move(with)}};

  const AssemblyTexts texts{context_label(s), s.for_whom.value_or("")};
  if (s.sources) {
    CalQuery effective;
    effective.with_options = with;
    effective.version = context.version;
    CalResultPayload p = CTRY(AssembleEngine().execute(*this, s, facade, effective, warnings));
    if (auto* a = std::get_if<payload::Assembled>(&p.node)) apply_post_merge_options(a->grains, with);
    return apply_format_clause(std::move(p), s.format, std::nullopt, context.user_vars, facade, texts, warnings);
  }

  std::vector<CalGrainResult> grains;
  switch (s.from.kind) {
    case Source::Kind::Parameter:
      return unsupported("assemble", "Parameter source $" + s.from.name +
                                         " is not yet supported in single-source ASSEMBLE. Use a RECALL subquery "
                                         "instead.");
    case Source::Kind::Query:
      if (s.from.query) {
        CalQuery q;
        q.statement = CalStatement{*s.from.query};
        q.with_options = std::move(with);
        q.version = context.version;
        grains = operand_grains(CTRY(execute_statement(q.statement, facade, q, warnings)));
      }
      break;
    case Source::Kind::Hashes:
      for (const std::string& text : s.from.hashes) {
        if (!is_hex_hash(text)) continue;
        const auto hash = Hash::from_hex(text);
        if (!hash) continue;
        auto got = facade.get(*hash);
        if (!got || !*got || !visible_to_session(**got)) continue;
        CalGrainResult r;
        r.hash = text;
        r.grain_type = std::string(orrindb_core::as_str((*got)->grain_type));
        r.fields = nlohmann::json::object();
        for (auto& [name, value] : (*got)->fields) r.fields[name] = std::move(value);
        r.score = 1.0;
        r.is_deterministic = true;
        grains.push_back(std::move(r));
      }
      break;
  }

  if (s.where_clause) filter_by_where(grains, s.where_clause->condition);

  std::vector<CalGrainResult> overflow;
  if (s.budget && grains.size() > s.budget->tokens) {
    overflow.assign(std::make_move_iterator(grains.begin() + s.budget->tokens), std::make_move_iterator(grains.end()));
    grains.resize(s.budget->tokens);
  }
  if (!s.format) return grains_payload(std::move(grains));

  AssembledRender render;
  render.sources.emplace();
  render.sources->push_back(RenderSource{texts.name, grains, overflow, 1, grains.size(), !overflow.empty()});
  render.context.name = texts.name;
  render.context.intent = texts.intent;
  render.context.unit = "grains";
  render.context.source_count = 1;
  render.context.grain_count = grains.size();
  render.context.total = s.budget ? s.budget->tokens : 0;
  render.context.used = grains.size();
  return apply_format_clause_to_grains(grains, *s.format, std::nullopt, context.user_vars, facade, &render, warnings);
}

}  // namespace orrindb_cal
