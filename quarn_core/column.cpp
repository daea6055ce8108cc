/*
 * Builds and compares the schema's description of a table column. Column::try_from reads a parsed
 * definition, gathers its constraints and type, and hands them to Column::new_, which packs them
 * into the column's fields and flag words. The declared type text is held by DeclaredTypeText,
 * which shares short common texts across the process and owns the others. A collation is stored as
 * a 12-bit code inside raw, so schema_collation has to vet a collation before set_collation packs
 * it.
 */
#include "quarn_core/column.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>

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

// Compares the expressions themselves, not the boxes that hold them, and the SQL text as well.
bool GeneratedType::Virtual::operator==(const Virtual& o) const {
  return *expr == *o.expr && original_sql == o.original_sql;
}

std::string GeneratedType::debug() const {
  const auto* v = as_virtual();
  if (!v) return "NotGenerated";
  return fmt::format("Virtual {{ expr: {}, original_sql: {} }}", ast::debug(*v->expr),
                     quarn_common::debug_quote(v->original_sql));
}

void TypeParams::push_back(ExprBox e) {
  // The vector is allocated with the first parameter, so a column whose type has none carries just
  // an empty box.
  if (!v_) v_ = quarn_parser::ast::Box<std::vector<ExprBox>>(std::in_place);
  v_->push_back(std::move(e));
}

TypeParams& TypeParams::operator=(std::vector<ExprBox> v) {
  // An empty list becomes an empty box, the same state as a list never filled.
  v_ = v.empty() ? quarn_parser::ast::Box<std::vector<ExprBox>>()
                 : quarn_parser::ast::Box<std::vector<ExprBox>>(std::move(v));
  return *this;
}

namespace {

// The process's declared types. Columns of catalogs that live to the end
// (the engine's own tables) point into it, so it is never freed; what a
// hostile schema could add is bounded by the count and length kept.
constexpr size_t kKeptTypes = 1024;
// Together the two limits keep the shared type texts to at most 1024 * 48 = 49,152 bytes of
// characters.
constexpr size_t kKeptTypeLength = 48;

// Columns keep raw pointers to the elements of texts. An unordered_set does not move its elements
// when it rehashes, so the pointers hold as long as nothing is erased.
struct KeptTypes {
  std::mutex mu;
  std::unordered_set<std::string> texts;
};

KeptTypes& kept_types() {
  static KeptTypes* kept = new KeptTypes;
  return *kept;
}

// Never destroyed, as the kept texts are not: a table read at exit still
// finds its empty type.
const std::string& no_type() {
  static const std::string* empty = new std::string;
  return *empty;
}

}  // namespace

// Packs a pointer and an ownership mark into p_: 0 for the empty type, a plain pointer for a
// shared text, and a pointer with the kOwned bit set for a text of its own. A thousand INTEGER
// columns can thus share one string, while a type of 49 characters gets its own copy.
DeclaredTypeText::DeclaredTypeText(std::string ty) {
  if (ty.empty()) return;
  if (ty.size() <= kKeptTypeLength) {
    KeptTypes& kept = kept_types();
    std::lock_guard g(kept.mu);
    auto it = kept.texts.find(ty);
    // ty is moved from only when it goes into the set. When the set is full and lacks the text, ty
    // is still intact for the allocation at the end.
    if (it == kept.texts.end() && kept.texts.size() < kKeptTypes) it = kept.texts.insert(std::move(ty)).first;
    if (it != kept.texts.end()) {
      p_ = reinterpret_cast<uintptr_t>(&*it);
      return;
    }
  }
  p_ = reinterpret_cast<uintptr_t>(new std::string(std::move(ty))) | kOwned;
}

DeclaredTypeText::DeclaredTypeText(const DeclaredTypeText& o) : p_(o.p_) {
  // A shared text is copied as a pointer. An owned one must be duplicated, or both objects would
  // delete the same string.
  if (p_ & kOwned) p_ = reinterpret_cast<uintptr_t>(new std::string(o.str())) | kOwned;
}

DeclaredTypeText& DeclaredTypeText::operator=(const DeclaredTypeText& o) {
  // The copy is made in a temporary and then moved in, so a failed allocation leaves this object
  // as it was.
  if (this != &o) *this = DeclaredTypeText(o);
  return *this;
}

DeclaredTypeText& DeclaredTypeText::operator=(DeclaredTypeText&& o) noexcept {
  if (this != &o) {
    drop();
    // Leaves the source with the empty type, so its destructor frees nothing.
    p_ = std::exchange(o.p_, 0);
  }
  return *this;
}

void DeclaredTypeText::drop() noexcept {
  // The mark has to be masked off to get back the address that new returned. Shared texts carry no
  // mark and are left alone.
  if (p_ & kOwned) delete reinterpret_cast<std::string*>(p_ & ~kOwned);
  p_ = 0;
}

const std::string& DeclaredTypeText::str() const {
  return p_ ? *reinterpret_cast<const std::string*>(p_ & ~kOwned) : no_type();
}

Column::Column() = default;
Column::~Column() = default;
Column::Column(const Column&) = default;
Column::Column(Column&&) noexcept = default;
Column& Column::operator=(const Column&) = default;
Column& Column::operator=(Column&&) noexcept = default;

// Type parameters and defaults are compared by their expressions, not by address. The collation
// needs no test of its own, since its code is part of raw.
bool Column::operator==(const Column& o) const {
  auto opt_eq = [](const std::optional<ExprBox>& a, const std::optional<ExprBox>& b) {
    return a.has_value() == b.has_value() && (!a || **a == **b);
  };
  if (ty_params.size() != o.ty_params.size()) return false;
  for (size_t i = 0; i < ty_params.size(); ++i) {
    if (!(*ty_params[i] == *o.ty_params[i])) return false;
  }
  return name == o.name && ty_str() == o.ty_str() && opt_eq(default_, o.default_) &&
         generated_type == o.generated_type && raw == o.raw && more_ == o.more_;
}

void Column::set_collation(std::optional<CollationSeq> c) {
  uint32_t code = 0;
  if (c) {
    switch (c->kind) {
      case CollationSeq::Kind::Binary: code = 1; break;
      case CollationSeq::Kind::NoCase: code = 2; break;
      case CollationSeq::Kind::Rtrim: code = 3; break;
      // Codes 0 to 3 are taken, so the locale with id 3 is stored as 7, and declared_collation
      // subtracts the 4 again.
      case CollationSeq::Kind::Locale: code = 4 + c->id; break;
      case CollationSeq::Kind::Unset:
      // A custom collation has no code and would read back as none declared.
      case CollationSeq::Kind::Custom: code = 0; break;
    }
  }
  // Clears the old 12 bits first, so that a second call replaces the code instead of merging with
  // it.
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

// Gives BINARY where none was declared; callers that must tell the two apart use
// declared_collation.
CollationSeq Column::collation() const { return declared_collation().value_or(CollationSeq::binary()); }

void Column::set_ty_str(std::string ty) {
  // Both properties are worked out before the text is moved into ty_ below, and cached in more_ so
  // that later reads need not parse the type again.
  const uint32_t affinity = static_cast<uint32_t>(quarn_core::affinity(ty));
  const bool any = quarn_common::eq_ignore_ascii_case(ty, "ANY");
  ty_ = DeclaredTypeText(std::move(ty));
  more_ = static_cast<uint16_t>((more_ & ~(kDeclaredAny | (7u << kDeclaredAffinityShift))) | (any ? kDeclaredAny : 0) |
                                (affinity << kDeclaredAffinityShift));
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
    // The expression is moved only now, after its SQL text has been written from it.
    c.generated_type.v = GeneratedType::Virtual{std::move(*generated), std::move(sql)};
  }
  c.set_primary_key(flags.primary_key);
  c.set_rowid_alias(flags.rowid_alias);
  c.set_notnull(flags.notnull);
  c.set_unique(flags.unique);
  c.set_hidden(flags.hidden);
  c.set_type(type);
  c.set_collation(collation);
  c.set_explicit_notnull(flags.explicit_notnull);
  c.set_notnull_conflict_clause(notnull_conflict_clause);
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
  // Constraints are taken in written order, so of two DEFAULT or COLLATE clauses the last one
  // stands. Kinds not tested here leave the column unchanged.
  for (const auto& nc : def.constraints) {
    const auto& c = nc.constraint.v;
    if (std::holds_alternative<CC::PrimaryKey>(c)) {
      flags.primary_key = true;
    } else if (const auto* nn = std::get_if<CC::NotNull>(&c)) {
      // The same node also stands for an explicit NULL, which sets nullable and so turns the flag
      // off.
      flags.notnull = !nn->nullable;
      notnull_conflict = nn->conflict_clause;
    } else if (std::holds_alternative<CC::Unique>(c)) {
      flags.unique = true;
    } else if (const auto* d = std::get_if<CC::Default>(&c)) {
      auto lit = translate_ident_to_string_literal(*d->expr);
      // Takes the literal if the translation yields one, otherwise the expression as parsed.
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
        // One size, as in VARCHAR(20), gives one parameter; a pair, as in DECIMAL(10,2), gives two
        // in order.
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
  // The search respects letter case and matches anywhere in the type name. It must run before
  // ty_str is moved into new_.
  flags.hidden = ty_str.find("HIDDEN") != std::string::npos;
  // Decided after the loop, once PRIMARY KEY has been seen wherever it stands among the
  // constraints.
  flags.rowid_alias = flags.primary_key && type == Type::Integer;
  flags.explicit_notnull = flags.notnull;
  Column col = new_(def.col_name.value, std::move(ty_str), std::move(default_expr), std::move(generated), type,
                    collation, flags, notnull_conflict);
  // new_ takes neither the parameters nor the dimensions, so they are added to the finished
  // column.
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
      name ? "Some(" + quarn_common::debug_quote(*name) + ")" : "None", quarn_common::debug_quote(ty_str()), params,
      default_ ? "Some(" + ast::debug(**default_) + ")" : "None", generated_type.debug(), raw, explicit_notnull(),
      notnull_conflict_clause() ? std::string("Some(") + quarn_common::resolve_type_name(*notnull_conflict_clause()) + ")"
                                : "None");
}

}  // namespace quarn_core::schema
