/*
 * Turns a grain into a short text and adds it to the evidence list, with the hash set and the list
 * size deciding first whether it goes in.
 */
#include "tessor/src/evidence_bundle.h"

#include "tessor/src/unicode_text.h"

namespace tessor::engine {

namespace {

std::string evidence_text(const GrainRecord& grain) {
  const auto subject = grain.text_field("subject");
  const auto relation = grain.text_field("relation");
  const auto object = grain.text_field("object");
  // Presence is enough here: three empty strings still give a text of two spaces, and "content" is
  // then not consulted.
  if (subject && relation && object) {
    std::string text(*subject);
    text += ' ';
    text += *relation;
    text += ' ';
    text += *object;
    return text;
  }
  for (std::string_view name : {"content", "body", "text", "summary"}) {
    if (auto v = grain.text_field(name); v && !v->empty()) return std::string(*v);
  }
  return {};
}

}  // namespace

void push_evidence(std::vector<llm::EvidenceItem>& items, HashSet& taken, const GrainRecord& grain) {
  if (items.size() >= kMaxBundleItems) return;
  if (!taken.emplace(grain.hash()).second) return;
  std::string text = evidence_text(grain);
  // The limit counts scalars, not bytes, so a non-ASCII text may keep more than 400 bytes.
  if (scalar_count(text) > kMaxEvidenceTextChars) text = std::string(first_scalars(text, kMaxEvidenceTextChars));
  items.push_back({std::string(grain.hash()), std::string(grain.grain_type()), std::move(text)});
}

}  // namespace tessor::engine
