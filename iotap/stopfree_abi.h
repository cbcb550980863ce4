/* Records shared by the kernel-side probe (stopfree_probe.bpf.c) and iotap.
 * Plain C, fixed-width fields only: both sides are compiled from this file. */
#ifndef IOTAP_STOPFREE_ABI_H
#define IOTAP_STOPFREE_ABI_H

#include <linux/types.h>

/* Bytes of a call carried by one ring record, and records one call may use
 * before the rest is left to iotap. */
#define SF_CHUNK 16384
#define SF_MAX_CHUNKS 32
#define SF_MAX_FDS 16

/* One piece of a call's bytes, as it lies in the ring. */
struct sf_chunk {
  __u32 tid;
  __s32 fd;
  __u64 seq;   /* the call's number among the thread's data calls */
  __u64 total; /* bytes the call transferred */
  __u64 off;   /* where this piece starts within them */
  __u32 nr;    /* system-call number */
  __u32 len;   /* bytes of data after this header */
};

/* Where a call was cut: the thread stops before its next instruction, and
 * iotap copies the bytes from off to total out of its memory. */
struct sf_cut {
  __u64 seq;
  __u64 addr;
  __u64 total;
  __u64 off;
  __s32 fd;
  __u32 nr;
};

enum { SF_CUT_NONE = 0, SF_CUT_SIGNALLED = 1, SF_CUT_UNSIGNALLED = 2 };

/* Value of the thread map, whose key is a thread id this iotap holds. */
struct sf_thread {
  __u64 seq; /* data calls seen so far */
  __u32 cut_state;
  __u32 pad;
  struct sf_cut cut;
};

/* The one entry of the configuration map. */
struct sf_config {
  __u32 num_fds; /* 0: every descriptor */
  __s32 fds[SF_MAX_FDS];
  /* iotap sleeps until woken: the next record wakes it (and clears this).
   * Otherwise it looks at the ring on its own every few milliseconds, and
   * records wake it only once the ring holds more than wake_above bytes. */
  __u32 sleeping;
  __u64 wake_above;
};

/* Per-CPU staging area of the probe. */
struct sf_scratch {
  struct sf_chunk head;
  unsigned char data[SF_CHUNK];
};

#endif
