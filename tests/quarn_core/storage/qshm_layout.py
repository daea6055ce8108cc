"""Reads a "-qshm" coordination file with struct alone and prints its
fields, one "name=value" per line, for the layout test to compare with the
values the layout prescribes."""
import struct
import sys


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


b = open(sys.argv[1], "rb").read()
out = {"size": len(b), "magic": b[0:8].hex()}
names = ["version", "slot_count", "bitmap_words", "block_capacity", "hash_slots", "max_blocks",
         "block_count", "capacity", "len", "overflowed"]
out.update(zip(names, struct.unpack_from("<10I", b, 8)))
out["sequence"] = struct.unpack_from("<Q", b, 48)[0]
out.update(zip(["max_frame", "nbackfills", "transaction_count", "visibility_generation"],
               struct.unpack_from("<4Q", b, 56)))
out.update(zip(["checkpoint_seq", "checkpoint_epoch", "page_size", "salt_1", "salt_2", "checksum_1",
                "checksum_2"], struct.unpack_from("<7I", b, 88)))
out["proof_state"] = struct.unpack_from("<I", b, 116)[0]
out["proof_nbackfills"], out["proof_max_frame"] = struct.unpack_from("<2Q", b, 120)
proof = struct.unpack_from("<9I", b, 136)
out.update(zip(["proof_checkpoint_seq", "proof_page_size", "proof_salt_1", "proof_salt_2", "proof_checksum_1",
                "proof_checksum_2", "proof_db_page_count", "proof_db_header_crc", "proof_crc"], proof))
out["proof_crc_ok"] = int(crc32c(struct.pack("<I", 1) + b[120:168]) == proof[-1])
out["writer_owner"], out["checkpoint_owner"] = struct.unpack_from("<2Q", b, 176)
out["bitmap"] = hex(struct.unpack_from("<Q", b, 192)[0])
maxes = struct.unpack_from("<64Q", b, 200)
owners = struct.unpack_from("<64Q", b, 712)
out["claimed"] = ",".join(f"{i}:{m}:{o}" for i, (m, o) in enumerate(zip(maxes, owners))
                          if m != 2**64 - 1 or o != 0) or "none"
out["reserved_zero"] = int(b[172:176] == bytes(4) and b[1224:4096] == bytes(4096 - 1224))
entries = []
hash_ok = 1
for e in range(out["len"]):
    block = 4096 + (e // 4096) * 81920
    page, frame = struct.unpack_from("<2Q", b, block + 16 * (e % 4096))
    entries.append(f"{page}:{frame}")
    # The entry's position + 1 lies on its page's probe chain before an empty slot.
    h = (page * 383) % 8192
    while True:
        slot = struct.unpack_from("<H", b, block + 65536 + 2 * h)[0]
        if slot == 0:
            hash_ok = 0
            break
        if slot == e % 4096 + 1:
            break
        h = (h + 1) % 8192
out["entries"] = ",".join(entries) or "none"
out["hash_ok"] = hash_ok
for k, v in out.items():
    print(f"{k}={v}")
