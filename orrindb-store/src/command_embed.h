#pragma once
// The embedder command protocol: one run of an external program per text.
// The program gets the text's UTF-8 bytes on standard input (no terminator)
// and answers with one JSON array of numbers on standard output; its
// standard error is the host's. The command line is split into words at
// white space, with no quoting: the first word names the program, looked up
// on PATH when it has no slash, and no shell is involved.
//
// A backend learns its dimension from one probe run at creation and
// enforces it on every later answer. It holds no process between calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-store/src/embed_backend.h"

namespace orrindb_store {

class CommandEmbed final : public EmbedBackend {
 public:
  // Splits `command_line`, then probes the program with the text
  // "dimension probe". VAL-E001 "embed command is empty" before anything
  // runs when there is no word; "embed command returned an empty vector"
  // when the probe answers []; a failed probe's own error otherwise. The
  // model is "command" unless given.
  static Result<std::unique_ptr<CommandEmbed>> create(std::string_view command_line,
                                                      std::optional<std::string_view> model = {});
  // One run of the program `argv` with `text`:
  //  - STO-E001 "embed command '{program}': {os error}" when it cannot be
  //    started or its pipes fail;
  //  - STO-E001 "embed command '{program}' exited with {status}" when it does
  //    not end with status 0, whatever it printed;
  //  - VAL-E001 "embed command output must be a JSON array of numbers: {why}"
  //    for any other output (see parse_embed_output).
  static Result<std::vector<float>> run(std::span<const std::string> argv, std::string_view text);

  uint64_t dim() const override { return dim_; }
  // VAL-E001 "embed command returned {n} dims, expected {dim}" for an
  // answer of another length.
  Result<std::vector<float>> embed(std::string_view text) override;
  std::string_view model() const override { return model_; }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  CommandEmbed(std::vector<std::string> argv, std::string model, uint64_t dim)
      : argv_(std::move(argv)), model_(std::move(model)), dim_(dim) {}

  std::vector<std::string> argv_;
  std::string model_;
  uint64_t dim_;
};

// A program's whole output as one JSON array of numbers, white space allowed
// around it and its elements and nothing after it, each number the nearest
// 32-bit float. The reader's error text when it is anything else; a number
// beyond the float range is refused too (it would be an infinity, which no
// vector can hold).
Result<std::vector<float>> parse_embed_output(std::string_view out);

}  // namespace orrindb_store
