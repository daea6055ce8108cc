// The JSON Lines importer: one object per line, a triple (subject, relation,
// object) becoming a fact, a text (content, text or memory) an event. Its
// facts carry the source's own triple and no import provenance. Grains go
// through an ImportBatch: a re-run skips what is stored.
#include <fmt/format.h>

#include "orrindb-core/unicode_text.h"
#include "orrindb-store/src/migrate.h"

namespace orrindb_store::migrate {
namespace {

const std::string* string_field(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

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
  size_t number = 0;
  while (!payload.empty()) {
    const size_t nl = payload.find('\n');
    std::string_view line = payload.substr(0, nl);
    payload = nl == std::string_view::npos ? std::string_view() : payload.substr(nl + 1);
    ++number;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = orrindb_core::trim_white_space(line);
    if (line.empty()) continue;

    const Json obj = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (obj.is_discarded()) {
      ++report.skipped;
      report.note(fmt::format("line {}: not valid JSON", number));
      continue;
    }
    if (!obj.is_object()) {
      ++report.skipped;
      report.note(needs_note(number));
      continue;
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
      STORE_TRY_VOID(batch.add_dedup(fact));
    } else if (text && !orrindb_core::trim_white_space(*text).empty()) {
      orrindb_core::Event event(*text);
      set_common(event.common, obj, ns);
      if (const auto* session = string_field(obj, "session_id")) event.session_id = *session;
      STORE_TRY_VOID(batch.add_dedup(event));
    } else {
      ++report.skipped;
      report.note(needs_note(number));
    }
  }
  STORE_TRY_VOID(batch.flush());
  return report;
}

}  // namespace orrindb_store::migrate
