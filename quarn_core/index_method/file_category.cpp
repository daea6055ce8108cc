/*
 * Classifies and normalizes paths from their text alone, without looking at storage. from_path
 * judges only the last component, while path_key rebuilds the whole path from the output of
 * path_text, so invalid UTF-8 is already replaced when the components are split.
 */
#include "quarn_core/index_method/file_category.h"

#include "quarn_common/utf8_lossy.h"
#include "quarn_fts/segment.h"

namespace quarn_core::index_method {

namespace {

// Replacement changes invalid input only, so text equal to its converted form was valid.
bool valid_utf8(std::string_view s) { return quarn_common::utf8_lossy(s) == s; }

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileCategory from_path(std::string_view path) {
  std::string_view name = last_component(path);
  if (name == "." || name == "..") return FileCategory::SegmentData;
  if (!valid_utf8(name)) name = {};
  // Whole names are matched before extensions: ".lock" has its only dot at the front and would
  // otherwise count as having no extension.
  if (name == "meta.json" || name == ".managed.json" || name == ".lock") return FileCategory::Metadata;
  // The last dot decides: "a.1.term" gives "term", while ".term" has no extension and is segment
  // data.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return FileCategory::SegmentData;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "term") return FileCategory::TermDictionary;
  if (ext == "fast" || ext == "fieldnorm") return FileCategory::FastFields;
  if (ext == "lock" || ext == "info") return FileCategory::Metadata;
  return FileCategory::SegmentData;
}

std::string_view file_category_name(FileCategory c) {
  switch (c) {
    case FileCategory::Metadata: return "Metadata";
    case FileCategory::TermDictionary: return "TermDictionary";
    case FileCategory::FastFields: return "FastFields";
    case FileCategory::SegmentData: return "SegmentData";
  }
  return "SegmentData";
}

bool can_cache_chunks(std::string_view path) { return path != quarn_fts::kMetaLockFile; }

std::string path_key(std::string_view raw) {
  const std::string text = path_text(raw);
  const std::string_view path = text;
  std::string out;
  if (path.starts_with('/')) out = "/";
  bool first = true;
  size_t i = 0;
  // An "i" equal to the size still runs once, with an empty part that adds nothing. "./a/./b//c/"
  // becomes "./a/b/c" and "/./a" becomes "/a"; ".." is kept as written, not resolved.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    // A leading "." names the current directory and stays; elsewhere it
    // adds nothing.
    if (!part.empty() && (part != "." || (first && !path.starts_with('/')))) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
      first = false;
    } else if (!part.empty()) {
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::string path_text(std::string_view path) { return quarn_common::utf8_lossy(path); }

}  // namespace quarn_core::index_method
