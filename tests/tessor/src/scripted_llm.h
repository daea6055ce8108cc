#pragma once
// Language models for tests. ScriptedBackend answers in process from a
// queue of replies and records each request. ScriptedCommand drives the
// command tests/tessor/llm/scripted_llm.py through files in a fresh folder:
// the reply of each operation, and the requests it was sent.
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tessor/src/llm_backend.h"
#include "tests/test_paths.h"

namespace tessor::testing {

class ScriptedBackend final : public llm::LlmBackend {
 public:
  explicit ScriptedBackend(std::string model = "m") : model_(std::move(model)) {}

  // Replies in order; an empty queue fails the call like a broken command.
  std::deque<Result<std::string>> replies;
  std::vector<std::string> requests;

  std::string_view model() const override { return model_; }
  Result<std::string> complete(std::string_view request) override {
    requests.emplace_back(request);
    if (replies.empty()) return Err(ErrorKind::LlmFailed, "no reply scripted");
    Result<std::string> r = std::move(replies.front());
    replies.pop_front();
    return r;
  }

 private:
  std::string model_;
};

class ScriptedCommand {
 public:
  ScriptedCommand() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessor_llm_XXXXXX").string();
    if (::mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~ScriptedCommand() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptedCommand(const ScriptedCommand&) = delete;
  ScriptedCommand& operator=(const ScriptedCommand&) = delete;

  // The command text that runs the script on this folder.
  std::string command() const {
    return "python3 " + std::string(QUARN_SOURCE_DIR) + "/tests/tessor/llm/scripted_llm.py " + dir_.string();
  }
  // Sets DIR/<op><suffix>: ".reply", ".exit", ".sleep" or ".kill".
  void set(const std::string& op, const std::string& suffix, const std::string& content) const {
    std::ofstream out(dir_ / (op + suffix), std::ios::binary | std::ios::trunc);
    out << content;
  }
  void reply(const std::string& op, const std::string& text) const { set(op, ".reply", text); }
  // The requests received so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "requests", std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tessor::testing
