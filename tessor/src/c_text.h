#pragma once
// A text member that takes 8 bytes: the address of text that ends at a NUL
// byte, or none. A record's rare texts (a type name of its own, a hash it
// keeps as text, the hash that supersedes it) are kept so, where a view
// took 16 bytes and an optional one 24.
//
// Only for texts that hold no NUL byte of their own (hexadecimal hashes,
// type names): the text ends at the first one. It reads as a string view;
// what it points at must outlive it (a literal, or a record's buffer).
#include <compare>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessor {

class CText {
 public:
  constexpr CText() = default;
  constexpr CText(std::nullopt_t) {}
  // `s` ends at a NUL byte and outlives this (a literal does).
  constexpr CText(const char* s) : s_(s) {}

  // Present at all: false only for none.
  explicit operator bool() const { return s_ != nullptr; }
  bool has_value() const { return s_ != nullptr; }

  // The text; empty for none.
  std::string_view view() const { return s_ ? std::string_view(s_) : std::string_view(); }
  operator std::string_view() const { return view(); }
  std::string_view operator*() const { return view(); }
  const char* c_str() const { return s_ ? s_ : ""; }
  size_t size() const { return view().size(); }
  bool empty() const { return s_ == nullptr || *s_ == '\0'; }

  friend bool operator==(CText a, CText b) {
    if (!a.s_ || !b.s_) return a.s_ == b.s_;
    return std::strcmp(a.s_, b.s_) == 0;
  }
  friend bool operator==(CText a, std::string_view b) { return a.s_ && a.view() == b; }
  friend bool operator==(CText a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(CText a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(CText a, std::nullopt_t) { return !a.s_; }
  friend std::strong_ordering operator<=>(CText a, std::string_view b) { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(CText a, CText b) { return a.view() <=> b.view(); }
  friend std::ostream& operator<<(std::ostream& os, CText t) { return os << t.view(); }

 private:
  const char* s_ = nullptr;
};

}  // namespace tessor

template <>
struct fmt::formatter<tessor::CText> : fmt::formatter<std::string_view> {
  auto format(tessor::CText t, format_context& ctx) const { return fmt::formatter<std::string_view>::format(t.view(), ctx); }
};
