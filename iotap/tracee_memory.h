// Copying bytes out of a stopped tracee's address space.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

// Copies len bytes at addr of pid into out. Returns how many leading bytes
// could be read; fewer than len only when the memory has become unreadable.
size_t read_tracee_memory(pid_t pid, uint64_t addr, void *out, size_t len);

// Copies the ranges of pid that remote names, one after the other, into out;
// returns how many leading bytes could be read. At most IOV_MAX ranges.
size_t read_tracee_ranges(pid_t pid, const struct iovec *remote, size_t count, void *out);

// The word-by-word way, used where process_vm_readv is unavailable or fails.
// Reads only aligned words, so a buffer ending at the end of a mapping is
// read without touching the unmapped page after it.
size_t peek_tracee_memory(pid_t pid, uint64_t addr, void *out, size_t len);
