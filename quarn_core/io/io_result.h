#pragma once
// IOResult<T>: the outcome of a step that may have to wait for I/O. Errors
// travel beside it (Result<IOResult<T>>), never inside.
//
// The I/O contract, followed by every layer above the back ends:
//
// 1. Resumable steps. A function returning IOStep<T> (Result<IOResult<T>>)
//    is a resumable step. It either finishes (a value or an error) or
//    returns IO with one completion it is waiting for. It keeps its progress
//    in the object it works on (pager, cursor, log, program state); the
//    caller runs the back end until that completion has finished (IO::step,
//    IO::drain_completions, or block_on/drive on a thread that may block)
//    and then calls the same step again with the same arguments, which
//    continues where it stopped. Between the two calls the caller may do
//    other work on the same objects only where the object says so (a cursor
//    may be closed at any time; see storage/btree_cursor.h).
//
// 2. Steps that block. A step that waits on the calling thread instead of
//    returning IO says so where it is declared ("Blocks:"), or its name ends
//    in _blocking. Today: the B-tree writes and balancing
//    (storage/btree_write.cpp, btree_balance.cpp), which may return IO before
//    they change anything (while they save the positions of peer cursors)
//    but then allocate, free and read pages on the calling thread, so that
//    no half-balanced tree is left between two calls; the integrity check;
//    the log's scans at open and its changed-page list; VACUUM's lock and
//    the auto-vacuum setting. The abort of a statement in FAIL mode commits
//    on the spot in the same way.
//
// 3. Completions of the built-in back ends. UnixIO and MemoryIO carry out
//    every request inside the call that issues it: the completion a read or
//    write returns has finished (successfully or with its error) and its
//    callback has run before that call returns. A caller may rely on this
//    only through the completion itself (finished(), succeeded()); code that
//    must also work on a back end that finishes later (the tests' delayed
//    back end, an asynchronous one) returns IO whenever finished() is false.
//    A callback may run on whichever thread runs the back end.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarn_core/io/completion.h"

namespace quarn_core::io {

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// The completions a pending step waits for (one variant: Single).
struct IOCompletions {
  Completion single;
  std::string debug() const { return "Single(" + single.debug() + ")"; }
};

template <class T = Unit>
class IOResult {
 public:
  IOResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: Done
  IOResult(IOCompletions c) : v_(std::in_place_index<1>, std::move(c)) {}  // NOLINT: IO
  static IOResult done(T value) { return IOResult(std::move(value)); }
  static IOResult io(Completion c) { return IOResult(IOCompletions{std::move(c)}); }

  bool is_done() const { return v_.index() == 0; }
  bool is_io() const { return v_.index() == 1; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  IOCompletions& completions() { return std::get<1>(v_); }
  const IOCompletions& completions() const { return std::get<1>(v_); }

  // "Done(<value>)" or "IO(Single(<completion>))"; `value_debug` renders
  // the value.
  template <class F>
  std::string debug(F&& value_debug) const {
    if (is_io()) return "IO(" + completions().debug() + ")";
    return "Done(" + value_debug(value()) + ")";
  }
  // For values that are (), booleans, integers or have a debug() of their own.
  std::string debug() const {
    return debug([](const T& v) -> std::string {
      if constexpr (std::is_same_v<T, Unit>) {
        return "()";
      } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
      } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
      } else {
        return v.debug();
      }
    });
  }

 private:
  std::variant<T, IOCompletions> v_;
};

template <class T>
using IOStep = Result<IOResult<T>>;

inline IOResult<Unit> io_done() { return IOResult<Unit>(Unit{}); }

}  // namespace quarn_core::io

// QTRY_IO(expr): evaluates a Result<IOResult<T>>; returns an error or a
// pending completion from the enclosing resumable step, else yields the T.
#define QTRY_IO(expr)                                                   \
  ({                                                                    \
    auto _qtry_io = (expr);                                             \
    if (!_qtry_io.has_value()) [[unlikely]]                             \
      return std::unexpected(std::move(_qtry_io).error());              \
    if (_qtry_io->is_io()) return std::move(_qtry_io->completions());   \
    std::move(*_qtry_io).value();                                       \
  })

// QRETURN_IF_IO(expr): for an IOResult<T> (no error side).
#define QRETURN_IF_IO(expr)                                             \
  ({                                                                    \
    auto _qtry_io = (expr);                                             \
    if (_qtry_io.is_io()) return std::move(_qtry_io.completions());     \
    std::move(_qtry_io).value();                                        \
  })
