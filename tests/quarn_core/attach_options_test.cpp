/*
 * Checks the parsing of two short option texts: the file name given to ATTACH, plain or as a file:
 * URI, and the value of the change capture setting. Results are flattened into one string, with
 * errors as their message text, so that a table row can state either outcome in the same way. The
 * cases pin defaults, precedence between repeated or clashing options, and the exact wording of
 * refusals.
 */
#include "quarn_core/attach_options.h"
#include "quarn_core/capture_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarn_core::AttachMode;
using quarn_core::parse_attach_file_name;
using quarn_core::io::OpenFlags;

// "path|mode|flags|in_memory" with the optional keys appended, or the error text.
std::string outcome(std::string_view name, OpenFlags main = OpenFlags::Create()) {
  // The flags of the main database are passed in because they affect the attached one.
  auto r = parse_attach_file_name(name, main);
  if (!r) return r.error().to_string();
  // Mode and flags appear as numbers, so x.db|0|2|file is a read-only attachment. Renumbering the
  // enum or the flag bits changes the expected strings below.
  std::string s = r->path + "|" + std::to_string(static_cast<int>(r->mode)) + "|" + std::to_string(r->flags.bits) +
                  "|" + (r->in_memory ? "mem" : "file");
  if (r->modeof) s += "|modeof=" + *r->modeof;
  if (r->vfs) s += "|vfs=" + *r->vfs;
  // Reading hexkey without a check relies on the parser refusing a cipher that comes without a
  // key, which one of the cases covers.
  if (r->cipher) s += "|cipher=" + *r->cipher + "|hexkey=" + *r->hexkey;
  return s;
}

TEST(AttachFileName, Cases) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      // Plain names are used as written, question mark included.
      {"data.db", "data.db|3|1|file"},
      {"odd?mode=ro", "odd?mode=ro|3|1|file"},
      {"", "|3|1|mem"},
      {":memory:", ":memory:|3|1|mem"},
      {"file::memory:?cache=shared", ":memory:|3|1|mem"},
      {"file::memory", ":memory|3|1|file"},
      // Modes: case and blanks around the value do not matter, escapes are not decoded.
      {"file:data.db?mode=ro", "data.db|0|2|file"},
      {"file:data.db?mode=%20RO%20", "Invalid argument supplied: Invalid mode: '%20RO%20'. Expected one of 'ro', 'rw', "
                                     "'memory', 'rwc'"},
      {"file:data.db?mode= RO ", "data.db|0|2|file"},
      {"file:data.db?mode=memory", "data.db|2|1|file"},
      {"file:x.db?mode=ro&mode=rw", "x.db|1|1|file"},
      {"file:x.db#frag?mode=ro", "x.db|3|1|file"},
      {"file:x.db?novalue&other=1&vfs=memory", "x.db|3|1|file|vfs=memory"},
      // The authority and the path part.
      {"file://localhost/tmp/x.db", "/tmp/x.db|3|1|file"},
      {"file:///tmp/x.db", "/tmp/x.db|3|1|file"},
      {"file://host/x.db", "Invalid argument supplied: Invalid authority 'host'. Only '' or 'localhost' allowed."},
      {"file://", "|3|1|file"},
      {"file:///C:\\data\\x.db", "/C:/data/x.db|3|1|file"},
      {"file:///C://data//x.db", "/C:/data/x.db|3|1|file"},
      {"file:///ab", "/ab|3|1|file"},
      {"file:my%20file.db", "my file.db|3|1|file"},
      // Option combinations, checked after the whole URI.
      {"file:x.db?mode=rw&modeof=y", "Invalid argument supplied: modeof is not applicable without mode=rwc"},
      {"file:x.db?modeof=y", "x.db|3|1|file|modeof=y"},
      {"file:x.db?cipher=aegis256", "Invalid argument supplied: hexkey is required when cipher is provided"},
      {"file:x.db?hexkey=00", "Invalid argument supplied: cipher is required when hexkey is provided"},
      {"file:x.db?cipher=aegis256&mode=bad",
       "Invalid argument supplied: Invalid mode: 'bad'. Expected one of 'ro', 'rw', 'memory', 'rwc'"},
      {"file:x.db?cipher=aegis256&hexkey=ab", "x.db|3|1|file|cipher=aegis256|hexkey=ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.name), c.want) << c.name;
}

// A read-only main database overrides what the name asks for: mode=rwc gives flags 3 here, against
// 1 for the default main flags.
TEST(AttachFileName, ReadOnlyMainAttachesReadOnly) {
  EXPECT_EQ(outcome("file:x.db?mode=rwc", OpenFlags::ReadOnly()), "x.db|3|3|file");
  EXPECT_EQ(outcome("x.db", OpenFlags::ReadOnly()), "x.db|3|3|file");
}

}  // namespace

namespace {

// The value is matched exactly, without trimming or folding case, so OFF and " id" are refused.
// Without a comma the table name defaults to quarn_cdc, but "after," gives an empty name. With
// off, a table name is accepted and dropped.
TEST(CaptureSetting, Values) {
  using quarn_core::CaptureDataChangesInfo;
  using quarn_core::CdcVersion;
  const std::string refusal =
      "Invalid argument supplied: unexpected pragma value: expected '<mode>' or '<mode>,<cdc-table-name>' parameter "
      "where mode is one of off|id|before|after|full";
  const struct {
    const char* value;
    std::string want;  // "mode table", "off" or the error
  } cases[] = {
      {"off", "off"},           {"off,t", "off"},          {"id", "0 quarn_cdc"}, {"before", "1 quarn_cdc"},
      {"after,", "2 "},         {"full,changes", "3 changes"}, {"OFF", refusal}, {" id", refusal},
      {"id ,x", refusal},       {"", refusal},
  };
  for (const auto& c : cases) {
    auto r = CaptureDataChangesInfo::parse(c.value, CdcVersion::V2);
    // There are three outcomes to tell apart: an error, a success that holds nothing, which means
    // off, and a success that holds settings. The error has to be tested first, as the inner
    // optional exists only on success.
    const std::string got = !r ? r.error().to_string()
                            : !*r ? "off"
                                  : std::to_string(static_cast<int>((*r)->mode)) + " " + (*r)->table;
    EXPECT_EQ(got, c.want) << c.value;
  }
  EXPECT_EQ(quarn_core::to_string(CdcVersion::V1), "v1");
}

}  // namespace
