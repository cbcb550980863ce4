/* The system calls that move data between a process and its descriptors,
 * as each x86 system-call entry numbers them, and the layout of the records
 * they point at. Plain C and free of ptrace: anything that sees system calls
 * (stops at their entry and exit, or probes in the kernel) decodes them with
 * these tables. */
#ifndef IOTAP_IO_CALLS_H
#define IOTAP_IO_CALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry a call came through. A 64-bit process that uses int $0x80 makes
 * i386 calls; x32 calls come through the 64-bit entry with bit 30 of the
 * number set. */
enum io_arch { IO_ARCH_X86_64, IO_ARCH_I386, IO_ARCH_X32, IO_ARCH_UNKNOWN };

enum io_kind {
  IO_NONE,       /* moves no data of its descriptors */
  IO_BUFFER,     /* data: one buffer; count: its size */
  IO_VECTOR,     /* data: an iovec array; count: its entries */
  IO_MESSAGE,    /* data: a struct msghdr and the iovec array it names */
  IO_MESSAGES,   /* data: a struct mmsghdr array; count: its entries. The
                    result counts messages, each its msg_len bytes */
  IO_VMSPLICE,   /* like IO_VECTOR, on a pipe end; moves towards the user's
                    buffers when the end is open for reading, else from them */
  IO_COPY,       /* copies from in_fd to fd inside the kernel; the result is
                    the byte count; count: the bytes asked for */
  IO_SOCKETCALL, /* i386 multiplexer: argument 0 names the call (see
                    io_socketcall_find), argument 1 points at its arguments */
};

/* Direction of a call, as the process sees it. */
enum io_dir {
  IO_IN,   /* read: the bytes reach the process's buffers */
  IO_OUT,  /* written: the bytes leave them; for copies, fd is written */
  IO_BY_FD /* the descriptor's access mode decides (vmsplice) */
};

/* One data call. Argument indices count from 0; -1 means none. */
struct io_call {
  const char *name;
  uint8_t kind;        /* enum io_kind */
  uint8_t dir;         /* enum io_dir */
  int8_t fd;           /* the descriptor; for copies the one written */
  int8_t data;         /* buffer, iovec array, msghdr or mmsghdr array */
  int8_t count;        /* byte count, iovec entries, mmsghdr entries or copy size */
  int8_t in_fd;        /* copies: the descriptor read */
  int8_t in_offset;    /* copies: pointer to the offset in in_fd, or -1 */
  int8_t out_offset;   /* copies: pointer to the offset in fd, or -1 */
  uint8_t offset_size; /* copies: bytes of the offsets pointed at (4 or 8) */
};

/* Sizes and offsets of the records data calls point at, in the ABI of the
 * entry the call came through. */
struct io_layout {
  uint8_t word;       /* a pointer or size_t: 8 or 4 bytes, little-endian */
  uint8_t iovec_size; /* iov_base at 0, iov_len at word */
  uint8_t msg_iov;    /* offset of msg_iov in struct msghdr */
  uint8_t msg_iovlen; /* offset of msg_iovlen (a size_t) */
  uint8_t mmsg_len;   /* offset of msg_len (32 bits) in struct mmsghdr */
  uint8_t mmsg_size;  /* size of struct mmsghdr */
};

/* Largest iovec count and message count the kernel accepts in one call. */
#define IO_MAX_IOV 1024

/* The entry of a call, from the AUDIT_ARCH_* value the kernel reports and the
 * call's number; *nr loses the x32 bit. */
enum io_arch io_arch_of(uint32_t audit_arch, uint64_t *nr);

/* The data call numbered nr at entry arch, or NULL. */
const struct io_call *io_call_find(enum io_arch arch, uint64_t nr);

/* The data call that socketcall's first argument names, with argument
 * indices into the array of 32-bit words its second argument points at; or
 * NULL. */
const struct io_call *io_socketcall_find(uint64_t call);

const struct io_layout *io_layout_of(enum io_arch arch);

/* Whether nr at entry arch makes a new process the way fork and vfork do
 * (1), or may make a thread the way clone and clone3 do (2); else 0. */
int io_creation_kind(enum io_arch arch, uint64_t nr);

/* An argument of a call made at entry arch as the call sees it: i386
 * arguments are 32 bits wide, whatever the upper halves of the registers. */
uint64_t io_argument(enum io_arch arch, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
