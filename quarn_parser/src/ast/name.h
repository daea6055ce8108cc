#pragma once
// Identifiers, schema-qualified object references and planner table ids.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_parser/src/ast/node_fields.h"

namespace quarn_parser::ast {

// One identifier: its text without quotes or brackets plus the quote
// character it was written with (absent for bare and bracketed names).
struct Name {
  std::optional<char> quote;
  std::string value;
  QAST_RECORD(Name, quote, value)

  Name() = default;
  Name(std::optional<char> q, std::string v) : quote(q), value(std::move(v)) {}

  // From the text of an identifier token exactly as written.
  static Name from_bytes(std::string_view token);
  // The same into this name, reusing its room: a plain word is copied in
  // place, without a new name moved over this one.
  void assign_bytes(std::string_view token);
  // The same rules for text from elsewhere (catalog column names, ...).
  static Name from_string(std::string_view text) { return from_bytes(text); }
  // A bare name holding text exactly as given (no quote processing).
  static Name bare(std::string text) { return Name(std::nullopt, std::move(text)); }

  // The name as an SQL identifier, quoted only when it must be.
  std::string as_ident() const;
  // The name as an SQL string literal in apostrophes.
  std::string as_literal() const;

  // Names compare by text only; the quote character takes no part.
  friend bool operator==(const Name& a, const Name& b) { return a.value == b.value; }
};

// True when the word would not be read back as a plain identifier: it is a
// keyword of the dialect (ASCII case ignored), TYPE excepted.
bool is_keyword(std::string_view word);

// [schema.]name [AS alias]
struct QualifiedName {
  std::optional<Name> db_name;
  Name name;
  std::optional<Name> alias;
  QAST_RECORD(QualifiedName, db_name, name, alias)

  static QualifiedName single(Name n) { return QualifiedName{std::nullopt, std::move(n), std::nullopt}; }
  static QualifiedName fullname(Name db, Name n) { return QualifiedName{std::move(db), std::move(n), std::nullopt}; }

  // The alias's text when present, else the name's text; never quoted.
  std::string identifier() const { return alias ? alias->value : name.value; }

  bool operator==(const QualifiedName&) const = default;
};

// One table reference within one planned query.
struct TableInternalId {
  size_t id = 0;
  TableInternalId() = default;
  explicit TableInternalId(size_t v) : id(v) {}
  bool operator==(const TableInternalId&) const = default;
  auto operator<=>(const TableInternalId&) const = default;
  // "t" followed by the number.
  std::string to_string() const { return "t" + std::to_string(id); }
};

}  // namespace quarn_parser::ast

template <>
struct std::hash<quarn_parser::ast::TableInternalId> {
  size_t operator()(const quarn_parser::ast::TableInternalId& t) const noexcept {
    return std::hash<size_t>()(t.id);
  }
};
