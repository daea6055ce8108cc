#pragma once
// What the full-text directory knows of a library file from its name alone:
// which kind of file it is (and so whether it is kept whole in memory once
// written), whether its chunks may be cached, and the key it is stored and
// cached under.
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_core::index_method {

enum class FileCategory : uint8_t {
  Metadata = 0,        // meta.json, lock and info files
  TermDictionary = 1,  // *.term
  FastFields = 2,      // *.fast, *.fieldnorm
  SegmentData = 3,     // postings, deletion files and everything unknown
};

FileCategory from_path(std::string_view path);
// Variant name, for diagnostics.
std::string_view file_category_name(FileCategory c);

// False only for the lock that guards the library's meta file: its contents
// mean nothing, so its chunks are never kept.
bool can_cache_chunks(std::string_view path);

// The key under which the directory knows a path: its stored text (below),
// components joined by single separators, so "a//b" and "a/./b" are the key
// "a/b".
std::string path_key(std::string_view path);

// The text under which a path is stored: invalid UTF-8 replaced by U+FFFD,
// the same when writing and reading, so one path always finds its entries.
std::string path_text(std::string_view path);

}  // namespace quarn_core::index_method
