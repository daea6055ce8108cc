#include "orrindb-cal/src/query_registry.h"

#include <re2/re2.h>

#include "orrindb-cal/src/text_util.h"

namespace orrindb_cal {
namespace {

bool agent_scoped(std::string_view name) {
  if (name.substr(0, 6) != "agent/") return false;
  const std::string_view rest = name.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view agent = rest.substr(0, slash);
  const std::string_view suffix = rest.substr(slash + 1);
  if (agent.size() < 2 || agent.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : agent)
    if (!lower_or_digit(c) && c != '-') return false;
  if (!lower_or_digit(agent.front()) || agent.back() == '-') return false;
  if (suffix.empty() || suffix.size() > 16) return false;
  for (char c : suffix)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

bool QueryRegistry::is_valid_name(std::string_view name) {
  if (trim_white_space(name).size() != name.size()) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  static const re2::RE2 pattern("^[a-zA-Z][a-zA-Z0-9 _-]{0,63}$");
  if (re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), pattern)) return true;
  return agent_scoped(name);
}

}  // namespace orrindb_cal
