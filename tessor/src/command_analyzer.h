#pragma once
// The external analyzer command: a deployment's own analyzer, run as a
// program beside the built-in analyzers. Built once per pass from the
// command text (named "--analyzer-cmd" in every message), it probes the
// program for its identity, then on every analyze sends it a snapshot of the
// memory and turns each finding it answers with into a draft of template
// "command.finding". A fresh process serves each exchange; none stays
// running between them.
//
// Every exchange is bounded by a deadline: a program that hangs is killed
// and reaped and the exchange fails, so a pass cannot block for ever. A
// malformed reply is never an error: a probe falls back to names derived
// from the command, an analyze reply yields no findings.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessor/src/analyzer.h"
#include "tessor/src/analyzer_protocol.h"
#include "tessor/src/command_exchange.h"

namespace tessor {

inline constexpr std::string_view kAnalyzerCommandFlag = "--analyzer-cmd";
// The analyzer named by failures before a manifest exists.
inline constexpr std::string_view kCommandAnalyzerName = "command";

// The manifest a probe reply gives: the reply's id ("{}/1" when it has no
// version), else "command.{name}/1" with a name derived from the program
// word; the title and description when not blank, else the id and
// "External analyzer: {command text}". No parameters, no capabilities,
// external, on by default and never applied automatically.
AnalyzerManifest command_manifest(const ProbeReply& probe, std::string_view program, std::string_view command_text);

// One finding as a draft, or none when its summary or target is blank.
// Severity from the trimmed, ASCII-lower-cased word (unknown: low);
// confidence and importance capped at 1, and 0.5 and 0.3 when not positive;
// a data proposal {"source":"command"} with the guidance when not blank.
std::optional<RecDraft> finding_draft(const ExternalFinding& finding);

// The grains of one analyze request: the types of kAnalyzeGrainTypes in
// order, derived grains left out, until kAnalyzeGrainLimit are reached; a
// type whose read fails contributes nothing.
std::vector<GrainRecord> request_grains(const AnalyzeCtx& ctx);

class CommandAnalyzer final : public Analyzer {
 public:
  // Splits the command text at Unicode White_Space (no shell, no quoting)
  // and probes the program. TES-E030 under analyzer "command": "--analyzer-cmd
  // is empty" when the text has no word, else the exchange's message when
  // the probe fails (cannot start, exits unsuccessfully, answers other than
  // UTF-8, runs past the deadline). A malformed probe reply is no error.
  static Result<std::unique_ptr<CommandAnalyzer>> create(std::string_view command_text,
                                                         std::chrono::milliseconds deadline = kDefaultCommandDeadline);

  const AnalyzerManifest& manifest() const override { return manifest_; }
  // One analyze exchange over the grains of request_grains. TES-E030 under
  // the manifest id with the exchange's message when it fails; a malformed
  // reply gives no drafts, and so does one malformed finding.
  Result<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;

 private:
  CommandAnalyzer(std::vector<std::string> words, AnalyzerManifest manifest, std::chrono::milliseconds deadline)
      : words_(std::move(words)), manifest_(std::move(manifest)), deadline_(deadline) {}

  std::vector<std::string> words_;
  AnalyzerManifest manifest_;
  std::chrono::milliseconds deadline_;
};

}  // namespace tessor
