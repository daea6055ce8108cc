#pragma once
// What the embedding interface's tests share: a scratch directory, a
// database built under the blocking wrapper, and a test executor that
// polls an operation the way a single-threaded runtime would, counting the
// pending results.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "quarn/src/quarn.h"
#include "tests/quarn_core/database_test_util.h"

namespace quarn_sdk_test {

using TempDir = db_test::TempDir;

// Polls until ready. A pending result must come with the waker woken (the
// no-reactor contract) unless `io` is given, in which case the loop runs a
// pass of the back end while it waits, as a reactor would.
struct Executor {
  size_t polls = 0;
  size_t pending = 0;
  size_t unwoken = 0;

  template <quarn::Future F>
  quarn::FutureOutput<F> run(F&& fut, quarn_core::io::IO* io = nullptr) {
    for (;;) {
      bool woken = false;
      const quarn::Waker w{[&woken] { woken = true; }, this};
      ++polls;
      if (auto r = fut.poll(w)) return std::move(*r);
      ++pending;
      while (!woken) {
        ++unwoken;
        if (!io) {
          ADD_FAILURE() << "pending with no wake-up arranged";
          return quarn::Err(quarn::Error::general("test executor: no wake-up"));
        }
        if (auto s = io->step(); !s) return quarn::Err(quarn::Error::general(s.error().to_string()));
      }
    }
  }
};

// Every value of every row, rendered as sqlite3's list mode prints them
// (columns joined by '|'), so that rows compare with the sqlite3 command.
inline std::string render(const quarn::Value& v) {
  switch (v.kind()) {
    case quarn::Value::Kind::Null: return "";
    case quarn::Value::Kind::Integer: return std::to_string(*v.as_integer());
    case quarn::Value::Kind::Real: {
      std::string s = fmt::format("{}", *v.as_real());
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case quarn::Value::Kind::Text: return *v.as_text();
    case quarn::Value::Kind::Blob: return std::string(v.as_blob()->begin(), v.as_blob()->end());
  }
  return "";
}

}  // namespace quarn_sdk_test

// Readable values and errors in failure messages.
namespace quarn {
inline void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
namespace value {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug(); }
}  // namespace value
}  // namespace quarn
