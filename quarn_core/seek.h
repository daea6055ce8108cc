#pragma once
// The question and answer of a seek in a table or index B-tree.
#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace quarn_core {

class ImmutableRecord;

struct SeekOp {
  enum class Kind : uint8_t { GE, GT, LE, LT };
  Kind kind;
  bool eq_only = false;  // only for GE and LE

  static constexpr SeekOp ge(bool eq_only) { return {Kind::GE, eq_only}; }
  static constexpr SeekOp gt() { return {Kind::GT, false}; }
  static constexpr SeekOp le(bool eq_only) { return {Kind::LE, eq_only}; }
  static constexpr SeekOp lt() { return {Kind::LT, false}; }
  constexpr bool is_forward() const { return kind == Kind::GE || kind == Kind::GT; }
  friend bool operator==(const SeekOp&, const SeekOp&) = default;
  // GE { eq_only: true }, GT
  std::string debug() const;
  // The ordering a record equal to the key on all compared columns reports,
  // steering the binary search to the right end of a run of equal entries.
  constexpr std::weak_ordering tie_breaker() const {
    switch (kind) {
      case Kind::GE: return eq_only ? std::weak_ordering::equivalent : std::weak_ordering::greater;
      case Kind::GT: return std::weak_ordering::less;
      case Kind::LE: return eq_only ? std::weak_ordering::equivalent : std::weak_ordering::less;
      case Kind::LT: return std::weak_ordering::greater;
    }
    return std::weak_ordering::equivalent;
  }
};

// TableRowId(rowid) or IndexKey(record), the record borrowed.
struct SeekKey {
  std::variant<int64_t, const ImmutableRecord*> key;
  static SeekKey table_rowid(int64_t rowid) { return {rowid}; }
  static SeekKey index_key(const ImmutableRecord& r) { return {&r}; }
  bool is_rowid() const { return key.index() == 0; }
  std::string debug() const;
};

enum class SeekResult : uint8_t { Found, NotFound, TryAdvance };
const char* debug(SeekResult r);

}  // namespace quarn_core
