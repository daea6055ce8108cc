/* A file system written in C, as an extension would write one, forwarding
 * to real files. The tests steer it through test_vfs_control: finish every
 * operation later (one per run_once), refuse operations, fail them in their
 * callback, report made-up lengths. It counts every call. */
#ifndef QUARN_TEST_VFS_H
#define QUARN_TEST_VFS_H

#include <stdbool.h>
#include <stdint.h>

#include "quarn_ext/extension.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TEST_VFS_READ = 1,
  TEST_VFS_WRITE = 2,
  TEST_VFS_SYNC = 4,
  TEST_VFS_TRUNCATE = 8,
};

typedef struct {
  bool deferred;             /* operations finish on a later run_once, one per call */
  int32_t refuse;            /* TEST_VFS_* bits: answer 1 (Error) */
  int32_t fail;              /* TEST_VFS_* bits: the callback reports -EIO */
  int32_t fail_skip;         /* that many operations of `fail` succeed first */
  int32_t length_skew;       /* added to the count reads and writes report */
  bool read_answers_eof;     /* read accepts with QUARN_EXT_EOF instead of OK */
  int32_t lock_code;         /* what lock and unlock answer */
  bool size_fails;           /* size answers -1 */
  int32_t run_once_code;     /* what run_once answers */
} test_vfs_control;

typedef struct {
  int64_t opens, closes, removes, reads, writes, syncs, truncates, locks, unlocks, sizes, run_onces;
} test_vfs_counts;

extern test_vfs_control test_vfs_ctl;
extern test_vfs_counts test_vfs_calls;

/* Back to immediate, accepting operation with zero counts; operations still
 * queued are dropped unfinished. */
void test_vfs_reset(void);
/* Operations accepted and not finished yet. */
int32_t test_vfs_pending(void);
/* Two records over the same code, told apart by their random numbers (1
 * and 2); both named `name` (a static string). */
const quarn_ext_vfs* test_vfs_record(int which, const char* name);

#ifdef __cplusplus
}
#endif

#endif
