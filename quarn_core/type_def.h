#pragma once
// Custom types and domains: CREATE TYPE (a base type with parameters,
// ENCODE/DECODE, operators and a default, or a STRUCT or UNION of fields) and
// CREATE DOMAIN (a base type with a default, NOT NULL and CHECKs). Immutable
// once built and shared by the catalog's type map, which is keyed by the
// Unicode lower case of the name.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_core/affinity.h"
#include "quarn_core/result.h"
#include "quarn_parser/src/ast/box.h"

namespace quarn_parser::ast {
struct Expr;
struct TypeParam;
struct TypeOperator;
struct DomainConstraint;
struct CreateTypeBody;
}  // namespace quarn_parser::ast

namespace quarn_core::schema {

struct StructFieldDef {
  std::string name;       // the field name as the SQL writer renders it
  std::string type_name;  // the declared type's name (no size, no array marks)
  Affinity affinity = Affinity::Blob;
  bool operator==(const StructFieldDef&) const = default;
};

struct UnionVariantDef {
  std::string name;
  std::string type_name;
  Affinity affinity = Affinity::Blob;
  uint8_t tag = 0;  // the position in declaration order
  bool operator==(const UnionVariantDef&) const = default;
};

struct TypeDef {
  using ExprBox = quarn_parser::ast::Box<quarn_parser::ast::Expr>;
  struct Custom {
    std::vector<quarn_parser::ast::TypeParam> params;
    std::string base;
    std::vector<quarn_parser::ast::TypeOperator> operators;
    std::optional<ExprBox> encode;
    std::optional<ExprBox> decode;
    std::optional<ExprBox> default_;
  };
  struct Struct {
    std::vector<StructFieldDef> fields;
  };
  struct Union {
    std::vector<UnionVariantDef> variants;
    std::shared_ptr<const std::vector<std::string>> variant_names;
  };

  std::string name;
  std::string sql;
  std::vector<quarn_parser::ast::DomainConstraint> domain_constraints;
  std::variant<Custom, Struct, Union> kind;
  bool is_builtin = false;
  bool domain_not_null = false;
  bool is_domain = false;

  TypeDef();
  ~TypeDef();
  TypeDef(const TypeDef&);
  TypeDef(TypeDef&&) noexcept;
  TypeDef& operator=(TypeDef&&) noexcept;

  static Result<TypeDef> from_create_type(std::string name, const quarn_parser::ast::CreateTypeBody& body,
                                          bool is_builtin, std::string sql);
  static TypeDef from_domain(std::string name, std::string base, bool not_null,
                             const std::vector<quarn_parser::ast::DomainConstraint>& constraints,
                             const std::optional<ExprBox>& default_, std::string sql);

  const Custom* as_custom() const { return std::get_if<Custom>(&kind); }
  // The type name a STRUCT, UNION or custom type stores its values as.
  std::string_view base_name() const;
  // The type input values are checked against: the declared type of the
  // parameter named value, else the base; "blob" for STRUCT and UNION.
  std::string value_input_type() const;
  // Parameters other than the one named value.
  size_t user_params() const;
  std::optional<std::pair<size_t, const StructFieldDef*>> find_struct_field(std::string_view name) const;
  std::optional<std::pair<uint8_t, const UnionVariantDef*>> find_union_variant(std::string_view name) const;
  std::optional<uint8_t> resolve_union_tag_index(std::string_view name) const;
};

// A declared type resolved through the type map: the primitive name at the
// end of the chain and the definitions passed, outermost first.
struct ResolvedType {
  std::string primitive;
  std::vector<std::shared_ptr<const TypeDef>> chain;
};

// The type map's key: full Unicode lower case.
std::string type_key(std::string_view name);

// The texts of the types every catalog defines when custom types are on, in
// order, and the aliases (alias, target).
extern const char* const kBuiltinTypeSql[13];
extern const std::pair<const char*, const char*> kBuiltinTypeAliases[3];

}  // namespace quarn_core::schema
