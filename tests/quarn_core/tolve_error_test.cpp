/*
 * Checks the wording and behaviour of the core error types. One table gives the display and debug
 * text of each TolveError kind, and a second does so for CompletionError, bare and wrapped. Other
 * tests follow an error as it is copied and assigned, and as QTRY hands it from an inner call to
 * an outer one through Result. Messages are compared whole, so a change of wording has to be made
 * here too.
 */
#include <gtest/gtest.h>

#include "quarn_core/result.h"

using quarn_core::CompletionError;
using quarn_core::TolveError;
using K = TolveError::Kind;
using quarn_common::ResolveType;

namespace {

// display is the expected to_string(); debug names the kind and quotes its data. The two can
// differ a lot: Constraint shows as a runtime error in the first and keeps its own name in the
// second.
struct Case {
  TolveError err;
  const char* display;
  const char* debug;
};

// The rows follow the order of the enum, because the loop takes a row's position as the expected
// kind; a kind added in the middle needs its row at the same place. ParseError and InvalidDate
// share a display prefix, so only the debug text tells them apart.
TEST(TolveError, DisplayAndDebugOfEveryVariant) {
  std::vector<Case> cases = {
      {TolveError(K::Corrupt, "bad page"), "Corrupt database: bad page", "Corrupt(\"bad page\")"},
      {TolveError(K::NotADB), "File is not a database", "NotADB"},
      {TolveError(K::InternalError, "x"), "Internal error: x", "InternalError(\"x\")"},
      {TolveError::cache_error("Page 3 is locked", "Locked { pgno: 3 }"), "Page 3 is locked",
       "CacheError(Locked { pgno: 3 })"},
      {TolveError(K::DatabaseFull, "database or disk is full"),
       "Database is full: database or disk is full", "DatabaseFull(\"database or disk is full\")"},
      {TolveError(K::ParseError, "p"), "Parse error: p", "ParseError(\"p\")"},
      {TolveError::lexer_error("near \"X\": syntax error at (1, 1)", "ParseUnexpectedToken"),
       "near \"X\": syntax error at (1, 1)", "LexerError(ParseUnexpectedToken)"},
      {TolveError(K::ConversionError, "c"), "Conversion error: c", "ConversionError(\"c\")"},
      {TolveError::env_var_not_present(), "Env variable error: environment variable not found",
       "EnvVarError(NotPresent)"},
      {TolveError(K::TxError, "t"), "Transaction error: t", "TxError(\"t\")"},
      {TolveError::completion(CompletionError::short_write()), "I/O error: partial write",
       "CompletionError(ShortWrite)"},
      {TolveError(K::LockingError, "l"), "Locking error: l", "LockingError(\"l\")"},
      {TolveError::parse_int(quarn_core::IntErrorKind::InvalidDigit),
       "Parse error: invalid digit found in string",
       "ParseIntError(ParseIntError { kind: InvalidDigit })"},
      {TolveError::parse_float(quarn_core::FloatErrorKind::Empty),
       "Parse error: cannot parse float from empty string",
       "ParseFloatError(ParseFloatError { kind: Empty })"},
      {TolveError(K::InvalidDate, "d"), "Parse error: d", "InvalidDate(\"d\")"},
      {TolveError(K::InvalidTime, "t"), "Parse error: t", "InvalidTime(\"t\")"},
      {TolveError(K::InvalidModifier, "m"), "Modifier parsing error: m", "InvalidModifier(\"m\")"},
      {TolveError(K::InvalidArgument, "a"), "Invalid argument supplied: a",
       "InvalidArgument(\"a\")"},
      {TolveError(K::InvalidFormatter, "f"), "Invalid formatter supplied: f",
       "InvalidFormatter(\"f\")"},
      {TolveError(K::Constraint, "UNIQUE constraint failed: t.a"),
       "Runtime error: UNIQUE constraint failed: t.a", "Constraint(\"UNIQUE constraint failed: t.a\")"},
      {TolveError(K::ForeignKeyConstraint, "fk"), "Runtime error: fk",
       "ForeignKeyConstraint(\"fk\")"},
      {TolveError::raise(ResolveType::Fail, "boom"), "Runtime error: boom",
       "Raise(Fail, \"boom\")"},
      {TolveError(K::RaiseIgnore), "RaiseIgnore", "RaiseIgnore"},
      {TolveError(K::ExtensionError, "e"), "Extension error: e", "ExtensionError(\"e\")"},
      {TolveError(K::IntegerOverflow), "Runtime error: integer overflow", "IntegerOverflow"},
      {TolveError(K::TooBig), "Runtime error: string or blob too big", "TooBig"},
      {TolveError(K::TableLocked), "Runtime error: database table is locked", "TableLocked"},
      {TolveError(K::ReadOnly), "Error: Resource is read-only", "ReadOnly"},
      {TolveError(K::Busy), "Database is busy", "Busy"},
      {TolveError::statements_in_progress("cannot commit"),
       "cannot commit - SQL statements in progress", "StatementsInProgress(\"cannot commit\")"},
      {TolveError(K::Interrupt), "interrupt", "Interrupt"},
      {TolveError(K::BusySnapshot),
       "Database snapshot is stale. You must rollback and retry the whole transaction.",
       "BusySnapshot"},
      {TolveError(K::Conflict, "c"), "Conflict: c", "Conflict(\"c\")"},
      {TolveError(K::SchemaUpdated), "Database schema changed", "SchemaUpdated"},
      {TolveError(K::SchemaConflict), "Database schema conflict", "SchemaConflict"},
      {TolveError(K::Page1NotAlloc),
       "Database is empty, header does not exist - page 1 should've been allocated before this",
       "Page1NotAlloc"},
      {TolveError(K::TxTerminated), "Transaction terminated", "TxTerminated"},
      {TolveError(K::WriteWriteConflict), "Write-write conflict", "WriteWriteConflict"},
      {TolveError(K::CommitDependencyAborted), "Commit dependency aborted",
       "CommitDependencyAborted"},
      {TolveError(K::NoSuchTransactionID, "7"), "No such transaction ID: 7",
       "NoSuchTransactionID(\"7\")"},
      {TolveError(K::NullValue), "Null value", "NullValue"},
      {TolveError(K::InvalidColumnType), "invalid column type", "InvalidColumnType"},
      {TolveError::invalid_blob_size(16), "Invalid blob size, expected 16", "InvalidBlobSize(16)"},
      {TolveError(K::PlanningError, "p"), "Planning error: p", "PlanningError(\"p\")"},
      {TolveError(K::CheckpointFailed, "c"), "Checkpoint failed: c", "CheckpointFailed(\"c\")"},
      {TolveError(K::UnsupportedEncoding, "UTF-16le"),
       "Unsupported text encoding: UTF-16le. Only UTF-8 is supported.",
       "UnsupportedEncoding(\"UTF-16le\")"},
      {TolveError(K::OutOfMemory), "Out of memory", "OutOfMemory"},
  };
  // ASSERT stops here because with a row too few or too many the positions compared below would
  // mean nothing. A new kind fails this check until it gets a row, provided kVariantCount has
  // grown with it.
  ASSERT_EQ(cases.size(), static_cast<size_t>(TolveError::kVariantCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The kinds are numbered from 0 without gaps, so the cast gives the row.
    EXPECT_EQ(static_cast<size_t>(cases[i].err.kind()), i) << "variant order";
    EXPECT_EQ(cases[i].err.to_string(), cases[i].display);
    EXPECT_EQ(cases[i].err.debug(), cases[i].debug);
  }
}

// io_error and errno_io both take an errno number but keep different things: the first maps it to
// a general kind, ENOENT to NotFound, and adds the operation's name; the second keeps the number
// and prints the system's text. Short reads take expected before actual, so 4096, 100 means that
// 100 bytes came.
TEST(TolveError, CompletionErrorTexts) {
  struct C {
    CompletionError e;
    const char* display;
    const char* debug;
  };
  std::vector<C> cases = {
      {CompletionError::io_error(ENOENT, "open"), "I/O error (open): entity not found",
       "IOError(NotFound, \"open\")"},
      {CompletionError::errno_io(2), "I/O error: No such file or directory (os error 2)",
       "ErrnoIOError(2)"},
      {CompletionError::aborted(), "Completion was aborted", "Aborted"},
      {CompletionError::decryption(5), "Decryption failed for page=5",
       "DecryptionError { page_idx: 5 }"},
      {CompletionError::short_write(), "I/O error: partial write", "ShortWrite"},
      {CompletionError::short_read(3, 4096, 100),
       "I/O error: short read on page 3: expected 4096 bytes, got 100",
       "ShortRead { page_idx: 3, expected: 4096, actual: 100 }"},
      {CompletionError::short_read_wal_frame(32, 4120, 7),
       "I/O error: short read on WAL frame at offset 32: expected 4120 bytes, got 7",
       "ShortReadWalFrame { offset: 32, expected: 4120, actual: 7 }"},
      {CompletionError::wal_frame_page_mismatch(9, 4, 5),
       "WAL frame page mismatch at frame 9: expected page 4, got 5",
       "WalFramePageMismatch { frame_id: 9, expected: 4, actual: 5 }"},
      {CompletionError::checksum_mismatch(2, 10, 11),
       "Checksum mismatch on page 2: expected 10, got 11",
       "ChecksumMismatch { page_id: 2, expected: 10, actual: 11 }"},
      {CompletionError::checksum_not_enabled(), "quarndb not compiled with checksum feature",
       "ChecksumNotEnabled"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    // Wrapped, it prints with no prefix.
    EXPECT_EQ(TolveError::completion(c.e).to_string(), c.display);
  }
}

// Ciphers have no kind of their own: the factories build the whole sentence and the kind is
// InternalError, as the prefix shows. The cipher's name is passed as text and goes into the
// message unchanged.
TEST(TolveError, CipherErrorsBecomeInternalErrors) {
  EXPECT_EQ(TolveError::cipher_auth_failed("aes256gcm").to_string(),
            "Internal error: aes256gcm decryption failed: invalid tag");
  EXPECT_EQ(TolveError::cipher_wrong_key_size("aegis256", 32).to_string(),
            "Internal error: aegis256 requires 32-byte key");
  EXPECT_EQ(TolveError::cipher_wrong_tag_size("aes128gcm").to_string(),
            "Internal error: Invalid tag size for aes128gcm");
  EXPECT_EQ(TolveError::cipher_too_short("aegis128l").to_string(),
            "Internal error: Ciphertext too short for aegis128l");
}

TEST(TolveError, CloneIsDeepAndDebugEscapes) {
  // The source lives on the heap so that it can be destroyed before the copy is read.
  auto* src = new TolveError(K::Corrupt, "line1\n\"q\"\t\x01");
  TolveError copy = *src;
  // From here the copy has to stand on its own text; had it shared the storage of src, the checks
  // below would read freed memory.
  delete src;
  EXPECT_EQ(copy.to_string(), "Corrupt database: line1\n\"q\"\t\x01");
  // Display passes the characters through, while debug writes them as escapes; a control character
  // without a short form becomes its code in hex with no leading zeros, here 1.
  EXPECT_EQ(copy.debug(), "Corrupt(\"line1\\n\\\"q\\\"\\t\\u{1}\")");
  TolveError assigned(K::Busy);
  // The target already has another kind and no text, so assignment has to take over both.
  assigned = copy;
  EXPECT_EQ(assigned.kind(), K::Corrupt);
  EXPECT_EQ(assigned.text(), copy.text());
}

// A plain int converts to a successful Result, while Err wraps the error.
quarn_core::Result<int> half(int x) {
  if (x % 2) return quarn_core::Err(TolveError::invalid_argument("odd"));
  return x / 2;
}
// QTRY gives the value of a successful Result and otherwise returns its error from the enclosing
// function, which therefore has to return a Result too.
quarn_core::Result<int> quarter(int x) {
  int h = QTRY(half(x));
  return QTRY(half(h));
}

TEST(Result, QTryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  // The failure comes from the second call: half(6) is 3 and passes the first QTRY, then half(3)
  // meets an odd number and its error is returned unchanged.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid argument supplied: odd");
}

}  // namespace
