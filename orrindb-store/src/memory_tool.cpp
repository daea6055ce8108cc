#include "orrindb-store/src/memory_tool.h"

#include <fmt/format.h>

#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orrindb-core/deserialize.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/migrate.h"
#include "orrindb-store/src/store.h"

namespace orrindb_store::memory_tool {

using orrindb_core::DeserializedGrain;
using orrindb_core::Hash;
using orrindb_core::Json;

namespace {

std::unexpected<OrrinDbError> refuse(std::string message) { return Err(OrrinDbError::validation(std::move(message))); }

// A member of the command that must be a string: its text, or the empty
// text when the command is no object, lacks it or holds another type.
std::string text_member(const Json& command, std::string_view key) {
  if (!command.is_object()) return {};
  auto it = command.find(key);
  if (it == command.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool has_text_member(const Json& command, std::string_view key) {
  if (!command.is_object()) return false;
  auto it = command.find(key);
  return it != command.end() && it->is_string();
}

// insert_line: a non-negative integer; negative numbers, numbers written
// with a fraction or exponent (read as floating point) and non-numbers
// count as 0, the top of the file.
uint64_t line_member(const Json& command) {
  if (!command.is_object()) return 0;
  auto it = command.find("insert_line");
  if (it == command.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// The root itself, or a path below it without ".." or "//" anywhere.
Result<void> check_path(std::string_view path) {
  const bool under_root = path == kRoot || (path.starts_with(kRoot) && path.substr(kRoot.size()).starts_with('/'));
  if (!under_root || path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos)
    return refuse(fmt::format("path must live under {} (got '{}')", kRoot, path));
  return {};
}

// A path that can name a file: neither the root nor a directory prefix.
bool is_file_path(std::string_view path) { return path != kRoot && !path.ends_with('/'); }

// Lines end at "\n", a "\r" just before it goes with the break, and a final
// "\n" starts no empty last line: "a\nb\n" has two lines, "" none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string version_object(std::string_view content) {
  const Hash digest = Hash::of(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  return "v:" + digest.to_string().substr(0, 12);
}

// A version of `path` without the source type or link that tells how it
// was written.
orrindb_core::Fact version_fact(std::string_view ns, std::string_view path, std::string_view content) {
  orrindb_core::Fact f(std::string(path), std::string(kRelation), version_object(content));
  f.common.namespace_ = std::string(ns);
  f.common.context = Json::object({{"content", std::string(content)}});
  f.common.embedding_text = migrate::clip_et(content);
  return f;
}

bool is_not_found(const OrrinDbError& e) { return e.is(OrrinDbError::Kind::GrainNotFound); }

}  // namespace

std::string content_of(const DeserializedGrain& version) {
  const Json* context = version.get("context");
  if (context == nullptr || !context->is_object()) return {};
  auto it = context->find("content");
  if (it == context->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<std::string> MemoryTool::execute(const Json& command) {
  const std::string name = text_member(command, "command");
  const std::string path = text_member(command, "path");
  if (name == "view") return view(path);
  if (name == "create") return create(path, text_member(command, "file_text"));
  if (name == "str_replace")
    return str_replace(path, text_member(command, "old_str"), text_member(command, "new_str"));
  if (name == "insert") return insert(path, line_member(command), text_member(command, "insert_text"));
  if (name == "delete") return remove(path);
  if (name == "rename")
    return rename(has_text_member(command, "old_path") ? text_member(command, "old_path") : path,
                  text_member(command, "new_path"));
  return refuse(fmt::format("unknown memory command: {}", name));
}

Result<std::optional<MemoryTool::Head>> MemoryTool::head(std::string_view path) {
  auto latest = STORE_TRY(store_.latest(ns_, path, kRelation));
  if (!latest) return std::optional<Head>();
  return std::optional<Head>(Head{latest->hash, content_of(*latest)});
}

Result<Hash> MemoryTool::write_version(std::string_view path, std::string_view content, std::optional<Hash> prior) {
  orrindb_core::Fact f = version_fact(ns_, path, content);
  f.common.source_type = "agent";
  if (prior) return store_.supersede(*prior, std::move(f));
  return store_.add(f);
}

Result<std::string> MemoryTool::view(std::string_view path) {
  STORE_TRY_VOID(check_path(path));
  if (is_file_path(path)) {
    auto h = STORE_TRY(head(path));
    if (!h) return refuse(fmt::format("file not found: {}", path));
    std::string out;
    size_t number = 0;
    for (std::string_view line : split_lines(h->content)) {
      if (number > 0) out += '\n';
      fmt::format_to(std::back_inserter(out), "{:>4}: {}", ++number, line);
    }
    return out;
  }
  const std::string prefix = path == kRoot ? std::string(kRoot) + "/" : std::string(path);
  // Sorted by bytes already; members at any depth are listed whole.
  auto subjects = STORE_TRY(store_.subjects_with_relation(ns_, kRelation));
  std::string out = fmt::format("Directory: {}", path);
  bool any = false;
  for (const auto& s : subjects) {
    if (!s.starts_with(prefix)) continue;
    out += '\n';
    out += s;
    any = true;
  }
  if (!any) out += "\n(empty)";
  return out;
}

Result<std::string> MemoryTool::create(std::string_view path, std::string_view text) {
  STORE_TRY_VOID(check_path(path));
  if (!is_file_path(path)) return refuse("create requires a file path");
  auto h = STORE_TRY(head(path));
  STORE_TRY(write_version(path, text, h ? std::optional<Hash>(h->hash) : std::nullopt));
  return fmt::format("{} {}", h ? "Overwrote (new version of)" : "Created", path);
}

Result<std::string> MemoryTool::str_replace(std::string_view path, std::string_view old_str,
                                            std::string_view new_str) {
  STORE_TRY_VOID(check_path(path));
  auto h = STORE_TRY(head(path));
  if (!h) return refuse(fmt::format("file not found: {}", path));
  if (old_str.empty()) return refuse("old_str not found in file");
  // Counted left to right without overlap: "aa" occurs once in "aaa".
  size_t count = 0;
  size_t first = std::string::npos;
  for (size_t at = h->content.find(old_str); at != std::string::npos;
       at = h->content.find(old_str, at + old_str.size())) {
    if (count++ == 0) first = at;
  }
  if (count == 0) return refuse("old_str not found in file");
  if (count > 1) return refuse(fmt::format("old_str appears {} times \u2014 must be unique", count));
  std::string content = h->content;
  content.replace(first, old_str.size(), new_str);
  STORE_TRY(write_version(path, content, h->hash));
  return fmt::format("Replaced text in {}", path);
}

Result<std::string> MemoryTool::insert(std::string_view path, uint64_t line, std::string_view text) {
  STORE_TRY_VOID(check_path(path));
  auto h = STORE_TRY(head(path));
  if (!h) return refuse(fmt::format("file not found: {}", path));
  std::vector<std::string_view> lines = split_lines(h->content);
  const size_t at = static_cast<size_t>(std::min<uint64_t>(line, lines.size()));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), text);
  // Joined without a final newline, whatever the old content ended with.
  std::string content;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content += '\n';
    content += lines[i];
  }
  STORE_TRY(write_version(path, content, h->hash));
  return fmt::format("Inserted at line {} in {}", at, path);
}

Result<std::string> MemoryTool::remove(std::string_view path) {
  STORE_TRY_VOID(check_path(path));
  if (path == kRoot) return refuse("refusing to delete the root");
  const size_t erased = STORE_TRY(erase(path));
  if (erased == 0) return refuse(fmt::format("file not found: {}", path));
  return fmt::format("Deleted {} ({} versions erased)", path, erased);
}

Result<std::string> MemoryTool::rename(std::string_view old_path, std::string_view new_path) {
  STORE_TRY_VOID(check_path(old_path));
  STORE_TRY_VOID(check_path(new_path));
  // A file at the root or at a directory path could be neither viewed nor
  // deleted afterwards (both read such a path as a directory), so the
  // content would be stranded: refused as create refuses it.
  if (!is_file_path(new_path)) return refuse(fmt::format("rename requires a file path (got '{}')", new_path));
  auto from = STORE_TRY(head(old_path));
  if (!from) return refuse(fmt::format("file not found: {}", old_path));
  if (STORE_TRY(head(new_path))) return refuse(fmt::format("target exists: {}", new_path));
  // Only the head's content moves, as the first version of a new chain.
  orrindb_core::Fact f = version_fact(ns_, new_path, from->content);
  f.common.derived_from = from->hash.to_string();
  STORE_TRY(store_.add(f));
  STORE_TRY(erase(old_path));
  return fmt::format("Renamed {} \u2192 {}", old_path, new_path);
}

Result<size_t> MemoryTool::erase(std::string_view path) {
  auto entries = STORE_TRY(store_.history(ns_, path, kRelation));
  std::vector<Hash> versions;
  versions.reserve(entries.size());
  for (const auto& e : entries) versions.push_back(e.hash);
  // The store's history stops after kHistoryCap + 1 versions, and a version
  // left behind would become unreachable rather than deleted. A longer chain
  // goes on through derived_from, which each superseding version holds for
  // the one it replaced, for as long as it names a version of this file.
  if (versions.size() > OrrinDB::kHistoryCap) {
    std::unordered_set<Hash> seen(versions.begin(), versions.end());
    DeserializedGrain at = STORE_TRY(store_.get(versions.back()));
    for (;;) {
      auto link = at.get_str("derived_from");
      if (!link) break;
      auto older_hash = Hash::from_hex(*link);
      if (!older_hash || seen.contains(*older_hash)) break;
      auto older = store_.get(*older_hash);
      if (!older) {
        if (is_not_found(older.error())) break;
        return Err(std::move(older.error()));
      }
      if (older->get_str("subject") != path || older->get_str("relation") != kRelation ||
          older->get_str("namespace") != ns_)
        break;
      versions.push_back(*older_hash);
      seen.insert(*older_hash);
      at = std::move(*older);
    }
  }
  for (const Hash& h : versions) STORE_TRY_VOID(store_.forget(h));
  return versions.size();
}

}  // namespace orrindb_store::memory_tool
