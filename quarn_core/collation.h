#pragma once
// Text collations: BINARY, NOCASE, RTRIM, locale collators and the ids of
// custom collations. A custom collation's comparator belongs to the
// connection that registered it; a running statement installs its
// connection's comparators on its thread (CustomCollationScope), so that
// every comparison of texts under a custom collation, in records, sorters,
// hash tables and instructions alike, goes through the same comparator.
#include <compare>
#include <expected>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The ordering of two texts under a collation. A custom collation compares
// through the comparators installed on this thread, and by bytes where none
// is installed for its id.
std::weak_ordering collate_text(CollationSeq c, std::string_view a, std::string_view b);

// The comparators of custom collations that a running statement offers.
class CustomCollationComparators {
 public:
  virtual ~CustomCollationComparators() = default;
  // Nothing when the id has no comparator here.
  virtual std::optional<std::weak_ordering> compare(uint32_t id, std::string_view a, std::string_view b) const = 0;
};

namespace collation_detail {
// This thread's comparators: every step of a statement installs its own, so
// the scope below is inline (two stores, no call).
inline thread_local const CustomCollationComparators* t_custom_comparators = nullptr;
}  // namespace collation_detail

// Installs `c` as this thread's comparators until destroyed, then restores
// the ones installed before (statements nest).
class CustomCollationScope {
 public:
  explicit CustomCollationScope(const CustomCollationComparators* c)
      : previous_(collation_detail::t_custom_comparators) {
    collation_detail::t_custom_comparators = c;
  }
  ~CustomCollationScope() { collation_detail::t_custom_comparators = previous_; }
  CustomCollationScope(const CustomCollationScope&) = delete;
  CustomCollationScope& operator=(const CustomCollationScope&) = delete;

 private:
  const CustomCollationComparators* previous_;
};

// Process-wide locale collators (ICU), addressed by small ids.
class LocaleCollationRegistry {
 public:
  static LocaleCollationRegistry& global();
  // Ids run below this: a 16-bit id, less the four built-in codes that
  // share its space where collations are stored as codes.
  static constexpr size_t kMaxLocales = 65532;

  // The id of the collator for a locale identifier such as "de-DE" or "sv";
  // tags equal but for ASCII case share an id (and the name first given).
  // ParseError "no such collation sequence: {}" when the tag does not parse
  // or has no collator, "too many locale collation sequences" when
  // kMaxLocales tags are registered already.
  std::expected<uint32_t, TolveError> register_locale(std::string_view locale);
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
  std::unordered_map<std::string, uint32_t> ids_;  // tag with ASCII letters lower-cased -> id
};

}  // namespace quarn_core
