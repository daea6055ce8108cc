#pragma once
// The string, blob and general-purpose scalar functions. Arguments are read
// in place; each call builds its result in one buffer. Texts count characters
// by UTF-8 lead bytes; several functions stop at the first U+0000 of a text.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quarn_core/result.h"
#include "quarn_core/value.h"

namespace quarn_core::functions {

// The text form of a value: NULL empty, integers in decimal, reals with 15
// significant digits, texts as they are, blobs as lossy UTF-8. Borrows the
// bytes of a text (and of a blob that is valid UTF-8).
class TextForm {
 public:
  explicit TextForm(const ValueRef& v);
  TextForm(const TextForm&) = delete;
  TextForm& operator=(const TextForm&) = delete;
  std::string_view view() const { return owned_used_ ? std::string_view(owned_) : view_; }

 private:
  std::string owned_;
  std::string_view view_;
  bool owned_used_ = false;
};

// Appends the text form of `v` to `out` (group_concat's accumulation).
void append_text_form(std::string& out, const ValueRef& v);
inline void exec_group_concat(std::string& acc, const ValueRef& v) { append_text_form(acc, v); }

// The text up to its first U+0000.
std::string_view cut_at_nul(std::string_view s);

// The functions that build a text or blob fail with TooBig past the
// engine's length limit (quarn_core/length_limit.h).
Result<Value> exec_concat_strings(std::span<const ValueRef> args);
// args[0] is the separator.
Result<Value> exec_concat_ws(std::span<const ValueRef> args);
// The || operator.
Result<Value> exec_concat(const ValueRef& x, const ValueRef& y);
Value exec_char(std::span<const ValueRef> args);
Value exec_max(std::span<const ValueRef> args);
Value exec_min(std::span<const ValueRef> args);

enum class TrimSide : uint8_t { Both, Start, End };
// `chars` is the optional second argument.
Value exec_trim(const ValueRef& x, const ValueRef* chars, TrimSide side);
Value exec_instr(const ValueRef& x, const ValueRef& y);
Value exec_lower(const ValueRef& x);
Value exec_upper(const ValueRef& x);
Result<Value> exec_quote(const ValueRef& x);
Result<Value> exec_unistr_quote(const ValueRef& x);
Result<Value> exec_unistr(const ValueRef& x);
Result<Value> exec_hex(const ValueRef& x);
Value exec_unhex(const ValueRef& x, const ValueRef* ignore);
Value exec_length(const ValueRef& x);
Value exec_octet_length(const ValueRef& x);
Value exec_nullif(const ValueRef& x, const ValueRef& y);
Result<Value> exec_replace(const ValueRef& x, const ValueRef& y, const ValueRef& z);
Value exec_soundex(const ValueRef& x);
Value exec_unicode(const ValueRef& x);
Value exec_typeof(const ValueRef& x);
// `fill` writes random bytes (the connection's I/O back end).
Result<Value> exec_randomblob(const ValueRef& n, const std::function<void(std::span<uint8_t>)>& fill);
Result<Value> exec_zeroblob(const ValueRef& n);
// `len` is the optional third argument.
Value exec_substring(const ValueRef& x, const ValueRef& start, const ValueRef* len);

// CAST AS INTEGER of a value that is not NULL.
int64_t cast_to_integer(const ValueRef& v);

}  // namespace quarn_core::functions
