#include "copy_spawn.h"

#include <errno.h>
#include <linux/sched.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr size_t kStackSize = 64 * 1024;

// The kernel's own record; the child sets dispositions without going
// through anything that a sanitizer run-time may have wrapped.
struct kernel_sigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Everything the child reads, as plain pointers: it calls nothing but the
// kernel.
struct spawn_job {
  const int *reset_signals;
  const char *reset_to_ignore;
  size_t resets;
  char *const *paths;
  size_t path_count;
  char **script_argv;
  char **argv;
  char **envp;
  int stdin_fd;
  rlim_t fd_limit;
  pid_t parent;
  int report_fd;
  int index;
};

// execvp's rules for going on to the next directory.
bool try_next_path(int error) {
  switch (error) {
  case EACCES:
  case ENOENT:
  case ESTALE:
  case ENOTDIR:
  case ENODEV:
  case EHOSTUNREACH:
  case ETIMEDOUT:
    return true;
  default:
    return false;
  }
}

// Runs in the child, in its own copy of the launcher's memory: system calls
// only (no library state is sound in a child made by a bare clone). Every
// signal is blocked on entry, so none of the launcher's handlers can run
// here; they are reset before the mask is.
[[gnu::no_sanitize("address", "undefined"), gnu::noinline]] int copy_main(void *arg) {
  auto *job = static_cast<spawn_job *>(arg);
  for (size_t i = 0; i < job->resets; ++i) {
    kernel_sigaction action = {job->reset_to_ignore[i] ? SIG_IGN : SIG_DFL, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, job->reset_signals[i], &action, nullptr, sizeof(uint64_t));
  }
  // Its own session: a copy's `kill 0` or its terminal's signals cannot
  // reach the launcher or its caller, and with no controlling terminal a
  // copy may still read from the terminal it was given.
  syscall(SYS_setsid);
  // A copy must not outlive a launcher that is killed outright.
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != job->parent) syscall(SYS_exit_group, 128 + SIGKILL);
  if (job->stdin_fd >= 0) syscall(SYS_dup2, job->stdin_fd, STDIN_FILENO);
  rlimit limit;
  if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 &&
      limit.rlim_cur != job->fd_limit) {
    limit.rlim_cur = job->fd_limit;
    syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr);
  }
  uint64_t no_signals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);

  int error = ENOENT;
  bool denied = false;
  for (size_t i = 0; i < job->path_count; ++i) {
    syscall(SYS_execve, job->paths[i], job->argv, job->envp);
    error = errno;
    if (error == ENOEXEC) { // no format: run it as a shell script, as execvp does
      job->script_argv[1] = job->paths[i];
      syscall(SYS_execve, job->script_argv[0], job->script_argv, job->envp);
      error = errno;
    }
    if (error == EACCES) denied = true;
    if (!try_next_path(error)) break;
  }
  if (denied && try_next_path(error)) error = EACCES;
  start_failure failure = {job->index, error};
  syscall(SYS_write, job->report_fd, &failure, sizeof failure);
  syscall(SYS_exit_group, exec_failure_status(error));
  return 0;
}

// The directories execvp would search for `name`, joined with it.
std::vector<std::string> program_paths(const char *name) {
  std::vector<std::string> paths;
  if (strchr(name, '/') != nullptr) {
    paths.emplace_back(name);
    return paths;
  }
  if (*name == '\0') return paths;
  const char *search = getenv("PATH");
  std::string_view rest = search != nullptr ? search : "/bin:/usr/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string path = dir.empty() ? std::string(name) : std::string(dir) + "/" + name;
    if (path.size() < PATH_MAX) paths.push_back(std::move(path));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

} // namespace

int exec_failure_status(int error) {
  return error == ENOENT || error == ENOTDIR ? 127 : 126;
}

bool prepare_spawn(spawn_plan &plan, char **argv, const sigset_t &ignored, rlim_t fd_limit) {
  plan.argv = argv;
  plan.fd_limit = fd_limit;
  plan.parent = getpid();
  plan.paths = program_paths(argv[0]);
  for (std::string &path : plan.paths)
    plan.path_ptrs.push_back(path.data());
  plan.script_argv.push_back(const_cast<char *>("/bin/sh"));
  for (char **arg = argv; *arg != nullptr; ++arg)
    plan.script_argv.push_back(*arg);
  plan.script_argv.push_back(nullptr);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    struct sigaction action;
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    plan.reset_signals.push_back(sig);
    plan.reset_to_ignore.push_back(sigismember(&ignored, sig) == 1);
  }
  void *stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  plan.stack = stack;
  return true;
}

void release_spawn(spawn_plan &plan) {
  if (plan.stack != nullptr) munmap(plan.stack, kStackSize);
  plan = spawn_plan{};
}

pid_t spawn_copy(spawn_plan &plan, char **envp, int stdin_fd, int index, int *pidfd) {
  spawn_job job = {plan.reset_signals.data(),
                   plan.reset_to_ignore.data(),
                   plan.reset_signals.size(),
                   plan.path_ptrs.data(),
                   plan.path_ptrs.size(),
                   plan.script_argv.data(),
                   plan.argv,
                   envp,
                   stdin_fd,
                   plan.fd_limit,
                   plan.parent,
                   plan.report_fd,
                   index};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  clone_args args = {};
  args.flags = (pidfd != nullptr ? CLONE_PIDFD : 0);
  args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
  args.exit_signal = SIGCHLD;
  if (plan.cgroup_fd >= 0) {
    args.flags |= CLONE_INTO_CGROUP;
    args.cgroup = static_cast<uint64_t>(plan.cgroup_fd);
  }
  // Fork-style: the child runs on its own copy of this stack.
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (pid < 0 && plan.cgroup_fd >= 0 && errno != EAGAIN && errno != ENOMEM) {
    // The kernel will not place copies there: go on without the group.
    plan.cgroup_fd = -1;
    args.flags &= ~static_cast<uint64_t>(CLONE_INTO_CGROUP);
    args.cgroup = 0;
    pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  }
  if (pid == 0) copy_main(&job); // never returns
  if (pid < 0 && errno == ENOSYS) {
    int flags = SIGCHLD | (pidfd != nullptr ? CLONE_PIDFD : 0);
    pid = clone(copy_main, static_cast<char *>(plan.stack) + kStackSize, flags, &job, pidfd);
  }
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return pid;
}
