// scrivo: lists the log files a process holds open.
//
// Usage: scrivo PID...
//        scrivo -V, --version
//
// Scans /proc/PID/fd/ (or ARG/fd/ for an argument such as /proc/PID) and prints
// every link target that ends in "log". Only the first argument is looked at.
#include "banner.h"

#include <dirent.h>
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

// Prints the matching link targets of every entry of the open directory.
static void scan(DIR *dir, const char *dir_path, const regex_t *target_re, char *entry) {
  char target[kPathBuffer] = {};
  while (const dirent *ent = readdir(dir)) {
    entry_path(entry, dir_path, ent->d_name);
    ssize_t n = readlink(entry, target, kTargetLimit);
    target[n < 0 ? 0 : n] = '\0';
    if (regexec(target_re, target, 0, nullptr, 0) == 0) printf("Log path: %s\n", target);
    entry[0] = '\0';
    memset(target, 0, sizeof target);
  }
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
  DIR *dir = opendir(dir_path);
  if (!dir) {
    perror("opendir");
    free(dir_path);
    free(entry);
    regfree(&target_re);
    return 1;
  }
  printf("Pid no %s:\n", arg);
  scan(dir, dir_path, &target_re, entry);
  free(entry);
  free(dir_path);
  regfree(&target_re);
  // Everything is written before a late failure is reported, and a listing
  // that could not be written is not reported as success.
  bool written = fflush(stdout) == 0 && !ferror(stdout);
  if (!written) perror("write");
  if (closedir(dir) != 0) {
    perror("closedir");
    return 1;
  }
  return written ? 0 : 1;
}
