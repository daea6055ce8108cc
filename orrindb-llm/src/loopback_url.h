#pragma once
// Where a URL sends its request, as far as keeping a key safe needs to know:
// whether its scheme is plain http, and whether its host is this machine's
// loopback ("localhost", 127.0.0.0/8 in dotted decimal, [::1]). Anything
// this reading cannot vouch for counts as remote.
#include <string_view>

namespace orrindb_llm {

// The scheme is "http" in any case ("https" is not).
bool is_plain_http(std::string_view url);
// The host after "//", without user information and port, is a loopback
// name or address. Other spellings of those addresses ("127.1", a bare
// number) count as remote: refusing them is the safe side.
bool is_loopback_url(std::string_view url);

}  // namespace orrindb_llm
