/*
 * Writes transfer headers and turns captured bytes into either a raw stream or printable text.
 * render_bytes expands each byte through render_one into a stack buffer that it writes out in
 * blocks.
 */
#include "render.h"

#include <ctype.h>

namespace {

// Printable form of one byte; at most 6 characters. isprint follows the
// locale set at start-up.
size_t render_one(unsigned char b, char *to) {
  if (isprint(b) || b == '\n') {
    to[0] = static_cast<char>(b);
    return 1;
  }
  if (b == '\r') {
    to[0] = '\n';
    return 1;
  }
  if (b == 127) {
    to[0] = '\b';
    return 1;
  }
  if (b == 0) return 0;
  static const char hex[] = "0123456789abcdef";
  to[0] = ' ';
  to[1] = '[';
  to[2] = hex[b >> 4];
  to[3] = hex[b & 15];
  to[4] = ']';
  to[5] = ' ';
  return 6;
}

} // namespace

void print_header(FILE *out, bool is_write, int fd, bool with_thread, int tid) {
  fprintf(out, "\n%sing fd %i", is_write ? "writ" : "read", fd);
  if (with_thread) fprintf(out, " (thread %d)", tid);
  fputs(":\n", out);
}

void render_bytes(FILE *out, const unsigned char *data, size_t len, bool eight_bit_clean) {
  if (eight_bit_clean) {
    fwrite(data, 1, len, out);
    return;
  }
  char text[4096 * 6];
  size_t used = 0;
  for (size_t i = 0; i < len; ++i) {
    used += render_one(data[i], text + used);
    // Writes the buffer once fewer than 6 bytes are free, so the widest form of the next byte
    // still fits: with 24576 bytes, used reaching 24571 triggers a write.
    if (used > sizeof text - 6) {
      fwrite(text, 1, used, out);
      used = 0;
    }
  }
  fwrite(text, 1, used, out);
}
