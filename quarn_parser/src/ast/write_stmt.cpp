// SQL text of statements and schema definitions, and the writer's entry points.
#include <cctype>
#include <string>

#include "quarn_parser/src/ast/sql_writer_impl.h"

namespace quarn_parser::ast {

namespace {

// The two words of a stored WITHOUT ROWID text, when it has that shape.
std::optional<std::string_view> second_word(std::string_view text) {
  // This is the same five-character set that SQLite's tokenizer takes as white space. std::isspace
  // would also accept a vertical tab and would depend on the locale.
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  // The three scans mark the end of the first word (i), the start of the second (j) and its end
  // (k). For "WITHOUT rowid" they stop at 7, 8 and 13; 13 is the size, so the result is "rowid".
  size_t i = 0;
  while (i < text.size() && !is_ws(text[i])) ++i;
  // Text that is empty or starts with white space gives i == 0, and a single word runs to the end.
  // Neither has a second word to return.
  if (i == 0 || i == text.size()) return std::nullopt;
  size_t j = i;
  while (j < text.size() && is_ws(text[j])) ++j;
  size_t k = j;
  while (k < text.size() && !is_ws(text[k])) ++k;
  // The second word must exist and must also end the text. "WITHOUT " fails the first test; a
  // trailing blank or a third word fails the other, since k then stops short of the size.
  if (j == text.size() || k != text.size()) return std::nullopt;
  // The result is a view into the caller's text, not a copy, so that text has to outlive it.
  return text.substr(j);
}

// What the column DEFAULT reader takes as a value without parentheses: a
// literal, a sign over a literal, a name, or one parenthesised expression.
bool is_default_value_form(const Expr& e) {
  // A keyword literal is held back here and in the signed case below, so column_constraint puts it
  // in parentheses.
  if (const auto* lit = e.as<Literal>()) return !std::holds_alternative<Literal::Keyword>(lit->v);
  if (e.is<Expr::Id>()) return true;
  // A parenthesised list of two or more expressions is not a single value, so it gets a further
  // pair of parentheses around it.
  if (const auto* p = e.as<Expr::Parenthesized>()) return p->exprs.size() == 1;
  if (const auto* u = e.as<Expr::Unary>()) {
    if (u->op != UnaryOperator::Positive && u->op != UnaryOperator::Negative) return false;
    // The sign must sit directly on a literal: -5 passes, while -(-5) or -a yields a null lit and
    // is refused. A missing operand is also refused rather than dereferenced.
    const auto* lit = u->expr ? u->expr->as<Literal>() : nullptr;
    return lit != nullptr && !std::holds_alternative<Literal::Keyword>(lit->v);
  }
  return false;
}

// First word of a foreign key action. It forms a pair with ref_act_second, and foreign_key_clause
// writes the two one after the other: SetNull gives SET then NULL, Cascade gives CASCADE alone.
std::string_view ref_act_first(RefAct a) {
  switch (a) {
    case RefAct::SetNull:
    case RefAct::SetDefault: return "SET";
    case RefAct::Cascade: return "CASCADE";
    case RefAct::Restrict: return "RESTRICT";
    case RefAct::NoAction: return "NO";
  }
  return "NO";
}

// Second word of the action, or an empty view when the action is one word. A new two-word action
// needs its own case here, because the default branch would silently leave just its first word in
// the SQL.
std::string_view ref_act_second(RefAct a) {
  switch (a) {
    case RefAct::SetNull: return "NULL";
    case RefAct::SetDefault: return "DEFAULT";
    case RefAct::NoAction: return "ACTION";
    default: return {};
  }
}

}  // namespace

// Writes one assignment of an UPDATE or upsert. A lone column goes bare, as in a = 1; any other
// count takes the parenthesised form, as in (a, b) = (1, 2), where the right side supplies the
// whole row.
SqlWriter::R SqlWriter::set(const Set& st) {
  if (st.col_names.size() == 1) {
    QW(name(st.col_names[0]));
  } else {
    QW(paren_names(st.col_names));
  }
  QW(kw("="));
  return expr(st.expr);
}

// Writes the linked chain of ON CONFLICT clauses in a loop, not by recursion, keeping the stored
// order. That order matters, since SQLite tries the clauses from first to last.
SqlWriter::R SqlWriter::upsert(const Upsert& first) {
  // next has two levels that can be empty, the optional and the pointer inside it. Both are tested
  // before get(), and either one being empty ends the chain.
  for (const Upsert* u = &first; u != nullptr; u = (u->next && *u->next) ? u->next->get() : nullptr) {
    QW(kw("ON"));
    QW(kw("CONFLICT"));
    // The conflict target is optional; without it the clause reads ON CONFLICT DO ... and applies
    // to any uniqueness conflict. The WHERE written here belongs to the target and must come
    // before DO. It is separate from the WHERE that follows the SET list and filters the update.
    if (u->index) {
      QW(p(TokenKind::LP));
      QW(sorted_columns(u->index->targets));
      QW(p(TokenKind::RP));
      QW(clause("WHERE", u->index->where_clause));
    }
    QW(kw("DO"));
    if (const auto* s = std::get_if<UpsertDo::Set>(&u->do_clause.v)) {
      QW(kw("UPDATE"));
      QW(kw("SET"));
      QW(comma(s->sets, [&](const Set& x) { return set(x); }));
      QW(clause("WHERE", s->where_clause));
    } else {
      QW(kw("NOTHING"));
    }
  }
  return {};
}

// Shared opening of INSERT in statements and in trigger bodies; the callers add INTO. An empty
// optional compares unequal to Replace, so a plain insert takes the INSERT path.
SqlWriter::R SqlWriter::insert_head(const std::optional<ResolveType>& or_conflict) {
  // SQLite treats REPLACE as a synonym for INSERT OR REPLACE, so the short form keeps the meaning.
  if (or_conflict == ResolveType::Replace) return kw("REPLACE");
  QW(kw("INSERT"));
  return or_resolve(or_conflict);
}

// Writes the bracketed field list, both parentheses included. STRUCT and UNION bodies of CREATE
// TYPE share it, as does type_fields_to_tokens.
SqlWriter::R SqlWriter::type_fields(const std::vector<TypeField>& fields) {
  QW(p(TokenKind::LP));
  QW(comma(fields, [&](const TypeField& f) -> R {
    QW(name(f.name));
    return type(f.field_type);
  }));
  return p(TokenKind::RP);
}

// Writes [NOT] DEFERRABLE and, when it is set, the INITIALLY part. An absent init_deferred stays
// absent in the text instead of being spelled out as IMMEDIATE.
SqlWriter::R SqlWriter::defer_clause(const DeferSubclause& d) {
  if (!d.deferrable) QW(kw("NOT"));
  QW(kw("DEFERRABLE"));
  if (d.init_deferred) {
    QW(kw("INITIALLY"));
    QW(kw(*d.init_deferred == InitDeferredPred::InitiallyDeferred ? "DEFERRED" : "IMMEDIATE"));
  }
  return {};
}

// Writes what follows REFERENCES; the keyword itself comes from column_constraint or
// table_constraint, and so does the deferral clause after it.
SqlWriter::R SqlWriter::foreign_key_clause(const ForeignKeyClause& fk) {
  QW(name(fk.tbl_name));
  // With no columns the parentheses are dropped too, because an empty pair would not parse. In
  // SQLite the reference then points at the parent table's primary key.
  if (!fk.columns.empty()) {
    QW(p(TokenKind::LP));
    QW(indexed_columns(fk.columns));
    QW(p(TokenKind::RP));
  }
  // The arguments are written in stored order, so a MATCH between two ON clauses keeps its place.
  for (const auto& arg : fk.args) {
    auto action = [&](std::string_view event, RefAct act) -> R {
      QW(kw("ON"));
      QW(kw(event));
      QW(kw(ref_act_first(act)));
      // One-word actions such as CASCADE have an empty second word, which must be skipped and not
      // written as a token.
      if (auto second = ref_act_second(act); !second.empty()) QW(kw(second));
      return {};
    };
    if (const auto* d = std::get_if<RefArg::OnDelete>(&arg.v)) {
      QW(action("DELETE", d->act));
    } else if (const auto* i = std::get_if<RefArg::OnInsert>(&arg.v)) {
      QW(action("INSERT", i->act));
    } else if (const auto* up = std::get_if<RefArg::OnUpdate>(&arg.v)) {
      QW(action("UPDATE", up->act));
    } else {
      QW(kw("MATCH"));
      // std::get relies on Match being the one alternative left after the three tests above. A
      // further alternative would make it throw std::bad_variant_access, so it needs a branch of
      // its own first.
      QW(name(std::get<RefArg::Match>(arg.v).name));
    }
  }
  return {};
}

// Writes a single column constraint without its CONSTRAINT name, which column_definition puts in
// front. The branch is picked at compile time from the type held in the variant.
SqlWriter::R SqlWriter::column_constraint(const ColumnConstraint& c) {
  // An absent resolution writes nothing, which leaves the constraint with the database's default
  // conflict handling.
  auto on_conflict = [&](const std::optional<ResolveType>& r) -> R {
    if (!r) return {};
    QW(kw("ON"));
    QW(kw("CONFLICT"));
    return resolve_keyword(*r);
  };
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        // x is a const reference, so the comparison uses the decayed type T; decltype(x) itself
        // would match none of the alternatives.
        if constexpr (std::is_same_v<T, ColumnConstraint::PrimaryKey>) {
          QW(kw("PRIMARY"));
          QW(kw("KEY"));
          // SQLite's grammar fixes the order here: sort direction, then ON CONFLICT, then
          // AUTOINCREMENT, as in PRIMARY KEY ASC ON CONFLICT FAIL AUTOINCREMENT.
          if (x.order) QW(kw(*x.order == SortOrder::Asc ? "ASC" : "DESC"));
          QW(on_conflict(x.conflict_clause));
          if (x.auto_increment) QW(kw("AUTOINCREMENT"));
          return {};
        } else if constexpr (std::is_same_v<T, ColumnConstraint::NotNull>) {
          // The nullable form is a bare NULL, which is kept in the text even though it restricts
          // nothing.
          if (!x.nullable) QW(kw("NOT"));
          QW(kw("NULL"));
          return on_conflict(x.conflict_clause);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Unique>) {
          QW(kw("UNIQUE"));
          return on_conflict(x.conflict_clause);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Check>) {
          QW(kw("CHECK"));
          QW(p(TokenKind::LP));
          QW(expr(x.expr));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Default>) {
          // A default of -1 is written as DEFAULT -1, while a + 1 becomes DEFAULT (a + 1). The
          // null test below has to stay ahead of is_default_value_form, whose argument is made by
          // dereferencing the pointer.
          QW(kw("DEFAULT"));
          // Trees built by the compilers may hold any expression here; the
          // reader takes only a term, so anything else goes in parentheses.
          if (!x.expr || is_default_value_form(*x.expr)) return expr(x.expr);
          QW(p(TokenKind::LP));
          QW(expr(x.expr));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::Collate>) {
          QW(kw("COLLATE"));
          return name(x.collation_name);
        } else if constexpr (std::is_same_v<T, ColumnConstraint::ForeignKey>) {
          QW(kw("REFERENCES"));
          QW(foreign_key_clause(x.clause));
          if (x.defer_clause) QW(defer_clause(*x.defer_clause));
          return {};
        } else {
          // This last branch writes generated columns in the short form AS (...), since SQLite
          // makes the GENERATED ALWAYS prefix optional. It takes each type not matched above, so a
          // new constraint type needs its own branch before it.
          QW(kw("AS"));
          QW(p(TokenKind::LP));
          QW(expr(x.expr));
          QW(p(TokenKind::RP));
          // With no stored kind the word is left out, and SQLite then reads the column as VIRTUAL.
          if (x.typ) QW(raw(*x.typ == GeneratedColumnType::Stored ? "STORED" : "VIRTUAL"));
          return {};
        }
      },
      c.v);
}

// Table-level counterpart of column_constraint. The columns are listed explicitly here, and the
// CONSTRAINT name is again left to the caller, create_table_body.
SqlWriter::R SqlWriter::table_constraint(const TableConstraint& c) {
  auto on_conflict = [&](const std::optional<ResolveType>& r) -> R {
    if (!r) return {};
    QW(kw("ON"));
    QW(kw("CONFLICT"));
    return resolve_keyword(*r);
  };
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TableConstraint::PrimaryKey>) {
          QW(kw("PRIMARY"));
          QW(kw("KEY"));
          QW(p(TokenKind::LP));
          QW(sorted_columns(x.columns));
          // In the table form AUTOINCREMENT goes inside the parentheses, after the last column,
          // whereas ON CONFLICT goes after the closing one: PRIMARY KEY (a AUTOINCREMENT) ON
          // CONFLICT FAIL.
          if (x.auto_increment) QW(kw("AUTOINCREMENT"));
          QW(p(TokenKind::RP));
          return on_conflict(x.conflict_clause);
        } else if constexpr (std::is_same_v<T, TableConstraint::Unique>) {
          QW(kw("UNIQUE"));
          QW(p(TokenKind::LP));
          QW(sorted_columns(x.columns));
          QW(p(TokenKind::RP));
          return on_conflict(x.conflict_clause);
        } else if constexpr (std::is_same_v<T, TableConstraint::Check>) {
          QW(kw("CHECK"));
          QW(p(TokenKind::LP));
          QW(expr(x.expr));
          return p(TokenKind::RP);
        } else {
          QW(kw("FOREIGN"));
          QW(kw("KEY"));
          QW(p(TokenKind::LP));
          QW(indexed_columns(x.columns));
          QW(p(TokenKind::RP));
          QW(kw("REFERENCES"));
          QW(foreign_key_clause(x.clause));
          if (x.defer_clause) QW(defer_clause(*x.defer_clause));
          return {};
        }
      },
      c.v);
}

// Writes name, optional type and constraints in stored order. CREATE TABLE and the ALTER TABLE
// forms that carry a full definition share it, so a change here affects both.
SqlWriter::R SqlWriter::column_definition(const ColumnDefinition& c) {
  QW(name(c.col_name));
  if (c.col_type) QW(type(*c.col_type));
  for (const auto& nc : c.constraints) {
    if (nc.name) {
      QW(kw("CONSTRAINT"));
      QW(name(*nc.name));
    }
    QW(column_constraint(nc.constraint));
  }
  return {};
}

// Writes the part of CREATE TABLE after the table name. It has two exclusive shapes: AS with a
// query, which returns early and has no table options, or a bracketed list followed by options.
SqlWriter::R SqlWriter::create_table_body(const CreateTableBody& b) {
  if (const auto* as = std::get_if<CreateTableBody::AsSelect>(&b.v)) {
    QW(kw("AS"));
    return select(as->select);
  }
  const auto& cc = std::get<CreateTableBody::ColumnsAndConstraints>(b.v);
  QW(p(TokenKind::LP));
  QW(comma(cc.columns, [&](const ColumnDefinition& c) { return column_definition(c); }));
  for (const auto& tc : cc.constraints) {
    // Each table constraint brings its own leading comma, because comma() separates just the
    // columns. Columns a and b with one constraint give (a, b, UNIQUE (a)). This relies on at
    // least one column having been written before.
    QW(p(TokenKind::Comma));
    if (tc.name) {
      QW(kw("CONSTRAINT"));
      QW(name(*tc.name));
    }
    QW(table_constraint(tc.constraint));
  }
  QW(p(TokenKind::RP));
  // Remembers whether a first option was written, so that STRICT gets a comma in WITHOUT ROWID,
  // STRICT but none when it stands alone.
  bool wrote_without = false;
  if (cc.options.without_rowid_text) {
    // A stored text of another shape still means WITHOUT ROWID; dropping it
    // would turn the table into a rowid table when the text is read back.
    QW(kw("WITHOUT"));
    // The word after WITHOUT keeps its stored spelling: "WITHOUT rowid" is written back with a
    // lower-case rowid. When second_word finds another shape, the fixed ROWID is used.
    auto word = second_word(*cc.options.without_rowid_text);
    QW(raw(word ? *word : std::string_view("ROWID")));
    wrote_without = true;
  }
  if (cc.options.strict_text) {
    if (wrote_without) QW(p(TokenKind::Comma));
    QW(raw(*cc.options.strict_text));
  }
  return {};
}

// Writes one statement of a trigger body without its semicolon, which the CREATE TRIGGER branch of
// stmt appends. Target tables are plain names here, as SQLite allows no schema prefix on them
// inside a trigger.
SqlWriter::R SqlWriter::trigger_cmd(const TriggerCmd& c) {
  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TriggerCmd::Update>) {
          QW(kw("UPDATE"));
          QW(or_resolve(x.or_conflict));
          QW(name(x.tbl_name));
          QW(kw("SET"));
          QW(comma(x.sets, [&](const Set& s) { return set(s); }));
          if (x.from) {
            QW(kw("FROM"));
            QW(from(*x.from));
          }
          QW(clause("WHERE", x.where_clause));
          return {};
        } else if constexpr (std::is_same_v<T, TriggerCmd::Insert>) {
          QW(insert_head(x.or_conflict));
          QW(kw("INTO"));
          QW(name(x.tbl_name));
          if (!x.col_names.empty()) {
            QW(paren_names(x.col_names));
          }
          QW(select(x.select));
          // The optional may be set while the pointer in it is null, so both are checked before
          // the double dereference. The upsert must follow the row source and come before
          // RETURNING.
          if (x.upsert && *x.upsert) QW(upsert(**x.upsert));
          if (!x.returning.empty()) {
            QW(kw("RETURNING"));
            QW(result_columns(x.returning));
          }
          return {};
        } else if constexpr (std::is_same_v<T, TriggerCmd::Delete>) {
          QW(kw("DELETE"));
          QW(kw("FROM"));
          QW(name(x.tbl_name));
          QW(clause("WHERE", x.where_clause));
          return {};
        } else {
          // The remaining alternative is a bare query, which is written like any other select.
          return select(x.select);
        }
      },
      c.v);
}

// Writes any statement, with no closing semicolon. The small lambdas hold pieces that several
// branches share; each branch then writes its clauses in the order the grammar demands, which need
// not be the order of the fields.
SqlWriter::R SqlWriter::stmt(const Stmt& st) {
  auto if_not_exists = [&](bool on) -> R {
    if (!on) return {};
    QW(kw("IF"));
    QW(kw("NOT"));
    return kw("EXISTS");
  };
  auto if_exists = [&](bool on) -> R {
    if (!on) return {};
    QW(kw("IF"));
    return kw("EXISTS");
  };
  // Writes DROP, the object word and IF EXISTS, leaving the name to the caller. The DOMAIN and
  // SEQUENCE branches write their head by hand, because their object word goes through raw.
  auto drop = [&](std::string_view what, bool if_exists_on) -> R {
    QW(kw("DROP"));
    QW(kw(what));
    return if_exists(if_exists_on);
  };
  // Common ending of DELETE and UPDATE. RETURNING comes before ORDER BY and LIMIT, which is the
  // order SQLite's grammar expects. Empty lists leave out their keywords as well.
  auto tail = [&](const std::vector<ResultColumn>& returning, const std::vector<SortedColumn>& order_by,
                  const std::optional<Limit>& lim) -> R {
    if (!returning.empty()) {
      QW(kw("RETURNING"));
      QW(result_columns(returning));
    }
    if (!order_by.empty()) {
      QW(kw("ORDER"));
      QW(kw("BY"));
      QW(sorted_columns(order_by));
    }
    if (lim) QW(limit(*lim));
    return {};
  };
  // The value goes out as one piece of text with its sign, so even the smallest int64_t is written
  // whole and not as a minus applied to a number that would not fit.
  auto number = [&](int64_t v) { return raw(std::to_string(v)); };

  return std::visit(
      [&](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, AlterTable>) {
          QW(kw("ALTER"));
          QW(kw("TABLE"));
          QW(qualified_name(x.name));
          return std::visit(
              [&](const auto& b) -> R {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, AlterTableBody::RenameTo>) {
                  QW(kw("RENAME"));
                  QW(kw("TO"));
                  return name(b.name);
                } else if constexpr (std::is_same_v<B, AlterTableBody::AddColumn>) {
                  QW(kw("ADD"));
                  QW(kw("COLUMN"));
                  return column_definition(b.def);
                } else if constexpr (std::is_same_v<B, AlterTableBody::AlterColumn>) {
                  QW(kw("ALTER"));
                  QW(kw("COLUMN"));
                  QW(name(b.old));
                  QW(kw("TO"));
                  return column_definition(b.new_);
                } else if constexpr (std::is_same_v<B, AlterTableBody::RenameColumn>) {
                  QW(kw("RENAME"));
                  QW(kw("COLUMN"));
                  QW(name(b.old));
                  QW(kw("TO"));
                  return name(b.new_);
                } else {
                  // This branch takes whatever the tests above did not match and reads just a
                  // name. A new ALTER body that also has a name member would compile and be
                  // written as DROP COLUMN, so give it a branch before this one.
                  QW(kw("DROP"));
                  QW(kw("COLUMN"));
                  return name(b.name);
                }
              },
              x.body.v);
        } else if constexpr (std::is_same_v<T, Stmt::Analyze>) {
          QW(kw("ANALYZE"));
          if (x.name) QW(qualified_name(*x.name));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Attach>) {
          QW(kw("ATTACH"));
          QW(expr(x.expr));
          QW(kw("AS"));
          QW(expr(x.db_name));
          QW(clause("KEY", x.key));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Begin>) {
          QW(kw("BEGIN"));
          if (x.typ) {
            switch (*x.typ) {
              case TransactionType::Deferred: QW(kw("DEFERRED")); break;
              case TransactionType::Immediate: QW(kw("IMMEDIATE")); break;
              case TransactionType::Exclusive: QW(kw("EXCLUSIVE")); break;
              case TransactionType::Concurrent: QW(kw("CONCURRENT")); break;
            }
          }
          // SQLite accepts a transaction name only after the word TRANSACTION, so the two are
          // written together, as in BEGIN IMMEDIATE TRANSACTION t. Without a name the optional
          // word is dropped.
          if (x.name) {
            QW(kw("TRANSACTION"));
            QW(name(*x.name));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Commit>) {
          QW(kw("COMMIT"));
          if (x.name) {
            QW(kw("TRANSACTION"));
            QW(name(*x.name));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::CreateIndex>) {
          QW(kw("CREATE"));
          if (x.unique) QW(kw("UNIQUE"));
          QW(kw("INDEX"));
          QW(if_not_exists(x.if_not_exists));
          // In SQLite the schema prefix belongs to the index name, so the index is written as a
          // qualified name and the table after ON as a plain one.
          QW(qualified_name(x.idx_name));
          QW(kw("ON"));
          QW(name(x.tbl_name));
          if (x.using_) {
            QW(kw("USING"));
            QW(name(*x.using_));
          }
          QW(p(TokenKind::LP));
          QW(sorted_columns(x.columns));
          QW(p(TokenKind::RP));
          // Index parameters are name = value pairs in parentheses. They stand after the column
          // list and before WHERE; an empty list writes neither WITH nor the parentheses.
          if (!x.with_clause.empty()) {
            QW(kw("WITH"));
            QW(p(TokenKind::LP));
            QW(comma(x.with_clause, [&](const std::pair<Name, Box<Expr>>& kv) -> R {
              QW(name(kv.first));
              QW(kw("="));
              return expr(kv.second);
            }));
            QW(p(TokenKind::RP));
          }
          QW(clause("WHERE", x.where_clause));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::CreateTable>) {
          QW(kw("CREATE"));
          if (x.temporary) QW(kw("TEMP"));
          QW(kw("TABLE"));
          QW(if_not_exists(x.if_not_exists));
          QW(qualified_name(x.tbl_name));
          return create_table_body(x.body);
        } else if constexpr (std::is_same_v<T, Stmt::CreateTrigger>) {
          QW(kw("CREATE"));
          if (x.temporary) QW(kw("TEMP"));
          QW(kw("TRIGGER"));
          QW(if_not_exists(x.if_not_exists));
          QW(qualified_name(x.trigger_name));
          if (x.time) {
            switch (*x.time) {
              case TriggerTime::Before: QW(kw("BEFORE")); break;
              case TriggerTime::After: QW(kw("AFTER")); break;
              case TriggerTime::InsteadOf: QW(kw("INSTEAD")); QW(kw("OF")); break;
            }
          }
          // The event is found by elimination: plain UPDATE is tested first, and the last branch,
          // UPDATE OF, is the one that carries a column list.
          if (std::holds_alternative<TriggerEvent::Delete>(x.event.v)) {
            QW(kw("DELETE"));
          } else if (std::holds_alternative<TriggerEvent::Insert>(x.event.v)) {
            QW(kw("INSERT"));
          } else if (std::holds_alternative<TriggerEvent::Update>(x.event.v)) {
            QW(kw("UPDATE"));
          } else {
            QW(kw("UPDATE"));
            QW(kw("OF"));
            QW(names(std::get<TriggerEvent::UpdateOf>(x.event.v).columns));
          }
          QW(kw("ON"));
          QW(qualified_name(x.tbl_name));
          if (x.for_each_row) {
            QW(kw("FOR"));
            QW(kw("EACH"));
            QW(kw("ROW"));
          }
          QW(clause("WHEN", x.when_clause));
          QW(s_.append(TokenKind::Fixed, "BEGIN", "\n"));
          // Each command is followed by a semicolon, the last one included, because the grammar
          // requires it before END: BEGIN DELETE FROM t; END.
          for (const auto& cmd : x.commands) {
            QW(trigger_cmd(cmd));
            QW(s_.append(TokenKind::Semi, {}, "\n"));
          }
          return kw("END");
        } else if constexpr (std::is_same_v<T, Stmt::CreateView> || std::is_same_v<T, Stmt::CreateMaterializedView>) {
          QW(kw("CREATE"));
          // The two kinds of view share the rest of this branch. if constexpr keeps the read of
          // temporary out of the materialized case, so that type does not need such a member.
          if constexpr (std::is_same_v<T, Stmt::CreateView>) {
            if (x.temporary) QW(kw("TEMP"));
          } else {
            QW(kw("MATERIALIZED"));
          }
          QW(kw("VIEW"));
          QW(if_not_exists(x.if_not_exists));
          QW(qualified_name(x.view_name));
          if (!x.columns.empty()) {
            QW(p(TokenKind::LP));
            QW(indexed_columns(x.columns));
            QW(p(TokenKind::RP));
          }
          QW(kw("AS"));
          return select(x.select);
        } else if constexpr (std::is_same_v<T, CreateVirtualTable>) {
          QW(kw("CREATE"));
          QW(kw("VIRTUAL"));
          QW(kw("TABLE"));
          QW(if_not_exists(x.if_not_exists));
          QW(qualified_name(x.tbl_name));
          QW(kw("USING"));
          QW(name(x.module_name));
          QW(p(TokenKind::LP));
          // Module arguments are written as their stored text. Their syntax is defined by the
          // virtual table module, not by SQL, so they are not handled as expressions. The
          // parentheses appear even when the list is empty.
          QW(comma(x.args, [&](const std::string& a) { return raw(a); }));
          return p(TokenKind::RP);
        } else if constexpr (std::is_same_v<T, Stmt::CreateType>) {
          QW(kw("CREATE"));
          QW(kw("TYPE"));
          QW(if_not_exists(x.if_not_exists));
          QW(raw(x.type_name));
          // STRUCT and UNION return from their blocks, so the code after them deals with custom
          // types alone. This st hides the statement parameter inside the block.
          if (const auto* st = std::get_if<CreateTypeBody::Struct>(&x.body.v)) {
            QW(kw("AS"));
            QW(raw("STRUCT"));
            return type_fields(st->fields);
          }
          if (const auto* un = std::get_if<CreateTypeBody::Union>(&x.body.v)) {
            QW(kw("AS"));
            QW(raw("UNION"));
            return type_fields(un->fields);
          }
          const auto& ct = std::get<CreateTypeBody::CustomType>(x.body.v);
          // The parameter list is dropped entirely when empty, and a parameter without a type is
          // written as its name alone.
          if (!ct.params.empty()) {
            QW(p(TokenKind::LP));
            QW(comma(ct.params, [&](const TypeParam& tp) -> R {
              QW(raw(tp.name));
              if (tp.ty) QW(raw(*tp.ty));
              return {};
            }));
            QW(p(TokenKind::RP));
          }
          QW(raw("BASE"));
          QW(raw(ct.base));
          // Encode, decode and default are independent, and each keyword is written only together
          // with its expression. Their order is fixed here, whatever order the source text used.
          if (ct.encode) {
            QW(raw("ENCODE"));
            QW(expr(ct.encode));
          }
          if (ct.decode) {
            QW(raw("DECODE"));
            QW(expr(ct.decode));
          }
          if (ct.default_) {
            QW(raw("DEFAULT"));
            QW(expr(ct.default_));
          }
          for (const auto& op : ct.operators) {
            QW(raw("OPERATOR"));
            QW(raw("'" + op.op + "'"));
            if (op.func_name) QW(raw(*op.func_name));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::CreateDomain>) {
          QW(kw("CREATE"));
          QW(raw("DOMAIN"));
          QW(if_not_exists(x.if_not_exists));
          QW(raw(x.domain_name));
          QW(kw("AS"));
          QW(raw(x.base_type));
          QW(clause("DEFAULT", x.default_));
          if (x.not_null) {
            QW(kw("NOT"));
            QW(kw("NULL"));
          }
          // Domain constraints are all CHECK expressions, each with an optional name in front.
          // They come after DEFAULT and NOT NULL, and need no commas between them.
          for (const auto& dc : x.constraints) {
            if (dc.name) {
              QW(kw("CONSTRAINT"));
              QW(raw(*dc.name));
            }
            QW(kw("CHECK"));
            QW(p(TokenKind::LP));
            QW(expr(dc.check));
            QW(p(TokenKind::RP));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Delete>) {
          if (x.with) QW(with(*x.with));
          QW(kw("DELETE"));
          QW(kw("FROM"));
          QW(qualified_name(x.tbl_name));
          if (x.indexed) QW(indexed(*x.indexed));
          QW(clause("WHERE", x.where_clause));
          return tail(x.returning, x.order_by, x.limit);
        } else if constexpr (std::is_same_v<T, Stmt::Detach>) {
          QW(kw("DETACH"));
          return expr(x.name);
        } else if constexpr (std::is_same_v<T, Stmt::DropIndex>) {
          QW(drop("INDEX", x.if_exists));
          return qualified_name(x.idx_name);
        } else if constexpr (std::is_same_v<T, Stmt::DropTable>) {
          QW(drop("TABLE", x.if_exists));
          return qualified_name(x.tbl_name);
        } else if constexpr (std::is_same_v<T, Stmt::DropTrigger>) {
          QW(drop("TRIGGER", x.if_exists));
          return qualified_name(x.trigger_name);
        } else if constexpr (std::is_same_v<T, Stmt::DropView>) {
          QW(drop("VIEW", x.if_exists));
          return qualified_name(x.view_name);
        } else if constexpr (std::is_same_v<T, Stmt::DropType>) {
          QW(drop("TYPE", x.if_exists));
          return raw(x.type_name);
        } else if constexpr (std::is_same_v<T, Stmt::DropDomain>) {
          QW(kw("DROP"));
          QW(raw("DOMAIN"));
          QW(if_exists(x.if_exists));
          return raw(x.domain_name);
        } else if constexpr (std::is_same_v<T, Stmt::Insert>) {
          if (x.with) QW(with(*x.with));
          QW(insert_head(x.or_conflict));
          QW(kw("INTO"));
          QW(qualified_name(x.tbl_name));
          // The column list is written for both body kinds, so it also precedes DEFAULT VALUES
          // when columns are present.
          if (!x.columns.empty()) {
            QW(paren_names(x.columns));
          }
          if (const auto* sel = std::get_if<InsertBody::Select>(&x.body.v)) {
            // The upsert belongs to the select body alone; a DEFAULT VALUES insert has none to
            // write.
            QW(select(sel->select));
            if (sel->upsert && *sel->upsert) QW(upsert(**sel->upsert));
          } else {
            QW(kw("DEFAULT"));
            QW(kw("VALUES"));
          }
          if (!x.returning.empty()) {
            QW(kw("RETURNING"));
            QW(result_columns(x.returning));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Pragma>) {
          QW(kw("PRAGMA"));
          QW(qualified_name(x.name));
          if (x.body) {
            if (x.body->kind == PragmaBody::Kind::Equals) {
              QW(kw("="));
              QW(expr(x.body->expr));
            } else {
              QW(p(TokenKind::LP));
              QW(expr(x.body->expr));
              QW(p(TokenKind::RP));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Reindex>) {
          QW(kw("REINDEX"));
          if (x.name) QW(qualified_name(*x.name));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Release>) {
          QW(kw("RELEASE"));
          return name(x.name);
        } else if constexpr (std::is_same_v<T, Stmt::Rollback>) {
          QW(kw("ROLLBACK"));
          if (x.tx_name) {
            QW(kw("TRANSACTION"));
            QW(name(*x.tx_name));
          }
          // The transaction name and the savepoint are independent. Both together give ROLLBACK
          // TRANSACTION t TO s; the savepoint alone gives ROLLBACK TO s, without the optional word
          // SAVEPOINT.
          if (x.savepoint_name) {
            QW(kw("TO"));
            QW(name(*x.savepoint_name));
          }
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Savepoint>) {
          QW(kw("SAVEPOINT"));
          return name(x.name);
        } else if constexpr (std::is_same_v<T, Select>) {
          return select(x);
        } else if constexpr (std::is_same_v<T, Update>) {
          // The clause order is WITH, UPDATE, conflict handling, table, index hint, SET, FROM and
          // WHERE, after which tail adds the rest. FROM has to follow the assignments, not the
          // table name.
          if (x.with) QW(with(*x.with));
          QW(kw("UPDATE"));
          QW(or_resolve(x.or_conflict));
          QW(qualified_name(x.tbl_name));
          if (x.indexed) QW(indexed(*x.indexed));
          QW(kw("SET"));
          QW(comma(x.sets, [&](const Set& s) { return set(s); }));
          if (x.from) {
            QW(kw("FROM"));
            QW(from(*x.from));
          }
          QW(clause("WHERE", x.where_clause));
          return tail(x.returning, x.order_by, x.limit);
        } else if constexpr (std::is_same_v<T, Stmt::Vacuum>) {
          QW(kw("VACUUM"));
          if (x.name) QW(name(*x.name));
          QW(clause("INTO", x.into));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::Optimize>) {
          QW(kw("OPTIMIZE"));
          QW(kw("INDEX"));
          if (x.idx_name) QW(qualified_name(*x.idx_name));
          return {};
        } else if constexpr (std::is_same_v<T, Stmt::CreateSequence>) {
          QW(kw("CREATE"));
          QW(raw("SEQUENCE"));
          QW(if_not_exists(x.if_not_exists));
          QW(qualified_name(x.seq_name));
          // Each numeric option appears only if it was given, so an unset one is not replaced by a
          // default. With start 5 and increment -1 the text holds START WITH 5 INCREMENT BY -1.
          if (x.start) {
            QW(raw("START"));
            QW(raw("WITH"));
            QW(number(*x.start));
          }
          if (x.increment) {
            QW(raw("INCREMENT"));
            QW(raw("BY"));
            QW(number(*x.increment));
          }
          if (x.min_value) {
            QW(raw("MINVALUE"));
            QW(number(*x.min_value));
          }
          if (x.max_value) {
            QW(raw("MAXVALUE"));
            QW(number(*x.max_value));
          }
          if (x.cycle) QW(raw("CYCLE"));
          return {};
        } else {
          // Unlike the open-ended last branches elsewhere, this one is pinned to DropSequence.
          // Adding a statement type without a branch therefore stops the build instead of writing
          // it as a DROP.
          static_assert(std::is_same_v<T, Stmt::DropSequence>);
          QW(kw("DROP"));
          QW(raw("SEQUENCE"));
          QW(if_exists(x.if_exists));
          return qualified_name(x.seq_name);
        }
      },
      st.v);
}

// ---- entry points ----

namespace {

// Runs one writer method against a fresh string and returns the text. On an error the text
// collected so far is thrown away and the error alone is returned. The context is blank, so
// callers with their own context need display_sql or to_tokens.
template <class F>
WriteResult<std::string> write_text(F&& f) {
  std::string out;
  StringSink sink(out);
  TokenStream s(sink);
  BlankContext ctx;
  SqlWriter w(s, ctx);
  if (auto r = f(w); !r) return std::unexpected(std::move(r).error());
  return out;
}

// Used where the signature has no room for an error. A failure comes out as an empty string, so
// callers cannot tell the reason or even that there was one.
std::string infallible(WriteResult<std::string> r) { return r ? std::move(*r) : std::string(); }

}  // namespace

// The to_tokens functions write into the caller's stream through a short-lived writer. On failure
// nothing is rolled back here, so the stream may already have received the first part of the SQL.
WriteResult<void> to_tokens(const Expr& e, TokenStream& s, const ToTokensContext& ctx) { return SqlWriter(s, ctx).expr(e); }
WriteResult<void> to_tokens(const Select& x, TokenStream& s, const ToTokensContext& ctx) { return SqlWriter(s, ctx).select(x); }
WriteResult<void> to_tokens(const Stmt& x, TokenStream& s, const ToTokensContext& ctx) { return SqlWriter(s, ctx).stmt(x); }
WriteResult<void> to_tokens(const CreateTableBody& x, TokenStream& s, const ToTokensContext& ctx) {
  return SqlWriter(s, ctx).create_table_body(x);
}
WriteResult<void> to_tokens(const ColumnDefinition& x, TokenStream& s, const ToTokensContext& ctx) {
  return SqlWriter(s, ctx).column_definition(x);
}
WriteResult<void> to_tokens(const TriggerCmd& x, TokenStream& s, const ToTokensContext& ctx) {
  return SqlWriter(s, ctx).trigger_cmd(x);
}
WriteResult<void> to_tokens(const Type& x, TokenStream& s, const ToTokensContext& ctx) { return SqlWriter(s, ctx).type(x); }
WriteResult<void> to_tokens(const Name& n, TokenStream& s) { return s.value(n.as_ident()); }
WriteResult<void> type_fields_to_tokens(const std::vector<TypeField>& fields, TokenStream& s,
                                        const ToTokensContext& ctx) {
  return SqlWriter(s, ctx).type_fields(fields);
}
WriteResult<void> to_tokens(const QualifiedName& n, TokenStream& s) {
  // The signature takes no context, but the writer needs one, so a blank one is made that lives
  // until the call returns.
  BlankContext ctx;
  return SqlWriter(s, ctx).qualified_name(n);
}

// The to_sql overloads for syntax trees go through write_text and pass its error on. They differ
// only in the writer method they call.
WriteResult<std::string> to_sql(const Expr& e) { return write_text([&](SqlWriter& w) { return w.expr(e); }); }
WriteResult<std::string> to_sql(const Select& x) { return write_text([&](SqlWriter& w) { return w.select(x); }); }
WriteResult<std::string> to_sql(const Stmt& x) { return write_text([&](SqlWriter& w) { return w.stmt(x); }); }
WriteResult<std::string> to_sql(const CreateTableBody& x) {
  return write_text([&](SqlWriter& w) { return w.create_table_body(x); });
}
WriteResult<std::string> to_sql(const ColumnDefinition& x) {
  return write_text([&](SqlWriter& w) { return w.column_definition(x); });
}
WriteResult<std::string> to_sql(const TriggerCmd& x) { return write_text([&](SqlWriter& w) { return w.trigger_cmd(x); }); }
WriteResult<std::string> to_sql(const Type& x) { return write_text([&](SqlWriter& w) { return w.type(x); }); }

// No writer is involved: the name supplies its own identifier text, the same text the token
// version sends to the stream.
std::string to_sql(const Name& n) { return n.as_ident(); }
std::string to_sql(const QualifiedName& n) {
  return infallible(write_text([&](SqlWriter& w) { return w.qualified_name(n); }));
}
std::string to_sql(Operator op) { return infallible(write_text([&](SqlWriter& w) { return w.binary_operator(op); })); }
std::string to_sql(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::BitwiseNot: return "~";
    case UnaryOperator::Negative: return "-";
    case UnaryOperator::Not: return "NOT";
    case UnaryOperator::Positive: return "+";
  }
  // Each enumerator returns inside the switch, so this line is reached only for a value outside
  // the enum.
  return "-";
}
std::string to_sql(CompoundOperator op) {
  switch (op) {
    case CompoundOperator::Union: return "UNION";
    // The two words form one string with a blank between them, since this overload returns plain
    // text and no token stream spaces it.
    case CompoundOperator::UnionAll: return "UNION ALL";
    case CompoundOperator::Except: return "EXCEPT";
    case CompoundOperator::Intersect: return "INTERSECT";
  }
  return "UNION";
}

// Same path as write_text, but with the caller's context in place of a blank one. It accepts
// expressions only, and on error it also drops the partial text.
WriteResult<std::string> display_sql(const Expr& e, const ToTokensContext& ctx) {
  std::string out;
  StringSink sink(out);
  TokenStream s(sink);
  if (auto r = SqlWriter(s, ctx).expr(e); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace quarn_parser::ast
