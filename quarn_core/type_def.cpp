/*
 * Builds TypeDef values from parsed CREATE TYPE bodies and from the parts of a CREATE DOMAIN, and
 * answers name lookups on them. A definition holds one of three kinds, Custom, Struct or Union,
 * and the lookups test that kind first, so a question put to the wrong kind yields an empty or
 * default answer instead of an error. Domains are stored as Custom with extra flags and
 * constraints, which lets the same methods serve both. The two tables are plain data that nothing
 * here parses or registers.
 */
#include "quarn_core/type_def.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;

// The parameter named value stands for the input, and the others, such as maxlen, are what
// user_params counts. The time and timestamp texts trim in two steps: 12:30:00.000 loses its
// trailing zeros down to the point, then the point itself, giving 12:30:00. One trim of both
// characters would go on into the seconds.
const char* const kBuiltinTypeSql[13] = {
    "CREATE TYPE uuid(value text) BASE blob ENCODE uuid_blob(value) DECODE uuid_str(value) DEFAULT uuid4_str() "
    "OPERATOR '<'",
    "CREATE TYPE boolean(value any) BASE integer ENCODE boolean_to_int(value) DECODE CASE WHEN value THEN 1 ELSE 0 "
    "END OPERATOR '<'",
    "CREATE TYPE json(value text) BASE text ENCODE json(value) DECODE value",
    "CREATE TYPE jsonb(value text) BASE blob ENCODE jsonb(value) DECODE json(value)",
    "CREATE TYPE varchar(value text, maxlen integer) BASE text ENCODE CASE WHEN length(value) <= maxlen THEN value "
    "ELSE RAISE(ABORT, 'value too long for varchar') END DECODE value OPERATOR '<'",
    "CREATE TYPE date(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN date(value) IS NULL THEN "
    "RAISE(ABORT, 'invalid date value') ELSE date(value) END DECODE value OPERATOR '<'",
    "CREATE TYPE time(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN time(value) IS NULL THEN "
    "RAISE(ABORT, 'invalid time value') ELSE rtrim(rtrim(strftime('%H:%M:%f', value), '0'), '.') END DECODE value "
    "OPERATOR '<'",
    "CREATE TYPE timestamp(value text) BASE text ENCODE CASE WHEN value IS NULL THEN NULL WHEN datetime(value) IS "
    "NULL THEN RAISE(ABORT, 'invalid timestamp value') ELSE rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', value), '0'), "
    "'.') END DECODE value OPERATOR '<'",
    "CREATE TYPE smallint(value integer) BASE integer ENCODE CASE WHEN value BETWEEN -32768 AND 32767 THEN value "
    "ELSE RAISE(ABORT, 'integer out of range for smallint') END DECODE value OPERATOR '<'",
    "CREATE TYPE bigint(value integer) BASE integer",
    "CREATE TYPE inet(value text) BASE text ENCODE validate_ipaddr(value) DECODE value",
    "CREATE TYPE bytea(value blob) BASE blob OPERATOR '<'",
    "CREATE TYPE numeric(value any, precision integer, scale integer) BASE blob ENCODE numeric_encode(value, "
    "precision, scale) DECODE numeric_decode(value) OPERATOR '+' numeric_add OPERATOR '-' numeric_sub OPERATOR '*' "
    "numeric_mul OPERATOR '/' numeric_div OPERATOR '<' numeric_lt OPERATOR '=' numeric_eq",
};

const std::pair<const char*, const char*> kBuiltinTypeAliases[3] = {
    {"bool", "boolean"}, {"int2", "smallint"}, {"int8", "bigint"}};

// Plain ASCII names skip ICU, since for them adding 32 to A-Z is the whole of Unicode lower case.
std::string type_key(std::string_view name) {
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// The header only forward-declares the syntax tree types held in a TypeDef, so the special members
// are defined here, where those types are complete. The declared moves leave copy assignment
// deleted: a TypeDef can be copied into a new object but not over an existing one.
TypeDef::TypeDef() = default;
TypeDef::~TypeDef() = default;
TypeDef::TypeDef(const TypeDef&) = default;
TypeDef::TypeDef(TypeDef&&) noexcept = default;
TypeDef& TypeDef::operator=(TypeDef&&) noexcept = default;

namespace {

// Fills the three members that StructFieldDef and UnionVariantDef share. A union variant leaves
// here with tag 0 and gets its position from the caller.
template <class Def>
Def field_def(const ast::TypeField& f) {
  Def d;
  d.name = ast::to_sql(f.name);
  d.type_name = f.field_type.name;
  d.affinity = quarn_core::affinity(d.type_name);
  return d;
}

}  // namespace

Result<TypeDef> TypeDef::from_create_type(std::string name, const ast::CreateTypeBody& body, bool is_builtin,
                                          std::string sql) {
  TypeDef t;
  t.name = std::move(name);
  t.sql = std::move(sql);
  t.is_builtin = is_builtin;
  if (const auto* c = std::get_if<ast::CreateTypeBody::CustomType>(&body.v)) {
    Custom k;
    k.params = c->params;
    k.base = c->base;
    k.operators = c->operators;
    k.encode = c->encode;
    k.decode = c->decode;
    k.default_ = c->default_;
    t.kind = std::move(k);
  } else if (const auto* s = std::get_if<ast::CreateTypeBody::Struct>(&body.v)) {
    Struct k;
    for (const auto& f : s->fields) k.fields.push_back(field_def<StructFieldDef>(f));
    t.kind = std::move(k);
  } else {
    const auto& u = std::get<ast::CreateTypeBody::Union>(body.v);
    // Tags are uint8_t, so 256 variants use 0 to 255 exactly; a 257th would wrap to 0 and share
    // the first variant's tag.
    if (u.fields.size() > 256) {
      return Err(TolveError::parse("UNION type cannot have more than 256 variants (got " +
                                   std::to_string(u.fields.size()) + ")"));
    }
    Union k;
    auto names = std::make_shared<std::vector<std::string>>();
    for (size_t i = 0; i < u.fields.size(); ++i) {
      UnionVariantDef v = field_def<UnionVariantDef>(u.fields[i]);
      v.tag = static_cast<uint8_t>(i);
      // The name is copied before v is moved away in the next step.
      names->push_back(v.name);
      k.variants.push_back(std::move(v));
    }
    k.variant_names = std::move(names);
    t.kind = std::move(k);
  }
  return t;
}

// A domain has no parameters, ENCODE or DECODE, so base_name and value_input_type both give its
// base and user_params gives 0.
TypeDef TypeDef::from_domain(std::string name, std::string base, bool not_null,
                             const std::vector<ast::DomainConstraint>& constraints,
                             const std::optional<ExprBox>& default_, std::string sql) {
  TypeDef t;
  t.name = std::move(name);
  t.sql = std::move(sql);
  t.domain_constraints = constraints;
  Custom k;
  k.base = std::move(base);
  k.default_ = default_;
  t.kind = std::move(k);
  t.domain_not_null = not_null;
  t.is_domain = true;
  return t;
}

// For a custom type the view points into this TypeDef and must not outlive it.
std::string_view TypeDef::base_name() const {
  if (const auto* c = as_custom()) return c->base;
  return "blob";
}

// The built-in uuid gives text here, though it is stored as blob.
std::string TypeDef::value_input_type() const {
  const auto* c = as_custom();
  if (!c) return "blob";
  for (const auto& p : c->params) {
    if (quarn_common::eq_ignore_ascii_case(p.name, "value")) {
      if (p.ty) return *p.ty;
      break;
    }
  }
  return c->base;
}

size_t TypeDef::user_params() const {
  const auto* c = as_custom();
  if (!c) return 0;
  size_t n = 0;
  for (const auto& p : c->params) n += quarn_common::eq_ignore_ascii_case(p.name, "value") ? 0 : 1;
  return n;
}

// Returns the position and a pointer into this TypeDef, valid while the object lives unchanged.
// The first match wins.
std::optional<std::pair<size_t, const StructFieldDef*>> TypeDef::find_struct_field(std::string_view name) const {
  const auto* s = std::get_if<Struct>(&kind);
  if (!s) return std::nullopt;
  for (size_t i = 0; i < s->fields.size(); ++i) {
    if (quarn_common::eq_ignore_ascii_case(s->fields[i].name, name)) return std::pair{i, &s->fields[i]};
  }
  return std::nullopt;
}

std::optional<std::pair<uint8_t, const UnionVariantDef*>> TypeDef::find_union_variant(std::string_view name) const {
  const auto* u = std::get_if<Union>(&kind);
  if (!u) return std::nullopt;
  for (const auto& v : u->variants) {
    if (quarn_common::eq_ignore_ascii_case(v.name, name)) return std::pair{v.tag, &v};
  }
  return std::nullopt;
}

// Tag 0 is a real variant, so test whether the optional holds a value, not the number.
std::optional<uint8_t> TypeDef::resolve_union_tag_index(std::string_view name) const {
  auto v = find_union_variant(name);
  if (!v) return std::nullopt;
  return v->first;
}

}  // namespace quarn_core::schema
