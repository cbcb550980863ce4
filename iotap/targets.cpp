#include "targets.h"

#include "i18n.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

volatile int attached_pids[kMaxTargets];
volatile sig_atomic_t num_attached = 0;
int *fd_list = nullptr;
int num_fds = 0;

namespace {

int num_traced = 0; // slots in use
int last_hit = 0;   // most stops come from the id of the stop before

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// An attachment waits for an exec in the target's process to finish, and
// that exec waits for us to collect the ends of its other threads that we
// trace already. While an attachment is held up, a timer's handler collects
// them, keeping each report for the capture loop.
struct Report {
  int pid, status;
};
Report g_reports[2 * kMaxTargets];
volatile sig_atomic_t g_num_reports;
int g_reports_taken;
volatile sig_atomic_t g_ticks;
char g_held_up[256]; // said once the attachment has waited a second
volatile sig_atomic_t g_held_up_len;
const long kTickMicroseconds = 250000;

void on_attach_tick(int) {
  int saved = errno;
  while (g_num_reports < static_cast<int>(sizeof g_reports / sizeof g_reports[0])) {
    int status;
    int pid = waitpid(-1, &status, WNOHANG | __WALL);
    if (pid <= 0) break;
    g_reports[g_num_reports] = {pid, status};
    g_num_reports = g_num_reports + 1;
  }
  g_ticks = g_ticks + 1;
  if (g_ticks * kTickMicroseconds == 1000000 && g_held_up_len > 0 &&
      write(STDERR_FILENO, g_held_up, g_held_up_len) < 0) {
  }
  errno = saved;
}

void set_ticks(long us) {
  itimerval t{{0, us}, {0, us}};
  setitimer(ITIMER_REAL, &t, nullptr);
}

long seize(int pid, int options) {
  int n = snprintf(g_held_up, sizeof g_held_up,
                   tr("Attaching pid %i waits for an exec in its process to finish\n"), pid);
  g_held_up_len = n > 0 && n < static_cast<int>(sizeof g_held_up) ? n : 0;
  g_ticks = 0;
  set_ticks(kTickMicroseconds);
  long r = ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(options)));
  int saved = errno;
  set_ticks(0);
  errno = saved;
  return r;
}

int find_slot(int pid) {
  int n = num_attached;
  if (last_hit < n && attached_pids[last_hit] == pid) return last_hit;
  for (int i = 0; i < n; ++i)
    if (attached_pids[i] == pid) return last_hit = i;
  return -1;
}

bool take_slot(int pid) {
  if (num_traced >= kMaxTargets) {
    fprintf(stderr, tr("Tracing %i ids already, pid %i runs untraced\n"), kMaxTargets, pid);
    return false;
  }
  int slot = find_slot(0);
  if (slot < 0) slot = num_attached;
  attached_pids[slot] = pid;
  if (slot == num_attached) num_attached = slot + 1;
  ++num_traced;
  return true;
}

// Our own threads-already-traced test: a thread made by one we seized is
// attached by the kernel before we see it in the task directory.
bool traced_by_us(int pid) {
  char path[32], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE *f = fopen(path, "r");
  if (!f) return false;
  long tracer = -1;
  while (fgets(buf, sizeof buf, f))
    if (strncmp(buf, "TracerPid:", 10) == 0) tracer = strtol(buf + 10, nullptr, 10);
  fclose(f);
  return tracer == getpid();
}

// Whether tid is among the ids in refused; adds it if not (as far as memory
// allows: at worst an id is named twice).
bool already_refused(int *&refused, size_t &n, int tid) {
  for (size_t i = 0; i < n; ++i)
    if (refused[i] == tid) return true;
  if ((n & (n - 1)) == 0) { // 0, 1, 2, 4, ...: grow to twice as many
    void *grown = realloc(refused, (n ? 2 * n : 1) * sizeof(int));
    if (!grown) return false;
    refused = static_cast<int *>(grown);
  }
  refused[n++] = tid;
  return false;
}

void on_ending_signal(int sig) {
  detach_all();
  // fd_list and the duplicate buffer are left to the end of the process:
  // free() is not safe here, the loop may be inside the allocator.
  signal(sig, SIG_DFL);
  raise(sig);
}

} // namespace

int trace_options(bool follow, bool follow_clone) {
  int o = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC;
  // The kernel sorts creations by their flags, not by the call that made
  // them: every kind is taken, and the loop lets go of the ids it does not
  // follow.
  if (follow || follow_clone) o |= PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE;
  return o;
}

bool attach_pid(int pid, int options) {
  if (pid > 0 && find_slot(pid) >= 0) return true;
  if (num_traced >= kMaxTargets) return take_slot(pid);
  // Seized, nothing is queued to the target: however we end, it is left as
  // it would be untraced. The interrupt brings it to a stop at which the
  // loop starts tracing its system calls.
  if (seize(pid, options) == -1) {
    fprintf(stderr, tr("Error attaching to pid %i\n"), pid);
    return false;
  }
  ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  return take_slot(pid);
}

void attach_threads(int pid, int options) {
  char path[24];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  // Threads that untraced threads make while we read are found by the next
  // pass; those that traced threads make are attached by the kernel. A
  // thread refused for want of room is named once, not once per pass.
  int *refused = nullptr;
  size_t num_refused = 0;
  for (bool found = true; found;) {
    found = false;
    DIR *dir = opendir(path);
    if (!dir) break;
    while (dirent *e = readdir(dir)) {
      int tid = static_cast<int>(strtol(e->d_name, nullptr, 10));
      if (tid == 0 || tid == pid || find_slot(tid) >= 0 || traced_by_us(tid)) continue;
      if (num_traced >= kMaxTargets) {
        if (!already_refused(refused, num_refused, tid)) take_slot(tid);
        continue;
      }
      if (attach_pid(tid, options)) found = true;
    }
    closedir(dir);
  }
  free(refused);
}

bool adopt_pid(int pid) {
  if (take_slot(pid)) return true;
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return false;
}

bool is_target(int pid) {
  return find_slot(pid) >= 0;
}

int target_slot(int pid) {
  return find_slot(pid);
}

void forget_target(int pid) {
  int slot = find_slot(pid);
  if (slot < 0) return;
  attached_pids[slot] = 0;
  --num_traced;
}

bool take_early_report(int &pid, int &status) {
  if (g_reports_taken >= g_num_reports) return false;
  pid = g_reports[g_reports_taken].pid;
  status = g_reports[g_reports_taken].status;
  ++g_reports_taken;
  return true;
}

void install_ending_handlers() {
  struct sigaction tick {};
  tick.sa_handler = on_attach_tick;
  tick.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &tick, nullptr);

  struct sigaction sa {};
  sa.sa_handler = on_ending_signal;
  sa.sa_flags = SA_RESTART;
  for (int s : kEndingSignals)
    sigaddset(&sa.sa_mask, s);
  for (int s : kEndingSignals) {
    struct sigaction old;
    // An ending signal our caller ignores (nohup, a shell's background job)
    // stays ignored; SIGINT is always ours, as Ctrl-C is how tracing ends.
    if (s != SIGINT && sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
}

void detach_all() {
  int n = num_attached;
  for (int i = 0; i < n; ++i) {
    int pid = attached_pids[i];
    if (pid <= 0) continue;
    siginfo_t si;
    // Fails unless the id is in a stop of ours (held by the loop, or not yet
    // collected): one that runs, sits in a stop of its own or has ended is
    // released by the kernel as we end, with nothing queued by us.
    if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &si) == -1) continue;
    // Our own stops (system call, event, group-stop report) carry the
    // reason in si_code above the signal number; a signal-delivery stop
    // holds the signal the id was about to receive: hand it over.
    bool ours = si.si_code > 0xff || si.si_code == (SIGTRAP | 0x80);
    ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void *>(ours ? 0L : si.si_signo));
  }
}

void (*g_fail_hook)(const char *what);

void fail(const char *what) {
  if (g_fail_hook) g_fail_hook(what);
  int e = errno;
  detach_all();
  errno = e;
  perror(what);
  _exit(1);
}
