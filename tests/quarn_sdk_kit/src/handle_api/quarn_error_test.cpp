/*
 * Checks errors on their way from the engine to a C caller: an engine error becomes a QuarnError,
 * which to_capi turns into a status number and an allocated message. Two further tests cover the
 * rewriting of transient errors to busy when a gate is present, and the refusal of C strings that
 * are null or not UTF-8. Most checks are tables compared on exact text, so a change of wording in
 * a message shows up here.
 */
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quarn_core/tolve_error.h"
#include "quarn_sdk_kit/src/handle_api/sync_busy_gate.h"

namespace {

using quarn_core::CompletionError;
using quarn_core::TolveError;
using namespace quarn_sdk_kit::handle_api;

// The message is the final text a C caller reads, with what the conversion adds: "cannot commit"
// goes in and "cannot commit - SQL statements in progress" comes out.
struct ConversionCase {
  TolveError engine;
  int32_t status;
  std::string message;
};

TEST(QuarnError, ConvertsEngineErrors) {
  // Different kinds may share a status: a locked database and statements in progress both give 4,
  // while a stale snapshot has its own 6 because it needs a rollback before the retry. A short
  // read gives the general 127, but a failed system call gives 134.
  const std::vector<ConversionCase> cases = {
      {TolveError(TolveError::Kind::NotADB), 132, "file is not a database"},
      {TolveError::busy(), 4, "database is locked"},
      {TolveError(TolveError::Kind::BusySnapshot), 6, "database snapshot is stale, rollback and retry the transaction"},
      {TolveError(TolveError::Kind::ReadOnly), 130, "database is readonly"},
      {TolveError::constraint("UNIQUE constraint failed: t.a"), 129, "UNIQUE constraint failed: t.a"},
      {TolveError(TolveError::Kind::ForeignKeyConstraint, "FOREIGN KEY constraint failed"), 129,
       "FOREIGN KEY constraint failed"},
      {TolveError::corrupt("bad page"), 133, "bad page"},
      {TolveError(TolveError::Kind::DatabaseFull, "no room"), 131, "no room"},
      {TolveError::statements_in_progress("cannot commit"), 4, "cannot commit - SQL statements in progress"},
      {TolveError(TolveError::Kind::Interrupt), 127, "interrupt"},
      {TolveError(TolveError::Kind::SchemaUpdated), 127, "Database schema changed"},
      {TolveError::completion(CompletionError::short_read(7, 4096, 0)), 127,
       "I/O error: short read on page 7: expected 4096 bytes, got 0"},
      {TolveError::completion(CompletionError::io_error(ENOENT, "open")), 134, "I/O error (open): entity not found"},
      {TolveError::invalid_argument("no such VFS: x"), 127, "Invalid argument supplied: no such VFS: x"},
  };
  for (const auto& c : cases) {
    const QuarnError e = QuarnError::from(c.engine);
    char* text = nullptr;
    EXPECT_EQ(e.to_capi(&text), c.status) << c.message;
    // Stops the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.message);
    // The message belongs to the caller and is released with free, so to_capi has to allocate it
    // to match.
    std::free(text);
  }
}

TEST(QuarnError, ToCapiAllocatesOnlyWhenAsked) {
  EXPECT_EQ(QuarnError::misuse("x").to_capi(nullptr), 128);
  // A non-null start value shows that to_capi itself stores null. The length 3 keeps the bytes
  // after the NUL, which a C string would cut off; such a message is withheld and the status still
  // returned.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(QuarnError::error(std::string("a\0b", 3)).to_capi(&text), 127);
  EXPECT_EQ(text, nullptr);
}

TEST(QuarnError, TransientErrorsBecomeBusyBehindAGate) {
  SyncBusyGate gate;
  const std::string short_read = "I/O error: short read on page 7: expected 4096 bytes, got 0";
  struct Case {
    QuarnError in;
    const SyncBusyGate* gate;
    QuarnError::Kind kind;
    std::string text;
  };
  // An error becomes busy when there is a gate, its kind is Error and its text fits. The schema
  // text must match whole, as the added full stop shows. The short read must concern a page: the
  // one on a WAL frame passes through unchanged.
  const std::vector<Case> cases = {
      {QuarnError::error("Database schema changed"), &gate, QuarnError::Kind::Busy, "database is locked"},
      {QuarnError::error("Database schema changed."), &gate, QuarnError::Kind::Error, "Database schema changed."},
      {QuarnError::error("Database schema changed"), nullptr, QuarnError::Kind::Error, "Database schema changed"},
      {QuarnError::error(short_read), &gate, QuarnError::Kind::Busy, "database is locked"},
      {QuarnError::error(short_read), nullptr, QuarnError::Kind::Error, short_read},
      {QuarnError::misuse("I/O error: short read on page"), &gate, QuarnError::Kind::Misuse,
       "I/O error: short read on page"},
      {QuarnError::error("I/O error: short read on WAL frame at offset 32"), &gate, QuarnError::Kind::Error,
       "I/O error: short read on WAL frame at offset 32"},
  };
  for (const auto& c : cases) {
    const QuarnError out = map_sync_transient_error(c.gate, c.in);
    EXPECT_EQ(out.kind(), c.kind) << c.in.debug();
    EXPECT_EQ(out.message(), c.text);
  }
}

TEST(QuarnError, BorrowsCStrings) {
  EXPECT_EQ(*str_from_c_str(""), "");
  EXPECT_EQ(*str_from_c_str("héllo"), "héllo");
  EXPECT_EQ(str_from_c_str(nullptr).error().message(), "expected zero terminated c string, got null pointer");
  // The index is where the valid text ends and the count is how many bytes form the broken
  // sequence. In F0 9F 98 28 the first three bytes begin a four-byte character and 28 cannot
  // continue it, giving 3 bytes from index 0. In "ab" E2 82 the text ends inside a character, so
  // it is incomplete from index 2. ED A0 would encode a surrogate, so it already fails after one
  // byte.
  const struct {
    const char* bytes;
    const char* fault;
  } bad[] = {
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& b : bad) {
    auto r = str_from_c_str(b.bytes);
    ASSERT_FALSE(r.has_value()) << b.fault;
    EXPECT_EQ(r.error().kind(), QuarnError::Kind::Misuse);
    EXPECT_EQ(r.error().message(), std::string("expected zero terminated c-string representing utf-8 value: ") + b.fault);
  }
}

}  // namespace
