/*
 * Fills request parameters from three separate parts of a RECALL: its subject, its time clauses
 * and its WITH options. Each function edits the RecallParams it is given and leaves unrelated
 * members alone. Unreadable times become warnings and the request goes on, while an option that
 * needs an LLM stops with an error. Within the time clauses, the text form and the numeric bounds
 * are set independently of each other.
 */
#include "orrindb-cal/src/recall_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "orrindb-core/iso8601.h"
#include "orrindb-core/unicode_text.h"

namespace orrindb_cal {

// With subjects ["did:a"] and subject "a", the list becomes ["did:a", "a"]: the "did:a" derived
// from "a" is already there. Running it again gives the same list.
void expand_consent_subjects(RecallParams& p) {
  if (p.subject) {
    if (!p.subjects) p.subjects.emplace();
    p.subjects->push_back(std::move(*p.subject));
    p.subject.reset();
  }
  // With no subject at all the list stays absent and is not turned into an empty one.
  if (!p.subjects) return;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string s) {
    // insert copies the text into the set before it is moved to the output, so the test and the
    // move must keep this order.
    if (seen.insert(s).second) out.push_back(std::move(s));
  };
  for (const std::string& s : *p.subjects) {
    add(s);
    if (!s.starts_with("did:")) add("did:" + s);
  }
  p.subjects = std::move(out);
}

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// The epoch milliseconds an expression names: an ISO-8601 date or time, or
// a whole number of milliseconds. A date alone read as an upper bound is
// the last millisecond of its day.
std::optional<int64_t> time_bound(std::string_view expression, bool upper) {
  const std::string_view t = orrindb_core::trim_white_space(expression);
  // ISO is tried first, so a text that both forms could read counts as a date.
  if (auto ms = orrindb_core::iso8601_to_ms(t)) {
    // A day starting at 86,400,000 gives 172,799,999 as an upper bound, one millisecond before the
    // next day. A value with a time of day is used as it is.
    if (upper && orrindb_core::iso8601_is_date_only(t)) return *ms + (kMsPerDay - 1);
    return ms;
  }
  int64_t v = 0;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, v);
  // The whole text must be consumed, so "123abc" is refused, as is a number too large for 64 bits.
  // A leading minus is accepted, a leading plus is not.
  if (!t.empty() && ec == std::errc() && ptr == end) return v;
  return std::nullopt;
}

// An unreadable expression leaves the bound as it was and adds a warning, so one end of a range
// can apply without the other.
void set_bound(std::string_view expression, bool upper, RecallParams& p, std::vector<std::string>& warnings) {
  if (auto ms = time_bound(expression, upper)) {
    (upper ? p.created_until : p.created_since) = *ms;
    return;
  }
  warnings.push_back(fmt::format("time filter '{}' not applied: give an ISO-8601 date or time", expression));
}

}  // namespace

void apply_time_clauses(const RecallStmt& s, RecallParams& p, std::vector<std::string>& warnings) {
  if (s.between) {
    // The text form repeats the expressions as written, even when one of them yields no numeric
    // bound.
    p.time = fmt::format("between {} and {}", s.between->start, s.between->end);
    set_bound(s.between->start, false, p, warnings);
    set_bound(s.between->end, true, p, warnings);
    // Returning here means SINCE and UNTIL are ignored when BETWEEN is present, and raise no
    // warnings.
    return;
  }
  if (s.since && s.until) p.time = fmt::format("between {} and {}", s.since->expression, s.until->expression);
  else if (s.since) p.time = s.since->expression;
  else if (s.until) p.time = fmt::format("before {}", s.until->expression);
  if (s.since) set_bound(s.since->expression, false, p, warnings);
  if (s.until) set_bound(s.until->expression, true, p, warnings);
}

// Options before a refused one have already changed p when the error returns.
CalResult<void> apply_with_options(std::span<const WithOption> options, RecallParams& p, std::optional<Span> span) {
  using W = WithOption::Kind;
  auto unit = [](std::optional<double> v, double otherwise) { return std::clamp(v.value_or(otherwise), 0.0, 1.0); };
  // 0 means the least, anything past `max` is `max`.
  auto capped = [](std::optional<uint64_t> v, uint64_t max) { return std::clamp<uint64_t>(v.value_or(0), 1, max); };
  for (const WithOption& o : options) {
    switch (o.kind) {
      case W::Superseded: p.exclude_superseded = false; break;
      case W::ScoreBreakdown: p.score_breakdown = true; break;
      case W::Explanation: p.explanation = true; break;
      case W::Provenance: p.provenance = true; break;
      case W::ContradictionDetection: p.contradiction_detection = true; break;
      case W::Diversity: p.diversity = static_cast<float>(unit(o.real, 0.5)); break;
      case W::Dedup: p.dedup = true; break;
      // Accepted without any effect on the request.
      case W::ProgressiveDisclosure:
      case W::Consistency:
      case W::Locale:
      case W::Cache:
        break;
      case W::Rerank: p.rerank = RerankSettings{.argument = o.text}; break;
      case W::LlmRerank:
      case W::Hyde:
        return std::unexpected(CalError::llm_feature_unavailable(std::string(o.name()), span));
      case W::QueryExpansion: p.query_expansion = true; break;
      case W::QueryDecompose: p.query_decompose = true; break;
      case W::ConflictResolution: p.conflict_resolution = true; break;
      case W::IncludeSources: p.include_sources = true; break;
      case W::AnnotateRelativeTime: p.annotate_relative_time = true; break;
      // This weight and min_score below are stored as given, without a clamp; absent means 0.
      case W::RecencyWeight: p.recency_weight = o.real.value_or(0); break;
      case W::MinScore: p.min_score = o.real.value_or(0); break;
      case W::MultiHop:
        p.multi_hop = true;
        p.hops = static_cast<uint32_t>(capped(o.count, 3));
        break;
      case W::SessionAffinity: p.session_affinity = unit(o.real, 0); break;
      case W::SubjectAffinity: p.subject_affinity = unit(o.real, 0); break;
      case W::SessionCoverage: p.min_per_ns = capped(o.count, 10); break;
      case W::MaxNamespaces: p.max_namespaces = capped(o.count, 100); break;
      case W::Exhaustive:
        // Absent differs from 0 here: no count gives 3 rounds, 0 gives 1 and 9 gives 5. The
        // per-session minimum below works the same way, with a default of 2 and a cap of 10.
        p.exhaustive = ExhaustiveSettings{.rounds = o.count ? static_cast<uint32_t>(capped(o.count, 5)) : 3u};
        break;
      case W::SessionCensus:
        p.session_census = SessionCensusSettings{
            .min_score = unit(o.real, 0.35),
            .min_per_session = o.count ? static_cast<uint32_t>(capped(o.count, 10)) : 2u,
        };
        break;
      case W::AggregationIntent: p.aggregation_intent = true; break;
      case W::PreferenceEnrichment: p.preference_enrichment = true; break;
    }
  }
  return {};
}

}  // namespace orrindb_cal
