// Showing the bytes of one transfer: header, duplicate test, rendering, and a
// line on standard error for bytes that could not be read.
#pragma once

#include "options.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct ShowState {
  int last_fd;
  int last_dir;   // 0 read, 1 write once a call was shown; 3 before
  pid_t last_tid; // thread named in the last header
  unsigned char *lastbuf = nullptr;
  long lastbuf_len = -1;
};

// The bytes of one transfer, read in order from offset 0 to len.
struct ByteSource {
  // Reads up to n bytes at offset; returns how many could be read.
  size_t (*read)(const void *ctx, uint64_t offset, void *out, size_t n);
  const void *ctx;
  uint64_t len;
};

bool fd_selected(int fd);

// Shows a transfer of tid on fd (already past the fd filter); bytes that
// cannot be read are named on standard error, as part of call.
void show_transfer(const Options &opt, ShowState &s, pid_t tid, const char *call, int fd,
                   bool is_write, const ByteSource &src);

// Set where the caller flushes after a batch of transfers (the stop-free
// mode); show_transfer then leaves standard output unflushed.
extern bool g_batch_output;

// Flushes the captured data; a failure ends the program.
void finish_output();
