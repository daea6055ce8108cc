/*
 * Checks the tables between full and compact field names in both directions, then the lookups
 * built on them, and last that four lookups leave the heap alone. To observe the heap, the global
 * allocation functions are replaced by ones over malloc that raise a shared counter while a flag
 * is on. The last test clears the counter, turns the flag on around the lookups alone and off
 * again before it checks anything.
 */
#include "orrindb-core/field_map.h"

// Counts allocations for the whole test program; the replacement pairs
// malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {
std::atomic<long> g_allocations{0};
// Per thread, so that allocations made by other threads during the measured stretch do not count;
// the counter itself is shared, hence atomic.
thread_local bool g_counting = false;
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  // malloc(0) may return null, which would be taken here for exhausted memory, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n ? n : 1);
}
// Passing through the scalar form counts an array allocation exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace orrindb_core;

TEST(FieldMap, TablesAreExactInverses) {
  ASSERT_EQ(FIELD_MAP.size(), 204u);
  ASSERT_EQ(REVERSE_FIELD_MAP.size(), 204u);
  // Sets drop repeats, so sizes equal to the table's at the end show that no full name and no
  // compact key occurs twice.
  std::set<std::string_view> fulls, keys, identities, ints;
  for (const auto& p : FIELD_MAP.pairs()) {
    fulls.insert(p.full);
    keys.insert(p.key);
    if (p.full == p.key) identities.insert(p.full);
    if (p.full.starts_with("int:")) ints.insert(p.full);
    EXPECT_EQ(compact_field(p.full), p.key);
    EXPECT_EQ(expand_field(p.key), p.full);
    EXPECT_EQ(expand_field(compact_field(p.full)), p.full);
    // Inside a context only keys whose full name starts with "int:" expand: "ib" becomes
    // "int:base_url", while "s" stays "s" although it means "subject" at the root.
    EXPECT_EQ(expand_context_field(p.key), p.full.starts_with("int:") ? p.full : p.key) << p.key;
  }
  EXPECT_EQ(fulls.size(), 204u);
  EXPECT_EQ(keys.size(), 204u);
  // These names are their own compact keys, so a lookup that returns its input does not prove the
  // name is absent from the table.
  EXPECT_EQ(identities, (std::set<std::string_view>{"role", "code", "stdout", "stderr", "strict", "scope", "basis"}));
  EXPECT_EQ(ints.size(), 25u);
  EXPECT_TRUE(ints.contains("int:base_url") && ints.contains("int:event_schema"));
}

TEST(FieldMap, Lookups) {
  struct Case {
    std::string_view (*fn)(std::string_view);
    std::string_view in, out;
  } cases[] = {
      {compact_field, "subject", "s"},
      {compact_field, "int:webhook_secret_header", "iwsh"},
      {compact_field, "name", "skname"},
      {compact_field, "kind", "aknd"},
      {compact_field, "status", "ast"},
      {compact_field, "role", "role"},
      {compact_field, "content", "content"},
      {compact_field, "Subject", "Subject"},
      {compact_field, "tool_content", "cnt"},
      {compact_field, "bindings", "bind"},
      {compact_field, "", ""},
      {expand_field, "sid2", "session_id"},
      {expand_field, "tags", "structural_tags"},
      {expand_field, "user", "user_id"},
      {expand_field, "desc", "description"},
      {expand_field, "subject", "subject"},
      {expand_context_field, "ib", "int:base_url"},
      {expand_context_field, "s", "s"},
      {expand_context_field, "ievt", "int:event_schema"},
      {compact_embedding_ref_field, "chunk_text", "ct"},
      {compact_embedding_ref_field, "vector_id", "vi"},
      {compact_content_ref_field, "vector_id", "vector_id"},
      {compact_content_ref_field, "mime_type", "mt"},
      {compact_related_to_field, "relation_type", "rl"},
      {compact_related_to_field, "uri", "uri"},
      {compact_workflow_edge_field, "max_cycles", "mxc"},
      {compact_workflow_edge_field, "src", "src"},
  };
  // A name the chosen table lacks comes back unchanged, and matching is by case: "Subject" stays
  // as it is. The tables are separate, so "vector_id" becomes "vi" in an embedding reference but
  // is kept in a content reference.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
  EXPECT_EQ(CONTENT_REF_FIELD_MAP.size(), 6u);
  EXPECT_EQ(EMBEDDING_REF_FIELD_MAP.size(), 9u);
  EXPECT_EQ(RELATED_TO_FIELD_MAP.size(), 3u);
  EXPECT_EQ(WORKFLOW_EDGE_FIELD_MAP.size(), 1u);
  // Evaluated at compile time, so the lookup has to stay constexpr.
  static_assert(compact_field("created_at") == "ca");
}

TEST(FieldMap, LookupsReturnBorrowedTextsAndNeverAllocate) {
  // Built before counting starts, and at 41 characters too long for the usual inline string
  // buffer, so a hidden copy into a std::string would show up as an allocation.
  std::string unknown = "a field name long enough to need the heap";
  g_allocations = 0;
  g_counting = true;
  std::string_view a = compact_field("transient_definition_hash");
  std::string_view b = compact_field(unknown);
  std::string_view c = expand_context_field("ib");
  std::string_view d = expand_field(unknown);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(a, "tdh");
  // Comparing addresses, not text, shows that an unknown name comes back as a view of the caller's
  // own characters; such a result must not outlive them.
  EXPECT_EQ(b.data(), unknown.data());
  EXPECT_EQ(c, "int:base_url");
  EXPECT_EQ(d.data(), unknown.data());
}

}  // namespace
