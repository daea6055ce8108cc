#include "orrindb-py/src/binding.h"

#include <cstring>
#include <string>

namespace orrindb_py {

namespace {

// The name of `o`'s type, for messages.
std::string type_name(PyObject* o) {
  if (o == Py_None) return "None";
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<size_t>(n));
}

// A Python str from UTF-8 bytes that may be broken (texts from files end up
// in error messages): undecodable bytes become U+FFFD.
PyObject* lenient_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise(PyObject* type, std::string_view text) {
  PyRef message = PyRef::steal(lenient_str(text));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

Args::Args(const char* function, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
           size_t required)
    : function_(function) {
  // Every parameter is read as a plain object here ("O"); the typed reads
  // check the types, so their messages name the parameter.
  char format[kMaxParameters + 2 + 64];
  size_t n = 0;
  size_t i = 0;
  for (const char* name : names) {
    if (i == kMaxParameters) break;
    if (i == required) format[n++] = '|';
    format[n++] = 'O';
    names_[i++] = name;
  }
  names_[i] = nullptr;
  format[n++] = ':';
  const size_t room = sizeof(format) - n - 1;
  std::strncpy(format + n, function, room);
  format[sizeof(format) - 1] = '\0';
  // The parser takes as many pointers as the format names; the rest are
  // passed but never read.
  PyObject** v = values_;
  ok_ = PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names_), &v[0], &v[1], &v[2], &v[3],
                                    &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) != 0;
  static_assert(kMaxParameters == 10, "the call above passes one pointer per parameter");
}

void Args::refuse(size_t i, const char* expected) {
  if (!ok_) return;
  ok_ = false;
  std::string text = std::string(function_) + "() argument '" + names_[i] + "' must be " + expected + ", not " +
                     type_name(values_[i]);
  raise_type_error(text);
}

std::optional<std::string> Args::utf8(size_t i, const char* expected) {
  PyObject* o = value(i);
  if (o == nullptr) return std::string();
  if (!PyUnicode_Check(o)) {
    refuse(i, expected);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) {  // lone surrogates: the interpreter's UnicodeEncodeError stands
    ok_ = false;
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(n));
}

std::string Args::text(size_t i) {
  if (!ok_) return {};
  return utf8(i, "str").value_or(std::string());
}

std::string Args::text_or(size_t i, std::string_view fallback) {
  if (!ok_) return {};
  if (value(i) == nullptr) return std::string(fallback);
  return utf8(i, "str").value_or(std::string());
}

std::optional<std::string> Args::optional_text(size_t i) {
  if (!present(i)) return std::nullopt;
  return utf8(i, "str or None");
}

std::string Args::path(size_t i) {
  std::string p = text(i);
  if (ok_ && p.find('\0') != std::string::npos) {
    ok_ = false;
    raise_value_error(std::string(function_) + "() argument '" + names_[i] + "' must not contain NUL characters");
    return {};
  }
  return p;
}

double Args::real_or(size_t i, double fallback) {
  if (!ok_) return fallback;
  PyObject* o = value(i);
  if (o == nullptr) return fallback;
  if (o == Py_None) {
    refuse(i, "a real number");
    return fallback;
  }
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      refuse(i, "a real number");
    } else {
      ok_ = false;  // an overflow and the like: the conversion's own error stands
    }
    return fallback;
  }
  return d;
}

uint64_t Args::count_or(size_t i, uint64_t fallback) {
  if (!ok_) return fallback;
  PyObject* o = value(i);
  if (o == nullptr) return fallback;
  if (!PyLong_Check(o)) {
    refuse(i, "int");
    return fallback;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(o);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    ok_ = false;  // negative or too large: the conversion's own error stands
    return fallback;
  }
  return n;
}

int64_t Args::integer_or(size_t i, int64_t fallback) {
  if (!ok_) return fallback;
  PyObject* o = value(i);
  if (o == nullptr) return fallback;
  if (!PyLong_Check(o)) {
    refuse(i, "int");
    return fallback;
  }
  const long long n = PyLong_AsLongLong(o);
  if (n == -1 && PyErr_Occurred()) {
    ok_ = false;  // out of range: the conversion's own error stands
    return fallback;
  }
  return n;
}

bool Args::flag_or(size_t i, bool fallback) {
  if (!ok_) return fallback;
  PyObject* o = value(i);
  if (o == nullptr) return fallback;
  if (!PyBool_Check(o)) {
    refuse(i, "bool");
    return fallback;
  }
  return o == Py_True;
}

std::optional<bool> Args::optional_flag(size_t i) {
  if (!present(i)) return std::nullopt;
  if (!PyBool_Check(value(i))) {
    refuse(i, "bool or None");
    return std::nullopt;
  }
  return value(i) == Py_True;
}

PyObject* raise_value_error(std::string_view text) { return raise(PyExc_ValueError, text); }
PyObject* raise_type_error(std::string_view text) { return raise(PyExc_TypeError, text); }
PyObject* raise_internal(std::string_view what) {
  return raise(PyExc_RuntimeError, "internal error: " + std::string(what));
}

PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace orrindb_py
