/*
 * Gives each error kind its code and display text by using the enum value as an index into one
 * table.
 */
#include "tessor/src/error.h"

#include <fmt/format.h>

namespace tessor {

namespace {

struct Variant {
  std::string_view code;
  std::string_view text;  // the detail goes after it
};

// Rows must stand in the order of ErrorKind, not of the codes: LlmFailed has the value 12 and so
// finds TES-E050. A kind added in the middle needs its row at the same place.
constexpr Variant kVariants[] = {
    {"TES-E001", "substrate call failed: "},
    {"TES-E002", "CAL not supported by substrate: "},
    {"TES-E010", "invalid target_ref: "},
    {"TES-E011", "invalid proposal: "},
    {"TES-E012", "invalid recommendation: "},
    {"TES-E020", "illegal lifecycle transition: "},
    {"TES-E021", "self-approval blocked: "},
    {"TES-E022", "scope denied: "},
    {"TES-E023", "destructive apply gated: "},
    {"TES-E030", ""},  // "analyzer {} failed: {}", built below
    {"TES-E031", "analyzer parameter invalid: "},
    {"TES-E032", "required capability missing: "},
    {"TES-E050", "LLM backend error: "},
    {"TES-E040", "recommendation not found: "},
    {"TES-E099", "internal error: "},
};

}  // namespace

std::string_view Error::code() const { return kVariants[static_cast<size_t>(kind_)].code; }

std::string Error::display() const {
  const Variant& v = kVariants[static_cast<size_t>(kind_)];
  // This text holds two values, the analyzer and the detail, so it cannot be a fixed prefix like
  // the others.
  if (kind_ == ErrorKind::AnalyzerFailed) return fmt::format("{} analyzer {} failed: {}", v.code, analyzer_, detail_);
  return fmt::format("{} {}{}", v.code, v.text, detail_);
}

}  // namespace tessor
