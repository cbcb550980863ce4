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

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "copy_spawn.h"
#include "kest.h"
#include "process_tree.h"
#include "run_cgroup.h"
#include "run_signals.h"
#include "run_state.h"

extern char **environ;

namespace {

constexpr timeval kGrace = {2, 0};
constexpr timeval kRescan = {0, 20'000};
// Descriptors kept free for everything else when pidfds are handed out.
constexpr int kSpareFds = 32;
// Copies started per turn of the event base, so that exits and signals are
// taken in between however many copies there are.
constexpr int kStartBatch = 64;

struct local_copy {
  pid_t pid = -1;
  int pidfd = -1; // with its exit event while the copy runs
  event *exit_event = nullptr;
  bool running = false;
};

struct local_run {
  char **argv = nullptr;
  int count = 0;
  copy_reports reports = {};
  run_machine machine = {};
  std::vector<local_copy> copies;
  std::unordered_map<pid_t, int> index_of;
  // With a pidfd per copy, exits are taken in the order the kernel reports
  // them; without (too few descriptors), from waitpid at SIGCHLD.
  bool use_pidfds = true;
  // Starting, spread over turns of the event base.
  event *start_copies_event = nullptr;
  bool starting_set_up = false;
  bool starting_done = false;
  int next_index = 0;
  spawn_plan plan;
  std::vector<char *> env;
  std::string count_var;
  int null_fd = -1;
  int start_fd = -1; // read end of the start pipe until every copy has started or exited
  event *start_event = nullptr;
  // The grace period, shared by the machine and the teardown of leftovers.
  event *grace_event = nullptr;
  bool grace_started = false;
  bool grace_over = false;
  run_cgroup group;
  std::vector<pid_t> foreign;           // children the process had before the run
  std::unordered_set<pid_t> terminated; // other processes of the run sent SIGTERM
  rlim_t inherited_fd_limit = RLIM_INFINITY;
};

// Event callbacks reach the run through here.
local_run *run = nullptr;

int copy_index(pid_t pid) {
  auto found = run->index_of.find(pid);
  return found == run->index_of.end() ? -1 : found->second;
}

bool is_foreign(pid_t pid) {
  return std::find(run->foreign.begin(), run->foreign.end(), pid) != run->foreign.end();
}

// A copy leads its own process group, which holds what it runs in the
// foreground; before its setsid the group does not exist yet.
void signal_copy(pid_t pid, int sig) {
  if (kill(-pid, sig) != 0) kill(pid, sig);
}

// Every process of the run now, but the copies: members of the run's
// control group, or the processes below this one.
std::vector<pid_t> leftovers() {
  std::vector<pid_t> found =
      run->group.fd >= 0 ? cgroup_members(run->group) : live_descendants(run->foreign);
  std::erase_if(found, [](pid_t pid) { return copy_index(pid) >= 0 || pid == getpid(); });
  return found;
}

// This process's children now, but those it had before the run. The
// kernel's list is exact: whatever is left of the run has its topmost
// process among them (the launcher is their subreaper).
std::vector<pid_t> own_children() {
  std::vector<pid_t> children = current_children_exact();
  std::erase_if(children, is_foreign);
  return children;
}

void kill_run() {
  cgroup_kill_all(run->group);
  for (const local_copy &copy : run->copies)
    if (copy.running) signal_copy(copy.pid, SIGKILL);
  // What hops from pid to pid is caught as a child soonest.
  for (pid_t pid : own_children())
    kill(pid, SIGKILL);
  for (pid_t pid : live_descendants(run->foreign))
    kill(pid, SIGKILL);
}

void start_grace() {
  if (run->grace_started) return;
  run->grace_started = true;
  evtimer_add(run->grace_event, &kGrace);
}

// What the state machine asks for. A signal that ends, stops or continues
// the run reaches each copy's process group, as a terminal's would; a user
// signal (a scheduler's warning) the copy alone.
void act_signal_copies(void *, int sig) {
  bool alone = sig == SIGUSR1 || sig == SIGUSR2;
  for (const local_copy &copy : run->copies)
    if (copy.running && !(alone && kill(copy.pid, sig) == 0)) signal_copy(copy.pid, sig);
}
void act_start_grace(void *) {
  start_grace();
}
void act_kill_all(void *) {
  kill_run();
}
void act_stop_self(void *) {
  kill(getpid(), SIGSTOP);
}
void act_launched(void *, int32_t status) {
  run->reports.launched(status);
}
void act_completed(void *, int32_t status) {
  run->reports.completed(status);
}
void act_late_status(void *, int32_t status) {
  run->reports.late_status(status);
}

// Reads what the copies reported about their exec. At the pipe's end every
// copy has run its program or exited, so the launch is over.
void read_start_reports() {
  if (run->start_fd < 0) return;
  start_failure failure;
  ssize_t n;
  while ((n = read(run->start_fd, &failure, sizeof failure)) > 0 || (n < 0 && errno == EINTR)) {
    if (n != static_cast<ssize_t>(sizeof failure)) continue;
    if (!run->machine.launch_reported)
      fprintf(stderr, "kestlaunch: cannot execute '%s': %s\n", run->argv[0],
              strerror(failure.error));
    run_start_failed(run->machine, failure.index, exec_failure_status(failure.error));
  }
  if (n != 0) return; // more to come
  if (run->start_event != nullptr) event_free(run->start_event);
  close(run->start_fd);
  run->start_event = nullptr;
  run->start_fd = -1;
  run_starting_over(run->machine, true);
}

void on_start_reports(evutil_socket_t, short, void *) {
  read_start_reports();
}

void record_exit(int index, int wait_status) {
  local_copy &copy = run->copies[static_cast<size_t>(index)];
  if (copy.exit_event != nullptr) event_free(copy.exit_event);
  if (copy.pidfd >= 0) close(copy.pidfd);
  copy.exit_event = nullptr;
  copy.pidfd = -1;
  copy.running = false;
  run->index_of.erase(copy.pid);
  // A copy whose exec failed wrote so before it exited: that comes first.
  read_start_reports();
  bool signalled = WIFSIGNALED(wait_status);
  run_copy_ended(run->machine, index,
                 {signalled, signalled ? WTERMSIG(wait_status) : WEXITSTATUS(wait_status)});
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
}

void on_grace_over(evutil_socket_t, short, void *) {
  run->grace_over = true;
  run_grace_over(run->machine);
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

// What every copy is started with; false (errno set) when it cannot be made.
bool set_up_starting(local_run &r) {
  choose_exit_watch(r);
  r.copies.resize(static_cast<size_t>(r.count));
  r.env = environment_without_copy_vars();
  r.count_var = "KEST_COUNT=" + std::to_string(r.count);
  r.env.push_back(r.count_var.data());
  r.env.push_back(nullptr); // KEST_INDEX
  r.env.push_back(nullptr);
  r.null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int start_pipe[2] = {-1, -1};
  if (pipe2(start_pipe, O_CLOEXEC) != 0) return false;
  r.start_fd = start_pipe[0];
  r.plan.report_fd = start_pipe[1];
  r.start_event =
      event_new(kest_event_base, r.start_fd, EV_READ | EV_PERSIST, on_start_reports, nullptr);
  if (fcntl(r.start_fd, F_SETFL, O_NONBLOCK) != 0 || r.start_event == nullptr ||
      event_add(r.start_event, nullptr) != 0 ||
      !prepare_spawn(r.plan, r.argv, signals_ignored_at_start(), r.inherited_fd_limit))
    return false;
  r.plan.cgroup_fd = r.group.fd;
  return true;
}

// No further copy will be started.
void finish_starting(local_run &r) {
  if (r.starting_done) return;
  r.starting_done = true;
  event_del(r.start_copies_event);
  // From here on only the copies hold the start pipe's write end.
  if (r.plan.report_fd >= 0) close(r.plan.report_fd);
  release_spawn(r.plan);
  if (r.null_fd >= 0) close(r.null_fd);
  r.null_fd = -1;
  run_starting_over(r.machine, false);
  if (r.start_fd < 0) run_starting_over(r.machine, true); // nothing was started
}

// Starts one copy; false when the launch has failed.
bool start_copy(int index) {
  local_copy &copy = run->copies[static_cast<size_t>(index)];
  std::string index_var = "KEST_INDEX=" + std::to_string(index);
  run->env[run->env.size() - 2] = index_var.data();
  pid_t pid = spawn_copy(run->plan, run->env.data(), index > 0 ? run->null_fd : -1, index,
                         run->use_pidfds ? &copy.pidfd : nullptr);
  if (pid < 0) {
    fprintf(stderr, "kestlaunch: cannot start copy %d: %s\n", index, strerror(errno));
    run_start_failed(run->machine, index, 1);
    return false;
  }
  // The kernel refused to start the first copy in the run's group: none will be.
  if (run->plan.cgroup_fd < 0 && run->group.fd >= 0 && index == 0) remove_run_cgroup(run->group);
  copy.pid = pid;
  copy.running = true;
  run->index_of.emplace(pid, index);
  run_copy_started(run->machine, index);
  if (copy.pidfd >= 0) {
    copy.exit_event = event_new(kest_event_base, copy.pidfd, EV_READ, on_copy_exit,
                                reinterpret_cast<void *>(static_cast<intptr_t>(index)));
    if (copy.exit_event == nullptr || event_add(copy.exit_event, nullptr) != 0) {
      // Without its event the copy's exit would go unseen: end it now.
      fprintf(stderr, "kestlaunch: cannot watch copy %d\n", index);
      run_start_failed(run->machine, index, 1);
      kill(pid, SIGKILL);
      int wait_status;
      if (waitpid(pid, &wait_status, 0) == pid) record_exit(index, wait_status);
      return false;
    }
  }
  return true;
}

// Starts the next batch of copies. A signal that ends the run is taken at
// once, between two copies, rather than after the batch.
void on_start_copies(evutil_socket_t, short, void *) {
  if (!run->starting_set_up) {
    run->starting_set_up = true;
    if (!set_up_starting(*run)) {
      fprintf(stderr, "kestlaunch: cannot start copy 0: %s\n", strerror(errno));
      run_start_failed(run->machine, 0, 1);
      finish_starting(*run);
      return;
    }
  }
  for (int started = 0; started < kStartBatch && run_wants_copies(run->machine); ++started) {
    if (end_signal_pending()) {
      take_signal_notes();
      continue;
    }
    if (!start_copy(run->next_index++)) break;
  }
  if (run_wants_copies(run->machine))
    event_active(run->start_copies_event, EV_TIMEOUT, 0);
  else
    finish_starting(*run);
  reap_children();
}

void on_rescan(evutil_socket_t, short, void *) {}

// Nothing of the run is left: no copy, no child but those from before the
// run, and an empty control group.
bool run_gone() {
  return run->machine.live == 0 && own_children().empty() &&
         (run->group.fd < 0 || !cgroup_populated(run->group));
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
  r->start_copies_event = event_new(kest_event_base, -1, 0, on_start_copies, nullptr);
  r->grace_event = evtimer_new(kest_event_base, on_grace_over, nullptr);
  if (r->start_copies_event == nullptr || r->grace_event == nullptr) {
    if (r->start_copies_event) event_free(r->start_copies_event);
    if (r->grace_event) event_free(r->grace_event);
    delete r;
    return KEST_ERROR;
  }
  run_begin(r->machine, count,
            {nullptr, act_signal_copies, act_start_grace, act_kill_all, act_stop_self, act_launched,
             act_completed, act_late_status});
  // Whatever the copies leave behind comes to this process, which ends it
  // with the run. Children it had before are not part of the run.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (may_have_children()) r->foreign = current_children();
  make_run_cgroup(r->group);
  event_active(r->start_copies_event, EV_TIMEOUT, 0);
  run = r;
  return KEST_SUCCESS;
}

void terminate_local_copies() {
  if (run == nullptr) return;
  run_end_request(run->machine);
}

bool local_copies_running() {
  return run != nullptr && run->machine.phase != RUN_REPORTED;
}

void local_copies_signalled(int sig) {
  if (run == nullptr) return;
  run_signal(run->machine, sig);
}

void local_copies_child_event() {
  if (run == nullptr) return;
  reap_children();
}

void stop_local_copies() {
  if (run == nullptr) return;
  if (!run->starting_done) { // the teardown comes while copies are being started
    run_end_request(run->machine);
    finish_starting(*run);
  }
  reap_children();
  if (run_gone()) {
    read_start_reports();
    return;
  }
  run_end_request(run->machine);
  start_grace();
  event *rescan = evtimer_new(kest_event_base, on_rescan, nullptr);
  while (!run->grace_over && rescan != nullptr) {
    bool left = run->machine.live > 0;
    for (pid_t pid : leftovers()) {
      left = true;
      if (run->terminated.insert(pid).second) kill(pid, SIGTERM);
    }
    if (!left && run_gone()) break;
    evtimer_add(rescan, &kRescan);
    event_base_loop(kest_event_base, EVLOOP_ONCE);
    reap_children();
  }
  if (rescan != nullptr) event_free(rescan);
  // SIGKILL stops a process from starting others, so each pass leaves fewer
  // behind; the passes go on until the kernel's list of children holds
  // nothing of the run, which no process changing its pid can slip past.
  timespec pause = {0, 1'000'000};
  for (int round = 0; round < 20000; ++round) {
    kill_run();
    for (int i = 0; i < static_cast<int>(run->copies.size()); ++i) {
      const local_copy &copy = run->copies[static_cast<size_t>(i)];
      int wait_status;
      if (copy.running && waitpid(copy.pid, &wait_status, 0) == copy.pid)
        record_exit(i, wait_status);
    }
    reap_children();
    if (run_gone()) break;
    nanosleep(&pause, nullptr);
  }
  reap_children();
  read_start_reports();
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
  event_free(run->start_copies_event);
  event_free(run->grace_event);
  remove_run_cgroup(run->group);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  delete run;
  run = nullptr;
}
