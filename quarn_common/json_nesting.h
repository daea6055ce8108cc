#pragma once
// How deeply a JSON text nests, measured before a recursive reader sees it:
// readers that recurse once per level refuse deep input up front instead of
// running out of stack.
#include <cstddef>
#include <string_view>

namespace quarn_common {

// Whether brackets outside strings nest deeper than `limit`. Text that is no
// JSON at all may pass; the reader refuses it next.
bool json_nesting_exceeds(std::string_view text, size_t limit);

}  // namespace quarn_common
