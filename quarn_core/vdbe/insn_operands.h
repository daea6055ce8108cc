#pragma once
// The operand types that instructions carry beside plain register, cursor and
// database numbers: jump targets, flag words, and the rare large operands
// that live behind a pointer so that an instruction stays small.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn_common/optional_box.h"
#include "quarn_core/collation.h"
#include "quarn_core/result.h"

namespace quarn_core::vdbe {

struct PreparedProgram;

// Notes an operand that did not fit its narrow field (a number above what
// four bytes or a jump's thirty bits hold): the field keeps a wrong number,
// so the program being built must not run. A builder reads the count as it
// starts and again at its end, and refuses the program when it moved: an
// overflow in a build that was abandoned never fails a later one.
void note_operand_overflow() noexcept;
// How many operands overflowed on this thread so far.
uint64_t operand_overflows() noexcept;

// A register, cursor, column or count operand in four bytes: it converts
// from and to size_t as the plain number did, and a number above 32 bits
// is noted (note_operand_overflow) so that its program is refused.
class Num32 {
 public:
  constexpr Num32() = default;
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  constexpr Num32(T v) : n_(static_cast<uint32_t>(v)) {  // NOLINT: implicit, as the size_t it replaces
    if constexpr (std::is_signed_v<T> || sizeof(T) > sizeof(uint32_t)) {
      if ((v < 0 || static_cast<uint64_t>(v) > UINT32_MAX) && !std::is_constant_evaluated()) [[unlikely]]
        note_operand_overflow();
    }
  }
  constexpr operator size_t() const { return n_; }  // NOLINT: reads as the number
  constexpr Num32& operator+=(size_t d) { return *this = n_ + d; }
  constexpr Num32& operator-=(size_t d) { return *this = n_ - d; }
  constexpr Num32& operator++() { return *this += 1; }

 private:
  uint32_t n_ = 0;
};

// A jump target: a builder label not yet resolved, a resolved instruction
// address, or a target the compiler fills in later. Four bytes: the kind in
// the top two bits, the number in the thirty below (a number past them is
// noted as an overflowed operand, see note_operand_overflow).
class BranchOffset {
 public:
  enum class Kind : uint8_t { Label, Offset, Placeholder };
  constexpr BranchOffset() = default;  // Placeholder
  static constexpr BranchOffset label(uint32_t n) { return BranchOffset(Kind::Label, n); }
  static constexpr BranchOffset offset(uint32_t a) { return BranchOffset(Kind::Offset, a); }
  static constexpr BranchOffset placeholder() { return BranchOffset(); }

  constexpr Kind kind() const { return static_cast<Kind>(bits_ >> kKindShift); }
  constexpr bool is_offset() const { return kind() == Kind::Offset; }
  constexpr bool is_label() const { return kind() == Kind::Label; }
  constexpr uint32_t raw() const { return bits_ & kNumberMask; }
  // The address of a resolved target; "Unresolved label: {}" or
  // "Unresolved placeholder" otherwise.
  Result<uint32_t> as_offset_int() const;
  // As EXPLAIN shows it: the number, 2147483647 for a placeholder.
  int64_t explain_number() const { return kind() == Kind::Placeholder ? 2147483647 : raw(); }
  // Label(3), Offset(5), Placeholder.
  std::string debug() const;
  friend constexpr bool operator==(BranchOffset, BranchOffset) = default;

 private:
  static constexpr uint32_t kKindShift = 30;
  static constexpr uint32_t kNumberMask = (uint32_t{1} << kKindShift) - 1;
  constexpr BranchOffset(Kind k, uint32_t n) : bits_((static_cast<uint32_t>(k) << kKindShift) | (n & kNumberMask)) {
    if (n > kNumberMask && !std::is_constant_evaluated()) [[unlikely]]
      note_operand_overflow();
  }
  uint32_t bits_ = static_cast<uint32_t>(Kind::Placeholder) << kKindShift;
};
static_assert(sizeof(BranchOffset) == 4);

// The flag word of the six comparison instructions.
struct CmpInsFlags {
  static constexpr uint32_t kAffinityMask = 0x47;
  static constexpr uint32_t kJumpIfNull = 0x10;
  static constexpr uint32_t kNullEq = 0x80;
  static constexpr uint32_t kArrayCompare = 0x100;
  // Four bytes, so that a comparison with its collation fits an
  // instruction's inline room.
  uint32_t bits = 0;

  constexpr CmpInsFlags with_affinity(char letter) const {
    return {(bits & ~kAffinityMask) | static_cast<uint32_t>(static_cast<unsigned char>(letter))};
  }
  constexpr CmpInsFlags jump_if_null() const { return {bits | kJumpIfNull}; }
  constexpr CmpInsFlags null_eq() const { return {bits | kNullEq}; }
  constexpr CmpInsFlags array_compare() const { return {bits | kArrayCompare}; }
  constexpr char affinity_letter() const { return static_cast<char>(bits & kAffinityMask); }
  constexpr bool has_jump_if_null() const { return bits & kJumpIfNull; }
  constexpr bool has_null_eq() const { return bits & kNullEq; }
  constexpr bool has_array_compare() const { return bits & kArrayCompare; }
  std::string debug() const;
  friend constexpr bool operator==(CmpInsFlags, CmpInsFlags) = default;
};

// The flag byte of Insert.
struct InsertFlags {
  static constexpr uint8_t kRowidChanged = 0x01;
  static constexpr uint8_t kSeekBeforeWrite = 0x02;
  static constexpr uint8_t kEphemeralTarget = 0x04;
  static constexpr uint8_t kSkipLastRowid = 0x08;
  static constexpr uint8_t kSkipChangeCount = 0x10;
  uint8_t bits = 0;
  constexpr bool has(uint8_t b) const { return (bits & b) != 0; }
  std::string debug() const;
  friend constexpr bool operator==(InsertFlags, InsertFlags) = default;
};

// The flag byte of IdxInsert.
struct IdxInsertFlags {
  static constexpr uint8_t kCountChange = 0x02;
  static constexpr uint8_t kCursorPositioned = 0x04;
  static constexpr uint8_t kIgnoreDuplicate = 0x08;
  // The entry is expected to sort after every entry of the index, the
  // cursor standing at its end (SeekEnd): it is written there without a
  // seek when the last entry shows that order, and sought otherwise. No
  // UNIQUE probe is made: the caller has ruled out duplicate keys.
  static constexpr uint8_t kAppend = 0x10;
  uint8_t bits = 0;
  constexpr bool has(uint8_t b) const { return (bits & b) != 0; }
  std::string debug() const;
  friend constexpr bool operator==(IdxInsertFlags, IdxInsertFlags) = default;
};

// An optional operand that is large and mostly absent (a column's default
// value): a pointer when present, so that its instruction stays small.
using quarn_common::OptionalBox;

// An owned text operand that is one pointer, null when empty: the message
// of a Halt (empty on the Halt that ends nearly every program), a table's
// name, a list of affinity letters, a string literal. It reads as the
// string it holds.
class InsnText {
 public:
  InsnText() = default;
  InsnText(std::string_view s) : p_(s.empty() ? OptionalBox<std::string>() : OptionalBox<std::string>(std::string(s))) {}  // NOLINT
  InsnText(const char* s) : InsnText(std::string_view(s)) {}                                      // NOLINT
  InsnText(const std::string& s) : InsnText(std::string_view(s)) {}                               // NOLINT
  InsnText(std::string&& s) : p_(s.empty() ? OptionalBox<std::string>() : OptionalBox<std::string>(std::move(s))) {}  // NOLINT

  const std::string& str() const { return p_ ? *p_ : kEmpty; }
  operator const std::string&() const { return str(); }  // NOLINT: reads as the string
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return !p_; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  char operator[](size_t i) const { return str()[i]; }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  friend bool operator==(const InsnText& a, std::string_view b) { return std::string_view(a.str()) == b; }

 private:
  static inline const std::string kEmpty;
  OptionalBox<std::string> p_;
};
using HaltText = InsnText;

// An optional text that is one pointer, null when absent (an empty text is
// present): a record's affinity letters and index name, so that a
// MakeRecord fits an instruction's inline room and a program builds it
// without a block of its own. It reads as the optional string it stands for.
class OptionalText : public OptionalBox<std::string> {
 public:
  using OptionalBox<std::string>::OptionalBox;
  OptionalText(const char* s) : OptionalBox(std::string(s)) {}       // NOLINT
  OptionalText(std::string_view s) : OptionalBox(std::string(s)) {}  // NOLINT
  friend bool operator==(const OptionalText& a, const OptionalText& b) { return a ? b && *a == *b : !b; }
};

// A root page given as a literal or read from a register at run time; packed
// to twelve bytes, so that an OpenWrite fits an instruction's inline room.
struct __attribute__((packed, aligned(4))) RegisterOrLiteral {
  enum class Kind : uint8_t { Register, Literal };
  Kind kind = Kind::Literal;
  int64_t n = 0;
  static constexpr RegisterOrLiteral reg(size_t r) { return {Kind::Register, static_cast<int64_t>(r)}; }
  static constexpr RegisterOrLiteral literal(int64_t v) { return {Kind::Literal, v}; }
  std::string to_string() const { return std::to_string(int64_t{n}); }
  std::string debug() const;
};

enum class Cookie : uint8_t {
  // Read only: the number of pages on the free list.
  FreePageCount = 0,
  SchemaVersion = 1,
  DatabaseFormat = 2,
  DefaultPageCacheSize = 3,
  LargestRootPageNumber = 4,
  DatabaseTextEncoding = 5,
  UserVersion = 6,
  IncrementalVacuum = 7,
  ApplicationId = 8,
};
const char* debug(Cookie c);

enum class SavepointOp : uint8_t { Begin = 0, Release = 1, RollbackTo = 2 };
const char* debug(SavepointOp o);

enum class SortComparatorType : uint8_t { NumericLt = 0, StringReverse = 1, TestUintLt = 2, ArrayLt = 3 };
const char* debug(SortComparatorType t);

// The transaction a program needs on one database.
enum class TransactionMode : uint8_t { None = 0, Read = 1, Write = 2, Concurrent = 3 };
const char* debug(TransactionMode m);

// The version of the change-data-capture table.
enum class CdcVersion : uint8_t { V1, V2 };
const char* to_string(CdcVersion v);  // "v1", "v2"

struct HashBuildData {
  size_t cursor_id = 0;
  size_t key_start_reg = 0;
  size_t num_keys = 0;
  size_t hash_table_id = 0;
  size_t mem_budget = 0;
  std::vector<CollationSeq> collations;
  std::optional<size_t> payload_start_reg;
  size_t num_payload = 0;
  bool track_matched = false;
  // False when nothing reads a match's build rowid (the build row rides in
  // registers and the query names no rowid of it): the entries keep none.
  bool keep_rowid = true;
  // The probe row's values a match reads besides its keys: a probe row set
  // aside for the grace phase takes them along, and the grace phase puts
  // them back into these registers instead of seeking the probe table.
  std::optional<size_t> probe_carry_reg;
  size_t num_probe_carry = 0;
  std::string debug() const;
};

struct HashDistinctData {
  size_t hash_table_id = 0;
  size_t key_start_reg = 0;
  size_t num_keys = 0;
  std::vector<CollationSeq> collations;
  BranchOffset target_pc;
  std::string debug() const;
};

// The one-time cell through which a recursive foreign-key action reaches
// its own program once that program is built.
class PendingSubprogram {
 public:
  // The first call wins; later ones are ignored.
  void fill(const std::shared_ptr<const PreparedProgram>& p);
  std::shared_ptr<const PreparedProgram> get() const;
  bool is_filled() const;
  std::string debug() const;

 private:
  mutable std::mutex mu_;
  bool filled_ = false;
  std::weak_ptr<const PreparedProgram> program_;
};

// The program a Program instruction runs.
struct Subprogram {
  std::variant<std::shared_ptr<const PreparedProgram>, std::shared_ptr<PendingSubprogram>> v;

  static Subprogram prepared(std::shared_ptr<const PreparedProgram> p) { return {std::move(p)}; }
  static Subprogram pending(std::shared_ptr<PendingSubprogram> c) { return {std::move(c)}; }
  // "recursive foreign-key action subprogram was not resolved" when a
  // pending cell is empty or its program is gone.
  Result<std::shared_ptr<const PreparedProgram>> prepared_program() const;
  std::string debug() const;
};

}  // namespace quarn_core::vdbe
