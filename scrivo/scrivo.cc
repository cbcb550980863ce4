// scrivo: lists the log files a process holds open.
//
// Usage: scrivo PID...
//        scrivo -V, --version
//
// Scans /proc/PID/fd/ (or ARG/fd/ for an argument such as /proc/PID) and prints
// every link target that ends in "log". Only the first argument is looked at.
// A listing that may be short is never reported as success.
#include "banner.h"
#include "task_state.h"

#include <dirent.h>
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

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

// Prints the matching link targets of every entry of the open directory.
// Returns 0 at the end of the directory, else the error that cut the scan
// short. Entries are read with the kernel's own call: the C library's readdir
// reports a vanished process (ENOENT) as a plain end of directory.
static int scan(DIR *dir, const char *dir_path, const regex_t *target_re, char *entry) {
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
      target[n < 0 ? 0 : n] = '\0';
      if (regexec(target_re, target, 0, nullptr, 0) == 0) printf("Log path: %s\n", target);
      entry[0] = '\0';
      memset(target, 0, sizeof target);
    }
  }
}

// Once the main thread has exited, the kernel shows the process's descriptor
// directory empty; the table is shared by all threads, so it is read through
// one that still runs. Sets task_dir to the /proc directory of the task whose
// view is read and points *dir_path at its "fd/"; false if asprintf failed.
static bool pick_task(char **dir_path, std::string &task_dir) {
  task_dir.assign(*dir_path, strlen(*dir_path) - strlen("fd/"));
  char thread_dir[kPathBuffer];
  if (!running_thread_dir(task_dir.c_str(), thread_dir, sizeof thread_dir)) return true;
  char *thread_fd;
  if (asprintf(&thread_fd, "%sfd/", thread_dir) < 0) return false;
  free(*dir_path);
  *dir_path = thread_fd;
  task_dir = thread_dir;
  return true;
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
  std::string task_dir;
  if (!pick_task(&dir_path, task_dir)) {
    perror("asprintf");
    free(dir_path);
    free(entry);
    regfree(&target_re);
    return 1;
  }
  bool was_running = task_running(task_dir.c_str());
  DIR *dir = opendir(dir_path);
  if (!dir) {
    perror("opendir");
    free(dir_path);
    free(entry);
    regfree(&target_re);
    return 1;
  }
  printf("Pid no %s:\n", arg);
  int scan_error = scan(dir, dir_path, &target_re, entry);
  // A process that ends while it is read may show a directory that simply
  // stops (its table is gone before it is reaped): the listing may be short.
  if (scan_error == 0 && was_running && !task_running(task_dir.c_str())) scan_error = ESRCH;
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
  return written && scan_error == 0 ? 0 : 1;
}
