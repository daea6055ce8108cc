#pragma once
// One column of a stored table, virtual table or subquery: its name, the
// declared type as written, default and generation rule, and a packed flag
// word (bits 0-4 primary key, rowid alias, NOT NULL, UNIQUE, hidden; 5-7 the
// type class; 8-19 the collation code; 20-22 the affinity code; 23-25 the
// array dimensions; 26-31 zero). The layout of the word is fixed. A catalog
// holds one for every column of every table, so the rarer parts (type
// parameters, generation rule) are boxed and the declared type's text is
// held once for the process.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/collation.h"
#include "quarn_core/result.h"
#include "quarn_core/type_class.h"
#include "quarn_parser/src/ast/box.h"
#include "quarn_common/resolve_type.h"

namespace quarn_parser::ast {
struct Expr;
struct ColumnDefinition;
}  // namespace quarn_parser::ast

namespace quarn_core::schema {

using ExprBox = quarn_parser::ast::Box<quarn_parser::ast::Expr>;
using quarn_common::ResolveType;

// A column's generation rule. A virtual column is computed whenever it is
// read and takes no place in the stored record. The rule is boxed (null for
// a stored column): few columns have one, and inline it took 48 bytes of
// every column of every catalog.
struct GeneratedType {
  struct Virtual {
    ExprBox expr;              // after preparation its columns are SELF_TABLE references
    std::string original_sql;  // the expression as written, for the table's CREATE text
    bool operator==(const Virtual&) const;
  };
  quarn_parser::ast::Box<Virtual> v;

  bool is_virtual() const { return static_cast<bool>(v); }
  const Virtual* as_virtual() const { return v.get(); }
  Virtual* as_virtual() { return v.get(); }
  bool operator==(const GeneratedType&) const = default;
  std::string debug() const;
};

// A declared type's parameters (VARCHAR(10): one, DECIMAL(10,2): two),
// boxed: most columns have none.
class TypeParams {
 public:
  bool empty() const { return !v_; }
  size_t size() const { return v_ ? v_->size() : 0; }
  const ExprBox& operator[](size_t i) const { return (*v_)[i]; }
  void push_back(ExprBox e);
  TypeParams& operator=(std::vector<ExprBox> v);

 private:
  quarn_parser::ast::Box<std::vector<ExprBox>> v_;
};

// A column's declared type as written. The types a schema repeats (INTEGER,
// TEXT, BLOB) are held once for the process and every column names its
// entry; a type past what that table keeps (a long one, or one beyond its
// count) is the column's own.
class DeclaredTypeText {
 public:
  DeclaredTypeText() = default;
  explicit DeclaredTypeText(std::string ty);
  DeclaredTypeText(const DeclaredTypeText& o);
  DeclaredTypeText(DeclaredTypeText&& o) noexcept : p_(std::exchange(o.p_, 0)) {}
  DeclaredTypeText& operator=(const DeclaredTypeText& o);
  DeclaredTypeText& operator=(DeclaredTypeText&& o) noexcept;
  ~DeclaredTypeText() { drop(); }
  const std::string& str() const;

 private:
  static constexpr uintptr_t kOwned = 1;
  void drop() noexcept;
  uintptr_t p_ = 0;  // a std::string's address, its low bit set when the column owns it; 0 for no type
};

class Column {
 public:
  static constexpr uint32_t kPrimaryKey = 1u << 0;
  static constexpr uint32_t kRowidAlias = 1u << 1;
  static constexpr uint32_t kNotNull = 1u << 2;
  static constexpr uint32_t kUnique = 1u << 3;
  static constexpr uint32_t kHidden = 1u << 4;
  static constexpr int kTypeShift = 5;
  static constexpr int kCollationShift = 8;
  static constexpr int kAffinityShift = 20;
  static constexpr int kArrayShift = 23;
  static constexpr uint32_t kMaxArrayDimensions = 7;

  std::optional<std::string> name;  // as written, without quotes
  TypeParams ty_params;
  std::optional<ExprBox> default_;
  GeneratedType generated_type;
  uint32_t raw = 0;

  Column();
  ~Column();
  Column(const Column&);
  Column(Column&&) noexcept;
  Column& operator=(const Column&);
  Column& operator=(Column&&) noexcept;

  struct Flags {
    bool primary_key = false;
    bool rowid_alias = false;
    bool notnull = false;
    bool explicit_notnull = false;
    bool unique = false;
    bool hidden = false;
  };
  static Column new_(std::optional<std::string> name, std::string ty_str, std::optional<ExprBox> default_,
                     std::optional<ExprBox> generated, Type type, std::optional<CollationSeq> collation, Flags flags,
                     std::optional<ResolveType> notnull_conflict_clause);
  // A column from its definition alone (virtual-table columns, ADD COLUMN).
  static Result<Column> try_from(const quarn_parser::ast::ColumnDefinition& def);

  bool primary_key() const { return raw & kPrimaryKey; }
  bool is_rowid_alias() const { return raw & kRowidAlias; }
  bool notnull() const { return raw & kNotNull; }
  bool unique() const { return raw & kUnique; }
  bool hidden() const { return raw & kHidden; }
  void set_primary_key(bool on) { set_bit(kPrimaryKey, on); }
  void set_rowid_alias(bool on) { set_bit(kRowidAlias, on); }
  void set_notnull(bool on) { set_bit(kNotNull, on); }
  void set_unique(bool on) { set_bit(kUnique, on); }
  void set_hidden(bool on) { set_bit(kHidden, on); }

  Type type() const { return static_cast<Type>((raw >> kTypeShift) & 7); }
  void set_type(Type t) { raw = (raw & ~(7u << kTypeShift)) | (static_cast<uint32_t>(t) << kTypeShift); }
  // 0 none, 1 BINARY, 2 NOCASE, 3 RTRIM, 4 + n locale collation n.
  uint32_t collation_code() const { return (raw >> kCollationShift) & 0xFFF; }
  void set_collation(std::optional<CollationSeq> c);
  // 0: from the declared type; 1 INTEGER, 2 TEXT, 3 BLOB, 4 REAL, 5-7 NUMERIC.
  uint32_t affinity_code() const { return (raw >> kAffinityShift) & 7; }
  void set_affinity_code(uint32_t code) { raw = (raw & ~(7u << kAffinityShift)) | ((code & 7) << kAffinityShift); }
  uint32_t array_dimensions() const { return (raw >> kArrayShift) & 7; }
  void set_array_dimensions(uint32_t d) { raw = (raw & ~(7u << kArrayShift)) | ((d & 7) << kArrayShift); }
  // NOT NULL was written (not implied by a key or a domain).
  bool explicit_notnull() const { return more_ & kExplicitNotNull; }
  void set_explicit_notnull(bool on) { more_ = on ? (more_ | kExplicitNotNull) : (more_ & ~kExplicitNotNull); }
  // The ON CONFLICT clause of the column's NOT NULL (or NULL) constraint.
  std::optional<ResolveType> notnull_conflict_clause() const {
    const uint32_t code = (more_ >> kConflictShift) & 7;
    if (code == 0) return std::nullopt;
    return static_cast<ResolveType>(code - 1);
  }
  void set_notnull_conflict_clause(std::optional<ResolveType> r) {
    const uint32_t code = r ? static_cast<uint32_t>(*r) + 1 : 0;
    more_ = static_cast<uint16_t>((more_ & ~(7u << kConflictShift)) | (code << kConflictShift));
  }

  // The declared type's words as written, without parameters. The affinity
  // they give is worked out when they are set: a statement asks for the
  // affinity of every column it touches, often several times over.
  const std::string& ty_str() const { return ty_.str(); }
  void set_ty_str(std::string ty);

  bool is_generated() const { return generated_type.is_virtual(); }
  Affinity affinity() const {
    switch (affinity_code()) {
      case 0: return static_cast<Affinity>((more_ >> kDeclaredAffinityShift) & 7);
      case 1: return Affinity::Integer;
      case 2: return Affinity::Text;
      case 3: return Affinity::Blob;
      case 4: return Affinity::Real;
      default: return Affinity::Numeric;
    }
  }
  // In a STRICT table a column declared ANY has BLOB affinity.
  Affinity affinity_with_strict(bool is_strict) const {
    return is_strict && (more_ & kDeclaredAny) ? Affinity::Blob : affinity();
  }
  // The declared collation; Binary when none is declared.
  CollationSeq collation() const;
  // The declared collation, nothing when none is declared.
  std::optional<CollationSeq> declared_collation() const;

  bool operator==(const Column&) const;
  std::string debug() const;

 private:
  void set_bit(uint32_t bit, bool on) { raw = on ? (raw | bit) : (raw & ~bit); }

  // The second flag word: bit 0 NOT NULL written, bit 1 the declared type is
  // the word ANY in any case, 2-4 the affinity the declared type gives (BLOB
  // for none), 5-7 the NOT NULL conflict clause (0 none, else the clause + 1).
  static constexpr uint16_t kExplicitNotNull = 1u << 0;
  static constexpr uint16_t kDeclaredAny = 1u << 1;
  static constexpr int kDeclaredAffinityShift = 2;
  static constexpr int kConflictShift = 5;
  uint16_t more_ = static_cast<uint16_t>(static_cast<uint32_t>(Affinity::Blob) << kDeclaredAffinityShift);
  DeclaredTypeText ty_;
};

// A column collation from a COLLATE name: new_'s errors, custom collations
// refused, since a schema must read the same on every connection, and
// locale ids refused past what a column's flag word holds (4092 locales).
Result<CollationSeq> schema_collation(std::string_view name);

}  // namespace quarn_core::schema
