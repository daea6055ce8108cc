/*
 * Exercises a directory object through its kinds of access: streamed writers whose bytes become a
 * file when the writer finishes, whole-file atomic reads and writes, and named locks. The tests
 * each build their own directory, so no names carry over. Failures are told apart by error kind,
 * not by message.
 */
#include "quarn_fts/ram_directory.h"

#include <gtest/gtest.h>

namespace quarn_fts {
namespace {

std::string str(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(RamDirectory, WriterHandsOverAtTerminateOrDrop) {
  RamDirectory dir;
  {
    auto w = dir.open_write("a.idx");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("hello "));
    std::string big(20000, 'x');  // past the 8 KiB buffer
    ASSERT_TRUE(w->write(big));
    EXPECT_FALSE(dir.exists("a.idx"));  // not visible before terminate
    ASSERT_TRUE(w->terminate());
  }
  auto h = dir.open_read("a.idx");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->len(), 20006u);
  // The end of a range is exclusive: 0 to 5 gives the five letters without the blank.
  auto r = (*h)->read_bytes(0, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(*r), "hello");
  // An empty range at the very end is valid, while a range one byte too long is an error, not a
  // shortened read.
  EXPECT_EQ((*h)->read_bytes(20006, 20006)->size(), 0u);
  auto past = (*h)->read_bytes(0, 20007);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, FtsErrorKind::Io);

  {  // dropped with bytes: the file is recorded as terminate would
    auto w = dir.open_write("b.term");
    ASSERT_TRUE(w->write("0123456789"));
  }
  EXPECT_EQ(str(*dir.atomic_read("b.term")), "0123456789");
  {  // dropped without bytes: nothing
    auto w = dir.open_write("c.term");
  }
  EXPECT_FALSE(dir.exists("c.term"));
}

TEST(RamDirectory, AtomicFilesDeleteAndMissing) {
  RamDirectory dir;
  const std::string text = "{\"x\":1}";
  ASSERT_TRUE(dir.atomic_write("meta.json", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto held = dir.atomic_read("meta.json");
  // Empty content replaces the file with one of zero length and does not delete it.
  ASSERT_TRUE(dir.atomic_write("meta.json", {}));
  EXPECT_EQ(str(*held), text);  // earlier bytes stay valid for their holder
  EXPECT_EQ(dir.atomic_read("meta.json")->size(), 0u);
  ASSERT_TRUE(dir.delete_file("meta.json"));
  ASSERT_TRUE(dir.delete_file("meta.json"));  // deleting what is gone succeeds
  EXPECT_FALSE(dir.exists("meta.json"));
  auto miss = dir.atomic_read("meta.json");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind, FtsErrorKind::NotFound);
  EXPECT_EQ(dir.open_read("nope").error().kind, FtsErrorKind::NotFound);
}

TEST(RamDirectory, LockIsExclusiveUntilReleased) {
  RamDirectory dir;
  auto a = dir.acquire_lock(".writer.lock");
  ASSERT_TRUE(a);
  auto b = dir.acquire_lock(".writer.lock");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, FtsErrorKind::LockBusy);
  // Resetting the held lock releases it; the refused attempt in b must not block the next one.
  a->reset();
  EXPECT_TRUE(dir.acquire_lock(".writer.lock"));
}

}  // namespace
}  // namespace quarn_fts
