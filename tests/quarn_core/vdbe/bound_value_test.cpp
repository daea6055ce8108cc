// A bound parameter holds a value or lent bytes in one place: every change
// from one kind to another, by a setter, a copy or a move, leaves exactly
// the new one readable and owns nothing of the old (the sanitizer build
// sees a text left alive or ended twice).
#include "quarn_core/vdbe/bound_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quarn_core;
using quarn_core::vdbe::BoundValue;

// Long enough that an owned copy lives on the heap.
const std::string kText(40, 'x');
const std::vector<uint8_t> kBytes(33, 7);

struct Kind {
  const char* name;
  BoundValue (*make)();
  // What owned() and lent() read, as text: "" for NULL.
  std::string owned;
  std::string lent;
};

std::string shown(const Value& v) { return v.is_null() ? "" : v.to_string(); }
std::string shown(const ValueRef& r) {
  if (r.is_text()) return "text:" + std::string(r.as_text());
  if (r.is_blob()) return "blob:" + std::to_string(r.as_blob().size());
  return r.is_null() ? "" : "other";
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"null", [] { return BoundValue(); }, "", ""},
      {"number", [] { return BoundValue(Value::integer(42)); }, "42", ""},
      {"owned text", [] { return BoundValue(Value::text(kText)); }, kText, ""},
      {"lent text", [] { return BoundValue::lent_text(kText); }, "", "text:" + kText},
      {"lent blob", [] { return BoundValue::lent_blob(kBytes); }, "", "blob:33"},
  };
  return k;
}

void expect_is(const BoundValue& b, const Kind& k, const std::string& how) {
  EXPECT_EQ(shown(b.owned()), k.owned) << how;
  EXPECT_EQ(shown(b.lent()), k.lent) << how;
  EXPECT_EQ(b.is_lent(), !k.lent.empty()) << how;
  EXPECT_EQ(b.owned_if() == nullptr, b.is_lent()) << how;
}

TEST(BoundValueTest, EveryChangeOfKindLeavesOnlyTheNewOne) {
  for (const Kind& from : kinds()) {
    for (const Kind& to : kinds()) {
      const std::string how = std::string(from.name) + " -> " + to.name;
      {
        BoundValue b = from.make();
        b = to.make();
        expect_is(b, to, how + " (moved in)");
      }
      {
        BoundValue b = from.make();
        const BoundValue src = to.make();
        b = src;
        expect_is(b, to, how + " (copied in)");
        expect_is(src, to, how + " (copy's source)");
      }
      {
        BoundValue b = from.make();
        if (to.lent.empty()) {
          b.set_owned(to.make().owned());
        } else {
          b.set_lent(to.make().lent());
        }
        expect_is(b, to, how + " (set)");
      }
    }
    BoundValue n = from.make();
    n.set_integer(7);
    expect_is(n, Kind{"", nullptr, "7", ""}, std::string(from.name) + " -> set_integer");
    BoundValue moved(from.make());
    expect_is(BoundValue(std::move(moved)), from, std::string(from.name) + " (move-made)");
  }
}

}  // namespace
