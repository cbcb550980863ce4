/*
 * Maps each x86 entry's system-call numbers to constant rows that describe the data calls, and
 * gives each entry's record layout, its process-creation numbers and its argument width. A caller
 * first passes the reported audit architecture to io_arch_of, which strips the x32 bit from the
 * number, then gives the entry and number to io_call_find. For the i386 socketcall row, the caller
 * looks up argument 0 again with io_socketcall_find. The rows are namespace-scope constants, so
 * the pointers returned stay valid for the whole run.
 */
#include "io_calls.h"

#include <linux/audit.h>

namespace {

// Shorthands for the rows below.
constexpr io_call buffer(const char *name, io_dir dir, int fd = 0, int data = 1, int count = 2) {
  // The defaults fit read(fd, buf, count) and sendto(fd, buf, len, ...): the descriptor is
  // argument 0, the buffer 1 and the size 2, while the copy-only fields stay -1 and offset_size 0.
  return {name,
          IO_BUFFER,
          static_cast<uint8_t>(dir),
          static_cast<int8_t>(fd),
          static_cast<int8_t>(data),
          static_cast<int8_t>(count),
          -1,
          -1,
          -1,
          0};
}
// The argument order is fd, iovec array, entry count, as in readv and preadv; vmsplice passes
// IO_VMSPLICE and leaves its direction to the descriptor.
constexpr io_call vector(const char *name, io_dir dir, io_kind kind = IO_VECTOR) {
  return {name, static_cast<uint8_t>(kind), static_cast<uint8_t>(dir), 0, 1, 2, -1, -1, -1, 0};
}
constexpr io_call message(const char *name, io_dir dir) {
  return {name, IO_MESSAGE, static_cast<uint8_t>(dir), 0, 1, -1, -1, -1, -1, 0};
}
constexpr io_call messages(const char *name, io_dir dir) {
  return {name, IO_MESSAGES, static_cast<uint8_t>(dir), 0, 1, 2, -1, -1, -1, 0};
}
// Parameters come in copy order, but out_fd is stored in fd as the written side, the direction is
// fixed at IO_OUT, and data is -1. For sendfile(out_fd, in_fd, offset, count), the arguments 1, 2,
// 0, -1, 3 give fd 0, in_fd 1, in_offset 2 and count 3.
constexpr io_call copy(const char *name, int in_fd, int in_offset, int out_fd, int out_offset,
                       int count, int offset_size) {
  return {name,
          IO_COPY,
          IO_OUT,
          static_cast<int8_t>(out_fd),
          -1,
          static_cast<int8_t>(count),
          static_cast<int8_t>(in_fd),
          static_cast<int8_t>(in_offset),
          static_cast<int8_t>(out_offset),
          static_cast<uint8_t>(offset_size)};
}

const io_call kRead = buffer("read", IO_IN), kWrite = buffer("write", IO_OUT);
const io_call kPread = buffer("pread64", IO_IN), kPwrite = buffer("pwrite64", IO_OUT);
const io_call kReadv = vector("readv", IO_IN), kWritev = vector("writev", IO_OUT);
const io_call kPreadv = vector("preadv", IO_IN), kPwritev = vector("pwritev", IO_OUT);
const io_call kPreadv2 = vector("preadv2", IO_IN), kPwritev2 = vector("pwritev2", IO_OUT);
const io_call kSendto = buffer("sendto", IO_OUT), kRecvfrom = buffer("recvfrom", IO_IN);
const io_call kSend = buffer("send", IO_OUT), kRecv = buffer("recv", IO_IN);
const io_call kSendmsg = message("sendmsg", IO_OUT), kRecvmsg = message("recvmsg", IO_IN);
const io_call kSendmmsg = messages("sendmmsg", IO_OUT), kRecvmmsg = messages("recvmmsg", IO_IN);
const io_call kVmsplice = vector("vmsplice", IO_BY_FD, IO_VMSPLICE);
// sendfile(out_fd, in_fd, offset, count): the i386 call's offset is a 32-bit off_t.
const io_call kSendfile = copy("sendfile", 1, 2, 0, -1, 3, 8);
const io_call kSendfile32 = copy("sendfile", 1, 2, 0, -1, 3, 4);
const io_call kSendfile64 = copy("sendfile64", 1, 2, 0, -1, 3, 8);
// copy_file_range(fd_in, off_in, fd_out, off_out, len, flags), and splice alike.
const io_call kCopyFileRange = copy("copy_file_range", 0, 1, 2, 3, 4, 8);
const io_call kSplice = copy("splice", 0, 1, 2, 3, 4, 8);
// tee(fd_in, fd_out, len, flags)
const io_call kTee = copy("tee", 0, -1, 1, -1, 2, 8);
const io_call kSocketcall = {"socketcall", IO_SOCKETCALL, IO_IN, -1, 1, -1, -1, -1, -1, 0};

// On 64 bits, msg_name (8) and a padded msg_namelen (8) put msg_iov at 16 and msg_iovlen at 24,
// and the msghdr is 56 bytes, so mmsg_len is 56 and the padded mmsghdr 64. The 4-byte words give
// 8, 12, 28 and 32.
const io_layout kLayout64 = {8, 16, 16, 24, 56, 64};
const io_layout kLayout32 = {4, 8, 8, 12, 28, 32};

// Numbers shared by the 64-bit and x32 calls.
const io_call *common64(uint64_t nr) {
  // Holds only calls whose arguments point at no record of entry-dependent layout, so x32 can
  // reuse them below 512.
  switch (nr) {
  case 0:
    return &kRead;
  case 1:
    return &kWrite;
  case 17:
    return &kPread;
  case 18:
    return &kPwrite;
  case 40:
    return &kSendfile;
  case 44:
    return &kSendto;
  case 45:
    return &kRecvfrom;
  case 275:
    return &kSplice;
  case 276:
    return &kTee;
  case 326:
    return &kCopyFileRange;
  default:
    return nullptr;
  }
}

const io_call *x86_64_call(uint64_t nr) {
  switch (nr) {
  case 19:
    return &kReadv;
  case 20:
    return &kWritev;
  case 46:
    return &kSendmsg;
  case 47:
    return &kRecvmsg;
  case 278:
    return &kVmsplice;
  case 295:
    return &kPreadv;
  case 296:
    return &kPwritev;
  case 299:
    return &kRecvmmsg;
  case 307:
    return &kSendmmsg;
  case 327:
    return &kPreadv2;
  case 328:
    return &kPwritev2;
  default:
    return common64(nr);
  }
}

// x32 numbers its calls that carry pointers to records of their own from 512.
const io_call *x32_call(uint64_t nr) {
  switch (nr) {
  case 515:
    return &kReadv;
  case 516:
    return &kWritev;
  case 518:
    return &kSendmsg;
  case 519:
    return &kRecvmsg;
  case 532:
    return &kVmsplice;
  case 534:
    return &kPreadv;
  case 535:
    return &kPwritev;
  case 537:
    return &kRecvmmsg;
  case 538:
    return &kSendmmsg;
  case 546:
    return &kPreadv2;
  case 547:
    return &kPwritev2;
  default:
    // A number from 512 on that is not listed returns nullptr instead of reaching the shared
    // table. Below 512, only the shared calls match, so an x32 call numbered 19 finds nothing.
    return nr < 512 ? common64(nr) : nullptr;
  }
}

const io_call *i386_call(uint64_t nr) {
  switch (nr) {
  case 3:
    return &kRead;
  case 4:
    return &kWrite;
  case 102:
    return &kSocketcall;
  case 145:
    return &kReadv;
  case 146:
    return &kWritev;
  case 180:
    return &kPread;
  case 181:
    return &kPwrite;
  case 187:
    return &kSendfile32;
  case 239:
    return &kSendfile64;
  case 313:
    return &kSplice;
  case 315:
    return &kTee;
  case 316:
    return &kVmsplice;
  case 333:
    return &kPreadv;
  case 334:
    return &kPwritev;
  case 337:
    return &kRecvmmsg;
  case 345:
    return &kSendmmsg;
  case 369:
    return &kSendto;
  case 370:
    return &kSendmsg;
  case 371:
    return &kRecvfrom;
  case 372:
    return &kRecvmsg;
  case 377:
    return &kCopyFileRange;
  case 378:
    return &kPreadv2;
  case 379:
    return &kPwritev2;
  case 417:
    return &kRecvmmsg; // recvmmsg_time64: only the timeout differs
  default:
    return nullptr;
  }
}

} // namespace

extern "C" {

io_arch io_arch_of(uint32_t audit_arch, uint64_t *nr) {
  const uint64_t x32_bit = 0x40000000;
  if (audit_arch == AUDIT_ARCH_I386) return IO_ARCH_I386;
  if (audit_arch != AUDIT_ARCH_X86_64) return IO_ARCH_UNKNOWN;
  // Bit 30 marks x32, but a number of all ones (-1) also has it set and is kept as a 64-bit call.
  // For example, 0x40000001 becomes 1 with IO_ARCH_X32, and x32_call(1) then reaches the shared
  // write row.
  if (*nr & x32_bit && *nr != ~uint64_t{0}) {
    *nr &= ~x32_bit;
    return IO_ARCH_X32;
  }
  return IO_ARCH_X86_64;
}

const io_call *io_call_find(io_arch arch, uint64_t nr) {
  switch (arch) {
  case IO_ARCH_X86_64:
    return x86_64_call(nr);
  case IO_ARCH_I386:
    return i386_call(nr);
  case IO_ARCH_X32:
    return x32_call(nr);
  default:
    return nullptr;
  }
}

const io_call *io_socketcall_find(uint64_t call) {
  // Argument indices into socketcall's array of 32-bit words.
  switch (call) {
  case 9:
    return &kSend;
  case 10:
    return &kRecv;
  case 11:
    return &kSendto;
  case 12:
    return &kRecvfrom;
  case 16:
    return &kSendmsg;
  case 17:
    return &kRecvmsg;
  case 19:
    return &kRecvmmsg;
  case 20:
    return &kSendmmsg;
  default:
    return nullptr;
  }
}

// Every entry but the 64-bit one, IO_ARCH_UNKNOWN included, gets the 4-byte-word layout.
const io_layout *io_layout_of(io_arch arch) {
  return arch == IO_ARCH_X86_64 ? &kLayout64 : &kLayout32;
}

int io_creation_kind(io_arch arch, uint64_t nr) {
  switch (arch) {
  case IO_ARCH_X86_64:
  case IO_ARCH_X32:
    // These are the same numbers as the 64-bit entry, since io_arch_of has already removed the x32
    // bit.
    return nr == 57 || nr == 58 ? 1 : nr == 56 || nr == 435 ? 2 : 0;
  case IO_ARCH_I386:
    return nr == 2 || nr == 190 ? 1 : nr == 120 || nr == 435 ? 2 : 0;
  default:
    return 0;
  }
}

uint64_t io_argument(io_arch arch, uint64_t value) {
  // For example, an i386 register holding 0xffffffff00000005 gives 5; other entries pass values
  // unchanged.
  return arch == IO_ARCH_I386 ? value & 0xffffffffu : value;
}

} // extern "C"
