#include "stopfree_calls.h"

#include "call_bytes.h"
#include "capture.h"
#include "i18n.h"
#include "io_calls.h"
#include "output.h"
#include "show.h"
#include "targets.h"
#include "tracee_memory.h"

#include <errno.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const Options *options;
ShowState shown; // header and duplicate state, shared with show_call
bool muted;      // standard output failed, or iotap ends: nothing more is shown
int failure;     // errno of that failure
const char *failed_step = "stdout";

// A failure inside the shared output path (which would end the program the
// ptrace mode's way) comes back here instead.
sigjmp_buf show_failed;
bool in_show;

void on_fail(const char *what) {
  if (!in_show) return; // not ours to catch: fail() goes on
  failure = errno;
  failed_step = what;
  muted = true;
  siglongjmp(show_failed, 1);
}

// What is known of one thread's calls: the number its next call must carry,
// and a call whose pieces have not all arrived.
struct Thread {
  int tid; // 0: free; -1: freed, still part of a probe chain
  uint64_t next_seq;
  bool partial;
  uint64_t seq, total;
  int fd;
  unsigned nr, arch;
  bool is_write;
  unsigned char *bytes;
  size_t len, cap;
};

// Open addressing by thread id; threads are at most kMaxTargets at a time.
constexpr unsigned kSlots = 4 * kMaxTargets;
Thread threads[kSlots];
int last_tid;
Thread *last_thread;

bool (*cut_of)(int tid, sf_cut &cut);

unsigned home(int tid) {
  return (static_cast<unsigned>(tid) * 2654435761u) & (kSlots - 1);
}

Thread *find(int tid, bool make) {
  if (tid == last_tid && last_thread) return last_thread;
  Thread *free_slot = nullptr;
  for (unsigned i = home(tid), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    Thread &t = threads[i];
    if (t.tid == tid) return last_tid = tid, last_thread = &t;
    if (t.tid == -1 && !free_slot) free_slot = &t;
    if (t.tid == 0) {
      if (!free_slot) free_slot = &t;
      break;
    }
  }
  if (!make || !free_slot) return nullptr;
  *free_slot = Thread{};
  free_slot->tid = tid;
  return last_tid = tid, last_thread = free_slot;
}

void reserve(Thread &t, size_t need) {
  if (need <= t.cap) return;
  size_t cap = t.cap ? t.cap : 65536;
  while (cap < need)
    cap *= 2;
  auto *grown = static_cast<unsigned char *>(realloc(t.bytes, cap));
  if (!grown) fail("malloc");
  t.bytes = grown;
  t.cap = cap;
}

const char *name_of(unsigned arch, unsigned nr) {
  const io_call *c = io_call_find(static_cast<io_arch>(arch), nr);
  return c ? c->name : "?";
}

// The bytes of a call: those the probe copied, then, for a cut call, the
// rest read from the stopped thread's memory.
struct Source {
  const unsigned char *head;
  size_t head_len;
  int tid;
  uint64_t addr;        // of the whole buffer in the thread
  const Pieces *pieces; // or, for a vector call, the buffers it names
};

size_t fetch(const void *ctx, uint64_t off, void *out, size_t n) {
  auto *src = static_cast<const Source *>(ctx);
  auto *to = static_cast<unsigned char *>(out);
  size_t done = 0;
  if (off < src->head_len) {
    done = n < src->head_len - off ? n : src->head_len - off;
    memcpy(to, src->head + off, done);
  }
  if (done == n) return done;
  if (src->pieces)
    return done + read_pieces(src->tid, *src->pieces, off + done, to + done, n - done);
  return done + read_tracee_memory(src->tid, src->addr + off + done, to + done, n - done);
}

void show(int tid, unsigned arch, unsigned nr, int fd, bool is_write, const Source &src,
          uint64_t total) {
  if (muted || !fd_selected(fd)) return;
  ByteSource bytes{fetch, &src, total};
  in_show = true;
  if (sigsetjmp(show_failed, 0) == 0)
    show_transfer(*options, shown, tid, name_of(arch, nr), fd, is_write, bytes);
  in_show = false;
}

void show_partial(Thread &t) {
  t.partial = false;
  show(t.tid, t.arch, t.nr, t.fd, t.is_write, Source{t.bytes, t.len, t.tid, 0, nullptr}, t.len);
}

void report_gap(int tid, int fd, unsigned long long bytes) {
  if (!muted) fflush(g_out);
  fprintf(stderr, tr("iotap: thread %d, fd %d: %llu bytes not captured\n"), tid, fd, bytes);
}

// The thread's incomplete call, if any, is shown as far as it came and the
// rest reported as lost.
void give_up_partial(Thread &t) {
  if (!t.partial) return;
  show_partial(t);
  report_gap(t.tid, t.fd, t.total - t.len);
}

// Calls of tid numbered from expected up to seq never reached the ring: the
// probe cut them and could not stop the thread. The thread map still holds
// the last of them.
void report_missing(int tid, uint64_t expected, uint64_t seq) {
  sf_cut cut{};
  if (!muted) fflush(g_out);
  if (cut_of && cut_of(tid, cut) && cut.seq + 1 == seq && expected == cut.seq) {
    fprintf(stderr, tr("iotap: thread %d: %s of %lld bytes not captured\n"), tid,
            name_of(cut.arch, cut.nr), static_cast<long long>(cut.result));
    return;
  }
  fprintf(stderr, tr("iotap: thread %d: %llu calls not captured\n"), tid,
          static_cast<unsigned long long>(seq - expected));
}

void check_seq(Thread &t, uint64_t seq) {
  if (seq > t.next_seq) report_missing(t.tid, t.next_seq, seq);
  t.next_seq = seq + 1;
}

} // namespace

void calls_init(const Options &opt, bool (*cut_lookup)(int tid, sf_cut &cut)) {
  options = &opt;
  cut_of = cut_lookup;
  shown.last_fd = num_fds > 0 ? fd_list[0] : 0;
  shown.last_dir = 3;
  shown.last_tid = 0;
  g_fail_hook = on_fail;
  g_batch_output = true; // flushed after each look at the ring
}

void calls_take_record(const void *record, size_t len) {
  if (len < sizeof(sf_chunk)) return;
  sf_chunk h;
  memcpy(&h, record, sizeof h);
  if (h.len > len - sizeof h) return;
  const auto *data = static_cast<const unsigned char *>(record) + sizeof h;
  int tid = static_cast<int>(h.tid);
  Thread *t = find(tid, true);
  if (!t) return;
  if (h.off == 0) {
    give_up_partial(*t);
    check_seq(*t, h.seq);
    if (h.len == h.total) { // the whole call in one piece: the common case
      show(tid, h.arch, h.nr, h.fd, h.dir, Source{data, h.len, tid, 0, nullptr}, h.len);
      return;
    }
    t->partial = true;
    t->seq = h.seq;
    t->total = h.total;
    t->fd = h.fd;
    t->nr = h.nr;
    t->arch = h.arch;
    t->is_write = h.dir;
    t->len = 0;
  } else if (!t->partial || t->seq != h.seq || t->len != h.off) {
    return; // the rest of a call given up already
  }
  reserve(*t, t->len + h.len);
  memcpy(t->bytes + t->len, data, h.len);
  t->len += h.len;
  if (t->len == t->total) show_partial(*t);
}

void calls_complete_cut(int tid, const sf_cut &cut) {
  Thread *t = find(tid, true);
  if (!t) return;
  if (t->partial && (t->seq != cut.seq || t->len != cut.off)) give_up_partial(*t);
  CallSeen seen{};
  seen.arch = static_cast<io_arch>(cut.arch);
  seen.call = io_call_find(seen.arch, cut.nr);
  memcpy(seen.args, cut.args, sizeof seen.args);
  if (!seen.call) return;
  if (t->partial) { // a call the probe copied in part
    t->partial = false;
    const io_call &c = *seen.call;
    uint64_t total = static_cast<uint64_t>(cut.result);
    Source src{t->bytes, t->len, tid, seen.args[c.data], nullptr};
    Pieces ps;
    if (c.kind != IO_BUFFER) {
      ps = gather_pieces(tid, seen, cut.result);
      src.pieces = &ps;
      // Buffers that cannot be named any more are shown as far as they are.
      if (ps.total > t->len && total > ps.total) total = ps.total;
    }
    show(tid, cut.arch, cut.nr, t->fd, t->is_write, src, total);
    return;
  }
  if (cut.off != 0) { // its first pieces went missing
    report_gap(tid, static_cast<int>(seen.args[seen.call->fd]),
               static_cast<unsigned long long>(cut.result) - cut.off);
    return;
  }
  check_seq(*t, cut.seq);
  if (muted) return;
  if (seen.call->kind == IO_SOCKETCALL && !resolve_socketcall(tid, seen)) return;
  in_show = true;
  if (sigsetjmp(show_failed, 0) == 0) show_call(*options, shown, tid, seen, cut.result);
  in_show = false;
}

void calls_end_thread(int tid) {
  Thread *t = find(tid, false);
  if (!t) return;
  give_up_partial(*t);
  free(t->bytes);
  *t = Thread{};
  t->tid = -1;
  last_thread = nullptr;
}

void calls_mute() {
  muted = true;
}

bool calls_flush() {
  if (!failure && !muted && (fflush(g_out) != 0 || ferror(g_out))) {
    failure = errno;
    muted = true;
  }
  errno = failure;
  return failure == 0;
}

const char *calls_failed_step() {
  return failed_step;
}
