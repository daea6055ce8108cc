/*
 * Splits an ATTACH name into path, query settings and open flags. A name without the file: prefix
 * is kept verbatim. A URI loses its fragment, is split at the question mark and has its query
 * read; only then does uri_path convert the path, with a separate helper for drive letters. The
 * first error ends the parse, and the rules that tie keys together run last, once the whole query
 * is known.
 */
#include "quarn_core/attach_options.h"

#include <fmt/format.h>

#include "quarn_common/ascii_case.h"
#include "quarn_core/database_options.h"
#include "quarn_core/tolve_error.h"
#include "quarn_core/util.h"

namespace quarn_core {

namespace {

using util::decode_percent;
using util::trim_ascii_whitespace;

// Surrounding ASCII whitespace and letter case do not matter, but the error quotes the value
// untrimmed.
Result<AttachMode> parse_mode(std::string_view raw) {
  const std::string_view v = trim_ascii_whitespace(raw);
  if (quarn_common::eq_ignore_ascii_case(v, "ro")) return AttachMode::ReadOnly;
  if (quarn_common::eq_ignore_ascii_case(v, "rw")) return AttachMode::ReadWrite;
  if (quarn_common::eq_ignore_ascii_case(v, "memory")) return AttachMode::Memory;
  if (quarn_common::eq_ignore_ascii_case(v, "rwc")) return AttachMode::ReadWriteCreate;
  return Err(TolveError::invalid_argument(
      fmt::format("Invalid mode: '{}'. Expected one of 'ro', 'rw', 'memory', 'rwc'", raw)));
}

// A drive-letter path as a URI writes it ("C:\data\x.db", "C://data//x.db")
// becomes "/C:/data/x.db".
std::string drive_letter_path(std::string_view r) {
  // Decoding comes first so that a backslash written as %5C becomes a slash too.
  std::string p = decode_percent(r);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Each pass removes one slash and searches again from the start, so a run of three shrinks to
  // one.
  for (size_t at; (at = p.find("//")) != std::string::npos;) p.erase(at, 1);
  if (p.size() >= 3 && p[0] != '/' && p[1] == ':' && p[2] == '/') p.insert(p.begin(), '/');
  return p;
}

Result<std::string> uri_path(std::string_view part) {
  if (!part.starts_with("//")) return decode_percent(part);
  const std::string_view rest = part.substr(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (!authority.empty() && authority != "localhost") {
    return Err(TolveError::invalid_argument(
        fmt::format("Invalid authority '{}'. Only '' or 'localhost' allowed.", authority)));
  }
  // For //localhost/data/x.db r is data/x.db, and the leading slash is put back below; //localhost
  // alone gives an empty path.
  const std::string_view r = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (r.empty()) return std::string();
  if (r.size() >= 3 && r[1] == ':' && (r[2] == '/' || r[2] == '\\')) return drive_letter_path(r);
  return "/" + decode_percent(r);
}

io::OpenFlags flags_of(AttachMode m) {
  return m == AttachMode::ReadOnly ? io::OpenFlags::ReadOnly() : io::OpenFlags::Create();
}

}  // namespace

Result<AttachOptions> parse_attach_file_name(std::string_view name, io::OpenFlags main_flags) {
  AttachOptions o;
  o.in_memory = is_memory_path(name);
  // Only the read-only bit is taken from the main database's flags.
  const io::OpenFlags inherited{main_flags.bits & io::OpenFlags::kReadOnly};
  if (!name.starts_with("file:")) {
    o.path = std::string(name);
    o.flags = io::OpenFlags::Create() | inherited;
    return o;
  }
  std::string_view uri = name.substr(5);
  // Cut before looking for the question mark, so one inside the fragment starts no query.
  uri = uri.substr(0, uri.find('#'));
  const size_t q = uri.find('?');
  const std::string_view path_part = uri.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
  // Keys are read left to right, a later one replacing an earlier one; the
  // authority is checked after the query, as the path is converted last.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first equals sign and before decoding, so a value may hold further equals
    // signs, or an ampersand written as %26.
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    if (key == "mode") o.mode = QTRY(parse_mode(value));
    else if (key == "vfs") o.vfs = decode_percent(value);
    else if (key == "modeof") o.modeof = decode_percent(value);
    else if (key == "cipher") o.cipher = decode_percent(value);
    else if (key == "hexkey") o.hexkey = decode_percent(value);
  }
  o.path = QTRY(uri_path(path_part));
  // The mode defaults to ReadWriteCreate, so modeof passes when no mode key is given.
  if (o.modeof && o.mode != AttachMode::ReadWriteCreate) {
    return Err(TolveError::invalid_argument("modeof is not applicable without mode=rwc"));
  }
  if (o.cipher && !o.hexkey) return Err(TolveError::invalid_argument("hexkey is required when cipher is provided"));
  if (o.hexkey && !o.cipher) return Err(TolveError::invalid_argument("cipher is required when hexkey is provided"));
  o.flags = flags_of(o.mode) | inherited;
  return o;
}

}  // namespace quarn_core
