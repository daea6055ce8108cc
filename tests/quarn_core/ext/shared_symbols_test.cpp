// The copy of a symbol table that compilations share is handed out again
// only while the table is as it was copied: every way of changing any of its
// maps, and a move that empties it, gets a fresh copy.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarn_core/ext/shared_symbols.h"

using namespace quarn_core;
using namespace quarn_core::ext;

namespace {

std::shared_ptr<functions::ExternalFunc> func() { return std::make_shared<functions::ExternalFunc>(); }

// The engine's table a database's own entries go over: empty here, so that
// what is handed out holds the database's entries alone.
const std::shared_ptr<const SymbolTable>& base() {
  static const auto b = std::make_shared<const SymbolTable>();
  return b;
}

SymbolTable filled() {
  SymbolTable t;
  t.functions["f"] = func();
  t.vtabs["v"] = nullptr;
  t.vtab_modules["m"] = nullptr;
  t.index_methods["i"] = nullptr;
  t.external_collations[7] = nullptr;
  return t;
}

TEST(SharedSymbolsTest, KeptUntilTheTableChanges) {
  SymbolTable t = filled();
  SharedSymbols shared;
  const auto first = shared.get(base(), t);
  EXPECT_EQ(shared.get(base(), t), first);
  EXPECT_TRUE(first->functions.contains("f"));

  const std::vector<std::pair<const char*, std::function<void(SymbolTable&)>>> changes = {
      {"function added", [](SymbolTable& s) { s.functions.insert_or_assign("g", func()); }},
      {"function replaced", [](SymbolTable& s) { s.functions["f"] = func(); }},
      {"written through find", [](SymbolTable& s) { s.functions.find("f")->second = func(); }},
      {"written through at", [](SymbolTable& s) { s.functions.at("f") = func(); }},
      {"function erased", [](SymbolTable& s) { s.functions.erase("f"); }},
      {"erased at an iterator", [](SymbolTable& s) { s.vtabs.erase(s.vtabs.begin()); }},
      {"collation", [](SymbolTable& s) { s.external_collations.erase(7); }},
      {"module", [](SymbolTable& s) { s.vtab_modules.clear(); }},
      {"index method", [](SymbolTable& s) { s.index_methods["j"] = nullptr; }},
      {"extended", [](SymbolTable& s) { s.extend(filled()); }},
      {"assigned", [](SymbolTable& s) { s = filled(); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    t = filled();
    const auto before = shared.get(base(), t);
    change(t);
    const auto after = shared.get(base(), t);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->functions.size(), t.functions.size());
    if (std::as_const(t).functions.contains("f")) {
      EXPECT_EQ(after->functions.at("f"), std::as_const(t).functions.at("f"));
    }
    EXPECT_EQ(shared.get(base(), t), after);
  }
}

TEST(SharedSymbolsTest, AMovedFromTableIsNotItsOldContents) {
  SymbolTable t = filled();
  SharedSymbols shared;
  const auto full = shared.get(base(), t);
  SymbolTable taken = std::move(t);
  const auto emptied = shared.get(base(), t);
  EXPECT_NE(emptied, full);
  EXPECT_TRUE(emptied->functions.empty());
  EXPECT_TRUE(taken.functions.contains("f"));
}

// A connection reads its database's table until it changes its own; a
// change copies the table while a compilation holds it (which keeps what it
// resolved against) and writes in place once nobody else does.
TEST(ConnectionSymbolsTest, CopiedOnlyOnTheFirstChangeAndWhileShared) {
  SymbolTable db = filled();
  SharedSymbols shared;
  ConnectionSymbols a;
  ConnectionSymbols b;
  EXPECT_TRUE(a->functions.empty());
  a.reset(shared.get(base(), db));
  b.reset(shared.get(base(), db));
  EXPECT_EQ(a.share(), b.share()) << "one table for every connection";

  const auto compiled = a.share();
  a.write().functions["own"] = func();
  EXPECT_NE(a.share(), compiled);
  EXPECT_FALSE(compiled->functions.contains("own")) << "the database's table stays as it was";
  EXPECT_FALSE(b->functions.contains("own"));

  const SymbolTable* own = &a.read();
  a.write().functions["alone"] = func();
  EXPECT_EQ(&a.read(), own) << "nobody else holds it: no copy";

  const auto held = a.share();
  a.write().functions.erase("own");
  EXPECT_TRUE(held->functions.contains("own")) << "a compilation's table does not change under it";
  EXPECT_FALSE(a->functions.contains("own"));
  EXPECT_TRUE(a->functions.contains("alone"));
}

}  // namespace
