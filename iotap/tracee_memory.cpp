/*
 * Copies bytes out of a tracee. read_tracee_memory asks process_vm_readv first and hands whatever
 * it could not get to peek_tracee_memory, which reads aligned words with ptrace.
 * read_tracee_ranges tries all ranges in one request, then goes on range by range through
 * read_tracee_memory. Each returns how many leading bytes it got and stops at the first byte it
 * cannot read.
 */
#include "tracee_memory.h"

#include <errno.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

size_t peek_tracee_memory(pid_t pid, uint64_t addr, void *out, size_t len) {
  auto *dst = static_cast<unsigned char *>(out);
  size_t done = 0;
  while (done < len) {
    uint64_t at = addr + done;
    // Rounds down to the 8-byte word; e.g. at 0x1003 gives word_addr 0x1000, skip 3, take 5 (or
    // less near the end).
    uint64_t word_addr = at & ~uint64_t{7};
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(word_addr), nullptr);
    // A word may really hold -1, so only the errno cleared above tells a failure apart.
    if (word == -1 && errno != 0) break;
    size_t skip = at - word_addr;
    size_t take = sizeof word - skip;
    if (take > len - done) take = len - done;
    memcpy(dst + done, reinterpret_cast<unsigned char *>(&word) + skip, take);
    done += take;
  }
  return done;
}

size_t read_tracee_memory(pid_t pid, uint64_t addr, void *out, size_t len) {
  size_t done = 0;
  while (done < len) {
    iovec local{static_cast<unsigned char *>(out) + done, len - done};
    iovec remote{reinterpret_cast<void *>(addr + done), len - done};
    ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Picks up at the first byte process_vm_readv did not deliver.
  if (done < len)
    done +=
        peek_tracee_memory(pid, addr + done, static_cast<unsigned char *>(out) + done, len - done);
  return done;
}

size_t read_tracee_ranges(pid_t pid, const iovec *remote, size_t count, void *out) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i)
    total += remote[i].iov_len;
  // One request for all, most of the time; where it stops short, range by
  // range from there on, the word-by-word way included.
  iovec local{out, total};
  ssize_t n = process_vm_readv(pid, &local, 1, remote, count, 0);
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (done == total) return done;
  size_t start = 0;
  for (size_t i = 0; i < count; start += remote[i++].iov_len) {
    size_t len = remote[i].iov_len;
    // start is range i's offset in out; ranges the bulk read fully covered are skipped.
    if (start + len <= done) continue;
    size_t skip = done - start;
    size_t got = read_tracee_memory(pid, reinterpret_cast<uintptr_t>(remote[i].iov_base) + skip,
                                    static_cast<unsigned char *>(out) + done, len - skip);
    done += got;
    // A short range ends the loop, so later ranges are never appended after a gap.
    if (got < len - skip) break;
  }
  return done;
}
