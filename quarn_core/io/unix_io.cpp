/*
 * Carries out file I/O, locking and shared mapping with blocking POSIX calls on one descriptor per
 * file. UnixIO opens the descriptor and hands it to a UnixFile, which closes it when destroyed.
 * Reads, writes and syncs come in two forms: the File methods report through a Completion, while
 * the *_now functions return the result directly and serve plain UnixFile objects. Both forms
 * share the same helpers, except that vectored writes have a loop each. A failed request comes
 * back as an error and leaves its Completion uncompleted. Locks go through set_lock, and locked_
 * tells the destructor whether to release one.
 */
#include "quarn_core/io/unix_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <typeinfo>

#include <fmt/core.h>

#include "quarn_core/log.h"
#include "quarn_core/io/buffer.h"
#include "quarn_core/io/sync_io.h"

namespace quarn_core::io {

namespace {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is used and not buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

TolveError io_err(int err, const char* op) {
  return TolveError::completion(CompletionError::io_error(err, op));
}

TolveError logged_io_err(int err, const char* op) {
  QERROR("{} failed: {}", op, os_error_text(err));
  return io_err(err, op);
}

// POSIX lets a non-blocking fcntl lock report a conflict as either EACCES or EAGAIN, so both count
// as "held by someone else" and not as a failure.
bool would_block(int err) { return err == EAGAIN || err == EACCES || err == EWOULDBLOCK; }

// Upper bound for one write request; longer buffers are split, so a single call is never asked for
// more than this.
constexpr size_t kMaxIoChunk = 2147483647;
// Linux refuses a pwritev of more than 1024 entries with EINVAL. This also sizes the stack array
// in writev_all.
constexpr size_t kMaxIov = 1024;

// Record-lock commands. Open-file-description locks belong to this file's
// own descriptor: closing another descriptor of the same file elsewhere in
// the process cannot drop them, as it would drop a process-owned lock.
int lock_cmd(bool wait, bool posix) {
#ifdef F_OFD_SETLK
  if (!posix) return wait ? F_OFD_SETLKW : F_OFD_SETLK;
#endif
  // Also reached with posix false where F_OFD_SETLK is not defined; the lock then belongs to the
  // process and goes when any descriptor of the file is closed.
  return wait ? F_SETLKW : F_SETLK;
}

// 0 or the errno of the failed fcntl; interrupted calls are repeated.
int set_lock(int fd, short type, off_t start, off_t len, bool wait, bool posix) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  // A length of 0 means "to the end of the file, however far it grows"; the whole-file locks rely
  // on this.
  fl.l_len = len;
  // Open-file-description commands fail with EINVAL unless l_pid is 0.
  fl.l_pid = 0;
  while (fcntl(fd, lock_cmd(wait, posix), &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A caller's completion that does not fit the call is refused.
Result<void> check_read_completion(const Completion& c) {
  // Comes first so that type() and read_buffer() are asked only of an initialized completion.
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  if (c.type() != CompletionType::Read) return Err(TolveError::invalid_argument("pread requires a Read completion"));
  if (!c.read_buffer()) return Err(TolveError::invalid_argument("pread requires a read buffer"));
  return {};
}

// The check for writes, syncs and truncation; unlike the read check it does not look at the
// completion's type.
Result<void> check_nonempty(const Completion& c) {
  if (c.is_empty()) return Err(TolveError::invalid_argument("completion inner should be initialized"));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// UnixIO

UnixIO::UnixIO() { QDEBUG("Using IO backend 'syscall'"); }

Result<FileRef> UnixIO::open_file(std::string_view path, OpenFlags flags, bool /*direct*/) {
  QTRACE("open_file(path = {})", path);
  std::string p(path);
  // c_str() would end at an embedded NUL and open a different, shorter path, so such a name is
  // refused.
  if (p.find('\0') != std::string::npos) return Err(io_err(EINVAL, "open"));
  bool read_only = flags.contains(OpenFlags::ReadOnly());
  // O_CLOEXEC keeps the descriptor out of programs the process executes; an inherited copy would
  // keep an open-file-description lock alive after this process closed its own.
  int oflags = O_CLOEXEC | (read_only ? O_RDONLY : O_RDWR);
  // ReadOnly wins over Create: a missing file opened with both is an error and is not created.
  if (flags.contains(OpenFlags::Create()) && !read_only) oflags |= O_CREAT;
  int fd;
  do {
    fd = ::open(p.c_str(), oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(io_err(errno, "open"));
  // From here the UnixFile owns fd, so an early return closes it.
  auto file = std::make_shared<UnixFile>(p, fd);
  // Only the presence of the variable counts; setting it to 0 or to nothing disables locking too.
  bool lock_disabled = std::getenv("TOLVE_DISABLE_FILE_LOCK") != nullptr;
  if (!lock_disabled && !read_only && !flags.contains(OpenFlags::NoLock())) {
    if (auto r = file->lock_file(true); !r) return Err(std::move(r).error());  // closes the file
  }
  return file;
}

Result<void> UnixIO::remove_file(std::string_view path) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return Err(io_err(EINVAL, "remove_file"));
  // unlink removes the name; descriptors already open on the file keep working and its space is
  // freed when the last one closes.
  if (::unlink(p.c_str()) != 0) return Err(io_err(errno, "remove_file"));
  return {};
}

// There is nothing to drive forward, since no request is left pending between calls.
Result<void> UnixIO::step() {
  QTRACE("step");
  return {};
}

// ---------------------------------------------------------------------------
// UnixFile

UnixFile::~UnixFile() {
  // Closing the descriptor drops its locks in any case.
  if (locked_ && set_lock(fd_, F_UNLCK, 0, 0, false, false) != 0) QWARN("failed to unlock file (fd={})", fd_);
  ::close(fd_);
}

// Locks from offset 0 with length 0, the whole file, without waiting. Calling it again with the
// other mode converts the lock already held through this descriptor.
Result<void> UnixFile::lock_file(bool exclusive) {
  int err = set_lock(fd_, exclusive ? F_WRLCK : F_RDLCK, 0, 0, false, false);
  if (err != 0) {
    if (would_block(err))
      return Err(TolveError::locking(
          fmt::format("Failed locking file '{}'. File is locked by another process", path_)));
    return Err(TolveError::locking(fmt::format("Failed locking file '{}', {}", path_, os_error_text(err))));
  }
  locked_ = true;
  return {};
}

// Separates a conflict, returned as false so the caller can try again, from a real failure,
// returned as an error. A len of 0 would lock from start to the end of the file.
Result<bool> UnixFile::try_lock_range(uint64_t start, uint64_t len, bool exclusive) {
  int err = set_lock(fd_, exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(start), static_cast<off_t>(len), false,
                     false);
  if (err == 0) {
    // Set for a partial range as well, so that the destructor's whole-file unlock covers it.
    locked_ = true;
    return true;
  }
  if (would_block(err)) return false;
  return Err(TolveError::locking(fmt::format("Failed locking file '{}', {}", path_, os_error_text(err))));
}

// Unlocks the whole file, so ranges taken with try_lock_range are released together with the lock
// from lock_file.
Result<void> UnixFile::unlock_file() {
  int err = set_lock(fd_, F_UNLCK, 0, 0, false, false);
  if (err != 0)
    return Err(TolveError::locking(fmt::format("Failed to release file lock: {}", os_error_text(err))));
  locked_ = false;
  return {};
}

namespace {

// Interrupted reads are repeated: the host's signal handlers do not restart
// system calls. The bytes placed (fewer at the end of the file).
Result<size_t> read_at(int fd, uint64_t pos, std::span<uint8_t> dst) {
  ssize_t n;
  do {
    // pread carries its own offset and leaves the descriptor's file position alone, so reads and
    // writes do not disturb one another. A short count is passed on as it is; 0 means pos is at or
    // past the end.
    n = ::pread(fd, dst.data(), dst.size(), static_cast<off_t>(pos));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(logged_io_err(errno, "pread"));
  return static_cast<size_t>(n);
}

// Interrupted writes are repeated and short ones go on until all is written.
Result<size_t> write_all(int fd, uint64_t pos, std::span<const uint8_t> src) {
  size_t written = 0;
  while (written < src.size()) {
    const size_t chunk = std::min(src.size() - written, kMaxIoChunk);
    // Both the source and the file offset advance by what is already written. With 10000 bytes at
    // pos 4096 and a first call that takes 6000, the next one writes 4000 bytes at 10096.
    const ssize_t n = ::pwrite(fd, src.data() + written, chunk, static_cast<off_t>(pos + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(logged_io_err(errno, "pwrite"));
    }
    // Without this a call that makes no progress would repeat for ever. There is no errno to
    // report, hence the 0.
    if (n == 0) return Err(io_err(0, "pwrite"));
    written += static_cast<size_t>(n);
  }
  return written;
}

}  // namespace

// Compares the exact dynamic type, so a class derived from UnixFile is turned down and its own
// overrides are not bypassed. The *_now functions depend on this test before their static_cast.
bool takes_io_now(const File& file) { return typeid(file) == typeid(UnixFile); }

// An empty optional means that nothing was attempted and the caller has to go through File::pread.
// An engaged one holds the byte count or the error, and the count may be short at the end of the
// file.
std::optional<Result<size_t>> pread_now(File& file, uint64_t pos, std::span<uint8_t> dst) {
  if (!takes_io_now(file)) return std::nullopt;
  return read_at(static_cast<UnixFile&>(file).fd(), pos, dst);
}

// Empty under the same condition as pread_now; otherwise a success means that all of src was
// written.
std::optional<Result<size_t>> pwrite_now(File& file, uint64_t pos, std::span<const uint8_t> src) {
  if (!takes_io_now(file)) return std::nullopt;
  return write_all(static_cast<UnixFile&>(file).fd(), pos, src);
}

namespace {

// As write_all for parts back to back: one call per kMaxIov parts (the
// vector lives on the stack); whatever a short write leaves of a group goes
// part by part.
Result<size_t> writev_all(int fd, uint64_t pos, std::span<const std::span<const uint8_t>> parts) {
  size_t total = 0;
  while (!parts.empty()) {
    const std::span<const std::span<const uint8_t>> group = parts.first(std::min(parts.size(), kMaxIov));
    parts = parts.subspan(group.size());
    size_t done = 0;
    // A group of one part gains nothing from a vector and goes straight to write_all below, with
    // done still 0.
    if (group.size() > 1) {
      iovec iov[kMaxIov];
      size_t want = 0;
      for (size_t i = 0; i < group.size(); ++i) {
        iov[i] = iovec{const_cast<uint8_t*>(group[i].data()), group[i].size()};
        want += group[i].size();
      }
      ssize_t n;
      do {
        n = ::pwritev(fd, iov, static_cast<int>(group.size()), static_cast<off_t>(pos + total));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Err(logged_io_err(errno, "pwritev"));
      // A count below want, even 0, is not an error here: the loop below finishes the group, and
      // write_all reports a lack of progress.
      done = static_cast<size_t>(n);
      if (done == want) {
        total += done;
        continue;
      }
    }
    // Finds where the short write stopped. For parts of 100, 200 and 300 bytes with 250 written,
    // the first part is skipped and leaves skip at 150, the second is written from its byte 150
    // (50 bytes at offset 250), and the third follows whole at offset 300.
    size_t skip = done;
    for (const auto& part : group) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      done += QTRY(write_all(fd, pos + total + done, part.subspan(skip)));
      skip = 0;
    }
    total += done;
  }
  return total;
}

}  // namespace

std::optional<Result<size_t>> pwritev_now(File& file, uint64_t pos, std::span<const std::span<const uint8_t>> parts) {
  if (!takes_io_now(file)) return std::nullopt;
  return writev_all(static_cast<UnixFile&>(file).fd(), pos, parts);
}

// Reads once, up to the length of the completion's buffer, and completes with the bytes placed,
// which may be fewer at the end of the file.
Result<Completion> UnixFile::pread(uint64_t pos, Completion c) {
  QTRACE("pread");
  QTRY_VOID(check_read_completion(c));
  Buffer& buf = *c.read_buffer();
  const size_t n = QTRY(read_at(fd_, pos, std::span<uint8_t>(buf.as_mut_ptr(), buf.len())));
  QTRACE("pread n: {}", n);
  c.complete(static_cast<int32_t>(n));
  return c;
}

Result<Completion> UnixFile::pwrite(uint64_t pos, BufferRef buffer, Completion c) {
  QTRACE("pwrite");
  QTRY_VOID(check_nonempty(c));
  // A null buffer counts as empty: nothing is written and the completion receives 0.
  const size_t written =
      buffer ? QTRY(write_all(fd_, pos, std::span<const uint8_t>(buffer->data(), buffer->len()))) : 0;
  QTRACE("pwrite complete: wrote {} bytes", written);
  c.complete(static_cast<int32_t>(written));
  return c;
}

// Keeps a queue of at most kMaxIov pending slices, writes it, drops what was written and refills
// it until the buffers run out. The BufferRefs in `buffers` hold the memory the slices point into,
// so the vector must stay unchanged during the loop.
Result<Completion> UnixFile::pwritev(uint64_t pos, std::vector<BufferRef> buffers, Completion c) {
  QTRACE("pwritev");
  if (buffers.size() == 1) return pwrite(pos, std::move(buffers[0]), std::move(c));
  QTRY_VOID(check_nonempty(c));
  size_t grand_total = 0;
  // Used for the trace below; the loop ends when the queue is empty, not when this sum is reached.
  for (const auto& b : buffers) grand_total += b ? b->len() : 0;

  std::vector<iovec> iov;
  // Most writes are a frame or two (a header and a page): no room for a
  // full queue is taken for them.
  iov.reserve(std::min(kMaxIov, buffers.size()));
  size_t head = 0;  // first unwritten entry of iov
  // Cursor of the refill: the buffer to take from next and the offset in it of the first byte not
  // yet queued.
  size_t next_buf = 0, next_off = 0;
  size_t total = 0;
  uint64_t offset = pos;
  for (;;) {
    // Refill the queue from the next buffers.
    if (head > 0) {
      iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(head));
      head = 0;
    }
    while (iov.size() < kMaxIov && next_buf < buffers.size()) {
      const auto& b = buffers[next_buf];
      size_t blen = b ? b->len() : 0;
      // Passes over finished buffers and also null or empty ones, whose length is 0; b is
      // therefore not null when it is dereferenced below.
      if (next_off >= blen) {
        ++next_buf;
        next_off = 0;
        continue;
      }
      size_t chunk = std::min(blen - next_off, kMaxIoChunk);
      iov.push_back(iovec{const_cast<uint8_t*>(b->data()) + next_off, chunk});
      next_off += chunk;
    }
    // Also ends the loop at once when there were no bytes to write; the completion then receives 0
    // without a system call.
    if (iov.empty()) break;
    ssize_t n;
    do {
      n = ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Err(logged_io_err(errno, "pwritev"));
    if (n == 0) return Err(io_err(0, "pwritev"));
    size_t rem = static_cast<size_t>(n);
    total += rem;
    offset += rem;
    // Consumes the written bytes from the front of the queue. With entries of 24 and 4096 bytes
    // and 1000 written, the first is used up, and the second moves its base on by 976 and keeps
    // 3120 bytes for the next round.
    while (rem > 0) {
      if (head >= iov.size()) return Err(TolveError::internal("assertion failed: !iov.is_empty()"));
      if (rem >= iov[head].iov_len) {
        rem -= iov[head].iov_len;
        ++head;
      } else {
        iov[head].iov_base = static_cast<uint8_t*>(iov[head].iov_base) + rem;
        iov[head].iov_len -= rem;
        rem = 0;
      }
    }
    QTRACE("pwritev iteration: wrote {}, total {}/{}", n, total, grand_total);
  }
  QTRACE("pwritev complete: wrote {} bytes", total);
  c.complete(static_cast<int32_t>(total));
  return c;
}

namespace {

// fdatasync (fsync off Linux, F_FULLFSYNC where asked and known), again
// after an interrupted call.
Result<void> sync_fd(int fd, FileSyncType sync_type) {
  int rc;
#ifdef F_FULLFSYNC
  // Makes the drive flush its own cache, which a plain fsync does not do on the platforms that
  // have this command. Elsewhere the requested type makes no difference.
  if (sync_type == FileSyncType::FullFsync) {
    QTRACE("fcntl(F_FULLFSYNC)");
    do {
      rc = fcntl(fd, F_FULLFSYNC);
    } while (rc != 0 && errno == EINTR);
  } else
#endif
  {
    (void)sync_type;
#ifdef __linux__
    // The data and the size needed to read it back are what a commit must
    // make durable; the file's times need not cost a second journal write.
    QTRACE("fdatasync");
    do {
      rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
#else
    QTRACE("fsync");
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
#endif
  }
  if (rc != 0) return Err(logged_io_err(errno, "sync"));
  return {};
}

}  // namespace

std::optional<Result<void>> sync_now(File& file, FileSyncType sync_type) {
  if (!takes_io_now(file)) return std::nullopt;
  return sync_fd(static_cast<UnixFile&>(file).fd(), sync_type);
}

Result<Completion> UnixFile::sync(Completion c, FileSyncType sync_type) {
  QTRACE("sync");
  QTRY_VOID(check_nonempty(c));
  QTRY_VOID(sync_fd(fd_, sync_type));
  c.complete(0);
  return c;
}

// Asks the system on each call and caches nothing, so growth caused by other descriptors or
// processes is seen.
Result<uint64_t> UnixFile::size() const {
  QTRACE("size");
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Err(logged_io_err(errno, "metadata"));
  return static_cast<uint64_t>(st.st_size);
}

Result<Completion> UnixFile::truncate(uint64_t len, Completion c) {
  QTRACE("truncate");
  QTRY_VOID(check_nonempty(c));
  // off_t is signed; a larger length would turn negative in the cast. A length beyond the current
  // size is allowed and extends the file with zeros.
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Err(logged_io_err(EINVAL, "truncate"));
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return Err(logged_io_err(errno, "truncate"));
  }
  QTRACE("file truncated to len=({})", len);
  c.complete(0);
  return c;
}

// Waits until the byte is free, and since set_lock repeats interrupted calls, a signal does not
// end the wait. locked_ stays as it was, so the caller pairs this with shared_wal_unlock_byte or
// leaves the release to the closing of the descriptor.
Result<void> UnixFile::shared_wal_lock_byte(uint64_t offset, bool exclusive, bool posix_locks) {
  int err = set_lock(fd_, exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(offset), 1, true, posix_locks);
  if (err == 0) return {};
  if (would_block(err))
    return Err(TolveError::locking(
        "Failed locking shared WAL coordination file. File is locked by another process"));
  return Err(TolveError::locking(
      fmt::format("Failed locking shared WAL coordination file, {}", os_error_text(err))));
}

Result<bool> UnixFile::shared_wal_try_lock_byte(uint64_t offset, bool exclusive, bool posix_locks) {
  int err = set_lock(fd_, exclusive ? F_WRLCK : F_RDLCK, static_cast<off_t>(offset), 1, false, posix_locks);
  if (err == 0) return true;
  if (would_block(err)) return false;
  return Err(TolveError::locking(
      fmt::format("Failed locking shared WAL coordination file, {}", os_error_text(err))));
}

// posix_locks must be the value the byte was locked with: the two kinds of lock have different
// owners, and unlocking through one does not release the other.
Result<void> UnixFile::shared_wal_unlock_byte(uint64_t offset, bool posix_locks) {
  int err = set_lock(fd_, F_UNLCK, static_cast<off_t>(offset), 1, false, posix_locks);
  if (err != 0)
    return Err(TolveError::locking(
        fmt::format("Failed to release shared WAL coordination lock: {}", os_error_text(err))));
  return {};
}

// Grows or shrinks the coordination file. Touching a mapped page that lies wholly past the new end
// raises SIGBUS, so a shrink must not cut into a region still in use.
Result<void> UnixFile::shared_wal_set_len(uint64_t len) {
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Err(io_err(EINVAL, "resize shared WAL coordination file"));
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return Err(io_err(errno, "resize shared WAL coordination file"));
  }
  return {};
}

namespace {

// Owns one mmap and unmaps it when destroyed. It keeps two views: the page-aligned mapping that
// munmap needs, and the range inside it that the caller asked for. The mapping stays valid after
// the file's descriptor is closed, so it may outlive the UnixFile.
class UnixSharedWalMapping : public SharedWalMappedRegion {
 public:
  UnixSharedWalMapping(void* mapping, uint8_t* ptr, size_t mapping_len, size_t len)
      : mapping_(mapping), ptr_(ptr), mapping_len_(mapping_len), len_(len) {}
  ~UnixSharedWalMapping() override {
    if (::munmap(mapping_, mapping_len_) != 0)
      QERROR("munmap failed for shared WAL coordination region: {}", os_error_text(errno));
  }
  uint8_t* ptr() const override { return ptr_; }
  size_t len() const override { return len_; }

 private:
  void* mapping_;
  uint8_t* ptr_;
  size_t mapping_len_;
  size_t len_;
};

}  // namespace

Result<std::unique_ptr<SharedWalMappedRegion>> UnixFile::shared_wal_map(uint64_t offset, size_t len) {
  if (len == 0)
    return Err(TolveError::internal("cannot mmap shared WAL coordination region with zero length"));
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps < 1)
    return Err(TolveError::locking(
        fmt::format("failed to determine shared WAL mmap page size: {}", os_error_text(errno))));
  uint64_t page = static_cast<uint64_t>(ps);
  // mmap accepts only page-aligned offsets, so the mapping starts at the page boundary below and
  // the caller's pointer is moved on by delta. With 4096-byte pages, offset 5000 and len 100 give
  // aligned 4096, delta 904 and mapping_len 1004.
  uint64_t aligned = offset / page * page;
  uint64_t delta = offset - aligned;
  size_t mapping_len;
  if (__builtin_add_overflow(static_cast<size_t>(delta), len, &mapping_len))
    return Err(TolveError::internal("shared WAL mmap length overflow"));
  // MAP_SHARED makes stores visible to other processes that map the same file, and carries them to
  // the file.
  void* m = ::mmap(nullptr, mapping_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                   static_cast<off_t>(aligned));
  if (m == MAP_FAILED) {
    // Saved before fstat, which may overwrite errno; a file_size of -1 in the message means that
    // fstat failed too.
    int err = errno;
    struct stat st;
    int64_t file_size = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    return Err(TolveError::locking(fmt::format(
        "mmap shared WAL coordination file failed: {} (offset={}, aligned_offset={}, len={}, "
        "mapping_len={}, fd={}, file_size={})",
        os_error_text(err), offset, aligned, len, mapping_len, fd_, file_size)));
  }
  if (m == nullptr) return Err(TolveError::locking("mmap returned null for shared WAL map"));
  return std::unique_ptr<SharedWalMappedRegion>(
      new UnixSharedWalMapping(m, static_cast<uint8_t*>(m) + delta, mapping_len, len));
}

}  // namespace quarn_core::io
