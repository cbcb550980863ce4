// fdholder: holds descriptors open until its standard input closes, so that
// the tests can look at a live process. Each argument opens one descriptor:
//   PATH          the file, created if missing (a directory is opened read-only)
//   deleted:PATH  the file, removed again once open
//   deep:DIR      DIR/ddd.../deep.log, created through nested directories
//                 until its path is longer than a link target may be
//   pipe          both ends of a pipe
//   socket        a socket pair
//   main-exits    (last) the main thread ends, a second thread holds on
// Prints "ready" on standard output once everything is open.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static void must(bool ok, const char *what) {
  if (!ok) {
    perror(what);
    _exit(2);
  }
}

// Built one directory at a time relative to the last: the whole path is too
// long for any call that takes one.
static int open_deep(const char *base) {
  char name[201];
  memset(name, 'd', sizeof name - 1);
  name[sizeof name - 1] = '\0';
  int dir = open(base, O_RDONLY | O_DIRECTORY);
  must(dir >= 0, base);
  for (size_t len = strlen(base); len <= 4096; len += 1 + strlen(name)) {
    must(mkdirat(dir, name, 0700) == 0 || errno == EEXIST, "mkdirat");
    int next = openat(dir, name, O_RDONLY | O_DIRECTORY);
    must(next >= 0, "openat");
    close(dir);
    dir = next;
  }
  int fd = openat(dir, "deep.log", O_RDWR | O_CREAT, 0600);
  close(dir);
  return fd;
}

static void *hold(void *) {
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "main-exits") == 0) {
      puts("ready");
      fflush(stdout);
      pthread_t thread;
      must(pthread_create(&thread, nullptr, hold, nullptr) == 0, "pthread_create");
      pthread_exit(nullptr);
    }
    int pair[2];
    if (strcmp(arg, "pipe") == 0) {
      must(pipe(pair) == 0, "pipe");
    } else if (strcmp(arg, "socket") == 0) {
      must(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    } else if (strncmp(arg, "deleted:", 8) == 0) {
      must(open(arg + 8, O_RDWR | O_CREAT, 0600) >= 0, arg);
      must(unlink(arg + 8) == 0, "unlink");
    } else if (strncmp(arg, "deep:", 5) == 0) {
      must(open_deep(arg + 5) >= 0, arg);
    } else {
      int fd = open(arg, O_RDONLY | O_DIRECTORY);
      if (fd < 0) fd = open(arg, O_RDWR | O_CREAT, 0600);
      must(fd >= 0, arg);
    }
  }
  puts("ready");
  fflush(stdout);
  hold(nullptr);
}
