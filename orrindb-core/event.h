/*
 * Holds an event as a plain value: the Grain base reads its type from kType, and write_fields
 * supplies its own map entries. A fresh event has its content, while the optional fields here are
 * absent. Builders return the event so that calls chain.
 */
#pragma once
// A conversation message or another timed occurrence.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-core/grain.h"
#include "orrindb-core/json_records.h"

namespace orrindb_core {

enum class Role : uint8_t { User, Assistant, System, Tool };
std::string_view as_str(Role r);

class Event final : public Grain<Event> {
 public:
  static constexpr GrainType kType = GrainType::Event;

  std::string content;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<Role> role;
  std::optional<std::string> session_id;
  std::optional<std::string> parent_message_id;
  // Present but empty is stored as an empty list.
  std::optional<std::vector<ContentBlock>> content_blocks;
  std::optional<std::string> model_id;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> token_usage;
  std::optional<std::string> run_id;

  explicit Event(std::string content);

  Event& with_subject(std::string s) & { return set(subject, std::move(s)); }
  Event& with_object(std::string o) & { return set(object, std::move(o)); }
  // Inside, *this is an lvalue, so this calls the & overload. Returning by value moves the event
  // out, so the result of a chain outlives the temporary it began with.
  Event with_subject(std::string s) && { return std::move(with_subject(std::move(s))); }
  Event with_object(std::string o) && { return std::move(with_object(std::move(o))); }

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core
