#include "quarn_core/ext/regexp.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_core/ext/builtin_registration.h"

namespace {

namespace ffi = quarn_ext::types;

// The text form of an argument that is not text: integers and floats as
// their decimal text (into `storage`), a blob only when it is UTF-8;
// nothing for NULL and other blobs.
[[gnu::noinline]] std::optional<std::string_view> other_text_form(const ffi::Value& v, std::string& storage) {
  switch (v.value_type) {
    case ffi::ValueType::Blob: {
      const ffi::Blob* b = v.blob();
      if (!b) return std::nullopt;
      std::string_view bytes = b->data ? std::string_view(reinterpret_cast<const char*>(b->data), b->size) : "";
      if (!ffi::is_valid_utf8(bytes)) return std::nullopt;
      return bytes;
    }
    default: {
      auto t = v.to_text_coerced();
      if (!t) return std::nullopt;
      storage = std::move(*t);
      return std::string_view(storage);
    }
  }
}

// The text form of an argument without copying text: text as is, what
// REGEXP takes on every row, and the rest as other_text_form gives it.
inline std::optional<std::string_view> text_form(const ffi::Value& v, std::string& storage) {
  if (v.value_type == ffi::ValueType::Text) [[likely]] {
    const ffi::TextValue* t = v.text();
    if (!t) return std::nullopt;
    return t->text ? std::string_view(t->text, t->len) : std::string_view();
  }
  return other_text_form(v, storage);
}

thread_local uint64_t compiled_ = 0;

// The last patterns compiled on this thread, most recent first, so that a
// REGEXP over a table compiles its pattern once. Rejected patterns are kept
// too (without a program), so a bad pattern is not compiled for every row.
class PatternCache {
 public:
  // The compiled pattern, or null when RE2 rejects it.
  const RE2* get(std::string_view pattern) {
    for (size_t i = 0; i < used_; ++i) {
      if (entries_[i].pattern == pattern) {
        if (i == 0) return entries_[0].re.get();
        std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                    entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return entries_[0].re.get();
      }
    }
    ++compiled_;
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) re.reset();
    if (used_ < entries_.size()) ++used_;
    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(used_) - 1,
                entries_.begin() + static_cast<std::ptrdiff_t>(used_));
    entries_[0] = Entry{std::string(pattern), std::move(re)};
    return entries_[0].re.get();
  }

 private:
  struct Entry {
    std::string pattern;
    std::unique_ptr<RE2> re;
  };
  std::array<Entry, 16> entries_;
  size_t used_ = 0;
};

}  // namespace

uint64_t quarn_core::ext::regexp_patterns_compiled() { return compiled_; }

extern "C" {

ffi::Value regexp(void*, int32_t argc, const ffi::Value* argv) {
  if (quarn_core::ext::arg_count(argc, argv) != 2)
    return ffi::Value::error_with_message("wrong number of arguments to function regexp()");
  std::string pattern_storage, subject_storage;
  auto pattern = text_form(argv[0], pattern_storage);
  if (!pattern) return ffi::Value::null();
  auto subject = text_form(argv[1], subject_storage);
  if (!subject) return ffi::Value::null();
  thread_local PatternCache cache;
  const RE2* re = nullptr;
  try {
    re = cache.get(*pattern);
  } catch (const std::bad_alloc&) {
    return ffi::Value::error(ffi::ResultCode::OutOfMemory);
  }
  if (!re) return ffi::Value::null();
  return ffi::Value::from_integer(RE2::PartialMatch(*subject, *re) ? 1 : 0);
}

QUARN_REGISTER_UNDER_OWN_NAME(regexp)

}  // extern "C"
