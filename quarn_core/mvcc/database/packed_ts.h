#pragma once
// Who created or ended a row version, packed into one word.
//
// Timestamps and transaction ids are 64-bit numbers limited to 62 bits: the
// two top bits tag them when they are stored packed.
#include <cstdint>
#include <optional>
#include <string>

#include "quarn_core/result.h"

namespace quarn_core::mvcc::database {

inline constexpr uint64_t TIMESTAMP_MASK = 0x3FFF'FFFF'FFFF'FFFFull;
inline constexpr uint64_t kTxIdTag = uint64_t{1} << 63;
inline constexpr uint64_t kTimestampTag = uint64_t{1} << 62;

// Who created or ended a version: a commit timestamp, or the id of the
// transaction that wrote it and has not yet rewritten it to its timestamp.
struct TxTimestampOrID {
  enum class Kind : uint8_t { Timestamp, TxID };
  Kind kind = Kind::Timestamp;
  uint64_t value = 0;

  static TxTimestampOrID timestamp(uint64_t ts) { return {Kind::Timestamp, ts}; }
  static TxTimestampOrID tx_id(uint64_t id) { return {Kind::TxID, id}; }
  friend bool operator==(const TxTimestampOrID&, const TxTimestampOrID&) = default;
  // Timestamp(5), TxID(3)
  std::string debug() const;
};

// An optional TxTimestampOrID in one word: 0 for none, id | 2^63 for a TxID,
// ts | 2^62 for a Timestamp, so Timestamp 0 differs from none.
class PackedTs {
 public:
  PackedTs() = default;
  // InternalError when the value does not fit in 62 bits. Inline, as is
  // get(): a commit and the statements before it pack and read a few
  // dozen of these.
  static Result<PackedTs> pack(std::optional<TxTimestampOrID> v) {
    if (!v) return PackedTs();
    if (v->value > TIMESTAMP_MASK) [[unlikely]]
      return Err(too_wide(v->value));
    return PackedTs(v->value | (v->kind == TxTimestampOrID::Kind::TxID ? kTxIdTag : kTimestampTag));
  }
  static PackedTs none() { return {}; }
  static PackedTs from_word(uint64_t word) { return PackedTs(word); }

  std::optional<TxTimestampOrID> get() const {
    if (word_ == 0) return std::nullopt;
    if ((word_ & kTxIdTag) != 0) return TxTimestampOrID::tx_id(word_ & TIMESTAMP_MASK);
    return TxTimestampOrID::timestamp(word_ & TIMESTAMP_MASK);
  }
  uint64_t word() const { return word_; }
  bool is_none() const { return word_ == 0; }
  friend bool operator==(const PackedTs&, const PackedTs&) = default;
  // None, Some(Timestamp(5)), Some(TxID(3))
  std::string debug() const;

 private:
  explicit PackedTs(uint64_t w) : word_(w) {}
  static TolveError too_wide(uint64_t value);
  uint64_t word_ = 0;
};

}  // namespace quarn_core::mvcc::database
