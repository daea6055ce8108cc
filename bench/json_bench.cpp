// Parses and re-serialises a few MB of JSON (text -> JSONB -> text, as json()
// does), and runs the sqlite3 command's json() over the same file in the same
// run. Prints both times and their ratio.
//   bench_json [sqlite3 path] [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "quarn_core/json/jsonb.h"

using quarn_core::json::Jsonb;

namespace {

// The generator's seed is fixed, so repeated runs of one build parse the same document. Objects
// are appended whole until the text reaches target_bytes, so the result overshoots by less than
// one object plus the closing bracket; a target of 0 gives "[]".
std::string make_document(size_t target_bytes) {
  std::mt19937_64 rng(42);
  // n must be at least 1, because n - 1 on an unsigned 0 would wrap to the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "memory", "grain", "fact", "tool call"};
  std::string s = "[";
  size_t i = 0;
  while (s.size() < target_bytes) {
    // The test sees i before the increment: the first object gets no comma, and ids start at 1.
    if (i++) s += ",";
    s += "{\"id\":" + std::to_string(i) + ",\"score\":" + std::to_string(pick(100000) / 997.0) +
         ",\"subject\":\"" + kWords[pick(8)] + " " + std::to_string(pick(1000)) + "\",\"tags\":[\"" +
         kWords[pick(8)] + "\",\"" + kWords[pick(8)] + "\"],\"text\":\"line one\\nline \\\"two\\\" \\u00e9\"," +
         "\"nested\":{\"ok\":" + (pick(2) ? "true" : "false") + ",\"n\":null,\"v\":[1,2.5,-3e-7]}}";
  }
  return s + "]";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string sqlite3 = argc > 1 ? argv[1] : "sqlite3";
  size_t mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  // Each figure is the best of several rounds: the machine may be shared.
  const int rounds = 7;
  std::string doc = make_document(mb << 20);
  std::string path = "/tmp/bench_json_input.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the sqlite3 process reads it.
  std::ofstream(path) << doc;

  size_t out_len = 0;
  double parse = 1e9, render = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    auto j = Jsonb::from_str(doc);
    if (!j) return std::fprintf(stderr, "parse failed: %s\n", j.error().message.c_str()), 1;
    parse = std::min(parse, seconds_since(t));
    t = std::chrono::steady_clock::now();
    auto text = j->to_string();
    if (!text) return std::fprintf(stderr, "render failed\n"), 1;
    render = std::min(render, seconds_since(t));
    out_len = text->size();
  }
  // The two minima may come from different rounds.
  double ours = parse + render;

  // The shell's startup is measured alone and taken off.
  std::string base = sqlite3 + " :memory: \"select 1\" > /dev/null";
  // length() makes the shell print one number instead of megabytes of text. Reading the file stays
  // inside the measured time.
  std::string cmd = sqlite3 + " :memory: \"select length(json(readfile('" + path + "')))\" > /dev/null";
  double startup = 1e9, theirs = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(base.c_str()) != 0) return 1;
    startup = std::min(startup, seconds_since(t0));
  }
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return std::fprintf(stderr, "sqlite3 failed\n"), 1;
    theirs = std::min(theirs, seconds_since(t0));
  }
  // Best run minus best startup: 90 ms with 5 ms of startup counts as 85 ms.
  theirs -= startup;

  std::printf("input %.1f MB, output %.1f MB\n", doc.size() / 1048576.0, out_len / 1048576.0);
  std::printf("json text -> JSONB -> text: %.1f ms (%.0f MB/s; parse %.1f ms, render %.1f ms)\n", ours * 1e3,
              doc.size() / 1048576.0 / ours, parse * 1e3, render * 1e3);
  std::printf("sqlite3 json(): %.1f ms (%.0f MB/s)\n", theirs * 1e3, doc.size() / 1048576.0 / theirs);
  std::printf("ratio ours/sqlite3: %.2f\n", ours / theirs);
  std::remove(path.c_str());
  return 0;
}
