#pragma once
// The analysis engine's error: one of fifteen variants, each with a stable
// code and a display text "{code} {text}". Every fallible operation of the
// engine and of the analyzers returns Result<T>.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessor {

// In the order of the variants; the codes are not ascending at the end
// (TES-E050 comes before TES-E040).
enum class ErrorKind : uint8_t {
  Substrate,
  CalUnsupported,
  InvalidTargetRef,
  InvalidProposal,
  InvalidRecommendation,
  IllegalTransition,
  SelfApproval,
  ScopeDenied,
  DestructiveGated,  // raised by apply, for destructive proposals gated by review
  AnalyzerFailed,
  ParamInvalid,
  CapabilityMissing,
  LlmFailed,
  NotFound,
  Internal,
};

class Error {
 public:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // TES-E030 carries the analyzer beside the message.
  static Error analyzer_failed(std::string analyzer, std::string message) {
    Error e(ErrorKind::AnalyzerFailed, std::move(message));
    e.analyzer_ = std::move(analyzer);
    return e;
  }

  ErrorKind kind() const { return kind_; }
  std::string_view code() const;
  const std::string& detail() const { return detail_; }
  const std::string& analyzer() const { return analyzer_; }
  // "{code} {text}", e.g. "TES-E031 analyzer parameter invalid: jaccard: ...".
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string detail_;
  std::string analyzer_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Err(ErrorKind kind, std::string detail) {
  return std::unexpected<Error>(Error(kind, std::move(detail)));
}

}  // namespace tessor

// TTRY(expr): evaluates an expected; returns its error from the enclosing
// function, else yields the value (a GNU statement expression).
#define TTRY(expr)                                                      \
  ({                                                                    \
    auto _ttry_r = (expr);                                              \
    if (!_ttry_r.has_value()) [[unlikely]]                              \
      return std::unexpected(std::move(_ttry_r).error());               \
    std::move(_ttry_r).value();                                         \
  })
