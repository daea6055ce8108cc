#pragma once
// The registry of what extensions add to SQL: functions, host collations,
// live extension virtual tables, virtual-table modules and index methods.
// Each database owns one, filled with the built-ins when it is opened; each
// connection starts from a copy of its database's (`extend`) and name
// resolution asks the connection's. The registration callbacks of the
// extension API record (extension_api.h) write into a table through an
// `ExtensionCtx`, without locking: they only run while nobody else can reach
// the table (database open, an extension load on the connection's thread, a
// host registration while the host holds the connection).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn_core/collation.h"
#include "quarn_core/ext/stamped_map.h"
#include "quarn_core/functions/external_func.h"
#include "quarn_core/result.h"
#include "quarn_ext/types.h"

namespace quarn_core {
struct VirtualTable;
}
namespace quarn_core::functions {
struct ExternalCollation;
}
namespace quarn_core::index_method {
class IndexMethod;
}

namespace quarn_core::ext {

// A registered module: its kind and the engine's own copy of the module
// record (the extension's record is not read again).
struct VTabImpl {
  quarn_ext::types::VTabKind module_kind;
  std::shared_ptr<const quarn_ext::types::VTabModuleImpl> implementation;
};

// Where a table-valued function becomes a table of the schema: the schema
// holder of the database a registration context names. Given the module's
// name, its registration, the table pointer its `create` returned and its
// CREATE TABLE declaration; an error leaves the schema as it was.
class TableValuedFunctionTarget {
 public:
  virtual ~TableValuedFunctionTarget() = default;
  virtual Result<void> add_table_valued_function(std::string_view module_name, std::shared_ptr<VTabImpl> module,
                                                 void* table, std::string declaration) = 0;
};

struct FunctionListEntry {
  std::string name;
  bool is_aggregate;
  int32_t argc;
  bool deterministic;  // false for aggregates
};

class SymbolTable {
 public:
  // Keys: lower-cased function names; collation ids; virtual-table names;
  // module names exactly as registered; index-method names.
  StampedMap<std::string, std::shared_ptr<functions::ExternalFunc>> functions;
  StampedMap<uint32_t, std::shared_ptr<functions::ExternalCollation>> external_collations;
  StampedMap<std::string, std::shared_ptr<VirtualTable>> vtabs;
  StampedMap<std::string, std::shared_ptr<VTabImpl>> vtab_modules;
  StampedMap<std::string, std::shared_ptr<index_method::IndexMethod>> index_methods;

  // Function names are keyed with their ASCII letters lower-cased.
  static std::string function_key(std::string_view name);

  // The function registered under `name` (as written, then ASCII lower-cased)
  // when it takes `arg_count` arguments (or any number); else nothing.
  std::shared_ptr<functions::ExternalFunc> resolve_function(std::string_view name, size_t arg_count) const;

  // The custom collation registered here under `name` (ASCII case
  // ignored), else nothing.
  std::optional<CollationSeq> resolve_collation(std::string_view name) const;

  // Adds every entry of `other`, sharing the values; equal keys are replaced.
  void extend(const SymbolTable& other);

  // Every function, for the function-list pragma.
  std::vector<FunctionListEntry> function_list() const;
  // Every module name, for the module-list pragma.
  std::vector<std::string> module_names() const;
};

}  // namespace quarn_core::ext

// The engine-private context of an API record (24 bytes): the table the
// callbacks write into, the schema holder that receives table-valued
// functions (may be null: they then fail to register as tables) and the
// connection's prepare generation, raised by every change (null for the
// database-wide table).
struct quarn_ext::types::ExtensionCtx {
  quarn_core::ext::SymbolTable* syms;
  quarn_core::ext::TableValuedFunctionTarget* schema;
  std::atomic<uint64_t>* prepare_generation;
};
static_assert(sizeof(quarn_ext::types::ExtensionCtx) == 24);
