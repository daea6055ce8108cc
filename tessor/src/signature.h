#pragma once
// The failure signature of a tool error text. A stored contract: outcome
// measurement recomputes signatures of later failures and compares them with
// the one kept in a recommendation's metric, so the same text must always
// give the same signature.
#include <string>
#include <string_view>

namespace tessor {

// Trimmed, lower-cased, cut to its first 80 characters, then each word
// rewritten: a word holding "/" or "\" becomes "<path>", every run of ASCII
// digits one "#"; the words joined by single spaces.
std::string normalize_signature(std::string_view text);

}  // namespace tessor
