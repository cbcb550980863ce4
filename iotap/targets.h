// The set of traced ids. Program-wide because the SIGINT handler detaches
// every entry; the table only grows, ended ids keep their slots.
#pragma once

#include <signal.h>

inline constexpr int kMaxTargets = 1024;

extern int attached_pids[kMaxTargets];
extern volatile sig_atomic_t num_attached;
extern int *fd_list; // one entry per fd operand, or null
extern int num_fds;

// What the capture loop has learnt about each id, parallel to attached_pids.
struct TargetState {
  bool options_set;         // tracing options are set at the first stop
  bool attach_stop_pending; // the SIGSTOP our attachment queued is still due
  bool seen_syscall_stop;   // from here on execve reports as an event
};

// Attaches id (unless the table is full); reports a failure on stderr.
void attach_pid(int pid);
// Attaches every thread listed in /proc/<pid>/task except pid itself.
void attach_threads(int pid);
// State of the newest table entry holding pid, or null.
TargetState *find_target(int pid);
void on_sigint(int);
