/*
 * Runs a query's LET bindings and puts their results where statements mention them as parameters.
 * evaluate() executes the bindings in order and stores a list of texts under each name; the bind()
 * overloads then walk a statement, its nested statements, pipelines and conditions, and replace
 * parameters in place. Each binding's own statement is bound against the scope built so far, so a
 * binding can use those before it but not itself or later ones. Any error ends the work and is
 * passed up.
 */
#include "orrindb-cal/src/let_scope.h"

#include <fmt/format.h>

#include <utility>

#include "orrindb-cal/src/parser.h"

namespace orrindb_cal {

using K = Condition::Kind;

CalResult<LetScope> LetScope::evaluate(std::span<const LetBinding> bindings, const CalExecutor& executor,
                                       const CalStoreFacade& facade, const CalQuery& query, Warnings& warnings) {
  // Checked before anything runs. More bindings than the limit means there is at least one, so
  // front() is valid.
  if (bindings.size() > kMaxBindings)
    return std::unexpected(CalError::too_many_let_bindings(bindings.size(), kMaxBindings, bindings.front().span));
  LetScope scope;
  for (const LetBinding& b : bindings) {
    // A repeated name is refused before its statement is executed, though the earlier bindings
    // have already run by then.
    if (scope.values_.contains(b.name)) return std::unexpected(CalError::duplicate_parameter(b.name, b.span));
    if (!b.statement) {  // the parser never leaves one empty
      scope.values_.emplace(b.name, std::vector<std::string>{});
      continue;
    }
    CalQuery sub;
    // Works on a copy, because bind() rewrites the statement it is given and the parsed binding
    // must stay as it was.
    sub.statement = *b.statement;
    sub.version = query.version;
    CTRY(scope.bind(sub.statement));
    CalResultPayload produced = CTRY(executor.execute_statement(sub.statement, facade, sub, warnings));
    std::vector<CalGrainResult> grains = let_grains(std::move(produced));
    // The cap applies after execution and keeps the first grains in the order produced. The
    // warning is written before resize() so that it reports the full count.
    if (grains.size() > kMaxGrains) {
      warnings.push_back(fmt::format("LET ${} produced {} grains (capped to {})", b.name, grains.size(), kMaxGrains));
      grains.resize(kMaxGrains);
    }
    scope.values_.emplace(b.name, extract_texts(grains, b.extractor));
  }
  return scope;
}

const LetValue* LetScope::find(std::string_view name) const {
  auto it = values_.find(std::string(name));
  return it == values_.end() ? nullptr : &it->second;
}

// An unknown name and a name bound to nothing both give an empty list; callers that must tell them
// apart ask find() first, as bind() does.
std::vector<std::string> LetScope::texts(std::string_view name) const {
  const LetValue* v = find(name);
  if (!v) return {};
  if (const auto* t = std::get_if<std::vector<std::string>>(v)) return *t;
  return extract_texts(std::get<std::vector<CalGrainResult>>(*v), Extractor::Hashes);
}

// Rewrites the condition tree in place using an explicit stack, so its depth costs heap. Nodes
// already visited stay rewritten when a later one fails, and a list may have had values moved out
// of it, so a condition must not be used after an error.
CalResult<void> LetScope::bind(Condition& condition) const {
  std::vector<Condition*> stack{&condition};
  while (!stack.empty()) {
    Condition* c = stack.back();
    stack.pop_back();
    if (c->inner) stack.push_back(c->inner.get());
    if (c->right) stack.push_back(c->right.get());
    // Pushed last and so popped first: conditions are visited left to right, and of several errors
    // the leftmost is reported.
    if (c->left) stack.push_back(c->left.get());
    // A parameter that names no binding stays as it is in a comparison, whereas in an IN list it
    // is refused.
    if (c->kind == K::Comparison && c->value.kind == Value::Kind::Parameter && find(c->value.text)) {
      std::vector<std::string> bound = texts(c->value.text);
      // Zero values are refused as well as two or more, since a comparison has no single text to
      // use in either case.
      if (bound.size() != 1)
        return std::unexpected(CalError::incompatible_types(
            fmt::format("LET ${} is bound to {} values; a comparison takes exactly one (use IN for a list)",
                        c->value.text, bound.size()),
            "string", c->value.debug(), c->span));
      c->value = Value::string(std::move(bound.front()));
    } else if (c->kind == K::In || c->kind == K::NotIn) {
      bool has_parameter = false;
      for (const Value& v : c->values) has_parameter = has_parameter || v.kind == Value::Kind::Parameter;
      if (!has_parameter) continue;
      std::vector<Value> expanded;
      // Expansion keeps order and duplicates: with $x bound to p and q, the list a, $x, b becomes
      // a, p, q, b. A parameter bound to nothing adds no entry, so the list may end up empty.
      for (Value& v : c->values) {
        if (v.kind != Value::Kind::Parameter) {
          expanded.push_back(std::move(v));
          continue;
        }
        if (!find(v.text)) return std::unexpected(CalError::unbound_parameter(v.text, c->span));
        for (std::string& t : texts(v.text)) expanded.push_back(Value::string(std::move(t)));
      }
      c->values = std::move(expanded);
    }
  }
  return {};
}

CalResult<void> LetScope::bind(std::vector<PipelineStage>& pipeline) const {
  for (PipelineStage& stage : pipeline)
    if (stage.condition) CTRY(bind(*stage.condition));
  return {};
}

// Picks the parts of each statement kind that can hold conditions and recurses into nested
// statements. The small helpers accept absent parts and do nothing for them; a kind not named in
// the chain is returned unchanged, so a new kind that carries conditions needs its own branch.
CalResult<void> LetScope::bind(CalStatement& statement) const {
  auto where = [&](std::optional<WhereClause>& w) -> CalResult<void> {
    if (w) CTRY(bind(w->condition));
    return {};
  };
  auto nested = [&](Box<CalStatement>& s) -> CalResult<void> {
    if (s) CTRY(bind(*s));
    return {};
  };
  auto entry = [&](BatchEntry& e) -> CalResult<void> {
    CTRY(nested(e.statement));
    CTRY(bind(e.pipeline));
    return {};
  };
  if (auto* s = statement.get<RecallStmt>()) {
    CTRY(where(s->where_clause));
    if (s->contradictions) CTRY(nested(s->contradictions->inner));
  } else if (auto* s = statement.get<SetOpStmt>()) {
    for (CalStatement& operand : s->operands) CTRY(bind(operand));
  } else if (auto* s = statement.get<ExistsStmt>()) {
    CTRY(where(s->where_clause));
  } else if (auto* s = statement.get<HistoryStmt>()) {
    CTRY(where(s->where_clause));
  } else if (auto* s = statement.get<AssembleStmt>()) {
    CTRY(where(s->where_clause));
    if (s->from.query) CTRY(where((*s->from.query).where_clause));
    if (s->sources)
      for (NamedSource& source : *s->sources) CTRY(nested(source.query));
  } else if (auto* s = statement.get<ExplainStmt>()) {
    CTRY(nested(s->inner));
  } else if (auto* s = statement.get<BatchStmt>()) {
    // A batch may carry its entries as a plain list, with labels, or both; each entry has a
    // statement and a pipeline of its own to bind.
    for (BatchEntry& e : s->statements) CTRY(entry(e));
    if (s->labeled)
      for (auto& [label, e] : *s->labeled) CTRY(entry(e));
  } else if (auto* s = statement.get<CoalesceStmt>()) {
    CTRY(where(s->where_clause));
    for (CoalesceBranch& branch : s->branches) CTRY(nested(branch.query));
    CTRY(nested(s->else_branch));
  }
  return {};
}

// Takes the payload by value so that the grains can be moved out instead of copied. Any other
// payload kind gives an empty list, which leaves the LET name bound to no values.
std::vector<CalGrainResult> let_grains(CalResultPayload payload) {
  if (auto* g = std::get_if<payload::Grains>(&payload.node)) return std::move(g->grains);
  if (auto* a = std::get_if<payload::Assembled>(&payload.node)) return std::move(a->grains);
  return {};
}

// Hashes gives exactly one text per grain. Subjects and objects pass over grains whose field is
// missing or not a string, so three grains may give two texts, and positions in the result need
// not match those in `grains`.
std::vector<std::string> extract_texts(std::span<const CalGrainResult> grains, Extractor extractor) {
  std::vector<std::string> out;
  out.reserve(grains.size());
  const std::string_view key = extractor == Extractor::Subjects ? "subject" : "object";
  for (const CalGrainResult& g : grains) {
    if (extractor == Extractor::Hashes) {
      out.push_back(g.hash);
      continue;
    }
    if (!g.fields.is_object()) continue;
    auto it = g.fields.find(key);
    if (it != g.fields.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

}  // namespace orrindb_cal
