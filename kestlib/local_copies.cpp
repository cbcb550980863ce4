#include "local_copies.h"

#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "kest.h"

extern char **environ;

namespace {

constexpr timeval kStopGrace = {1, 0};

struct local_copy {
  pid_t pid = -1;
  int start_fd = -1; // read end of the copy's close-on-exec pipe until its start settles
  event *start_event = nullptr;
  bool running = false;
};

struct local_run {
  char **argv = nullptr;
  int count = 0;
  copy_reports reports = {};
  std::vector<local_copy> copies;
  std::unordered_map<pid_t, int> index_of;
  int started = 0;
  int live = 0; // forked and not yet reaped
  bool forking_done = false;
  bool launch_reported = false;
  bool completion_reported = false;
  int32_t first_failure = 0;
  event *fork_event = nullptr;
  event *child_event = nullptr;
  rlim_t inherited_fd_limit = 0; // restored in each copy
};

// Event callbacks reach the run through here.
local_run *run = nullptr;

int32_t exec_failure_status(int error) {
  return error == ENOENT || error == ENOTDIR ? 127 : 126;
}

[[noreturn]] void exec_copy(const local_run &r, int index, char **envp, int report_fd,
                            pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A copy must not outlive a launcher that dies without tearing down.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(128 + SIGTERM);
  if (index > 0) { // only the first copy reads the launcher's input
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != STDIN_FILENO) {
      dup2(null_fd, STDIN_FILENO);
      close(null_fd);
    }
  }
  rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur != r.inherited_fd_limit) {
    fd_limit.rlim_cur = r.inherited_fd_limit;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
  execvpe(r.argv[0], r.argv, envp);
  int error = errno;
  ssize_t ignored = write(report_fd, &error, sizeof error);
  (void)ignored;
  _exit(exec_failure_status(error));
}

void report_launch(int32_t status) {
  if (run->launch_reported) return;
  run->launch_reported = true;
  run->reports.launched(status);
}

// `error` is 0 once the copy runs its program, else the errno of its exec.
void settle_start(int index, int error) {
  local_copy &copy = run->copies[static_cast<size_t>(index)];
  if (copy.start_fd < 0) return;
  event_free(copy.start_event);
  copy.start_event = nullptr;
  close(copy.start_fd);
  copy.start_fd = -1;
  if (error != 0) {
    if (!run->launch_reported)
      fprintf(stderr, "kestlaunch: cannot execute '%s': %s\n", run->argv[0], strerror(error));
    report_launch(exec_failure_status(error));
    terminate_local_copies();
  } else if (++run->started == run->count) {
    report_launch(0);
  }
}

// The copy's pipe closes unread when exec succeeds; a failed exec leaves its
// errno in it first.
int read_start_error(int fd) {
  int error = 0;
  ssize_t n;
  do
    n = read(fd, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) && error != 0 ? error : 0;
}

void on_start_pipe(evutil_socket_t fd, short, void *arg) {
  settle_start(static_cast<int>(reinterpret_cast<intptr_t>(arg)), read_start_error(fd));
}

void complete_if_done() {
  if (run->live > 0 || !run->forking_done || run->completion_reported) return;
  // Every writer of the start pipes is gone, so what is left in them is
  // final: settle it so that the launch is reported before the completion.
  for (int i = 0; i < static_cast<int>(run->copies.size()); ++i)
    if (run->copies[static_cast<size_t>(i)].start_fd >= 0)
      settle_start(i, read_start_error(run->copies[static_cast<size_t>(i)].start_fd));
  report_launch(run->first_failure);
  run->completion_reported = true;
  run->reports.completed(run->first_failure);
}

void record_exit(pid_t pid, int wait_status) {
  auto found = run->index_of.find(pid);
  if (found == run->index_of.end()) return;
  run->copies[static_cast<size_t>(found->second)].running = false;
  run->index_of.erase(found);
  --run->live;
  int32_t status =
      WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
  if (run->first_failure == 0 && status != 0) run->first_failure = status;
}

// The event stays added until the run is released, never deleted in here:
// when several SIGCHLDs arrive between turns, libevent calls this once per
// signal and points the event at a counter in its own frame; a delete from
// inside the callback leaves that pointer set, and the later event_free
// zeroes whatever lies at that stack address by then.
void on_child_exit(evutil_socket_t, short, void *) {
  // Once the run is over, other children are not ours to reap.
  if (run->completion_reported) return;
  int wait_status;
  pid_t pid;
  while ((pid = waitpid(-1, &wait_status, WNOHANG)) > 0)
    record_exit(pid, wait_status);
  complete_if_done();
}

// Copies may hold one start pipe each at the same time.
void make_room_for_pipes(local_run &r) {
  rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) != 0) return;
  r.inherited_fd_limit = fd_limit.rlim_cur;
  if (fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fd_limit);
  }
}

std::vector<char *> environment_without_copy_vars() {
  std::vector<char *> env;
  for (char **var = environ; var != nullptr && *var != nullptr; ++var)
    if (strncmp(*var, "KEST_INDEX=", 11) != 0 && strncmp(*var, "KEST_COUNT=", 11) != 0)
      env.push_back(*var);
  return env;
}

// Forks one copy; false when it could not be forked (errno set).
bool fork_copy(int index, std::vector<char *> &env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) exec_copy(*run, index, env.data(), fds[1], parent);
  int error = errno;
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    errno = error;
    return false;
  }
  local_copy &copy = run->copies[static_cast<size_t>(index)];
  copy.pid = pid;
  copy.running = true;
  copy.start_fd = fds[0];
  copy.start_event = event_new(kest_event_base, fds[0], EV_READ, on_start_pipe,
                               reinterpret_cast<void *>(static_cast<intptr_t>(index)));
  event_add(copy.start_event, nullptr);
  run->index_of.emplace(pid, index);
  ++run->live;
  return true;
}

void on_fork_copies(evutil_socket_t, short, void *) {
  make_room_for_pipes(*run);
  std::vector<char *> env = environment_without_copy_vars();
  std::string count_var = "KEST_COUNT=" + std::to_string(run->count);
  std::string index_var;
  env.push_back(count_var.data());
  env.push_back(nullptr);
  env.push_back(nullptr);
  run->copies.resize(static_cast<size_t>(run->count));
  for (int i = 0; i < run->count; ++i) {
    index_var = "KEST_INDEX=" + std::to_string(i);
    env[env.size() - 2] = index_var.data();
    if (!fork_copy(i, env)) {
      fprintf(stderr, "kestlaunch: cannot start copy %d: %s\n", i, strerror(errno));
      run->copies.resize(static_cast<size_t>(i));
      run->count = i;
      if (run->first_failure == 0) run->first_failure = 1;
      report_launch(1);
      terminate_local_copies();
      break;
    }
  }
  run->forking_done = true;
  complete_if_done();
}

void on_grace_over(evutil_socket_t, short, void *arg) {
  *static_cast<bool *>(arg) = true;
}

} // namespace

int32_t start_local_copies(char **argv, int count, copy_reports reports) {
  if (run != nullptr) return KEST_ERR_BUSY;
  if (kest_event_base == nullptr || argv == nullptr || argv[0] == nullptr || count < 1)
    return KEST_ERR_BAD_PARAM;
  auto *r = new local_run;
  r->argv = argv;
  r->count = count;
  r->reports = reports;
  // Watch exits from before the first fork, so that none is missed.
  r->child_event = evsignal_new(kest_event_base, SIGCHLD, on_child_exit, nullptr);
  r->fork_event = event_new(kest_event_base, -1, 0, on_fork_copies, nullptr);
  if (r->child_event == nullptr || r->fork_event == nullptr || event_add(r->child_event, nullptr)) {
    if (r->child_event) event_free(r->child_event);
    if (r->fork_event) event_free(r->fork_event);
    delete r;
    return KEST_ERROR;
  }
  event_active(r->fork_event, EV_TIMEOUT, 0);
  run = r;
  return KEST_SUCCESS;
}

void terminate_local_copies() {
  if (run == nullptr) return;
  for (const local_copy &copy : run->copies)
    if (copy.running) kill(copy.pid, SIGTERM);
}

bool local_copies_running() {
  return run != nullptr && run->live > 0;
}

void stop_local_copies() {
  if (run == nullptr) return;
  if (!run->forking_done) { // never started: nothing to stop
    event_del(run->fork_event);
    run->forking_done = true;
  }
  if (run->live == 0) return;
  terminate_local_copies();
  bool grace_over = false;
  event *timer = evtimer_new(kest_event_base, on_grace_over, &grace_over);
  if (timer != nullptr) {
    evtimer_add(timer, &kStopGrace);
    while (run->live > 0 && !grace_over)
      event_base_loop(kest_event_base, EVLOOP_ONCE);
    event_free(timer);
  }
  for (const local_copy &copy : run->copies) {
    if (!copy.running) continue;
    kill(copy.pid, SIGKILL);
    int wait_status;
    if (waitpid(copy.pid, &wait_status, 0) == copy.pid) record_exit(copy.pid, wait_status);
  }
  complete_if_done();
}

void release_local_copies() {
  if (run == nullptr) return;
  stop_local_copies();
  for (local_copy &copy : run->copies) {
    if (copy.start_event != nullptr) event_free(copy.start_event);
    if (copy.start_fd >= 0) close(copy.start_fd);
  }
  event_free(run->fork_event);
  event_free(run->child_event);
  delete run;
  run = nullptr;
}
