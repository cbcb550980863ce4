// Stops and endings: a traced process keeps its own stop state, and however
// iotap ends, every target is left running, untraced, stopped only if it
// stopped itself, and with no signal lost.
#include "harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile long *c; // counters and flags shared with the targets

std::string stat_of(int pid) {
  return "/proc/" + std::to_string(pid) + "/stat";
}
bool in_state(int pid, char state) {
  return eventually([&] { return state_of(stat_of(pid)) == state; });
}
bool moves(volatile long &n) {
  long at = n;
  return eventually([&] { return n > at + 2; });
}
bool holds(volatile long &n) {
  long at = n;
  usleep(150000);
  return n == at;
}
[[noreturn]] void count_forever(volatile long &n, const char *data) {
  for (;; usleep(1000)) {
    if (data) put(kOutFd, data);
    n = n + 1;
  }
}
int fork_target() {
  fflush(nullptr);
  c = static_cast<volatile long *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int pid = fork();
  if (pid == 0) dup2(open("/dev/null", O_WRONLY), kOutFd);
  return pid;
}
void end_target(int pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

} // namespace

// A background job that read its terminal, stopped by SIGTTIN before it is
// traced, stays stopped without it or the tracer spinning, and is still in
// its own stop once the tracer has ended.
void test_stops() {
  int report[2], input[2];
  if (pipe(report) != 0 || pipe2(input, O_CLOEXEC) != 0) abort();
  int script = fork();
  if (script == 0) {
    dup2(input[0], 0);
    dup2(open("/dev/null", O_WRONLY), 1);
    std::string cmd =
        "/proc/" + std::to_string(getppid()) + "/exe --tty-reader " + std::to_string(report[1]);
    execlp("script", "script", "-qc", cmd.c_str(), "/dev/null", nullptr);
    _exit(127);
  }
  close(report[1]);
  int reader = atoi(get(report[0], 32).c_str());
  CHECK(reader > 0 && in_state(reader, 'T'));
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int iotap = start_iotap({std::to_string(reader)}, out, err);
  CHECK(in_state(reader, 't')); // now in a stop the tracer holds
  long reader_cpu = cpu_ticks(reader), iotap_cpu = cpu_ticks(iotap);
  usleep(300000);
  CHECK(cpu_ticks(reader) - reader_cpu <= 2 && cpu_ticks(iotap) - iotap_cpu <= 2);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)) && contents(err).empty());
  CHECK(untraced(reader) && in_state(reader, 'T'));
  kill(reader, SIGKILL);
  close(input[1]);
  CHECK(WIFEXITED(wait_for(script, 20)));
  for (int fd : {report[0], input[0], out, err})
    close(fd);
}

namespace {

enum class Output { Memory, ClosedPipe, ClosedPipeIgnored, Full };

// iotap ended by sig (0: by its output failing); err: what it says, or null
// when it dies by a signal.
void run_ending(int sig, Output output, const char *err_text) {
  // c[0], c[1]: the target's two threads; c[2]: its child, which stops
  // itself while traced; c[3]: that child's pid; c[4]: it is about to stop.
  int target = fork_target();
  if (target == 0) {
    wait_traced();
    int child = fork();
    if (child == 0) {
      c[4] = 1;
      raise(SIGSTOP);
      count_forever(c[2], nullptr);
    }
    c[3] = child;
    while (!c[4] || !strchr("tT", state_of(stat_of(child))))
      usleep(1000);
    pthread_t t;
    pthread_create(
        &t, nullptr, [](void *) -> void * { count_forever(c[1], "t"); }, nullptr);
    count_forever(c[0], "m");
  }
  int out = memfd_create("out", 0), ends[2];
  if (output == Output::Full) dup2(open("/dev/full", O_WRONLY), out);
  if ((output == Output::ClosedPipe || output == Output::ClosedPipeIgnored) && pipe(ends) == 0) {
    dup2(ends[1], out);
    close(ends[0]);
    close(ends[1]);
  }
  int err = memfd_create("err", 0);
  if (output == Output::ClosedPipeIgnored) signal(SIGPIPE, SIG_IGN);
  int iotap =
      start_iotap({"-c", "-8", "-n", std::to_string(target), std::to_string(kOutFd)}, out, err);
  signal(SIGPIPE, SIG_DFL);
  if (sig) {
    CHECK(eventually([&] { return contents(out).find_first_of("m") != std::string::npos; }));
    CHECK(eventually([&] { return contents(out).find_first_of("t") != std::string::npos; }));
    kill(iotap, sig);
  }
  int st = wait_for(iotap, 20);
  if (err_text)
    CHECK(exit_code(st) == 1);
  else
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == (sig ? sig : SIGPIPE));
  CHECK_EQ(contents(err), err_text ? err_text : "");
  int child = static_cast<int>(c[3]);
  CHECK(child > 0 && untraced(target) && untraced(child));
  CHECK(moves(c[0]) && moves(c[1]));
  CHECK(in_state(child, 'T') && holds(c[2])); // on its way back, it may run a moment
  kill(child, SIGCONT);
  CHECK(moves(c[2]));
  end_target(target);
  kill(child, SIGKILL);
  close(out);
  close(err);
}

} // namespace

void test_endings() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL})
    run_ending(sig, Output::Memory, nullptr);
  run_ending(0, Output::ClosedPipe, nullptr);
  run_ending(0, Output::ClosedPipeIgnored, "stdout: Broken pipe\n");
  run_ending(0, Output::Full, "stdout: No space left on device\n");

  // A thread in a signal-delivery stop that the tracer has not collected (it
  // is stuck writing to a full pipe) when the tracer ends: the signal reaches
  // the thread once it is released. c[0]: the signal came; c[1]: the thread.
  int target = fork_target();
  if (target == 0) {
    signal(SIGUSR1, [](int) { c[0] = 1; });
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
          wait_traced();
          c[1] = gettid();
          while (!c[0]) { // in user space, where the signal finds it
          }
          return nullptr;
        },
        nullptr);
    while (!c[1])
      usleep(1000);
    put(kOutFd, std::string(1 << 20, 'x'));
    pause();
  }
  int ends[2], err = memfd_create("err", 0);
  if (pipe(ends) != 0) abort();
  int iotap = start_iotap({"-t", "-8", "-n", std::to_string(target)}, ends[1], err);
  close(ends[1]);
  CHECK(eventually([&] { // full: pipe pages are not filled to the byte
    int queued = 0;
    return c[1] && ioctl(ends[0], FIONREAD, &queued) == 0 && queued > 60000;
  }));
  int thread = static_cast<int>(c[1]);
  syscall(SYS_tgkill, target, thread, SIGUSR1);
  std::string thread_stat = "/proc/" + std::to_string(target) + "/task/" + std::to_string(thread);
  CHECK(eventually([&] { return state_of(thread_stat + "/stat") == 't'; }));
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  CHECK(eventually([&] { return c[0] != 0; }) && untraced(target));
  end_target(target);
  close(ends[0]);
  close(err);
}
