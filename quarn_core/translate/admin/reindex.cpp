/*
 * Compiles REINDEX and OPTIMIZE INDEX. Both first settle which indexes are meant, then begin a
 * write once on each database involved, and only then emit the work index by index. The REINDEX
 * search helpers return either a list or nothing, and the difference steers the search: nothing
 * means the name has no such meaning here and the next one is tried, while an empty list means the
 * name was found but has nothing to rebuild, which ends the search successfully.
 */
#include "quarn_core/translate/admin/reindex.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/btree_table.h"
#include "quarn_core/collation.h"
#include "quarn_core/connection.h"
#include "quarn_core/database.h"
#include "quarn_core/index.h"
#include "quarn_core/index_method/index_method.h"
#include "quarn_core/log.h"
#include "quarn_core/schema.h"
#include "quarn_core/table.h"
#include "quarn_core/translate/schema/index_build.h"
#include "quarn_core/translate/main_loop/loop_head.h"
#include "quarn_core/translate/resolver.h"
#include "quarn_core/util.h"
#include "quarn_core/vdbe/builder.h"

namespace quarn_core::translate {

namespace {

constexpr size_t kMain = 0, kTemp = 1;

using Targets = std::vector<ReindexTarget>;

// The databases of the connection: by ascending number for "all", temp
// before main for a name without a database.
Result<std::vector<size_t>> database_ids(const Resolver& resolver, bool unqualified_order) {
  // The two fixed databases come first and only the entries after them are sorted. With attached
  // ids 5 and 3, an unqualified name is searched in the order 1, 0, 3, 5, and "all" runs 0, 1, 3,
  // 5.
  const BitSet attached = QTRY(resolver.attached_database_ids_in_search_order());
  std::vector<size_t> ids{unqualified_order ? kTemp : kMain, unqualified_order ? kMain : kTemp};
  for (const size_t id : attached) ids.push_back(id);
  std::sort(ids.begin() + 2, ids.end());
  return ids;
}

// Null both for an unknown table and for one that is not stored as a B-tree; callers leave such
// tables out, as there are no rows to rebuild an index from.
std::shared_ptr<schema::BTreeTable> btree_of(const schema::Schema& s, std::string_view table) {
  auto t = s.get_table(table);
  if (!t) return nullptr;
  const auto* bt = t->btree();
  return bt ? *bt : nullptr;
}

Result<std::optional<Targets>> table_targets_in_db(std::string_view name, size_t db, const Resolver& resolver) {
  auto s = QTRY(resolver.schema_of(db));
  if (!s) return std::optional<Targets>();
  const std::string lookup = schema::Schema::normalize_table_lookup_name(name);
  auto kind = s->get_object_type(lookup);
  // A view is a valid name without indexes, so it gives an empty list and REINDEX on it succeeds
  // without doing anything.
  if (kind == schema::SchemaObjectType::View) return std::optional<Targets>(Targets{});
  if (kind != schema::SchemaObjectType::Table) return std::optional<Targets>();
  Targets out;
  // A table without a B-tree also ends as an empty list, not as an unknown name.
  if (auto bt = btree_of(*s, lookup)) {
    for (const auto& ix : s->get_indices(lookup)) out.push_back(ReindexTarget{db, bt, ix});
  }
  return std::optional<Targets>(std::move(out));
}

Result<std::optional<Targets>> index_target_in_db(std::string_view name, size_t db, const Resolver& resolver) {
  auto s = QTRY(resolver.schema_of(db));
  if (!s) return std::optional<Targets>();
  for (const auto& [owner, list] : s->indexes) {
    for (const auto& ix : list) {
      if (!quarn_common::eq_ignore_ascii_case(ix->name, name)) continue;
      // A matching index whose table has no B-tree is passed over and the search goes on.
      if (auto bt = btree_of(*s, ix->table_name)) return std::optional<Targets>(Targets{ReindexTarget{db, bt, ix}});
    }
  }
  return std::optional<Targets>();
}

Result<Targets> all_targets_in_db(size_t db, const Resolver& resolver) {
  Targets out;
  auto s = QTRY(resolver.schema_of(db));
  if (!s) return out;
  for (const auto& [owner, list] : s->indexes) {
    for (const auto& ix : list) {
      if (auto bt = btree_of(*s, ix->table_name)) out.push_back(ReindexTarget{db, bt, ix});
    }
  }
  return out;
}

Result<Targets> all_targets(const Resolver& resolver) {
  Targets out;
  for (size_t db : QTRY(database_ids(resolver, false))) {
    for (auto& t : QTRY(all_targets_in_db(db, resolver))) out.push_back(std::move(t));
  }
  return out;
}

// One matching key column is enough. A column with no collation, or with one left unset, sorts as
// binary, so REINDEX binary picks its index as well.
bool uses_collation(const schema::Index& ix, const CollationSeq& c) {
  for (const auto& col : ix.columns) {
    CollationSeq k = col.collation.value_or(CollationSeq::binary());
    if (k.kind == CollationSeq::Kind::Unset) k = CollationSeq::binary();
    if (k == c) return true;
  }
  return false;
}

// A collation that exists already: a built-in one or a locale some column
// uses. Naming a locale here must not register it, nor make a well-formed
// locale tag that names no object look like something to rebuild.
std::optional<CollationSeq> known_collation(std::string_view name) {
  if (quarn_common::eq_ignore_ascii_case(name, "binary")) return CollationSeq::binary();
  if (quarn_common::eq_ignore_ascii_case(name, "nocase")) return CollationSeq::nocase();
  if (quarn_common::eq_ignore_ascii_case(name, "rtrim")) return CollationSeq::rtrim();
  if (auto id = LocaleCollationRegistry::global().find(name)) return CollationSeq::locale(*id);
  return std::nullopt;
}

}  // namespace

// A name with a database can mean a table or else an index there, never a collation. A bare name
// is tried as a collation first, then as a table, then as an index, so "nocase" means the
// collation even if a table has that name.
Result<std::optional<Targets>> reindex_targets(const std::optional<ast::QualifiedName>& name,
                                               const Resolver& resolver) {
  if (!name) return std::optional<Targets>(QTRY(all_targets(resolver)));
  const std::string lower = util::normalize_ident(name->name.value);
  if (name->db_name) {
    const size_t db = QTRY(resolver.resolve_database_id(*name));
    if (auto t = QTRY(table_targets_in_db(lower, db, resolver))) return t;
    return index_target_in_db(lower, db, resolver);
  }
  // Once the name is a known collation the search ends here, even when no index uses it and the
  // list is empty.
  if (auto coll = known_collation(lower)) {
    Targets out;
    for (auto& t : QTRY(all_targets(resolver))) {
      if (uses_collation(*t.index, *coll)) out.push_back(std::move(t));
    }
    return std::optional<Targets>(std::move(out));
  }
  const auto order = QTRY(database_ids(resolver, true));
  // Tables are looked up in all databases before any index is. If temp has an index x and main a
  // table x, REINDEX x rebuilds the indexes of main's table.
  for (size_t db : order) {
    if (auto t = QTRY(table_targets_in_db(lower, db, resolver))) return t;
  }
  for (size_t db : order) {
    if (auto t = QTRY(index_target_in_db(lower, db, resolver))) return t;
  }
  return std::optional<Targets>();
}

Result<void> translate_reindex(const std::optional<ast::QualifiedName>& name, Resolver& resolver,
                               vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  if (connection && connection->uses_mvcc()) return Err(TolveError::parse("REINDEX is not supported in MVCC mode"));
  auto targets = QTRY(reindex_targets(name, resolver));
  if (!targets) return Err(TolveError::parse("unable to identify the object to be reindexed"));
  // With nothing to rebuild the statement succeeds before the query_only test, so it is refused in
  // that mode only when it would write.
  if (targets->empty()) return {};
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(TolveError::parse("Cannot execute write statement in query_only mode"));
  }
  // Several targets can share a database, so the ids already begun are remembered and each gets a
  // single begin. All of them come before the first rebuild.
  std::vector<size_t> marked;
  for (const auto& t : *targets) {
    if (std::find(marked.begin(), marked.end(), t.db) != marked.end()) continue;
    marked.push_back(t.db);
    auto s = QTRY(resolver.schema_of(t.db));
    program.begin_write_on_database(t.db, s ? s->schema_version : 0);
  }
  for (const auto& t : *targets) {
    if (t.index->index_method) {
      // One such index among the targets fails the whole statement, also when REINDEX was given no
      // name.
      if (!t.index->index_method->definition().is_backing_btree) {
        return Err(TolveError::parse("REINDEX is not supported for custom index methods without a backing btree"));
      }
      // A backing B-tree holds its owner's entries, not keys of the table's
      // rows: rebuilding it from the table would destroy them.
      continue;
    }
    // Tested after the index methods, so a backing B-tree is skipped whatever kind of table owns
    // it.
    if (!t.table->has_rowid) return Err(TolveError::parse("REINDEX on WITHOUT ROWID tables is not supported"));
    const size_t cursor = program.alloc_cursor_index(std::nullopt, index_desc(t.index));
    // The index keeps its B-tree, so its root page is already known while compiling and is passed
    // as a literal instead of a register.
    QTRY_VOID(emit_refill_index(program, resolver, t.db, t.table, *t.index, cursor,
                                vdbe::RegisterOrLiteral::literal(t.index->root_page), IndexClear::Btree));
  }
  return {};
}

Result<void> translate_optimize(const std::optional<ast::QualifiedName>& name, Resolver& resolver,
                                vdbe::ProgramBuilder& program, const std::shared_ptr<Connection>& connection) {
  // A missing connection or database counts as the feature being off.
  if (!connection || !connection->database() || !connection->database()->opts.enable_index_method) {
    return Err(TolveError::parse(
        "OPTIMIZE INDEX requires experimental index method feature. Enable with --experimental-index-method flag"));
  }
  // True for an index whose method stores its data outside a backing B-tree. Only these become
  // targets; both the named and the unnamed form rely on this test.
  auto keeps_own_storage = [](const schema::Index& ix) {
    return ix.index_method && !ix.index_method->definition().is_backing_btree;
  };
  std::vector<std::pair<size_t, std::shared_ptr<schema::Index>>> targets;
  if (name) {
    const std::string lower = util::normalize_ident(name->name.value);
    const size_t db = QTRY(resolver.resolve_existing_index_database_id(*name));
    auto s = QTRY(resolver.schema_of(db));
    std::shared_ptr<schema::Index> found;
    if (s) {
      for (const auto& [owner, list] : s->indexes) {
        for (const auto& ix : list) {
          if (ix->name == lower) found = ix;
        }
      }
    }
    // An unknown name is an error, while an ordinary index found by name succeeds with only a
    // debug message.
    if (!found) return Err(TolveError::invalid_argument("No such index: " + lower));
    if (!keeps_own_storage(*found)) {
      QDEBUG("OPTIMIZE INDEX: {} is not an index method index, nothing to optimize", lower);
      return {};
    }
    targets.emplace_back(db, found);
  } else {
    // Without a name, the indexes of every database of the connection are considered, and ordinary
    // ones are passed over silently.
    for (const auto& entry : connection->list_all_databases()) {
      auto s = QTRY(resolver.schema_of(entry.index));
      if (!s) continue;
      for (const auto& [owner, list] : s->indexes) {
        for (const auto& ix : list) {
          if (keeps_own_storage(*ix)) targets.emplace_back(entry.index, ix);
        }
      }
    }
    if (targets.empty()) {
      QDEBUG("OPTIMIZE INDEX: no index method indexes found to optimize");
      return {};
    }
  }
  // Reached only with at least one target, so an OPTIMIZE INDEX with nothing to do succeeds in
  // query_only mode too.
  if (connection && connection->query_only.load(std::memory_order_acquire)) {
    return Err(TolveError::parse("Cannot execute write statement in query_only mode"));
  }
  // The merge rewrites the index's storage: inside a write transaction of
  // each database, as any other write, so that it commits (or rolls back)
  // with the statement.
  std::vector<size_t> marked;
  for (const auto& [db, ix] : targets) {
    if (std::find(marked.begin(), marked.end(), db) != marked.end()) continue;
    marked.push_back(db);
    auto s = QTRY(resolver.schema_of(db));
    program.begin_write_on_database(db, s ? s->schema_version : 0);
  }
  for (const auto& [db, ix] : targets) {
    // The cursor is allocated with the index's description, so the instruction itself needs only
    // the database and the cursor number.
    const size_t cursor = program.alloc_cursor_index(std::nullopt, index_desc(ix));
    program.emit_insn(vdbe::insn::IndexMethodOptimize{.db = db, .cursor_id = cursor});
  }
  return {};
}

}  // namespace quarn_core::translate
