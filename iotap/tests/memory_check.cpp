// Reading a stopped tracee's memory, both the bulk way and the word-by-word
// way: exact bytes at every alignment, up to the end of a mapping, and
// nothing from an unmapped address. Then the buffers of data calls made
// through the i386 entry, found from their 32-bit records in the tracee.
#include "call_bytes.h"
#include "tracee_memory.h"

#include <random>
#include <string>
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

namespace {

// The bytes gather_pieces finds for a call of the i386 entry.
std::string bytes_of(pid_t pid, uint64_t nr, std::vector<uint64_t> args, int64_t result) {
  CallSeen seen{io_call_find(IO_ARCH_I386, nr), IO_ARCH_I386, {}};
  if (!seen.call) return "(no call)";
  for (size_t i = 0; i < args.size(); ++i)
    seen.args[i] = args[i];
  if (seen.call->kind == IO_SOCKETCALL && !resolve_socketcall(pid, seen)) return "(socketcall)";
  Pieces ps = gather_pieces(pid, seen, result);
  std::string out(ps.total, '\0');
  size_t got = read_pieces(pid, ps, 0, out.data(), out.size());
  out.resize(got);
  return ps.complete ? out : out + "(incomplete)";
}

// Records of the i386 entry in memory below 4 GiB; same addresses in a copy
// of this process.
struct Low {
  unsigned char *at;
  uint64_t addr(int off) const { return reinterpret_cast<uintptr_t>(at + off); }
  void word(int off, uint64_t v) const { memcpy(at + off, &v, 4); }
  void text(int off, const char *s) const { memcpy(at + off, s, strlen(s)); }
};

Low make_i386_records() {
  Low l{static_cast<unsigned char *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0))};
  l.text(0, "alpha"), l.text(8, "beta"), l.text(16, "gamma");
  // iovecs at 64: alpha, beta, gamma
  l.word(64, l.addr(0)), l.word(68, 5), l.word(72, l.addr(8)), l.word(76, 4);
  l.word(80, l.addr(16)), l.word(84, 5);
  // msghdr at 128 naming the three iovecs
  l.word(128 + 8, l.addr(64)), l.word(128 + 12, 3);
  // socketcall arguments at 192: fd, msghdr, flags
  l.word(192, 5), l.word(196, l.addr(128)), l.word(200, 0);
  // two mmsghdrs at 256: first iovec alone (msg_len 5), last two (msg_len 7)
  l.word(256 + 8, l.addr(64)), l.word(256 + 12, 1), l.word(256 + 28, 5);
  l.word(288 + 8, l.addr(72)), l.word(288 + 12, 2), l.word(288 + 28, 7);
  return l;
}

void check_i386_records(pid_t child, const Low &l) {
  auto expect_eq = [](const std::string &got, const char *want, const char *what) {
    if (got == want) return;
    fprintf(stderr, "FAILED: %s: got \"%s\", want \"%s\"\n", what, got.c_str(), want);
    ++failures;
  };
  expect_eq(bytes_of(child, 146, {5, l.addr(64), 3}, 14), "alphabetagamma", "writev");
  expect_eq(bytes_of(child, 145, {5, l.addr(64), 3}, 7), "alphabe", "short readv");
  expect_eq(bytes_of(child, 4, {5, l.addr(8), 4}, 4), "beta", "write");
  // recv told to return a longer datagram's length: only what the buffers hold.
  expect_eq(bytes_of(child, 372, {5, l.addr(128), 0x20}, 100), "alphabetagamma", "recvmsg");
  expect_eq(bytes_of(child, 102, {16, l.addr(192)}, 9), "alphabeta", "socketcall sendmsg");
  expect_eq(bytes_of(child, 345, {5, l.addr(256), 2, 0}, 2), "alphabetagam", "sendmmsg");
  expect_eq(bytes_of(child, 345, {5, l.addr(256), 2, 0}, 1), "alpha", "first of sendmmsg");
  // Numbers of the other entry, or restarts, are no data calls.
  if (io_call_find(IO_ARCH_I386, 0) || io_call_find(IO_ARCH_I386, 1) ||
      io_call_find(IO_ARCH_X86_64, 219) || !io_call_find(IO_ARCH_X86_64, 0)) {
    fprintf(stderr, "FAILED: call numbers of the two entries\n");
    ++failures;
  }
}

} // namespace

int main() {
  const Low low = make_i386_records();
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
  check_i386_records(child, low);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return failures == 0 ? 0 : 1;
}
