// The memory tool's create, str_replace and view over 1,000 files of 40
// lines, beside the same versions written through the store's add and read
// back through its latest, in one run. Both sides write the same facts
// (subject the path, relation "memory_file", the content in the context),
// so the difference is the protocol's own work: reading the command,
// finding the head, counting and replacing, splitting and numbering lines,
// and superseding rather than adding. A last row sets str_replace beside the
// store's own latest and supersede of the same versions.
//
//   bench_memory_tool [files]        (default: 1000)
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "orrindb-core/fact.h"
#include "orrindb-store/src/memory_tool.h"
#include "orrindb-store/src/migrate.h"
#include "orrindb-store/src/store.h"

namespace {

using orrindb_store::OrrinDB;
using orrindb_store::memory_tool::MemoryTool;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int kLines = 40;

std::unique_ptr<OrrinDB> open_memory(const std::string& path) {
  return bench::must(OrrinDB::open_internal(path, std::nullopt, orrindb_store::telemetry::TelemetryMode::Off));
}

std::string file_text(std::mt19937& rng, int file) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "kappa", "omega", "sigma", "theta"};
  std::string text;
  for (int line = 0; line < kLines; ++line) {
    text += "line " + std::to_string(line) + " of file " + std::to_string(file) + ":";
    for (int w = 0; w < 6; ++w) text += std::string(" ") + words[rng() % 8];
    text += '\n';
  }
  return text;
}

orrindb_core::Fact version(const std::string& path, const std::string& content) {
  const auto digest = orrindb_core::Hash::of(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  orrindb_core::Fact f(path, "memory_file", "v:" + digest.to_string().substr(0, 12));
  f.common.namespace_ = "bench";
  f.common.context = Json::object({{"content", content}});
  f.common.embedding_text = orrindb_store::migrate::clip_et(content);
  f.common.source_type = "agent";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 1000;
  const fs::path dir = fs::temp_directory_path() / ("bench_memory_tool_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(5);
  std::vector<std::string> paths, texts, edited;
  for (int i = 0; i < files; ++i) {
    paths.push_back("/memories/notes/file" + std::to_string(i));
    texts.push_back(file_text(rng, i));
    // The unique line 17 of each file, with one word changed.
    std::string e = texts.back();
    const std::string marker = "line 17 of file " + std::to_string(i) + ":";
    e.replace(e.find(marker), marker.size(), "line 17 of file " + std::to_string(i) + " (edited):");
    edited.push_back(std::move(e));
  }

  double tool_ms[3] = {};
  {
    auto s = open_memory((dir / "tool.db").string());
    MemoryTool tool("bench", *s);
    double t0 = bench::now_ms();
    for (int i = 0; i < files; ++i)
      (void)bench::must(tool.execute(Json{{"command", "create"}, {"path", paths[i]}, {"file_text", texts[i]}}));
    tool_ms[0] = bench::now_ms() - t0;
    t0 = bench::now_ms();
    for (int i = 0; i < files; ++i) {
      const std::string old_str = "line 17 of file " + std::to_string(i) + ":";
      const std::string new_str = "line 17 of file " + std::to_string(i) + " (edited):";
      (void)bench::must(tool.execute(
          Json{{"command", "str_replace"}, {"path", paths[i]}, {"old_str", old_str}, {"new_str", new_str}}));
    }
    tool_ms[1] = bench::now_ms() - t0;
    t0 = bench::now_ms();
    size_t bytes = 0;
    for (int i = 0; i < files; ++i)
      bytes += bench::must(tool.execute(Json{{"command", "view"}, {"path", paths[i]}})).size();
    tool_ms[2] = bench::now_ms() - t0;
    if (bytes == 0) bench::fail("views came back empty");
  }

  double store_ms[3] = {};
  {
    auto s = open_memory((dir / "store.db").string());
    double t0 = bench::now_ms();
    for (int i = 0; i < files; ++i) (void)bench::must(s->add(version(paths[i], texts[i])));
    store_ms[0] = bench::now_ms() - t0;
    t0 = bench::now_ms();
    for (int i = 0; i < files; ++i) (void)bench::must(s->add(version(paths[i], edited[i])));
    store_ms[1] = bench::now_ms() - t0;
    t0 = bench::now_ms();
    size_t found = 0;
    for (int i = 0; i < files; ++i) found += bench::must(s->latest("bench", paths[i], "memory_file")).has_value();
    store_ms[2] = bench::now_ms() - t0;
    if (found != static_cast<size_t>(files)) bench::fail("latest lost a file");
  }
  // A new version of a file supersedes its head, which costs the store more
  // than an add; this baseline tells the protocol's share from the store's.
  double supersede_ms = 0;
  {
    auto s = open_memory((dir / "supersede.db").string());
    std::vector<orrindb_core::Hash> heads;
    for (int i = 0; i < files; ++i) heads.push_back(bench::must(s->add(version(paths[i], texts[i]))));
    const double t0 = bench::now_ms();
    for (int i = 0; i < files; ++i) {
      auto head = bench::must(s->latest("bench", paths[i], "memory_file"));
      if (!head) bench::fail("latest lost a file");
      (void)bench::must(s->supersede(head->hash, version(paths[i], edited[i])));
    }
    supersede_ms = bench::now_ms() - t0;
  }

  const char* names[3] = {"create", "str_replace", "view"};
  const char* baselines[3] = {"add", "add", "latest"};
  std::printf("%d files of %d lines\n%-12s %14s %10s %14s %8s\n", files, kLines, "command", "commands/s", "baseline",
              "calls/s", "ratio");
  for (int k = 0; k < 3; ++k)
    std::printf("%-12s %14.0f %10s %14.0f %8.2f\n", names[k], files / tool_ms[k] * 1000, baselines[k],
                files / store_ms[k] * 1000, tool_ms[k] / store_ms[k]);
  std::printf("%-12s %14.0f %10s %14.0f %8.2f\n", "str_replace", files / tool_ms[1] * 1000, "supersede",
              files / supersede_ms * 1000, tool_ms[1] / supersede_ms);
  fs::remove_all(dir);
  return 0;
}
