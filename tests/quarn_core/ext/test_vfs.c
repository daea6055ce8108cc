/*
 * Serves an extension's file-system table from real POSIX files and lets a test steer the answers.
 * Reads, writes, syncs and truncates pass through submit, which refuses an operation, performs it
 * within the call, or queues a copy of it. vfs_run_once takes the oldest queued copy, performs it
 * and calls its callback. The switches, the counters and the queue are globals shared by both
 * records, so a test resets them before it starts. Nothing here locks, so calls must not overlap
 * between threads.
 */
#include "tests/quarn_core/ext/test_vfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

test_vfs_control test_vfs_ctl;
test_vfs_counts test_vfs_calls;

typedef struct {
  int fd;
} test_file;

/* An accepted operation. buf and ctx are borrowed pointers, so for a queued operation both must
   stay valid until the callback has run. kind holds a single TEST_VFS_* bit, so it can be tested
   against the refuse and fail masks. */
typedef struct op {
  int kind;
  int fd;
  uint8_t* buf;
  uint64_t len;
  uint64_t offset;
  quarn_ext_vfs_callback cb;
  void* ctx;
  struct op* next;
} op;

/* First in, first out; queue_tail is NULL exactly when queue_head is. */
static op* queue_head;
static op* queue_tail;

/* Dropped operations never get their callback, so nothing may still be waiting on one. Files that
   are open stay open. */
void test_vfs_reset(void) {
  while (queue_head) {
    op* o = queue_head;
    queue_head = o->next;
    free(o);
  }
  queue_tail = NULL;
  test_vfs_control zero_ctl = {0};
  test_vfs_counts zero_calls = {0};
  test_vfs_ctl = zero_ctl;
  test_vfs_calls = zero_calls;
}

int32_t test_vfs_pending(void) {
  int32_t n = 0;
  for (op* o = queue_head; o; o = o->next) ++n;
  return n;
}

/* Returns what the callback gets: a byte count or 0 on success, a negative errno on failure.
   fail_skip counts down only for kinds in `fail`: with fail_skip 1, the first matching operation
   goes ahead and the second returns -EIO without touching the file. */
static int32_t perform(const op* o) {
  if ((test_vfs_ctl.fail & o->kind) != 0) {
    if (test_vfs_ctl.fail_skip > 0)
      --test_vfs_ctl.fail_skip;
    else
      return -EIO;
  }
  ssize_t n = 0;
  uint64_t done = 0;
  switch (o->kind) {
    case TEST_VFS_READ:
      while (done < o->len) {
        n = pread(o->fd, o->buf + done, o->len - done, (off_t)(o->offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        /* End of file: the count stays short and the rest of buf is not written. */
        if (n == 0) break;
        done += (uint64_t)n;
      }
      return (int32_t)done + test_vfs_ctl.length_skew;
    case TEST_VFS_WRITE:
      while (done < o->len) {
        n = pwrite(o->fd, o->buf + done, o->len - done, (off_t)(o->offset + done));
        if (n < 0 && errno == EINTR) continue;
        /* A write that makes no progress becomes an error, since retrying it could loop forever. */
        if (n <= 0) return n < 0 ? -errno : -ENOSPC;
        done += (uint64_t)n;
      }
      return (int32_t)done + test_vfs_ctl.length_skew;
    case TEST_VFS_SYNC:
      return fsync(o->fd) == 0 ? 0 : -errno;
    default:
      return ftruncate(o->fd, (off_t)o->len) == 0 ? 0 : -errno;
  }
}

static quarn_ext_result_code submit(int kind, void* file, uint8_t* buf, uint64_t len, uint64_t offset,
                                    quarn_ext_vfs_callback cb, void* ctx) {
  /* A refused operation never reaches its callback; the return code is the sole report. */
  if ((test_vfs_ctl.refuse & kind) != 0) return QUARN_EXT_ERROR_CODE;
  op o = {kind, ((test_file*)file)->fd, buf, len, offset, cb, ctx, NULL};
  if (!test_vfs_ctl.deferred) {
    /* The callback runs before submit returns, so ctx must be ready before the call. */
    cb(perform(&o), ctx);
  } else {
    op* q = malloc(sizeof *q);
    if (!q) return 4; /* Out of Memory */
    *q = o;
    if (queue_tail)
      queue_tail->next = q;
    else
      queue_head = q;
    queue_tail = q;
  }
  /* Changes the return code alone: the callback still reports the real count, now or later. */
  return kind == TEST_VFS_READ && test_vfs_ctl.read_answers_eof ? QUARN_EXT_EOF : QUARN_EXT_OK;
}

static void* vfs_open(const quarn_ext_vfs* vfs, const char* path, int32_t flags, bool direct) {
  (void)vfs;
  (void)direct;
  ++test_vfs_calls.opens;
  int mode = (flags & QUARN_EXT_OPEN_READ_ONLY) ? O_RDONLY : O_RDWR;
  /* Read-only wins over create, so such an open never makes a file. */
  if ((flags & QUARN_EXT_OPEN_CREATE) && !(flags & QUARN_EXT_OPEN_READ_ONLY)) mode |= O_CREAT;
  int fd = open(path, mode | O_CLOEXEC, 0644);
  if (fd < 0) return NULL;
  test_file* f = malloc(sizeof *f);
  if (!f) {
    close(fd);
    return NULL;
  }
  f->fd = fd;
  return f;
}

static quarn_ext_result_code vfs_remove(const quarn_ext_vfs* vfs, const char* path) {
  (void)vfs;
  ++test_vfs_calls.removes;
  return unlink(path) == 0 ? QUARN_EXT_OK : QUARN_EXT_NOT_FOUND;
}

/* Queued operations carry the descriptor number, so they must finish before their file is closed. */
static quarn_ext_result_code vfs_close(void* file) {
  ++test_vfs_calls.closes;
  test_file* f = file;
  close(f->fd);
  free(f);
  return QUARN_EXT_OK;
}

static quarn_ext_result_code vfs_read(void* file, uint8_t* buf, uint64_t len, uint64_t offset,
                                      quarn_ext_vfs_callback cb, void* ctx) {
  /* Counted before submit, so refused calls count too; the other operations do the same. */
  ++test_vfs_calls.reads;
  return submit(TEST_VFS_READ, file, buf, len, offset, cb, ctx);
}

static quarn_ext_result_code vfs_write(void* file, const uint8_t* buf, uint64_t len, uint64_t offset,
                                       quarn_ext_vfs_callback cb, void* ctx) {
  ++test_vfs_calls.writes;
  return submit(TEST_VFS_WRITE, file, (uint8_t*)buf, len, offset, cb, ctx);
}

static quarn_ext_result_code vfs_sync(void* file, quarn_ext_vfs_callback cb, void* ctx) {
  ++test_vfs_calls.syncs;
  return submit(TEST_VFS_SYNC, file, NULL, 0, 0, cb, ctx);
}

static quarn_ext_result_code vfs_truncate(void* file, uint64_t len, quarn_ext_vfs_callback cb, void* ctx) {
  ++test_vfs_calls.truncates;
  return submit(TEST_VFS_TRUNCATE, file, NULL, len, 0, cb, ctx);
}

static quarn_ext_result_code vfs_lock(void* file, bool exclusive) {
  (void)file;
  (void)exclusive;
  ++test_vfs_calls.locks;
  return test_vfs_ctl.lock_code;
}

static quarn_ext_result_code vfs_unlock(void* file) {
  (void)file;
  ++test_vfs_calls.unlocks;
  return test_vfs_ctl.lock_code;
}

static int64_t vfs_size(void* file) {
  ++test_vfs_calls.sizes;
  struct stat st;
  if (test_vfs_ctl.size_fails || fstat(((test_file*)file)->fd, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

static quarn_ext_result_code vfs_run_once(void* vfs) {
  (void)vfs;
  ++test_vfs_calls.run_onces;
  /* Leaves the queue untouched, so pending operations survive a failing step. */
  if (test_vfs_ctl.run_once_code != QUARN_EXT_OK) return test_vfs_ctl.run_once_code;
  op* o = queue_head;
  if (!o) return QUARN_EXT_OK;
  /* Unlinked before the callback runs, so a callback that submits more work finds a consistent
     queue. */
  queue_head = o->next;
  if (!queue_head) queue_tail = NULL;
  o->cb(perform(o), o->ctx);
  free(o);
  return QUARN_EXT_OK;
}

static int64_t random_one(void) { return 1; }
static int64_t random_two(void) { return 2; }

static quarn_ext_vfs records[2];

/* Refills a static record on each call, so an earlier pointer for the same `which` sees the new
   name. Any `which` other than 2 selects the first record. */
const quarn_ext_vfs* test_vfs_record(int which, const char* name) {
  quarn_ext_vfs* r = &records[which == 2 ? 1 : 0];
  r->name = name;
  r->vfs = r;
  r->open = vfs_open;
  r->remove = vfs_remove;
  r->close = vfs_close;
  r->read = vfs_read;
  r->write = vfs_write;
  r->sync = vfs_sync;
  r->lock = vfs_lock;
  r->unlock = vfs_unlock;
  r->size = vfs_size;
  r->run_once = vfs_run_once;
  r->reserved = NULL;
  r->gen_random_number = which == 2 ? random_two : random_one;
  r->truncate = vfs_truncate;
  return r;
}
