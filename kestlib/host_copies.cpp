/*
 * Runs a job's copies on remote hosts: for each host with copies it forks ssh, or srun under
 * Slurm, to start the agent, then speaks frames to it over a socket on its standard input and a
 * pipe from its standard output. Libevent callbacks drive everything and reach the state through
 * the file-wide run. Each agent gets a Job frame; once every agent answers Ready, all get Start
 * and this process's standard input flows to copy 0, limited by InputTaken frames. The first
 * failure or an ending signal sends Signal frames to every host and arms a cut-off timer.
 */
#include "host_copies.h"

#include <dlfcn.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "agent_stream.h"
#include "kest.h"
#include "run_signals.h"
#include "run_state.h"

namespace {

// Added to kCutOff in end_run: 2 plus 8 gives 10 seconds between the Signal frames and cutting off
// the hosts that have not sent Done.
constexpr timeval kGrace = {2, 0};
// Past the hosts' own grace period, an agent that has not finished is cut
// off: its ssh or srun is killed, and the agent, losing its launcher, ends
// its copies itself.
constexpr timeval kCutOff = {8, 0};
// 20 ms between checks, in on_poll, of agent streams whose starter has already exited.
constexpr timeval kPoll = {0, 20'000};
constexpr size_t kReadChunk = 64 * 1024;
// A line longer than this goes out in pieces.
constexpr size_t kMaxHeldLine = 64 * 1024;
// Only the last 4096 bytes that ssh or srun wrote are kept, enough for the last line that
// starter_text reports.
constexpr size_t kMaxStarterText = 4096;

// One per host that has copies, in the order of setup.hosts; its slot in run->links is the arg
// that each of its callbacks receives.
struct host_link {
  std::string name;
  int first = 0, copies = 0;
  pid_t pid = -1;
  int pidfd = -1;
  event *exit_event = nullptr;
  bool exited = false;
  int wait_status = 0;
  int to_fd = -1; // the agent's standard input (a socket: no SIGPIPE)
  // Frames queued by send_to and drained by on_to_agent.
  std::string to_send;
  event *to_event = nullptr;
  int from_fd = -1; // the agent's standard output
  // Bytes read from the agent that do not yet make up a whole frame.
  std::string received;
  event *from_event = nullptr;
  int err_fd = -1; // what ssh or srun says
  std::string said;
  event *err_event = nullptr;
  // ready, launched and done mirror the agent's Ready, Launched and Done frames; failed lets
  // host_failed act only once per host.
  bool ready = false, launched = false, done = false, failed = false;
};

// The one run that may exist at a time. ready and launched count hosts that answered with status
// 0, started marks that Start was sent, ending that Signal frames went out, and cut_off that the
// timer fired.
struct host_run {
  std::vector<std::string> argv;
  int count = 0;
  copy_reports reports = {};
  std::vector<host_link> links;
  std::vector<std::array<std::string, 2>> held; // per copy: the unfinished line of each stream
  int ready = 0, launched = 0;
  bool started = false;
  bool launch_reported = false, completion_reported = false;
  bool ending = false, cut_off = false;
  // The run's status: the first failure's, or 128 plus an ending signal; once ending is set it no
  // longer changes.
  int32_t first_failure = 0;
  event *grace_event = nullptr;
  event *poll_event = nullptr;
  // copy 0's input, read from this process's standard input
  int input_link = -1;
  event *input_event = nullptr;
  bool input_pumped = false; // a file: read on a timer rather than on readiness
  bool input_over = false;
  int input_fd = -1; // this process's standard input, or its own opening of it
  bool input_is_socket = false;
  // Bytes sent in Input frames that the agent has not yet reported taken; reading pauses once this
  // reaches kInputWindow.
  size_t input_in_flight = 0;
};

// Event callbacks reach the run through here.
host_run *run = nullptr;

// Writes everything even to a non-blocking descriptor: on EAGAIN it waits in poll for room. Any
// other error, or a zero write, drops the rest.
void write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void say(const std::string &line) {
  std::string text = "kestlaunch: " + line + "\n";
  write_all(STDERR_FILENO, text.data(), text.size());
}

// The last line ssh or srun wrote, or its status.
std::string starter_text(const host_link &link) {
  // The last non-empty line: trailing line ends go first, then everything up to the last remaining
  // newline, so "a\nb\n" gives "b".
  std::string text = link.said;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  size_t cut = text.find_last_of('\n');
  if (cut != std::string::npos) text.erase(0, cut + 1);
  if (!text.empty()) return text;
  const char *starter = run_host_setup().from_slurm ? "srun" : "ssh";
  if (link.exited && WIFSIGNALED(link.wait_status))
    return std::string(starter) + " was killed by signal " +
           std::to_string(WTERMSIG(link.wait_status));
  if (link.exited)
    return std::string(starter) + " exited with status " +
           std::to_string(WEXITSTATUS(link.wait_status));
  return std::string(starter) + " closed the connection";
}

// Launch is reported once: at the first failure, at the last host's Launched, or at completion,
// whichever comes first.
void report_launch(int32_t status) {
  if (run->launch_reported) return;
  run->launch_reported = true;
  run->reports.launched(status);
}

// Writes out a copy's partial line; stream 0 goes to standard output, 1 to standard error.
void flush_held(int index, int stream) {
  std::string &held = run->held[static_cast<size_t>(index)][static_cast<size_t>(stream)];
  write_all(stream == 0 ? STDOUT_FILENO : STDERR_FILENO, held.data(), held.size());
  held.clear();
}

// Completion needs every starter reaped and every agent stream closed. Partial lines are flushed
// first, and a launch that was never reported is reported with the run's status.
void complete_if_done() {
  if (run->completion_reported) return;
  for (const host_link &link : run->links)
    if (!link.exited || link.from_fd >= 0) return;
  for (int i = 0; i < run->count; ++i)
    for (int s = 0; s < 2; ++s)
      flush_held(i, s);
  report_launch(run->first_failure);
  run->completion_reported = true;
  run->reports.completed(run->first_failure);
}

// Frames to an agent always carry index 0. The write event is armed so that on_to_agent drains the
// queue; once to_fd is closed by cut_off, frames are dropped.
void send_to(host_link &link, uint8_t type, int32_t value, std::string_view payload = {}) {
  if (link.to_fd < 0) return;
  append_frame(link.to_send, type, 0, value, payload);
  event_add(link.to_event, nullptr);
}

void on_grace_over(evutil_socket_t, short, void *);

// Tells every host to end the run with `sig`; hosts that have not finished
// when the grace period (and a margin) is over are cut off.
void end_run(int sig) {
  if (run->ending) return;
  run->ending = true;
  for (host_link &link : run->links)
    send_to(link, kFrameSignal, sig);
  // A single timer covers the grace period and the margin, 10 seconds; the ending flag keeps it
  // from being armed twice.
  timeval wait = {kGrace.tv_sec + kCutOff.tv_sec, 0};
  evtimer_add(run->grace_event, &wait);
}

// A later failure keeps the first status but still reports launch and ends the run, both of which
// do nothing when already done.
void fail(int32_t status) {
  if (run->first_failure == 0 && !run->ending) run->first_failure = status;
  report_launch(status);
  end_run(SIGTERM);
}

// A host that could not be started, or was lost, ends the run; only the
// first such host is named, the others' troubles follow from it.
void host_failed(host_link &link, const std::string &reason) {
  if (link.failed) return;
  link.failed = true;
  if (run->first_failure == 0) say("host " + link.name + ": " + reason);
  fail(1);
}

// Stops watching fd and closes it.
void close_watched(event *&watch, int &fd) {
  event_free(watch);
  close(fd);
  watch = nullptr;
  fd = -1;
}

// Kills the starter and closes the agent's input socket; the output pipe stays open so that what
// is left can still be read.
void cut_off(host_link &link) {
  if (link.pid > 0 && !link.exited) kill(link.pid, SIGKILL);
  if (link.to_fd >= 0) close_watched(link.to_event, link.to_fd);
}

void on_grace_over(evutil_socket_t, short, void *) {
  // From now on a lost agent stream no longer counts as a host failure.
  run->cut_off = true;
  for (host_link &link : run->links)
    if (!link.done) cut_off(link);
}

// Bytes wait until a newline: everything up to the last newline goes out in one write and the rest
// is kept; with no newline the buffer goes out whole once it reaches 64 KiB. Holding "ab" and
// receiving "c\nd" writes "abc\n" and keeps "d".
void write_lines(int index, int stream, std::string_view bytes) {
  // Index and stream come from the agent; values out of range are dropped.
  if (index < 0 || index >= run->count || stream < 0 || stream > 1) return;
  std::string &held = run->held[static_cast<size_t>(index)][static_cast<size_t>(stream)];
  held.append(bytes);
  size_t end = held.find_last_of('\n');
  if (end == std::string::npos && held.size() < kMaxHeldLine) return;
  size_t upto = end == std::string::npos ? held.size() : end + 1;
  write_all(stream == 0 ? STDOUT_FILENO : STDERR_FILENO, held.data(), upto);
  held.erase(0, upto);
}

void start_input();
bool input_watchable();

void take_frame(host_link &link, const frame &f) {
  const frame_header &h = f.header;
  switch (h.type) {
  case kFrameReady:
    // A repeated Ready frame is ignored.
    if (link.ready) break;
    if (h.value != 0) {
      host_failed(link, f.payload);
      break;
    }
    link.ready = true;
    // Start goes out only once every host is ready and the run is not already ending; input for
    // copy 0 begins at the same moment.
    if (++run->ready == static_cast<int>(run->links.size()) && !run->ending) {
      run->started = true;
      for (host_link &l : run->links)
        send_to(l, kFrameStart, 0);
      start_input();
    }
    break;
  case kFrameLaunched:
    if (link.launched) break;
    link.launched = true;
    if (h.value != 0) {
      if (run->first_failure == 0) say("host " + link.name + ": " + f.payload);
      fail(h.value);
    } else if (++run->launched == static_cast<int>(run->links.size())) {
      report_launch(0);
    }
    break;
  case kFrameOutput:
    // Wire streams are 1 and 2 while held slots are 0 and 1, so stream 0 or anything above 2 falls
    // out of range and is dropped.
    write_lines(h.index, h.stream - 1, f.payload);
    break;
  case kFrameOutputEnd:
    if (h.index >= 0 && h.index < run->count && (h.stream == 1 || h.stream == 2))
      flush_held(h.index, h.stream - 1);
    break;
  case kFrameExit:
    // A nonzero status, or any signal (stream set), fails the run unless it already has a failure
    // or is ending; a signal gives 128 plus its number, so SIGKILL, 9, gives 137.
    if ((h.value != 0 || h.stream != 0) && run->first_failure == 0 && !run->ending) {
      std::string copy = "copy " + std::to_string(h.index) + " on " + link.name;
      if (h.stream != 0) {
        const char *name = sigabbrev_np(h.value);
        say(copy + " ended by signal SIG" + (name != nullptr ? name : "?") + "; ending the run");
      } else {
        say(copy + " exited with status " + std::to_string(h.value) + "; ending the run");
      }
      fail(h.stream != 0 ? 128 + h.value : h.value);
    }
    break;
  case kFrameInputTaken:
    // Clamped, so a count larger than what is in flight leaves 0 instead of wrapping around.
    run->input_in_flight -= std::min(run->input_in_flight, static_cast<size_t>(h.value));
    start_input();
    break;
  case kFrameDone:
    link.done = true;
    break;
  default:
    break;
  }
}

void close_from(host_link &link) {
  if (link.from_fd >= 0) close_watched(link.from_event, link.from_fd);
}

// One read per readiness, with every whole frame handled in order. End of stream, a read error or
// a corrupt frame closes the pipe and then decides whether the host failed.
void on_from_agent(evutil_socket_t fd, short, void *arg) {
  host_link &link = run->links[static_cast<size_t>(reinterpret_cast<intptr_t>(arg))];
  char buffer[kReadChunk];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  bool corrupt = false;
  if (n > 0) {
    link.received.append(buffer, static_cast<size_t>(n));
    std::vector<frame> frames;
    corrupt = !take_frames(link.received, &frames);
    for (const frame &f : frames)
      take_frame(link, f);
    // Frames before a corrupt one have already been handled by now.
    if (!corrupt) return;
  }
  close_from(link);
  // An agent that finished without starting its copies, after it was told
  // to, lost the launcher's stream on the way.
  if (link.done && run->started && !link.launched && !run->ending)
    host_failed(link, "the agent ended before it started its copies: " + starter_text(link));
  // An agent that sent no Done has failed, unless the run was cut off after it was ready; for a
  // host that never became ready, what its starter said is reported instead.
  if (!link.done) {
    if (corrupt)
      host_failed(link, "the agent's stream is corrupt");
    else if (!link.ready)
      host_failed(link, starter_text(link));
    else if (!run->cut_off)
      host_failed(link, "lost the connection: " + starter_text(link));
  }
  complete_if_done();
}

// Collects the starter's standard error, keeping only its tail; end of file or an error closes the
// pipe.
void on_starter_says(evutil_socket_t fd, short, void *arg) {
  host_link &link = run->links[static_cast<size_t>(reinterpret_cast<intptr_t>(arg))];
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) {
    link.said.append(buffer, static_cast<size_t>(n));
    if (link.said.size() > kMaxStarterText) link.said.erase(0, link.said.size() - kMaxStarterText);
    return;
  }
  close_watched(link.err_event, link.err_fd);
}

// Sends as much of the queue as the socket takes; on EAGAIN the one-shot write event is armed
// again. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void on_to_agent(evutil_socket_t fd, short, void *arg) {
  host_link &link = run->links[static_cast<size_t>(reinterpret_cast<intptr_t>(arg))];
  while (!link.to_send.empty()) {
    ssize_t n = send(fd, link.to_send.data(), link.to_send.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      event_add(link.to_event, nullptr);
      return;
    }
    if (n < 0) { // the agent is gone; its stream tells the rest
      link.to_send.clear();
      return;
    }
    link.to_send.erase(0, static_cast<size_t>(n));
  }
}

// Runs when the pidfd becomes readable; the WNOHANG reap stores wait_status for starter_text.
void on_starter_exit(evutil_socket_t, short, void *arg) {
  host_link &link = run->links[static_cast<size_t>(reinterpret_cast<intptr_t>(arg))];
  pid_t pid;
  do
    pid = waitpid(link.pid, &link.wait_status, WNOHANG);
  while (pid < 0 && errno == EINTR);
  // When the pid was not reaped here, nothing changes.
  if (pid != link.pid) return;
  link.exited = true;
  close_watched(link.exit_event, link.pidfd);
  // What ssh said may still be in its pipe.
  if (link.err_fd >= 0)
    while (link.err_fd >= 0)
      on_starter_says(link.err_fd, EV_READ, arg);
  if (!link.ready) host_failed(link, starter_text(link));
  // The agent's stream may still hold the end of what the copies wrote.
  if (link.from_fd >= 0) evtimer_add(run->poll_event, &kPoll);
  complete_if_done();
}

// Reads what is left of the streams of agents whose ssh or srun has exited:
// anything still holding such a stream open (an agent cut off) must not
// keep the run from completing.
void on_poll(evutil_socket_t, short, void *) {
  bool waiting = false;
  for (size_t i = 0; i < run->links.size(); ++i) {
    host_link &link = run->links[i];
    if (!link.exited || link.from_fd < 0) continue;
    pollfd p = {link.from_fd, POLLIN, 0};
    // A stream with data is read and keeps the timer running; an empty one is closed once the
    // agent sent Done or the run was cut off, and otherwise it is checked again.
    if (poll(&p, 1, 0) > 0) {
      on_from_agent(link.from_fd, EV_READ, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
      waiting = true;
    } else if (link.done || run->cut_off) {
      close_from(link);
    } else {
      waiting = true;
    }
  }
  if (waiting) evtimer_add(run->poll_event, &kPoll);
  complete_if_done();
}

// copy 0's input: this process's standard input, sent on while less than
// a window of it is on its way.
void on_input(evutil_socket_t, short, void *) {
  if (run->input_over || run->input_link < 0) return;
  host_link &link = run->links[static_cast<size_t>(run->input_link)];
  // Watching stops when the window is full, and an InputTaken frame restarts it through
  // start_input; a closed socket to the host ends the input for good.
  if (run->input_in_flight >= kInputWindow || link.to_fd < 0) {
    event_del(run->input_event);
    if (link.to_fd < 0) run->input_over = true;
    return;
  }
  char buffer[kReadChunk];
  ssize_t n = run->input_is_socket ? recv(run->input_fd, buffer, sizeof buffer, MSG_DONTWAIT)
                                   : read(run->input_fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n > 0) {
    run->input_in_flight += static_cast<size_t>(n);
    send_to(link, kFrameInput, 0, std::string_view(buffer, static_cast<size_t>(n)));
    // A regular file never signals readiness, so the next chunk is queued by activating the event
    // by hand, one chunk per pass of the loop.
    if (run->input_pumped) event_active(run->input_event, EV_READ, 0);
    return;
  }
  // End of input, or a read error: copy 0 is sent InputEnd.
  run->input_over = true;
  event_del(run->input_event);
  send_to(link, kFrameInputEnd, 0);
}

// Nothing happens before Start, after the input has ended, or while the window is full.
void start_input() {
  if (!run->started || run->input_over || run->input_event == nullptr ||
      run->input_in_flight >= kInputWindow)
    return;
  if (run->input_pumped)
    event_active(run->input_event, EV_READ, 0);
  else
    event_add(run->input_event, nullptr);
}

// Files and devices other than terminals cannot be watched for readiness:
// they are read on until their end. Pipes and terminals are opened anew, so
// that reads never block (another reader may take what was ready) without
// making the shared descriptor non-blocking for everyone else.
bool input_watchable() {
  struct stat st;
  // Sockets and pumped files are read from the shared descriptor 0 itself.
  run->input_fd = STDIN_FILENO;
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  // Sockets are read with recv and MSG_DONTWAIT, which does not block and leaves the descriptor's
  // flags alone.
  if (S_ISSOCK(st.st_mode)) {
    run->input_is_socket = true;
    return true;
  }
  if (!S_ISFIFO(st.st_mode) && !isatty(STDIN_FILENO)) return false;
  int fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // When the reopening fails, the input falls back to being pumped from descriptor 0.
  if (fd < 0) return false;
  run->input_fd = fd;
  return true;
}

// The agent installed beside this library.
std::string agent_path() {
  // dladdr on one of this library's functions gives the path of the shared object holding it; the
  // agent is kest/kest-agent in that object's directory, with links resolved. Empty text when
  // either step fails.
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&start_host_copies), &info) == 0 || info.dli_fname == nullptr)
    return "";
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return "";
  std::string path = resolved;
  return path.substr(0, path.find_last_of('/')) + "/kest/kest-agent";
}

// Wraps the text in single quotes, and each quote inside becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string shell_quoted(const std::string &text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> starter_argv(const host_setup &setup, const run_host &host,
                                      const std::string &agent) {
  std::vector<std::string> argv;
  if (setup.from_slurm) {
    // The stream is binary frames, not lines: without --unbuffered the step
    // holds the agent's output back until a newline, and a Ready frame may
    // never reach the launcher.
    argv = {"srun",
            "--unbuffered",
            "--nodes=1",
            "--ntasks=1",
            "--nodelist=" + host.name,
            "--cpus-per-task=" + std::to_string(host.copies),
            "--overlap",
            "--quiet",
            agent};
    return argv;
  }
  // setup.rsh is split into words on spaces and tabs, with no quoting; the first word is the
  // program.
  std::string_view rsh = setup.rsh;
  size_t at = 0;
  while ((at = rsh.find_first_not_of(" \t", at)) != std::string_view::npos) {
    size_t end = rsh.find_first_of(" \t", at);
    argv.emplace_back(rsh.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
  std::string_view program = argv[0];
  // BatchMode keeps ssh from prompting for a password, which would stall the run.
  if (program.substr(program.find_last_of('/') + 1) == "ssh")
    argv.insert(argv.end(), {"-o", "BatchMode=yes"});
  argv.push_back(host.name);
  // The remote shell runs the quoted agent path with exec, so the agent takes the place of that
  // shell.
  argv.push_back("exec " + shell_quoted(agent));
  return argv;
}

// Starts ssh or srun for one host, in a process group of its own so that a
// terminal's Ctrl-C reaches the run through the launcher only.
bool start_link(host_link &link, const std::vector<std::string> &argv, size_t slot) {
  // to is a socket pair so that send can use MSG_NOSIGNAL; from and err are pipes. All are
  // close-on-exec, and the dup2 copies on 0, 1 and 2 in the child do not carry that flag.
  int to[2], from[2], err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to) != 0) return false;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]), close(to[1]);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(to[0]), close(to[1]), close(from[0]), close(from[1]);
    return false;
  }
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  sigset_t all, old;
  sigfillset(&all);
  // Every signal stays blocked across fork, so none of the launcher's handlers runs in the child
  // before the child resets them.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    // The group is set both here and in the parent, so it exists whichever process runs first.
    setpgid(0, 0);
    // Set back to default before the mask is cleared, so neither a launcher handler nor an ignored
    // disposition carries into ssh or srun.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE})
      signal(sig, SIG_DFL);
    dup2(to[1], STDIN_FILENO);
    dup2(from[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    // This goes to the err pipe, so starter_text can report it; 127 is what a shell gives for a
    // command it cannot find.
    dprintf(STDERR_FILENO, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The child's ends are closed here, so the read ends reach end of file once the starter and
  // whatever it started have closed theirs.
  close(to[1]);
  close(from[1]);
  close(err[1]);
  link.to_fd = to[0];
  link.from_fd = from[0];
  link.err_fd = err[0];
  // On fork failure the parent's ends stay in link and are closed by release_host_copies.
  if (pid < 0) {
    errno = error;
    return false;
  }
  link.pid = pid;
  setpgid(pid, pid);
  // The pidfd becomes readable when the starter exits, which wakes exit_event.
  link.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Only the read ends are made non-blocking; writes to to_fd rely on MSG_DONTWAIT instead.
  fcntl(link.from_fd, F_SETFL, O_NONBLOCK);
  fcntl(link.err_fd, F_SETFL, O_NONBLOCK);
  void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(slot));
  link.to_event = event_new(kest_event_base, link.to_fd, EV_WRITE, on_to_agent, arg);
  link.from_event =
      event_new(kest_event_base, link.from_fd, EV_READ | EV_PERSIST, on_from_agent, arg);
  link.err_event =
      event_new(kest_event_base, link.err_fd, EV_READ | EV_PERSIST, on_starter_says, arg);
  if (link.pidfd >= 0)
    link.exit_event = event_new(kest_event_base, link.pidfd, EV_READ, on_starter_exit, arg);
  // Any missing piece counts as failure; whatever was already made is freed by
  // release_host_copies.
  return link.pidfd >= 0 && link.to_event != nullptr && link.from_event != nullptr &&
         link.err_event != nullptr && link.exit_event != nullptr &&
         event_add(link.from_event, nullptr) == 0 && event_add(link.err_event, nullptr) == 0 &&
         event_add(link.exit_event, nullptr) == 0;
}

// The signals the launcher was started with ignored: copies keep ignoring
// them wherever they run.
uint64_t ignored_signals() {
  // Bit sig-1 is set for each signal from 1 to 64 that was ignored at start or is ignored now; an
  // ignored SIGPIPE, 13, sets bit 12.
  uint64_t mask = 0;
  const sigset_t &at_start = signals_ignored_at_start();
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction action;
    bool ignored = sigismember(&at_start, sig) == 1 ||
                   (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN);
    if (ignored) mask |= uint64_t{1} << (sig - 1);
  }
  return mask;
}

// cwd falls back to / when getcwd fails. An export holding = is sent as it stands; a bare name
// takes this process's value and is left out when that is unset.
agent_job job_for(const host_setup &setup, const run_host &host) {
  agent_job job;
  char cwd[PATH_MAX];
  job.cwd = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  job.total = run->count;
  job.first = host.first;
  job.count = host.copies;
  job.ignored_signals = ignored_signals();
  job.argv = run->argv;
  for (const std::string &name : setup.exports) {
    if (name.find('=') != std::string::npos) {
      job.env.push_back(name);
    } else if (const char *value = getenv(name.c_str())) {
      job.env.push_back(name + "=" + value);
    }
  }
  return job;
}

// Blocking reap of every starter not yet reaped, killed first when kill_first is set.
void wait_starters(bool kill_first) {
  for (host_link &link : run->links) {
    if (link.exited || link.pid <= 0) continue;
    if (kill_first) kill(link.pid, SIGKILL);
    if (waitpid(link.pid, &link.wait_status, 0) == link.pid) link.exited = true;
  }
}

} // namespace

int32_t start_host_copies(char **argv, int count, const host_setup &setup, copy_reports reports) {
  // Only one run may exist at a time.
  if (run != nullptr) return KEST_ERR_BUSY;
  if (kest_event_base == nullptr || argv == nullptr || argv[0] == nullptr || count < 1)
    return KEST_ERR_BAD_PARAM;
  std::string agent = agent_path();
  if (agent.empty()) {
    say("cannot find the library's own agent");
    return KEST_ERROR;
  }
  run = new host_run;
  for (char **arg = argv; *arg != nullptr; ++arg)
    run->argv.emplace_back(*arg);
  run->count = count;
  run->reports = reports;
  run->held.resize(static_cast<size_t>(count));
  run->grace_event = evtimer_new(kest_event_base, on_grace_over, nullptr);
  run->poll_event = evtimer_new(kest_event_base, on_poll, nullptr);
  // Must come before the input event is made, since it decides between watching a descriptor and
  // pumping an event that has none.
  run->input_pumped = !input_watchable();
  run->input_event = run->input_pumped ? event_new(kest_event_base, -1, 0, on_input, nullptr)
                                       : event_new(kest_event_base, run->input_fd,
                                                   EV_READ | EV_PERSIST, on_input, nullptr);
  std::vector<const run_host *> used;
  // Hosts without copies get no link, so link slots need not match host indexes.
  for (const run_host &host : setup.hosts)
    if (host.copies > 0) used.push_back(&host);
  run->links.resize(used.size());
  bool sound = run->grace_event != nullptr && run->poll_event != nullptr;
  for (size_t i = 0; i < used.size() && sound; ++i) {
    host_link &link = run->links[i];
    link.name = used[i]->name;
    link.first = used[i]->first;
    link.copies = used[i]->copies;
    // The host whose first copy is 0 is fed this process's standard input.
    if (link.first == 0) run->input_link = static_cast<int>(i);
    sound = start_link(link, starter_argv(setup, *used[i], agent), i);
    if (!sound) say("host " + link.name + ": cannot start: " + strerror(errno));
    send_to(link, kFrameJob, 0, encode_job(job_for(setup, *used[i])));
  }
  // After any failure, every link is cut off and the run is released before the error returns.
  if (!sound) {
    for (host_link &link : run->links)
      cut_off(link);
    release_host_copies();
    return KEST_ERROR;
  }
  return KEST_SUCCESS;
}

void terminate_host_copies() {
  if (run == nullptr) return;
  end_run(SIGTERM);
}

bool host_copies_running() {
  return run != nullptr && !run->completion_reported;
}

void host_copies_signalled(int sig) {
  if (run == nullptr) return;
  // answer_to decides: pass the signal on (a stop goes out as SIGSTOP), end the run, or do
  // nothing.
  switch (answer_to(sig)) {
  case SIGNAL_PASS_ON:
  case SIGNAL_STOP:
    if (!run->completion_reported)
      for (host_link &link : run->links)
        send_to(link, kFramePass, answer_to(sig) == SIGNAL_STOP ? SIGSTOP : sig);
    if (answer_to(sig) == SIGNAL_STOP) {
      // The frames go out before this process stops.
      for (size_t i = 0; i < run->links.size(); ++i)
        if (run->links[i].to_fd >= 0)
          on_to_agent(run->links[i].to_fd, EV_WRITE,
                      reinterpret_cast<void *>(static_cast<intptr_t>(i)));
      // The launcher stops only after the hosts have been told, so they stop along with it.
      kill(getpid(), SIGSTOP);
    }
    return;
  case SIGNAL_END_RUN:
    // After completion, an ending signal can change the status only through late_status, and only
    // when the run had succeeded.
    if (run->completion_reported) {
      if (run->first_failure == 0 && run->reports.late_status != nullptr)
        run->reports.late_status(128 + sig);
      return;
    }
    if (run->ending) return; // only the first such signal counts
    if (run->first_failure == 0) run->first_failure = 128 + sig;
    end_run(sig);
    return;
  case SIGNAL_NONE:
    return;
  }
}

void stop_host_copies() {
  if (run == nullptr) return;
  if (!run->completion_reported) {
    end_run(SIGTERM);
    // Runs the event loop until completion, or until the loop fails or has nothing left to wait
    // for; starters are killed only when the run was cut off.
    while (!run->completion_reported && event_base_loop(kest_event_base, EVLOOP_ONCE) == 0) {
    }
  }
  wait_starters(run->cut_off);
}

void release_host_copies() {
  if (run == nullptr) return;
  stop_host_copies();
  // A second reap, this time with SIGKILL, for any starter still running when the loop stopped
  // short of completion.
  wait_starters(true);
  for (host_link &link : run->links) {
    for (event *e : {link.exit_event, link.to_event, link.from_event, link.err_event})
      if (e != nullptr) event_free(e);
    for (int fd : {link.pidfd, link.to_fd, link.from_fd, link.err_fd})
      if (fd >= 0) close(fd);
  }
  for (event *e : {run->grace_event, run->poll_event, run->input_event})
    if (e != nullptr) event_free(e);
  // Only a descriptor opened here is closed; descriptor 0 belongs to the process.
  if (run->input_fd > STDIN_FILENO) close(run->input_fd);
  delete run;
  run = nullptr;
}
