#pragma once
// The blocks of the meter's allocation trace summed by the function that
// allocated each: the first frame of its call chain outside the allocator
// and the standard library, named by addr2line (one call for all frames;
// frames outside the executable go unnamed).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "heap_meter.h"

namespace bench {

namespace trace_detail {

inline std::map<void*, std::string> name_frames(const std::vector<void*>& frames) {
  std::map<void*, std::string> names;
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&name_frames), &self)) return names;
  std::string cmd = "addr2line -f -C -e /proc/" + std::to_string(getpid()) + "/exe";
  std::vector<void*> asked;
  for (void* f : frames) {
    Dl_info info{};
    if (!dladdr(f, &info) || info.dli_fbase != self.dli_fbase) continue;
    char off[32];
    // The call's own address, one byte before the return address.
    std::snprintf(off, sizeof off, " %#zx", size_t(static_cast<char*>(f) - static_cast<char*>(info.dli_fbase)) - 1);
    cmd += off;
    asked.push_back(f);
  }
  if (asked.empty()) return names;
  std::FILE* out = popen(cmd.c_str(), "r");
  if (!out) return names;
  // Whole lines however long: a template's name runs past any fixed buffer,
  // and a line read in two pieces put every later name one frame off.
  char* line = nullptr;
  size_t room = 0;
  for (void* f : asked) {
    ssize_t n = getline(&line, &room, out);
    if (n <= 0) break;
    std::string name(line, static_cast<size_t>(n));
    if (name.back() == '\n') name.pop_back();
    names[f] = std::move(name);
    if (getline(&line, &room, out) <= 0) break;  // the file and line
  }
  std::free(line);
  pclose(out);
  return names;
}

inline bool allocator_frame(const std::string& name) {
  for (const char* p : {"bench::", "malloc", "calloc", "realloc", "memalign", "operator new", "std::", "__gnu_cxx::",
                        "??", "void* quarn_common::", "quarn_common::OptionalBox"}) {
    if (name.starts_with(p)) return true;
  }
  return name.find("RecycledAlloc") != std::string::npos || name.find("allocate") != std::string::npos;
}

}  // namespace trace_detail

// Prints a line a function, largest first: its bytes, its blocks, its
// name (without its parameters); `limit` lines at most.
inline void print_traced_parts(const TracedBlock* blocks, size_t n, const char* indent, size_t limit = SIZE_MAX,
                               std::FILE* out = stdout) {
  std::vector<void*> frames;
  for (size_t b = 0; b < n; ++b) {
    for (void* f : blocks[b].frames) {
      if (f) frames.push_back(f);
    }
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  const auto names = trace_detail::name_frames(frames);
  struct Part {
    size_t bytes = 0, blocks = 0;
  };
  std::map<std::string, Part> by_part;
  for (size_t b = 0; b < n; ++b) {
    std::string who = "?";
    for (void* f : blocks[b].frames) {
      if (!f) break;
      auto it = names.find(f);
      if (it == names.end() || trace_detail::allocator_frame(it->second)) continue;
      who = it->second;
      break;
    }
    // The parameters go; "(anonymous namespace)" is part of the name.
    for (size_t from = 0;;) {
      const size_t paren = who.find('(', from);
      if (paren == std::string::npos) break;
      if (who.compare(paren, 21, "(anonymous namespace)") == 0) {
        from = paren + 21;
        continue;
      }
      who.resize(paren);
      break;
    }
    by_part[who].bytes += blocks[b].bytes;
    ++by_part[who].blocks;
  }
  std::vector<std::pair<std::string, Part>> sorted(by_part.begin(), by_part.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
  for (size_t i = 0; i < sorted.size() && i < limit; ++i) {
    std::fprintf(out, "%s%8zu B %5zu  %s\n", indent, sorted[i].second.bytes, sorted[i].second.blocks, sorted[i].first.c_str());
  }
}

}  // namespace bench
