// Builder: the features string, the open driven by its future, and the
// failures build reports.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "quarn_core/io/unix_io.h"
#include "quarn_core/tolve_error.h"
#include "tests/quarn/src/sdk_test_util.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {

using quarn::Builder;
using quarn::Error;
using quarn::Feature;
using quarn_sdk_test::Executor;
using quarn_sdk_test::TempDir;
namespace qio = quarn_core::io;

TEST(SdkBuilder, FeaturesString) {
  EXPECT_EQ(Builder("x.db").build_features_string(), std::nullopt);
  EXPECT_EQ(Builder("x.db").set_feature(Feature::IndexMethod, true).build_features_string(), "index_method");
  // Encryption is switched on second but listed first, so the string does not follow the order of
  // the calls.
  EXPECT_EQ(Builder("x.db")
                .set_feature(Feature::IndexMethod, true)
                .set_feature(Feature::Encryption, true)
                .build_features_string(),
            "encryption,index_method");
  // Switched on and off again: absent, not empty.
  EXPECT_EQ(Builder("x.db").set_feature(Feature::Views, true).set_feature(Feature::Views, false).build_features_string(),
            std::nullopt);
  Builder all("x.db");
  // The test `i-- > 0` compares before it decrements, so the body sees kFeatureCount - 1 down to 0
  // and the unsigned index never wraps inside it.
  for (size_t i = quarn::kFeatureCount; i-- > 0;) all.set_feature(static_cast<Feature>(i), true);
  EXPECT_EQ(all.build_features_string(),
            "encryption,attach,custom_types,index_method,views,vacuum,generated_columns,multiprocess_wal,"
            "without_rowid,mvcc_passive_checkpoint");
}

TEST(SdkBuilder, OpenWithoutPendingIoFinishesInOnePoll) {
  Executor ex;
  auto db = ex.run(Builder(":memory:").build());
  ASSERT_TRUE(db) << db.error().to_string();
  // One poll means the future never answered pending, since any pending answer would need a second
  // poll to finish.
  EXPECT_EQ(ex.polls, 1u);
  EXPECT_TRUE(db->connect());
}

TEST(SdkBuilder, RefusedOpens) {
  TempDir dir;
  // A sqlite3 file whose magic text is damaged.
  const std::string garbage = dir / "garbage.db";
  if (quarn_test::have_sqlite3()) {
    quarn_test::sqlite3_output("CREATE TABLE t(a);", garbage);
    // Opening with both in and out keeps the existing contents, where out alone would truncate
    // them. Only the byte at offset 0 changes, so the "SQLite format 3" text starts with X and the
    // rest of the file stays intact. The stream closes at the end of this block, so the byte is on
    // file before the open below.
    std::fstream f(garbage, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0);
    f.put('X');
  }
  struct Case {
    const char* name;
    Builder builder;
    Error::Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  // Another feature is on, so the refusal shows that encryption needs its own feature and not just
  // a non-empty list.
  cases.push_back({"encryption without its feature",
                   std::move(Builder(dir / "e.db")
                                 .set_feature(Feature::IndexMethod, true)
                                 .set_encryption({"aes256gcm", std::string(64, 'a')})),
                   Error::Kind::Error,
                   "encryption is experimental and must be explicitly enabled through experimental features list"});
  cases.push_back({"unknown back end", std::move(Builder(dir / "v.db").set_vfs("nosuch")), Error::Kind::Error,
                   "Invalid argument supplied: no such VFS: nosuch"});
  cases.push_back({"io_uring", std::move(Builder(dir / "u.db").set_vfs("io_uring")), Error::Kind::Error,
                   "io_uring is only available on Linux targets"});
  // The damaged file exists only when sqlite3 was there to make it, hence the same condition as
  // above.
  if (quarn_test::have_sqlite3())
    cases.push_back({"not a database", Builder(garbage), Error::Kind::NotAdb, "file is not a database"});
  for (auto& c : cases) {
    auto db = quarn::block_on(c.builder.build());
    ASSERT_FALSE(db) << c.name;
    EXPECT_EQ(db.error().kind(), c.kind) << c.name << ": " << db.error().debug();
    EXPECT_EQ(db.error().to_string(), c.text) << c.name;
  }
}

// Reads wait in a queue until a step; a step can fail, or finish the read
// with an I/O error.
class FaultyReadIO final : public qio::IO {
 public:
  // None only delays reads, StepFails makes the step itself return an error, and ReadFails lets
  // the step succeed but finishes the read's completion with an error.
  enum class Fault { None, StepFails, ReadFails };
  explicit FaultyReadIO(Fault f) : inner_(qio::UnixIO::new_()), fault_(f) {}
  // Defined after FaultyReadFile, which it constructs; that class in turn calls delay and needs
  // this one complete.
  quarn_core::Result<qio::FileRef> open_file(std::string_view path, qio::OpenFlags flags, bool direct) override;
  quarn_core::Result<void> remove_file(std::string_view p) override { return inner_->remove_file(p); }
  bool supports_shared_wal_coordination() const override { return false; }
  quarn_core::Result<void> step() override {
    // With nothing queued even StepFails succeeds, so a fault shows only once a read is waiting.
    if (queue_.empty()) return {};
    // Returns before the pop: the read stays queued and its completion unfinished, so a caller has
    // only this error to stop on.
    if (fault_ == Fault::StepFails) return quarn_core::Err(quarn_core::TolveError::internal("the disk went away"));
    // The entry is moved into locals first, because pop_front destroys the element.
    auto [file, pos, c] = std::move(queue_.front());
    queue_.pop_front();
    if (fault_ == Fault::ReadFails) {
      c.error(quarn_core::CompletionError::io_error(EIO, "pread"));
      return {};
    }
    // The returned completion can be dropped: c is a copy of the one the reader holds, and
    // finishing either finishes both.
    QTRY_VOID(file->pread(pos, c));
    return {};
  }
  void delay(qio::FileRef f, uint64_t pos, qio::Completion c) { queue_.emplace_back(std::move(f), pos, std::move(c)); }

 private:
  std::shared_ptr<qio::IO> inner_;
  Fault fault_;
  std::deque<std::tuple<qio::FileRef, uint64_t, qio::Completion>> queue_;
};

// Only pread goes through the queue; writes, syncs, truncation, locks and size go straight to the
// inner file.
class FaultyReadFile final : public qio::File {
 public:
  FaultyReadFile(qio::FileRef inner, FaultyReadIO* io) : inner_(std::move(inner)), io_(io) {}
  quarn_core::Result<void> lock_file(bool exclusive) override { return inner_->lock_file(exclusive); }
  quarn_core::Result<void> unlock_file() override { return inner_->unlock_file(); }
  quarn_core::Result<qio::Completion> pread(uint64_t pos, qio::Completion c) override {
    // Queues the inner file, not this one, so that the step's pread does the real read instead of
    // queueing it again. The caller gets its completion back still pending.
    io_->delay(inner_, pos, c);
    return c;
  }
  quarn_core::Result<qio::Completion> pwrite(uint64_t pos, qio::BufferRef b, qio::Completion c) override {
    return inner_->pwrite(pos, std::move(b), std::move(c));
  }
  quarn_core::Result<qio::Completion> sync(qio::Completion c, qio::FileSyncType t) override {
    return inner_->sync(std::move(c), t);
  }
  quarn_core::Result<qio::Completion> pwritev(uint64_t pos, std::vector<qio::BufferRef> b, qio::Completion c) override {
    return inner_->pwritev(pos, std::move(b), std::move(c));
  }
  quarn_core::Result<uint64_t> size() const override { return inner_->size(); }
  quarn_core::Result<qio::Completion> truncate(uint64_t len, qio::Completion c) override {
    return inner_->truncate(len, std::move(c));
  }

 private:
  qio::FileRef inner_;
  // Not owned: the back end must outlive every file it opened.
  FaultyReadIO* io_;
};

quarn_core::Result<qio::FileRef> FaultyReadIO::open_file(std::string_view path, qio::OpenFlags flags, bool direct) {
  qio::FileRef f = QTRY(inner_->open_file(path, flags, direct));
  return qio::FileRef(std::make_shared<FaultyReadFile>(std::move(f), this));
}

TEST(SdkBuilder, BackEndFailuresWhileOpening) {
  TempDir dir;
  const std::string path = dir / "f.db";
  {
    // Builds a file with content through the default back end, so that the later opens have
    // something to read. The scope drops the database and connection before the path is opened
    // again.
    auto db = quarn::block_on(Builder(path).build());
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = db->connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(quarn::block_on(conn->execute("CREATE TABLE t(a)")));
  }
  {
    // The open waits on its reads and steps the back end itself: with the
    // reads merely delayed it gets there.
    auto io = std::make_shared<FaultyReadIO>(FaultyReadIO::Fault::None);
    Executor ex;
    auto db = ex.run(Builder(path).set_io(io).build());
    ASSERT_TRUE(db) << db.error().to_string();
    // Without this check the case would also pass if no read had ever waited.
    EXPECT_GT(ex.pending, 0u);
    EXPECT_EQ(ex.unwoken, 0u);
  }
  {
    auto io = std::make_shared<FaultyReadIO>(FaultyReadIO::Fault::StepFails);
    auto db = quarn::block_on(Builder(path).set_io(io).build());
    ASSERT_FALSE(db);
    // A failed step arrives as a general error with the "Internal error: " prefix added.
    EXPECT_EQ(db.error(), Error::general("Internal error: the disk went away")) << db.error().debug();
  }
  {
    auto io = std::make_shared<FaultyReadIO>(FaultyReadIO::Fault::ReadFails);
    auto db = quarn::block_on(Builder(path).set_io(io).build());
    ASSERT_FALSE(db);
    // A failed completion keeps its error number and operation name, unlike the step's failure
    // above.
    EXPECT_EQ(db.error(), Error::io_error(EIO, "pread")) << db.error().debug();
  }
}

TEST(SdkBuilder, EachConnectionHasItsOwnTransaction) {
  TempDir dir;
  auto db = quarn::block_on(Builder(dir / "t.db").build());
  ASSERT_TRUE(db) << db.error().to_string();
  auto c1 = db->connect();
  auto c2 = db->connect();
  ASSERT_TRUE(c1 && c2);
  // Runs before BEGIN and so commits by itself; otherwise c2 would not find the table while c1's
  // transaction is open.
  ASSERT_TRUE(quarn::block_on(c1->execute("CREATE TABLE t(a)")));
  ASSERT_TRUE(quarn::block_on(c1->execute("BEGIN")));
  ASSERT_TRUE(quarn::block_on(c1->execute("INSERT INTO t VALUES (1)")));
  // The row stream is local to each call, so no earlier read of c2 is still held open when it
  // counts again after the commit.
  auto count = [&](const quarn::Connection& c) -> int64_t {
    auto rows = quarn::block_on(c.query("SELECT count(*) FROM t"));
    EXPECT_TRUE(rows) << rows.error().to_string();
    auto row = quarn::block_on(rows->next());
    EXPECT_TRUE(row && *row);
    return *(*row)->get_value(0)->as_integer();
  };
  // The connection sees its own uncommitted row, 1, while the other still counts 0 until the
  // COMMIT.
  EXPECT_EQ(count(*c1), 1);
  EXPECT_EQ(count(*c2), 0);
  ASSERT_TRUE(quarn::block_on(c1->execute("COMMIT")));
  EXPECT_EQ(count(*c2), 1);
}

}  // namespace
