/* Shared by the benchmark's target programs: whether a tracer holds this
 * process yet, from the TracerPid line of its status. */
#ifndef IOTAP_BENCH_TRACED_H
#define IOTAP_BENCH_TRACED_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int traced(void) {
  char buf[4096];
  int fd = open("/proc/self/status", O_RDONLY);
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char *p = strstr(buf, "TracerPid:");
  return p && atoi(p + 10) != 0;
}

#endif
