#include "show.h"

#include "i18n.h"
#include "output.h"
#include "render.h"
#include "targets.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Transferred bytes go through this slice, so any size needs no allocation
// beyond the one copy -d keeps.
unsigned char slice[1 << 16];

uint64_t show_streamed(const Options &opt, const ByteSource &src) {
  uint64_t off = 0;
  while (off < src.len) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(src.len - off, sizeof slice));
    size_t got = src.read(src.ctx, off, slice, want);
    render_bytes(g_out, slice, got, opt.eight_bit_clean);
    off += got;
    if (got < want) break;
  }
  return off;
}

// With -d: compares the call with the last shown one slice by slice, and
// when it differs, makes it the new reference in the same buffer. Returns
// the bytes shown or, for a duplicate, -1.
int64_t show_unless_duplicate(const Options &opt, ShowState &s, const ByteSource &src) {
  size_t len = static_cast<size_t>(src.len);
  size_t off = 0; // bytes of the call already in lastbuf
  if (s.lastbuf && s.lastbuf_len == static_cast<long>(len)) {
    for (;;) {
      if (off == len) return -1;
      size_t want = std::min(len - off, sizeof slice);
      size_t got = src.read(src.ctx, off, slice, want);
      bool same = got == want && memcmp(slice, s.lastbuf + off, got) == 0;
      memcpy(s.lastbuf + off, slice, got);
      off += got;
      if (got < want) {
        s.lastbuf_len = static_cast<long>(off);
        render_bytes(g_out, s.lastbuf, off, opt.eight_bit_clean);
        return static_cast<int64_t>(off);
      }
      if (!same) break;
    }
    render_bytes(g_out, s.lastbuf, off, opt.eight_bit_clean);
  } else {
    free(s.lastbuf);
    s.lastbuf_len = -1;
    // One byte at least, so that a 0-byte call still gets a buffer.
    s.lastbuf = static_cast<unsigned char *>(malloc(len ? len : 1));
    if (!s.lastbuf) fail("lastbuf malloc");
  }
  size_t got = src.read(src.ctx, off, s.lastbuf + off, len - off);
  render_bytes(g_out, s.lastbuf + off, got, opt.eight_bit_clean);
  s.lastbuf_len = static_cast<long>(off + got);
  return static_cast<int64_t>(off + got);
}

} // namespace

bool g_batch_output;

bool fd_selected(int fd) {
  if (num_fds <= 0) return true;
  for (int i = 0; i < num_fds; ++i)
    if (fd_list[i] == fd) return true;
  return false;
}

void finish_output() {
  if (fflush(g_out) != 0 || ferror(g_out)) fail("stdout");
}

void show_transfer(const Options &opt, ShowState &s, pid_t tid, const char *call, int fd,
                   bool is_write, const ByteSource &src) {
  int dir = is_write ? 1 : 0;
  // Under -t a header names the thread, so another thread needs its own.
  bool new_thread = opt.tgid && tid != s.last_tid;
  if ((fd != s.last_fd || dir != s.last_dir || new_thread) && !opt.no_headers) {
    print_header(g_out, is_write, fd, opt.tgid, tid);
    s.last_tid = tid;
  }
  int64_t shown = opt.remove_duplicates && src.len <= SIZE_MAX
                      ? show_unless_duplicate(opt, s, src)
                      : static_cast<int64_t>(show_streamed(opt, src));
  bool short_read = shown >= 0 && static_cast<uint64_t>(shown) < src.len;
  if (!g_batch_output || short_read) finish_output(); // the message follows the data
  s.last_fd = fd;
  s.last_dir = dir;
  if (short_read) {
    fprintf(stderr, tr("Could not read %llu bytes of %s on fd %i in pid %i\n"),
            static_cast<unsigned long long>(src.len - static_cast<uint64_t>(shown)), call, fd, tid);
  }
}
