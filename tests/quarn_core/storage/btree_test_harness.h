/*
 * An OpenDb from open_db pairs a pager with the I/O object it was built on, and that same object
 * goes to block() with each cursor step so that pending reads complete. Records read this way
 * become single lines of SQL literals through quote_record, which can be compared as plain strings
 * with sqlite3 output. The remaining helpers move whole files as bytes and name scratch databases.
 */
#pragma once
// Opens database files made by the sqlite3 command through the pager and
// drives B-tree cursors to completion, waiting on the I/O back end.
#include <fmt/format.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarn_core/io/block_on.h"
#include "quarn_core/io/clock.h"
#include "quarn_core/io/file.h"
#include "quarn_core/io/io.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/value_ref.h"
#include "tests/quarn_core/delayed_read_io.h"

namespace quarn_test {

using namespace quarn_core;
using namespace quarn_core::storage;

struct OpenDb {
  std::shared_ptr<io::IO> io;
  std::shared_ptr<Pager> pager;
};

// A path that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Result<OpenDb> open_db(const std::string& path, bool delayed_reads = false) {
  auto io = std::static_pointer_cast<io::IO>(io::UnixIO::new_());
  // The wrapping has to come before open_file, since the file and the pager must both use the
  // delaying object.
  if (delayed_reads) io = std::make_shared<DelayedReadIO>(io);
  PagerSetup setup;
  setup.io = io;
  // Read-only and without locks: a database opened here serves reads only. A failure returns to
  // the caller through QTRY.
  setup.file = QTRY(io->open_file(path, io::OpenFlags::ReadOnly() | io::OpenFlags::NoLock(), false));
  setup.arena_bytes = 1 << 20;
  auto pager = QTRY(open_pager(std::move(setup)));
  return OpenDb{io, pager};
}

// Runs a resumable step until it is done, waiting for every pending read.
template <class F>
auto block(io::IO& io, F&& step) -> decltype(step()) {
  return io::drive(io, std::forward<F>(step));
}

// The text sqlite3's quote() gives for a value.
inline std::string quote(ValueRef v) {
  switch (v.kind()) {
    case ValueRef::Kind::Null: return "NULL";
    case ValueRef::Kind::Numeric: {
      if (v.is_integer()) return std::to_string(v.as_integer());
      std::string s = fmt::format("{}", v.as_float());
      // A whole float that prints as "3" becomes "3.0", distinct from the integer 3; exponents,
      // inf and nan contain 'e' or 'n' and stay as they are.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case ValueRef::Kind::Text: {
      std::string out = "'";
      for (char c : v.as_text()) {
        // Quotes are doubled: it's gives 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case ValueRef::Kind::Blob: {
      std::string out = "X'";
      // Two digits per byte keep leading zeros: 0x0a 0xff gives X'0AFF'.
      for (uint8_t b : v.as_blob()) out += fmt::format("{:02X}", b);
      return out + "'";
    }
  }
  return "?";
}

// "v1|v2|..." of a record, each value quoted.
inline std::string quote_record(const ImmutableRecord& r) {
  auto values = r.get_values();
  // A record that fails to decode yields its error in angle brackets, so a comparison shows the
  // cause.
  if (!values) return "<" + values.error().debug() + ">";
  std::string out;
  for (size_t i = 0; i < values->size(); ++i) out += (i ? "|" : "") + quote((*values)[i]);
  return out;
}

inline std::string temp_db_path(const std::string& name) {
  // The process id keeps test processes running at once apart; within one process, equal names
  // give the same path.
  return fmt::format("/tmp/quarn_btree_{}_{}.db", name, static_cast<long>(getpid()));
}

}  // namespace quarn_test
