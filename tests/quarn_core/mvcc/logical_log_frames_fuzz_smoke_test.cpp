// The logical log's whole-file fuzz target for a short while inside the
// suite: logs written by the framing code, plaintext and sealed, as raw
// files and as framed-mode input.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput logical_log_frames_fuzz_one
#include "fuzz/logical_log_frames_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#include "tests/orrindb-cal/src/fuzz_smoke.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"

namespace {

TEST(LogicalLogFramesFuzzSmoke, Files) {
  auto seeds = orrindb_cal::testing::read_seed_dir("fuzz_logical_log_frames");
  std::mt19937_64 rng(23);
  // Raw files: a plaintext log with an "MVEX" frame.
  logical_log_test::MemoryLog log(0x5eed, kLogVersionExtensions);
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    const auto tx = logical_log_test::generated_tx(rng, ts, 2, ts == 2);
    ASSERT_TRUE(log.append(tx.ops, tx.op_count, ts,
                           ts == 3 ? std::optional(logical_log_test::generated_portable_changes(tx)) : std::nullopt));
  }
  seeds.push_back(std::string(1, '\0') + std::string(log.file.begin(), log.file.end()));
  // Framed mode over real operations, under each cipher.
  for (char ctl : {'\x01', '\x03', '\x05', '\x0b'}) {
    std::string in(1, ctl);
    for (int f = 0; f < 2; ++f) {
      const auto tx = logical_log_test::generated_tx(rng, 1, 2, false);
      in += static_cast<char>(tx.op_count);
      in += static_cast<char>(f + 1);
      in += static_cast<char>(f);
      in += static_cast<char>(tx.ops.size() & 0xFF);
      in += static_cast<char>(tx.ops.size() >> 8);
      in.append(tx.ops.begin(), tx.ops.end());
    }
    seeds.push_back(in);
  }
  const std::vector<std::string> words = {"MVTX", "MVEX", "MVTE", "2RVQ", std::string(8, '\0'),
                                          std::string(8, '\xff'), std::string("\x00\x00\xfe\xff\xff\xff", 6)};
  orrindb_cal::testing::run_fuzz_smoke(&logical_log_frames_fuzz_one, seeds, words, 2000);
}

}  // namespace
