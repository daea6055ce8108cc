// The JSON Lines importer: one object per line, a triple (subject, relation,
// object) becoming a fact, a text (content, text or memory) an event. Its
// facts carry the source's own triple and no import provenance. Grains go
// through an ImportBatch: a re-run skips what is stored.
#include <fmt/format.h>

#include "orrindb-store/src/migrate_internal.h"

namespace orrindb_store::migrate {
namespace {

// The line's text: content, else text, else memory, whichever is a string first.
const std::string* line_text(const Json& obj) {
  for (const char* name : {"content", "text", "memory"})
    if (const auto* s = string_field(obj, name)) return s;
  return nullptr;
}

// What facts and events of a line share.
void set_common(orrindb_core::GrainCommon& c, const Json& obj, std::string_view ns) {
  c.namespace_ = std::string(ns);
  c.source_type = "import";
  if (auto it = obj.find("created_at"); it != obj.end()) c.created_at = import_timestamp(*it);
  if (auto it = obj.find("tags"); it != obj.end() && it->is_array())
    for (const auto& tag : *it)
      if (tag.is_string()) c.structural_tags.push_back(tag.get<std::string>());
  if (const auto* user = string_field(obj, "user_id")) c.user_id = *user;
  if (const auto* et = string_field(obj, "embedding_text")) c.embedding_text = clip_et(*et);
}

std::string needs_note(size_t line) { return fmt::format("line {}: needs subject+relation+object or content", line); }

}  // namespace

Result<MigrateReport> migrate_jsonl(OrrinDB& store, std::string_view ns, std::string_view payload) {
  MigrateReport report;
  ImportBatch batch(store, report);
  STORE_TRY_VOID(for_each_line(payload, [&](size_t number, std::string_view line) -> Result<void> {
    const std::optional<Json> parsed = read_json(line).value;
    if (!parsed) {
      ++report.skipped;
      report.note(fmt::format("line {}: not valid JSON", number));
      return {};
    }
    const Json& obj = *parsed;
    if (!obj.is_object()) {
      ++report.skipped;
      report.note(needs_note(number));
      return {};
    }
    const std::string* text = line_text(obj);
    const auto *s = string_field(obj, "subject"), *r = string_field(obj, "relation"), *o = string_field(obj, "object");
    if (s && r && o) {
      orrindb_core::Fact fact(*s, *r, *o);
      if (text) {
        fact.common.context = Json{{"content", *text}};
        fact.common.embedding_text = clip_et(fmt::format("{} {} {} {}", *s, *r, *o, *text));
      }
      set_common(fact.common, obj, ns);
      if (auto it = obj.find("confidence"); it != obj.end() && it->is_number())
        fact.common.confidence = it->get<double>();
      return batch.add_dedup(fact);
    }
    if (text && !is_blank(*text)) {
      orrindb_core::Event event(*text);
      set_common(event.common, obj, ns);
      if (const auto* session = string_field(obj, "session_id")) event.session_id = *session;
      return batch.add_dedup(event);
    }
    ++report.skipped;
    report.note(needs_note(number));
    return {};
  }));
  STORE_TRY_VOID(batch.flush());
  return report;
}

}  // namespace orrindb_store::migrate
