// kest-agent: runs one host's copies of a job for a launcher elsewhere. It is
// started over ssh or srun with the stream to the launcher on its standard
// input and output, takes the job, reports that it is ready, starts the
// copies when told, and sends back what they write (each copy's standard
// output and error apart), their statuses and, at the end, that everything
// they started is gone. It ends its copies as the launcher would: on a signal
// from the launcher or to itself, and when the launcher is lost.
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_stream.h"
#include "copy_spawn.h"
#include "process_tree.h"

extern char **environ;

namespace {

constexpr timeval kGrace = {2, 0};
constexpr timeval kSweep = {0, 50'000};
constexpr size_t kReadChunk = 64 * 1024;

struct agent_copy {
  pid_t pid = -1;
  bool running = false;
  bool signalled = false;
  int out_fd[2] = {-1, -1}; // read ends of its standard output and error
  event *out_event[2] = {nullptr, nullptr};
};

struct agent_state {
  event_base *base = nullptr;
  int link_in = -1, link_out = -1;
  bool linked = true;
  std::string received;
  event *link_event = nullptr;
  agent_job job;
  bool have_job = false;
  bool started = false;
  std::vector<agent_copy> copies;
  std::unordered_map<pid_t, int> index_of;
  int live = 0;
  int open_outputs = 0;
  bool ending = false;
  bool grace_over = false;
  event *grace_event = nullptr;
  event *sweep_event = nullptr;
  std::unordered_set<pid_t> swept; // left-behind processes sent SIGTERM
  int start_fd = -1;
  event *start_event = nullptr;
  bool launch_reported = false;
  int input_fd = -1; // copy 0's standard input
  std::string input;
  bool input_end = false;
  event *input_event = nullptr;
  rlim_t fd_limit = RLIM_INFINITY;
  int null_fd = -1;
  int status = 0;
};

// Event and signal callbacks reach the agent through here.
agent_state agent;

void lose_link();

void send_frame(uint8_t type, int32_t index, int32_t value, std::string_view payload = {},
                uint8_t stream = 0) {
  if (!agent.linked) return;
  std::string out;
  append_frame(out, type, index, value, payload, stream);
  const char *at = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(agent.link_out, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lose_link();
      return;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void arm_sweep() {
  if (!evtimer_pending(agent.sweep_event, nullptr)) evtimer_add(agent.sweep_event, &kSweep);
}

// A copy leads its own process group, which holds what it runs in the
// foreground; a user signal reaches the copy alone.
void signal_copy(const agent_copy &copy, int sig) {
  bool alone = sig == SIGUSR1 || sig == SIGUSR2;
  if (!(alone && kill(copy.pid, sig) == 0) && kill(-copy.pid, sig) != 0) kill(copy.pid, sig);
}

void begin_end(int sig) {
  for (agent_copy &copy : agent.copies) {
    if (!copy.running || copy.signalled) continue;
    copy.signalled = true;
    signal_copy(copy, sig);
  }
  if (!agent.ending) {
    agent.ending = true;
    evtimer_add(agent.grace_event, &kGrace);
  }
  arm_sweep();
}

void lose_link() {
  if (!agent.linked) return;
  agent.linked = false;
  agent.status = 1;
  if (agent.link_event != nullptr) event_del(agent.link_event);
  begin_end(SIGTERM);
}

bool drain_output(int index, int stream);
void on_start_reports(evutil_socket_t fd, short, void *);

void reap() {
  // A copy that could not exec wrote why before it exited: that goes out
  // first, so that a missing program is named as such, not as a failed copy.
  if (agent.start_fd >= 0) on_start_reports(agent.start_fd, 0, nullptr);
  int wait_status;
  pid_t pid;
  while ((pid = waitpid(-1, &wait_status, WNOHANG)) > 0 || (pid < 0 && errno == EINTR)) {
    auto found = agent.index_of.find(pid);
    if (found == agent.index_of.end()) continue;
    agent_copy &copy = agent.copies[static_cast<size_t>(found->second)];
    copy.running = false;
    --agent.live;
    bool signalled = WIFSIGNALED(wait_status);
    int32_t code = signalled ? WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
    // What the copy wrote before it exited goes out before its status.
    for (int s = 0; s < 2; ++s)
      while (copy.out_fd[s] >= 0 && drain_output(found->second, s)) {
      }
    send_frame(kFrameExit, agent.job.first + found->second, code, {}, signalled ? 1 : 0);
    agent.index_of.erase(found);
  }
}

// Once every copy has exited, whatever they left running gets SIGTERM, and
// SIGKILL after the grace period; the agent finishes when all of it is gone.
void finish_if_done() {
  if (agent.started && agent.live > 0) return;
  if (!agent.started && agent.linked && !agent.ending) return;
  std::vector<pid_t> left = live_descendants({});
  if (!left.empty()) {
    for (pid_t pid : left)
      if (agent.grace_over)
        kill(pid, SIGKILL);
      else if (agent.swept.insert(pid).second)
        kill(pid, SIGTERM);
    if (!agent.ending) {
      agent.ending = true;
      evtimer_add(agent.grace_event, &kGrace);
    }
    arm_sweep();
    return;
  }
  // Nothing runs that could still write.
  if (agent.open_outputs > 0 && agent.linked) return;
  if (agent.started && agent.linked && !agent.launch_reported) return;
  send_frame(kFrameDone, 0, 0);
  event_base_loopbreak(agent.base);
}

void on_sweep(evutil_socket_t, short, void *) {
  reap();
  if (agent.grace_over)
    for (pid_t pid : live_descendants({}))
      kill(pid, SIGKILL);
  finish_if_done();
  if (agent.ending || agent.live == 0) arm_sweep();
}

void on_grace_over(evutil_socket_t, short, void *) {
  agent.grace_over = true;
  on_sweep(-1, 0, nullptr);
}

// Reads once from a copy's output; true when there may be more now.
bool drain_output(int index, int stream) {
  agent_copy &copy = agent.copies[static_cast<size_t>(index)];
  int fd = copy.out_fd[stream];
  char buffer[kReadChunk];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && errno == EAGAIN) return false;
  if (n > 0) {
    send_frame(kFrameOutput, agent.job.first + index, 0,
               std::string_view(buffer, static_cast<size_t>(n)), static_cast<uint8_t>(stream + 1));
    return true;
  }
  event_free(copy.out_event[stream]);
  copy.out_event[stream] = nullptr;
  close(fd);
  copy.out_fd[stream] = -1;
  --agent.open_outputs;
  send_frame(kFrameOutputEnd, agent.job.first + index, 0, {}, static_cast<uint8_t>(stream + 1));
  return false;
}

void on_output(evutil_socket_t, short, void *arg) {
  int slot = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  agent_copy &copy = agent.copies[static_cast<size_t>(slot / 2)];
  drain_output(slot / 2, slot % 2);
  if (copy.out_fd[slot % 2] < 0) finish_if_done();
}

void close_input() {
  if (agent.input_event != nullptr) event_free(agent.input_event);
  if (agent.input_fd >= 0) close(agent.input_fd);
  agent.input_event = nullptr;
  agent.input_fd = -1;
}

void on_input_writable(evutil_socket_t fd, short, void *) {
  size_t taken = 0;
  while (!agent.input.empty()) {
    ssize_t n = write(fd, agent.input.data(), agent.input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // A copy that closed its input takes no more: the rest is dropped.
    taken += n > 0 ? static_cast<size_t>(n) : agent.input.size();
    agent.input.erase(0, n > 0 ? static_cast<size_t>(n) : agent.input.size());
  }
  if (taken > 0) send_frame(kFrameInputTaken, 0, static_cast<int32_t>(taken));
  if (agent.input.empty()) {
    if (agent.input_event != nullptr) event_del(agent.input_event);
    if (agent.input_end) close_input();
  } else if (agent.input_event != nullptr) {
    event_add(agent.input_event, nullptr);
  }
}

void report_launch(int32_t status, const std::string &reason) {
  if (agent.launch_reported) return;
  agent.launch_reported = true;
  send_frame(kFrameLaunched, 0, status, reason);
}

void on_start_reports(evutil_socket_t fd, short, void *) {
  start_failure failure;
  ssize_t n;
  while ((n = read(fd, &failure, sizeof failure)) > 0 || (n < 0 && errno == EINTR)) {
    if (n != static_cast<ssize_t>(sizeof failure)) continue;
    report_launch(exec_failure_status(failure.error),
                  "cannot execute '" + agent.job.argv[0] + "': " + strerror(failure.error));
    begin_end(SIGTERM);
  }
  if (n != 0) return;
  event_free(agent.start_event);
  agent.start_event = nullptr;
  close(fd);
  agent.start_fd = -1;
  report_launch(0, "");
  finish_if_done();
}

std::vector<std::string> copy_environment() {
  std::vector<std::string> env;
  for (char **var = environ; var != nullptr && *var != nullptr; ++var) {
    std::string_view text = *var;
    std::string_view name = text.substr(0, text.find('='));
    if (name == "KEST_INDEX" || name == "KEST_COUNT") continue;
    bool replaced = false;
    for (const std::string &set : agent.job.env)
      replaced = replaced || std::string_view(set).substr(0, set.find('=')) == name;
    if (!replaced) env.emplace_back(text);
  }
  env.insert(env.end(), agent.job.env.begin(), agent.job.env.end());
  env.push_back("KEST_COUNT=" + std::to_string(agent.job.total));
  env.emplace_back(); // KEST_INDEX, per copy
  return env;
}

bool open_pipe(int fds[2], const char *what, std::string *reason) {
  if (pipe2(fds, O_CLOEXEC) == 0) return true;
  *reason = std::string("cannot make a pipe for ") + what + ": " + strerror(errno);
  return false;
}

// Starts every copy; each gets its own pipes for standard output and error,
// and copy 0 one for its input.
void start_copies() {
  agent.started = true;
  std::vector<std::string> env = copy_environment();
  std::vector<char *> envp;
  for (std::string &var : env)
    envp.push_back(var.data());
  envp.push_back(nullptr);
  std::vector<char *> argv;
  for (std::string &arg : agent.job.argv)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  sigset_t ignored;
  sigemptyset(&ignored);
  for (int sig = 1; sig <= 64; ++sig)
    if (agent.job.ignored_signals & (uint64_t{1} << (sig - 1))) sigaddset(&ignored, sig);
  for (int sig = 1; sig <= 64; ++sig) {
    bool handled = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGCHLD ||
                   sig == SIGPIPE || sig == SIGKILL || sig == SIGSTOP;
    if (!handled && sigismember(&ignored, sig) == 1) signal(sig, SIG_IGN);
  }
  spawn_plan plan;
  int start_pipe[2] = {-1, -1};
  std::string reason;
  bool ready = open_pipe(start_pipe, "start reports", &reason);
  if (ready) {
    agent.start_fd = start_pipe[0];
    plan.report_fd = start_pipe[1];
    fcntl(agent.start_fd, F_SETFL, O_NONBLOCK);
    agent.start_event =
        event_new(agent.base, agent.start_fd, EV_READ | EV_PERSIST, on_start_reports, nullptr);
    ready = agent.start_event != nullptr && event_add(agent.start_event, nullptr) == 0;
    if (ready && !prepare_spawn(plan, argv.data(), ignored, agent.fd_limit)) {
      reason = std::string("cannot start copies: ") + strerror(errno);
      ready = false;
    }
  }
  agent.copies.resize(static_cast<size_t>(agent.job.count));
  for (int i = 0; ready && i < agent.job.count; ++i) {
    agent_copy &copy = agent.copies[static_cast<size_t>(i)];
    int index = agent.job.first + i;
    int out[2], err[2], in[2] = {-1, -1};
    if (!open_pipe(out, "output", &reason)) break;
    if (!open_pipe(err, "output", &reason)) {
      close(out[0]), close(out[1]);
      break;
    }
    if (index == 0 && open_pipe(in, "input", &reason)) {
      agent.input_fd = in[1];
      fcntl(in[1], F_SETFL, O_NONBLOCK);
      agent.input_event = event_new(agent.base, in[1], EV_WRITE, on_input_writable, nullptr);
    }
    // The copy's standard output and error are this process's 1 and 2 at
    // the moment it is made.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[1]);
    close(err[1]);
    std::string index_var = "KEST_INDEX=" + std::to_string(index);
    envp[envp.size() - 2] = index_var.data();
    pid_t pid = spawn_copy(plan, envp.data(), in[0] >= 0 ? in[0] : agent.null_fd, index, nullptr);
    int error = errno;
    if (in[0] >= 0) close(in[0]);
    copy.out_fd[0] = out[0];
    copy.out_fd[1] = err[0];
    for (int s = 0; s < 2; ++s) {
      fcntl(copy.out_fd[s], F_SETFL, O_NONBLOCK);
      copy.out_event[s] = event_new(agent.base, copy.out_fd[s], EV_READ | EV_PERSIST, on_output,
                                    reinterpret_cast<void *>(static_cast<intptr_t>(i * 2 + s)));
      event_add(copy.out_event[s], nullptr);
      ++agent.open_outputs;
    }
    if (pid < 0) {
      reason = "cannot start copy " + std::to_string(index) + ": " + strerror(error);
      break;
    }
    copy.pid = pid;
    copy.running = true;
    agent.index_of.emplace(pid, i);
    ++agent.live;
  }
  dup2(agent.null_fd, STDOUT_FILENO);
  dup2(agent.null_fd, STDERR_FILENO);
  if (start_pipe[1] >= 0) close(start_pipe[1]);
  release_spawn(plan);
  if (!reason.empty()) {
    report_launch(1, reason);
    begin_end(SIGTERM);
  }
  if (!agent.input.empty() && agent.input_event != nullptr) event_add(agent.input_event, nullptr);
  reap();
  finish_if_done();
}

// Raises the descriptor limit for two pipes per copy; the copies get the old
// one back.
void raise_fd_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  agent.fd_limit = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void take_job(const frame &f) {
  if (agent.have_job || !decode_job(f.payload, &agent.job)) {
    send_frame(kFrameReady, 0, 1, "the launcher sent a job this agent cannot read");
    lose_link();
    return;
  }
  agent.have_job = true;
  if (chdir(agent.job.cwd.c_str()) != 0) {
    send_frame(kFrameReady, 0, 1,
               "cannot change to directory " + agent.job.cwd + ": " + strerror(errno));
    return;
  }
  send_frame(kFrameReady, 0, 0);
}

void take_frame(const frame &f) {
  switch (f.header.type) {
  case kFrameJob:
    take_job(f);
    break;
  case kFrameStart:
    if (agent.have_job && !agent.started && !agent.ending) start_copies();
    break;
  case kFrameInput:
    agent.input += f.payload;
    if (agent.input_fd < 0) {
      // No copy 0 here, or its input is closed: taken all the same.
      send_frame(kFrameInputTaken, 0, static_cast<int32_t>(agent.input.size()));
      agent.input.clear();
    } else if (agent.input_event != nullptr) {
      event_add(agent.input_event, nullptr);
    }
    break;
  case kFrameInputEnd:
    agent.input_end = true;
    if (agent.input.empty()) close_input();
    break;
  case kFrameSignal:
    if (f.header.value > 0 && f.header.value < 65) begin_end(f.header.value);
    break;
  case kFramePass:
    if (f.header.value > 0 && f.header.value < 65)
      for (const agent_copy &copy : agent.copies)
        if (copy.running) signal_copy(copy, f.header.value);
    break;
  default:
    break;
  }
}

void on_link(evutil_socket_t fd, short, void *) {
  char buffer[kReadChunk];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    lose_link();
    finish_if_done();
    return;
  }
  agent.received.append(buffer, static_cast<size_t>(n));
  std::vector<frame> frames;
  if (!take_frames(agent.received, &frames)) {
    lose_link();
    finish_if_done();
    return;
  }
  for (const frame &f : frames)
    take_frame(f);
}

void on_signal(evutil_socket_t sig, short, void *) {
  if (sig == SIGCHLD) {
    reap();
    finish_if_done();
  } else if (sig != SIGPIPE) {
    begin_end(static_cast<int>(sig));
    finish_if_done();
  }
}

} // namespace

int main() {
  // The stream moves off 0 and 1, which the copies' pipes take in turn.
  agent.link_in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  agent.link_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  agent.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (agent.link_in < 0 || agent.link_out < 0 || agent.null_fd < 0) {
    perror("kest-agent: cannot set up its stream");
    return 1;
  }
  dup2(agent.null_fd, STDIN_FILENO);
  dup2(agent.null_fd, STDOUT_FILENO);
  fcntl(agent.link_in, F_SETFL, O_NONBLOCK);
  // Whatever the copies leave behind comes to the agent, which ends it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  raise_fd_limit();
  agent.base = event_base_new();
  if (agent.base == nullptr) {
    fprintf(stderr, "kest-agent: cannot set up the event base\n");
    return 1;
  }
  // SIGPIPE has a handler rather than SIG_IGN, so that the copies get the
  // default action back.
  std::vector<event *> signal_events;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) {
    event *e = evsignal_new(agent.base, sig, on_signal, nullptr);
    if (e == nullptr || event_add(e, nullptr) != 0) {
      fprintf(stderr, "kest-agent: cannot watch for signals\n");
      return 1;
    }
    signal_events.push_back(e);
  }
  agent.grace_event = evtimer_new(agent.base, on_grace_over, nullptr);
  agent.sweep_event = evtimer_new(agent.base, on_sweep, nullptr);
  agent.link_event = event_new(agent.base, agent.link_in, EV_READ | EV_PERSIST, on_link, nullptr);
  if (agent.grace_event == nullptr || agent.sweep_event == nullptr || agent.link_event == nullptr ||
      event_add(agent.link_event, nullptr) != 0) {
    fprintf(stderr, "kest-agent: cannot watch its stream\n");
    return 1;
  }
  dup2(agent.null_fd, STDERR_FILENO);
  event_base_dispatch(agent.base);
  return agent.status;
}
