// Starting one copy: the way posix_spawn does it (a child that shares the
// launcher's memory until it has called exec), with two things posix_spawn
// cannot do: arm the parent-death signal, and take a pidfd at the same time.
// A failed exec is reported back through the shared memory, so a copy costs
// no descriptor beyond its optional pidfd.
#pragma once

#include <signal.h>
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
  void *stack = nullptr;
  pid_t parent = 0;
};

// `ignored` lists signals that copies keep ignoring. False (errno set) when
// the plan cannot be made.
bool prepare_spawn(spawn_plan &plan, char **argv, const sigset_t &ignored, rlim_t fd_limit);
void release_spawn(spawn_plan &plan);

// Starts one copy with `envp`, standard input from `stdin_fd` unless it is
// negative, and the parent-death signal SIGKILL. Returns its pid, or -1
// (errno set) when no process could be made. When `pidfd` is given it
// receives a close-on-exec pidfd of the copy. `exec_error` receives 0 when
// the copy runs the program, else the errno of its exec; the copy has then
// exited with exec_failure_status() of it.
pid_t spawn_copy(spawn_plan &plan, char **envp, int stdin_fd, int *pidfd, int *exec_error);

// 127 when the program was not found, 126 when it could not be run.
int exec_failure_status(int error);
