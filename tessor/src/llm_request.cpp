/*
 * Builds the JSON text of the discover, enrich, ground and verify requests and holds the
 * instructions each one carries. ObjectWriter appends straight to a shared output string, with the
 * opening brace on construction and the closing one on destruction, so nesting follows C++ scopes
 * and the order of calls is the order of the bytes. write_list adds brackets and commas and leaves
 * each element to a callback. LlmRequest::to_json serves discover and enrich and omits empty
 * lists, while ground_request and verify_request write their list even when it is empty.
 */
#include "tessor/src/llm_request.h"

#include "tessor/src/json_write.h"

namespace tessor::llm {

// The model reads these as they stand; a changed byte is a changed prompt.
// The dashes are U+2014.
const std::string_view kDiscoverInstructions =
    "You review an agent's memory for quality. Given deterministic findings and the evidence they cite, "
    "propose ADDITIONAL findings the deterministic checks would miss (e.g. a semantic contradiction, a "
    "stale assumption, a duplicated meaning). SCORING: propose a finding ONLY if you are more than 0.75 "
    "confident it is BOTH correct AND materially useful. A correct, useful finding earns 1; a wrong or "
    "trivial one is penalized 2; returning nothing earns 0. When in doubt, propose nothing \u2014 an "
    "empty list is the correct answer when there is nothing worth flagging. The 'approved' and 'rejected' "
    "lists, when present, show findings this reviewer recently accepted or rejected \u2014 prefer the "
    "kind they accept and avoid the kind they reject. Every proposal MUST cite one or more evidence "
    "hashes from the bundle, target a memory entity, and include your confidence 0.0-1.0. Return JSON: "
    "{\"recommendations\":[{\"summary\":\"...\",\"target\":\"entity:<ns>/<subject>\",\"guidance\":\"...\",\"evidence\":[\"<hash>\"],\"confidence\":0.0}]}. "
    "Propose nothing you cannot ground in the evidence.";

// The reply form at the end names the keys decode_ground_result reads. Unknown keys are skipped
// and absent ones defaulted, so a key renamed on one side only would leave supported at false and
// lose the drafts without an error.
const std::string_view kGroundInstructions =
    "You are a grounding checker guarding against fabrication. A finding may draw an INFERENCE from facts "
    "\u2014 your job is to confirm the facts it relies on are actually present in the cited evidence, NOT "
    "that its conclusion is stated verbatim. Decompose the finding into the factual claims it depends on. "
    "Mark supported=true when those facts are present in the evidence (even if the finding reasons beyond "
    "them). Mark supported=false ONLY if it relies on a fact that is NOT in the evidence (a fabrication) "
    "or cites evidence about a different subject. Return JSON: "
    "{\"results\":[{\"id\":0,\"supported\":true,\"reason\":\"...\"}]}.";

// The text asks for doubt to end in keep=false, and decoding leans the same way: an omitted keep
// becomes false and an omitted confidence 0.0, below the floor in verify_drafts.
const std::string_view kVerifyInstructions =
    "You are an adversarial reviewer stress-testing each finding for SOUNDNESS \u2014 reject unsound "
    "findings, but only for real reasons, never invented ones. For each finding, ask: (1) Reality \u2014 "
    "is there a genuine, SPECIFIC problem, or is it vague/speculative? Reject hedged 'potential' or "
    "'possible' findings with no concrete defect, and reject any claimed inconsistency or contradiction "
    "that is not backed by at least two actually conflicting facts in the cited evidence. (2) Context "
    "\u2014 does the finding correctly read its cited evidence, or misinterpret what the grains say? Keep "
    "a finding when it names a genuine, specific problem grounded in its evidence and materially useful "
    "to a human reviewer; otherwise reject it, and default to keep=false when uncertain. Do NOT reject a "
    "finding for being 'already known', redundant, or a 'common type of error' \u2014 duplication is "
    "handled elsewhere, and a grounded cross-fact inconsistency with two conflicting facts is exactly "
    "what to KEEP. Give a calibrated confidence 0.0-1.0. Return JSON: "
    "{\"results\":[{\"id\":0,\"keep\":true,\"confidence\":0.0,\"reason\":\"...\"}]}.";

// The target asked for here must come back exactly as the finding's "target" was sent, because
// enrich pairs notes with recommendations by string equality.
const std::string_view kEnrichInstructions =
    "For each finding, optionally add a one-sentence guidance note to help a human reviewer decide. Do "
    "not restate the finding. Return JSON: "
    "{\"notes\":[{\"target\":\"<target_ref>\",\"guidance\":\"...\"}]}.";

namespace {

// Members are written in the order given, which is why the engine's sorted
// object writer is not used here.
class ObjectWriter {
 public:
  // Only a reference is kept, so the string must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The object is incomplete until this runs. A nested writer must therefore be gone before its
  // parent writes another key.
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would append a second closing brace from its own destructor.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Returns the output just after the colon, so the caller must append exactly one JSON value
  // before asking for the next key. The comma goes in front of every key but the first:
  // number("a", 1) and then number("b", 2) give {"a":1,"b":2}.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void string(std::string_view name, std::string_view value) { write_json_string(key(name), value); }
  void number(std::string_view name, uint64_t value) { key(name) += std::to_string(value); }

 private:
  std::string& out_;
  bool first_ = true;
};

// T is deduced from the span, and deduction does not convert a vector, which is why callers wrap
// theirs in std::span. No items gives [].
template <class T, class F>
void write_list(std::string& out, std::span<const T> items, F&& write_item) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_item(out, items[i]);
  }
  out.push_back(']');
}

void write_brief(std::string& out, const FindingBrief& b) {
  ObjectWriter o(out);
  o.string("analyzer", b.analyzer);
  o.string("summary", b.summary);
  o.string("target", b.target);
  o.string("severity", b.severity);
}

void write_evidence_item(std::string& out, const EvidenceItem& e) {
  ObjectWriter o(out);
  o.string("hash", e.hash);
  o.string("grain_type", e.grain_type);
  o.string("text", e.text);
}

// Not a template, so a vector of items converts to the span by itself, as the calls for claims and
// findings rely on.
void write_evidence(std::string& out, std::span<const EvidenceItem> items) {
  write_list(out, items, write_evidence_item);
}

void write_text(std::string& out, const std::string& s) { write_json_string(out, s); }

// to_json writes the same three members from its own fields, so a change of their order has to be
// made in both places.
void write_head(ObjectWriter& o, std::string_view op, std::string_view instructions) {
  o.number("tessor", 1);
  o.string("op", op);
  o.string("instructions", instructions);
}

}  // namespace

FindingBrief FindingBrief::of(const Recommendation& rec) {
  // Positional initialization: the values must follow the member order of FindingBrief, and as all
  // four are strings a swapped pair would still compile.
  return {rec.analyzer, rec.summary.render(), rec.target_ref, std::string(severity_name(rec.severity))};
}

LlmRequest LlmRequest::discover() {
  LlmRequest r;
  r.op = "discover";
  r.instructions = kDiscoverInstructions;
  return r;
}

LlmRequest LlmRequest::enrich() {
  LlmRequest r;
  r.op = "enrich";
  r.instructions = kEnrichInstructions;
  return r;
}

std::string LlmRequest::to_json() const {
  // The writer below sits in its own block so that its destructor has added the closing brace
  // before out is returned.
  std::string out;
  {
    ObjectWriter o(out);
    // The uint64_t parameter of number widens this uint8_t, so it is printed as a digit and not as
    // a character.
    o.number("tessor", tessor);
    o.string("op", op);
    o.string("instructions", instructions);
    // The emptiness test comes before key(), since a key once written needs a value after it.
    if (!findings.empty()) write_list(o.key("findings"), std::span(findings), write_brief);
    if (!evidence.empty()) write_evidence(o.key("evidence"), evidence);
    if (!rejected.empty()) write_list(o.key("rejected"), std::span(rejected), write_text);
    if (!approved.empty()) write_list(o.key("approved"), std::span(approved), write_text);
  }
  return out;
}

std::string ground_request(std::span<const GroundItem> claims) {
  std::string out;
  {
    ObjectWriter o(out);
    write_head(o, "ground", kGroundInstructions);
    // The inner writer appends to the same string as o; its brace closes when the lambda returns,
    // before write_list adds a comma or the bracket.
    write_list(o.key("claims"), claims, [](std::string& s, const GroundItem& c) {
      ObjectWriter item(s);
      item.number("id", c.id);
      item.string("claim", c.claim);
      write_evidence(item.key("evidence"), c.evidence);
    });
  }
  return out;
}

std::string verify_request(std::span<const VerifyItem> findings) {
  std::string out;
  {
    ObjectWriter o(out);
    write_head(o, "verify", kVerifyInstructions);
    write_list(o.key("findings"), findings, [](std::string& s, const VerifyItem& f) {
      ObjectWriter item(s);
      // Ids may have gaps: verify_drafts sends only the grounded drafts under their original
      // positions, for example 0 and 2.
      item.number("id", f.id);
      item.string("summary", f.summary);
      item.string("target", f.target);
      write_evidence(item.key("evidence"), f.evidence);
    });
  }
  return out;
}

}  // namespace tessor::llm
