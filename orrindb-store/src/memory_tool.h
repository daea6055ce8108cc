#pragma once
// The memory-tool protocol: one namespace of a memory seen as a small file
// system rooted at "/memories". An agent lists directories, reads files with
// line numbers, creates, edits, deletes and renames files; the files are not
// kept apart from the memory. Every version of a file is one fact grain:
//   subject   the path, exactly as the caller wrote it
//   relation  "memory_file"
//   object    "v:" and the first 12 hex digits of the content's SHA-256, so
//             equal contents give equal objects
//   context   {"content": the whole content}
//   embedding_text  the content clipped to the text-index limit (clip_et)
//   source_type "agent", except on the version a rename writes, which names
//             the old head in derived_from instead
// and each new version supersedes the previous one, so the store's
// supersession chain is the file's history. A directory is only a path
// prefix. The letta importer writes its memory blocks in this layout.
//
// A tool is made for one command, on a store its caller holds exclusively
// (the Python method holds the store mutex); it takes no lock and keeps
// nothing between commands. Refusals are validation errors
// ("VAL-E001: validation error: ..."); store errors come back unchanged.
// Delete and rename are not atomic: each version is forgotten in its own
// transaction, and a failure leaves the versions not yet reached in place.
#include <optional>
#include <string>
#include <string_view>

#include "orrindb-core/grain_common.h"
#include "orrindb-core/hash.h"
#include "orrindb-store/src/store_error.h"

namespace orrindb_core {
struct DeserializedGrain;
}

namespace orrindb_store {
class OrrinDB;
}

namespace orrindb_store::memory_tool {

inline constexpr std::string_view kRoot = "/memories";
inline constexpr std::string_view kRelation = "memory_file";

// The content of a version: its context's "content" text, or the empty text
// when the context, the key or a string under it is missing.
std::string content_of(const orrindb_core::DeserializedGrain& version);

class MemoryTool {
 public:
  MemoryTool(std::string ns, OrrinDB& store) : ns_(std::move(ns)), store_(store) {}

  // Runs one command, a JSON object with "command" (view, create,
  // str_replace, insert, delete, rename) and that command's members; the
  // reply text.
  Result<std::string> execute(const orrindb_core::Json& command);

  struct Head {
    orrindb_core::Hash hash;
    std::string content;
  };
  // The file's newest version, or none when it has no version.
  Result<std::optional<Head>> head(std::string_view path);
  // Stores `content` as the file's next version, superseding `prior` when
  // one is given; the new version's hash.
  Result<orrindb_core::Hash> write_version(std::string_view path, std::string_view content,
                                           std::optional<orrindb_core::Hash> prior);

 private:
  Result<std::string> view(std::string_view path);
  Result<std::string> create(std::string_view path, std::string_view text);
  Result<std::string> str_replace(std::string_view path, std::string_view old_str, std::string_view new_str);
  Result<std::string> insert(std::string_view path, uint64_t line, std::string_view text);
  Result<std::string> remove(std::string_view path);
  Result<std::string> rename(std::string_view old_path, std::string_view new_path);
  // Forgets every version of the file, newest first; how many there were.
  Result<size_t> erase(std::string_view path);

  const std::string ns_;
  OrrinDB& store_;
};

}  // namespace orrindb_store::memory_tool
