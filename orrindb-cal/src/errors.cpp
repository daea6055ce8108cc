/*
 * Turns CAL errors and warnings into a stable code plus a readable sentence. A named factory puts
 * its arguments into the numbered slots of a DiagnosticFields and pairs them with a kind; no text
 * is formatted at that point. Later code() and to_string() use the kind as an index into a
 * constant table, and render fills the message's placeholders from the slots. The enum order, the
 * table order and the slots chosen by each factory must therefore agree, and the compiler does not
 * check that they do.
 */
#include "orrindb-cal/src/errors.h"

#include <charconv>

#include "orrindb-text/number_text.h"

namespace orrindb_cal {
namespace {

// One row of a message table. A row is found by its position, which must equal the numeric value
// of its Kind, and not by its code: CAL-E092 sits straight after CAL-E031, so sorting the rows by
// code would attach messages to the wrong kinds. A row missing from the end would compile and
// leave an empty code and message.
struct Entry {
  // Views a string literal, so the result of code() may outlive the error or warning it was asked
  // of.
  std::string_view code;
  // Also understood is {url}, which is filled from a constant and not from the fields. A marker
  // that render does not know is printed literally, so a misspelt one shows up in the output
  // instead of failing.
  std::string_view message;  // {t0}..{t2}, {n0}..{n2}, {r} and {list} are the fields
};

// In the catalogue's order.
constexpr Entry kErrors[CalError::kVariantCount] = {
    {"CAL-E001", "Query exceeds maximum length ({n0} bytes, max {n1})"},
    {"CAL-E002", "Unexpected token: expected {t0}, found {t1}"},
    {"CAL-E003", "Unknown grain type \"{t0}\""},
    {"CAL-E004", "Unknown field \"{t0}\""},
    {"CAL-E005", "Unterminated string literal"},
    {"CAL-E006", "Invalid number \"{r}\""},
    {"CAL-E007", "Nesting too deep ({n0} levels, max {n1})"},
    {"CAL-E008", "Unbound parameter \"${t0}\""},
    {"CAL-E009", "Duplicate parameter \"${t0}\""},
    {"CAL-E010", "Limit {n0} exceeds maximum allowed ({n1})"},
    {"CAL-E011", "IN set too large ({n0} elements, max {n1})"},
    {"CAL-E012", "Too many pipeline stages ({n0}, max {n1})"},
    {"CAL-E013", "Too many set operands ({n0}, max {n1})"},
    {"CAL-E014", "Empty query"},
    {"CAL-E015", "Invalid hash \"{t0}\""},
    {"CAL-E016", "Reason too long ({n0} chars, max {n1})"},
    {"CAL-E017", "Unknown EVOLVE field \"{t0}\""},
    {"CAL-E018", "Missing BECAUSE reason clause"},
    {"CAL-E019", "Missing SET clause"},
    {"CAL-E020", "Incompatible types: {t0} vs {t1}"},
    {"CAL-E021", "Pipeline type mismatch: stage \"{t0}\" expected {t1}, got {t2}"},
    {"CAL-E022", "Extractor \"{t0}\" requires facts, got {t1}"},
    {"CAL-E030", "Budget exceeded: {t0}"},
    {"CAL-E031", "Query timeout after {n0}ms (limit {n1}ms)"},
    {"CAL-E092", "Invalid query: {t0}"},
    {"CAL-E090", "Crypto error during query execution: {t0}"},
    {"CAL-E091", "Grain not found for hash \"{t0}\""},
    {"CAL-E060", "Field \"{t0}\" is not available on grain type \"{t1}\""},
    {"CAL-E032", "Too many ASSEMBLE sources ({n0}, max {n1})"},
    {"CAL-E033", "ASSEMBLE budget exceeded ({n0} {t0}, max {n1})"},
    {"CAL-E034", "Duplicate ASSEMBLE source label \"{t0}\""},
    {"CAL-E035", "PRIORITY references unknown source label \"{t0}\""},
    {"CAL-E036", "Too many LET bindings ({n0}, max {n1})"},
    {"CAL-E037", "Circular reference in LET binding \"${t0}\""},
    {"CAL-E038", "LET chain depth exceeded ({n0}, max {n1})"},
    {"CAL-E039", "Too many COALESCE branches ({n0}, max {n1})"},
    {"CAL-E071", "ASSEMBLE timeout after {n0}ms (limit {n1}ms)"},
    {"CAL-E117", "Template nesting too deep (max {n0} levels)"},
    {"CAL-E118", "Too many templates ({n0}, max {n1})"},
    {"CAL-E119", "Template \"{t0}\" cannot extend the 'data' preset"},
    {"CAL-E120", "Invalid JSON+CAL: {t0}"},
    {"CAL-E070", "Invalid UTF-8 or unsafe character in query: {t0}"},
    {"CAL-E080", "ACCUMULATE requires at least one ADD operation"},
    {"CAL-E081", "ADD delta applied to non-numeric field \"{t0}\" (current value: {t1})"},
    {"CAL-E082", "No grain found for ACCUMULATE target (subject=\"{t0}\", relation=\"{t1}\")"},
    {"CAL-E083", "ACCUMULATE retry budget exhausted (subject=\"{t0}\", relation=\"{t1}\")"},
    {"CAL-E084", "ACCUMULATE internal failure"},
    {"CAL-E085",
     "ACCUMULATE backpressure: per-key inflight cap exceeded (subject=\"{t0}\", relation=\"{t1}\")"},
    {"CAL-E040", "Template too large ({n0} bytes, max {n1})"},
    {"CAL-E041", "Nested {{#each}} blocks are not allowed"},
    {"CAL-E042", "Unknown template variable \"{t0}\""},
    {"CAL-E043", "Unknown template filter \"{t0}\""},
    {"CAL-E115", "Invalid template name \"{t0}\""},
    {"CAL-E044", "Tier 1 (Evolve) is not enabled: {t0}"},
    {"CAL-E045", "Template \"{t0}\" not found"},
    {"CAL-E046", "Built-in template \"{t0}\" cannot be modified"},
    {"CAL-E047", "Template \"{t0}\" extends unknown parent \"{t1}\""},
    {"CAL-E048", "Template \"{t0}\" exceeds maximum inheritance depth (1 level)"},
    {"CAL-E049", "Template syntax error: {t0}"},
    {"CAL-E050", "Rendered output too large ({n0} bytes, max {n1})"},
    {"CAL-E051", "Saved query \"{t0}\" not found"},
    {"CAL-E052", "Saved query \"{t0}\" already exists"},
    {"CAL-E053", "Too many saved queries ({n0}, max {n1})"},
    {"CAL-E054", "Query body too large ({n0} bytes, max {n1})"},
    {"CAL-E055", "Too many query parameters ({n0}, max {n1})"},
    {"CAL-E056", "Missing required parameter \"${t0}\" for query \"{t1}\""},
    {"CAL-E057", "RUN is not allowed inside DEFINE QUERY body"},
    {"CAL-E058", "Write statement \"{t0}\" not allowed in DEFINE QUERY body"},
    {"CAL-E059", "Invalid query body: {t0}"},
    {"CAL-E100", "Unsupported CAL version {n0}"},
    {"CAL-E110", "Too many formats in multi-format list ({n0}, max {n1})"},
    {"CAL-E111", "Too many user variables ({n0}, max {n1})"},
    {"CAL-E112", "User variable \"{t0}\" too large ({n0} bytes, max {n1})"},
    {"CAL-E113", "Duplicate format key \"{t0}\" in multi-format list"},
    {"CAL-E114", "insufficient scope: '{t1}' requires '{t0}' scope"},
    {"CAL-E116",
     "WITH {t0} needs an external LLM and is not implemented in OrrinDB \u2014 the engine takes "
     "no LLM dependency by design (these belong in your agent loop). Want it built in? Open a "
     "feature request at {url} \u2014 we'll build it if there's demand."},
};

// Indexed by CalWarning::Kind in the same positional way as the error table, so a new warning
// needs its row at the place its enum value has. Single quotes, backticks and escaped characters
// in these texts are ordinary characters to render.
constexpr Entry kWarnings[CalWarning::kVariantCount] = {
    {"CAL-W001", "Unknown relation \"{t0}\""},
    {"CAL-W002", "Domain field \"{t0}\" used without @tag"},
    {"CAL-W003", "Unknown domain prefix \"{t0}\""},
    {"CAL-W004", "Unknown extension option \"{t0}\" (ignored)"},
    {"CAL-W005", "Duplicate SET field \"{t0}\" \u2014 only the last value is used"},
    {"CAL-W006", "Parameter \"${t0}\" supplied but not referenced in query \"{t1}\""},
    {"CAL-W007",
     "Bare pipe operator `|` is deprecated (CAL 1.1). Use direct clause syntax instead, e.g. "
     "`RECALL facts ORDER BY confidence DESC LIMIT 10`"},
    {"CAL-W008",
     "IS {t1} used on field '{t0}' \u2014 IS CATEGORY is only meaningful on the 'relation' "
     "field; this condition was ignored"},
    {"CAL-W009",
     "ASSEMBLE source(s) [{list}] have no subject filter while other sources do \u2014 results "
     "may include data from unrelated subjects"},
    {"CAL-W010", "WHERE field '{t0}' is not a recognized structural filter and was ignored"},
    {"CAL-W011",
     "{{#each}} rendered {n0} of {n1} grains (\u00a710.8 caps iteration at {n2}) \u2014 the "
     "result set is complete, this rendering is not"},
    {"CAL-W012",
     "CONTRADICTIONS examined the first {n0} matching grains (the executor's max_limit) \u2014 "
     "grains past that were not checked, so this is not a complete all-clear. Narrow the query "
     "with WHERE/ABOUT/SINCE to be sure."},
};

// Appends v in decimal, without sign, padding or digit grouping.
void append_u64(std::string& out, uint64_t v) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so 24 bytes hold any value and
  // to_chars cannot run out of room; that is why its error code is not examined.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  // to_chars writes no terminating zero, so the end of the digits has to come from r.ptr.
  out.append(tmp, r.ptr);
}

// Fills the placeholders of a message; every other character, braces
// included, is copied as it stands.
std::string render(const Entry& e, const DiagnosticFields& f) {
  std::string out;
  // The 2 is for the ": " after the code and the 32 is slack for the substituted values. It is
  // only a starting capacity; longer values make the string grow as usual.
  out.reserve(e.code.size() + 2 + e.message.size() + 32);
  out.append(e.code);
  out.append(": ");
  const std::string_view m = e.message;
  // Walks the message template and never the output, so substituted text is not scanned again: a
  // field whose value is itself "{t1}" is printed as those four characters.
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '{') {
      const std::string_view rest = m.substr(i);
      // Tests for one marker at the current position and, on a match, moves i to the marker's last
      // character; the loop's own ++i then steps past it. For "{t0}" at index 10, i becomes 13 and
      // the next pass starts at 14. Near the end of the message substr returns a shorter view,
      // which simply compares unequal.
      auto take = [&](std::string_view marker) {
        if (rest.substr(0, marker.size()) != marker) return false;
        i += marker.size() - 1;
        return true;
      };
      // Each marker ends in its closing brace and none is a prefix of another, so the order of
      // these tests does not affect the result. The continue matters: without it the marker's
      // closing brace would be copied after the value.
      if (take("{t0}")) { out.append(f.text[0]); continue; }
      if (take("{t1}")) { out.append(f.text[1]); continue; }
      if (take("{t2}")) { out.append(f.text[2]); continue; }
      if (take("{n0}")) { append_u64(out, f.number[0]); continue; }
      if (take("{n1}")) { append_u64(out, f.number[1]); continue; }
      if (take("{n2}")) { append_u64(out, f.number[2]); continue; }
      if (take("{r}")) { orrindb_text::append_plain_decimal(out, f.real); continue; }
      if (take("{url}")) { out.append(kFeatureRequestUrl); continue; }
      // Joins the list with commas: "goals" and "tools" become "goals, tools". An empty list adds
      // nothing, so the brackets in the message would stand empty.
      if (take("{list}")) {
        for (size_t k = 0; k < f.list.size(); ++k) {
          if (k) out.append(", ");
          out.append(f.list[k]);
        }
        continue;
      }
    }
    // An opening brace that starts no marker also arrives here, one character at a time. That is
    // how "{{#each}}" in a message survives: both opening braces fail every test and are copied.
    out.push_back(m[i]);
  }
  return out;
}

// Starting point for the other builders, and enough alone for messages without placeholders. The
// position may be absent; render does not read it, so it reaches callers as a field and not as
// part of the text.
DiagnosticFields bare_fields(std::optional<Span> p) {
  DiagnosticFields f;
  f.position = p;
  return f;
}

// Maps a, b and c to {t0}, {t1} and {t2} in that order. Slots not given are set to empty strings,
// so a message that uses a marker its factory does not fill prints a gap there.
DiagnosticFields texts(std::optional<Span> p, std::string a, std::string b = {},
                       std::string c = {}) {
  DiagnosticFields f = bare_fields(p);
  f.text[0] = std::move(a);
  f.text[1] = std::move(b);
  f.text[2] = std::move(c);
  return f;
}

// Maps a, b and c to {n0}, {n1} and {n2}. An omitted value becomes 0 and would be printed as "0"
// if the message used its marker, which is harder to notice than an empty text.
DiagnosticFields numbers(std::optional<Span> p, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  DiagnosticFields f = bare_fields(p);
  f.number[0] = a;
  f.number[1] = b;
  f.number[2] = c;
  return f;
}

// Wraps fields that are already filled, so it can go around texts() in one expression. The hint is
// left out of the rendered message; code that wants to show it has to read it from the fields.
DiagnosticFields hinted(std::optional<std::string> hint, DiagnosticFields f) {
  f.hint = std::move(hint);
  return f;
}

}  // namespace

// Moves the fields into their own heap allocation. From here on f_ is non-null, which to_string()
// depends on, because it dereferences the pointer without checking.
CalError::CalError(Kind k, DiagnosticFields f)
    : kind_(k), f_(std::make_unique<DiagnosticFields>(std::move(f))) {}
// Copies the fields themselves, since a unique_ptr cannot be shared, so the two errors are
// independent afterwards. The source must still own its fields: o.f_ is dereferenced
// unconditionally.
CalError::CalError(const CalError& o)
    : kind_(o.kind_), f_(std::make_unique<DiagnosticFields>(*o.f_)) {}
CalError& CalError::operator=(const CalError& o) {
  // Self-assignment would only cost a needless allocation, as the new fields are built from o
  // before the old ones are released.
  if (this != &o) {
    kind_ = o.kind_;
    f_ = std::make_unique<DiagnosticFields>(*o.f_);
  }
  return *this;
}
// Defaulted in this source file, where DiagnosticFields is a complete type, which unique_ptr needs
// in order to delete it.
CalError::~CalError() = default;

// The kind is used as an index with no range check, so it must be a real enumerator below
// kVariantCount.
std::string_view CalError::code() const { return kErrors[static_cast<int>(kind_)].code; }
// Formats anew on every call and caches nothing, so the cost falls on errors that are displayed
// and not on those that are caught and dropped.
std::string CalError::to_string() const { return render(kErrors[static_cast<int>(kind_)], *f_); }

// Same ownership scheme as CalError: a kind beside a heap-held set of fields that is never shared
// between two warnings.
CalWarning::CalWarning(Kind k, DiagnosticFields f)
    : kind_(k), f_(std::make_unique<DiagnosticFields>(std::move(f))) {}
CalWarning::CalWarning(const CalWarning& o)
    : kind_(o.kind_), f_(std::make_unique<DiagnosticFields>(*o.f_)) {}
// The fields are cloned, so changing or destroying the source later leaves this warning's text as
// it was.
CalWarning& CalWarning::operator=(const CalWarning& o) {
  if (this != &o) {
    kind_ = o.kind_;
    f_ = std::make_unique<DiagnosticFields>(*o.f_);
  }
  return *this;
}
CalWarning::~CalWarning() = default;

std::string_view CalWarning::code() const { return kWarnings[static_cast<int>(kind_)].code; }
// Differs from the error version only in the table it indexes; placeholder handling is shared
// through render.
std::string CalWarning::to_string() const {
  return render(kWarnings[static_cast<int>(kind_)], *f_);
}

using K = CalError::Kind;
using E = CalError;

// The measured value goes first and the limit second, as in the other factories that take such a
// pair. Both are uint64_t, so swapped arguments compile. A length of 9000 with a limit of 8192
// gives "CAL-E001: Query exceeds maximum length (9000 bytes, max 8192)".
E E::query_too_long(uint64_t len, uint64_t max, Pos p) { return E(K::QueryTooLong, numbers(p, len, max)); }
// The expected text fills {t0} and the found text {t1}. They are inserted without quotes, so a
// caller that wants a token quoted includes the quotes in its argument.
E E::unexpected_token(Hint h, std::string expected, std::string found, Pos p) {
  return E(K::UnexpectedToken, hinted(std::move(h), texts(p, std::move(expected), std::move(found))));
}
E E::unknown_grain_type(Hint h, std::string word, Pos p) {
  return E(K::UnknownGrainType, hinted(std::move(h), texts(p, std::move(word))));
}
E E::unknown_field(Hint h, std::string field, Pos p) {
  return E(K::UnknownField, hinted(std::move(h), texts(p, std::move(field))));
}
E E::unterminated_string(Pos p) { return E(K::UnterminatedString, bare_fields(p)); }
// The one factory that sets the real slot, which {r} prints, so it fills the field by hand instead
// of going through texts() or numbers().
E E::invalid_number(double v, Pos p) {
  DiagnosticFields f = bare_fields(p);
  f.real = v;
  return E(K::InvalidNumber, std::move(f));
}
E E::nesting_too_deep(uint64_t d, uint64_t max, Pos p) { return E(K::NestingTooDeep, numbers(p, d, max)); }
// The dollar sign is part of the message, so n is the bare name: "topic" prints as "$topic", while
// "$topic" would print as "$$topic". The duplicate-parameter, circular-LET and missing-parameter
// messages work the same way.
E E::unbound_parameter(std::string n, Pos p) { return E(K::UnboundParameter, texts(p, std::move(n))); }
E E::duplicate_parameter(std::string n, Pos p) { return E(K::DuplicateParameter, texts(p, std::move(n))); }
E E::limit_too_large(uint64_t v, uint64_t max, Pos p) { return E(K::LimitTooLarge, numbers(p, v, max)); }
E E::in_set_too_large(uint64_t c, uint64_t max, Pos p) { return E(K::InSetTooLarge, numbers(p, c, max)); }
E E::too_many_pipeline_stages(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManyPipelineStages, numbers(p, c, max));
}
E E::too_many_set_operands(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManySetOperands, numbers(p, c, max));
}
E E::empty_query(Pos p) { return E(K::EmptyQuery, bare_fields(p)); }
E E::invalid_hash(std::string h, Pos p) { return E(K::InvalidHash, texts(p, std::move(h))); }
E E::reason_too_long(uint64_t c, uint64_t max, Pos p) { return E(K::ReasonTooLong, numbers(p, c, max)); }
E E::unknown_evolve_field(Hint h, std::string f, Pos p) {
  return E(K::UnknownEvolveField, hinted(std::move(h), texts(p, std::move(f))));
}
E E::missing_reason(Pos p) { return E(K::MissingReason, bare_fields(p)); }
E E::missing_set(Pos p) { return E(K::MissingSet, bare_fields(p)); }
E E::incompatible_types(Hint h, std::string required, std::string found, Pos p) {
  return E(K::IncompatibleTypes, hinted(std::move(h), texts(p, std::move(required), std::move(found))));
}
// Uses all three text slots: stage, expected type, actual type. With "count", "grains" and
// "number" the message reads: stage "count" expected grains, got number.
E E::pipeline_type_mismatch(std::string s, std::string e, std::string g, Pos p) {
  return E(K::PipelineTypeMismatch, texts(p, std::move(s), std::move(e), std::move(g)));
}
E E::extractor_requires_facts(std::string x, std::string g, Pos p) {
  return E(K::ExtractorRequiresFacts, texts(p, std::move(x), std::move(g)));
}
E E::budget_exceeded(std::string d, Pos p) { return E(K::BudgetExceeded, texts(p, std::move(d))); }
// Both values are printed with an "ms" suffix, so callers pass milliseconds: the elapsed time,
// then the limit.
E E::query_timeout(uint64_t e, uint64_t l, Pos p) { return E(K::QueryTimeout, numbers(p, e, l)); }
E E::invalid_query(std::string d, Pos p) { return E(K::InvalidQuery, texts(p, std::move(d))); }
E E::crypto_error(std::string d, Pos p) { return E(K::CryptoError, texts(p, std::move(d))); }
E E::grain_not_found(std::string h, Pos p) { return E(K::GrainNotFound, texts(p, std::move(h))); }
E E::field_not_available(Hint h, std::string f, std::string g, Pos p) {
  return E(K::FieldNotAvailable, hinted(std::move(h), texts(p, std::move(f), std::move(g))));
}
E E::too_many_assemble_sources(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManyAssembleSources, numbers(p, c, max));
}
// Needs numbers and a text together, so it starts from numbers() and adds the unit in {t0}. An
// amount of 5200, a maximum of 4000 and the unit "tokens" print as "(5200 tokens, max 4000)".
E E::assemble_budget_exceeded(uint64_t amount, uint64_t max, std::string unit, Pos p) {
  DiagnosticFields f = numbers(p, amount, max);
  f.text[0] = std::move(unit);
  return E(K::AssembleBudgetExceeded, std::move(f));
}
E E::duplicate_source_label(std::string l, Pos p) { return E(K::DuplicateSourceLabel, texts(p, std::move(l))); }
E E::unknown_priority_label(std::string l, Pos p) { return E(K::UnknownPriorityLabel, texts(p, std::move(l))); }
E E::too_many_let_bindings(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManyLetBindings, numbers(p, c, max));
}
E E::circular_let_reference(std::string n, Pos p) { return E(K::CircularLetReference, texts(p, std::move(n))); }
E E::let_chain_too_deep(uint64_t d, uint64_t max, Pos p) { return E(K::LetChainTooDeep, numbers(p, d, max)); }
E E::too_many_coalesce_branches(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManyCoalesceBranches, numbers(p, c, max));
}
E E::assemble_timeout(uint64_t e, uint64_t l, Pos p) { return E(K::AssembleTimeout, numbers(p, e, l)); }
// Only the limit is reported, so it sits in {n0}, where the other limit messages hold the measured
// value.
E E::template_nesting_too_deep(uint64_t max, Pos p) { return E(K::TemplateNestingTooDeep, numbers(p, max)); }
E E::too_many_templates(uint64_t c, uint64_t max, Pos p) { return E(K::TooManyTemplates, numbers(p, c, max)); }
E E::cannot_extend_data_preset(std::string n, Pos p) {
  return E(K::CannotExtendDataPreset, texts(p, std::move(n)));
}
E E::invalid_json_cal(std::string d, Pos p) { return E(K::InvalidJsonCal, texts(p, std::move(d))); }
E E::unsafe_character(std::string d, Pos p) { return E(K::UnsafeCharacter, texts(p, std::move(d))); }
E E::accumulate_without_add(Pos p) { return E(K::AccumulateWithoutAdd, bare_fields(p)); }
// The field name comes first and then its current value, already turned into text by the caller.
E E::non_numeric_delta(std::string f, std::string c, Pos p) {
  return E(K::NonNumericDelta, texts(p, std::move(f), std::move(c)));
}
// Subject, then relation; the retry and backpressure errors below use the same two slots, so the
// three can be told apart by code while naming the same target.
E E::accumulate_target_missing(std::string s, std::string r, Pos p) {
  return E(K::AccumulateTargetMissing, texts(p, std::move(s), std::move(r)));
}
E E::accumulate_retry_exhausted(std::string s, std::string r, Pos p) {
  return E(K::AccumulateRetryExhausted, texts(p, std::move(s), std::move(r)));
}
E E::accumulate_internal_failure(Pos p) { return E(K::AccumulateInternalFailure, bare_fields(p)); }
E E::accumulate_backpressure(std::string s, std::string r, Pos p) {
  return E(K::AccumulateBackpressure, texts(p, std::move(s), std::move(r)));
}
E E::template_too_large(uint64_t s, uint64_t max, Pos p) { return E(K::TemplateTooLarge, numbers(p, s, max)); }
E E::nested_each(Pos p) { return E(K::NestedEach, bare_fields(p)); }
E E::unknown_template_variable(Hint h, std::string n, Pos p) {
  return E(K::UnknownTemplateVariable, hinted(std::move(h), texts(p, std::move(n))));
}
E E::unknown_template_filter(std::string n, Pos p) { return E(K::UnknownTemplateFilter, texts(p, std::move(n))); }
E E::invalid_template_name(std::string n, Pos p) { return E(K::InvalidTemplateName, texts(p, std::move(n))); }
E E::tier_one_disabled(std::string s, Pos p) { return E(K::TierOneDisabled, texts(p, std::move(s))); }
E E::template_not_found(std::string n, Pos p) { return E(K::TemplateNotFound, texts(p, std::move(n))); }
E E::builtin_template_immutable(std::string n, Pos p) {
  return E(K::BuiltinTemplateImmutable, texts(p, std::move(n)));
}
// The template being defined fills {t0} and the parent it names fills {t1}.
E E::unknown_parent_template(std::string n, std::string parent, Pos p) {
  return E(K::UnknownParentTemplate, texts(p, std::move(n), std::move(parent)));
}
E E::inheritance_too_deep(std::string n, Pos p) { return E(K::InheritanceTooDeep, texts(p, std::move(n))); }
E E::template_syntax(std::string d, Pos p) { return E(K::TemplateSyntax, texts(p, std::move(d))); }
E E::rendered_output_too_large(uint64_t s, uint64_t max, Pos p) {
  return E(K::RenderedOutputTooLarge, numbers(p, s, max));
}
E E::saved_query_not_found(std::string n, Pos p) { return E(K::SavedQueryNotFound, texts(p, std::move(n))); }
E E::saved_query_exists(std::string n, Pos p) { return E(K::SavedQueryExists, texts(p, std::move(n))); }
E E::too_many_saved_queries(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManySavedQueries, numbers(p, c, max));
}
E E::query_body_too_large(uint64_t s, uint64_t max, Pos p) { return E(K::QueryBodyTooLarge, numbers(p, s, max)); }
E E::too_many_query_parameters(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManyQueryParameters, numbers(p, c, max));
}
// Parameter first, then query, the same order as the unreferenced-parameter warning, which reports
// the opposite mismatch.
E E::missing_required_parameter(std::string param, std::string query, Pos p) {
  return E(K::MissingRequiredParameter, texts(p, std::move(param), std::move(query)));
}
E E::run_inside_query_body(Pos p) { return E(K::RunInsideQueryBody, bare_fields(p)); }
E E::write_in_query_body(std::string s, Pos p) { return E(K::WriteInQueryBody, texts(p, std::move(s))); }
E E::invalid_query_body(std::string d, Pos p) { return E(K::InvalidQueryBody, texts(p, std::move(d))); }
E E::unsupported_version(uint64_t v, Pos p) { return E(K::UnsupportedVersion, numbers(p, v)); }
E E::too_many_formats(uint64_t c, uint64_t max, Pos p) { return E(K::TooManyFormats, numbers(p, c, max)); }
E E::too_many_user_variables(uint64_t c, uint64_t max, Pos p) {
  return E(K::TooManyUserVariables, numbers(p, c, max));
}
// The name is the last argument before the position, yet it is printed first because the message
// opens with {t0}. Size and limit stay in {n0} and {n1}.
E E::user_variable_too_large(uint64_t size, uint64_t max, std::string name, Pos p) {
  DiagnosticFields f = numbers(p, size, max);
  f.text[0] = std::move(name);
  return E(K::UserVariableTooLarge, std::move(f));
}
E E::duplicate_format_key(std::string k, Pos p) { return E(K::DuplicateFormatKey, texts(p, std::move(k))); }
// The message prints {t1} before {t0}, so the argument order is not the reading order: scope
// "write" and statement "ADD" give "'ADD' requires 'write' scope".
E E::insufficient_scope(std::string scope, std::string statement, Pos p) {
  return E(K::InsufficientScope, texts(p, std::move(scope), std::move(statement)));
}
// Supplies only the option name; render adds the address for {url} from its constant.
E E::llm_feature_unavailable(std::string o, Pos p) { return E(K::LlmFeatureUnavailable, texts(p, std::move(o))); }

using WK = CalWarning::Kind;
using W = CalWarning;

W W::unknown_relation(std::string r, Pos p) { return W(WK::UnknownRelation, texts(p, std::move(r))); }
W W::domain_field_without_tag(std::string f, Pos p) { return W(WK::DomainFieldWithoutTag, texts(p, std::move(f))); }
W W::unknown_domain_prefix(std::string x, Pos p) { return W(WK::UnknownDomainPrefix, texts(p, std::move(x))); }
W W::unknown_extension_option(std::string w, Pos p) {
  return W(WK::UnknownExtensionOption, texts(p, std::move(w)));
}
W W::duplicate_set_field(std::string f, Pos p) { return W(WK::DuplicateSetField, texts(p, std::move(f))); }
// The query name lets a reader see which saved query ignored the supplied parameter; the parameter
// is again given without its dollar sign.
W W::unreferenced_parameter(std::string param, std::string query, Pos p) {
  return W(WK::UnreferencedParameter, texts(p, std::move(param), std::move(query)));
}
W W::bare_pipe_deprecated(Pos p) { return W(WK::BarePipeDeprecated, bare_fields(p)); }
// Here too the second slot is printed first: field "subject" and category "PREFERENCE" start the
// message with "IS PREFERENCE used on field 'subject'".
W W::category_on_non_relation_field(std::string field, std::string category, Pos p) {
  return W(WK::CategoryOnNonRelationField, texts(p, std::move(field), std::move(category)));
}
// The only diagnostic that uses the list slot, which keeps the labels separate for callers that
// read the fields; they are joined only when rendered.
W W::sources_without_subject_filter(std::vector<std::string> labels, Pos p) {
  DiagnosticFields f = bare_fields(p);
  f.list = std::move(labels);
  return W(WK::SourcesWithoutSubjectFilter, std::move(f));
}
W W::unrecognized_where_field(std::string f, Pos p) { return W(WK::UnrecognizedWhereField, texts(p, std::move(f))); }
// Fills all three number slots: grains rendered, total grains, cap. With 100, 250 and 100 the text
// says it rendered 100 of 250 grains and that iteration is capped at 100.
W W::each_iteration_capped(uint64_t r, uint64_t t, uint64_t c, Pos p) {
  return W(WK::EachIterationCapped, numbers(p, r, t, c));
}
// The single number is how many grains were examined, not how many matched, since the scan stopped
// there.
W W::contradictions_scan_capped(uint64_t m, Pos p) { return W(WK::ContradictionsScanCapped, numbers(p, m)); }

}  // namespace orrindb_cal
