#pragma once
// Text collations: BINARY, NOCASE, RTRIM, locale collators and the ids of
// custom collations (compared bytewise here).
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core {

struct CollationSeq {
  enum class Kind : uint8_t { Unset, Binary, NoCase, Rtrim, Locale, Custom };
  Kind kind = Kind::Unset;
  uint32_t id = 0;  // locale collation id or custom collation id

  static constexpr CollationSeq unset() { return {Kind::Unset, 0}; }
  static constexpr CollationSeq binary() { return {Kind::Binary, 0}; }
  static constexpr CollationSeq nocase() { return {Kind::NoCase, 0}; }
  static constexpr CollationSeq rtrim() { return {Kind::Rtrim, 0}; }
  static constexpr CollationSeq locale(uint32_t id) { return {Kind::Locale, id}; }
  static constexpr CollationSeq custom(uint32_t id) { return {Kind::Custom, id}; }
  friend bool operator==(const CollationSeq&, const CollationSeq&) = default;
  // Unset, Binary, NoCase, Rtrim, Locale(3), Custom(1)
  std::string debug() const;
};

// The ordering of two texts under a collation.
std::weak_ordering collate_text(CollationSeq c, std::string_view a, std::string_view b);

// Process-wide locale collators (ICU), addressed by small ids.
class LocaleCollationRegistry {
 public:
  static LocaleCollationRegistry& global();
  // The id of the collator for a locale name such as "de_DE" or "sv"; the
  // same name gives the same id. Nothing when the locale has no collator.
  std::optional<uint32_t> register_locale(std::string_view locale);
  // Stops the program for an id that was never registered.
  std::weak_ordering compare(uint32_t id, std::string_view a, std::string_view b) const;

  ~LocaleCollationRegistry();

 private:
  LocaleCollationRegistry() = default;
  struct Entry;
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace quarn_core
