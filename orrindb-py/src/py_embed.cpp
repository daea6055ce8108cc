#include "orrindb-py/src/py_embed.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace orrindb_py {

using orrindb_core::Err;
using orrindb_core::OrrinDbError;

namespace {

// The embedders running on this thread, innermost first: a chain of frames
// on the thread's own stack, so nesting through several objects is seen.
struct EmbedFrame {
  const Memory* owner;
  const EmbedFrame* outer;
};
thread_local const EmbedFrame* t_innermost = nullptr;

// Holds the interpreter lock for its lifetime; a thread that holds it
// already keeps it, one that has no Python thread state gets one.
class GilHeld {
 public:
  GilHeld() : state_(PyGILState_Ensure()) {}
  ~GilHeld() { PyGILState_Release(state_); }
  GilHeld(const GilHeld&) = delete;
  GilHeld& operator=(const GilHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// Marks this thread as running `owner`'s embedder while it lives.
class FramePushed {
 public:
  explicit FramePushed(const Memory* owner) : frame_{owner, t_innermost} { t_innermost = &frame_; }
  ~FramePushed() { t_innermost = frame_.outer; }
  FramePushed(const FramePushed&) = delete;
  FramePushed& operator=(const FramePushed&) = delete;

 private:
  EmbedFrame frame_;
};

std::string utf8_of(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(s, static_cast<size_t>(n));
}

std::string type_name(PyObject* type_object) {
  PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type_object)));
  if (!name) {
    PyErr_Clear();
    return "Exception";
  }
  return utf8_of(name.get());
}

}  // namespace

std::string take_error_display() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The stable ABI of the oldest interpreter served has no single-object
  // form of these calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
#pragma GCC diagnostic pop
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  if (!t) return "SystemError: error return without exception set";
  std::string display = type_name(t.get());
  PyRef message = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  if (!message) {
    PyErr_Clear();
    return display;
  }
  const std::string text = utf8_of(message.get());
  // As the interpreter prints an exception: the bare name when it says nothing.
  if (!text.empty()) display += ": " + text;
  return display;
}

std::expected<std::vector<float>, std::string> vector_of(PyObject* result) {
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    return std::unexpected(
        "TypeError: expected a sequence of numbers, not " + type_name(reinterpret_cast<PyObject*>(Py_TYPE(result))));
  }
  const Py_ssize_t n = PySequence_Size(result);
  if (n < 0) return std::unexpected(take_error_display());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(result, i));
    if (!item) return std::unexpected(take_error_display());
    const double d = PyFloat_AsDouble(item.get());
    if (d == -1.0 && PyErr_Occurred()) return std::unexpected(take_error_display());
    // A NaN or an infinity (a double beyond the float range narrows to one)
    // has no distance to anything: vector recall would rank it at random.
    const auto f = static_cast<float>(d);
    if (!std::isfinite(f))
      return std::unexpected(fmt::format("ValueError: item {} is {}, not a finite 32-bit float", i, d));
    out.push_back(f);
  }
  return out;
}

PyEmbed::~PyEmbed() {
  GilHeld gil;
  callable_ = PyRef();
}

orrindb_store::Result<std::vector<float>> PyEmbed::embed(std::string_view text) {
  GilHeld gil;
  FramePushed running(owner_);
  PyRef arg = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!arg) return Err(OrrinDbError::storage("python embedder raised: " + take_error_display()));
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callable_.get(), arg.get(), nullptr));
  if (!result) return Err(OrrinDbError::storage("python embedder raised: " + take_error_display()));
  auto v = vector_of(result.get());
  if (!v) return Err(OrrinDbError::validation("python embedder must return a sequence of floats: " + v.error()));
  if (v->size() != dim_)
    return Err(OrrinDbError::validation(fmt::format("python embedder returned {} dims, expected {}", v->size(), dim_)));
  return std::move(*v);
}

bool inside_own_embedder(const Memory& memory) {
  for (const EmbedFrame* f = t_innermost; f != nullptr; f = f->outer)
    if (f->owner == &memory) return true;
  return false;
}

}  // namespace orrindb_py
