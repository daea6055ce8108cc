// The langgraph (langmem) importer: the items of a key-value store, one JSON
// object per line, each a fact keyed by its namespace prefix and key. A
// value that is no text keeps its structure in the fact's context beside
// the text it was given.
#include <fmt/format.h>

#include "orrindb-store/src/migrate_internal.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store::migrate {
namespace {

constexpr std::string_view kSource = "langgraph";

// A string prefix as it is; an array's strings joined by "/".
std::string prefix_of(const Json& item) {
  const Json* prefix = member(item, "prefix");
  if (!prefix) return {};
  if (prefix->is_string()) return prefix->get<std::string>();
  std::string joined;
  if (!prefix->is_array()) return joined;
  bool first = true;
  for (const Json& part : *prefix) {
    if (!part.is_string()) continue;
    if (!first) joined += '/';
    joined += part.get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// A string as it is; an object's content, text or memory string; anything
// else as compact JSON with its object keys in ascending order.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const std::string* text = first_string(value, "content", "text", "memory")) return *text;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// created_at when it yields a time, else updated_at.
std::optional<int64_t> item_time(const Json& item) {
  if (auto t = member_time(item, "created_at")) return t;
  return member_time(item, "updated_at");
}

}  // namespace

Result<MigrateReport> migrate_langgraph(OrrinDB& store, std::string_view ns, std::string_view payload) {
  MigrateReport report;
  ImportBatch batch(store, report);
  STORE_TRY_VOID(for_each_line(payload, [&](size_t number, std::string_view line) -> Result<void> {
    const std::optional<Json> item = read_json(line).value;
    if (!item) {
      ++report.skipped;
      report.note(fmt::format("line {}: not valid JSON", number));
      return {};
    }
    const std::string* key = string_field(*item, "key");
    if (!key) {
      ++report.skipped;
      report.note(fmt::format("line {}: missing key", number));
      return {};
    }
    const Json* value = member(*item, "value");
    if (!value) {
      ++report.skipped;
      report.note(fmt::format("line {}: missing value", number));
      return {};
    }
    const std::string prefix = prefix_of(*item);
    const std::string subject = prefix.empty() ? fmt::format("langgraph/{}", *key)
                                               : fmt::format("langgraph/{}/{}", prefix, *key);
    orrindb_core::Fact fact = import_fact(ns, subject, "langgraph_item", text_of(*value), kSource,
                                          Json{{"prefix", prefix}, {"key", *key}}, item_time(*item), std::nullopt, {});
    if (!value->is_string()) (*fact.common.context)["value"] = *value;
    return batch.add_dedup(fact);
  }));
  STORE_TRY_VOID(batch.flush());
  return report;
}

}  // namespace orrindb_store::migrate
