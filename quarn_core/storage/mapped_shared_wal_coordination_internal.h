#pragma once
// Offsets of the coordination file and in-place access to its words, shared
// by the files that implement MappedSharedWalCoordination.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarn_core::storage::shm {

inline constexpr uint64_t MAGIC = 0x004c41574d485351ull;  // "QSHMWAL\0" read as a little-endian word
inline constexpr uint32_t VERSION = 1;
inline constexpr uint64_t FREE = ~uint64_t{0};  // reader_max_frame of a free slot

// Header.
inline constexpr size_t MAGIC_AT = 0;
inline constexpr size_t VERSION_AT = 8;
inline constexpr size_t SLOT_COUNT_AT = 12;
inline constexpr size_t BITMAP_WORDS_AT = 16;
inline constexpr size_t BLOCK_CAPACITY_AT = 20;
inline constexpr size_t HASH_SLOTS_AT = 24;
inline constexpr size_t MAX_BLOCKS_AT = 28;
inline constexpr size_t BLOCK_COUNT_AT = 32;
inline constexpr size_t CAPACITY_AT = 36;
inline constexpr size_t INDEX_LEN_AT = 40;
inline constexpr size_t OVERFLOWED_AT = 44;
inline constexpr size_t SEQUENCE_AT = 48;
inline constexpr size_t MAX_FRAME_AT = 56;
inline constexpr size_t NBACKFILLS_AT = 64;
inline constexpr size_t TX_COUNT_AT = 72;
inline constexpr size_t VISIBILITY_AT = 80;
inline constexpr size_t CKPT_SEQ_AT = 88;
inline constexpr size_t CKPT_EPOCH_AT = 92;
inline constexpr size_t PAGE_SIZE_AT = 96;
inline constexpr size_t SALT_1_AT = 100;
inline constexpr size_t SALT_2_AT = 104;
inline constexpr size_t CHECKSUM_1_AT = 108;
inline constexpr size_t CHECKSUM_2_AT = 112;
// Backfill proof.
inline constexpr size_t PROOF_STATE_AT = 116;
inline constexpr size_t PROOF_NBACKFILLS_AT = 120;
inline constexpr size_t PROOF_MAX_FRAME_AT = 128;
inline constexpr size_t PROOF_CKPT_SEQ_AT = 136;
inline constexpr size_t PROOF_PAGE_SIZE_AT = 140;
inline constexpr size_t PROOF_SALT_1_AT = 144;
inline constexpr size_t PROOF_SALT_2_AT = 148;
inline constexpr size_t PROOF_CHECKSUM_1_AT = 152;
inline constexpr size_t PROOF_CHECKSUM_2_AT = 156;
inline constexpr size_t PROOF_DB_PAGES_AT = 160;
inline constexpr size_t PROOF_DB_CRC_AT = 164;
inline constexpr size_t PROOF_CRC_AT = 168;
inline constexpr size_t PROOF_END = 172;
inline constexpr size_t WRITER_OWNER_AT = 176;
inline constexpr size_t CHECKPOINT_OWNER_AT = 184;
// Reader registry (one bitmap word).
inline constexpr size_t BITMAP_AT = 192;
inline constexpr size_t READER_MAX_AT = 200;
inline constexpr size_t READER_OWNER_AT = 200 + 8 * 64;
// Backfill reach: the highest frame a checkpoint may have copied, or be
// copying, into the database file in this log generation (0 after a
// restart). Outside the sequence protocol: one word, seq_cst.
inline constexpr size_t BACKFILL_REACH_AT = 1224;
// Frame-index block.
inline constexpr size_t HASH_AT = 65536;

// Byte locks.
inline constexpr uint64_t OPEN_BYTE = 0;
inline constexpr uint64_t WRITER_BYTE = 1;
inline constexpr uint64_t CHECKPOINT_BYTE = 2;
inline constexpr uint64_t reader_byte(uint32_t i) { return 3 + uint64_t{i}; }

template <class T>
std::atomic_ref<T> word(uint8_t* base, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

inline uint32_t hash_of(uint64_t page) { return static_cast<uint32_t>((page * 383) % 8192); }

}  // namespace quarn_core::storage::shm
