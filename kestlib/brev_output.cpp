#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "brev.h"

// The stand-in runs everything on the caller's thread.
bool brev_uses_threads = false;

// One write per line keeps lines whole when several processes share stderr.
void brev_output(int stream, const char *format, ...) {
  if (stream != 0) return;
  va_list args;
  va_start(args, format);
  char *text = nullptr;
  int length = vasprintf(&text, format, args);
  va_end(args);
  if (length < 0) return;
  char *line = static_cast<char *>(realloc(text, static_cast<size_t>(length) + 1));
  if (line == nullptr) {
    free(text);
    return;
  }
  line[length] = '\n';
  const char *rest = line;
  size_t left = static_cast<size_t>(length) + 1;
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, rest, left);
    if (n <= 0) break;
    rest += n;
    left -= static_cast<size_t>(n);
  }
  free(line);
}
