/* Writer for bench/iotap.sh: once it sees itself traced (or at once with
 * "free"), moves COUNT blocks of SIZE bytes to standard output and reports
 * the seconds from release to the end on standard error. MODE is write (the
 * default), writev (each block in two halves) or sendmsg (each block in two
 * halves, through a stream socket that a child drains; the socket takes the
 * place of standard output, so the tracer still watches fd 1). A mode
 * written MODE/N (write/4) shares the COUNT blocks among N threads. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "iotap-traced.h"

/* Writes one whole block, in as many calls as the kernel needs. */
static int send_block(const char *mode, char *block, long size) {
  long done = 0;
  while (done < size) {
    ssize_t n;
    long rest = size - done, half = rest / 2;
    struct iovec iov[2] = {{block + done, (size_t)half},
                           {block + done + half, (size_t)(rest - half)}};
    if (strcmp(mode, "writev") == 0) {
      n = writev(1, iov, 2);
    } else if (strcmp(mode, "sendmsg") == 0) {
      struct msghdr m = {0};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      n = sendmsg(1, &m, 0);
    } else {
      n = write(1, block + done, (size_t)rest);
    }
    if (n <= 0) return -1;
    done += n;
  }
  return 0;
}

struct share {
  const char *mode;
  char *block;
  long size, count;
  int failed;
};

static void *send_share(void *arg) {
  struct share *sh = arg;
  for (long i = 0; i < sh->count && !sh->failed; ++i)
    if (send_block(sh->mode, sh->block, sh->size) != 0) sh->failed = 1;
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  long count = atol(argv[1]), size = atol(argv[2]);
  static char mode[32] = "write";
  if (argc > 3) snprintf(mode, sizeof mode, "%s", argv[3]);
  int threads = 1;
  char *slash = strchr(mode, '/');
  if (slash) {
    *slash = 0;
    threads = atoi(slash + 1);
    if (threads < 1 || threads > 64) return 2;
  }
  int free_run = argc > 4 && strcmp(argv[4], "free") == 0;
  char *block = malloc(size);
  for (long i = 0; i < size; ++i)
    block[i] = (char)(i * 7 + 1);
  if (strcmp(mode, "sendmsg") == 0) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 3;
    if (fork() == 0) {
      static char sink[1 << 16];
      close(sv[0]);
      while (read(sv[1], sink, sizeof sink) > 0) {
      }
      _exit(0);
    }
    close(sv[1]);
    dup2(sv[0], 1);
    close(sv[0]);
  }
  if (!free_run)
    while (!traced())
      usleep(1000);
  usleep(200000); /* let the tracer settle */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  struct share shares[64];
  pthread_t ids[64];
  for (int k = 0; k < threads; ++k) {
    shares[k] = (struct share){mode, block, size, count / threads + (k < count % threads), 0};
    if (k > 0 && pthread_create(&ids[k], NULL, send_share, &shares[k]) != 0) return 1;
  }
  send_share(&shares[0]);
  for (int k = 1; k < threads; ++k)
    pthread_join(ids[k], NULL);
  for (int k = 0; k < threads; ++k)
    if (shares[k].failed) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  fprintf(stderr, "%.4f\n", (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
