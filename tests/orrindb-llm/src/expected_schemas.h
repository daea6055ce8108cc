/*
 * Holds reply schemas as exact JSON text, which tests splice into the request bodies they expect.
 * Since those bodies are compared byte for byte, object keys are sorted and no spaces are used.
 * The required lists are arrays, so they keep an order of their own.
 */
#pragma once
// The reply schemas as a service receives them, written out by hand.
#include <string_view>

namespace orrindb_llm_test {

// The required list puts supported before reason, unlike the sorted properties; sorting it would
// break the comparison.
inline constexpr std::string_view kGroundSchema =
    R"({"additionalProperties":false,"properties":{"results":{"items":{"additionalProperties":false,)"
    R"("properties":{"id":{"type":"integer"},"reason":{"type":"string"},"supported":{"type":"boolean"}},)"
    R"("required":["id","supported","reason"],"type":"object"},"type":"array"}},"required":["results"],"type":"object"})";

// Here confidence is any number; the schema itself sets no range for it.
inline constexpr std::string_view kVerifySchema =
    R"({"additionalProperties":false,"properties":{"results":{"items":{"additionalProperties":false,)"
    R"("properties":{"confidence":{"type":"number"},"id":{"type":"integer"},"keep":{"type":"boolean"},)"
    R"("reason":{"type":"string"}},"required":["id","keep","confidence","reason"],"type":"object"},)"
    R"("type":"array"}},"required":["results"],"type":"object"})";

inline constexpr std::string_view kEnrichSchema =
    R"({"additionalProperties":false,"properties":{"notes":{"items":{"additionalProperties":false,)"
    R"("properties":{"guidance":{"type":"string"},"target":{"type":"string"}},"required":["target","guidance"],)"
    R"("type":"object"},"type":"array"}},"required":["notes"],"type":"object"})";

// The only schema with a list inside an item: evidence is an array of strings.
inline constexpr std::string_view kDiscoverSchema =
    R"({"additionalProperties":false,"properties":{"recommendations":{"items":{"additionalProperties":false,)"
    R"("properties":{"confidence":{"type":"number"},"evidence":{"items":{"type":"string"},"type":"array"},)"
    R"("guidance":{"type":"string"},"summary":{"type":"string"},"target":{"type":"string"}},)"
    R"("required":["summary","target","guidance","evidence","confidence"],"type":"object"},"type":"array"}},)"
    R"("required":["recommendations"],"type":"object"})";

}  // namespace orrindb_llm_test
