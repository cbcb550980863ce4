// scrivo: lists the log files a process holds open.
//
// Usage: scrivo PID...
//        scrivo -V, --version
//
// Scans /proc/PID/fd/ (or ARG/fd/ for an argument such as /proc/PID) and prints
// every link target that ends in "log". Only the first argument is looked at.
// A listing that may be short is never reported as success.
//
// Plain C library calls only: the program links against glibc alone.
#include "banner.h"
#include "task_state.h"

#include <dirent.h>
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static constexpr char kUsage[] = "Usage: scrivo PID...\n"
                                 "       scrivo -V, --version\n"
                                 "\n"
                                 "  -V,--version display version information\n"
                                 "\n";
static constexpr char kArgPattern[] = "^((/proc/+)?[1-9][0-9]*|-V|--version)$";
static constexpr char kTargetPattern[] = "^(.*log)$";
// Room for 4096 characters of path and its NUL.
static constexpr size_t kPathBuffer = 4097;
// A link target longer than this is cut, as readlink does.
static constexpr size_t kTargetLimit = 4095;

static void usage() {
  fputs(kUsage, stderr);
}

static void version() {
  fprintf(stderr, kBannerTitle, "scrivo", kVersion);
  fputs(kBannerCopyright, stderr);
  fputs(kBannerWarranty, stderr);
}

static bool valid_argument(const char *arg) {
  regex_t re;
  regcomp(&re, kArgPattern, REG_EXTENDED | REG_NOSUB);
  bool ok = regexec(&re, arg, 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

// Directory path followed by the entry's name, cut to 4096 characters.
static void entry_path(char *buf, const char *dir, const char *name) {
  size_t len = strnlen(dir, kPathBuffer - 1);
  memcpy(buf, dir, len);
  size_t room = kPathBuffer - 1 - len;
  size_t n = strnlen(name, room);
  memcpy(buf + len, name, n);
  buf[len + n] = '\0';
}

// Writes a link target on one line: a file name may hold any byte but NUL and
// "/", and a control byte must neither start a line that looks like ours nor
// reach a terminal. Bytes below 0x20, 0x7f and the backslash are written as C
// escapes; every other byte (UTF-8 included) as it is.
static void put_target(const char *target) {
  static constexpr char kNamed[] = "abtnvfr"; // 0x07 .. 0x0d
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char *p = target; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      putchar_unlocked(c);
      continue;
    }
    putchar_unlocked('\\');
    if (c == '\\') {
      putchar_unlocked('\\');
    } else if (c >= 0x07 && c <= 0x0d) {
      putchar_unlocked(kNamed[c - 0x07]);
    } else {
      putchar_unlocked('x');
      putchar_unlocked(kHex[c >> 4]);
      putchar_unlocked(kHex[c & 0xf]);
    }
  }
}

static bool needs_escape(const char *target) {
  for (const char *p = target; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

static void print_log(const char *target) {
  if (!needs_escape(target)) {
    printf("Log path: %s\n", target);
    return;
  }
  fputs("Log path: ", stdout);
  put_target(target);
  putchar_unlocked('\n');
}

// A descriptor closed meanwhile has no entry any more, and "." and ".." are
// no links; any other failure (a target longer than the kernel will write,
// a permission taken away) hides a descriptor that may be a log.
static bool unreadable(int err) {
  return err != ENOENT && err != EINVAL;
}

// Prints the matching link targets of every entry of the open directory and
// reports each descriptor whose target could not be read. Returns 0 at the
// end of the directory, else the error that cut the scan short; sets
// *unread when a descriptor was reported.
static int scan(DIR *dir, const char *dir_path, const regex_t *target_re, char *entry,
                bool *unread) {
  // Entries are read with the kernel's own call: the C library's readdir
  // reports a vanished process (ENOENT) as a plain end of directory.
  char target[kPathBuffer] = {};
  alignas(dirent64) char batch[32768];
  for (;;) {
    ssize_t got = getdents64(dirfd(dir), batch, sizeof batch);
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto *ent = reinterpret_cast<const dirent64 *>(batch + at);
      at += ent->d_reclen;
      entry_path(entry, dir_path, ent->d_name);
      ssize_t n = readlink(entry, target, kTargetLimit);
      if (n < 0 && unreadable(errno)) {
        int err = errno;
        // Kept in order with the listing where both go to one place.
        fflush(stdout);
        fprintf(stderr, "readlink %s: %s\n", entry, strerror(err));
        *unread = true;
      }
      target[n < 0 ? 0 : n] = '\0';
      if (regexec(target_re, target, 0, nullptr, 0) == 0) print_log(target);
      entry[0] = '\0';
      memset(target, 0, sizeof target);
    }
  }
}

// Once the main thread has exited, the kernel shows the process's descriptor
// directory empty; the table is shared by all threads, so it is read through
// one that still runs. Points *dir_path at the "fd/" of the task whose view is
// read and *task_dir (allocated) at that task's /proc directory; on failure
// returns the name of the step that failed.
static const char *pick_task(char **dir_path, char **task_dir) {
  *task_dir = strndup(*dir_path, strlen(*dir_path) - strlen("fd/"));
  if (!*task_dir) return "malloc";
  char thread_dir[kPathBuffer];
  if (!running_thread_dir(*task_dir, thread_dir, sizeof thread_dir)) return nullptr;
  char *thread_fd;
  if (asprintf(&thread_fd, "%sfd/", thread_dir) < 0) return "asprintf";
  char *thread_task = strdup(thread_dir);
  if (!thread_task) {
    free(thread_fd);
    return "malloc";
  }
  free(*dir_path);
  *dir_path = thread_fd;
  free(*task_dir);
  *task_dir = thread_task;
  return nullptr;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    usage();
    return 255;
  }
  const char *arg = argv[1];
  if (!valid_argument(arg)) {
    fprintf(stderr, "scrivo: invalid process id: %s\n\n", arg);
    usage();
    return 255;
  }
  if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0) {
    version();
    return 0;
  }

  regex_t target_re;
  regcomp(&target_re, kTargetPattern, REG_EXTENDED | REG_NOSUB);
  char *entry = static_cast<char *>(malloc(kPathBuffer));
  if (!entry) {
    perror("malloc");
    regfree(&target_re);
    return 1;
  }
  char *dir_path;
  if (asprintf(&dir_path, arg[0] == '/' ? "%s/fd/" : "/proc/%s/fd/", arg) < 0) {
    perror("asprintf");
    free(entry);
    regfree(&target_re);
    return 1;
  }
  char *task_dir = nullptr;
  if (const char *failed = pick_task(&dir_path, &task_dir)) {
    perror(failed);
    free(task_dir);
    free(dir_path);
    free(entry);
    regfree(&target_re);
    return 1;
  }
  bool was_running = task_running(task_dir);
  DIR *dir = opendir(dir_path);
  if (!dir) {
    perror("opendir");
    free(task_dir);
    free(dir_path);
    free(entry);
    regfree(&target_re);
    return 1;
  }
  printf("Pid no %s:\n", arg);
  bool unread = false;
  int scan_error = scan(dir, dir_path, &target_re, entry, &unread);
  // A process that ends while it is read may show a directory that simply
  // stops (its table is gone before it is reaped): the listing may be short.
  if (scan_error == 0 && was_running && !task_running(task_dir)) scan_error = ESRCH;
  free(task_dir);
  free(entry);
  free(dir_path);
  regfree(&target_re);
  // Everything is written before a late failure is reported, and a listing
  // that could not be written is not reported as success.
  bool written = fflush(stdout) == 0 && !ferror(stdout);
  if (!written) perror("write");
  if (scan_error != 0) {
    errno = scan_error;
    perror("readdir");
  }
  if (closedir(dir) != 0) {
    perror("closedir");
    return 1;
  }
  return written && scan_error == 0 && !unread ? 0 : 1;
}
