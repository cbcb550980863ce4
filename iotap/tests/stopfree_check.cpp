// iotap --stop-free against real processes: a stream that overflows the
// probe's ring, buffers never touched or dropped meanwhile, many threads and
// children at once, no probe left however iotap ends, no exited thread left
// in the probe's map, and the one-line refusal where eBPF may not be used.
// Each group is one ctest test:
//   stopfree_check <iotap> <group>
#include "harness.h"

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kSkip = 77;

std::string random_bytes(std::mt19937 &rng, size_t n) {
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(rng());
  return s;
}

std::string run_text(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  pclose(p);
  return out;
}

// Why --stop-free cannot run here, or empty where it can: pid 0 cannot be
// attached, so iotap ends at once either way.
std::string refusal() {
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int pid = start_iotap({"--stop-free", "0"}, out, err);
  wait_for(pid, 60);
  std::string e = contents(err);
  close(out);
  close(err);
  return e.find("cannot run here") != std::string::npos ? e : std::string();
}

volatile long *shared_page() {
  return static_cast<volatile long *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
}

// Writes len bytes at p with writev, in three buffers of uneven sizes.
bool write_in_three(int fd, const char *p, size_t len) {
  size_t a = len / 7, b = len / 2;
  iovec v[3] = {{const_cast<char *>(p), a},
                {const_cast<char *>(p + a), b},
                {const_cast<char *>(p + a + b), len - a - b}};
  return writev(fd, v, 3) == static_cast<ssize_t>(len);
}

// A stream much larger than the ring, read slowly: the writer is held back
// (never more than the ring and the pipes ahead of the reader), and every byte
// arrives in order, whether a call names one buffer or several.
void test_overflow() {
  constexpr size_t kBlock = 65536, kBlocks = 640; // 40 MiB
  volatile long *written = shared_page();
  std::string pattern;
  std::mt19937 rng(11);
  pattern = random_bytes(rng, kBlock + kBlocks);
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    dup2(open("/dev/null", O_WRONLY), kOutFd);
    wait_traced();
    for (size_t i = 0; i < kBlocks; ++i) { // each block starts elsewhere in the pattern
      if (i % 2 == 0)
        put(kOutFd, pattern.substr(i, kBlock));
      else if (!write_in_three(kOutFd, pattern.data() + i, kBlock))
        _exit(3);
      *written = static_cast<long>((i + 1) * kBlock);
    }
    _exit(0);
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) abort();
  int err = memfd_create("err", 0);
  int iotap = start_iotap(
      {"--stop-free", "-8", "-n", std::to_string(target), std::to_string(kOutFd)}, ends[1], err);
  close(ends[1]);
  std::string got;
  long ahead = 0; // most the writer was ahead of the reader
  char buf[kBlock];
  while (got.size() < kBlock * kBlocks) {
    ssize_t n = read(ends[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    ahead = std::max(ahead, *written - static_cast<long>(got.size()));
    usleep(1000);
  }
  CHECK(exit_code(wait_for(target, 120)) == 0);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 30)));
  close(ends[0]);
  CHECK_EQ(contents(err), "");
  std::string want;
  for (size_t i = 0; i < kBlocks; ++i)
    want += pattern.substr(i, kBlock);
  CHECK(got.size() == want.size());
  CHECK(got == want);
  // The ring (4 MiB), a pipe, the output buffer and a call in hand at most.
  CHECK(ahead < 8L << 20);
  fprintf(stderr, "note: the writer was at most %ld KiB ahead of the reader\n", ahead >> 10);
}

// Buffers the probe cannot read in place: a file mapping never touched
// (writes to /dev/null never touch it either), calls beyond what the probe
// copies, and pages another thread drops again and again meanwhile; each
// written whole and in three buffers.
void test_untouched() {
  std::mt19937 rng(5);
  const std::string content = random_bytes(rng, 4 << 20);
  const size_t cuts[][2] = {{0, 100},          {5000, 5000},
                            {300000, 100000},  {1 << 20, 900 * 1024},
                            {2 << 20, 300000}, {3 << 20, 70000}};
  std::string want;
  for (auto &c : cuts)
    want += content.substr(c[0], c[1]);
  for (int i = 0; i < 2000; ++i)
    want += content.substr(static_cast<size_t>(i) * 1999, 4096);
  Outcome o = trace({"--stop-free", "-8", "-n"}, {kOutFd}, [&] {
    int fd = file_with(content);
    auto *map = static_cast<char *>(mmap(nullptr, content.size(), PROT_READ, MAP_PRIVATE, fd, 0));
    if (map == MAP_FAILED) _exit(5);
    wait_traced();
    for (size_t i = 0; i < std::size(cuts); ++i)
      if (i < 4 ? write(kOutFd, map + cuts[i][0], cuts[i][1]) != static_cast<ssize_t>(cuts[i][1])
                : !write_in_three(kOutFd, map + cuts[i][0], cuts[i][1]))
        _exit(6);
    static char *dropped;
    static size_t dropped_len;
    static volatile bool done;
    dropped = map;
    dropped_len = content.size();
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *) -> void * {
          while (!done)
            madvise(dropped, dropped_len, MADV_DONTNEED);
          return nullptr;
        },
        nullptr);
    for (int i = 0; i < 2000; ++i) {
      const char *p = map + static_cast<size_t>(i) * 1999;
      if (i % 2 ? !write_in_three(kOutFd, p, 4096) : write(kOutFd, p, 4096) != 4096) _exit(7);
    }
    done = true;
    pthread_join(t, nullptr);
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK(o.out == want);
  CHECK(o.out.size() == want.size());
}

// Four threads and two children writing at once: each one's stream, told
// apart by the headers' thread ids, is whole and in order.
constexpr int kLines = 3000;

void test_threads() {
  auto line = [](const std::string &who, int i) { return who + ":" + std::to_string(i) + "\n"; };
  Outcome o = trace({"--stop-free", "-8", "-t", "-c"}, {kOutFd}, [&] {
    wait_traced();
    int children[2];
    for (int k = 0; k < 2; ++k) {
      children[k] = fork();
      if (children[k] == 0) {
        for (int i = 0; i < kLines; ++i)
          put(kOutFd, line("c" + std::to_string(k), i));
        _exit(0);
      }
    }
    static std::string (*make)(const std::string &, int);
    make = +[](const std::string &who, int i) { return who + ":" + std::to_string(i) + "\n"; };
    pthread_t t[4];
    for (long k = 0; k < 4; ++k)
      pthread_create(
          &t[k], nullptr,
          [](void *arg) -> void * {
            std::string who = "t" + std::to_string(reinterpret_cast<long>(arg));
            for (int i = 0; i < kLines; ++i)
              put(kOutFd, make(who, i));
            return nullptr;
          },
          reinterpret_cast<void *>(k));
    for (auto &x : t)
      pthread_join(x, nullptr);
    for (int c : children)
      waitpid(c, nullptr, 0);
  });
  CHECK(exit_code(o.target_status) == 0);
  // Split at the headers; each thread's pieces joined in order.
  std::map<std::string, std::string> streams; // by the writer's name
  std::map<std::string, std::string> owner;   // writer name by thread id
  const std::string head = "\nwriting fd " + std::to_string(kOutFd) + " (thread ";
  size_t at = 0;
  bool parsed = true;
  while (at < o.out.size()) {
    if (o.out.compare(at, head.size(), head) != 0) {
      parsed = false;
      break;
    }
    size_t close_at = o.out.find("):\n", at);
    std::string tid = o.out.substr(at + head.size(), close_at - at - head.size());
    size_t data = close_at + 3, next = o.out.find(head, data);
    if (next == std::string::npos) next = o.out.size();
    std::string piece = o.out.substr(data, next - data);
    std::string who = piece.substr(0, piece.find(':'));
    if (!owner.count(tid)) owner[tid] = who;
    parsed = parsed && owner[tid] == who;
    streams[who] += piece;
    at = next;
  }
  CHECK(parsed);
  for (std::string who : {"t0", "t1", "t2", "t3", "c0", "c1"}) {
    std::string want;
    for (int i = 0; i < kLines; ++i)
      want += line(who, i);
    CHECK_EQ(streams[who], want);
  }
}

// However iotap ends, its probe leaves the kernel with it.
void test_programs() {
  if (system("bpftool version >/dev/null 2>&1") != 0) {
    fprintf(stderr, "note: bpftool is not installed; the kernel's lists not checked\n");
    return;
  }
  enum Ending { kInt, kTerm, kKill, kBrokenPipe };
  for (Ending how : {kInt, kTerm, kKill, kBrokenPipe}) {
    volatile long *count = shared_page();
    fflush(nullptr);
    int target = fork();
    if (target == 0) {
      dup2(open("/dev/null", O_WRONLY), kOutFd);
      for (;; usleep(500)) {
        put(kOutFd, "x");
        *count = *count + 1;
      }
    }
    int ends[2]; // iotap keeps only the writing end
    if (pipe2(ends, O_CLOEXEC) != 0) abort();
    int err = memfd_create("err", 0);
    int iotap = start_iotap({"--stop-free", std::to_string(target)}, ends[1], err);
    close(ends[1]);
    std::string name = "iotap_" + std::to_string(iotap);
    CHECK(eventually([&] {
      return run_text("bpftool prog show").find(name) != std::string::npos &&
             run_text("bpftool map show").find(name) != std::string::npos;
    }));
    char c;
    CHECK(read(ends[0], &c, 1) == 1); // capturing
    int st;
    if (how == kBrokenPipe) {
      close(ends[0]);
      st = wait_for(iotap, 30);
      CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE);
    } else {
      int sig = how == kInt ? SIGINT : how == kTerm ? SIGTERM : SIGKILL;
      kill(iotap, sig);
      st = wait_for(iotap, 30);
      CHECK(WIFSIGNALED(st) && WTERMSIG(st) == sig);
      close(ends[0]);
    }
    CHECK(eventually(
        [&] {
          return run_text("bpftool prog show").find(name) == std::string::npos &&
                 run_text("bpftool map show").find(name) == std::string::npos;
        },
        60));
    CHECK(eventually([&] { return untraced(target); }));
    long at = *count;
    CHECK(eventually([&] { return *count > at + 3; })); // runs on, not stopped
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    close(err);
  }
}

// The thread ids in iotap's map of held threads, read with bpftool; -1 where
// the map cannot be found.
std::vector<int> held_ids(int iotap) {
  std::string shown = run_text("bpftool map show"), id;
  const std::string tail = ": hash  name iotap_" + std::to_string(iotap) + " ";
  size_t at = shown.find(tail);
  if (at == std::string::npos) return {-1};
  size_t line = shown.rfind('\n', at);
  id = shown.substr(line == std::string::npos ? 0 : line + 1, at - (line + 1));
  std::string dump = run_text("bpftool map dump id " + id);
  std::vector<int> ids;
  for (size_t k = 0; (k = dump.find("key:", k)) != std::string::npos; k += 4) {
    unsigned b[4];
    if (sscanf(dump.c_str() + k + 4, " %x %x %x %x", &b[0], &b[1], &b[2], &b[3]) == 4)
      ids.push_back(static_cast<int>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24));
  }
  return ids;
}

// Threads that exit leave the probe's map as they exit, even while iotap
// cannot act (here: stopped), so that the probe can never stop another
// process that is given one of their ids.
void test_exits() {
  if (system("bpftool version >/dev/null 2>&1") != 0) {
    fprintf(stderr, "note: bpftool is not installed; the probe's map not checked\n");
    return;
  }
  constexpr int kThreads = 3;
  int go[2], ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) abort();
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    dup2(open("/dev/null", O_WRONLY), kOutFd);
    static int go_fd, ready_fd;
    go_fd = go[0];
    ready_fd = ready[1];
    pthread_t t[kThreads];
    for (auto &x : t)
      pthread_create(
          &x, nullptr,
          [](void *) -> void * {
            int tid = gettid();
            if (write(ready_fd, &tid, sizeof tid) < 0) abort();
            char c;
            if (read(go_fd, &c, 1) != 1) abort(); // one byte per thread
            put(kOutFd, "bye");
            return nullptr;
          },
          nullptr);
    for (auto &x : t)
      pthread_join(x, nullptr);
    pause();
    _exit(0);
  }
  int tids[kThreads];
  for (int &tid : tids)
    if (read(ready[0], &tid, sizeof tid) != sizeof tid) abort();
  int out = memfd_create("out", 0), err = memfd_create("err", 0);
  int iotap = start_iotap({"--stop-free", "-t", std::to_string(target)}, out, err);
  auto holds = [&](int tid) {
    std::vector<int> ids = held_ids(iotap);
    return std::find(ids.begin(), ids.end(), tid) != ids.end();
  };
  CHECK(eventually([&] {
    for (int tid : tids)
      if (!holds(tid)) return false;
    return holds(target);
  }));
  kill(iotap, SIGSTOP); // from here on, only the kernel acts
  CHECK(eventually([&] { return state_of("/proc/" + std::to_string(iotap) + "/stat") == 'T'; }));
  if (write(go[1], "xyz", kThreads) != kThreads) abort();
  CHECK(eventually([&] {
    for (int tid : tids)
      if (char st = state_of("/proc/" + std::to_string(tid) + "/stat"); st && st != 'Z')
        return false;
    return true;
  }));
  std::vector<int> ids = held_ids(iotap);
  for (int tid : tids)
    CHECK(std::find(ids.begin(), ids.end(), tid) == ids.end());
  CHECK(std::find(ids.begin(), ids.end(), target) != ids.end()); // still alive, still held
  kill(iotap, SIGCONT);
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 30)));
  CHECK(eventually([&] { return untraced(target); }));
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  CHECK(contents(out).find("bye") != std::string::npos);
  for (int fd : {out, err, go[0], go[1], ready[0], ready[1]})
    close(fd);
}

// Where eBPF may not be used (here: as an unprivileged user), one line on
// standard error and status 1, before the process is touched.
void test_refused() {
  volatile long *count = shared_page();
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    for (;; usleep(1000))
      *count = *count + 1;
  }
  std::string cmd;
  if (geteuid() == 0) {
    if (access(g_iotap, X_OK) != 0 || system("setpriv --version >/dev/null 2>&1") != 0) {
      fprintf(stderr, "note: setpriv missing; the unprivileged refusal not checked\n");
      kill(target, SIGKILL);
      waitpid(target, nullptr, 0);
      return;
    }
    cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  int err = memfd_create("err", 0);
  std::string line = cmd + g_iotap + " --stop-free " + std::to_string(target) + " 2>/proc/" +
                     std::to_string(getpid()) + "/fd/" + std::to_string(err);
  int status = system(line.c_str());
  std::string e = contents(err);
  if (e.find("execute") != std::string::npos || e.find("denied") == 0) {
    fprintf(stderr, "note: iotap cannot be run as nobody here; refusal not checked\n");
  } else {
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string start = "iotap: --stop-free cannot run here: ";
    CHECK(e.compare(0, start.size(), start) == 0);
    CHECK(e.size() > start.size() && e.back() == '\n' && e.find('\n') == e.size() - 1);
    fprintf(stderr, "note: said %s", e.c_str());
  }
  std::string status_path = "/proc/" + std::to_string(target) + "/status";
  CHECK(status_field(status_path.c_str(), "TracerPid:", 10) == 0);
  long at = *count;
  CHECK(eventually([&] { return *count > at + 3; }));
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  close(err);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <iotap> overflow|untouched|threads|programs|exits|refused\n",
            argv[0]);
    return 2;
  }
  g_iotap = argv[1];
  const std::string group = argv[2];
  if (group == "refused") {
    test_refused();
    return g_failures == 0 ? 0 : 1;
  }
  std::string why = refusal();
  if (!why.empty()) {
    fprintf(stderr, "skipped: %s", why.c_str());
    return kSkip;
  }
  if (group == "overflow")
    test_overflow();
  else if (group == "untouched")
    test_untouched();
  else if (group == "threads")
    test_threads();
  else if (group == "programs")
    test_programs();
  else if (group == "exits")
    test_exits();
  else {
    fprintf(stderr, "unknown group %s\n", group.c_str());
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
