/*
 * Checks that opens of one file in a process share a single Database, and when they must not.
 * Tests hold the first shared_ptr while opening again, then compare raw pointers: equal means the
 * registry handed out the existing object. The cases cover other names for the same file,
 * in-memory names, databases already released, opens racing on threads, and encryption keys that
 * differ. Two back ends built by hand show what happens when a file's identity cannot be found and
 * when the caller supplies the allocator.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory_resource>
#include <thread>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/encryption.h"
#include "tests/quarn_core/database_test_util.h"

namespace {

using namespace db_test;

// 64 hex digits make 32 bytes, the key length of both aes256gcm and aegis256. The same key
// therefore fits either cipher, and the wrong-cipher case below differs in the cipher alone.
const std::string kKey = std::string(64, 'a');
const std::string kOtherKey = std::string(64, 'b');

TEST(DatabaseRegistry, OneDatabasePerFile) {
  TempDir dir;
  const std::string path = dir / "one.db";
  auto a = open_path(path);
  ASSERT_TRUE(a) << a.error().to_string();
  fs::create_symlink(path, dir / "link.db");
  fs::create_hard_link(path, dir / "hard.db");
  // A hard link has a canonical path of its own, so comparing resolved paths would miss it; the
  // match has to rest on the identity of the file. a stays alive through the loop, which keeps its
  // entry usable.
  for (const std::string& p : {path, dir / "link.db", dir / "hard.db", dir / "./one.db"}) {
    auto b = open_path(p);
    ASSERT_TRUE(b) << p << ": " << b.error().to_string();
    EXPECT_EQ(a->get(), b->get()) << p;
  }
}

TEST(DatabaseRegistry, MemoryDatabasesAreIndependent) {
  for (const std::string p : {":memory:", ":memory:x", "file::memory:?cache=shared", ""}) {
    auto a = open_path(p);
    auto b = open_path(p);
    ASSERT_TRUE(a && b) << p;
    // Both databases are alive at this point, so different pointers really mean two objects and
    // not an address used again.
    EXPECT_NE(a->get(), b->get()) << p;
    EXPECT_EQ((*a)->get_database_canonical_path(), "");
  }
}

TEST(DatabaseRegistry, BlankPaddedMemoryNameSharesThroughTheRegistry) {
  const std::string p = " :memory: ";
  auto io = Database::io_for_path(p);
  // The name with blanks around it still selects the in-memory back end, but the match is
  // case-sensitive: :Memory: is treated as an ordinary path.
  EXPECT_NE(std::dynamic_pointer_cast<io::MemoryIO>(io), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<io::MemoryIO>(Database::io_for_path(":Memory:")), nullptr);
  // Both opens use the one io object, so they refer to the same in-memory file. Unlike the names
  // in the previous test, this one is shared.
  auto open = [&] {
    auto file = io->open_file(p, OpenFlags::Create(), true);
    EXPECT_TRUE(file);
    return Database::open_with_flags(io, p, storage::DatabaseFile::new_(*file), OpenFlags::Create(), {},
                                     std::nullopt);
  };
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

TEST(DatabaseRegistry, DeadEntryIsReplaced) {
  TempDir dir;
  const std::string path = dir / "dead.db";
  const void* first = nullptr;
  {
    // Both references end with this block, so nothing in the test keeps the first Database alive
    // for the open that follows.
    auto a = open_path(path);
    ASSERT_TRUE(a);
    first = a->get();
    auto again = open_path(path);
    EXPECT_EQ(again->get(), first);
  }
  auto b = open_path(path);
  ASSERT_TRUE(b) << b.error().to_string();
  // The new pointer is not compared with first, as the allocator may reuse the same address. A
  // connection count of 0 is checked instead.
  EXPECT_EQ((*b)->connection_count.load(), 0);
}

TEST(DatabaseRegistry, ConcurrentOpensShareOneDatabase) {
  TempDir dir;
  sqlite(dir / "c.db", "CREATE TABLE t(x); CREATE INDEX i ON t(x);");
  // got is released at the end of each round, so the threads of the next round race again to be
  // the first to open the file.
  for (int round = 0; round < 5; round++) {
    // Each thread writes only its own slot in the two vectors, so no lock is needed, and the
    // results are read after the joins.
    std::vector<std::shared_ptr<Database>> got(8);
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); i++)
      threads.emplace_back([&, i] {
        auto r = open_path(dir / "c.db");
        if (r) got[i] = *r;
        else errors[i] = r.error().to_string();
      });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_TRUE(got[i]) << errors[i];
      EXPECT_EQ(got[i], got[0]);
    }
  }
}

TEST(DatabaseRegistry, EncryptedDatabaseIsHandedOutOnlyForItsKey) {
  TempDir dir;
  const std::string path = dir / "enc.db";
  auto a = open_path(path, OpenFlags::Create(), {}, EncryptionOpts{"aes256gcm", kKey});
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ((*a)->encryption_cipher_mode.get(), storage::CipherMode::Aes256Gcm);

  // a is still open, so these attempts meet a live Database, and the options they bring must be
  // checked before it is shared.
  auto none = open_path(path);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "Invalid argument supplied: Database is encrypted but no encryption options provided");
  auto wrong = open_path(path, OpenFlags::Create(), {}, EncryptionOpts{"aes256gcm", kOtherKey});
  ASSERT_FALSE(wrong);
  auto wrong_cipher = open_path(path, OpenFlags::Create(), {}, EncryptionOpts{"aegis256", kKey});
  ASSERT_FALSE(wrong_cipher);
  // The same key with a space before it and a newline after it still matches, so blanks around the
  // key do not count as a difference.
  auto same = open_path(path, OpenFlags::Create(), {}, EncryptionOpts{"aes256gcm", " " + kKey + "\n"});
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->get(), a->get());

  // An unencrypted database is not handed to an open that brings a key.
  const std::string plain = dir / "plain.db";
  auto p = open_path(plain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(open_path(plain, OpenFlags::Create(), {}, EncryptionOpts{"aes256gcm", kKey}));
}

TEST(DatabaseRegistry, BadKeyOrCipherFailsBeforeAnything) {
  TempDir dir;
  // zz is not made of hex digits and is far too short for the cipher, so it is reported as an
  // invalid argument.
  auto bad_key = open_path(dir / "k.db", OpenFlags::Create(), {}, EncryptionOpts{"aes256gcm", "zz"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), TolveError::Kind::InvalidArgument);
  auto bad_cipher = open_path(dir / "k.db", OpenFlags::Create(), {}, EncryptionOpts{"rot13", kKey});
  ASSERT_FALSE(bad_cipher);
  EXPECT_NE(bad_cipher.error().to_string().find("Unknown cipher name: rot13"), std::string::npos);
}

// A back end that cannot tell which file a path names.
class NoIdentityIO final : public io::IO {
 public:
  explicit NoIdentityIO(std::shared_ptr<io::IO> inner) : inner_(std::move(inner)) {}
  Result<io::FileRef> open_file(std::string_view path, io::OpenFlags flags, bool direct) override {
    return inner_->open_file(path, flags, direct);
  }
  Result<void> remove_file(std::string_view path) override { return inner_->remove_file(path); }
  bool supports_shared_wal_coordination() const override { return false; }
  // Only this lookup fails, while opening and removing files go to the inner back end. The refusal
  // in the test below can therefore come only from the missing identity.
  Result<io::FileId> file_id(std::string_view) override { return Err(TolveError::internal("no file identity")); }

 private:
  std::shared_ptr<io::IO> inner_;
};

// Without the file's identity the registry cannot tell whether the file is
// open already: the open fails rather than making a second Database over
// the file. The allocator an open is given is the database's.
TEST(DatabaseRegistry, NoFileIdentityNoOpenAndTheAllocatorGiven) {
  TempDir dir;
  const std::string path = dir / "id.db";
  auto io = std::make_shared<NoIdentityIO>(io::UnixIO::new_());
  auto file = io->open_file(path, OpenFlags::Create(), true);
  ASSERT_TRUE(file);
  auto refused = Database::open_with_flags(io, path, storage::DatabaseFile::new_(*file), OpenFlags::Create(), {},
                                           std::nullopt);
  ASSERT_FALSE(refused);
  // The back end's error reaches the caller as it is, without a new message around it.
  EXPECT_EQ(refused.error().to_string(), "Internal error: no file identity");

  auto pool = std::make_shared<std::pmr::unsynchronized_pool_resource>();
  const std::string other = dir / "alloc.db";
  auto unix_io = Database::io_for_path(other);
  auto f = unix_io->open_file(other, OpenFlags::Create(), true);
  ASSERT_TRUE(f);
  auto db = Database::open_with_flags_with_allocator(unix_io, other, storage::DatabaseFile::new_(*f),
                                                     OpenFlags::Create(), {}, std::nullopt, pool);
  ASSERT_TRUE(db) << db.error().to_string();
  // Comparing the pointers shows that the database holds this very resource and not another one
  // built like it.
  EXPECT_EQ((*db)->allocator, pool);
  auto plain = open_path(dir / "plain.db");
  ASSERT_TRUE(plain);
  ASSERT_NE((*plain)->allocator, nullptr);
  // Without an allocator from the caller there is still a working default. A memory resource must
  // get a block back with the same size and alignment it was asked for, hence 24 and 8 in both
  // calls.
  void* p = (*plain)->allocator->allocate(24, 8);
  (*plain)->allocator->deallocate(p, 24, 8);
}

}  // namespace
