// Stops and endings: a traced process keeps its own stop state, and however
// iotap ends, every target is left running, untraced, stopped only if it
// stopped itself, and with no signal lost.
#include "harness.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile long *shared_longs() {
  return static_cast<volatile long *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
}

std::string stat_of(int pid) {
  return "/proc/" + std::to_string(pid) + "/stat";
}

// Whether counter c moves on (within seconds) or stays put (for 150 ms).
bool moves(volatile long &c) {
  long at = c;
  return eventually([&] { return c > at + 2; }, 10);
}
bool holds(volatile long &c) {
  long at = c;
  usleep(150000);
  return c == at;
}

[[noreturn]] void count_forever(volatile long &c, const char *data) {
  for (;;) {
    if (data) put(kOutFd, data);
    c = c + 1;
    usleep(1000);
  }
}

void end_target(int pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

} // namespace

void test_stops() {
  // Stopped before the attachment: stays stopped until continued.
  volatile long *c = shared_longs();
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    dup2(open("/dev/null", O_WRONLY), kOutFd);
    count_forever(c[0], "w");
  }
  CHECK(moves(c[0]));
  kill(target, SIGSTOP);
  CHECK(eventually([&] { return state_of(stat_of(target)) == 'T'; }));
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int iotap = start_iotap({"-8", "-n", std::to_string(target), std::to_string(kOutFd)}, out, err);
  CHECK(eventually([&] { return !untraced(target); }));
  CHECK(holds(c[0]));
  kill(target, SIGCONT);
  CHECK(eventually([&] { return contents(out).size() >= 3; }));
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  CHECK(untraced(target) && moves(c[0]));
  CHECK_EQ(contents(err), std::string());
  end_target(target);
  close(out);
  close(err);

  // A background job reading its terminal stops (SIGTTIN) and stays so,
  // without the job or the tracer spinning; and it is still stopped, by its
  // own stop, after the tracer has ended.
  int report[2], input[2];
  if (pipe(report) != 0 || pipe2(input, O_CLOEXEC) != 0) abort();
  int script = fork();
  if (script == 0) {
    dup2(input[0], 0);
    dup2(open("/dev/null", O_WRONLY), 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    std::string cmd = std::string(self) + " --tty-reader " + std::to_string(report[1]);
    execlp("script", "script", "-qc", cmd.c_str(), "/dev/null", nullptr);
    _exit(127);
  }
  close(report[1]);
  close(input[0]);
  std::string line = get(report[0], 32);
  close(report[0]);
  int reader = atoi(line.c_str());
  CHECK(reader > 0);
  out = memfd_create("out", 0);
  err = memfd_create("err", 0);
  iotap = start_iotap({std::to_string(reader)}, out, err);
  CHECK(eventually([&] { return !untraced(reader) && state_of(stat_of(reader)) == 't'; }));
  long reader_cpu = cpu_ticks(reader), iotap_cpu = cpu_ticks(iotap);
  usleep(300000);
  CHECK(cpu_ticks(reader) - reader_cpu <= 2 && cpu_ticks(iotap) - iotap_cpu <= 2);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  // Released, it may run for a moment on its way back into its stop.
  CHECK(untraced(reader) && eventually([&] { return state_of(stat_of(reader)) == 'T'; }));
  CHECK_EQ(contents(err), std::string());
  kill(reader, SIGKILL);
  close(input[1]);
  CHECK(WIFEXITED(wait_for(script, 20)));
  close(out);
  close(err);
}

namespace {

enum class Output { Memory, ClosedPipe, ClosedPipeIgnored, Full };

struct Ending {
  int sig; // sent by the test; 0 when iotap ends by its output
  Output output;
  const char *err; // what iotap says, or null when it is killed
};

// c[0], c[1]: the target's two threads; c[2]: its child, which stops itself
// while traced; c[3]: that child's pid; c[4]: set just before it stops.
void run_ending(const Ending &e) {
  volatile long *c = shared_longs();
  fflush(nullptr);
  static volatile long *g_c;
  g_c = c;
  int target = fork();
  if (target == 0) {
    dup2(open("/dev/null", O_WRONLY), kOutFd);
    wait_traced();
    int child = fork();
    if (child == 0) {
      g_c[4] = 1;
      raise(SIGSTOP);
      count_forever(g_c[2], nullptr);
    }
    g_c[3] = child;
    while (!(g_c[4] && strchr("tT", state_of(stat_of(child)))))
      usleep(1000);
    pthread_t t;
    pthread_create(
        &t, nullptr, [](void *) -> void * { count_forever(g_c[1], "t"); }, nullptr);
    count_forever(g_c[0], "m");
  }
  int out, pipe_ends[2];
  if (e.output == Output::Memory) {
    out = memfd_create("out", 0);
  } else if (e.output == Output::Full) {
    out = open("/dev/full", O_WRONLY);
  } else {
    if (pipe(pipe_ends) != 0) abort();
    close(pipe_ends[0]);
    out = pipe_ends[1];
  }
  int err = memfd_create("err", 0);
  if (e.output == Output::ClosedPipeIgnored) signal(SIGPIPE, SIG_IGN);
  int iotap =
      start_iotap({"-c", "-8", "-n", std::to_string(target), std::to_string(kOutFd)}, out, err);
  signal(SIGPIPE, SIG_DFL);
  if (e.sig) {
    CHECK(eventually([&] {
      std::string s = contents(out);
      return s.find('m') != std::string::npos && s.find('t') != std::string::npos;
    }));
    kill(iotap, e.sig);
  }
  int st = wait_for(iotap, 20);
  if (e.err) {
    CHECK(exit_code(st) == 1);
    CHECK_EQ(contents(err), e.err);
  } else {
    int sig = e.sig ? e.sig : SIGPIPE;
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == sig);
    CHECK_EQ(contents(err), std::string());
  }
  int child = static_cast<int>(c[3]);
  CHECK(child > 0 && untraced(target) && untraced(child));
  CHECK(moves(c[0]) && moves(c[1]));
  CHECK(eventually([&] { return state_of(stat_of(child)) == 'T'; }) && holds(c[2]));
  kill(child, SIGCONT);
  CHECK(moves(c[2]));
  end_target(target);
  if (child > 0) kill(child, SIGKILL);
  close(out);
  close(err);
  munmap(const_cast<long *>(c), 4096);
}

} // namespace

void test_endings() {
  const Ending endings[] = {
      {SIGINT, Output::Memory, nullptr},
      {SIGTERM, Output::Memory, nullptr},
      {SIGHUP, Output::Memory, nullptr},
      {SIGKILL, Output::Memory, nullptr},
      {0, Output::ClosedPipe, nullptr},
      {0, Output::ClosedPipeIgnored, "stdout: Broken pipe\n"},
      {0, Output::Full, "stdout: No space left on device\n"},
  };
  for (const Ending &e : endings)
    run_ending(e);

  // A thread in a signal-delivery stop that the tracer has not collected yet
  // (it is stuck writing to a full pipe) when it is told to end: the signal
  // reaches the thread once released.
  static volatile long *c;
  c = shared_longs();
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    dup2(open("/dev/null", O_WRONLY), kOutFd);
    struct sigaction sa {};
    sa.sa_handler = [](int) { c[0] = 1; };
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
          c[1] = gettid();
          wait_traced();
          c[2] = 1;
          while (!c[0]) { // in user space, where the signal finds it
          }
          for (;;)
            pause();
        },
        nullptr);
    while (!c[2])
      usleep(1000);
    wait_traced();
    put(kOutFd, std::string(1 << 20, 'x'));
    for (;;)
      pause();
  }
  int ends[2];
  if (pipe(ends) != 0) abort();
  int err = memfd_create("err", 0);
  CHECK(eventually([&] { return c[1] != 0; }));
  int iotap = start_iotap({"-t", "-8", "-n", std::to_string(target)}, ends[1], err);
  close(ends[1]);
  CHECK(eventually([&] { // full: pipe pages are not filled to the byte
    int queued = 0;
    return ioctl(ends[0], FIONREAD, &queued) == 0 && queued > 60000;
  }));
  int spinner = static_cast<int>(c[1]);
  syscall(SYS_tgkill, target, spinner, SIGUSR1);
  std::string spinner_stat =
      "/proc/" + std::to_string(target) + "/task/" + std::to_string(spinner) + "/stat";
  CHECK(eventually([&] { return state_of(spinner_stat) == 't'; }));
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  CHECK(eventually([&] { return c[0] != 0; }, 10));
  CHECK(untraced(target));
  end_target(target);
  close(ends[0]);
  close(err);
}
