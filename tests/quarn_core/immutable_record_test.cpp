#include "quarn_core/immutable_record.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "quarn_core/varint.h"
#include "tests/quarn_core/sqlite_oracle.h"

namespace {
using namespace quarn_core;
using Bytes = std::vector<uint8_t>;

Bytes rec(std::vector<Value> vs) { return *record::serialize(std::span<const Value>(vs)); }
std::string err(const TolveError& e) { return e.to_string(); }

TEST(RecordWriter, SerialTypesAndBodies) {
  struct Case {
    Value v;
    Bytes want;  // the whole record
  } cases[] = {
      {Value::null(), {2, 0}},
      {Value::integer(0), {2, 8}},
      {Value::integer(1), {2, 9}},
      {Value::integer(2), {2, 1, 2}},
      {Value::integer(-1), {2, 1, 0xFF}},
      {Value::integer(127), {2, 1, 0x7F}},
      {Value::integer(128), {2, 2, 0x00, 0x80}},
      {Value::integer(8388607), {2, 3, 0x7F, 0xFF, 0xFF}},
      {Value::integer(8388608), {2, 4, 0x00, 0x80, 0x00, 0x00}},
      {Value::integer(2147483648), {2, 5, 0, 0, 0x80, 0, 0, 0}},
      {Value::integer(140737488355328), {2, 6, 0, 0, 0x80, 0, 0, 0, 0, 0}},
      {Value::integer(INT64_MIN), {2, 6, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Value::real(1.0), {2, 7, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {Value::text(""), {2, 13}},
      {Value::blob(Bytes{}), {2, 12}},
      {Value::text("ab", TextSubtype::Json), {2, 17, 'a', 'b'}},
      {Value::blob(Bytes{9}), {2, 14, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(rec({c.v}), c.want) << c.v.debug();
  EXPECT_EQ(rec({}), Bytes{1});
}

TEST(RecordWriter, HeaderSizeVarintGrowsAt127) {
  // 126 one-byte serial types: header 127, one-byte size varint
  Bytes r126 = rec(std::vector<Value>(126, Value::null()));
  EXPECT_EQ(r126.size(), 127u);
  EXPECT_EQ(r126[0], 127);
  Bytes r127 = rec(std::vector<Value>(127, Value::null()));
  EXPECT_EQ(r127.size(), 129u);
  EXPECT_EQ(r127[0], 0x81);
  EXPECT_EQ(r127[1], 0x01);
  EXPECT_EQ(record::column_count(r127), 127u);
}

// Read page 2 of a database written by sqlite3 and compare every leaf cell's
// payload with the record we write for the same values.
std::vector<Bytes> sqlite_table_payloads(const std::string& db) {
  std::ifstream f(db, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(f)), {});
  std::vector<Bytes> out;
  if (file.size() < 8192) return out;
  size_t page_size = (file[16] << 8) | file[17];
  const uint8_t* p = file.data() + page_size;
  EXPECT_EQ(p[0], 13) << "expected a single table leaf page";
  size_t cells = (p[3] << 8) | p[4];
  for (size_t i = 0; i < cells; ++i) {
    size_t off = (p[8 + 2 * i] << 8) | p[9 + 2 * i];
    auto psize = quarn_core::read_varint(std::span<const uint8_t>(p + off, page_size - off));
    off += psize->second;
    auto rowid = quarn_core::read_varint(std::span<const uint8_t>(p + off, page_size - off));
    off += rowid->second;
    out.emplace_back(p + off, p + off + psize->first);
  }
  return out;
}

TEST(RecordWriter, ByteIdenticalToSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  std::string db = ::testing::TempDir() + "/quarn_record_interop.db";
  std::remove(db.c_str());
  std::vector<std::pair<std::string, std::vector<Value>>> rows = {
      {"NULL, 0, 1, 2", {Value::null(), Value::integer(0), Value::integer(1), Value::integer(2)}},
      {"-1, 127, 128, -129", {Value::integer(-1), Value::integer(127), Value::integer(128), Value::integer(-129)}},
      {"32767, 32768, 8388607, 8388608",
       {Value::integer(32767), Value::integer(32768), Value::integer(8388607), Value::integer(8388608)}},
      {"2147483647, 2147483648, 140737488355327, 140737488355328",
       {Value::integer(2147483647), Value::integer(2147483648), Value::integer(140737488355327),
        Value::integer(140737488355328)}},
      {"-9223372036854775808, 9223372036854775807, 1.0, -0.5",
       {Value::integer(INT64_MIN), Value::integer(INT64_MAX), Value::real(1.0), Value::real(-0.5)}},
      {"'', x'', 'héllo', x'00FF10'",
       {Value::text(""), Value::blob(Bytes{}), Value::text("héllo"), Value::blob(Bytes{0, 0xFF, 0x10})}},
      {"1e300, -8388609, 'a', NULL",
       {Value::real(1e300), Value::integer(-8388609), Value::text("a"), Value::null()}},
      // a text whose serial type takes two bytes among one-byte ones
      {"'" + std::string(60, 'x') + "', 300, -2, 0.25",
       {Value::text(std::string(60, 'x')), Value::integer(300), Value::integer(-2), Value::real(0.25)}},
  };
  std::string sql = "PRAGMA journal_mode=DELETE; CREATE TABLE t(a, b, c, d);\n";
  for (const auto& r : rows) sql += "INSERT INTO t VALUES (" + r.first + ");\n";
  quarn_test::sqlite3_lines(sql, db);
  auto payloads = sqlite_table_payloads(db);
  ASSERT_EQ(payloads.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rec(rows[i].second), payloads[i]) << rows[i].first;
    // and our readers decode sqlite3's bytes back to the same values
    auto back = record::values_owned(payloads[i]);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), rows[i].second.size());
    for (size_t k = 0; k < back->size(); ++k) EXPECT_EQ((*back)[k].debug(), rows[i].second[k].debug());
  }
  std::remove(db.c_str());
}

// A wide row (127 columns, two-byte header size) as sqlite3 writes it.
TEST(RecordWriter, WideRowByteIdenticalToSqlite3) {
  if (!quarn_test::have_sqlite3()) GTEST_SKIP() << "sqlite3 not installed";
  std::string db = ::testing::TempDir() + "/quarn_record_wide.db";
  std::remove(db.c_str());
  std::string cols, vals;
  std::vector<Value> row;
  for (int i = 0; i < 127; ++i) {
    cols += std::string(i ? "," : "") + "c" + std::to_string(i);
    vals += std::string(i ? "," : "") + std::to_string(i * 3);
    row.push_back(Value::integer(i * 3));
  }
  quarn_test::sqlite3_lines("CREATE TABLE w(" + cols + "); INSERT INTO w VALUES(" + vals + ");", db);
  auto payloads = sqlite_table_payloads(db);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(rec(row), payloads[0]);
  std::remove(db.c_str());
}

TEST(RecordReaders, DecodeByColumn) {
  Bytes r = rec({Value::integer(5), Value::text("abc"), Value::null(), Value::real(2.5), Value::blob(Bytes{1, 2})});
  EXPECT_EQ(record::value(r, 1)->as_text(), "abc");
  EXPECT_EQ(record::value(r, 3)->as_float(), 2.5);
  EXPECT_EQ(err(record::value(r, 5).error()), "Internal error: Index out of bounds");
  EXPECT_FALSE(*record::value_opt(r, 9));
  EXPECT_EQ((*record::value_opt(r, 1))->as_text(), "abc");
  auto [a, b] = *record::two_values(r, 0, 4);
  EXPECT_EQ(a.as_integer(), 5);
  EXPECT_EQ(b.as_blob().size(), 2u);
  EXPECT_EQ(err(record::two_values(r, 1, 5).error()), "Internal error: index out of bound");
  auto [x, y, z] = *record::three_values(r, 1, 2, 3);
  EXPECT_EQ(x.as_text(), "abc");
  EXPECT_TRUE(y.is_null());
  EXPECT_EQ(z.as_float(), 2.5);
  EXPECT_EQ((*record::last_value(r))->as_blob()[1], 2);
  EXPECT_EQ(record::values_range(r, 3, 9)->size(), 2u);
  EXPECT_EQ(record::values_range(r, 7, 9)->size(), 0u);
  EXPECT_EQ(record::values_range(r, 1, 2)->at(0).as_text(), "abc");
  EXPECT_TRUE(*record::contains_null(r));
  EXPECT_FALSE(*record::contains_null(rec({Value::integer(1)})));
  EXPECT_EQ(record::column_count(r), 5u);

  auto it = *ValueIterator::create(r);
  EXPECT_EQ(it.size_hint(), 5u);
  EXPECT_EQ((*it.next())->as_integer(), 5);
  EXPECT_EQ((*it.nth(2))->as_float(), 2.5);
  EXPECT_EQ(it.count(), 1u);
  EXPECT_TRUE(it.next());
  EXPECT_FALSE(it.next());

  Bytes empty = rec({});
  EXPECT_EQ(record::column_count(empty), 0u);
  EXPECT_FALSE(*record::last_value(empty));
  EXPECT_EQ(err(record::value(empty, 0).error()), "Internal error: Index out of bounds");
}

TEST(RecordReaders, DamagedPayloadsGiveTheirErrors) {
  const std::string too_small = "Corrupt database: Payload too small for indicated header size";
  const std::string bad_varint = "Corrupt database: Invalid varint";
  struct Case {
    Bytes payload;
    std::string value0;   // record::value(p, 0)
    std::string values;   // record::values(p)
    std::string last;     // record::last_value(p)
  } cases[] = {
      {{}, "Internal error: Record is invalidated", bad_varint, "Internal error: Record is invalidated"},
      {{0}, too_small, too_small, too_small},
      {{5, 1, 1}, too_small, too_small, too_small},
      {{2, 0x81}, bad_varint, bad_varint, bad_varint},
      {{3, 10, 1, 7}, "Corrupt database: Invalid serial type for integer",
       "Corrupt database: Invalid serial type for integer", "Corrupt database: Invalid serial type for integer"},
      {{2, 6, 0, 0}, "Corrupt database: Invalid 8-byte int", "Corrupt database: Invalid 8-byte int",
       "Corrupt database: Invalid 8-byte int"},
      {{2, 19, 'a'}, "Corrupt database: Invalid String value, length 1 < expected length 3",
       "Corrupt database: Invalid String value, length 1 < expected length 3",
       "Corrupt database: Invalid String value, length 1 < expected length 3"},
  };
  for (const auto& c : cases) {
    auto v = record::value(c.payload, 0);
    EXPECT_EQ(v ? v->debug() : err(v.error()), c.value0);
    auto vs = record::values(c.payload);
    EXPECT_EQ(vs ? "ok" : err(vs.error()), c.values);
    auto l = record::last_value(c.payload);
    EXPECT_EQ(l ? "ok" : err(l.error()), c.last);
    // "No value" only for an empty payload; damage is reported.
    auto o = record::value_opt(c.payload, 0);
    EXPECT_EQ(o ? (*o ? (*o)->debug() : "none") : err(o.error()), c.payload.empty() ? "none" : c.value0);
  }
  EXPECT_EQ(record::column_count(Bytes{}), 0u);
  EXPECT_EQ(record::column_count(Bytes{9, 1}), 0u);  // header size beyond the payload
  EXPECT_EQ(record::column_count(Bytes{3, 1, 0x81}), 1u);

  // reserved type before the requested column; body too short for the skip
  EXPECT_EQ(err(record::value(Bytes{3, 10, 1, 7}, 1).error()), "Corrupt database: Invalid serial type: 10");
  EXPECT_EQ(err(record::value(Bytes{3, 6, 1, 7}, 1).error()),
            "Corrupt database: Data section too small for indicated serial type size");
  EXPECT_EQ(err(record::contains_null(Bytes{0}).error()), too_small);

  // the iterator stops after a malformed varint
  const Bytes broken = {3, 1, 0x81, 4};
  auto it = *ValueIterator::create(broken);
  EXPECT_EQ((*it.next())->as_integer(), 4);
  auto e = it.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(err(e->error()), bad_varint);
  EXPECT_FALSE(it.next());
}

TEST(ImmutableRecord, BufferReuseAndDebug) {
  auto r = *ImmutableRecord::create(4);
  EXPECT_TRUE(r.is_invalidated());
  EXPECT_EQ(r.capacity(), 4u);
  Bytes payload = rec({Value::integer(300), Value::text("hi")});
  ASSERT_TRUE(r.start_serialization(payload));
  EXPECT_GE(r.capacity(), 8u);
  EXPECT_EQ(r.get_value(0)->as_integer(), 300);
  size_t cap = r.capacity();
  r.invalidate();
  EXPECT_TRUE(r.is_invalidated());
  EXPECT_EQ(r.capacity(), cap);
  EXPECT_EQ(r.debug(), "ImmutableRecord { payload: [] }");
  auto big = *ImmutableRecord::from_values(std::vector<Value>{Value::text(std::string(30, 'a'))});
  std::string d = big.debug();
  EXPECT_TRUE(d.starts_with("ImmutableRecord { payload: [2, 73, 97, 97"));
  EXPECT_TRUE(d.ends_with("97] ... (32 bytes total) }")) << d;
  // a record built through a value source is the same record
  std::vector<Value> src = {Value::integer(300), Value::text("hi")};
  auto via = record::serialize_from(
      src.size(), [](const void* ctx, size_t i) { return (*static_cast<const std::vector<Value>*>(ctx))[i].as_ref(); },
      &src);
  EXPECT_EQ(*via, payload);
  // a record made again in its own buffer, shorter, longer, and over
  // borrowed bytes, holds exactly the bytes a fresh record would
  auto get = [](const void* ctx, size_t i) { return (*static_cast<const std::vector<Value>*>(ctx))[i].as_ref(); };
  auto again = *ImmutableRecord::from_values(std::vector<Value>{Value::text(std::string(40, 'z')), Value::integer(7)});
  for (const std::vector<Value>& vs : {std::vector<Value>{Value::integer(-70000)},
                                       std::vector<Value>{Value::real(0.5), Value::text(std::string(70, 'q')),
                                                          Value::null(), Value::integer(1LL << 40)},
                                       std::vector<Value>{Value::integer(1), Value::integer(2)}}) {
    ASSERT_TRUE(again.assign_from_registers(vs.size(), get, &vs));
    EXPECT_EQ(Bytes(again.get_payload().begin(), again.get_payload().end()), rec(vs));
  }
  again.borrow(payload);
  const std::vector<Value> one = {Value::integer(5)};
  ASSERT_TRUE(again.assign_from_registers(one.size(), get, &one));
  EXPECT_EQ(Bytes(again.get_payload().begin(), again.get_payload().end()), rec(one));
  EXPECT_EQ(payload, rec({Value::integer(300), Value::text("hi")}));
  // a record inside a record is a blob column
  auto outer = *ImmutableRecord::from_value_refs(std::vector<ValueRef>{big.as_blob_ref()});
  auto inner = outer.get_value(0);
  ASSERT_TRUE(inner && inner->is_blob());
  EXPECT_EQ(record::value(inner->as_blob(), 0)->as_text(), std::string(30, 'a'));
}

// Random, truncated and bit-flipped payloads never crash or read out of
// bounds (the suite runs under AddressSanitizer); every reader gives a value
// or an error.
TEST(RecordReaders, HostileBytesNeverReadOutOfBounds) {
  std::mt19937_64 rng(99);
  std::vector<Bytes> seeds = {
      rec({Value::integer(5), Value::text("abc"), Value::null(), Value::real(2.5), Value::blob(Bytes{1, 2})}),
      rec(std::vector<Value>(130, Value::integer(INT64_MAX))),
      rec({Value::text(std::string(200, 'z')), Value::integer(-7)}),
  };
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes p;
    const Bytes& s = seeds[iter % seeds.size()];
    switch (iter % 3) {
      case 0: p.assign(s.begin(), s.begin() + static_cast<long>(rng() % (s.size() + 1))); break;
      case 1:
        p = s;
        for (int k = 0; k < 3; ++k) p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      default:
        p.resize(rng() % 24);
        for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    // copy into an exactly sized heap block so that ASan sees any overread
    auto heap = std::make_unique<uint8_t[]>(p.size());
    std::copy(p.begin(), p.end(), heap.get());
    std::span<const uint8_t> bytes(heap.get(), p.size());
    for (size_t i = 0; i < 4; ++i) (void)record::value(bytes, i * 40);
    (void)record::values(bytes);
    (void)record::last_value(bytes);
    (void)record::values_range(bytes, 1, 50);
    (void)record::two_values(bytes, 0, 3);
    (void)record::three_values(bytes, 0, 1, 129);
    (void)record::column_count(bytes);
    (void)record::contains_null(bytes);
    if (auto it = ValueIterator::create(bytes)) {
      (void)it->size_hint();
      (void)it->nth(rng() % 5);
      while (auto v = it->next()) {
      }
    }
  }
}

// A row reads its columns through one header parse kept with it; whatever
// the order and whatever the damage, it answers exactly as the payload
// readers do, and a new payload is parsed afresh.
TEST(RecordReaders, RowColumnsAgreeWithPayloadReaders) {
  auto answer = [](const Result<ValueRef>& r) { return r ? r->debug() : err(r.error()); };
  std::vector<Bytes> payloads = {
      rec({Value::integer(5), Value::text("abc"), Value::null(), Value::real(2.5), Value::blob(Bytes{1, 2})}),
      rec({}),
      {},
      {0},
      {5, 1, 1},
      {2, 0x81},
      {3, 10, 1, 7},
      {3, 6, 1, 7},
      {4, 1, 10, 0x81, 7},
      {4, 1, 1, 0x81, 7, 8},
      {3, 1, 0x81, 4},
      {2, 19, 'a'},
      // a two-byte serial type between one-byte ones
      rec({Value::integer(300), Value::text(std::string(100, 'y')), Value::integer(-2), Value::real(0.5)}),
      // two-byte types back to back, the shortest (58 bytes) and a blob,
      // then a three-byte one (9,000 bytes) before a last integer
      rec({Value::blob(Bytes(58, 7)), Value::text(std::string(8185, 'q')), Value::integer(4)}),
      rec({Value::text(std::string(70, 'a')), Value::text(std::string(9000, 'b')), Value::integer(9)}),
      // small types padded to two bytes (an integer, a reserved type), and
      // a two-byte type cut by the header's end
      {4, 0x80, 0x01, 1, 7, 8},
      {4, 1, 0x80, 0x0A, 7},
      {3, 1, 0x81, 0x00},
      {2, 0x81, 0x00},
  };
  std::mt19937 rng(3);
  for (size_t k = 0; k < 400; ++k) {  // random damage to a longer row, its texts short then long
    std::vector<Value> vs;
    const int scale = k < 200 ? 3 : 13;
    for (int i = 0; i < 12; ++i)
      vs.push_back(i % 2 ? Value::text(std::string(i * scale, 'x')) : Value::integer(i * 999));
    Bytes b = rec(vs);
    for (int n = 0; n < 2; ++n) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    if (k % 3 == 0) b.resize(rng() % b.size());
    payloads.push_back(b);
  }
  for (const Bytes& p : payloads) {
    // Columns asked for out of order, some twice, some past the end.
    std::vector<size_t> order = {3, 0, 1, 14, 2, 3, 7, 5, 4, 13, 6, 12, 8, 11, 9, 10, 0};
    auto opt_answer = [](const Result<std::optional<ValueRef>>& r) {
      return r ? (*r ? (*r)->debug() : "none") : err(r.error());
    };
    // The optional reader first, on a row of its own: its in-place path
    // parses the header, not the general one.
    auto fresh = ImmutableRecord::from_payload(p);
    for (size_t i : order) EXPECT_EQ(opt_answer(fresh.get_value_opt(i)), opt_answer(record::value_opt(p, i))) << i;
    auto row = ImmutableRecord::from_payload(p);
    for (size_t i : order) {
      EXPECT_EQ(answer(row.get_value(i)), answer(record::value(p, i))) << i;
      auto o = row.get_value_opt(i);
      auto want = record::value_opt(p, i);
      EXPECT_EQ(o ? (*o ? (*o)->debug() : "none") : err(o.error()),
                want ? (*want ? (*want)->debug() : "none") : err(want.error()))
          << i;
    }
  }
  // A reused row forgets the old header with the old payload.
  auto row = *ImmutableRecord::create(64);
  ASSERT_TRUE(row.start_serialization(rec({Value::integer(1), Value::text("one")})));
  EXPECT_EQ(row.get_value(1)->as_text(), "one");
  row.invalidate();
  ASSERT_TRUE(row.start_serialization(rec({Value::text("two"), Value::integer(2), Value::integer(3)})));
  EXPECT_EQ(row.get_value(0)->as_text(), "two");
  EXPECT_EQ(row.get_value(2)->as_integer(), 3);
  ImmutableRecord copy = row;
  EXPECT_EQ(copy.get_value(1)->as_integer(), 2);
  EXPECT_EQ(copy, row);
}

// A record that borrows row after row, as a scan's cursor does, walks each
// new header as far as the last one's parse went, whatever the new row
// holds past the column asked for: fewer columns (a row older than an
// added column), a type of three bytes or a reserved one, damage, nothing.
// Every column reads as the payload readers read it, on the in-place read
// and on the general one it falls back to.
TEST(RecordReaders, ScanOfRowsOfChangingShapeReadsEachRowAfresh) {
  const Bytes wide = rec({Value::integer(1), Value::blob(Bytes(32, 9)), Value::blob(Bytes(300, 4)),
                          Value::integer(7), Value::text("ns3"), Value::real(1.5), Value::null(), Value::integer(-3)});
  std::vector<Bytes> rows = {
      wide,
      rec({Value::integer(2), Value::text("old")}),
      wide,
      rec({Value::integer(3), Value::blob(Bytes(40, 1)), Value::text(std::string(9000, 'z')), Value::integer(5),
           Value::text("after")}),
      wide,
      {6, 1, 1, 10, 1, 1, 7, 8, 9, 11},  // a reserved type at column 2
      wide,
      {5, 1, 0x81, 0x00, 1, 7},  // a two-byte type pointing past the end
      {},
      rec({Value::null(), Value::null(), Value::null(), Value::null(), Value::null(), Value::null(),
           Value::null(), Value::null(), Value::integer(8), Value::integer(9)}),
      wide,
  };
  // Rows of twenty columns, read at their last, walk their header eight
  // types at a time: one of small types, and ones whose run of eight is
  // broken by a two-byte type, a reserved type, or the header's end.
  auto wide20 = [](size_t two_byte_at) {
    std::vector<Value> vs;
    for (size_t c = 0; c < 20; ++c)
      vs.push_back(c == two_byte_at ? Value::blob(Bytes(400, static_cast<uint8_t>(c)))
                   : c % 3 == 0     ? Value::text(std::string(c, 't'))
                                    : Value::integer(static_cast<int64_t>(c * 1000003)));
    return rec(vs);
  };
  rows.push_back(wide20(99));
  for (size_t at : {0, 5, 7, 8, 13, 19}) rows.push_back(wide20(at));
  for (size_t at : {3, 9, 15}) {
    // A reserved type in the header, the long blob after it: a reserved
    // type read as one of some size would still end inside the payload.
    Bytes b = wide20(19);
    b[1 + at] = static_cast<uint8_t>(10 + at % 2);
    rows.push_back(b);
  }
  rows.push_back(rec(std::vector<Value>(12, Value::integer(2))));  // ends inside the second run of eight
  rows.push_back(wide20(99));
  auto opt_answer = [](const Result<std::optional<ValueRef>>& r) {
    return r ? (*r ? (*r)->debug() : "none") : err(r.error());
  };
  for (const std::vector<size_t>& order :
       std::vector<std::vector<size_t>>{{1, 2, 3, 4}, {4}, {0, 7, 2, 9}, {19}, {1, 19, 8, 16}, {11, 2}}) {
    ImmutableRecord row;
    for (const Bytes& p : rows) {
      row.borrow(p);
      for (size_t i : order) {
        numeric::Numeric n;
        ValueRef v;
        const auto got = row.try_read_column(i, n, v);
        std::string seen = got == RecordHeader::FastRead::Number ? ValueRef::numeric(n).debug()
                           : got == RecordHeader::FastRead::Value ? v.debug()
                                                                  : opt_answer(row.read_column(i));
        auto want = record::value_opt(p, i);
        // The instruction's texts for a reserved type or bad text stand
        // for the payload reader's: an error only has to be one.
        if (want || got != RecordHeader::FastRead::No) EXPECT_EQ(seen, opt_answer(want)) << i << " of " << p.size();
        else EXPECT_FALSE(row.read_column(i).has_value()) << i << " of " << p.size();
      }
    }
  }
}

}  // namespace

namespace {

// A record that shows borrowed bytes reads them in place; every copy or move
// of it owns its bytes, so it outlives the lender.
TEST(ImmutableRecord, BorrowedBytesAreCopiedOnCopyAndMove) {
  auto owned = quarn_core::ImmutableRecord::from_values(
      std::vector<quarn_core::Value>{quarn_core::Value::integer(7), quarn_core::Value::text("abc")});
  ASSERT_TRUE(owned);
  std::vector<uint8_t> lender(owned->get_payload().begin(), owned->get_payload().end());
  quarn_core::ImmutableRecord r;
  r.borrow(lender);
  EXPECT_FALSE(r.is_invalidated());
  EXPECT_EQ(r.get_payload().data(), lender.data());
  EXPECT_EQ(r.get_value(1)->as_text(), "abc");
  quarn_core::ImmutableRecord copy = r;
  quarn_core::ImmutableRecord moved = std::move(r);
  EXPECT_TRUE(r.is_invalidated());
  quarn_core::ImmutableRecord assigned;
  assigned = copy;
  std::fill(lender.begin(), lender.end(), 0xFF);
  for (const auto* c : {&copy, &moved, &assigned}) {
    EXPECT_NE(c->get_payload().data(), lender.data());
    EXPECT_EQ(c->get_value(0)->as_integer(), 7);
    EXPECT_EQ(*c, *owned);
  }
  quarn_core::ImmutableRecord empty;
  empty.borrow({});
  EXPECT_TRUE(empty.is_invalidated());
  // Appending needs bytes of its own.
  quarn_core::ImmutableRecord grown;
  grown.borrow(owned->get_payload());
  ASSERT_TRUE(grown.start_serialization(std::vector<uint8_t>{1}));
  EXPECT_EQ(grown.get_payload().size(), owned->get_payload().size() + 1);
  EXPECT_NE(grown.get_payload().data(), owned->get_payload().data());
}

}  // namespace
