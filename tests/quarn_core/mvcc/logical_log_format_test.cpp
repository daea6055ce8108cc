// The logical log's bytes: golden encodings, every decoder message, and
// round trips of generated transactions through frames and whole logs,
// plaintext and sealed with every cipher.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quarn_common/crc32c.h"
#include "quarn_core/coding.h"
#include "quarn_core/mvcc/persistent_storage/encrypted_payload.h"
#include "quarn_core/mvcc/persistent_storage/log_extension.h"
#include "quarn_core/mvcc/persistent_storage/log_frame_decoder.h"
#include "quarn_core/mvcc/proto_wire.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"

namespace {

using namespace logical_log_test;
using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so an expected encoding can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Table ids are stored as four little-endian bytes in two's complement: -2 becomes FE FF FF FF.
Bytes id_bytes(int32_t id) {
  Bytes b(4);
  write_le32(b.data(), static_cast<uint32_t>(id));
  return b;
}
// Comparisons go through this text form so that a failed expectation prints the bytes readably.
std::string hex(const Bytes& b) {
  std::string s;
  for (uint8_t x : b) {
    static const char* d = "0123456789abcdef";
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  return s;
}

// The length is what the golden cases depend on: it is added to the rowid's varint length to give
// the payload length.
const Bytes kRecord10 = {3, 1, 21, 7, 'h', 'e', 'l', 'l', 'o', '!'};  // a 10-byte record

// Each case builds bytes with the encoders; the table holds what the file
// must contain.
TEST(LogicalLogFormat, GoldenBytes) {
  // Runs an encoder on an empty buffer, so that each case holds just the bytes this one call
  // appended.
  auto op = [](auto fill) {
    Bytes out;
    fill(out);
    return out;
  };
  auto varint = [](uint64_t v) {
    Bytes out;
    write_proto_varint(out, v);
    return out;
  };
  // Rowid -1 is encoded as the unsigned value 2^64 - 1, which takes the full nine bytes of a
  // SQLite varint. An upsert of it with the 10-byte record therefore has payload length 19, and a
  // delete has 9.
  const Bytes minus_one_varint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const auto h = header_image(3);
  // An operation is a tag byte, a flags byte, a four-byte table id, a varint payload length and
  // the payload. Rowid 300 is 2 * 128 + 44, hence 82 2C, and with the 10-byte record the length is
  // 12. Flags 3 joins bit 0, the caller's bool, with bit 1, which announces a length-prefixed
  // extension after the payload. In that extension 0x18 is protobuf field 3 as a varint, and 0x0A
  // is 5 in zigzag form. Zigzag turns -64 into 127, which fits one byte, and -65 into 129, which
  // needs two.
  struct Case {
    const char* name;
    Bytes got, want;
  } cases[] = {
      {"delete rowid 5", op([](Bytes& o) { (void)append_delete_table_row_op(o, -2, false, 5); }),
       cat({{1, 0}, id_bytes(-2), {1, 5}})},
      {"upsert rowid 300, 10-byte record", op([&](Bytes& o) { (void)append_upsert_table_row_op(o, -7, true, 300, kRecord10); }),
       cat({{0, 1}, id_bytes(-7), {0x0C, 0x82, 0x2C}, kRecord10})},
      {"upsert rowid -1", op([&](Bytes& o) { (void)append_upsert_table_row_op(o, -1, false, -1, kRecord10); }),
       cat({{0, 0}, id_bytes(-1), {19}, minus_one_varint, kRecord10})},
      {"delete rowid -1", op([](Bytes& o) { (void)append_delete_table_row_op(o, -1, false, -1); }),
       cat({{1, 0}, id_bytes(-1), {9}, minus_one_varint})},
      {"resident delete with extension: flags 3",
       op([](Bytes& o) { (void)append_delete_table_row_op(o, -3, true, 5, encode_delete_portable_extension({}, {}, 5)); }),
       cat({{1, 3}, id_bytes(-3), {1, 5}, {2, 0x18, 0x0A}})},
      {"index upsert", op([&](Bytes& o) { (void)append_index_row_op(o, false, -9, false, kRecord10); }),
       cat({{2, 0}, id_bytes(-9), {10}, kRecord10})},
      {"index delete", op([&](Bytes& o) { (void)append_index_row_op(o, true, -9, true, kRecord10); }),
       cat({{3, 1}, id_bytes(-9), {10}, kRecord10})},
      {"header", op([&](Bytes& o) { append_update_header_op(o, h); }), cat({{4, 0, 0, 0, 0, 0, 100}, Bytes(h.begin(), h.end())})},
      {"delete extension of rowid 5", encode_delete_portable_extension({}, {}, 5), {0x18, 0x0A}},
      {"delete extension, all absent", encode_delete_portable_extension({}, Bytes{}, {}), {}},
      {"delete extension, identity and key",
       encode_delete_portable_extension(Bytes{'a', 'b'}, Bytes{'k'}, -1),
       {0x0A, 2, 'a', 'b', 0x12, 1, 'k', 0x18, 0x01}},
      {"zigzag -1", varint(zigzag_encode(-1)), {0x01}},
      {"zigzag -2", varint(zigzag_encode(-2)), {0x03}},
      {"zigzag -64", varint(zigzag_encode(-64)), {0x7F}},
      {"zigzag -65", varint(zigzag_encode(-65)), {0x81, 0x01}},
      {"metadata with equal key and value",
       op([](Bytes& o) {
         PortableLogicalBuilder b;
         b.add_metadata("k", "k");
         o = b.finish();
       }),
       {0x62, 1, 'k', 0x72, 4, 0x08, 0x00, 0x10, 0x00}},
      {"object map of -65",
       op([](Bytes& o) {
         PortableLogicalBuilder b;
         EXPECT_TRUE(b.add_object_map("users", -65));
         o = b.finish();
       }),
       cat({{0x62, 5}, bytes_of("users"), {0x6A, 5, 0x08, 0x81, 0x01, 0x10, 0x00}})},
      {"empty builder", PortableLogicalBuilder().finish(), {}},
      {"extension record",
       op([](Bytes& o) { ASSERT_TRUE(append_extension_record(o, 1, Bytes{7, 8})); }),
       {1, 0, 0, 0, 2, 0, 0, 0, 7, 8}},
  };
  // The metadata case has one string entry for both key and value, because equal strings are
  // interned once and both indexes are 0.
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;

  // Each chunk of up to 32768 bytes grows by a 16-byte tag and a 12-byte nonce. One byte past a
  // full chunk starts a second one: 32769 + 2 * 28 = 32825. An empty payload has no chunk and so
  // no overhead.
  for (auto [p, size] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 29}, {32768, 32796}, {32769, 32825}})
    EXPECT_EQ(encrypted_payload_blob_size(p, 32768, 16, 12).value(), size) << p;
}

TEST(LogicalLogFormat, HeaderAndSmallestFrames) {
  // The bytes of the salt all differ, so a wrong byte order in the header or in the checksum seed
  // would show.
  MemoryLog log(0x0102030405060708);
  ASSERT_TRUE(log.append({}, 0, 9));
  const Bytes& f = log.file;
  // The file header takes 56 bytes. An empty frame takes 32: a 24-byte frame header and an 8-byte
  // trailer of checksum and end marker.
  ASSERT_EQ(f.size(), 56u + 32u);
  EXPECT_EQ(hex(Bytes(f.begin(), f.begin() + 16)),
            hex({'2', 'R', 'V', 'Q', 2, 0, 56, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  // Bytes 16 to 51 are reserved and must be written as zero, since the header decoder refuses
  // other values there.
  EXPECT_TRUE(std::all_of(f.begin() + 16, f.begin() + 52, [](uint8_t b) { return b == 0; }));
  // The header checksum covers all 56 bytes with its own field, bytes 52 to 55, taken as zero, so
  // the field is cleared in a copy before the sum is formed.
  Bytes zeroed(f.begin(), f.begin() + 56);
  std::fill(zeroed.begin() + 52, zeroed.end(), 0);
  EXPECT_EQ(read_le32(f.data() + 52), quarn_common::crc32c(zeroed));
  // The frame: marker, sizes, timestamp, then the chain from the salt.
  EXPECT_EQ(hex(Bytes(f.begin() + 56, f.begin() + 80)),
            hex(cat({bytes_of("MVTX"), Bytes(8, 0), Bytes(4, 0), {9, 0, 0, 0, 0, 0, 0, 0}})));
  // The chain starts from the checksum of the salt as it lies in the file, little-endian, which
  // ties the first frame to this log's header.
  const uint8_t salt[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  const uint32_t seed = quarn_common::crc32c(salt);
  // The frame checksum extends the seed over the 24 header bytes. With no payload it follows
  // directly at offset 80, and the end marker behind it is not covered.
  EXPECT_EQ(read_le32(f.data() + 80), quarn_common::crc32c_extend(seed, std::span(f).subspan(56, 24)));
  EXPECT_EQ(hex(Bytes(f.begin() + 84, f.end())), hex(bytes_of("MVTE")));

  // A second frame alone, written after the first and chained from it.
  ASSERT_TRUE(log.append({}, 0, 10));
  EXPECT_EQ(log.file.size(), 56u + 64u);
  const auto img = read_log_image(log.file, nullptr);
  ASSERT_EQ(img.frames.size(), 2u);
  EXPECT_EQ(img.last_valid_offset, log.file.size());
  // The reader must arrive at the writer's running checksum, because the next frame's checksum is
  // chained from that value.
  EXPECT_EQ(img.running_crc, log.running_crc);
  EXPECT_EQ(img.end_reason, "");
}

// What each malformed header is refused for, and what counts as no header.
TEST(LogicalLogFormat, HeaderChecks) {
  const auto good = LogHeader::fresh(77).image();
  // Applies one change to a good header. The checksum is normally recomputed so that the changed
  // field itself is judged; the checksum case passes false to leave the old sum in place.
  auto with = [&](std::function<void(Bytes&)> change, bool fix_crc = true) {
    Bytes b(good.begin(), good.end());
    change(b);
    if (fix_crc) {
      // The field has to be zero before the sum is taken over the whole header, or the old
      // checksum would enter the new one.
      write_le32(b.data() + 52, 0);
      write_le32(b.data() + 52, quarn_common::crc32c(b));
    }
    return b;
  };
  struct Case {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {with([](Bytes& b) { b[6] = 57; }), "Invalid logical log header length 57"},
      {with([](Bytes& b) { b[0] = 'X'; }), "Invalid logical log magic"},
      {with([](Bytes& b) { b[4] = 4; }), "Unsupported logical log version 4"},
      {with([](Bytes& b) { b[5] = 2; }), "Invalid logical log header flags"},
      {with([](Bytes& b) { b[9] ^= 1; }, false), "Logical log header checksum mismatch"},
      {with([](Bytes& b) { b[30] = 1; }), "Logical log header reserved bytes must be zero"},
      {Bytes(good.begin(), good.begin() + 40), "Logical log header too small"},
  };
  // Each case must fail as corruption and with its exact text, so a header refused for a different
  // reason also fails the test.
  for (const auto& c : cases) {
    auto r = decode_log_header(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_TRUE(r.error().is(TolveError::Kind::Corrupt));
  }
  // Header flags 1 is accepted while 2, in the table above, is refused. Likewise version 3 decodes
  // and version 4 does not.
  EXPECT_TRUE(decode_log_header(with([](Bytes& b) { b[5] = 1; })));
  EXPECT_EQ(decode_log_header(with([](Bytes& b) { b[4] = 3; }))->version, 3);
  // A header counts as absent when the file is shorter than 56 bytes, whatever those bytes are, or
  // when the 56 bytes are all zero.
  EXPECT_TRUE(log_header_absent(Bytes(55, 1)));
  EXPECT_TRUE(log_header_absent(Bytes(56, 0)));
  EXPECT_FALSE(log_header_absent(Bytes(good.begin(), good.end())));

  // A damaged header is reported as Invalid, distinct from NoHeader, and the valid offset is still
  // placed just past the header's 56 bytes.
  const auto invalid = read_log_image(with([](Bytes& b) { b[6] = 57; }), nullptr);
  EXPECT_EQ(invalid.header_state, LogImage::HeaderState::Invalid);
  EXPECT_EQ(invalid.last_valid_offset, 56u);
  EXPECT_EQ(read_log_image(Bytes(56, 0), nullptr).header_state, LogImage::HeaderState::NoHeader);
}

// The three outcomes exclude each other: an error text, a request for more bytes, or a parsed
// operation.
struct OpOutcome {
  std::string error;  // empty: no error
  bool incomplete = false;
  std::optional<OpParse> parsed;
};
// The parser returns an error, or an optional that is empty when the buffer ends before the
// operation does. The 42 is passed in by the caller and comes back as the second member of the
// ParsedOp.
OpOutcome parse_one(const Bytes& b) {
  auto r = try_parse_one_op_from_buf(b, 42);
  if (!r) return {std::string(r.error().text())};
  if (!*r) return {"", true};
  return {"", false, std::move(**r)};
}

TEST(LogicalLogOps, DecoderMessages) {
  // Eight varint bytes carry 56 bits, so a nine-byte form is accepted only for values that need
  // it. This one encodes 1 and must be refused.
  const Bytes nine_short = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};  // below 2^56
  // This decodes to 2^64 - 1, so adding any further length to it would wrap around. The decoder
  // must notice that before it uses the sum.
  const Bytes max_varint(9, 0xFF);
  Bytes header99 = cat({{4, 0, 0, 0, 0, 0, 99}, Bytes(99, 0)});
  Bytes header_bad_magic = cat({{4, 0, 0, 0, 0, 0, 100}, Bytes(100, 'x')});
  // Incomplete means that more input could still finish the operation, so even a declared payload
  // of 2^28 - 1 bytes with nothing behind it is no error. Tag, flags and table id faults are
  // errors, since further bytes cannot mend them. Inside an extension the length is already
  // settled, so a field that runs past it is an error too: 0A 05 'a' declares five bytes of field
  // 1 where one is left.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: incomplete
  } cases[] = {
      {"five bytes", {0, 0, 0xFE, 0xFF, 0xFF}, nullptr},
      {"head alone", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
      {"payload length cut", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, nullptr},
      {"payload cut", {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 'a'}, nullptr},
      {"huge payload, not yet here", cat({{0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x7F}}), nullptr},
      {"extension cut", cat({{1, 2}, id_bytes(-1), {1, 5, 3, 0x18}}), nullptr},
      {"unknown tag", cat({{5, 0}, id_bytes(-1), {0}}), "Unknown op tag: 5"},
      {"positive table id", cat({{0, 0}, id_bytes(2), {3, 1, 'a', 'b'}}), "Invalid op flags or non-negative table_id"},
      {"zero table id", cat({{2, 0}, id_bytes(0), {0}}), "Invalid op flags or non-negative table_id"},
      {"flags 4", cat({{0, 4}, id_bytes(-2), {3, 1, 'a', 'b'}}), "Invalid op flags or non-negative table_id"},
      {"header with flags", cat({{4, 1}, id_bytes(0), {0}}), "Invalid UPDATE_HEADER flags/table_id"},
      {"header with table id", cat({{4, 0}, id_bytes(-1), {0}}), "Invalid UPDATE_HEADER flags/table_id"},
      {"header of 99 bytes", header99, "UPDATE_HEADER wrong payload size"},
      {"header without magic", header_bad_magic, "UPDATE_HEADER bad SQLite magic"},
      {"short nine-byte payload length", cat({{0, 0}, id_bytes(-1), nine_short}), "Invalid varint"},
      {"payload length overflow", cat({{0, 0}, id_bytes(-1), max_varint}), "op payload length overflow"},
      {"extension length overflow", cat({{1, 2}, id_bytes(-1), {1, 5}, max_varint}), "op extension length overflow"},
      {"short nine-byte rowid", cat({{0, 0}, id_bytes(-1), {10}, nine_short, {0}}), "Bad rowid varint in UPSERT_TABLE"},
      {"empty upsert payload", cat({{0, 0}, id_bytes(-1), {0}}), "Bad rowid varint in UPSERT_TABLE"},
      {"rowid past payload", cat({{1, 0}, id_bytes(-1), {1, 0x81}}), "Bad rowid varint in DELETE_TABLE"},
      {"extension wire type 5", cat({{1, 2}, id_bytes(-1), {1, 5, 1, 0x25}}),
       "unsupported protobuf wire type in op extension: 5"},
      {"identity past extension", cat({{1, 2}, id_bytes(-1), {1, 5, 3, 0x0A, 5, 'a'}}),
       "delete identity record exceeds op extension"},
      {"key past extension", cat({{1, 2}, id_bytes(-1), {1, 5, 2, 0x12, 1}}), "delete PK record exceeds op extension"},
      {"identity length overflow",
       cat({{1, 2}, id_bytes(-1), {1, 5, 11, 0x0A}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}),
       "delete identity record length overflow"},
      {"other field past extension", cat({{1, 2}, id_bytes(-1), {1, 5, 2, 0x2A, 3}}),
       "protobuf length-delimited field exceeds extension"},
      {"extension varint cut", cat({{1, 2}, id_bytes(-1), {1, 5, 2, 0x08, 0x80}}), "truncated protobuf varint"},
  };
  for (const auto& c : cases) {
    const auto got = parse_one(c.bytes);
    if (c.error) {
      EXPECT_EQ(got.error, c.error) << c.name;
    } else {
      // The error text is printed because a refusal where incomplete was expected is otherwise
      // hard to tell from a complete parse.
      EXPECT_TRUE(got.incomplete) << c.name << ": " << got.error;
    }
  }
}

TEST(LogicalLogOps, DecodesPayloadsAndExtensions) {
  auto upsert = parse_one(cat({{0, 0}, id_bytes(-2), {3, 1, 'a', 'b'}, {9, 9}}));
  ASSERT_TRUE(upsert.parsed) << upsert.error;
  // Six head bytes, one length byte and three payload bytes make 10. The two trailing 9s belong to
  // whatever follows and must stay unconsumed.
  EXPECT_EQ(upsert.parsed->consumed, 10u);
  EXPECT_EQ(upsert.parsed->op, (ParsedOp{ParsedOp::UpsertTableRow{-2, 1, bytes_of("ab"), false}, 42}));

  // The identity record stands in for an empty payload; a payload wins.
  const Bytes ext = {0x0A, 3, 'a', 'b', 'c', 0x12, 1, 'x', 0x20, 0x07, 0x2A, 1, 'q'};
  auto del = parse_one(cat({{1, 3}, id_bytes(-4), {1, 7, static_cast<uint8_t>(ext.size())}, ext}));
  // Fields 1 and 2 of the extension supply the record and the key record. Fields 4 (0x20, a
  // varint) and 5 (0x2A, length-delimited) are stepped over by their wire types.
  ASSERT_TRUE(del.parsed) << del.error;
  EXPECT_EQ(del.parsed->op, (ParsedOp{ParsedOp::DeleteTableRow{-4, 7, bytes_of("abc"), bytes_of("x"), true}, 42}));
  auto del_rest = parse_one(cat({{1, 2}, id_bytes(-4), {3, 7, 'z', 'z', static_cast<uint8_t>(ext.size())}, ext}));
  ASSERT_TRUE(del_rest.parsed) << del_rest.error;
  // Here the payload of three bytes leaves "zz" after the rowid, so "abc" from the extension is
  // not used, while the key record still comes from field 2.
  EXPECT_EQ(std::get<ParsedOp::DeleteTableRow>(del_rest.parsed->op.op).record, bytes_of("zz"));
  EXPECT_EQ(std::get<ParsedOp::DeleteTableRow>(del_rest.parsed->op.op).pk_record, bytes_of("x"));

  // An upsert's extension is skipped, whatever it holds.
  auto upsert_ext = parse_one(cat({{2, 2}, id_bytes(-4), {1, 'k', 2, 0xFF, 0xFF}}));
  ASSERT_TRUE(upsert_ext.parsed) << upsert_ext.error;
  // The count is 6 + 1 + 1 + 1 + 2. The extension FF FF would be a truncated varint if it were
  // parsed, yet its two bytes must still be counted or the next operation would start in the wrong
  // place.
  EXPECT_EQ(upsert_ext.parsed->consumed, 11u);
}

TEST(LogicalLogOps, WholePayloads) {
  Bytes one, three;
  // Each of these deletes is 8 bytes long: six of head, one of length and one of rowid. The sizes
  // in the table below follow from that.
  ASSERT_TRUE(append_delete_table_row_op(one, -2, false, 5));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_delete_table_row_op(three, -2, false, 5));
  const Bytes one_and_half = cat({one, Bytes(one.begin(), one.begin() + 4)});
  // A payload must have the declared length and hold exactly the declared number of operations.
  // Three deletes read with a count of 2 stop at byte 16 of 24 and are refused. Running out of
  // bytes, which the single-operation parser reports as incomplete, is an error here because the
  // payload is whole.
  struct Case {
    Bytes bytes;
    uint64_t expected_len;
    uint32_t op_count;
    std::string error;
  } cases[] = {
      {one, 9, 1, "decrypted size (8) != payload_size (9)"},
      {one, 8, 0, "trailing bytes after ops: consumed 0, total 8"},
      {three, 24, 2, "trailing bytes after ops: consumed 16, total 24"},
      {one_and_half, 12, 2, "incomplete op in decrypted payload"},
      {cat({one, {7, 0, 0, 0, 0, 0}}), 14, 2, "Unknown op tag: 7"},
  };
  for (const auto& c : cases) {
    auto r = parse_ops_from_plaintext(c.bytes, c.expected_len, c.op_count, 1);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // No bytes with a count of zero is a valid payload and gives an empty list, as for an empty
  // transaction.
  EXPECT_EQ(parse_ops_from_plaintext({}, 0, 0, 1)->size(), 0u);
  EXPECT_EQ(parse_ops_from_plaintext(three, 24, 3, 1)->size(), 3u);
  // A count far beyond the bytes fails on the bytes, not on memory.
  EXPECT_EQ(parse_ops_from_plaintext(one, 8, 0xFFFFFFFF, 1).error().text(), "incomplete op in decrypted payload");
}

TEST(LogicalLogOps, ExtensionBlocks) {
  Bytes block;
  // The record of type 2 comes first, so finding "keep" shows that the search steps over other
  // types by their length.
  ASSERT_TRUE(append_extension_record(block, 2, bytes_of("skip")));
  ASSERT_TRUE(append_extension_record(block, 1, bytes_of("keep")));
  EXPECT_EQ(find_extension_payload(block, 2).value(), bytes_of("keep"));
  // A block without records is not an error; the result is an empty payload.
  EXPECT_EQ(find_extension_payload({}, 0).value(), Bytes{});

  // A record header is a two-byte type, two bytes of flags and a four-byte length, all
  // little-endian. Here the type is 1, the flags are 5 and the length is 0.
  Bytes flagged = {1, 0, 5, 0, 0, 0, 0, 0};
  // The count and the bytes must agree exactly, so the same two-record block fails with a count of
  // 1 and with a count of 3. The stray zero byte is refused although the wanted record has already
  // been found by then, so the walk does not stop at the match. A count of 0xFFFFFFFF over no
  // bytes fails at the first header.
  struct Case {
    Bytes bytes;
    uint32_t count;
    const char* error;
  } cases[] = {
      {cat({block, {0}}), 2, "extension block has trailing bytes"},
      {block, 1, "extension block has trailing bytes"},
      {block, 3, "extension record header is truncated"},
      {Bytes(block.begin(), block.end() - 1), 2, "extension record payload is truncated"},
      {flagged, 1, "unsupported extension flags for type 1: 0x5"},
      {{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 1, "extension record payload is truncated"},
      {{}, 0xFFFFFFFF, "extension record header is truncated"},
  };
  for (const auto& c : cases) {
    auto r = find_extension_payload(c.bytes, c.count);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(LogicalLogOps, ProtobufVarints) {
  // Unlike the SQLite form, a protobuf varint puts its low seven bits first: 96 01 is 22 + 1 * 128
  // = 150, and the 0x55 after it is left unread. Nine bytes carry 63 bits, so the tenth can add
  // only bit 63, and a tenth byte of 0x81 overflows.
  struct Case {
    Bytes bytes;
    std::optional<uint64_t> value;
    const char* error;
    size_t end;
  } cases[] = {
      {{0x00}, 0, nullptr, 1},
      {{0x96, 0x01, 0x55}, 150, nullptr, 2},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, uint64_t{1} << 63, nullptr, 10},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX, nullptr, 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}, {}, "protobuf varint overflows u64", 0},
      {{0x80, 0x80}, {}, "truncated protobuf varint", 0},
      {{}, {}, "truncated protobuf varint", 0},
  };
  for (const auto& c : cases) {
    // The reader moves pos past the bytes it used. The end position is compared on success only.
    size_t pos = 0;
    auto r = read_proto_varint_from_buf(c.bytes, pos);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(pos, c.end);
    }
  }
  // The two extremes matter most, since mapping signed to unsigned there uses all 64 bits.
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
}

TEST(PortableLogical, BuilderInterningAndObjectMaps) {
  PortableLogicalBuilder b;
  // A refused name must leave the string table untouched, or the output would carry a string that
  // nothing refers to.
  EXPECT_FALSE(b.add_object_map("sqlite_sequence", -5));
  EXPECT_TRUE(b.strings().empty());
  EXPECT_TRUE(b.add_object_map("users", -2));
  EXPECT_FALSE(b.add_object_map("accounts", -2));  // mapped once, whatever the name
  EXPECT_TRUE(b.add_object_map("users", -3));      // one string for both
  b.add_metadata("users", "x");
  // Strings keep the order of their first use. "accounts" is missing because its mapping was
  // refused, and the second "users" added nothing.
  EXPECT_EQ(b.strings(), (std::vector<std::string>{"users", "x"}));
  // Interning a known string returns its existing index instead of adding an entry.
  EXPECT_EQ(b.intern_string("x"), 1u);

  // The filters are case-sensitive, so "Sqlite_x" passes. Near misses show where they end:
  // "__quarn_internalx" lacks the underscore after the prefix, and "quarn_cdc2" passes although
  // "quarn_cdc" and "quarn_cdc_version" do not.
  struct Name {
    const char* name;
    bool portable;
  } names[] = {{"users", true},          {"sqlite_master", false},  {"Sqlite_x", true},
               {"__quarn_internal_mvcc_meta", false}, {"__quarn_internalx", true}, {"quarn_sync_a", false},
               {"quarn_cdc", false},     {"quarn_cdc_version", false}, {"quarn_cdc2", true}};
  for (const auto& n : names) EXPECT_EQ(is_portable_logical_name(n.name), n.portable) << n.name;
  // The row type is matched without regard to case, and a root page of 0 is accepted. The name
  // filter applies to rows too, which is why "sqlite_stat1" is refused.
  EXPECT_TRUE(is_portable_schema_row({"TABLE", "t", 2}));
  EXPECT_TRUE(is_portable_schema_row({"Trigger", "t", 0}));
  EXPECT_FALSE(is_portable_schema_row({"table", "sqlite_stat1", 2}));
  EXPECT_FALSE(is_portable_schema_row({"sequence", "t", 2}));
}

TEST(PortableLogical, SchemaRowFromRecord) {
  auto rec = [](std::vector<Value> v) { return record_of(v); };
  // The columns are those of sqlite_schema: type, name, table name, root page and SQL text. The
  // parsed row keeps the first, second and fourth.
  auto row = portable_schema_row_from_record(
      rec({Value::text("table"), Value::text("t"), Value::text("t"), Value::integer(7), Value::text("CREATE TABLE t(a)")}));
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->type, "table");
  EXPECT_EQ(row->name, "t");
  EXPECT_EQ(row->rootpage, 7);
  // The expected texts take the offending value from debug(), so these cases check which column is
  // blamed and which value is shown without fixing how a value is printed.
  struct Case {
    Bytes record;
    std::string error;
  } cases[] = {
      {rec({Value::text("table"), Value::text("t"), Value::text("t"), Value::integer(7)}),
       "sqlite_schema record must have at least 5 columns, got 4"},
      {rec({Value::integer(1), Value::text("t"), Value::text("t"), Value::integer(7), Value::null()}),
       "sqlite_schema.type must be text in sqlite_schema record, got " + ValueRef::integer(1).debug()},
      {rec({Value::text("table"), Value::null(), Value::text("t"), Value::integer(7), Value::null()}),
       "sqlite_schema.name must be text in sqlite_schema record, got " + ValueRef::null().debug()},
      {rec({Value::text("table"), Value::text("t"), Value::text("t"), Value::text("7"), Value::null()}),
       "sqlite_schema.rootpage must be integer in sqlite_schema record, got " + ValueRef::text("7").debug()},
  };
  for (const auto& c : cases) {
    auto r = portable_schema_row_from_record(c.record);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().is(TolveError::Kind::Corrupt));
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Frames a decoder must refuse, each built from a good one.
TEST(LogicalLogFrames, InvalidFrames) {
  // A fixed seed gives the same transaction on each run, so the byte offsets changed below always
  // hit the same data.
  std::mt19937_64 rng(5);
  const auto tx = generated_tx(rng, 3, 4, false);
  MemoryLog v2(11);
  ASSERT_TRUE(v2.append(tx.ops, tx.op_count, 3));
  MemoryLog v3(11, kLogVersionExtensions);
  // An extension payload that is present but empty still produces an "MVEX" frame; leaving the
  // argument out, as above, gives "MVTX".
  ASSERT_TRUE(v3.append(tx.ops, tx.op_count, 3, Bytes{}));
  const size_t frame = 56;
  // Works on a copy of the file, so the cases do not affect one another.
  auto damaged = [&](const MemoryLog& log, std::function<void(Bytes&)> change) {
    Bytes f = log.file;
    change(f);
    return read_log_image(f, nullptr);
  };
  // Re-chains a frame whose header was changed, so that only the change is judged.
  auto rechain = [&](Bytes& f) {
    // The last eight bytes are the checksum and the end marker, so the sum covers the frame from
    // its marker up to there. It starts from the salt's seed, which is right only for the first
    // frame of a log; a later one would continue from the frame before it.
    const size_t end = f.size() - 8;
    write_le32(f.data() + end, quarn_common::crc32c_extend(LogHeader::fresh(11).chain_seed(),
                                                           std::span(f).subspan(frame, end - frame)));
  };
  // Changes inside the file header recompute the header checksum, so the file still opens and the
  // frame is what gets refused. The flags cases leave the frame checksum stale and still expect
  // the header message, so that check comes first. A payload size of 2^64 - 4 would wrap if the
  // frame's own 32 bytes were added to it, and must read as an incomplete frame rather than a tiny
  // one.
  struct Case {
    const char* name;
    LogImage img;
    const char* reason;
  } cases[] = {
      {"marker", damaged(v2, [&](Bytes& f) { f[frame] = 'X'; }), "invalid frame marker"},
      {"MVEX behind version 2", damaged(v3, [&](Bytes& f) {
         f[4] = 2;
         write_le32(f.data() + 52, 0);
         write_le32(f.data() + 52, quarn_common::crc32c(std::span(f).first(56)));
       }),
       "MVEX frame in a version 2 log"},
      {"extension flags 2", damaged(v3, [&](Bytes& f) { f[frame + 36] = 2; }), "inconsistent MVEX frame header"},
      {"extension flags 0", damaged(v3, [&](Bytes& f) { f[frame + 36] = 0; }), "inconsistent MVEX frame header"},
      {"checksum off by one", damaged(v2, [&](Bytes& f) { f[f.size() - 8] ^= 1; }), "frame checksum mismatch"},
      {"salt changed", damaged(v2, [&](Bytes& f) {
         f[8] ^= 1;
         write_le32(f.data() + 52, 0);
         write_le32(f.data() + 52, quarn_common::crc32c(std::span(f).first(56)));
       }),
       "frame checksum mismatch"},
      {"end marker", damaged(v2, [&](Bytes& f) { f[f.size() - 1] = 'X'; }), "frame end marker mismatch"},
      {"one op less", damaged(v2, [&](Bytes& f) {
         f[frame + 12] -= 1;
         rechain(f);
       }),
       "trailing bytes after ops: consumed"},
      {"payload size beyond the file", damaged(v2, [&](Bytes& f) {
         write_le64(f.data() + frame + 4, UINT64_MAX - 3);
         rechain(f);
       }),
       "incomplete frame"},
      {"cut before its end marker", damaged(v2, [&](Bytes& f) { f.pop_back(); }), "incomplete frame"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.img.header_state, LogImage::HeaderState::Valid) << c.name;
    EXPECT_TRUE(c.img.frames.empty()) << c.name;
    // With its only frame refused, the log is valid up to the end of the file header and no
    // further.
    EXPECT_EQ(c.img.last_valid_offset, 56u) << c.name;
    // Only the beginning is compared, because the message about trailing bytes goes on with counts
    // that depend on the generated operations.
    EXPECT_EQ(c.img.end_reason.substr(0, std::string(c.reason).size()), c.reason) << c.name << ": " << c.img.end_reason;
  }
}

// The portable payload's first field is the offset just past its frame.
uint64_t end_offset_of(const Bytes& portable_payload) {
  // The position is carried from one read to the next: past the length prefix, past the tag 0x08
  // (field 1 as a varint), then to the offset itself.
  size_t pos = 0;
  (void)read_proto_varint_from_buf(portable_payload, pos);  // message length
  EXPECT_EQ(portable_payload[pos], 0x08);
  ++pos;
  return *read_proto_varint_from_buf(portable_payload, pos);
}

// Generated transactions of every operation kind and value type, framed as
// "MVTX" and "MVEX", plaintext and with every cipher, read back equal.
TEST(LogicalLogFrames, RoundTrips) {
  using storage::CipherMode;
  const CipherMode modes[] = {CipherMode::None,       CipherMode::Aes128Gcm,  CipherMode::Aes256Gcm,
                              CipherMode::Aegis256,   CipherMode::Aegis128L,  CipherMode::Aegis128X2,
                              CipherMode::Aegis128X4, CipherMode::Aegis256X2, CipherMode::Aegis256X4};
  for (CipherMode mode : modes) {
    std::optional<storage::EncryptionContext> ctx;
    if (mode != CipherMode::None) ctx = context_for(mode);
    // The pointer refers into ctx, which therefore has to outlive both the log and the read below.
    // Null stands for plaintext.
    const auto* enc = ctx ? &*ctx : nullptr;
    std::mt19937_64 rng(static_cast<uint64_t>(mode) + 1);
    // Version 3 is used throughout because it admits both frame kinds in one log.
    MemoryLog log(rng(), kLogVersionExtensions, enc);
    std::vector<GeneratedTx> txs;
    std::vector<bool> extended;
    for (uint64_t ts = 1; ts <= 12; ++ts) {
      // Small and large transactions: the large ones cross chunk boundaries.
      txs.push_back(generated_tx(rng, ts, ts % 4 == 0 ? 400 : 1 + rng() % 8, ts % 5 == 0));
      // Timestamps 3, 6, 9 and 12 carry an extension and 4, 8 and 12 are large, so the last
      // transaction covers both at once.
      extended.push_back(ts % 3 == 0);
      const auto& tx = txs.back();
      ASSERT_TRUE(log.append(tx.ops, tx.op_count, ts,
                             extended.back() ? std::optional(generated_portable_changes(tx)) : std::nullopt));
    }
    const auto img = read_log_image(log.file, enc);
    // This must stop the test on a mismatch, since the loop below indexes frames by transaction.
    ASSERT_EQ(img.frames.size(), txs.size()) << storage::cipher_mode_name(mode) << ": " << img.end_reason;
    EXPECT_EQ(img.end_reason, "");
    EXPECT_EQ(img.running_crc, log.running_crc);
    uint64_t end = 56;
    for (size_t i = 0; i < txs.size(); ++i) {
      const auto& f = img.frames[i];
      // Added before the checks, so that end is the offset just past this frame, the value stored
      // in its extension payload.
      end += f.size;
      EXPECT_EQ(f.ops, txs[i].expected) << "frame " << i;
      EXPECT_EQ(f.header.extended, extended[i]);
      // The header records the plaintext length of the operations under every cipher, not the
      // larger sealed size.
      EXPECT_EQ(f.header.payload_size, txs[i].ops.size());
      if (extended[i]) {
        EXPECT_EQ(end_offset_of(f.extension_payload), end) << "frame " << i;
      }
    }
    // The frame sizes must add up to the whole file, leaving no gap between frames and nothing
    // after the last.
    EXPECT_EQ(end, log.file.size());

    // Without the key, or with another cipher's, the first sealed frame
    // ends the log.
    if (enc) {
      // Picks a cipher that differs from the one in use: Aegis256 normally, and Aes256Gcm when the
      // log itself was sealed with Aegis256.
      const auto other = context_for(mode == CipherMode::Aegis256 ? CipherMode::Aes256Gcm : CipherMode::Aegis256);
      const auto wrong = read_log_image(log.file, &other);
      EXPECT_TRUE(wrong.frames.empty());
      EXPECT_EQ(wrong.last_valid_offset, 56u);
    }
  }
}

// Chunk geometry at the boundary: one chunk of exactly 32768 bytes, and two
// chunks for one byte more; the size field seen by the last chunk only.
TEST(LogicalLogFrames, ChunkBoundaries) {
  const auto ctx = context_for(storage::CipherMode::Aes256Gcm);
  for (size_t extra : {0, 1}) {
    // One index upsert whose operation is 32768 + extra bytes long.
    const size_t key_len = 32768 + extra - 6 - 3;
    Bytes ops;
    ASSERT_TRUE(append_index_row_op(ops, false, -3, false, Bytes(key_len, 0x11)));
    // The operation is six bytes of head, a three-byte length and the key. The length needs three
    // varint bytes because 32759 is above 16383, the most that two can hold.
    ASSERT_EQ(ops.size(), 32768 + extra);
    MemoryLog log(99, kLogVersion, &ctx);
    ASSERT_TRUE(log.append(ops, 1, 4));
    // What remains after the file header, the frame header and the trailer are removed is the
    // sealed payload.
    const size_t sealed = log.file.size() - 56 - 24 - 8;
    EXPECT_EQ(sealed, extra == 0 ? 32796u : 32825u);
    const auto img = read_log_image(log.file, &ctx);
    ASSERT_EQ(img.frames.size(), 1u) << img.end_reason;

    // The first chunk opens only with the associated data it was sealed with.
    const ChunkBinding b{99, ops.size(), 1, 4};
    // The payload starts at 56 + 24 = 80. A stored chunk is its ciphertext, the 16-byte tag and
    // then the 12-byte nonce.
    const auto first = std::span<const uint8_t>(log.file).subspan(80, 32768 + 16);
    const auto nonce = std::span<const uint8_t>(log.file).subspan(80 + 32768 + 16, 12);
    Bytes out;
    // The last argument says whether this is the final chunk: true when the payload fits one
    // chunk, false when one byte spills into a second.
    EXPECT_TRUE(ctx.decrypt_raw_with_ad_into(first, nonce, chunk_associated_data(b, 0, extra == 0), out));
    // With that flag reversed the tag must not verify, so a first chunk cannot be passed off as
    // the whole payload, nor the reverse.
    EXPECT_FALSE(ctx.decrypt_raw_with_ad_into(first, nonce, chunk_associated_data(b, 0, extra != 0), out));
  }
  // An empty payload stores no chunk at all.
  MemoryLog empty(1, kLogVersion, &ctx);
  // The frame is still written and read back, with its trailer directly behind its header.
  ASSERT_TRUE(empty.append({}, 0, 1));
  EXPECT_EQ(empty.file.size(), 56u + 32u);
  EXPECT_EQ(read_log_image(empty.file, &ctx).frames.size(), 1u);
}

// A log ends at the first frame cut short, wherever the cut falls, and at
// stray bytes after the last frame.
TEST(LogicalLogFrames, TornTails) {
  std::mt19937_64 rng(8);
  MemoryLog log(3);
  std::vector<size_t> ends;
  for (uint64_t ts = 1; ts <= 3; ++ts) {
    const auto tx = generated_tx(rng, ts, 3, false);
    ASSERT_TRUE(log.append(tx.ops, tx.op_count, ts));
    ends.push_back(log.file.size());
  }
  // Each cut leaves between one byte and nearly all of the third frame. The first two must survive
  // and the valid offset must fall exactly at the end of the second.
  for (size_t cut = ends[1] + 1; cut < ends[2]; cut += 7) {
    const auto img = read_log_image(std::span(log.file).first(cut), nullptr);
    EXPECT_EQ(img.frames.size(), 2u) << cut;
    EXPECT_EQ(img.last_valid_offset, ends[1]) << cut;
  }
  Bytes stray = log.file;
  // Twenty bytes are fewer than the 24 of a frame header. They must neither hide the three
  // complete frames nor move the valid offset past them.
  stray.insert(stray.end(), 20, 0xAB);
  const auto img = read_log_image(stray, nullptr);
  EXPECT_EQ(img.frames.size(), 3u);
  EXPECT_EQ(img.last_valid_offset, ends[2]);
}

}  // namespace
