/* Records shared by the kernel-side probe (stopfree_probe.bpf.c) and iotap.
 * Plain C, fixed-width fields only: both sides are compiled from this file. */
#ifndef IOTAP_STOPFREE_ABI_H
#define IOTAP_STOPFREE_ABI_H

#include <linux/types.h>

/* Bytes of a call carried by one ring record, and records one call may use
 * before the rest is left to iotap. */
#define SF_CHUNK 16384
#define SF_MAX_CHUNKS 32
#define SF_FD_LIMIT 1024
/* Steps the probe takes over a vector call (one per iovec entry read, one
 * per piece of a buffer copied) before the rest is left to iotap, and the
 * size of its pieces: a piece gathered from several buffers is filled at
 * any offset below SF_VECTOR_PIECE, so the verifier sees any copy into it end
 * inside the SF_CHUNK bytes of the staging area. */
#define SF_VECTOR_STEPS 64
#define SF_VECTOR_PIECE (SF_CHUNK / 2)

/* The data calls, by entry (0: 64-bit, 1: i386, 2: x32) and number; iotap
 * fills this table from its own list of data calls. */
#define SF_ARCHES 3
#define SF_NRS 512

/* What the probe does with a call. The vector kinds are copied for the
 * 64-bit entry only. */
enum sf_kind {
  SF_NONE = 0,    /* no data call */
  SF_BUFFER = 1,  /* data: one buffer; count: its size */
  SF_VECTOR = 2,  /* data: an iovec array; count: its entries */
  SF_MESSAGE = 3, /* data: a struct msghdr */
  SF_LEFT = 4     /* every other data call: left whole to iotap */
};

struct sf_call {
  __u8 kind; /* enum sf_kind */
  __u8 dir;  /* 0: read, 1: written */
  __u8 fd;   /* argument indices */
  __u8 data;
  __u8 count;
  __u8 pad[3];
};

/* One piece of a call's bytes, as it lies in the ring. */
struct sf_chunk {
  __u32 tid;
  __s32 fd;
  __u64 seq;   /* the call's number among the thread's data calls */
  __u64 total; /* bytes the call transferred */
  __u64 off;   /* where this piece starts within them */
  __u32 nr;    /* system-call number */
  __u16 arch;
  __u8 dir;
  __u8 pad;
  __u32 len; /* bytes of data after this header */
  __u32 pad2;
};

/* A call the probe did not copy whole: the thread stops before its next
 * instruction, and iotap shows the call from the bytes the probe copied (up
 * to off) and the thread's memory. */
struct sf_cut {
  __u64 seq;
  __u64 args[6];
  __s64 result;
  __u64 off;
  __u32 nr;
  __u32 arch;
};

enum { SF_CUT_NONE = 0, SF_CUT_SIGNALLED = 1, SF_CUT_UNSIGNALLED = 2 };
/* The state of iotap's own entry, which the probe turns into owner_task at
 * iotap's next system call, and then removes. */
enum { SF_OWNER = 3 };

/* Value of the thread map, whose key is a thread id this iotap holds. An
 * entry is added only for a thread iotap has stopped under its trace, and
 * leaves the map as the thread exits (in the thread's own context, before its
 * id can be freed) or as iotap lets it go. */
struct sf_thread {
  __u64 seq; /* data calls seen so far */
  __u32 cut_state;
  __u32 tgid; /* the thread's process: a reused id of another process never matches */
  struct sf_cut cut;
};

/* The one entry of the configuration map. */
struct sf_config {
  __u32 filter;             /* 0: every descriptor; else those marked in wanted */
  __u8 wanted[SF_FD_LIMIT]; /* descriptors from SF_FD_LIMIT on always pass */
  /* iotap sleeps until woken: the next record wakes it (and clears this).
   * Otherwise it looks at the ring on its own every few milliseconds, and
   * records wake it only once the ring holds more than wake_above bytes. */
  __u32 sleeping;
  __u64 wake_above;
  __u32 owner;      /* iotap's own id */
  __u32 owner_gone; /* set as iotap is killed or exits: no thread is stopped from then on */
  __u64 owner_task; /* iotap's task in the kernel, to know a SIGKILL sent to it */
};

/* Where the probe is in a vector call. It lives in the staging area, not in
 * the program's registers, so that the verifier sees every step of the walk
 * start alike and checks one step, not every path through all of them. */
struct sf_cursor {
  __u64 iov, entries, total; /* the call */
  __u64 next;                /* iovec entry to read next */
  __u64 base, left;          /* what is still to copy of the current buffer */
  __u64 emitted;             /* bytes in the ring */
  __u64 filled;              /* bytes staged in the piece after them */
};

/* Per-CPU staging area of the probe: a record as it goes into the ring is
 * the header and the data after it. */
struct sf_scratch {
  struct sf_cursor cursor;
  struct sf_chunk head;
  unsigned char data[SF_CHUNK];
};

#endif
