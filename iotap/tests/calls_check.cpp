// Every call family that moves data, against one expected stream; standard
// output that is non-blocking and slow; bytes that cannot be read.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Descriptors of the scenario: two files, stream and datagram socket pairs,
// two pipes.
enum : int {
  // Numbering starts at 110, so these descriptors print as 110 to 119: kStreamA is 112, kPipeR 116
  // and kPipe2W 119, as in the expected standard error below.
  kFile = 110,
  kFile2,
  kStreamA,
  kStreamB,
  kDgramA,
  kDgramB,
  kPipeR,
  kPipeW,
  kPipe2R,
  kPipe2W
};

// The stream iotap should print for a sequence of calls, headers included.
struct Expected {
  // out holds the headers and bytes so far; fd and dir hold the descriptor and direction of the
  // last add. dir starts at 3, which neither direction equals, so the first add always writes a
  // header.
  std::string out;
  int fd = kFile;
  int dir = 3;
  // A header is added only when the descriptor or direction changes, so back-to-back reads of one
  // fd run together: add(false, 110, "ab") then add(false, 110, "cd") gives "\nreading fd
  // 110:\nabcd".
  void add(bool is_write, int on, const std::string &bytes) {
    if (on != fd || int(is_write) != dir)
      out +=
          std::string("\n") + (is_write ? "writ" : "read") + "ing fd " + std::to_string(on) + ":\n";
    fd = on;
    dir = is_write;
    out += bytes;
  }
  // A copy between two descriptors shows as a read of the source followed by a write of the
  // destination, with the same bytes on each side.
  void moved(int from, int to, const std::string &bytes) {
    add(false, from, bytes);
    add(true, to, bytes);
  }
};

// Ends the target with code when a call returns something other than what the scenario expects;
// the test then sees a nonzero exit status, and the code tells which call it was.
void must(bool ok, int code) {
  if (!ok) _exit(code);
}

// The const_cast is needed because an iovec's base is non-const; every buffer made here goes only
// to calls that send or write it.
iovec iov(const char *s) {
  return {const_cast<char *>(s), strlen(s)};
}

// Each descriptor is put on its fixed number with dup2, so the headers in the expected stream are
// known in advance. kFile holds content at offset 0, and kFile2 starts empty.
void setup_descriptors(const std::string &content) {
  dup2(file_with(content), kFile);
  dup2(memfd_create("out", 0), kFile2);
  int sv[2];
  must(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, 20);
  dup2(sv[0], kStreamA);
  dup2(sv[1], kStreamB);
  must(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, 21);
  dup2(sv[0], kDgramA);
  dup2(sv[1], kDgramB);
  must(pipe(sv) == 0, 22);
  dup2(sv[0], kPipeR);
  dup2(sv[1], kPipeW);
  must(pipe(sv) == 0, 23);
  dup2(sv[0], kPipe2R);
  dup2(sv[1], kPipe2W);
}

// Positioned and vector calls on a file.
void file_calls(const std::string &c) {
  char b[256];
  // pread takes content[5..15) without moving the file offset, so the readv below still starts at
  // byte 0.
  must(pread(kFile, b, 10, 5) == 10, 30);
  must(pwrite(kFile2, "pw-data", 7, 0) == 7, 31);
  char x[4], y[3], z[100];
  iovec three[] = {{x, 4}, {y, 3}, {z, 100}};
  must(readv(kFile, three, 3) == static_cast<ssize_t>(c.size()), 32); // short: up to the end
  iovec parts[] = {iov("ab"), iov(""), iov("cde")};
  // The empty middle buffer adds nothing, so the five bytes show as "abcde".
  must(writev(kFile2, parts, 3) == 5, 33);
  iovec two[] = {{x, 4}, {z, 6}};
  // From offset 2 it reads 4 + 6 bytes, which is content[2..12).
  must(preadv(kFile, two, 2, 2) == 10, 34);
  iovec xyz[] = {iov("xy"), iov("z")};
  must(pwritev(kFile2, xyz, 2, 100) == 3, 35);
  iovec one[] = {{y, 3}};
  must(preadv2(kFile, one, 1, 7, 0) == 3, 36);
  iovec p2[] = {iov("p2")};
  // An offset of -1 makes pwritev2 use and advance the current file offset, as writev does.
  must(pwritev2(kFile2, p2, 1, -1, 0) == 2, 37);
}

void socket_calls() {
  char b[256];
  must(send(kStreamA, "send;", 5, 0) == 5, 40);
  must(recv(kStreamB, b, 5, 0) == 5, 41);
  must(sendto(kStreamA, "sendto;", 7, 0, nullptr, 0) == 7, 42);
  // recvfrom asks for 256 bytes, but only the 7 bytes of the sendto are queued.
  must(recvfrom(kStreamB, b, sizeof b, 0, nullptr, nullptr) == 7, 43);
  iovec out[] = {iov("msg-"), iov("one;")};
  msghdr m{};
  m.msg_iov = out;
  m.msg_iovlen = 2;
  must(sendmsg(kStreamA, &m, 0) == 8, 44);
  char r1[3], r2[100];
  iovec in[] = {{r1, 3}, {r2, 100}};
  m.msg_iov = in;
  // m is reused with msg_iovlen still 2. The 8 bytes land split as "msg" and "-one;" across the
  // two buffers, yet the expected stream shows them as one run.
  must(recvmsg(kStreamB, &m, 0) == 8, 45);

  // Datagrams: three messages each way, one of them empty.
  iovec m1[] = {iov("m1a"), iov("m1b")}, m2[] = {iov("m2")}, m3[] = {iov("")};
  // The array is value-initialized, so every name, control and flag field is zero and only the
  // iovecs differ.
  mmsghdr msgs[3]{};
  msgs[0].msg_hdr.msg_iov = m1;
  msgs[0].msg_hdr.msg_iovlen = 2;
  msgs[1].msg_hdr.msg_iov = m2;
  msgs[1].msg_hdr.msg_iovlen = 1;
  msgs[2].msg_hdr.msg_iov = m3;
  msgs[2].msg_hdr.msg_iovlen = 1;
  // The empty third datagram still counts as a sent message, so 3 is returned, but it adds no
  // bytes to the stream.
  must(sendmmsg(kDgramA, msgs, 3, 0) == 3, 46);
  char bufs[3][2][10];
  iovec ins[3][2];
  // Each message gets a 2-byte buffer and then a 10-byte one, so the 6-byte first datagram is
  // split into "m1" and "am1b". The expected read is the bytes of all three messages together.
  for (int i = 0; i < 3; ++i) {
    ins[i][0] = {bufs[i][0], 2};
    ins[i][1] = {bufs[i][1], 10};
    msgs[i].msg_hdr.msg_iov = ins[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  must(recvmmsg(kDgramB, msgs, 3, 0, nullptr) == 3, 47);
  // Asked for the real length of a longer datagram: only the buffer's bytes.
  must(write(kDgramA, "truncated-datagram", 18) == 18, 48);
  must(recv(kDgramB, b, 5, MSG_TRUNC) == 18, 49);
}

void pipe_calls() {
  char a[4], b[10];
  iovec out[] = {iov("vm"), iov("splice;")};
  // vmsplice on the write end puts 2 + 7 = 9 bytes into the pipe.
  must(vmsplice(kPipeW, out, 2, 0) == 9, 50);
  iovec in[] = {{a, 4}, {b, 10}};
  // On the read end, vmsplice copies out of the pipe into the iovecs: 4 bytes, then 5 of the 10.
  must(vmsplice(kPipeR, in, 2, 0) == 9, 51);
}

// Copies inside the kernel: shown where the bytes can be read back from a
// file, named on standard error where they cannot.
void copy_calls() {
  char b[64];
  off_t off = 3;
  // With an offset pointer, sendfile reads content[3..9) and moves off to 9; the file offset does
  // not move.
  must(sendfile(kStreamA, kFile, &off, 6) == 6 && off == 9, 60);
  must(recv(kStreamB, b, 6, 0) == 6, 61);
  must(lseek(kFile, 10, SEEK_SET) == 10, 62);
  // With nullptr, sendfile uses and advances the file offset that the lseek set, giving
  // content[10..14).
  must(sendfile(kStreamA, kFile, nullptr, 4) == 4, 63);
  must(recv(kStreamB, b, 4, 0) == 4, 64);
  off64_t in_off = 20, out_off = 200;
  // content[20..28) goes to kFile2 at 200; only in_off and out_off move, not the descriptors'
  // offsets.
  must(copy_file_range(kFile, &in_off, kFile2, &out_off, 8, 0) == 8, 65);
  in_off = 1;
  // This splice copies file to pipe from offset 1, giving content[1..6). The read that follows
  // drains it, so the pipe is empty for the next step.
  must(splice(kFile, &in_off, kPipeW, nullptr, 5, 0) == 5, 66);
  must(read(kPipeR, b, 5) == 5, 67);
  put(kPipeW, "to-file");
  out_off = 300;
  // The bytes can be read back from kFile2 at offset 300, so this pipe-to-file splice shows as a
  // move.
  must(splice(kPipeR, nullptr, kFile2, &out_off, 7, 0) == 7, 68);
  put(kPipeW, "teed");
  // tee copies the 4 bytes into the second pipe without consuming them, so both pipes then hold
  // "teed". Between two pipes no file holds the bytes, so this gives the first line expected on
  // standard error.
  must(tee(kPipeR, kPipe2W, 4, 0) == 4, 69);
  must(read(kPipeR, b, 4) == 4 && read(kPipe2R, b, 4) == 4, 70);
  put(kPipeW, "sock");
  // This pipe-to-socket splice cannot be read back from a file, so it gives the second
  // standard-error line; the recv on kStreamB still shows the bytes.
  must(splice(kPipeR, nullptr, kStreamA, nullptr, 4, 0) == 4, 71);
  must(recv(kStreamB, b, 4, 0) == 4, 72);
}

const std::vector<int> kAll = {kFile,   kFile2, kStreamA, kStreamB, kDgramA,
                               kDgramB, kPipeR, kPipeW,   kPipe2R,  kPipe2W};

// Whether this machine runs int $0x80 in a 64-bit process.
bool has_i386_entry() {
  fflush(nullptr);
  // The fork keeps the test process apart from the probe. If int $0x80 does not return the pid, or
  // the child dies by a signal (exit_code gives -1), the answer is false.
  int pid = fork();
  if (pid == 0) {
    long r;
    asm volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory"); // getpid
    _exit(r == getpid() ? 0 : 1);
  }
  int st;
  waitpid(pid, &st, 0);
  return exit_code(st) == 0;
}

// This follows the i386 convention: the number goes in eax, the arguments in ebx, ecx, edx and
// esi, and the result comes back in eax. The entry keeps only the low 32 bits, so any pointer
// passed must lie below 4 GiB.
long int80(long nr, long a, long b, long c, long d = 0) {
  long r;
  asm volatile("int $0x80" : "=a"(r) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
  return r;
}

// The calls of the i386 entry, made from this 64-bit program: records in
// their 32-bit layouts, in memory below 4 GiB.
void i386_calls() {
  // MAP_32BIT places the page below 4 GiB, so its addresses survive the 32-bit entry.
  auto *low = static_cast<char *>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  must(low != MAP_FAILED, 80);
  auto at = [&](int off) { return reinterpret_cast<long>(low + off); };
  // Stores the low 4 bytes of v, which is one 32-bit field of a record.
  auto word = [&](int off, long v) { memcpy(low + off, &v, 4); };
  strcpy(low, "i386-write;");
  must(int80(4, kPipeW, at(0), 11) == 11, 81); // write
  strcpy(low + 16, "vec-");
  strcpy(low + 24, "tor;");
  word(64, at(16)), word(68, 4), word(72, at(24)), word(76, 4); // two iovecs
  must(int80(146, kPipeW, at(64), 2) == 8, 82);                 // writev
  // The pipe holds 11 + 8 = 19 bytes, and this one read takes them all.
  must(int80(3, kPipeR, at(128), 19) == 19, 83);                // read
  // socketcall(SYS_SENDMSG, {fd, msghdr, flags}) with a 32-bit msghdr.
  memset(low + 256, 0, 28);
  // A 32-bit msghdr is 28 bytes, with msg_iov at offset 8 and msg_iovlen at 12; both point here at
  // the two iovecs at offset 64.
  word(256 + 8, at(64)), word(256 + 12, 2);
  // The socketcall argument block is three 32-bit words: the descriptor, the msghdr address and
  // the flags.
  word(320, kStreamA), word(324, at(256)), word(328, 0);
  must(int80(102, 16, at(320), 0) == 8, 84);
  char b[8];
  must(recv(kStreamB, b, 8, 0) == 8, 85);
  // sendmmsg with one 32-bit mmsghdr of one iovec.
  memset(low + 512, 0, 32);
  // A 32-bit mmsghdr is the 28-byte msghdr plus a 4-byte msg_len, 32 bytes in all. With msg_iovlen
  // 1, only the first iovec, "vec-", is sent.
  word(512 + 8, at(64)), word(512 + 12, 1);
  must(int80(345, kDgramA, at(512), 1, 0) == 1, 86);
  must(recv(kDgramB, b, 8, 0) == 4, 87);
}

} // namespace

void test_calls() {
  std::string content = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // 40 bytes
  // The adds follow the order of the scenario functions' calls, and each must match iotap's
  // stream, headers included.
  Expected e;
  // file_calls
  e.add(false, kFile, content.substr(5, 10));
  e.add(true, kFile2, "pw-data");
  e.add(false, kFile, content);
  e.add(true, kFile2, "abcde");
  e.add(false, kFile, content.substr(2, 10));
  e.add(true, kFile2, "xyz");
  e.add(false, kFile, content.substr(7, 3));
  e.add(true, kFile2, "p2");
  // socket_calls
  for (std::string s : {"send;", "sendto;", "msg-one;"}) {
    e.add(true, kStreamA, s);
    e.add(false, kStreamB, s);
  }
  e.add(true, kDgramA, "m1am1bm2");
  e.add(false, kDgramB, "m1am1bm2");
  e.add(true, kDgramA, "truncated-datagram");
  e.add(false, kDgramB, "trunc");
  // pipe_calls
  e.add(true, kPipeW, "vmsplice;");
  e.add(false, kPipeR, "vmsplice;");
  // copy_calls
  e.moved(kFile, kStreamA, content.substr(3, 6));
  e.add(false, kStreamB, content.substr(3, 6));
  e.moved(kFile, kStreamA, content.substr(10, 4));
  e.add(false, kStreamB, content.substr(10, 4));
  e.moved(kFile, kFile2, content.substr(20, 8));
  e.moved(kFile, kPipeW, content.substr(1, 5));
  e.add(false, kPipeR, content.substr(1, 5));
  e.add(true, kPipeW, "to-file");
  e.moved(kPipeR, kFile2, "to-file");
  e.add(true, kPipeW, "teed");
  e.add(false, kPipeR, "teed");
  // The tee's write into kPipe2W has no entry here, since it goes to standard error; the read from
  // kPipe2R still shows the bytes.
  e.add(false, kPipe2R, "teed");
  e.add(true, kPipeW, "sock");
  e.add(false, kStreamB, "sock");

  // quiet is false because standard error must hold the lines for the tee and for the
  // pipe-to-socket splice.
  Outcome o = trace(
      {"-8"}, kAll,
      [&] {
        // Setup runs before wait_traced, so the dup2 calls and the filling of the file are not
        // captured.
        setup_descriptors(content);
        wait_traced();
        file_calls(content);
        socket_calls();
        pipe_calls();
        copy_calls();
      },
      1, false);
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, e.out);
  std::string pid = std::to_string(o.target_pid);
  CHECK_EQ(o.err, "tee from fd 116 to fd 119 in pid " + pid +
                      " moved 4 bytes that cannot be shown\n"
                      "splice from fd 116 to fd 112 in pid " +
                      pid + " moved 4 bytes that cannot be shown\n");

  // The fd filter applies to each side of a copy; -d takes the written side
  // of a copy for a duplicate of the read side.
  auto copies = [&] {
    setup_descriptors(content);
    wait_traced();
    copy_calls();
  };
  // Only kStreamA and kFile2 are watched, so just the write sides of the copies into them appear.
  // The tee touches neither and gives no line.
  o = trace({"-8", "-d"}, {kStreamA, kFile2}, copies, 1, false);
  const std::string unshown = " moved 4 bytes that cannot be shown\n";
  CHECK_EQ(o.err, "splice from fd 116 to fd 112 in pid " + std::to_string(o.target_pid) + unshown);
  Expected f;
  f.fd = kStreamA;
  f.add(true, kStreamA, content.substr(3, 6));
  f.add(true, kStreamA, content.substr(10, 4));
  f.add(true, kFile2, content.substr(20, 8));
  f.add(true, kFile2, "to-file");
  CHECK_EQ(o.out, f.out);
  // With -n there are no headers. Both sides of each sendfile are watched, yet each copy appears
  // once; the copy to kFile2 and the splice into the pipe show through their kFile side.
  o = trace({"-8", "-d", "-n"}, {kFile, kStreamA}, copies, 1, false);
  CHECK_EQ(o.err, "splice from fd 116 to fd 112 in pid " + std::to_string(o.target_pid) + unshown);
  CHECK_EQ(o.out, content.substr(3, 6) + content.substr(10, 4) + content.substr(20, 8) +
                      content.substr(1, 5));

  // Calls of more buffers than one request reads: 600 messages of two
  // buffers each, and 1024 buffers of one writev.
  std::string many_msgs, many_bufs;
  // Each message is "<i|" followed by "i*7>", for example "<3|21>", and is sent as two buffers.
  for (int i = 0; i < 600; ++i)
    many_msgs += "<" + std::to_string(i) + "|" + std::to_string(i * 7) + ">";
  // Buffer i holds i % 5 copies of one letter, so lengths cycle from 0 to 4 and some buffers are
  // empty. The total is 204 * 10 + (0+1+2+3) = 2046 bytes.
  for (int i = 0; i < 1024; ++i)
    many_bufs += std::string(i % 5, static_cast<char>('a' + i % 26));
  o = trace({"-8", "-n"}, {kStreamA, kFile2}, [&] {
    setup_descriptors(content);
    std::vector<std::string> parts;
    for (int i = 0; i < 600; ++i) {
      parts.push_back("<" + std::to_string(i) + "|");
      parts.push_back(std::to_string(i * 7) + ">");
    }
    std::vector<iovec> iovs;
    // iovs is filled only after parts stops growing, and msgs only after iovs is full, so no
    // reallocation moves what the pointers name.
    for (auto &p : parts)
      iovs.push_back({p.data(), p.size()});
    std::vector<mmsghdr> msgs(600);
    for (int i = 0; i < 600; ++i) {
      msgs[i].msg_hdr.msg_iov = &iovs[2 * i];
      msgs[i].msg_hdr.msg_iovlen = 2;
    }
    std::vector<iovec> bufs(1024);
    size_t at = 0;
    for (int i = 0; i < 1024; ++i) {
      bufs[i] = {many_bufs.data() + at, static_cast<size_t>(i % 5)};
      at += i % 5;
    }
    int drain = fork(); // untraced: takes what the socket queues
    if (drain == 0) {
      // The drain reads until every message byte has arrived. End of stream before that exits 1,
      // which fails the waitpid check below.
      for (size_t got = 0; got < many_msgs.size();) {
        size_t n = get(kStreamB, 65536).size();
        if (n == 0) _exit(1);
        got += n;
      }
      _exit(0);
    }
    // Once the target closes its copy, the drain holds the only reading end.
    close(kStreamB);
    wait_traced();
    must(sendmmsg(kStreamA, msgs.data(), 600, 0) == 600, 90);
    // The writev sends 1024 buffers, some of them empty, and its count must equal the 2046 bytes.
    must(writev(kFile2, bufs.data(), 1024) == static_cast<ssize_t>(many_bufs.size()), 91);
    int st;
    must(waitpid(drain, &st, 0) == drain && exit_code(st) == 0, 92);
  });
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, many_msgs + many_bufs);

  // Where int $0x80 does not run, this part is skipped with a note rather than failed.
  if (!has_i386_entry()) {
    fprintf(stderr, "note: int $0x80 does not run on this machine; the i386 entry not checked\n");
    return;
  }
  o = trace({"-8"}, kAll, [&] {
    setup_descriptors(content);
    wait_traced();
    i386_calls();
  });
  Expected g;
  g.add(true, kPipeW, "i386-write;");
  g.add(true, kPipeW, "vec-tor;");
  // The two writes come back in one read of 19 bytes.
  g.add(false, kPipeR, "i386-write;vec-tor;");
  g.add(true, kStreamA, "vec-tor;");
  g.add(false, kStreamB, "vec-tor;");
  g.add(true, kDgramA, "vec-");
  g.add(false, kDgramB, "vec-");
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, g.out);
}

// A standard output left non-blocking, read slowly: iotap waits for room.
void test_slow_output() {
  std::string data;
  // The data is at least 2 << 20 bytes of comma-separated numbers, so the pipe fills many times
  // over.
  for (int i = 0; data.size() < (2 << 20); ++i)
    data += std::to_string(i) + ",";
  fflush(nullptr);
  int target = fork();
  if (target == 0) {
    dup2(open("/dev/null", O_WRONLY), kOutFd);
    wait_traced();
    for (size_t off = 0; off < data.size(); off += 65536)
      put(kOutFd, data.substr(off, 65536));
    _exit(0);
  }
  int p[2];
  if (pipe(p) != 0) abort();
  // The write end is made non-blocking and becomes iotap's standard output, so its writes can fail
  // with EAGAIN while the pipe is full.
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  int err = memfd_create("err", 0);
  int iotap = start_iotap({"-8", "-n", std::to_string(target), std::to_string(kOutFd)}, p[1], err);
  close(p[1]);
  std::string out;
  char buf[4096];
  // The loop reads until all the data has come or 20000 polls of 1 ms have found nothing, about 20
  // s of silence.
  for (int idle = 0; out.size() < data.size() && idle < 20000;) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 1) <= 0) {
      ++idle;
      continue;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
    usleep(100); // slower than the writer
  }
  CHECK(exit_code(wait_for(target, 60)) == 0);
  // The target has already ended, so iotap is stopped with SIGINT, as trace does.
  kill(iotap, SIGINT);
  CHECK(died_by_sigint(wait_for(iotap, 10)));
  close(p[0]);
  CHECK(out == data);
  CHECK_EQ(contents(err), std::string());
  close(err);
}

// Bytes iotap cannot read are named on standard error, and capture goes on.
void test_unreadable() {
  // A traced process that makes itself non-dumpable is out of reach of a
  // tracer without privileges.
  const int nobody = 65534;
  int binary = open(g_iotap, O_RDONLY);
  // AT_EACCESS makes the check use the effective ids.
  bool reachable = faccessat(AT_FDCWD, g_iotap, X_OK, AT_EACCESS) == 0;
  close(binary);
  fflush(nullptr);
  // The probe switches to nobody to learn whether that user can execute the binary; setgid comes
  // first, since after setuid the group could no longer change.
  int probe = fork();
  if (probe == 0) {
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(1);
    _exit(access(g_iotap, X_OK) == 0 ? 0 : 1);
  }
  int st;
  waitpid(probe, &st, 0);
  reachable = reachable && exit_code(st) == 0;
  // Only root can switch to nobody, so in any other case this part is skipped with a note.
  if (getuid() != 0 || !reachable) {
    fprintf(stderr,
            "note: not root, or iotap not executable by uid %d; the unprivileged tracer "
            "not checked\n",
            nobody);
  } else {
    // start_iotap switches iotap to this uid; the value is reset to -1 below so that later runs
    // use ours.
    g_iotap_uid = nobody;
    Outcome o = trace(
        {"-8"}, {kOutFd},
        [] {
          if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(10);
          prctl(PR_SET_DUMPABLE, 1); // the change of user made it non-dumpable
          wait_traced();
          put(kOutFd, "seen;");
          // While the target is non-dumpable, iotap cannot read this write's bytes, so only its
          // size appears, on standard error.
          prctl(PR_SET_DUMPABLE, 0);
          put(kOutFd, "secret");
          prctl(PR_SET_DUMPABLE, 1);
          put(kOutFd, "seen again;");
        },
        1, false);
    g_iotap_uid = -1;
    CHECK(exit_code(o.target_status) == 0);
    // There is one header only, because the unread write does not break the run of writes on fd
    // 100.
    CHECK_EQ(o.out, "\nwriting fd 100:\nseen;seen again;");
    CHECK_EQ(o.err, "Could not read 6 bytes of write on fd 100 in pid " +
                        std::to_string(o.target_pid) + "\n");
  }

  // Memory that is hidden even from the kernel's own reads of the process.
  Outcome o = trace(
      {"-8", "-n"}, {kOutFd},
      [] {
        int fd = static_cast<int>(syscall(SYS_memfd_secret, 0));
        if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(40);
        auto *secret =
            static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (secret == MAP_FAILED) _exit(40);
        memcpy(secret, "hidden", 6);
        wait_traced();
        put(kOutFd, "a;");
        // The source of this write is the secret memory, so iotap reports its 6 bytes as
        // unreadable and goes on to "b;".
        if (write(kOutFd, secret, 6) != 6) _exit(41);
        put(kOutFd, "b;");
      },
      1, false);
  // Exit 40 comes from the setup failing, so it means the feature is missing, not that the test
  // failed.
  if (exit_code(o.target_status) == 40) {
    fprintf(stderr, "note: memfd_secret is not available here; hidden memory not checked\n");
    return;
  }
  CHECK(exit_code(o.target_status) == 0);
  CHECK_EQ(o.out, "a;b;");
  CHECK_EQ(o.err, "Could not read 6 bytes of write on fd 100 in pid " +
                      std::to_string(o.target_pid) + "\n");
}
