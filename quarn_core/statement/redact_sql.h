#pragma once
// SQL text as it may be logged: key material is replaced by "***". Masked:
// the value of PRAGMA key, hexkey, rekey and hexrekey; the KEY expression of
// ATTACH; the key and hexkey parameters of file URIs anywhere in the text.
#include <string>
#include <string_view>

namespace quarn_core::statement {

std::string redact_sql(std::string_view sql);

}  // namespace quarn_core::statement
