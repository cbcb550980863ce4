#include "local_copies.h"

#include <dirent.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "copy_spawn.h"
#include "kest.h"
#include "process_tree.h"
#include "run_signals.h"

extern char **environ;

namespace {

constexpr timeval kGrace = {2, 0};
constexpr timeval kRescan = {0, 20'000};
// Descriptors kept free for everything else when pidfds are handed out.
constexpr int kSpareFds = 32;

struct local_copy {
  pid_t pid = -1;
  int pidfd = -1; // with its exit event while the copy runs
  event *exit_event = nullptr;
  bool running = false;
  bool signalled = false; // has had a termination signal
};

struct local_run {
  char **argv = nullptr;
  int count = 0;
  copy_reports reports = {};
  std::vector<local_copy> copies;
  std::unordered_map<pid_t, int> index_of;
  int live = 0; // started and not yet reaped
  // With a pidfd per copy, exits are taken in the order the kernel reports
  // them; without (too few descriptors), from waitpid at SIGCHLD.
  bool use_pidfds = true;
  bool forking_done = false;
  bool launch_reported = false;
  bool completion_reported = false;
  bool ending = false;     // a signal, a failed launch or the teardown has begun
  bool grace_over = false; // since then, everything left gets SIGKILL
  int32_t first_failure = 0;
  event *fork_event = nullptr;
  event *grace_event = nullptr;
  int start_fd = -1; // read end of the start pipe until every copy has started or exited
  event *start_event = nullptr;
  std::vector<pid_t> foreign;           // children the process had before the run
  std::unordered_set<pid_t> terminated; // other processes of the run sent SIGTERM
  rlim_t inherited_fd_limit = RLIM_INFINITY;
};

// Event callbacks reach the run through here.
local_run *run = nullptr;

void report_launch(int32_t status) {
  if (run->launch_reported) return;
  run->launch_reported = true;
  run->reports.launched(status);
}

void fail_launch(int32_t status);

// Reads what the copies reported about their exec. At the pipe's end every
// copy has run its program or exited, so the launch is over.
void read_start_reports() {
  start_failure failure;
  ssize_t n;
  while ((n = read(run->start_fd, &failure, sizeof failure)) > 0 || (n < 0 && errno == EINTR)) {
    if (n != static_cast<ssize_t>(sizeof failure)) continue;
    if (!run->launch_reported)
      fprintf(stderr, "kestlaunch: cannot execute '%s': %s\n", run->argv[0],
              strerror(failure.error));
    fail_launch(exec_failure_status(failure.error));
  }
  if (n != 0) return; // more to come
  if (run->start_event != nullptr) event_free(run->start_event);
  close(run->start_fd);
  run->start_event = nullptr;
  run->start_fd = -1;
  report_launch(0);
}

void on_start_reports(evutil_socket_t, short, void *) {
  read_start_reports();
}

void complete_if_done() {
  if (run->live > 0 || !run->forking_done || run->completion_reported) return;
  // Every copy has exited, so the start pipe holds all it ever will.
  if (run->start_fd >= 0) read_start_reports();
  report_launch(run->first_failure);
  run->completion_reported = true;
  run->reports.completed(run->first_failure);
}

void record_exit(int index, int wait_status) {
  local_copy &copy = run->copies[static_cast<size_t>(index)];
  if (copy.exit_event != nullptr) event_free(copy.exit_event);
  if (copy.pidfd >= 0) close(copy.pidfd);
  copy.exit_event = nullptr;
  copy.pidfd = -1;
  copy.running = false;
  run->index_of.erase(copy.pid);
  --run->live;
  int32_t status =
      WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
  if (run->first_failure == 0 && status != 0) run->first_failure = status;
}

int copy_index(pid_t pid) {
  auto found = run->index_of.find(pid);
  return found == run->index_of.end() ? -1 : found->second;
}

// Reaps exited children that are not copies: processes the copies left
// behind, which come to this process as the subreaper. With pidfds, a copy
// is left to its own exit event so that exits keep their order; the kernel
// shows exited children one at a time, so the reaping stops at a copy and
// goes on after that copy's event.
void reap_children() {
  for (;;) {
    if (run->use_pidfds) {
      siginfo_t info = {};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      if (copy_index(info.si_pid) >= 0) return;
      waitpid(info.si_pid, nullptr, WNOHANG);
    } else {
      int wait_status;
      pid_t pid = waitpid(-1, &wait_status, WNOHANG);
      if (pid <= 0) return;
      int index = copy_index(pid);
      if (index >= 0) record_exit(index, wait_status);
    }
  }
}

void on_copy_exit(evutil_socket_t, short, void *arg) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  const local_copy &copy = run->copies[static_cast<size_t>(index)];
  int wait_status;
  pid_t pid;
  do
    pid = waitpid(copy.pid, &wait_status, WNOHANG);
  while (pid < 0 && errno == EINTR);
  if (pid == copy.pid) record_exit(index, wait_status);
  reap_children();
  complete_if_done();
}

void kill_run(int sig) {
  for (local_copy &copy : run->copies)
    if (copy.running) kill(copy.pid, sig);
  for (pid_t pid : live_descendants(run->foreign))
    if (copy_index(pid) < 0) kill(pid, sig);
}

void on_grace_over(evutil_socket_t, short, void *) {
  run->grace_over = true;
  kill_run(SIGKILL);
}

void begin_ending() {
  if (run->ending) return;
  run->ending = true;
  evtimer_add(run->grace_event, &kGrace);
}

// Copies that have had no termination signal yet get `sig`.
void signal_copies(int sig, bool reached_group) {
  pid_t group = getpgrp();
  for (local_copy &copy : run->copies) {
    if (!copy.running || copy.signalled) continue;
    copy.signalled = true;
    // A terminal's signal has reached every member of its foreground group.
    if (reached_group && getpgid(copy.pid) == group) continue;
    kill(copy.pid, sig);
  }
}

std::vector<char *> environment_without_copy_vars() {
  std::vector<char *> env;
  for (char **var = environ; var != nullptr && *var != nullptr; ++var)
    if (strncmp(*var, "KEST_INDEX=", 11) != 0 && strncmp(*var, "KEST_COUNT=", 11) != 0)
      env.push_back(*var);
  return env;
}

int open_descriptors() {
  int count = 0;
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr)
      ++count;
    closedir(fds);
  }
  return count;
}

// Raises the descriptor limit as far as allowed (copies get the old one
// back) and decides whether every copy can have a pidfd.
void choose_exit_watch(local_run &r) {
  rlimit fd_limit;
  if (getrlimit(RLIMIT_NOFILE, &fd_limit) != 0) {
    r.use_pidfds = false;
    return;
  }
  r.inherited_fd_limit = fd_limit.rlim_cur;
  if (fd_limit.rlim_cur < fd_limit.rlim_max) {
    fd_limit.rlim_cur = fd_limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &fd_limit) != 0) fd_limit.rlim_cur = r.inherited_fd_limit;
  }
  rlim_t needed = static_cast<rlim_t>(r.count) + open_descriptors() + kSpareFds;
  r.use_pidfds = fd_limit.rlim_cur == RLIM_INFINITY || needed <= fd_limit.rlim_cur;
}

void fail_launch(int32_t status) {
  if (run->first_failure == 0) run->first_failure = status;
  report_launch(status);
  terminate_local_copies();
}

// Starts one copy; false when the launch has failed.
bool start_copy(int index, spawn_plan &plan, char **envp, int null_fd) {
  local_copy &copy = run->copies[static_cast<size_t>(index)];
  pid_t pid = spawn_copy(plan, envp, index > 0 ? null_fd : -1, index,
                         run->use_pidfds ? &copy.pidfd : nullptr);
  if (pid < 0) {
    fprintf(stderr, "kestlaunch: cannot start copy %d: %s\n", index, strerror(errno));
    fail_launch(1);
    return false;
  }
  copy.pid = pid;
  copy.running = true;
  run->index_of.emplace(pid, index);
  ++run->live;
  if (copy.pidfd >= 0) {
    copy.exit_event = event_new(kest_event_base, copy.pidfd, EV_READ, on_copy_exit,
                                reinterpret_cast<void *>(static_cast<intptr_t>(index)));
    if (copy.exit_event == nullptr || event_add(copy.exit_event, nullptr) != 0) {
      // Without its event the copy's exit would go unseen: wait for it now.
      fprintf(stderr, "kestlaunch: cannot watch copy %d\n", index);
      kill(pid, SIGKILL);
      int wait_status;
      if (waitpid(pid, &wait_status, 0) == pid) record_exit(index, wait_status);
      fail_launch(1);
      return false;
    }
  }
  return true;
}

void on_fork_copies(evutil_socket_t, short, void *) {
  run->forking_done = true;
  if (run->ending) { // a signal came first: nothing to start
    report_launch(run->first_failure);
    complete_if_done();
    return;
  }
  choose_exit_watch(*run);
  std::vector<char *> env = environment_without_copy_vars();
  std::string count_var = "KEST_COUNT=" + std::to_string(run->count);
  std::string index_var;
  env.push_back(count_var.data());
  env.push_back(nullptr);
  env.push_back(nullptr);
  spawn_plan plan;
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int start_pipe[2] = {-1, -1};
  bool ready = pipe2(start_pipe, O_CLOEXEC) == 0;
  if (ready) {
    run->start_fd = start_pipe[0];
    plan.report_fd = start_pipe[1];
    run->start_event =
        event_new(kest_event_base, run->start_fd, EV_READ | EV_PERSIST, on_start_reports, nullptr);
    ready = fcntl(run->start_fd, F_SETFL, O_NONBLOCK) == 0 && run->start_event != nullptr &&
            event_add(run->start_event, nullptr) == 0 &&
            prepare_spawn(plan, run->argv, signals_ignored_at_start(), run->inherited_fd_limit);
  }
  if (!ready) {
    fprintf(stderr, "kestlaunch: cannot start copy 0: %s\n", strerror(errno));
    fail_launch(1);
  } else {
    run->copies.resize(static_cast<size_t>(run->count));
    for (int i = 0; i < run->count; ++i) {
      index_var = "KEST_INDEX=" + std::to_string(i);
      env[env.size() - 2] = index_var.data();
      if (!start_copy(i, plan, env.data(), null_fd)) break;
    }
  }
  // From here on only the copies hold the start pipe's write end.
  if (start_pipe[1] >= 0) close(start_pipe[1]);
  release_spawn(plan);
  if (null_fd >= 0) close(null_fd);
  reap_children();
  complete_if_done();
}

void on_rescan(evutil_socket_t, short, void *) {}

} // namespace

int32_t start_local_copies(char **argv, int count, copy_reports reports) {
  if (run != nullptr) return KEST_ERR_BUSY;
  if (kest_event_base == nullptr || argv == nullptr || argv[0] == nullptr || count < 1)
    return KEST_ERR_BAD_PARAM;
  auto *r = new local_run;
  r->argv = argv;
  r->count = count;
  r->reports = reports;
  r->fork_event = event_new(kest_event_base, -1, 0, on_fork_copies, nullptr);
  r->grace_event = evtimer_new(kest_event_base, on_grace_over, nullptr);
  if (r->fork_event == nullptr || r->grace_event == nullptr) {
    if (r->fork_event) event_free(r->fork_event);
    if (r->grace_event) event_free(r->grace_event);
    delete r;
    return KEST_ERROR;
  }
  // Whatever the copies leave behind comes to this process, which ends it
  // with the run. Children it had before are not part of the run.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (may_have_children()) r->foreign = current_children();
  event_active(r->fork_event, EV_TIMEOUT, 0);
  run = r;
  return KEST_SUCCESS;
}

void terminate_local_copies() {
  if (run == nullptr) return;
  signal_copies(SIGTERM, false);
  begin_ending();
}

bool local_copies_running() {
  return run != nullptr && run->live > 0;
}

void local_copies_signalled(int sig, bool reached_group) {
  if (run == nullptr) return;
  int32_t status = 128 + sig;
  if (run->completion_reported) {
    // The copies are done; the teardown of what they left was cut short.
    if (kest_exit_status == 0) kest_exit_status = status;
    return;
  }
  if (run->first_failure == 0) run->first_failure = status;
  signal_copies(sig, reached_group);
  begin_ending();
}

void local_copies_child_event() {
  if (run == nullptr) return;
  reap_children();
  complete_if_done();
}

void stop_local_copies() {
  if (run == nullptr) return;
  if (!run->forking_done) { // never started: nothing to stop
    event_del(run->fork_event);
    run->forking_done = true;
  }
  reap_children();
  if (run->live == 0 && (!may_have_children() || live_descendants(run->foreign).empty())) {
    complete_if_done();
    return;
  }
  begin_ending();
  signal_copies(SIGTERM, false);
  event *rescan = evtimer_new(kest_event_base, on_rescan, nullptr);
  while (!run->grace_over && rescan != nullptr) {
    bool left = run->live > 0;
    for (pid_t pid : live_descendants(run->foreign)) {
      if (copy_index(pid) >= 0) continue;
      left = true;
      if (run->terminated.insert(pid).second) kill(pid, SIGTERM);
    }
    if (!left) break;
    evtimer_add(rescan, &kRescan);
    event_base_loop(kest_event_base, EVLOOP_ONCE);
    reap_children();
  }
  if (rescan != nullptr) event_free(rescan);
  // SIGKILL stops a process from starting others, so each round leaves
  // fewer behind.
  timespec pause = {0, 1'000'000};
  for (int round = 0; round < 5000; ++round) {
    kill_run(SIGKILL);
    for (int i = 0; i < static_cast<int>(run->copies.size()); ++i) {
      const local_copy &copy = run->copies[static_cast<size_t>(i)];
      int wait_status;
      if (copy.running && waitpid(copy.pid, &wait_status, 0) == copy.pid)
        record_exit(i, wait_status);
    }
    reap_children();
    if (live_descendants(run->foreign).empty()) break;
    nanosleep(&pause, nullptr);
  }
  reap_children();
  complete_if_done();
}

void release_local_copies() {
  if (run == nullptr) return;
  stop_local_copies();
  for (local_copy &copy : run->copies) {
    if (copy.exit_event != nullptr) event_free(copy.exit_event);
    if (copy.pidfd >= 0) close(copy.pidfd);
  }
  if (run->start_event != nullptr) event_free(run->start_event);
  if (run->start_fd >= 0) close(run->start_fd);
  event_free(run->fork_event);
  event_free(run->grace_event);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  delete run;
  run = nullptr;
}
