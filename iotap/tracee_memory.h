// Copying bytes out of a stopped tracee's address space.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Copies len bytes at addr of pid into out. Returns how many leading bytes
// could be read; fewer than len only when the memory has become unreadable.
size_t read_tracee_memory(pid_t pid, uint64_t addr, void *out, size_t len);

// The word-by-word way, used where process_vm_readv is unavailable or fails.
// Reads only aligned words, so a buffer ending at the end of a mapping is
// read without touching the unmapped page after it.
size_t peek_tracee_memory(pid_t pid, uint64_t addr, void *out, size_t len);
