#include "output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

FILE *g_out = stdout;

namespace {

ssize_t write_all(void *, const char *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(STDOUT_FILENO, buf + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // O_NONBLOCK, set by whoever shares the pipe or terminal: wait.
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break; // stdio marks the stream failed; errno tells why
    }
  }
  return static_cast<ssize_t>(done);
}

} // namespace

void open_output() {
  cookie_io_functions_t io{nullptr, write_all, nullptr, nullptr};
  FILE *f = fopencookie(nullptr, "w", io);
  if (!f) return; // stays plain stdout
  setvbuf(f, nullptr, _IOFBF, 1 << 16);
  g_out = f;
}
