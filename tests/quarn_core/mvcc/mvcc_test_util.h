#pragma once
// A version store over an in-memory database file with its own pager, for
// the tests of beginning transactions and of the row operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarn_core/io/memory_io.h"
#include "quarn_core/mvcc/database/open.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"

namespace mvcc_test {

using namespace quarn_core;
using namespace quarn_core::mvcc::database;

inline mvcc::MvStoreOpenArgs open_args(std::shared_ptr<io::IO> io, std::string path, bool passive = false) {
  mvcc::MvStoreOpenArgs args;
  args.io = std::move(io);
  args.path = std::move(path);
  args.flags = io::OpenFlags::Create();
  args.passive_checkpoint = passive;
  return args;
}

struct StoreDb {
  std::shared_ptr<io::MemoryIO> io = io::MemoryIO::new_();
  std::shared_ptr<storage::Pager> pager;
  std::shared_ptr<MvStore> store;

  explicit StoreDb(bool passive = false) {
    auto file = io->open_file("test.db", io::OpenFlags::Create(), false);
    EXPECT_TRUE(file);
    storage::PagerSetup setup;
    setup.io = io;
    setup.file = *file;
    auto opened = storage::open_pager(std::move(setup));
    EXPECT_TRUE(opened) << opened.error().to_string();
    pager = *opened;
    auto s = open_version_store(open_args(io, "test.db", passive));
    EXPECT_TRUE(s) << s.error().to_string();
    store = *s;
  }

  uint64_t begin() {
    auto id = store->begin_tx_with_schema_generation(*pager, std::nullopt);
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  const Transaction& tx(uint64_t id) const { return store->txs.get(id)->value(); }
  void set_state(uint64_t id, mvcc::database::TransactionState s) { ASSERT_TRUE(tx(id).state.store(s)); }
};

}  // namespace mvcc_test
