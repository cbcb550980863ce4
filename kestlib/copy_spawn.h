// Starting one copy: a plain fork-style child (clone3, which can place it
// straight into the run's control group) (the launcher goes on starting
// the next copy at once) that arms the parent-death signal and hands back a
// pidfd with the pid, which posix_spawn cannot do. A failed exec is reported
// as a record in one pipe shared by every copy of the run, whose write end
// each copy holds until its exec closes it: the pipe reaches its end once
// every copy has run its program or exited, with a descriptor count that
// does not grow with the number of copies.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// What every copy of a run is started with; made once per run.
struct spawn_plan {
  std::vector<std::string> paths;  // tried in order, as execvp would
  std::vector<char *> path_ptrs;   // the same, for the child
  std::vector<char *> script_argv; // "/bin/sh" PATH ARG...: a file without a format
  std::vector<int> reset_signals;  // signals with handlers here: default (or ignore) in a copy
  std::vector<char> reset_to_ignore;
  char **argv = nullptr;
  rlim_t fd_limit = 0; // the limit the launcher was started with, restored in each copy
  int report_fd = -1;  // write end of the run's start pipe
  int cgroup_fd = -1;  // the run's control group, or -1; set to -1 when the kernel refuses it
  void *stack = nullptr;
  pid_t parent = 0;
};

// `ignored` lists signals that copies keep ignoring. False (errno set) when
// the plan cannot be made.
bool prepare_spawn(spawn_plan &plan, char **argv, const sigset_t &ignored, rlim_t fd_limit);
void release_spawn(spawn_plan &plan);

// Starts copy `index` with `envp`, standard input from `stdin_fd` unless it
// is negative, and the parent-death signal SIGKILL, in a session and process
// group of its own (so that its `kill 0` reaches only what it started), in
// the run's control group when there is one. Returns its pid, or -1
// (errno set) when no process could be made. When `pidfd` is given it
// receives a close-on-exec pidfd of the copy. A copy whose exec fails writes
// a start_failure to `plan.report_fd` and exits with exec_failure_status().
pid_t spawn_copy(spawn_plan &plan, char **envp, int stdin_fd, int index, int *pidfd);

struct start_failure {
  int32_t index;
  int32_t error;
};

// 127 when the program was not found, 126 when it could not be run.
int exec_failure_status(int error);
