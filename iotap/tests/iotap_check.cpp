// Behaviour of iotap against real traced processes. Each group is one ctest
// test: iotap_check <iotap> <group>. The binary doubles as the program that
// traced targets execute (--after-exec, --spawned).
#include "harness.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#ifdef CORVEX_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

const std::string kUsage =
    "Usage: iotap [-8] [-n] [-c] [-d] [-V] [-h] <pid> [<fd> ..]\n"
    "    -8, --eight-bit-clean        output 8 bit clean streams.\n"
    "    -n, --no-headers             don't display read/write from fd headers.\n"
    "    -c, --follow                 peek at any new child processes too.\n"
    "    -t, --tgid                   peek at all threads where tgid equals <pid>.\n"
    "    -d, --duplicates-removed     remove duplicate read/writes from the output.\n"
    "    -V, --version                prints version info.\n"
    "    -h, --help                   prints this help.\n"
    "\n"
    "  Press CTRL-C to end output.\n";

std::string random_bytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(rng());
  return s;
}

struct Plain {
  std::string out, err;
  int status;
};

Plain run_plain(const std::vector<std::string> &args) {
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int pid = start_iotap(args, out, err);
  Plain p{"", "", wait_for(pid, 10)};
  p.out = contents(out);
  p.err = contents(err);
  close(out);
  close(err);
  return p;
}

void test_cli() {
  std::string version;
  {
    Plain p = run_plain({"-V"});
    version = p.err;
    CHECK(exit_code(p.status) == 1);
    CHECK(p.out.empty());
    CHECK(version.rfind("iotap (Corvex) 23.4\n", 0) == 0);
    CHECK(version.find("\n\nCorvex comes with ABSOLUTELY NO WARRANTY.\n") != std::string::npos);
    const std::string last =
        "For more information about these matters, see the files named COPYING.\n";
    CHECK(version.size() > last.size() &&
          version.compare(version.size() - last.size(), last.size(), last) == 0);
  }
  // -V wins at once, even behind a pid (operands are permuted behind options).
  for (auto args : std::vector<std::vector<std::string>>{{"--version", "1"}, {"1", "--vers"}}) {
    Plain p = run_plain(args);
    CHECK(exit_code(p.status) == 1 && p.err == version && p.out.empty());
  }
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"--he", "1"}}) {
    Plain p = run_plain(args);
    CHECK(exit_code(p.status) == 1 && p.out.empty());
    CHECK_EQ(p.err, kUsage);
  }
  {
    Plain p = run_plain({"-x", "1"});
    CHECK(exit_code(p.status) == 1);
    CHECK(p.err.size() > kUsage.size() && p.err.substr(p.err.size() - kUsage.size()) == kUsage);
  }
  for (auto args : std::vector<std::vector<std::string>>{{"-8"}, {"-n", "--tgid", "-d"}}) {
    Plain p = run_plain(args);
    CHECK(exit_code(p.status) == 255);
    CHECK_EQ(p.err, kUsage);
  }
  // Operands are decimal ints or a usage error; nothing is attached.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-t", "abc", "1"}, {"2147483647x"}, {"4294967297"}, {"1", "2", "0x1"}, {" 1"}, {""}}) {
    Plain p = run_plain(args);
    CHECK(exit_code(p.status) == 1 && p.out.empty());
    CHECK_EQ(p.err, kUsage);
  }
  {
    Plain p = run_plain({"--", "2147483647", "-2147483648"});
    CHECK(exit_code(p.status) == 1);
    CHECK_EQ(p.err, "Error attaching to pid 2147483647\n");
  }
}

// Exact bytes of full, short, failed, empty and filtered transfers.
void test_bytes() {
  std::mt19937 rng(20261208);
  const size_t sizes[] = {1, 2, 7, 8, 9, 4095, 4096, 4097, 65535, 65536, 65537, 200 * 1024};
  std::vector<std::string> wr, rd;
  std::string expected, read_file;
  for (size_t n : sizes) {
    wr.push_back(random_bytes(rng, n));
    rd.push_back(random_bytes(rng, n));
    expected += wr.back() + rd.back();
    read_file += rd.back();
  }
  const std::string tail = random_bytes(rng, 100);
  expected += "short!" + tail;
  auto scenario = [&] {
    dup2(file_with(read_file), kInFd);
    int p[2];
    if (pipe(p) != 0) _exit(5);
    dup2(p[0], kAuxFd);
    dup2(p[1], kOtherFd);
    // A buffer that ends where its mapping ends.
    long page = sysconf(_SC_PAGESIZE);
    auto *map = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    munmap(map + page, page);
    memcpy(map + page - tail.size(), tail.data(), tail.size());
    wait_traced();
    for (size_t i = 0; i < wr.size(); ++i) {
      put(kOutFd, wr[i]);
      if (get(kInFd, rd[i].size()) != rd[i]) _exit(6);
    }
    put(kOtherFd, "short!");
    if (get(kAuxFd, 4096) != "short!") _exit(6); // a short read
    char buf[16];
    if (read(kInFd, buf, sizeof buf) != 0) _exit(6);     // end of file
    if (write(kOutFd, buf, 0) != 0) _exit(6);            // 0 of 0
    if (syscall(SYS_write, kInFd, 8, 4) != -1) _exit(6); // EFAULT
    if (read(104, buf, 4) != -1) _exit(6);               // EBADF
    if (write(kOutFd, map + page - tail.size(), tail.size()) != 100) _exit(6);
  };
  Outcome o = trace({"-8", "-n"}, {kOutFd, kInFd, kAuxFd, 104}, scenario);
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, expected);
}

// Header rules, run plain, with -n and with -t.
void test_headers() {
  auto scenario = [] {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    dup2(sv[0], kAuxFd);
    dup2(sv[1], kOtherFd);
    dup2(file_with("xyz"), kInFd);
    wait_traced();
    put(kOutFd, "a");
    put(kOutFd, "b");
    put(kOtherFd, "pong"); // not listed: no influence on headers
    if (get(kAuxFd, 4) != "pong") _exit(6);
    put(kAuxFd, "w"); // same fd, other direction
    if (get(kInFd, 3) != "xyz") _exit(6);
    put(kOtherFd, "q");
    char c;
    if (read(kInFd, &c, 1) != 0) _exit(6);               // end of file
    if (syscall(SYS_read, kAuxFd, 8, 1) != -1) _exit(6); // failed
    if (write(kAuxFd, "", 0) != 0) _exit(6);             // header, no data
    put(kOutFd, "c");
  };
  const std::vector<int> fds{kOutFd, kInFd, kAuxFd};
  Outcome o = trace({}, fds, scenario);
  CHECK_EQ(o.out, "\nwriting fd 100:\nab\nreading fd 102:\npong\nwriting fd 102:\nw"
                  "\nreading fd 101:\nxyz\nwriting fd 102:\n\nwriting fd 100:\nc");
  o = trace({"--no-headers"}, fds, scenario);
  CHECK_EQ(o.out, "abpongwxyzc");
  o = trace({"-t"}, fds, scenario);
  const std::string t = " (thread " + std::to_string(o.target_pid) + "):\n";
  CHECK_EQ(o.out, "\nwriting fd 100" + t + "ab\nreading fd 102" + t + "pong\nwriting fd 102" + t +
                      "w\nreading fd 101" + t + "xyz\nwriting fd 102" + t + "\nwriting fd 100" + t +
                      "c");
}

void test_render() {
  auto scenario = [] {
    wait_traced();
    put(kOutFd, std::string("a\r\n\t\0\x7f\xc8", 7));
  };
  Outcome o = trace({}, {kOutFd}, scenario);
  CHECK_EQ(o.out, "\nwriting fd 100:\na\n\n [09] \b [c8] ");
  o = trace({"-8"}, {kOutFd}, scenario);
  CHECK_EQ(o.out, std::string("\nwriting fd 100:\na\r\n\t\0\x7f\xc8", 24));

  // In the user's locale: where 200 is a letter, it is printable.
  char dir[] = "/tmp/iotap-locale-XXXXXX";
  if (!mkdtemp(dir)) abort();
  std::string make =
      std::string("localedef -i en_US -f ISO-8859-1 ") + dir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
  if (system(make.c_str()) == 0) {
    setenv("LOCPATH", dir, 1);
    g_locale = "en_US.ISO-8859-1";
    o = trace({}, {kOutFd}, scenario);
    CHECK_EQ(o.out, "\nwriting fd 100:\na\n\n [09] \b\xc8");
    g_locale = "C";
    unsetenv("LOCPATH");
  } else {
    fprintf(stderr, "note: no ISO-8859-1 locale could be made; locale rendering not checked\n");
  }
  system((std::string("rm -rf ") + dir).c_str());
}

void test_duplicates() {
  std::mt19937 rng(7);
  std::string big = random_bytes(rng, 100000), big2 = big;
  big2.back() ^= 1;
  auto scenario = [&] {
    dup2(file_with("yy"), kInFd);
    wait_traced();
    put(kOutFd, "xx");
    put(kOutFd, "xx");
    put(kOutFd, "yy");
    get(kInFd, 2);     // duplicate, but the header is due
    put(kOutFd, "yy"); // likewise
    put(kOutFd, "xx");
    if (write(kOutFd, "", 0) != 0 || write(kOutFd, "", 0) != 0) _exit(6);
    put(kOutFd, big);
    put(kOutFd, big);
    put(kOutFd, big2);
  };
  Outcome o = trace({"-d", "-8"}, {kOutFd, kInFd}, scenario);
  CHECK_EQ(o.out, "\nwriting fd 100:\nxxyy\nreading fd 101:\n\nwriting fd 100:\nxx" + big + big2);

  // One copy of the last call is kept: 150 MiB calls fit a 250 MB address
  // space, shown once, then compared in place.
  if (kSanitizedBuild) {
    fprintf(stderr, "note: sanitized build, the address-space limit is not checked\n");
  } else {
    g_address_space = 250000000;
    o = trace({"-d", "-8", "-n"}, {kOutFd}, [] {
      std::string huge(150 << 20, 'h');
      wait_traced();
      put(kOutFd, huge);
      put(kOutFd, huge);
      huge[huge.size() / 2] = 'H';
      put(kOutFd, huge);
    });
    g_address_space = 0;
    CHECK(exit_code(o.target_status) == 0);
    std::string want(150 << 20, 'h');
    want += want;
    want[want.size() * 3 / 4] = 'H';
    CHECK(o.out == want);
  }
}

// Threads that exist at attachment and threads created later (clone3); each
// call is tagged with the thread that made it.
int g_tids_fd;
void tell_tid() {
  int tid = gettid();
  if (write(g_tids_fd, &tid, sizeof tid) != sizeof tid) _exit(5);
}
void *first_thread(void *) {
  tell_tid();
  wait_traced("/proc/thread-self/status");
  put(kOutFd, "A");
  return nullptr;
}
void *later_thread(void *) {
  tell_tid();
  wait_traced("/proc/thread-self/status");
  put(kOutFd, "B");
  put(kInFd, "C");
  return nullptr;
}

void test_threads() {
  int tids[2];
  if (pipe(tids) != 0) abort();
  auto scenario = [&] {
    g_tids_fd = tids[1];
    dup2(open("/dev/null", O_WRONLY), kInFd);
    pthread_t a, b;
    pthread_create(&a, nullptr, first_thread, nullptr);
    wait_traced("/proc/self/status");
    pthread_join(a, nullptr);
    pthread_create(&b, nullptr, later_thread, nullptr);
    pthread_join(b, nullptr);
    put(kInFd, "M");
  };
  Outcome o = trace({"-t"}, {kOutFd, kInFd}, scenario, 2);
  close(tids[1]);
  int t[2] = {0, 0};
  if (read(tids[0], t, sizeof t) != sizeof t) CHECK(!"thread ids");
  close(tids[0]);
  CHECK(exit_code(o.target_status) == 0);
  auto head = [](int fd, int tid) {
    return "\nwriting fd " + std::to_string(fd) + " (thread " + std::to_string(tid) + "):\n";
  };
  CHECK_EQ(o.out, head(kOutFd, t[0]) + "A" + head(kOutFd, t[1]) + "B" + head(kInFd, t[1]) + "C" +
                      head(kInFd, o.target_pid) + "M");

  // Two threads taking turns on one descriptor: every call under a header
  // naming its own thread.
  o = trace({"-t"}, {kOutFd}, [] {
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    static pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
    static int turn = 0;
    wait_traced("/proc/self/status");
    auto take_turns = [](void *arg) -> void * {
      long me = reinterpret_cast<long>(arg);
      for (int i = 0; i < 200; ++i) {
        pthread_mutex_lock(&m);
        while (turn != me)
          pthread_cond_wait(&turn_changed, &m);
        put(kOutFd, std::to_string(gettid()) + ";");
        turn = 1 - turn;
        pthread_cond_broadcast(&turn_changed);
        pthread_mutex_unlock(&m);
      }
      return nullptr;
    };
    pthread_t a, b;
    pthread_create(&a, nullptr, take_turns, reinterpret_cast<void *>(0L));
    pthread_create(&b, nullptr, take_turns, reinterpret_cast<void *>(1L));
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
  });
  CHECK(exit_code(o.target_status) == 0);
  // Each call's data names the thread; so must the header just before it.
  size_t calls = 0, right = 0;
  for (size_t at = o.out.find("(thread "); at != std::string::npos;
       at = o.out.find("(thread ", at + 1)) {
    ++calls;
    size_t data = o.out.find("):\n", at) + 3;
    right += o.out.compare(data, o.out.find(';', data) - data,
                           o.out.substr(at + 8, o.out.find(')', at) - at - 8)) == 0;
  }
  CHECK(calls == 400 && right == 400);
}

// -c follows fork, clone3 (posix_spawn), vfork and keeps an exec'ing target
// alive.
void test_follow() {
  auto scenario = [] {
    wait_traced("/proc/self/status");
    long child = syscall(SYS_fork);
    if (child == 0) {
      wait_traced("/proc/self/status");
      put(kOutFd, "child;");
      _exit(0);
    }
    int st;
    waitpid(static_cast<pid_t>(child), &st, 0);
    put(kOutFd, exit_code(st) == 0 ? "parent;" : "fork-failed;");
    char self[] = "/proc/self/exe", mode[] = "--spawned";
    char *argv[] = {self, mode, nullptr};
    pid_t spawned;
    if (posix_spawn(&spawned, self, nullptr, nullptr, argv, environ) != 0) _exit(7);
    waitpid(spawned, &st, 0);
    put(kOutFd, exit_code(st) == 0 ? "spawner;" : "spawn-failed;");
    pid_t vforked = vfork();
    if (vforked == 0) {
      execv(self, argv);
      _exit(9);
    }
    waitpid(vforked, &st, 0);
    put(kOutFd, exit_code(st) == 0 ? "vforker;" : "vfork-failed;");
    char again[] = "--after-exec";
    argv[1] = again;
    execv(self, argv);
    _exit(8);
  };
  Outcome o = trace({"-c", "-8", "-n"}, {kOutFd}, scenario);
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "child;parent;spawned;spawner;spawned;vforker;after-exec;");
  // Without following, only the target itself is traced, and still survives exec.
  o = trace({"-8", "-n"}, {kOutFd}, [] {
    wait_traced();
    put(kOutFd, "before;");
    char self[] = "/proc/self/exe", mode[] = "--after-exec";
    char *argv[] = {self, mode, nullptr};
    execv(self, argv);
    _exit(8);
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "before;after-exec;");

  // Attached with -t again and again while threads exec: neither iotap nor
  // the exec waits for the other for ever.
  int gens[2];
  if (pipe2(gens, O_CLOEXEC) != 0) abort();
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    dup2(gens[1], kAuxFd);
    char self[] = "/proc/self/exe", mode[] = "--exec-loop";
    char *argv[] = {self, mode, nullptr};
    execv(self, argv);
    _exit(8);
  }
  close(gens[1]);
  auto generations = [&](int n) {
    std::string got;
    for (int i = 0; i < n; ++i) {
      pollfd p{gens[0], POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      got += get(gens[0], 1);
    }
    return got == std::string(n, 'g');
  };
  CHECK(generations(1));
  for (int i = 0; i < 20; ++i) {
    int null_fd = open("/dev/null", O_WRONLY);
    int iotap = start_iotap({"-t", std::to_string(target)}, null_fd, null_fd);
    close(null_fd);
    usleep(300000);
    CHECK(generations(2));
    kill(iotap, SIGINT);
    int st = wait_for(iotap, 10);
    CHECK(died_by_sigint(st) || exit_code(st) == 1); // 1: every id it found was gone
  }
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  close(gens[0]);
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
    ++n;
  return n;
}

// Children of every kind, many at once, each writing at its first chance;
// a pid namespace; and, with -t alone, ids made by fork or vfork released.
void test_spawning() {
  Outcome o = trace({"-c", "-8", "-n"}, {kOutFd}, [] {
    wait_traced();
    for (int i = 0; i < 200; ++i)
      if (fork() == 0) {
        put(kOutFd, "f\n");
        _exit(0);
      }
    for (int i = 0; i < 200; ++i)
      if (vfork() == 0) {
        if (write(kOutFd, "v\n", 2) != 2) _exit(5);
        _exit(0);
      }
    std::vector<pthread_t> threads(200);
    for (auto &t : threads)
      pthread_create(
          &t, nullptr,
          [](void *) -> void * {
            put(kOutFd, "t\n");
            return nullptr;
          },
          nullptr);
    for (auto &t : threads)
      pthread_join(t, nullptr);
    char self[4096], mode[] = "--line";
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    char *argv[] = {self, mode, nullptr};
    for (int i = 0; i < 50; ++i) {
      pid_t p;
      posix_spawn(&p, self, nullptr, nullptr, argv, environ);
    }
    for (int i = 0; i < 50; ++i)
      if (system((std::string(self) + " --line").c_str()) != 0) _exit(6);
    while (wait(nullptr) > 0) {
    }
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK(count(o.out, "f\n") == 200 && count(o.out, "v\n") == 200);
  CHECK(count(o.out, "t\n") == 200 && count(o.out, "s\n") == 100);
  CHECK(o.out.size() == 700 * 2);

  // Inside a pid namespace the new ids are those of the namespace's own
  // children, not host processes that happen to carry the same numbers.
  o = trace({"-c", "-8", "-n"}, {kOutFd}, [] {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    wait_traced();
    execlp("unshare", "unshare", "-fp", "--mount-proc", self, "--ns-init", nullptr);
    _exit(7);
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "init 1;2;3;4;");

  // -t alone follows clone and clone3 (glibc's fork) only; a fork or vfork
  // child runs untraced from its first instruction, and its writes are not
  // shown.
  o = trace({"-t", "-8", "-n"}, {kOutFd}, [] {
    wait_traced();
    if (fork() == 0) {
      put(kOutFd, "clone;");
      _exit(0);
    }
    int st;
    wait(&st);
    long child = syscall(SYS_fork);
    if (child == 0) {
      put(kOutFd, "fork;");
      _exit(status_field("/proc/self/status", "TracerPid:", 10) == 0 ? 0 : 1);
    }
    waitpid(static_cast<pid_t>(child), &st, 0);
    put(kOutFd, exit_code(st) == 0 ? "fork-free;" : "fork-held;");
    if ((child = vfork()) == 0) {
      if (write(kOutFd, "vfork;", 6) != 6) _exit(5);
      _exit(status_field("/proc/self/status", "TracerPid:", 10) == 0 ? 0 : 1);
    }
    waitpid(static_cast<pid_t>(child), &st, 0);
    put(kOutFd, exit_code(st) == 0 ? "vfork-free;" : "vfork-held;");
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "clone;fork-free;vfork-free;");
}

// 1024 ids at a time: each one more is refused with a message and runs
// untraced; the slots of ended ids serve later ones.
void test_table() {
  Outcome o = trace(
      {"-c", "-8", "-n"}, {kOutFd},
      [] {
        int hold[2];
        if (pipe(hold) != 0) _exit(5);
        wait_traced();
        std::vector<int> kids;
        for (int i = 0; i < 1030; ++i) {
          int k = fork();
          if (k == 0) {
            close(hold[1]);
            char c;
            _exit(read(hold[0], &c, 1) == 0 ? 0 : 1);
          }
          kids.push_back(k);
        }
        int free_ones = 0; // children held for our verdict count as traced
        eventually([&] {
          free_ones = 0;
          for (int k : kids)
            free_ones += status_field(("/proc/" + std::to_string(k) + "/status").c_str(),
                                      "TracerPid:", 10) == 0;
          return free_ones >= 7;
        });
        put(kOutFd, "free " + std::to_string(free_ones) + ";");
        close(hold[1]);
        while (wait(nullptr) > 0) {
        }
        for (int i = 0; i < 1100; ++i)
          if (fork() == 0) {
            put(kOutFd, "c");
            _exit(0);
          } else {
            wait(nullptr);
          }
      },
      1, false);
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "free 7;" + std::string(1100, 'c'));
  CHECK(count(o.err, "Tracing 1024 ids already, pid ") == 7 && count(o.err, "\n") == 7);

  // -t on a process of more threads than there is room for: each thread
  // traced or named, and none named twice.
  int release[2];
  if (pipe2(release, O_CLOEXEC) != 0) abort();
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    close(release[1]);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 1 << 16);
    static int hold;
    hold = release[0];
    std::vector<pthread_t> threads(1030);
    for (auto &t : threads)
      if (pthread_create(
              &t, &small,
              [](void *) -> void * {
                char c;
                return reinterpret_cast<void *>(read(hold, &c, 1));
              },
              nullptr) != 0)
        _exit(5);
    // Each read ends at the end of the pipe, never earlier.
    for (auto &t : threads) {
      void *got = nullptr;
      pthread_join(t, &got);
      if (got != nullptr) _exit(6);
    }
    _exit(0);
  }
  close(release[0]);
  const std::string status = "/proc/" + std::to_string(target) + "/status";
  CHECK(eventually([&] { return status_field(status.c_str(), "Threads:", 10) == 1031; }));
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int iotap = start_iotap({"-t", std::to_string(target)}, out, err);
  // The threads neither traced by iotap nor named on its standard error.
  const std::string tasks = "/proc/" + std::to_string(target) + "/task/";
  auto unaccounted = [&] {
    std::string said = contents(err), left;
    DIR *d = opendir(tasks.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      std::string status = tasks + e->d_name + "/status";
      if (status_field(status.c_str(), "TracerPid:", 10) != iotap &&
          said.find("pid " + std::string(e->d_name) + " runs untraced\n") == std::string::npos)
        left += std::string(" ") + e->d_name;
    }
    if (d) closedir(d);
    return left;
  };
  CHECK(eventually([&] { return unaccounted().empty(); }, 60));
  usleep(1000000); // time enough for a second pass over the task directory
  std::string left = unaccounted();
  CHECK_EQ(left, "");
  close(release[1]);
  CHECK(exit_code(wait_for(target, 60)) == 0);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  std::string said = contents(err);
  size_t named = count(said, "Tracing 1024 ids already, pid ");
  CHECK(named >= 1 && named <= 7 && count(said, "\n") == named);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(said.substr(at, end - at));
  std::sort(lines.begin(), lines.end());
  CHECK(std::adjacent_find(lines.begin(), lines.end()) == lines.end()); // none named twice
  if (named != 7) fprintf(stderr, "note: %zu threads named, not 7:\n%s", named, said.c_str());
  close(out);
  close(err);
}

volatile sig_atomic_t g_usr1, g_chld;

// Signals reach a traced process; SIGINT leaves every id running untraced;
// an idle tracer sleeps.
void test_signals() {
  Outcome o = trace({"-8", "-n"}, {kOutFd}, [] {
    signal(SIGUSR1, [](int) { g_usr1 = 1; });
    signal(SIGCHLD, [](int) { g_chld = 1; });
    wait_traced();
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 5000 && !g_usr1; ++i)
      usleep(1000);
    put(kOutFd, g_usr1 ? "usr1;" : "lost-usr1;");
    if (fork() == 0) _exit(0); // untraced: its end must still be signalled
    for (int i = 0; i < 5000 && !g_chld; ++i)
      usleep(1000);
    put(kOutFd, g_chld ? "chld;" : "lost-chld;");
    // Traced, a stop holds until it is continued, as it would untraced.
    int self = getpid();
    if (fork() == 0) {
      std::string stat = "/proc/" + std::to_string(self) + "/stat";
      for (int held = 0; held < 100; usleep(1000))
        held = strchr("tT", state_of(stat)) ? held + 1 : 0;
      kill(self, SIGCONT);
      _exit(0);
    }
    raise(SIGSTOP);
    put(kOutFd, "cont;");
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "usr1;chld;cont;");

  // A target that keeps writing from two threads, stopped tracing midway.
  auto *counter = static_cast<volatile long *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, kOutFd);
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *c) -> void * {
          for (;;) {
            put(kOutFd, "t");
            static_cast<volatile long *>(c)[1] = static_cast<volatile long *>(c)[1] + 1;
            usleep(1000);
          }
        },
        const_cast<long *>(counter));
    for (;;) {
      put(kOutFd, "m");
      counter[0] = counter[0] + 1;
      usleep(1000);
    }
  }
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int iotap = start_iotap({"-t", "-n", std::to_string(target), std::to_string(kOutFd)}, out, err);
  bool both = false;
  for (int i = 0; i < 5000 && !both; ++i) {
    usleep(1000);
    std::string s = contents(out);
    both = s.find('m') != std::string::npos && s.find('t') != std::string::npos;
  }
  CHECK(both);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  CHECK_EQ(contents(err), std::string());
  long before[2] = {counter[0], counter[1]};
  bool running = false; // both threads go on writing
  for (int i = 0; i < 5000 && !running; ++i) {
    usleep(1000);
    running = counter[0] > before[0] + 2 && counter[1] > before[1] + 2;
  }
  CHECK(running);
  std::string task_dir = "/proc/" + std::to_string(target) + "/task/";
  int tasks = 0;
  DIR *dir = opendir(task_dir.c_str());
  while (dirent *e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    ++tasks;
    int fd = open((task_dir + e->d_name + "/status").c_str(), O_RDONLY);
    std::string status = get(fd, 4096);
    close(fd);
    CHECK(status.find("TracerPid:\t0\n") != std::string::npos);
    CHECK(status.find("State:\tt") == std::string::npos);
  }
  if (dir) closedir(dir);
  CHECK(tasks == 2);
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  close(out);
  close(err);

  // A target that cannot stop when the tracer ends (it waits for a child
  // made with CLONE_VFORK): once the tracer is gone, by any ending signal, it
  // must run on, not stop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    out = memfd_create("out", 0);
    err = memfd_create("err", 0);
    static int ready[2];
    if (pipe(ready) != 0) abort();
    target = fork();
    if (target == 0) {
      static char stack[1 << 16];
      int child = clone(
          [](void *) -> int {
            std::string parent = "/proc/" + std::to_string(getppid()) + "/status";
            wait_traced(parent.c_str());
            put(ready[1], "r");
            wait_traced(parent.c_str(), false);
            return 0;
          },
          stack + sizeof stack, CLONE_VFORK | SIGCHLD, nullptr);
      _exit(child > 0 ? 0 : 9);
    }
    close(ready[1]);
    iotap = start_iotap({std::to_string(target)}, out, err);
    CHECK(get(ready[0], 1) == "r"); // the child has seen the attachment
    close(ready[0]);
    const std::string iotap_status = "/proc/" + std::to_string(iotap) + "/status";
    CHECK(eventually([&] { // until the handler is in place
      return status_field(iotap_status.c_str(), "SigCgt:", 16) & (1L << (sig - 1));
    }));
    kill(iotap, sig);
    int st = wait_for(iotap, 10);
    CHECK(WIFSIGNALED(st) && WTERMSIG(st) == sig);
    CHECK(exit_code(wait_for(target, 10)) == 0);
    CHECK_EQ(contents(err), std::string());
    close(out);
    close(err);
  }

  // Nothing left to trace: the tracer must not spin.
  out = memfd_create("out", 0);
  err = memfd_create("err", 0);
  target = fork();
  if (target == 0) {
    wait_traced();
    _exit(0);
  }
  iotap = start_iotap({std::to_string(target)}, out, err);
  CHECK(exit_code(wait_for(target, 10)) == 0);
  usleep(50000);
  long used = cpu_ticks(iotap);
  usleep(400000);
  CHECK(cpu_ticks(iotap) - used <= 2);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--spawned") == 0) {
    wait_traced("/proc/self/status");
    put(kOutFd, "spawned;");
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--tty-reader") == 0) {
    // Under a terminal: a child in a process group of its own, so in the
    // background, reads the terminal.
    int reader = fork();
    if (reader == 0) {
      setpgid(0, 0);
      char c;
      return static_cast<int>(read(0, &c, 1));
    }
    put(atoi(argv[2]), std::to_string(reader));
    close(atoi(argv[2]));
    waitpid(reader, nullptr, 0);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--line") == 0) {
    put(kOutFd, "s\n");
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--ns-init") == 0) {
    put(kOutFd, "init " + std::to_string(getpid()) + ";");
    for (int i = 0; i < 3; ++i)
      if (fork() == 0) {
        put(kOutFd, std::to_string(getpid()) + ";");
        _exit(0);
      } else {
        wait(nullptr);
      }
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--exec-loop") == 0) {
    // Each generation: sleeping threads, and one that tells it lives and
    // execs the next.
    static char **args = argv;
    pthread_t t;
    for (int i = 0; i < 60; ++i)
      pthread_create(
          &t, nullptr,
          [](void *) -> void * {
            for (;;)
              pause();
          },
          nullptr);
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
          usleep(2000);
          put(kAuxFd, "g");
          execv("/proc/self/exe", args);
          _exit(9);
        },
        nullptr);
    for (;;)
      pause();
  }
  if (argc == 2 && strcmp(argv[1], "--after-exec") == 0) {
    put(kOutFd, "after-exec;");
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr,
            "usage: %s <iotap> cli|bytes|headers|render|duplicates|threads|follow|signals|"
            "spawning|table|stops|endings|calls|output|unreadable\n",
            argv[0]);
    return 2;
  }
  g_iotap = argv[1];
  const std::string group = argv[2];
  if (group == "cli")
    test_cli();
  else if (group == "bytes")
    test_bytes();
  else if (group == "headers")
    test_headers();
  else if (group == "render")
    test_render();
  else if (group == "duplicates")
    test_duplicates();
  else if (group == "threads")
    test_threads();
  else if (group == "follow")
    test_follow();
  else if (group == "signals")
    test_signals();
  else if (group == "spawning")
    test_spawning();
  else if (group == "table")
    test_table();
  else if (group == "stops")
    test_stops();
  else if (group == "endings")
    test_endings();
  else if (group == "calls")
    test_calls();
  else if (group == "output")
    test_slow_output();
  else if (group == "unreadable")
    test_unreadable();
  else {
    fprintf(stderr, "unknown group %s\n", group.c_str());
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
