#pragma once
// TransactionState: what transaction a connection holds on its main
// database, kept in one atomic byte so that statements of the connection and
// its pagers read it without a lock.
//
// The byte holds the variant number in its low seven bits and the variant's
// flag in bit 7: Write carries whether the transaction changed the schema,
// PendingUpgrade whether a read transaction existed before the write upgrade
// started (a busy upgrade then falls back to that read transaction instead
// of dropping it). Read and None carry no flag.
#include <cstdint>
#include <optional>
#include <string>

namespace quarn_core {

class TransactionState {
 public:
  enum class Kind : uint8_t { Write = 0, Read = 1, PendingUpgrade = 2, None = 3 };

  constexpr TransactionState() = default;
  static constexpr TransactionState write(bool schema_did_change = false) { return {Kind::Write, schema_did_change}; }
  static constexpr TransactionState read() { return {Kind::Read, false}; }
  static constexpr TransactionState pending_upgrade(bool has_read_txn) { return {Kind::PendingUpgrade, has_read_txn}; }
  static constexpr TransactionState none() { return {Kind::None, false}; }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is(Kind k) const { return kind_ == k; }
  constexpr bool is_write() const { return kind_ == Kind::Write; }
  constexpr bool is_none() const { return kind_ == Kind::None; }
  // Write only: the transaction changed the schema.
  constexpr bool schema_did_change() const { return kind_ == Kind::Write && flag_; }
  // PendingUpgrade only: a read transaction was open before the upgrade.
  constexpr bool has_read_txn() const { return kind_ == Kind::PendingUpgrade && flag_; }

  constexpr uint8_t pack() const { return static_cast<uint8_t>(static_cast<uint8_t>(kind_) | (flag_ ? 0x80 : 0)); }
  // None for a byte whose variant number is 4 or more.
  static constexpr std::optional<TransactionState> unpack(uint8_t byte) {
    const uint8_t n = byte & 0x7f;
    if (n > 3) return std::nullopt;
    const auto k = static_cast<Kind>(n);
    const bool flag = (byte & 0x80) != 0 && (k == Kind::Write || k == Kind::PendingUpgrade);
    return TransactionState{k, flag};
  }

  friend constexpr bool operator==(TransactionState, TransactionState) = default;

  // "Write { schema_did_change: false }", "Read", "PendingUpgrade { has_read_txn: true }", "None".
  std::string debug() const {
    switch (kind_) {
      case Kind::Write: return std::string("Write { schema_did_change: ") + (flag_ ? "true" : "false") + " }";
      case Kind::Read: return "Read";
      case Kind::PendingUpgrade: return std::string("PendingUpgrade { has_read_txn: ") + (flag_ ? "true" : "false") + " }";
      case Kind::None: break;
    }
    return "None";
  }

 private:
  constexpr TransactionState(Kind k, bool flag) : kind_(k), flag_(flag) {}
  Kind kind_ = Kind::None;
  bool flag_ = false;
};

}  // namespace quarn_core
