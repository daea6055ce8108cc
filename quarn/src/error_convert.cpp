#include "quarn/src/error_convert.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "quarn_core/tolve_error.h"
#include "quarn_sdk_kit/src/handle_api/quarn_error.h"

namespace quarn {

using quarn_sdk_kit::handle_api::QuarnError;

namespace {

// The handle error keeps its I/O kind and context private; its debug form,
// IoError(<kind>, "<context>"), carries both. Contexts are a handful of
// operation names; each is kept once for the life of the process, so that
// the error can hold it by address as the handle's does.
const char* interned(std::string s) {
  static std::mutex mu;
  static std::set<std::string> names;
  std::lock_guard g(mu);
  return names.insert(std::move(s)).first->c_str();
}

Error io_error_of(const QuarnError& e) {
  const std::string d = e.debug();
  const size_t open = d.find('(');
  const size_t q1 = d.find('"');
  const size_t q2 = d.rfind('"');
  int kind = 0;
  if (open != std::string::npos) kind = std::atoi(d.c_str() + open + 1);
  std::string context;
  if (q1 != std::string::npos && q2 > q1) context = d.substr(q1 + 1, q2 - q1 - 1);
  return Error::io_error(kind, interned(std::move(context)));
}

}  // namespace

Error from_handle_error(QuarnError e) {
  if (e.kind() == QuarnError::Kind::IoError) return io_error_of(e);
  const auto variant = static_cast<uint8_t>(e.kind()) + 3;
  return Error(static_cast<Error::Kind>(variant), e.text());
}

Error from_engine_error(quarn_core::TolveError e) { return from_handle_error(QuarnError::from(std::move(e))); }

}  // namespace quarn
