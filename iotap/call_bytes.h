// Where the bytes of a completed data call lie in the traced process: the
// pieces of its buffers, in order, as far as the call's result reaches.
#pragma once

#include "io_calls.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// A data call as its entry stop saw it.
struct CallSeen {
  const io_call *call; // null: not a data call
  io_arch arch;
  uint64_t args[6];
};

struct Piece {
  uint64_t addr, len;
};

// The pieces of one call, in order; valid until the next gather_pieces.
struct Pieces {
  const Piece *at;
  size_t count;
  uint64_t total;    // bytes in all pieces
  uint64_t capacity; // bytes the buffers could take, or the messages asked for
  uint64_t messages; // IO_MESSAGES: leading messages whose buffers are known
  bool complete;     // false: the records naming the buffers could not be read
};

// Turns socketcall into the call it stands for, reading its arguments from
// the process; false when it is no data call or its arguments are unreadable.
bool resolve_socketcall(pid_t pid, CallSeen &seen);

// The pieces that call moved, given its result (bytes, or messages for
// IO_MESSAGES). Not for copies.
Pieces gather_pieces(pid_t pid, const CallSeen &seen, int64_t result);

// Reads bytes [offset, offset + len) of the pieces, read in order; returns how
// many could be read.
size_t read_pieces(pid_t pid, const Pieces &pieces, uint64_t offset, void *out, size_t len);
