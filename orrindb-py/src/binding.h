#pragma once
// The module's binding layer: every method of OrrinDB reads its arguments,
// releases the interpreter lock, and turns its result or error into Python
// through the pieces here, so that each method is a few lines over them.
//
// The release convention every method follows:
//   1. with the interpreter lock held, read and check the arguments and do the
//      cheap pure preparation (JSON parsing, hash parsing, defaults); errors
//      found here are raised at once and the store is not touched;
//   2. without_gil(): release the interpreter lock, do the store work (waiting
//      for the store mutex included) and take the lock back; no Python object
//      is touched meanwhile;
//   3. with the lock held again, build the Python result or raise the error.
//
// Errors: a value of the wrong Python type is a TypeError naming the
// parameter (Args); every failure the store, CAL or the module itself reports
// is a ValueError holding its display text (raise_value_error, to_python); a
// C++ exception that escapes a method (a broken invariant, an exhausted
// allocator) is a RuntimeError (raise_internal), never the end of the process.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orrindb-core/hash.h"
#include "orrindb-py/src/py_ref.h"
#include "orrindb-py/src/python_api.h"

namespace orrindb_py {

// The arguments of one call, read by parameter name. The interpreter's parser
// reports a missing required argument, a surplus one and a keyword that names
// no parameter; the typed reads below report a value of the wrong type. The
// first failure sets the Python error; later reads then return their fallback
// and do nothing, so a method reads everything and checks ok() once.
class Args {
 public:
  static constexpr size_t kMaxParameters = 10;

  // `function` names the callable in messages ("OrrinDB.add"); the first
  // `required` names are required, the rest optional.
  Args(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
       size_t required);

  bool ok() const { return ok_; }

  // Any object, borrowed from the call; nullptr when absent or after a
  // failed read.
  PyObject* object(size_t i) const { return value(i); }
  // A required str (NUL characters kept: the store decides about them).
  std::string text(size_t i);
  // A str; absent gives `fallback`; None is refused.
  std::string text_or(size_t i, std::string_view fallback);
  // A str, or nothing when absent or None.
  std::optional<std::string> optional_text(size_t i);
  // A file path: a str without NUL characters, which the file system would
  // silently cut short.
  std::string path(size_t i);
  // Any value Python's float conversion takes (int, float, objects with
  // __float__ or __index__); absent gives `fallback`; None is refused.
  double real_or(size_t i, double fallback);
  // A non-negative int (a bool counts as one); absent gives `fallback`;
  // None is refused, and a negative value raises the interpreter's own
  // OverflowError.
  uint64_t count_or(size_t i, uint64_t fallback);
  // A signed 64-bit int (a bool counts as one); absent gives `fallback`;
  // None is refused, and a value out of range raises the interpreter's own
  // OverflowError.
  int64_t integer_or(size_t i, int64_t fallback);
  // A bool (not an int, not None); absent gives `fallback`.
  bool flag_or(size_t i, bool fallback);
  // A bool, or nothing when absent or None.
  std::optional<bool> optional_flag(size_t i);

 private:
  PyObject* value(size_t i) const { return ok_ ? values_[i] : nullptr; }
  bool present(size_t i) const { return value(i) != nullptr && value(i) != Py_None; }
  // Raises "{function}() argument '{name}' must be {expected}, not {type}".
  void refuse(size_t i, const char* expected);
  std::optional<std::string> utf8(size_t i, const char* expected);

  const char* function_;
  const char* names_[kMaxParameters + 1] = {};
  PyObject* values_[kMaxParameters] = {};  // borrowed; nullptr when absent
  bool ok_ = true;
};

// Releases the interpreter lock for its lifetime and takes it back when it
// ends, also when the work throws.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` without the interpreter lock (step 2 of the convention).
template <class F>
decltype(auto) without_gil(F&& work) {
  GilReleased released;
  return std::forward<F>(work)();
}

// Raising. Each returns nullptr, the value a method returns on failure.
PyObject* raise_value_error(std::string_view text);
PyObject* raise_type_error(std::string_view text);
PyObject* raise_internal(std::string_view what);

// An error value with a display text.
template <class E>
concept Displayable = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};

template <Displayable E>
PyObject* raise_value_error(const E& error) {
  return raise_value_error(error.to_string());
}

// Results.
PyObject* to_python(std::string_view text);
inline PyObject* to_python(const orrindb_core::Hash& h) { return to_python(h.to_string()); }
inline PyObject* none() { Py_RETURN_NONE; }

// A result or its error, the error raised as a ValueError.
template <class T, Displayable E>
PyObject* to_python(const std::expected<T, E>& r) {
  if (!r) return raise_value_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return none();
  } else {
    return to_python(*r);
  }
}

// Turns an exception escaping from `call` into the internal-error exception.
// Every entry point of the module goes through it.
template <class F>
PyObject* guarded(F&& call) noexcept {
  try {
    return std::forward<F>(call)();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  } catch (...) {
    return raise_internal("unknown exception");
  }
}

}  // namespace orrindb_py
