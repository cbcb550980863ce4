/* Load for bench/iotap-stopfree.sh: once it sees itself traced (or at once
 * with "free"), makes COUNT getppid calls with a 64-byte write to standard
 * output after every EVERY of them, and reports the seconds from release to
 * the end on standard error. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "iotap-traced.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  long count = atol(argv[1]), every = atol(argv[2]);
  char line[64];
  memset(line, 'g', sizeof line);
  if (argc < 4)
    while (!traced())
      usleep(1000);
  usleep(200000); /* let the tracer settle */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < count; ++i) {
    syscall(SYS_getppid);
    if (every > 0 && i % every == 0 && write(1, line, sizeof line) != sizeof line) return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  fprintf(stderr, "%.4f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
