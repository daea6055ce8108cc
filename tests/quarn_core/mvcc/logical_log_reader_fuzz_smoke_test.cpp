// The streaming reader's fuzz target for a short while inside the suite:
// the seeds of the whole-file target, plaintext and sealed, raw and framed.
#include <gtest/gtest.h>

// Runs the streaming reader's fuzz entry point as an ordinary test, over stored seeds plus
// generated logs and hand-built frame lists. The macro renames that entry point while its source
// is included, so the function gets a name of its own here.
#define LLVMFuzzerTestOneInput logical_log_reader_fuzz_one
#include "fuzz/logical_log_reader_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"

namespace {

TEST(LogicalLogReaderFuzzSmoke, Files) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_logical_log_frames");
  std::mt19937_64 rng(29);
  for (const bool sealed : {false, true}) {
    const auto ctx = logical_log_test::context_for(storage::CipherMode::Aes256Gcm);
    // The extensions version is needed because the third transaction carries portable changes.
    logical_log_test::MemoryLog log(0x5eed, kLogVersionExtensions, sealed ? &ctx : nullptr);
    for (uint64_t ts = 1; ts <= 3; ++ts) {
      const auto tx = logical_log_test::generated_tx(rng, ts, 3, ts == 2);
      ASSERT_TRUE(log.append(tx.ops, tx.op_count, ts,
                             ts == 3 ? std::optional(logical_log_test::generated_portable_changes(tx)) : std::nullopt));
    }
    // The leading control byte has bit 0 clear for these whole-file seeds, and bit 1 marks the
    // sealed log.
    seeds.push_back(std::string(1, sealed ? '\x02' : '\0') + std::string(log.file.begin(), log.file.end()));
  }
  for (char ctl : {'\x01', '\x03', '\x05', '\x09', '\x0b'}) {
    std::string in(1, ctl);
    // Each raw frame gets a five-byte prefix ending in the operations' length, low byte first: 300
    // bytes give 0x2C, 0x01.
    for (int f = 0; f < 3; ++f) {
      const auto tx = logical_log_test::generated_tx(rng, 1, 2, false);
      in += static_cast<char>(tx.op_count);
      in += static_cast<char>(f + 1);
      in += static_cast<char>(f == 1);
      in += static_cast<char>(tx.ops.size() & 0xFF);
      in += static_cast<char>(tx.ops.size() >> 8);
      in.append(tx.ops.begin(), tx.ops.end());
    }
    seeds.push_back(in);
  }
  // Words holding zero bytes need an explicit length, or construction would stop at the first
  // zero.
  const std::vector<std::string> words = {"MVTX", "MVEX", "MVTE", "2RVQ", std::string(8, '\0'),
                                          std::string(8, '\xff'), std::string("\x00\x00\xfe\xff\xff\xff", 6)};
  orrindb_cal::testing::run_fuzz_smoke(&logical_log_reader_fuzz_one, seeds, words, 2000);
}

}  // namespace
