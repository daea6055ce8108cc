// The letta importers. An agent file's core-memory blocks become memory-tool
// files under "/memories/letta/{agent}/{label}", so the memory tool views,
// edits, renames and deletes them like any file; a file already at that
// path is never overwritten, whatever it holds, so an agent's later edits
// survive a re-import. Its user and assistant messages become events in the
// session "letta/{agent}". Archival passages, one JSON object per line,
// become events of their own.
#include <fmt/format.h>

#include "orrindb-core/event.h"
#include "orrindb-store/src/memory_tool.h"
#include "orrindb-store/src/migrate_internal.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store::migrate {
namespace {

using orrindb_core::Event;
using orrindb_core::Role;

constexpr std::string_view kSource = "letta";

// The block array: core_memory, else blocks, else memory.blocks.
const Json* block_list(const Json& agent) {
  for (const char* key : {"core_memory", "blocks"})
    if (const Json* m = member(agent, key); m && m->is_array()) return m;
  if (const Json* memory = member(agent, "memory"))
    if (const Json* m = member(*memory, "blocks"); m && m->is_array()) return m;
  return nullptr;
}

// A message's text: content as a string, or the "text" strings of its
// parts joined by "\n"; else its own text.
std::optional<std::string> message_text(const Json& message) {
  if (const Json* content = member(message, "content")) {
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
      std::string joined;
      bool first = true;
      for (const Json& part : *content) {
        const std::string* text = string_field(part, "text");
        if (!text) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
      }
      return joined;
    }
  }
  if (const std::string* text = string_field(message, "text")) return *text;
  return std::nullopt;
}

class LettaImport {
 public:
  LettaImport(OrrinDB& store, std::string_view ns) : store_(store), ns_(ns), batch_(store, report_) {}

  Result<void> agent(const Json& agent) {
    if (!agent.is_object()) return {};
    std::string name = "agent";
    if (const std::string* n = first_string(agent, "name", "id")) name = *n;
    // Blocks are looked up in the store one by one: those still pending
    // must be written first.
    STORE_TRY_VOID(batch_.flush());
    if (const Json* blocks = block_list(agent)) {
      const std::optional<int64_t> time = member_time(agent, "created_at");
      for (const Json& block : *blocks) STORE_TRY_VOID(add_block(name, block, time));
    }
    if (const Json* messages = member(agent, "messages"); messages && messages->is_array())
      for (const Json& message : *messages) STORE_TRY_VOID(add_message(name, message));
    return {};
  }

  Result<MigrateReport> finish() {
    STORE_TRY_VOID(batch_.flush());
    return std::move(report_);
  }

 private:
  Result<void> add_block(const std::string& agent, const Json& block, std::optional<int64_t> time) {
    const std::string* label = first_string(block, "label", "name");
    const std::string* value = first_string(block, "value", "content");
    if (!label || !value) {
      ++report_.skipped;
      return {};
    }
    const std::string path = fmt::format("{}/letta/{}/{}", memory_tool::kRoot, agent, *label);
    if (!STORE_TRY(store_.history(ns_, path, memory_tool::kRelation)).empty()) {
      ++report_.skipped;
      return {};
    }
    const orrindb_core::Fact fact = import_fact(ns_, path, memory_tool::kRelation, *value, kSource,
                                                Json{{"agent", agent}, {"block", *label}}, time, std::nullopt, {});
    const orrindb_core::AddableDyn* items[] = {&fact};
    (void)STORE_TRY(store_.add_batch_inner(items));
    ++report_.added;
    return {};
  }

  Result<void> add_message(const std::string& agent, const Json& message) {
    const std::string* role = string_field(message, "role");
    if (!role || (*role != "user" && *role != "assistant")) return {};
    std::optional<std::string> text = message_text(message);
    if (!text || is_blank(*text)) return {};
    Event event(std::move(*text));
    event.role = *role == "user" ? Role::User : Role::Assistant;
    event.session_id = fmt::format("letta/{}", agent);
    event.common.namespace_ = ns_;
    event.common.source_type = "import";
    event.common.created_at = member_time(message, "created_at");
    return batch_.add_dedup(event);
  }

  OrrinDB& store_;
  const std::string ns_;
  MigrateReport report_;
  ImportBatch batch_;
};

}  // namespace

Result<MigrateReport> migrate_letta(OrrinDB& store, std::string_view ns, const Json& payload) {
  LettaImport import(store, ns);
  if (const Json* agents = member(payload, "agents"); agents && agents->is_array()) {
    for (const Json& agent : *agents) STORE_TRY_VOID(import.agent(agent));
  } else {
    STORE_TRY_VOID(import.agent(payload));
  }
  return import.finish();
}

Result<MigrateReport> migrate_letta_archival(OrrinDB& store, std::string_view ns, std::string_view payload) {
  MigrateReport report;
  ImportBatch batch(store, report);
  STORE_TRY_VOID(for_each_line(payload, [&](size_t number, std::string_view line) -> Result<void> {
    const std::optional<Json> passage = read_json(line).value;
    if (!passage) {
      ++report.skipped;
      report.note(fmt::format("line {}: not valid JSON", number));
      return {};
    }
    const std::string* text = first_string(*passage, "text", "content", "memory");
    if (!text) {
      ++report.skipped;
      report.note(fmt::format("line {}: no passage text", number));
      return {};
    }
    Event event(*text);
    event.common.namespace_ = std::string(ns);
    event.common.source_type = "import";
    event.common.created_at = member_time(*passage, "created_at");
    if (const Json* tags = member(*passage, "tags"); tags && tags->is_array())
      for (const Json& tag : *tags)
        if (tag.is_string()) event.common.structural_tags.push_back(tag.get<std::string>());
    if (const std::string* id = string_field(*passage, "id"))
      event.common.context = Json{{"import", {{"id", *id}, {"source", kSource}}}};
    return batch.add_dedup(event);
  }));
  STORE_TRY_VOID(batch.flush());
  return report;
}

}  // namespace orrindb_store::migrate
