#pragma once
// Text collations: BINARY, NOCASE, RTRIM, locale collators and the ids of
// custom collations (compared bytewise here).
#include <compare>
#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core {

class TolveError;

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
  // "Binary", "NoCase", "RTrim", the locale tag as first registered, ...:
  // the text form, which also reads back through new_.
  std::string name() const;

  // A collation by name: binary, nocase and rtrim (ASCII case ignored), else
  // a locale collation, registered on first use. A ParseError "no such
  // collation sequence: {}" when the name is no locale identifier.
  static std::expected<CollationSeq, TolveError> new_(std::string_view name);

  // The custom collation of a host-registered name (ASCII case ignored),
  // numbering the name on first use; ids are SipHash-1-3 of the lower-cased
  // name, so a name keeps its id across processes unless ids collide.
  static CollationSeq register_custom(std::string_view name);
  // The custom collation of a name registered before; registers nothing.
  static std::optional<CollationSeq> known_custom(std::string_view name);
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
  // The id of a registered locale whose tag equals `locale` ignoring ASCII
  // case.
  std::optional<uint32_t> find(std::string_view locale) const;
  // The tag an id was registered with.
  std::optional<std::string> name(uint32_t id) const;
  size_t size() const;
  // Stops the program for an id that was never registered.
  std::weak_ordering compare(uint32_t id, std::string_view a, std::string_view b) const;
  // Bytes that are equal exactly when compare() calls two texts equal (the
  // collator's sort key): what hash tables hash for a locale text.
  std::string hash_key(uint32_t id, std::string_view text) const;

  ~LocaleCollationRegistry();

 private:
  LocaleCollationRegistry() = default;
  struct Entry;
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace quarn_core
