/*
 * Makes an outside program act as an analyzer. Creation splits the command text, sends the probe
 * request and builds the manifest from the reply; each later analyze gathers grains, writes them
 * into one request, runs the same words again and converts the findings that come back into
 * drafts. A failed exchange becomes an error, while a reply that cannot be parsed is replaced by
 * an empty one and goes through the same steps. analyze changes no member, so the manifest keeps
 * what the one probe said.
 */
#include "tessor/src/command_analyzer.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "tessor/src/command_exchange.h"
#include "tessor/src/unicode_text.h"

namespace tessor {

namespace {

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

bool ascii_alphanumeric(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Removes the suffix as often as it repeats. The suffix must not be empty: every view ends with an
// empty one, and the loop would not stop.
void strip_suffixes(std::string_view& s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

// The name a program word gives when the probe names none: its file name
// without ".sh" and ".py" endings, every character other than an ASCII
// letter or digit made an underscore, outer underscores dropped.
std::string derived_name(std::string_view program) {
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole word is
  // kept.
  std::string_view base = program.substr(program.find_last_of("/\\") + 1);
  // The order shows in the result: "x.py.sh" loses both endings and gives "x", but "x.sh.py" loses
  // only ".py" and ends as "x_sh".
  strip_suffixes(base, ".sh");
  strip_suffixes(base, ".py");
  std::string name;
  for (size_t i = 0; i < base.size();) {
    const char32_t c = next_scalar(base, i);
    name.push_back(ascii_alphanumeric(c) ? static_cast<char>(c) : '_');
  }
  // For "./__my-tool.py" the name is "__my_tool" here, and the cut from 2 to 8 gives "my_tool". A
  // base with no letter or digit, or an empty one, gives "external".
  const size_t first = name.find_first_not_of('_');
  if (first == std::string::npos) return "external";
  return name.substr(first, name.find_last_not_of('_') - first + 1);
}

Severity finding_severity(std::string_view word) {
  std::string w(trim_white_space(word));
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (w == "info") return Severity::Info;
  if (w == "med" || w == "medium") return Severity::Medium;
  if (w == "high") return Severity::High;
  return Severity::Low;
}

// NaN fails the comparison and takes the fallback too.
double positive_capped(double value, double fallback) { return value > 0.0 ? std::min(value, 1.0) : fallback; }

}  // namespace

AnalyzerManifest command_manifest(const ProbeReply& probe, std::string_view program, std::string_view command_text) {
  AnalyzerManifest m;
  const std::string_view id = trim_white_space(probe.id);
  // A slash anywhere in the id counts as its version: "lint" becomes "lint/1", while "lint/3"
  // stays as it is. The name below falls back to this id, so the id has to be set first.
  if (id.empty())
    m.id = fmt::format("command.{}/1", derived_name(program));
  else if (id.find('/') == std::string_view::npos)
    m.id = fmt::format("{}/1", id);
  else
    m.id = std::string(id);
  m.name = blank(probe.title) ? m.id : probe.title;
  m.description = blank(probe.description) ? fmt::format("External analyzer: {}", command_text) : probe.description;
  m.auto_apply = false;
  m.enabled_by_default = true;
  m.external = true;
  return m;
}

std::optional<RecDraft> finding_draft(const ExternalFinding& finding) {
  if (blank(finding.summary) || blank(finding.target)) return std::nullopt;
  RecDraft d;
  d.target_ref = finding.target;
  d.summary = Summary{"command.finding", {{"text", finding.summary}}};
  d.evidence = finding.evidence;
  Json data = {{"source", "command"}};
  if (!blank(finding.guidance)) data["guidance"] = finding.guidance;
  d.proposal = Proposal::data_payload(std::move(data));
  d.confidence = positive_capped(finding.confidence, 0.5);
  d.importance = positive_capped(finding.importance, 0.3);
  d.severity = finding_severity(finding.severity);
  d.action_kind = ActionKind::Flag;
  return d;
}

std::vector<GrainRecord> request_grains(const AnalyzeCtx& ctx) {
  std::vector<GrainRecord> grains;
  for (std::string_view type : kAnalyzeGrainTypes) {
    // Looked at only before a read, so one read can still carry the list past the limit; the
    // resize after the loop cuts the surplus from the end, which is the last type read.
    if (grains.size() >= kAnalyzeGrainLimit) break;
    // No since_ms is given, so the watermark plays no part in the choice of grains; analyze passes
    // it to the program inside the request instead.
    auto read = ctx.grains_of_type(type, GrainSelection{.since_ms = std::nullopt, .exclude_derived = true});
    if (!read) continue;  // a type that cannot be read is left out, not fatal
    std::move(read->begin(), read->end(), std::back_inserter(grains));
  }
  if (grains.size() > kAnalyzeGrainLimit) grains.resize(kAnalyzeGrainLimit);
  return grains;
}

Result<std::unique_ptr<CommandAnalyzer>> CommandAnalyzer::create(std::string_view command_text,
                                                                 std::chrono::milliseconds deadline) {
  std::vector<std::string> words = orrindb_core::split_command_line(command_text);
  if (words.empty())
    return std::unexpected(Error::analyzer_failed(std::string(kCommandAnalyzerName),
                                                  fmt::format("{} is empty", kAnalyzerCommandFlag)));
  auto out = exchange_with_command(kAnalyzerCommandFlag, words, kAnalyzerProbeRequest, deadline);
  if (!out) return std::unexpected(Error::analyzer_failed(std::string(kCommandAnalyzerName), std::move(out).error()));
  const ProbeReply probe = parse_probe_reply(*out).value_or(ProbeReply{});
  // Reads words.front(), so it must run before the words are moved into the analyzer, and it
  // relies on the empty check above.
  AnalyzerManifest manifest = command_manifest(probe, words.front(), command_text);
  // Plain new, because the constructor is private and std::make_unique could not call it.
  return std::unique_ptr<CommandAnalyzer>(new CommandAnalyzer(std::move(words), std::move(manifest), deadline));
}

Result<std::vector<RecDraft>> CommandAnalyzer::analyze(const AnalyzeCtx& ctx) const {
  const std::vector<GrainRecord> grains = request_grains(ctx);
  const std::string request = analyze_request(ctx.now_ms, ctx.watermark_ms, grains);
  auto out = exchange_with_command(kAnalyzerCommandFlag, words_, request, deadline_);
  if (!out) return std::unexpected(Error::analyzer_failed(manifest_.id, std::move(out).error()));
  std::vector<RecDraft> drafts;
  const AnalyzeReply reply = parse_analyze_reply(*out).value_or(AnalyzeReply{});
  // A finding without a draft is skipped by itself; the others are kept in the order of the reply.
  for (const ExternalFinding& f : reply.findings)
    if (auto d = finding_draft(f)) drafts.push_back(std::move(*d));
  return drafts;
}

}  // namespace tessor
