/*
 * Holds the harness that runs iotap against forked targets and checks what it prints. CHECK and
 * CHECK_EQ count failures without stopping, and CHECK_EQ prints escaped text around the first
 * difference. Small readers of /proc status and stat files, together with bounded polling, let
 * both sides wait on each other: a target calls wait_traced until TracerPid appears, and the test
 * uses eventually and untraced on target state. start_iotap forks and execs the binary with its
 * output on given descriptors, under the global locale, address-space limit and uid. trace forks a
 * target running a scenario, starts iotap, waits for the target to end, stops iotap with SIGINT
 * and collects both memory files.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

const char *g_iotap;
const char *g_locale = "C";
int g_failures;
long g_address_space;
int g_iotap_uid = -1;

// Counts a failure and names the expression and line; the run carries on after it.
void check(bool ok, const char *what, int line) {
  if (ok) return;
  fprintf(stderr, "FAILED line %d: %s\n", line, what);
  ++g_failures;
}

namespace {
// Printable ASCII stays as it is, while backslash and every other byte become \xNN, so a newline
// shows as \x0a and never looks like a literal backslash. Output stops past 400 characters with
// "...".
std::string visible(const std::string &s) {
  std::string v;
  for (unsigned char c : s) {
    if (v.size() > 400) return v + "...";
    char b[8];
    snprintf(b, sizeof b, c >= 32 && c < 127 && c != '\\' ? "%c" : "\\x%02x", c);
    v += b;
  }
  return v;
}

// Uses CLOCK_MONOTONIC, so deadlines do not shift with changes to the wall clock.
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
} // namespace

// Both strings are printed from 20 bytes before the first difference: a difference at 50 shows
// them from 30.
void check_eq(const std::string &got, const std::string &want, const char *what, int line) {
  if (got == want) return;
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at])
    ++at;
  fprintf(
      stderr,
      "FAILED line %d: %s (sizes %zu vs %zu, first difference at %zu)\n  got:  %s\n  want: %s\n",
      line, what, got.size(), want.size(), at, visible(got.substr(at > 20 ? at - 20 : 0)).c_str(),
      visible(want.substr(at > 20 ? at - 20 : 0)).c_str());
  ++g_failures;
}

// Makes a single read of at most 4095 bytes, and strtol skips the tab after the field name. An
// unreadable file or an absent name gives -1.
long status_field(const char *status_path, const char *name, int base) {
  int fd = open(status_path, O_RDONLY);
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char *p = strstr(buf, name);
  return p ? strtol(p + strlen(name), nullptr, base) : -1;
}

// The command name in parentheses may itself contain ')' or spaces, so the last ')' is the anchor;
// the state letter is two characters after it, as in ") S".
char state_of(const std::string &stat_path) {
  int fd = open(stat_path.c_str(), O_RDONLY);
  char buf[1024];
  ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
  if (fd >= 0) close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  return p && p[1] && p[2] ? p[2] : 0;
}

// Polls every 500 µs for up to 15 s. On timeout the caller exits with 3, which the test then sees
// as its exit status.
void wait_traced(const char *status_path, bool traced) {
  for (double end = now() + 15; now() < end; usleep(500)) {
    long tracer = status_field(status_path, "TracerPid:", 10);
    if (tracer >= 0 && (tracer != 0) == traced) {
      // Traced from the attachment on, but stopped and set to report system
      // calls a moment later: a signal's delivery stop makes sure of it.
      if (traced && strncmp(status_path, "/proc/self/", 11) == 0) raise(SIGWINCH);
      // The two prefixes are 11 and 18 characters long. SIGWINCH is ignored by default, so once
      // delivered it changes nothing in the target.
      if (traced && strncmp(status_path, "/proc/thread-self/", 18) == 0) raise(SIGWINCH);
      return;
    }
  }
  _exit(3);
}

// put leaves the offset at the end, so the lseek rewinds it for the reads that follow.
int file_with(const std::string &data) {
  int fd = memfd_create("iotap-test", 0);
  put(fd, data);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Loops over partial writes; an error or a zero-byte write ends the process with exit code 4.
void put(int fd, const std::string &data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) _exit(4);
    off += n;
  }
}

// Makes a single read, so a short read returns fewer bytes and end of file or an error returns an
// empty string.
std::string get(int fd, size_t len) {
  std::string s(len, '\0');
  ssize_t n = read(fd, s.data(), len);
  s.resize(n > 0 ? n : 0);
  return s;
}

// Rewinds first, because the memory file shares its offset with iotap's copy of the descriptor,
// which ends up at the end of what was written.
std::string contents(int fd) {
  std::string s;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    s.append(buf, n);
  return s;
}

// setgid runs before setuid, which would otherwise remove the right to change group. Exit 126
// marks a failed switch of user, and 127 a failed exec.
int start_iotap(const std::vector<std::string> &args, int out_fd, int err_fd) {
  fflush(nullptr);
  int pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    setenv("LC_ALL", g_locale, 1);
    rlimit as{static_cast<rlim_t>(g_address_space), static_cast<rlim_t>(g_address_space)};
    if (g_address_space) setrlimit(RLIMIT_AS, &as);
    if (g_iotap_uid >= 0 && (setgid(g_iotap_uid) != 0 || setuid(g_iotap_uid) != 0)) _exit(126);
    std::vector<char *> argv{const_cast<char *>(g_iotap)};
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(g_iotap, argv.data());
    _exit(127);
  }
  return pid;
}

// Returns the raw status once the process is reaped, or -1 when waitpid fails other than by EINTR.
// Past the deadline it counts a failure, then kills and reaps the process.
int wait_for(int pid, double seconds) {
  int status = -1;
  for (double end = now() + seconds;; usleep(1000)) {
    int r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r == -1 && errno != EINTR)) return status;
    if (now() > end) {
      fprintf(stderr, "process %d did not end in time, killing it\n", pid);
      ++g_failures;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
  }
}

// Gives -1 for a process ended by a signal, so checks for exit code 0 fail.
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// After the ')' and a space come the state, then five signed and five unsigned fields, which are
// skipped to reach utime and stime.
long cpu_ticks(int pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  std::string s = get(fd, 4096);
  close(fd);
  long utime = 0, stime = 0;
  size_t at = s.rfind(')');
  if (at != std::string::npos)
    sscanf(s.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
           &stime);
  return utime + stime;
}

// Makes one last check after the deadline, so a condition met at that moment still counts.
bool eventually(const std::function<bool()> &cond, double seconds) {
  for (double end = now() + seconds; now() < end; usleep(1000))
    if (cond()) return true;
  return cond();
}

// A missing task directory, or any thread whose status cannot be read (which gives -1), makes the
// answer false.
bool untraced(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  bool all = true;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      all = all && status_field((dir + e->d_name + "/status").c_str(), "TracerPid:", 10) == 0;
  closedir(d);
  return all;
}

bool died_by_sigint(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

// iotap is given args, then the target's pid, then fds. It starts once Threads reaches min_threads
// or 15 s have passed, and must end by the SIGINT it is sent.
Outcome trace(const std::vector<std::string> &args, const std::vector<int> &fds,
              const std::function<void()> &scenario, int min_threads, bool quiet) {
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, kOutFd);
    close(null_fd);
    scenario();
    _exit(0);
  }
  std::string status = "/proc/" + std::to_string(target) + "/status";
  for (double end = now() + 15; now() < end; usleep(500))
    if (status_field(status.c_str(), "Threads:", 10) >= min_threads) break;
  std::vector<std::string> all = args;
  all.push_back(std::to_string(target));
  for (int fd : fds)
    all.push_back(std::to_string(fd));
  int out = memfd_create("iotap-out", 0), err = memfd_create("iotap-err", 0);
  int iotap = start_iotap(all, out, err);
  Outcome o;
  o.target_pid = target;
  o.target_status = wait_for(target, 60);
  kill(iotap, SIGINT);
  o.iotap_status = wait_for(iotap, 10);
  o.out = contents(out);
  o.err = contents(err);
  close(out);
  close(err);
  CHECK(died_by_sigint(o.iotap_status));
  if (quiet) CHECK_EQ(o.err, std::string());
  return o;
}
