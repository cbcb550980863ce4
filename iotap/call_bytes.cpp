#include "call_bytes.h"

#include "tracee_memory.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Pieces of the current call. Grown as needed and kept; a call whose pieces
// cannot all be held is shown as far as they go.
Piece *g_pieces;
size_t g_cap;

// An iovec array or message header array, at most IO_MAX_IOV entries.
unsigned char g_records[IO_MAX_IOV * 64];

// Where the last read_pieces ended: piece index and the offset it starts at.
size_t g_at;
uint64_t g_at_offset;

uint64_t word_at(const unsigned char *p, unsigned size) {
  uint64_t v = 0;
  memcpy(&v, p, size); // little-endian, as x86 is
  return v;
}

bool add_piece(Pieces &ps, uint64_t addr, uint64_t len) {
  if (ps.count == g_cap) {
    size_t cap = g_cap ? 2 * g_cap : 64;
    void *grown = realloc(g_pieces, cap * sizeof(Piece));
    if (!grown) return false;
    g_pieces = static_cast<Piece *>(grown);
    g_cap = cap;
  }
  g_pieces[ps.count++] = {addr, len};
  ps.at = g_pieces;
  ps.total += len;
  return true;
}

// Adds the buffers of an iovec array, up to limit bytes; adds their sizes to
// the capacity. False when the array cannot be read.
bool add_iovecs(pid_t pid, const io_layout &l, uint64_t array, uint64_t entries, uint64_t limit,
                Pieces &ps) {
  if (entries > IO_MAX_IOV) return false;
  size_t bytes = entries * l.iovec_size;
  if (read_tracee_memory(pid, array, g_records, bytes) != bytes) return false;
  uint64_t left = limit;
  for (uint64_t i = 0; i < entries; ++i) {
    const unsigned char *rec = g_records + i * l.iovec_size;
    uint64_t base = word_at(rec, l.word), len = word_at(rec + l.word, l.word);
    ps.capacity += len;
    uint64_t take = len < left ? len : left;
    if (take > 0 && !add_piece(ps, base, take)) {
      ps.complete = false;
      return true;
    }
    left -= take;
  }
  return true;
}

} // namespace

bool resolve_socketcall(pid_t pid, CallSeen &seen) {
  const io_call *call = io_socketcall_find(seen.args[0]);
  if (!call) return false;
  uint32_t words[6] = {};
  if (read_tracee_memory(pid, seen.args[1], words, sizeof words) != sizeof words) return false;
  seen.call = call;
  for (int i = 0; i < 6; ++i)
    seen.args[i] = words[i];
  return true;
}

Pieces gather_pieces(pid_t pid, const CallSeen &seen, int64_t result) {
  Pieces ps{g_pieces, 0, 0, 0, 0, true};
  g_at = 0;
  g_at_offset = 0;
  const io_call &c = *seen.call;
  const io_layout &l = *io_layout_of(seen.arch);
  uint64_t data = seen.args[c.data];
  uint64_t limit = result > 0 ? static_cast<uint64_t>(result) : 0;
  switch (c.kind) {
  case IO_BUFFER: {
    // A recv asked for the real length of a longer datagram returns more
    // than its buffer holds.
    ps.capacity = seen.args[c.count];
    uint64_t len = limit < ps.capacity ? limit : ps.capacity;
    if (len > 0 && !add_piece(ps, data, len)) ps.complete = false;
    break;
  }
  case IO_VECTOR:
  case IO_VMSPLICE:
    ps.complete = add_iovecs(pid, l, data, seen.args[c.count], limit, ps);
    break;
  case IO_MESSAGE: {
    unsigned char msg[64];
    size_t size = l.msg_iovlen + l.word;
    if (read_tracee_memory(pid, data, msg, size) != size) {
      ps.complete = false;
      break;
    }
    ps.complete = add_iovecs(pid, l, word_at(msg + l.msg_iov, l.word),
                             word_at(msg + l.msg_iovlen, l.word), limit, ps);
    break;
  }
  case IO_MESSAGES: {
    // The headers first: the iovec arrays are read into the same space.
    static unsigned char headers[IO_MAX_IOV * 64];
    ps.capacity = seen.args[c.count];
    if (limit > IO_MAX_IOV) limit = IO_MAX_IOV;
    size_t bytes = limit * l.mmsg_size;
    if (read_tracee_memory(pid, data, headers, bytes) != bytes) {
      ps.complete = false;
      break;
    }
    uint64_t capacity = ps.capacity;
    for (uint64_t i = 0; i < limit && ps.complete; ++i) {
      const unsigned char *h = headers + i * l.mmsg_size;
      uint64_t len = word_at(h + l.mmsg_len, 4);
      ps.complete = add_iovecs(pid, l, word_at(h + l.msg_iov, l.word),
                               word_at(h + l.msg_iovlen, l.word), len, ps);
      if (ps.complete) ps.messages = i + 1;
    }
    ps.capacity = capacity; // messages asked for, not bytes
    break;
  }
  default:
    ps.complete = false;
  }
  return ps;
}

size_t read_pieces(pid_t pid, const Pieces &ps, uint64_t offset, void *out, size_t len) {
  // Reads go forward: start from the piece the last read ended in.
  size_t &at = g_at;
  uint64_t &at_offset = g_at_offset;
  if (offset < at_offset) at = 0, at_offset = 0;
  size_t done = 0;
  while (done < len) {
    while (at < ps.count && offset + done >= at_offset + ps.at[at].len)
      at_offset += ps.at[at++].len;
    if (at == ps.count) break;
    // The parts of the pieces that make up the bytes asked for, read at once.
    static iovec ranges[IO_MAX_IOV];
    size_t n = 0, want = 0;
    uint64_t skip = offset + done - at_offset;
    for (size_t i = at; i < ps.count && want < len - done && n < IO_MAX_IOV; ++i, skip = 0) {
      uint64_t take = ps.at[i].len - skip;
      if (take > len - done - want) take = len - done - want;
      ranges[n++] = {reinterpret_cast<void *>(ps.at[i].addr + skip), static_cast<size_t>(take)};
      want += static_cast<size_t>(take);
    }
    size_t got = read_tracee_ranges(pid, ranges, n, static_cast<unsigned char *>(out) + done);
    done += got;
    if (got < want) break;
  }
  return done;
}
