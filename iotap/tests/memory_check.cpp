// Reading a stopped tracee's memory, both the bulk way and the word-by-word
// way: exact bytes at every alignment, up to the end of a mapping, and
// nothing from an unmapped address.
#include "tracee_memory.h"

#include <random>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static int failures;

static void expect(bool ok, const char *what, size_t off, size_t len) {
  if (ok) return;
  fprintf(stderr, "FAILED: %s at offset %zu, length %zu\n", what, off, len);
  ++failures;
}

int main() {
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> data(3 * page + 123);
  std::mt19937 rng(42);
  for (auto &b : data)
    b = static_cast<unsigned char>(rng());
  // A mapping whose last byte is followed by an unmapped page.
  auto *map = static_cast<unsigned char *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  munmap(map + page, page);
  for (long i = 0; i < page; ++i)
    map[i] = static_cast<unsigned char>(rng());

  pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(0);
  }
  int status;
  waitpid(child, &status, 0);
  if (!WIFSTOPPED(status)) {
    fprintf(stderr, "child did not stop\n");
    return 1;
  }
  // Same addresses in the child: it is a copy of this process.
  using Reader = size_t (*)(pid_t, uint64_t, void *, size_t);
  for (Reader read : {Reader{read_tracee_memory}, Reader{peek_tracee_memory}}) {
    std::vector<unsigned char> got(data.size() + 16);
    for (size_t off = 0; off < 9; ++off)
      for (size_t len :
           {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4097}, data.size() - 9}) {
        memset(got.data(), 0xa5, got.size());
        size_t n = read(child, reinterpret_cast<uintptr_t>(data.data() + off), got.data(), len);
        expect(n == len && memcmp(got.data(), data.data() + off, len) == 0, "bytes", off, len);
        expect(got[len] == 0xa5, "no write past the end", off, len);
      }
    for (size_t len : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{100}, size_t(page)}) {
      unsigned char *from = map + page - len;
      size_t n = read(child, reinterpret_cast<uintptr_t>(from), got.data(), len);
      expect(n == len && memcmp(got.data(), from, len) == 0, "end of mapping", page - len, len);
    }
    // Crossing into the unmapped page: what lies before it, nothing after.
    size_t n = read(child, reinterpret_cast<uintptr_t>(map + page - 5), got.data(), 20);
    expect(n == 5 && memcmp(got.data(), map + page - 5, 5) == 0, "partly unmapped", 0, 20);
    n = read(child, reinterpret_cast<uintptr_t>(map + page), got.data(), 8);
    expect(n == 0, "unmapped", 0, 8);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return failures == 0 ? 0 : 1;
}
