#include "quarn_core/column.h"

#include <fmt/format.h>

#include "quarn_core/generated_columns.h"
#include "quarn_core/util.h"
#include "quarn_common/ascii_case.h"
#include "quarn_parser/src/ast/ast_debug.h"
#include "quarn_common/debug_quote.h"
#include "quarn_parser/src/ast/expr.h"
#include "quarn_parser/src/ast/schema_def.h"
#include "quarn_parser/src/ast/sql_writer.h"

namespace quarn_core::schema {

namespace ast = quarn_parser::ast;

bool GeneratedType::Virtual::operator==(const Virtual& o) const {
  return *expr == *o.expr && original_sql == o.original_sql;
}

std::string GeneratedType::debug() const {
  const auto* v = as_virtual();
  if (!v) return "NotGenerated";
  return fmt::format("Virtual {{ expr: {}, original_sql: {} }}", ast::debug(*v->expr),
                     quarn_common::debug_quote(v->original_sql));
}

Column::Column() = default;
Column::~Column() = default;
Column::Column(const Column&) = default;
Column::Column(Column&&) noexcept = default;
Column& Column::operator=(const Column&) = default;
Column& Column::operator=(Column&&) noexcept = default;

bool Column::operator==(const Column& o) const {
  auto opt_eq = [](const std::optional<ExprBox>& a, const std::optional<ExprBox>& b) {
    return a.has_value() == b.has_value() && (!a || **a == **b);
  };
  if (ty_params.size() != o.ty_params.size()) return false;
  for (size_t i = 0; i < ty_params.size(); ++i) {
    if (!(*ty_params[i] == *o.ty_params[i])) return false;
  }
  return name == o.name && ty_str_ == o.ty_str_ && opt_eq(default_, o.default_) &&
         generated_type == o.generated_type && raw == o.raw && explicit_notnull == o.explicit_notnull &&
         notnull_conflict_clause == o.notnull_conflict_clause;
}

void Column::set_collation(std::optional<CollationSeq> c) {
  uint32_t code = 0;
  if (c) {
    switch (c->kind) {
      case CollationSeq::Kind::Binary: code = 1; break;
      case CollationSeq::Kind::NoCase: code = 2; break;
      case CollationSeq::Kind::Rtrim: code = 3; break;
      case CollationSeq::Kind::Locale: code = 4 + c->id; break;
      case CollationSeq::Kind::Unset:
      case CollationSeq::Kind::Custom: code = 0; break;
    }
  }
  raw = (raw & ~(0xFFFu << kCollationShift)) | ((code & 0xFFF) << kCollationShift);
}

std::optional<CollationSeq> Column::declared_collation() const {
  switch (uint32_t code = collation_code()) {
    case 0: return std::nullopt;
    case 1: return CollationSeq::binary();
    case 2: return CollationSeq::nocase();
    case 3: return CollationSeq::rtrim();
    default: return CollationSeq::locale(code - 4);
  }
}

CollationSeq Column::collation() const { return declared_collation().value_or(CollationSeq::binary()); }

void Column::set_ty_str(std::string ty) {
  ty_str_ = std::move(ty);
  declared_affinity_ = quarn_core::affinity(ty_str_);
  declared_any_ = quarn_common::eq_ignore_ascii_case(ty_str_, "ANY");
}

Column Column::new_(std::optional<std::string> name, std::string ty_str, std::optional<ExprBox> default_,
                    std::optional<ExprBox> generated, Type type, std::optional<CollationSeq> collation, Flags flags,
                    std::optional<ResolveType> notnull_conflict_clause) {
  Column c;
  c.name = std::move(name);
  c.set_ty_str(std::move(ty_str));
  c.default_ = std::move(default_);
  if (generated) {
    // The writer fails only on nodes that a parsed expression never holds.
    std::string sql = ast::to_sql(**generated).value_or(std::string());
    c.generated_type.v = GeneratedType::Virtual{std::move(*generated), std::move(sql)};
  }
  c.set_primary_key(flags.primary_key);
  c.set_rowid_alias(flags.rowid_alias);
  c.set_notnull(flags.notnull);
  c.set_unique(flags.unique);
  c.set_hidden(flags.hidden);
  c.set_type(type);
  c.set_collation(collation);
  c.explicit_notnull = flags.explicit_notnull;
  c.notnull_conflict_clause = notnull_conflict_clause;
  return c;
}

Result<CollationSeq> schema_collation(std::string_view name) {
  CollationSeq c = QTRY(CollationSeq::new_(name));
  if (c.kind == CollationSeq::Kind::Custom) {
    return Err(TolveError::parse("custom collations are not supported in schema definitions"));
  }
  // A column keeps its collation in 12 bits of its flag word: locale ids
  // past what fits would wrap to another locale's.
  if (c.kind == CollationSeq::Kind::Locale && c.id + 4 > 0xFFF) {
    return Err(TolveError::parse(fmt::format(
        "collation {} cannot be declared on a column: more than {} locale collations are in use", name, 0xFFF - 3)));
  }
  return c;
}

Result<Column> Column::try_from(const ast::ColumnDefinition& def) {
  using CC = ast::ColumnConstraint;
  Flags flags;
  std::optional<ResolveType> notnull_conflict;
  std::optional<ExprBox> default_expr;
  std::optional<ExprBox> generated;
  std::optional<CollationSeq> collation;
  for (const auto& nc : def.constraints) {
    const auto& c = nc.constraint.v;
    if (std::holds_alternative<CC::PrimaryKey>(c)) {
      flags.primary_key = true;
    } else if (const auto* nn = std::get_if<CC::NotNull>(&c)) {
      flags.notnull = !nn->nullable;
      notnull_conflict = nn->conflict_clause;
    } else if (std::holds_alternative<CC::Unique>(c)) {
      flags.unique = true;
    } else if (const auto* d = std::get_if<CC::Default>(&c)) {
      auto lit = translate_ident_to_string_literal(*d->expr);
      default_expr = lit ? std::move(*lit) : d->expr;
    } else if (const auto* co = std::get_if<CC::Collate>(&c)) {
      collation = QTRY(schema_collation(co->collation_name.value));
    } else if (const auto* g = std::get_if<CC::Generated>(&c)) {
      generated = g->expr;
    }
  }
  std::string ty_str;
  std::vector<ExprBox> params;
  Type type = Type::Null;
  uint32_t dims = 0;
  if (def.col_type) {
    ty_str = def.col_type->name;
    type = util::type_from_name(ty_str).type;
    if (def.col_type->size) {
      if (const auto* m = std::get_if<ast::TypeSize::MaxSize>(&def.col_type->size->v)) {
        params.push_back(m->size);
      } else {
        const auto& p = std::get<ast::TypeSize::Pair>(def.col_type->size->v);
        params.push_back(p.first);
        params.push_back(p.second);
      }
    }
    dims = def.col_type->array_dimensions;
  }
  if (dims > kMaxArrayDimensions) return Err(TolveError::parse("array dimensions must be <= 7"));
  flags.hidden = ty_str.find("HIDDEN") != std::string::npos;
  flags.rowid_alias = flags.primary_key && type == Type::Integer;
  flags.explicit_notnull = flags.notnull;
  Column col = new_(def.col_name.value, std::move(ty_str), std::move(default_expr), std::move(generated), type,
                    collation, flags, notnull_conflict);
  col.ty_params = std::move(params);
  col.set_array_dimensions(dims);
  return col;
}

std::string Column::debug() const {
  std::string params = "[";
  for (size_t i = 0; i < ty_params.size(); ++i) params += (i ? ", " : "") + ast::debug(*ty_params[i]);
  params += "]";
  return fmt::format(
      "Column {{ name: {}, ty_str: {}, ty_params: {}, default: {}, generated_type: {}, raw: {}, "
      "explicit_notnull: {}, notnull_conflict_clause: {} }}",
      name ? "Some(" + quarn_common::debug_quote(*name) + ")" : "None", quarn_common::debug_quote(ty_str_), params,
      default_ ? "Some(" + ast::debug(**default_) + ")" : "None", generated_type.debug(), raw, explicit_notnull,
      notnull_conflict_clause ? std::string("Some(") + quarn_common::resolve_type_name(*notnull_conflict_clause) + ")"
                              : "None");
}

}  // namespace quarn_core::schema
