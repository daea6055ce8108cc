#pragma once
// PyEmbed: the store's embedding backend over a Python callable.
//
// The store calls embed() from inside a method of the OrrinDB object, on the
// caller's thread, with the store mutex held and the interpreter lock
// released (binding.h). embed() takes the interpreter lock for itself; that
// is the one place where the module holds both locks, in the order store
// mutex, then interpreter lock, which is safe because no method waits for
// the store mutex while it holds the interpreter lock.
//
// The callable runs while its own object's store is busy. A method of that
// same object called from inside it would wait forever for the mutex its
// own thread holds; the object's methods ask inside_own_embedder() on entry
// and refuse instead.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrindb-py/src/py_ref.h"
#include "orrindb-py/src/python_api.h"
#include "orrindb-store/src/embed_backend.h"

namespace orrindb_py {

class Memory;

// The probe text every embedder is first called with.
inline constexpr std::string_view kDimensionProbe = "dimension probe";

// The vector a callable returned: a sequence that is not a str, of items
// that convert to float, each narrowed to a finite 32-bit float. Otherwise
// the display form of what went wrong ("TypeError: ..."). Needs the
// interpreter lock; leaves no Python error set.
std::expected<std::vector<float>, std::string> vector_of(PyObject* result);

// The display form of the Python error that is set ("RuntimeError: boom",
// or the bare type name when the message is empty), which it clears.
std::string take_error_display();

class PyEmbed final : public orrindb_store::EmbedBackend {
 public:
  // `owner` identifies the object whose store holds this backend (compared,
  // never dereferenced). Takes a new reference to `callable`; needs the
  // interpreter lock.
  PyEmbed(const Memory* owner, PyObject* callable, std::string model, uint64_t dim)
      : owner_(owner), callable_(PyRef::borrow(callable)), model_(std::move(model)), dim_(dim) {}
  // Drops the reference under the interpreter lock, taken if need be: the
  // store destroys its backend without it.
  ~PyEmbed() override;
  PyEmbed(const PyEmbed&) = delete;
  PyEmbed& operator=(const PyEmbed&) = delete;

  uint64_t dim() const override { return dim_; }
  // STO-E001 "python embedder raised: {display}" when the call raises;
  // VAL-E001 "python embedder must return a sequence of floats: {display}"
  // for a result that is not a vector; VAL-E001 "python embedder returned
  // {n} dims, expected {dim}" for a vector of another length, which would
  // otherwise be stored beside vectors it cannot be compared with.
  orrindb_store::Result<std::vector<float>> embed(std::string_view text) override;
  std::string_view model() const override { return model_; }

 private:
  const Memory* const owner_;
  PyRef callable_;
  const std::string model_;
  const uint64_t dim_;
};

// True while a callable installed on `memory` runs on this thread (at any
// depth of nesting through other objects' embedders).
bool inside_own_embedder(const Memory& memory);

}  // namespace orrindb_py
