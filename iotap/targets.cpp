#include "targets.h"

#include "i18n.h"

#include <atomic>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>

int attached_pids[kMaxTargets];
volatile sig_atomic_t num_attached = 0;
int *fd_list = nullptr;
int num_fds = 0;

namespace {
TargetState target_state[kMaxTargets];
}

void attach_pid(int pid) {
  int slot = num_attached;
  if (slot >= kMaxTargets) return;
  attached_pids[slot] = pid;
  target_state[slot] = {false, true, false};
  // The handler must never see a count that covers an unwritten slot, nor
  // miss an id that is already attached: SIGINT waits until both are done.
  sigset_t sigint, saved;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  sigprocmask(SIG_BLOCK, &sigint, &saved);
  bool attached = ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != -1;
  if (attached) {
    std::atomic_signal_fence(std::memory_order_release);
    num_attached = slot + 1;
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (!attached) fprintf(stderr, tr("Error attaching to pid %i\n"), pid);
}

void attach_threads(int pid) {
  char path[24];
  snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR *dir = opendir(path);
  if (!dir) return;
  while (dirent *e = readdir(dir)) {
    int tid = static_cast<int>(strtol(e->d_name, nullptr, 10));
    if (tid != 0 && tid != pid) attach_pid(tid);
  }
  closedir(dir);
}

TargetState *find_target(int pid) {
  // Newest first: an ended id's number may have been reused and attached again.
  for (int i = num_attached - 1; i >= 0; --i)
    if (attached_pids[i] == pid) return &target_state[i];
  return nullptr;
}

void on_sigint(int) {
  int n = num_attached;
  for (int i = 0; i < n; ++i) {
    // An id that has not reached the stop of its attachment yet (a fresh
    // child, or one asleep where SIGSTOP cannot stop it) still has our
    // SIGSTOP queued, and it cannot be detached while it runs: once we are
    // gone that SIGSTOP would stop it for good. SIGCONT discards queued stop
    // signals; if the stop has come meanwhile, the detach drops it.
    if (target_state[i].attach_stop_pending) kill(attached_pids[i], SIGCONT);
    ptrace(PTRACE_DETACH, attached_pids[i], nullptr, nullptr);
  }
  // fd_list is left to the end of the process: free() is not safe here, the
  // loop may be inside the allocator.
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);
}
