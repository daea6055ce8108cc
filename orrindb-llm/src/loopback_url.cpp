/*
 * Reads just enough of a URL to tell its scheme and whether its host is loopback. is_loopback_url
 * cuts the text down step by step, from authority to host, and the order matters: user information
 * must go before the port is looked for, since it may hold a colon itself.
 */
#include "orrindb-llm/src/loopback_url.h"

#include <string>

#include "quarn_common/ascii_case.h"

namespace orrindb_llm {

namespace {

using quarn_common::ascii_lower;

// Dotted decimal with four parts of 0..255 and 127 first.
bool is_loopback_v4(std::string_view host) {
  int first = -1;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) value = value * 10 + (host[i++] - '0');
    // At most three digits are read, so the value stays within 999 and cannot overflow. A fourth
    // digit fails the dot or end test instead.
    if (i == start || value > 255) return false;
    if (part == 0) first = value;
  }
  return i == host.size() && first == 127;
}

}  // namespace

bool is_plain_http(std::string_view url) {
  const size_t colon = url.find(':');
  return colon != std::string_view::npos && ascii_lower(url.substr(0, colon)) == "http";
}

bool is_loopback_url(std::string_view url) {
  const size_t slashes = url.find("//");
  const size_t colon = url.find(':');
  // The first colon must stand directly before the slashes, so "localhost:80/a//b" and
  // "//localhost" are both refused.
  if (slashes == std::string_view::npos || colon == std::string_view::npos || slashes != colon + 1) return false;
  std::string_view rest = url.substr(slashes + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // What precedes the last '@' is not the host: "localhost@far" is judged as "far".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // Only a port may follow the bracket, so "[::1]x" is refused.
    if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
    host = authority.substr(0, close + 1);
  } else if (size_t port = authority.rfind(':'); port != std::string_view::npos) {
    host = authority.substr(0, port);
  }
  return ascii_lower(host) == "localhost" || host == "[::1]" || is_loopback_v4(host);
}

}  // namespace orrindb_llm
