/*
 * Pairs two value classes with one shared payload struct: a factory fills the struct, the class
 * keeps it behind a pointer next to a one-byte tag, and readers get it back through accessors or
 * as finished text. Errors travel as the failure side of CalResult, while warnings are gathered
 * beside a result that still succeeds. Both classes follow the same ownership rules: a copy gets a
 * payload of its own, and a move hands the pointer over and leaves the source without one. A
 * moved-from value must not be read, since its accessors would follow a null pointer.
 */
#pragma once
// The coded errors and warnings of every CAL layer. Each variant has a fixed
// message with placeholders; the message (to_string) is all a user ever sees.
// The optional hint and position travel with the value but are never printed.
//
// A value is a tag and one heap payload, so CalResult<T> stays small; copies
// are deep. Fields are kept in the catalogue's storage order: texts t0..t2,
// counts n0..n2, one float (E006) and one text list (W009).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrindb-cal/src/span.h"

namespace orrindb_cal {

// Where CAL-E116 sends users who want an LLM feature built in.
inline constexpr std::string_view kFeatureRequestUrl = "https://github.com/orrindb/orrindb/issues";

// One struct serves all variants, so each uses some slots and leaves the rest at their defaults.
// An unused count reads 0 and an unused text is empty, just like a real 0 or a real empty text. Go
// by the kind, not the contents, to learn which slots carry meaning.
struct DiagnosticFields {
  // Nullopt means that no hint was given; it compares unequal to an empty string.
  std::optional<std::string> hint;
  std::string text[3];
  uint64_t number[3] = {0, 0, 0};
  double real = 0;
  std::vector<std::string> list;
  std::optional<Span> position;

  // Compares member by member, so hint and position count although the message shows neither: two
  // errors with the same text but different spans are unequal. A NaN in `real` makes a value
  // unequal even to its own copy.
  friend bool operator==(const DiagnosticFields&, const DiagnosticFields&) = default;
};

class CalError {
 public:
  // Enumerator values are plain positions from 0 to 75, not the numbers in the codes, which run up
  // to E120. Use code() for the number a user sees.
  enum class Kind : uint8_t {
    QueryTooLong, UnexpectedToken, UnknownGrainType, UnknownField, UnterminatedString,
    InvalidNumber, NestingTooDeep, UnboundParameter, DuplicateParameter, LimitTooLarge,
    InSetTooLarge, TooManyPipelineStages, TooManySetOperands, EmptyQuery, InvalidHash,
    ReasonTooLong, UnknownEvolveField, MissingReason, MissingSet, IncompatibleTypes,
    PipelineTypeMismatch, ExtractorRequiresFacts, BudgetExceeded, QueryTimeout, InvalidQuery,
    CryptoError, GrainNotFound, FieldNotAvailable, TooManyAssembleSources,
    AssembleBudgetExceeded, DuplicateSourceLabel, UnknownPriorityLabel, TooManyLetBindings,
    CircularLetReference, LetChainTooDeep, TooManyCoalesceBranches, AssembleTimeout,
    TemplateNestingTooDeep, TooManyTemplates, CannotExtendDataPreset, InvalidJsonCal,
    UnsafeCharacter, AccumulateWithoutAdd, NonNumericDelta, AccumulateTargetMissing,
    AccumulateRetryExhausted, AccumulateInternalFailure, AccumulateBackpressure,
    TemplateTooLarge, NestedEach, UnknownTemplateVariable, UnknownTemplateFilter,
    InvalidTemplateName, TierOneDisabled, TemplateNotFound, BuiltinTemplateImmutable,
    UnknownParentTemplate, InheritanceTooDeep, TemplateSyntax, RenderedOutputTooLarge,
    SavedQueryNotFound, SavedQueryExists, TooManySavedQueries, QueryBodyTooLarge,
    TooManyQueryParameters, MissingRequiredParameter, RunInsideQueryBody, WriteInQueryBody,
    InvalidQueryBody, UnsupportedVersion, TooManyFormats, TooManyUserVariables,
    UserVariableTooLarge, DuplicateFormatKey, InsufficientScope, LlmFeatureUnavailable,
  };
  // Written by hand, not derived from the enum: the last enumerator, LlmFeatureUnavailable, is 75,
  // so the count is 76. Adding a variant means raising this too.
  static constexpr int kVariantCount = 76;
  using Pos = std::optional<Span>;
  using Hint = std::optional<std::string>;

  // The types let any kind be paired with any fields, so nothing here stops a mismatch at compile
  // time. The factories below are the way to get a tag and payload that belong together.
  CalError(Kind k, DiagnosticFields f);
  CalError(const CalError& o);
  CalError& operator=(const CalError& o);
  // The declared destructor and copy operations suppress the implicit moves, so without these two
  // lines moving an error would deep-copy its payload. The noexcept matters too: std::expected can
  // be assigned only if at least one of its two sides moves without throwing.
  CalError(CalError&&) noexcept = default;
  CalError& operator=(CalError&&) noexcept = default;
  ~CalError();

  Kind kind() const { return kind_; }
  // "CAL-E001" ... "CAL-E120".
  std::string_view code() const;
  // The reference points into the heap payload, so it ends with this error. Do not keep one taken
  // from a temporary.
  const Hint& hint() const { return f_->hint; }
  const Pos& position() const { return f_->position; }
  const DiagnosticFields& fields() const { return *f_; }
  std::string to_string() const;

  // The tag has to take part, because different kinds can carry equal payloads, for example two
  // variants that hold nothing but a position.
  friend bool operator==(const CalError& a, const CalError& b) {
    return a.kind_ == b.kind_ && *a.f_ == *b.f_;
  }

  // One factory per variant, arguments in storage order, position last.
  static CalError query_too_long(uint64_t len, uint64_t max, Pos p = {});
  // The hint comes first and is easily swapped with the text after it: a string converts to Hint,
  // so the exchanged call still compiles. This holds for each factory that takes a hint. Pass
  // nullopt when there is nothing to suggest.
  static CalError unexpected_token(Hint hint, std::string expected, std::string found, Pos p);
  static CalError unknown_grain_type(Hint hint, std::string word, Pos p);
  static CalError unknown_field(Hint hint, std::string field, Pos p = {});
  // Where p has no default, the caller must state a position, even if only nullopt, so a forgotten
  // span fails to compile.
  static CalError unterminated_string(Pos p);
  // The one factory with a floating argument. An integer passed here converts silently, and above
  // 2^53 it may lose its last digits.
  static CalError invalid_number(double v, Pos p);
  static CalError nesting_too_deep(uint64_t depth, uint64_t max, Pos p);
  static CalError unbound_parameter(std::string name, Pos p = {});
  static CalError duplicate_parameter(std::string name, Pos p = {});
  // The value found comes first and the ceiling second, as in the other pairs of counts. Both are
  // uint64_t, so a swapped call compiles: limit_too_large(5000, 1000) says that 5000 was asked for
  // and 1000 is allowed.
  static CalError limit_too_large(uint64_t value, uint64_t max, Pos p = {});
  static CalError in_set_too_large(uint64_t count, uint64_t max, Pos p);
  static CalError too_many_pipeline_stages(uint64_t count, uint64_t max, Pos p);
  static CalError too_many_set_operands(uint64_t count, uint64_t max, Pos p);
  static CalError empty_query(Pos p = {});
  static CalError invalid_hash(std::string hash, Pos p = {});
  static CalError reason_too_long(uint64_t chars, uint64_t max, Pos p);
  static CalError unknown_evolve_field(Hint hint, std::string field, Pos p = {});
  static CalError missing_reason(Pos p);
  static CalError missing_set(Pos p);
  static CalError incompatible_types(Hint hint, std::string required, std::string found_debug,
                                     Pos p = {});
  // The only factory with three texts, as many as DiagnosticFields::text can hold. A variant with
  // a fourth would need a larger array.
  static CalError pipeline_type_mismatch(std::string stage, std::string expected, std::string got,
                                         Pos p = {});
  static CalError extractor_requires_facts(std::string extractor, std::string got, Pos p = {});
  // Also the catch-all for store failures: map_store_err sends those that are neither validation
  // nor crypto here, with the store's text as the detail. The code alone therefore does not prove
  // that a budget ran out.
  static CalError budget_exceeded(std::string detail, Pos p = {});
  static CalError query_timeout(uint64_t elapsed_ms, uint64_t limit_ms, Pos p = {});
  static CalError invalid_query(std::string detail, Pos p = {});
  static CalError crypto_error(std::string detail, Pos p = {});
  static CalError grain_not_found(std::string hash, Pos p = {});
  static CalError field_not_available(Hint hint, std::string field, std::string grain_type,
                                      Pos p = {});
  static CalError too_many_assemble_sources(uint64_t count, uint64_t max, Pos p);
  static CalError assemble_budget_exceeded(uint64_t amount, uint64_t max, std::string unit, Pos p);
  static CalError duplicate_source_label(std::string label, Pos p = {});
  static CalError unknown_priority_label(std::string label, Pos p);
  static CalError too_many_let_bindings(uint64_t count, uint64_t max, Pos p = {});
  static CalError circular_let_reference(std::string name, Pos p = {});
  static CalError let_chain_too_deep(uint64_t depth, uint64_t max, Pos p = {});
  static CalError too_many_coalesce_branches(uint64_t count, uint64_t max, Pos p);
  static CalError assemble_timeout(uint64_t elapsed_ms, uint64_t limit_ms, Pos p = {});
  // Takes just the ceiling, unlike nesting_too_deep, which also wants the depth reached. The
  // single number must be the maximum.
  static CalError template_nesting_too_deep(uint64_t max, Pos p = {});
  static CalError too_many_templates(uint64_t count, uint64_t max, Pos p = {});
  static CalError cannot_extend_data_preset(std::string name, Pos p = {});
  static CalError invalid_json_cal(std::string detail, Pos p = {});
  static CalError unsafe_character(std::string detail, Pos p);
  static CalError accumulate_without_add(Pos p);
  static CalError non_numeric_delta(std::string field, std::string current, Pos p = {});
  static CalError accumulate_target_missing(std::string subject, std::string relation, Pos p = {});
  static CalError accumulate_retry_exhausted(std::string subject, std::string relation,
                                             Pos p = {});
  static CalError accumulate_internal_failure(Pos p = {});
  static CalError accumulate_backpressure(std::string subject, std::string relation, Pos p = {});
  static CalError template_too_large(uint64_t size, uint64_t max, Pos p = {});
  static CalError nested_each(Pos p = {});
  static CalError unknown_template_variable(Hint hint, std::string name, Pos p = {});
  static CalError unknown_template_filter(std::string name, Pos p = {});
  static CalError invalid_template_name(std::string name, Pos p = {});
  // execute_statement passes upper-case statement words here, such as "ADD WORKFLOW", and not the
  // statement's kind_name().
  static CalError tier_one_disabled(std::string statement, Pos p = {});
  static CalError template_not_found(std::string name, Pos p = {});
  static CalError builtin_template_immutable(std::string name, Pos p = {});
  static CalError unknown_parent_template(std::string name, std::string parent, Pos p = {});
  static CalError inheritance_too_deep(std::string name, Pos p = {});
  static CalError template_syntax(std::string detail, Pos p = {});
  static CalError rendered_output_too_large(uint64_t size, uint64_t max, Pos p = {});
  static CalError saved_query_not_found(std::string name, Pos p = {});
  static CalError saved_query_exists(std::string name, Pos p = {});
  static CalError too_many_saved_queries(uint64_t count, uint64_t max, Pos p = {});
  static CalError query_body_too_large(uint64_t size, uint64_t max, Pos p);
  static CalError too_many_query_parameters(uint64_t count, uint64_t max, Pos p);
  static CalError missing_required_parameter(std::string param, std::string query, Pos p = {});
  static CalError run_inside_query_body(Pos p);
  static CalError write_in_query_body(std::string statement, Pos p);
  static CalError invalid_query_body(std::string detail, Pos p = {});
  // Takes 64 bits while CalExecResult keeps its version in 32, so a number too large for that
  // field can still be reported.
  static CalError unsupported_version(uint64_t version, Pos p);
  static CalError too_many_formats(uint64_t count, uint64_t max, Pos p);
  static CalError too_many_user_variables(uint64_t count, uint64_t max, Pos p);
  static CalError user_variable_too_large(uint64_t size, uint64_t max, std::string name, Pos p);
  static CalError duplicate_format_key(std::string key, Pos p);
  // `scope` is the one the statement needs, as given by required_scope, not one that the session
  // holds.
  static CalError insufficient_scope(std::string scope, std::string statement, Pos p = {});
  static CalError llm_feature_unavailable(std::string option, Pos p = {});

 private:
  Kind kind_;
  std::unique_ptr<DiagnosticFields> f_;
};

// Built like CalError but without a hint() accessor. CalExecutor::execute keeps only the
// to_string() text of the parser's warnings, so their kind and position do not reach its caller.
class CalWarning {
 public:
  enum class Kind : uint8_t {
    UnknownRelation, DomainFieldWithoutTag, UnknownDomainPrefix, UnknownExtensionOption,
    DuplicateSetField, UnreferencedParameter, BarePipeDeprecated, CategoryOnNonRelationField,
    SourcesWithoutSubjectFilter, UnrecognizedWhereField, EachIterationCapped,
    ContradictionsScanCapped,
  };
  // Kept by hand in step with Kind: ContradictionsScanCapped is 11, so the count is 12.
  static constexpr int kVariantCount = 12;
  using Pos = std::optional<Span>;

  CalWarning(Kind k, DiagnosticFields f);
  CalWarning(const CalWarning& o);
  CalWarning& operator=(const CalWarning& o);
  CalWarning(CalWarning&&) noexcept = default;
  CalWarning& operator=(CalWarning&&) noexcept = default;
  ~CalWarning();

  Kind kind() const { return kind_; }
  std::string_view code() const;
  const Pos& position() const { return f_->position; }
  const DiagnosticFields& fields() const { return *f_; }
  std::string to_string() const;

  friend bool operator==(const CalWarning& a, const CalWarning& b) {
    return a.kind_ == b.kind_ && *a.f_ == *b.f_;
  }

  static CalWarning unknown_relation(std::string relation, Pos p = {});
  static CalWarning domain_field_without_tag(std::string field, Pos p = {});
  static CalWarning unknown_domain_prefix(std::string prefix, Pos p = {});
  static CalWarning unknown_extension_option(std::string what, Pos p = {});
  static CalWarning duplicate_set_field(std::string field, Pos p = {});
  static CalWarning unreferenced_parameter(std::string param, std::string query, Pos p = {});
  static CalWarning bare_pipe_deprecated(Pos p = {});
  static CalWarning category_on_non_relation_field(std::string field, std::string category,
                                                   Pos p = {});
  // Takes the labels by value, so a caller that is done with its vector can move it in.
  static CalWarning sources_without_subject_filter(std::vector<std::string> labels, Pos p = {});
  static CalWarning unrecognized_where_field(std::string field, Pos p = {});
  // The only factory with three counts, in an order the compiler cannot check: 100 items rendered
  // out of 250 under a cap of 100 is (100, 250, 100).
  static CalWarning each_iteration_capped(uint64_t rendered, uint64_t total, uint64_t cap,
                                          Pos p = {});
  static CalWarning contradictions_scan_capped(uint64_t max_limit, Pos p = {});

 private:
  Kind kind_;
  std::unique_ptr<DiagnosticFields> f_;
};

// A failure must be returned as std::unexpected(error), because a bare CalError does not convert
// to the failure side.
template <class T>
using CalResult = std::expected<T, CalError>;

}  // namespace orrindb_cal
