#include "stopfree_capture.h"

#include "i18n.h"
#include "output.h"
#include "stopfree_bpf.h"
#include "stopfree_calls.h"
#include "targets.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

enum : long { kClone = 56, kFork = 57, kVfork = 58, kClone3 = 435 };

constexpr size_t kRingSize = 4 << 20;
constexpr int kPollMs = 10;         // while calls come
constexpr int kIdlePolls = 50;      // empty looks before sleeping until woken
constexpr double kEndingWait = 2.0; // for threads to stop as iotap ends

Probe probe;
const Options *options;
// Ids the probe copies from, and while iotap ends, what it knew of each.
struct Held {
  int tid;
  bool waiting; // to be let go
  sf_thread state;
};
Held held[kMaxTargets];
int num_held;

Held *find_held(int tid) {
  for (int i = 0; i < num_held; ++i)
    if (held[i].tid == tid) return &held[i];
  return nullptr;
}
volatile sig_atomic_t ending_signal; // the first ending signal that came
int wake_pipe[2];                    // the handler wakes the loop through it
int devnull = -1;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

void take(const void *record, size_t len, void *) {
  calls_take_record(record, len);
}

bool cut_lookup(int tid, sf_cut &cut) {
  sf_thread t;
  if (!probe_thread(probe, tid, t)) return false;
  cut = t.cut;
  return true;
}

// The process of a thread iotap holds stopped (or has yet to reap), or 0.
int tgid_of(int tid) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  int tgid = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "Tgid:", 5) == 0) tgid = atoi(line + 5);
  fclose(f);
  return tgid;
}

// Called at a stop of tid under our trace only, so that the probe never
// holds the id of a thread that is not ours.
void hold(int tid) {
  if (find_held(tid) || num_held >= kMaxTargets) return;
  int tgid = tgid_of(tid);
  if (tgid > 0 && probe_add_thread(probe, tid, tgid)) held[num_held++] = Held{tid, false, {}};
}

void let_go(int tid) {
  if (Held *h = find_held(tid)) {
    probe_remove_thread(probe, tid);
    *h = held[--num_held];
  }
  calls_end_thread(tid);
}

[[noreturn]] void end_capture(int sig, int output_errno);

unsigned long long misses_seen;
bool ending;      // releasing the threads: failures no longer end the program
int output_error; // errno of the first failure of standard output

// A write to standard output that may be blocked (a reader that stopped
// reading) goes to /dev/null from now on: iotap ends without waiting for it.
void stop_output() {
  if (devnull >= 0) dup2(devnull, 1);
}

void drain() {
  drain_ring(probe, take, nullptr);
  unsigned long long m = probe_misses(probe);
  if (m > misses_seen) {
    calls_flush();
    fprintf(stderr, tr("iotap: the kernel passed %llu system calls without the probe\n"),
            m - misses_seen);
    misses_seen = m;
  }
  if (!calls_flush() && !output_error) {
    // A write cut short by an ending signal, or a broken pipe with SIGPIPE
    // ours, ends by that signal; any other failure with status 1.
    output_error = errno;
    calls_mute();
    if (!ending) end_capture(ending_signal, output_error);
  }
}

// A SIGSTOP at its delivery: the probe's, for a call it cut, or the
// process's own. Returns whether it is to be delivered.
bool on_sigstop(int tid) {
  sf_thread t;
  if (!probe_thread(probe, tid, t) || t.cut_state != SF_CUT_SIGNALLED) return true;
  drain(); // the pieces of the call before the cut, and everything before it
  calls_complete_cut(tid, t.cut);
  t.cut_state = SF_CUT_NONE;
  probe_set_thread(probe, tid, t);
  siginfo_t si;
  // Ours is sent by the kernel; one of the process's own sent meanwhile
  // stands in for both.
  if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) != 0) return false;
  return si.si_code != SI_KERNEL;
}

// A new id at its first stop: followed or let go, as in the ptrace mode.
void on_first_stop(int pid) {
  user_regs_struct r;
  long nr = ptrace(PTRACE_GETREGS, pid, nullptr, &r) == 0 ? static_cast<long>(r.orig_rax) : -1;
  bool follow = (options->follow && (nr == kFork || nr == kVfork)) ||
                (options->follow_clone && (nr == kClone || nr == kClone3));
  if (follow && adopt_pid(pid)) {
    hold(pid);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  } else if (!follow) {
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  }
}

// The next report of a traced id. An id that has exited leaves the probe's
// map before it is reaped, since reaping may free it for another process.
int next_report(int &status) {
  siginfo_t si;
  si.si_pid = 0;
  if (waitid(P_ALL, 0, &si, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0 || si.si_pid <= 0)
    return -1;
  bool exited = si.si_code == CLD_EXITED || si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED;
  if (exited) probe_remove_thread(probe, si.si_pid);
  return waitpid(si.si_pid, &status, __WALL | WNOHANG);
}

bool is_stop_signal(int sig) {
  return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

void on_wait(int pid, int status) {
  if (!WIFSTOPPED(status)) {
    drain();
    let_go(pid);
    forget_target(pid);
    return;
  }
  int sig = WSTOPSIG(status);
  int event = status >> 16;
  if (!is_target(pid)) {
    if (event == PTRACE_EVENT_STOP) {
      on_first_stop(pid);
      return;
    }
    if (!adopt_pid(pid)) return;
  }
  hold(pid); // from its first stop on
  long deliver = 0;
  if (event == PTRACE_EVENT_STOP) {
    if (is_stop_signal(sig)) { // a group-stop holds until SIGCONT ends it
      ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
      return;
    }
  } else if (event == PTRACE_EVENT_EXEC) {
    unsigned long former = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former) == 0 &&
        static_cast<pid_t>(former) != pid) {
      drain();
      let_go(static_cast<int>(former));
      forget_target(static_cast<int>(former));
      // The thread now has the leader's id, whose entry left the map as the
      // leader exited.
      if (Held *h = find_held(pid)) *h = held[--num_held];
      hold(pid);
    }
  } else if (event == 0) {
    deliver = sig;
    if (sig == SIGSTOP && !on_sigstop(pid)) deliver = 0;
  }
  ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(deliver));
}

bool stop_pending(int tid) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  FILE *f = fopen(path, "r");
  if (!f) return false;
  char line[256];
  unsigned long long pending = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "SigPnd:", 7) == 0) pending = strtoull(line + 7, nullptr, 16);
  fclose(f);
  return pending & (1ULL << (SIGSTOP - 1));
}

// Every held thread leaves the probe, is brought to a stop and let go with
// the signals that are its own; a SIGSTOP the probe sent is taken back.
void release_all() {
  for (int i = 0; i < num_held; ++i) {
    probe_thread(probe, held[i].tid, held[i].state);
    probe_remove_thread(probe, held[i].tid);
  }
  // Every traced id, held or not yet: all are stopped and let go.
  int n = num_attached, waiting = 0;
  for (int i = 0; i < n; ++i) {
    int tid = attached_pids[i];
    if (tid <= 0) continue;
    Held *h = find_held(tid);
    if (!h && num_held < kMaxTargets) {
      h = &held[num_held++];
      *h = Held{tid, false, {}};
    }
    if (h && ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
      h->waiting = true;
      ++waiting;
    }
  }
  timespec tick{0, 10 * 1000 * 1000};
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (double end = now() + kEndingWait; waiting > 0 && now() < end;) {
    int status;
    int pid = waitpid(-1, &status, __WALL | WNOHANG);
    if (pid <= 0) {
      if (pid < 0 && errno == ECHILD) break;
      sigtimedwait(&chld, nullptr, &tick);
      continue;
    }
    Held *h = find_held(pid);
    if (!h || !h->waiting) { // a new id, never held
      if (WIFSTOPPED(status)) ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      continue;
    }
    if (!WIFSTOPPED(status)) {
      h->waiting = false;
      --waiting;
      continue;
    }
    int sig = WSTOPSIG(status), event = status >> 16;
    sf_thread &t = h->state;
    long deliver = 0;
    bool go = true;
    if (event == 0) {
      deliver = sig;
      siginfo_t si;
      bool from_kernel =
          ptrace(PTRACE_GETSIGINFO, pid, nullptr, &si) == 0 && si.si_code == SI_KERNEL;
      if (sig == SIGSTOP && t.cut_state == SF_CUT_SIGNALLED) {
        drain();
        calls_complete_cut(pid, t.cut);
        t.cut_state = SF_CUT_NONE;
        if (from_kernel) deliver = 0;
      } else if (sig == SIGSTOP && from_kernel) {
        deliver = 0; // sent by a probe run that had begun as the thread left
      }
      go = t.cut_state != SF_CUT_SIGNALLED; // else our SIGSTOP is yet to come
    } else {
      bool group_stop = event == PTRACE_EVENT_STOP && is_stop_signal(sig);
      go = group_stop || (t.cut_state != SF_CUT_SIGNALLED && !stop_pending(pid));
    }
    if (!go) {
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(deliver));
      continue;
    }
    ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void *>(deliver));
    h->waiting = false;
    --waiting;
  }
  num_held = 0;
  // Threads still running (in an uninterruptible wait) have nothing of ours
  // queued; the kernel lets them go as iotap ends.
}

void on_ending_signal(int sig) {
  if (!ending_signal) ending_signal = sig;
  int e = errno;
  // Calls already in the ring are still shown, unless standard output holds
  // iotap up for longer than a second.
  itimerval soon{{0, 250000}, {1, 0}};
  setitimer(ITIMER_REAL, &soon, nullptr);
  if (write(wake_pipe[1], "", 1) < 0) { // full: the loop is woken already
  }
  errno = e;
}

void on_alarm(int) {
  int e = errno;
  if (ending_signal) stop_output();
  errno = e;
}

// The ending signals not ignored by our caller (SIGINT always, as Ctrl-C is
// how tracing ends) set ending_signal and wake the loop. They do not restart
// a write to standard output, so that a reader that stopped reading cannot
// keep iotap from ending.
void install_handlers() {
  devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    perror("pipe");
    exit(1);
  }
  static const int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  struct sigaction sa {};
  sa.sa_handler = on_ending_signal;
  for (int s : kEnding)
    sigaddset(&sa.sa_mask, s);
  for (int s : kEnding) {
    struct sigaction old;
    if (s != SIGINT && sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
}

[[noreturn]] void end_capture(int sig, int output_errno) {
  ending = true;
  if (output_errno) calls_mute();
  if (!ending_signal) ending_signal = sig;
  release_all();
  drain();
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  if (sig) {
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig); // not reached
  }
  errno = output_errno;
  perror(calls_failed_step());
  _exit(1);
}

} // namespace

void stop_free_main(const Options &opt) {
  options = &opt;
  // The ptrace mode's handlers serve attachment (SIGALRM); the ending
  // signals are then taken over.
  install_ending_handlers();
  install_handlers();
  open_output();
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sigfd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) {
    perror("signalfd");
    exit(1);
  }
  if (const char *why = load_probe(probe, kRingSize, fd_list, num_fds)) {
    fprintf(stderr, tr("iotap: --stop-free cannot run here: %s\n"), why);
    exit(1);
  }
  calls_init(opt, cut_lookup);
  int trace = trace_options(opt.follow, opt.follow_clone);
  attach_pid(opt.pid, trace);
  if (opt.tgid) attach_threads(opt.pid, trace);
  if (num_attached == 0) exit(1);
  // Attachment is over: from now on SIGALRM serves the ending.
  struct sigaction alarm {};
  alarm.sa_handler = on_alarm;
  sigaction(SIGALRM, &alarm, nullptr);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = probe.ring;
  epoll_ctl(ep, EPOLL_CTL_ADD, probe.ring, &ev);
  ev.data.fd = sigfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, sigfd, &ev);
  ev.data.fd = wake_pipe[0];
  epoll_ctl(ep, EPOLL_CTL_ADD, wake_pipe[0], &ev);
  int idle = 0;
  bool sleeping = false;
  for (;;) {
    epoll_event got[3];
    epoll_wait(ep, got, 3, sleeping ? -1 : kPollMs);
    if (ending_signal) end_capture(ending_signal, 0);
    if (sleeping) {
      sleeping = false;
      idle = 0;
    }
    bool reap = false;
    signalfd_siginfo si;
    while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
      reap = true;
    size_t records = drain_ring(probe, take, nullptr);
    int status;
    for (int pid; take_early_report(pid, status);)
      on_wait(pid, status);
    if (reap) {
      for (int pid; (pid = next_report(status)) > 0;)
        on_wait(pid, status);
    }
    drain();
    if (ending_signal) end_capture(ending_signal, 0);
    if (records == 0 && !reap && ++idle >= kIdlePolls) {
      // Asleep until the probe has something: set the flag, then look once
      // more for what came in before it was seen.
      probe_set_sleeping(probe, fd_list, num_fds, true);
      sleeping = true;
      if (drain_ring(probe, take, nullptr) > 0) {
        probe_set_sleeping(probe, fd_list, num_fds, false);
        sleeping = false;
        idle = 0;
        drain();
      }
    } else if (records) {
      idle = 0;
    }
  }
}
