/*
 * Checks the default behaviour that an I/O back end inherits, the hashing of paths into file ids,
 * the batching of page runs into vectored writes, and the debug text of step results. MemoryIO
 * stands in for a real back end, and a scripted file on top of MemoryFile makes writes fail or
 * fall short on demand. Completions are mostly settled by hand, so each outcome is known in
 * advance.
 */
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/io_result.h"
#include "quarn_core/io/write_batch.h"
#include "quarn_core/io/buffer.h"
#include "quarn_common/siphash.h"

using namespace quarn_core;
using namespace quarn_core::io;
using io::Buffer;
using io::BufferRef;
using io::make_buffer;

namespace {

TEST(IODefaults, WaitCancelAndDrain) {
  MemoryIO io;
  // An empty completion counts as finished, so waiting for it returns at once.
  EXPECT_TRUE(io.wait_for_completion(Completion()));

  // A group whose member had already failed when it was built.
  auto failed = Completion::new_write(nullptr);
  failed.error(CompletionError::short_write());
  CompletionGroup g(nullptr);
  // This member never completes. The wait below still returns, because the failed member finishes
  // the group as it is built.
  g.add(Completion::new_write(nullptr));
  g.add(failed);
  auto r = io.wait_for_completion(std::move(g).build());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: partial write");

  std::vector<Completion> cs;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i)
    cs.push_back(Completion::new_write([&seen, i](WriteOutcome o) {
      // Each entry starts with the completion's number, so the list shows both who was called and
      // in what order.
      seen.push_back(std::to_string(i) + (o ? "ok" : o.error().to_string()));
    }));
  cs[1].complete(5);
  cs.push_back(Completion());  // already finished: nothing to abort
  // Drops the "1ok" that completing number 1 has just recorded, leaving only what cancel causes.
  seen.clear();
  ASSERT_TRUE(io.cancel(cs));
  // Only the two pending completions are aborted; number 1 keeps its success and its callback is
  // not run again.
  EXPECT_EQ(seen, (std::vector<std::string>{"0Completion was aborted", "2Completion was aborted"}));
  EXPECT_TRUE(cs[1].succeeded());
  EXPECT_TRUE(io.drain_completions(cs));
}

TEST(IODefaults, ExtensionCallbackReportsNegativeCountsAsErrors) {
  struct Case {
    int32_t result;
    bool ok;
    std::string text;
  };
  // Zero counts as success. Negative results all give the same error text, whatever their size,
  // down to INT32_MIN, which has no positive counterpart in 32 bits.
  const Case cases[] = {
      {4096, true, ""},
      {0, true, ""},
      {-5, false, "I/O error: Input/output error (os error 5)"},
      {INT32_MIN, false, "I/O error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    std::optional<WriteOutcome> got;
    auto comp = Completion::new_write([&](WriteOutcome o) { got = o; });
    // The context refers to the same completion as comp, so the outcome can be read from comp
    // afterwards.
    callback_fn(c.result, completion_into_context(comp));
    ASSERT_TRUE(comp.finished());
    EXPECT_EQ(comp.succeeded(), c.ok) << c.result;
    if (c.ok) {
      EXPECT_EQ(**got, c.result);
    } else {
      EXPECT_EQ(comp.get_error()->to_string(), c.text);
    }
  }
}

TEST(FileId, PathHashIsSipHash13OfThePathAndIsStable) {
  // The SipHash-2-4 reference vector checks the shared rounds.
  uint8_t msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(quarn_common::siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, msg, 15), 0xa129ca6149be45e5ull);
  FileId a = FileId::from_path_hash("/db/main.db");
  EXPECT_EQ(a.dev, 0);
  EXPECT_EQ(a, FileId::from_path_hash("/db/main.db"));
  EXPECT_NE(a, FileId::from_path_hash("/db/main.db2"));
  // The path's bytes are hashed with a 0xFF byte after them, so "a" is hashed as the two bytes
  // 0x61 0xFF, with one and three rounds and a zero key.
  const uint8_t with_ff[] = {'a', 0xFF};
  EXPECT_EQ(FileId::from_path_hash("a").ino, quarn_common::siphash(1, 3, 0, 0, with_ff, 2));
}

TEST(IODefaults, RandomNumbersDiffer) {
  MemoryIO io;
  std::set<int64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(io.generate_random_number());
  // A repeat among 100 random 64-bit numbers is so unlikely that one would point to a broken
  // generator.
  EXPECT_EQ(seen.size(), 100u);
  uint8_t a[64] = {}, b[64] = {};
  io.fill_bytes(a);
  io.fill_bytes(b);
  EXPECT_NE(std::memcmp(a, b, 64), 0);
  auto m1 = io.current_time_monotonic();
  auto m2 = io.current_time_monotonic();
  // Equality is allowed, since two readings may fall on the same clock tick.
  EXPECT_LE(m1, m2);
  auto w = io.current_time_wall_clock();
  EXPECT_GT(w.secs, 1700000000u);
  // The microseconds are the part within the second, so they stay below one million.
  EXPECT_LT(w.micros, 1000000u);
  auto reg = io.register_fixed_buffer(nullptr, 0);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().to_string(), "Internal error: unsupported operation");
  EXPECT_EQ(get_registered_io("anything"), nullptr);
}

// A file whose vectored writes can be refused or come up short.
class ScriptedFile : public MemoryFile {
 public:
  ScriptedFile() : MemoryFile("scripted") {}
  // The number of accepted calls after which writes are refused; -1 never matches. A refused call
  // is not recorded, so the count stays put and later calls are refused too.
  int refuse_at = -1;
  // When not zero, a write stores nothing and reports this many bytes fewer than it was given.
  int short_by = 0;
  std::vector<std::pair<uint64_t, size_t>> calls;
  Result<Completion> pwritev(uint64_t pos, std::vector<io::BufferRef> bufs, Completion c) override {
    if (static_cast<int>(calls.size()) == refuse_at)
      return Err(TolveError::completion(CompletionError::io_error(28, "pwritev")));
    calls.emplace_back(pos, bufs.size());
    if (short_by) {
      size_t total = 0;
      for (auto& b : bufs) total += b->len();
      // Completes before returning, so the caller sees the short count as soon as it gets the
      // completion back.
      c.complete(static_cast<int32_t>(total) - short_by);
      return c;
    }
    return MemoryFile::pwritev(pos, std::move(bufs), std::move(c));
  }
};

// Builds n separate page buffers of 4096 bytes, each filled with one value.
std::vector<io::BufferRef> pages(int n, uint8_t fill) {
  std::vector<io::BufferRef> v;
  for (int i = 0; i < n; ++i) v.push_back(io::make_buffer(io::Buffer::new_(std::vector<uint8_t>(4096, fill))));
  return v;
}

TEST(WriteBatch, OneVectoredWritePerRun) {
  auto f = std::make_shared<ScriptedFile>();
  auto run1 = pages(3, 1), run2 = pages(2, 2);
  WriteBatch b(f);
  b.add_run(0, run1);
  b.add_run(10 * 4096, run2);
  auto cs = std::move(b).submit();
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->size(), 2u);
  EXPECT_TRUE((*cs)[0].succeeded() && (*cs)[1].succeeded());
  // Each run becomes one call however many pages it has: three buffers at offset 0 and two at 10 *
  // 4096 = 40960.
  EXPECT_EQ(f->calls, (std::vector<std::pair<uint64_t, size_t>>{{0, 3}, {40960, 2}}));
  // The second run ends at page 10 + 2 = 12, so the file size includes the gap between the runs.
  EXPECT_EQ(*f->size(), 12u * 4096);
}

TEST(WriteBatch, RefusalStopsLaterRuns) {
  auto f = std::make_shared<ScriptedFile>();
  f->refuse_at = 0;
  auto run1 = pages(1, 1), run2 = pages(1, 2);
  WriteBatch b(f);
  b.add_run(0, run1);
  b.add_run(4096, run2);
  auto cs = std::move(b).submit();
  ASSERT_FALSE(cs);
  // The refusal reaches the caller as the error of submit itself, not through a completion.
  EXPECT_EQ(cs.error().to_string(), "I/O error (pwritev): no storage space");
  EXPECT_TRUE(f->calls.empty());
}

TEST(WriteBatch, ShortVectoredWriteStops) {
  auto f = std::make_shared<ScriptedFile>();
  f->short_by = 10;
  auto run = pages(2, 1);
  WriteBatch b(f);
  b.add_run(0, run);
  // Two pages are 2 * 4096 = 8192 bytes, and 10 fewer gives 8182. A short write ends the process
  // instead of returning an error.
  EXPECT_DEATH((void)std::move(b).submit(), "pwritev wrote 8182 bytes, expected 8192");
}

}  // namespace

namespace {

TEST(IOResult, DebugNamesTheVariant) {
  EXPECT_EQ(io_done().debug(), "Done(())");
  EXPECT_EQ(IOResult<int>(42).debug(), "Done(42)");
  EXPECT_EQ(IOResult<bool>(true).debug(), "Done(true)");
  auto c = Completion::new_read(nullptr, nullptr);
  EXPECT_EQ(IOResult<int>::io(c).debug(),
            "IO(Single(Completion { inner: Some(CompletionInner { completion_type: Read, parent: false }) }))");
  // The caller supplies a formatter for the string, here one that adds the quotes seen in the
  // result.
  EXPECT_EQ(IOResult<std::string>(std::string("x")).debug([](const std::string& s) { return "\"" + s + "\""; }),
            "Done(\"x\")");
}

}  // namespace
