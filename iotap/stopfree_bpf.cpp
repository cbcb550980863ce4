/*
 * Sets up the in-kernel side of --stop-free with raw bpf(2) calls. load_probe creates five maps
 * (threads, ring, scratch, config and call table), fills the config and call table, and loads
 * three raw-tracepoint programs with the map descriptors patched into their instructions. It then
 * attaches them, seeds iotap's own thread entry and maps the ring. The Probe it fills is then used
 * by the thread-map helpers, by probe_set_sleeping, which rewrites the config, and by drain_ring,
 * which consumes ring records. Every failure comes back as text in one thread-local buffer that
 * each refusal overwrites.
 */
#include "stopfree_bpf.h"

#include "i18n.h"
#include "io_calls.h"
#include "stopfree_exit.h"   // generated: kExitInsns, kExitMapRefs
#include "stopfree_probe.h"  // generated: kProbeInsns, kProbeMapRefs
#include "stopfree_signal.h" // generated: kSignalInsns, kSignalMapRefs

#include <errno.h>
#include <linux/bpf.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long sys_bpf(int cmd, bpf_attr &attr) {
  // Returns a new descriptor or 0 on success, and -1 with errno set on failure.
  return syscall(__NR_bpf, cmd, &attr, sizeof attr);
}

// Objects carry iotap's pid in their names, so that they can be told apart
// in the kernel's lists (bpftool prog show, bpftool map show).
void name_object(char (&to)[BPF_OBJ_NAME_LEN]) {
  // snprintf truncates to BPF_OBJ_NAME_LEN bytes including the terminator; pid 12345 gives
  // "iotap_12345".
  snprintf(to, sizeof to, "iotap_%d", static_cast<int>(getpid()));
}

int create_map(unsigned type, unsigned key, unsigned value, unsigned entries) {
  bpf_attr a;
  // The whole union is zeroed because the kernel rejects a bpf_attr whose bytes beyond the
  // command's fields are not zero.
  memset(&a, 0, sizeof a);
  a.map_type = type;
  a.key_size = key;
  a.value_size = value;
  a.max_entries = entries;
  name_object(a.map_name);
  return static_cast<int>(sys_bpf(BPF_MAP_CREATE, a));
}

bool update(int map, const void *key, const void *value) {
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.map_fd = map;
  a.key = reinterpret_cast<unsigned long>(key);
  a.value = reinterpret_cast<unsigned long>(value);
  // Flags stay 0, so the entry is created or replaced; on false, errno is left for the caller.
  return sys_bpf(BPF_MAP_UPDATE_ELEM, a) == 0;
}

// The descriptor filter (iotap filters again), and how the probe wakes us.
void fill_config(sf_config &c, const int *fds, int num_fds, size_t ring_size, bool sleeping) {
  memset(&c, 0, sizeof c);
  // An empty list turns the filter off rather than matching nothing; descriptors outside [0,
  // SF_FD_LIMIT) are dropped.
  c.filter = num_fds > 0;
  for (int i = 0; i < num_fds; ++i)
    if (fds[i] >= 0 && fds[i] < SF_FD_LIMIT) c.wanted[fds[i]] = 1;
  // A quarter of the ring: with 4 << 20 bytes, wake_above is 1 << 20.
  c.wake_above = ring_size / 4;
  c.sleeping = sleeping;
  c.owner = static_cast<__u32>(getpid());
}

// Each refusal writes here and returns this buffer, so a reason stays valid only until the next
// refusal on the same thread.
thread_local char reason[512];

const char *refuse(const char *what) {
  snprintf(reason, sizeof reason, "%s", what);
  return reason;
}

// Why bpf(2) failed, for a map or the program.
const char *refuse_errno(int e) {
  if (e == ENOSYS) return refuse(tr("the kernel has no eBPF"));
  if (e == EPERM || e == EACCES)
    return refuse(
        tr("not permitted to load eBPF programs (needs root, or CAP_BPF and CAP_PERFMON)"));
  snprintf(reason, sizeof reason, "%s: %s", tr("the kernel refused an eBPF object"), strerror(e));
  return reason;
}

// The verifier's reason, for a program it refused: the last line of its
// log before the closing statistics.
const char *refuse_program(const char *log, int e) {
  // A permission error with an empty log is explained by errno alone.
  if ((e == EPERM || e == EACCES) && !log[0]) return refuse_errno(e);
  // Walks the log backwards line by line, skipping trailing newlines and stepping over lines
  // starting "processed " unless one is the first line. For "R1 invalid mem access\nprocessed 12
  // insns\n", start..end ends up covering "R1 invalid mem access".
  const char *end = log + strlen(log), *start = end;
  for (;;) {
    while (end > log && end[-1] == '\n')
      --end;
    start = end;
    while (start > log && start[-1] != '\n')
      --start;
    if (start == log || strncmp(start, "processed ", 10) != 0) break;
    end = start;
  }
  // An empty log, or one of only newlines, leaves start == end, so errno's text is used instead.
  if (start == end) {
    snprintf(reason, sizeof reason, "%s: %s", tr("the kernel refused the probe"), strerror(e));
    return reason;
  }
  // %.*s prints just the chosen line, since the log is not terminated there.
  snprintf(reason, sizeof reason, "%s: %.*s", tr("the kernel refused the probe"),
           static_cast<int>(end - start), start);
  return reason;
}

template <size_t n, size_t m>
int load_program(const Probe &p, const unsigned long long (&code)[n], const ProbeMapRef (&refs)[m],
                 char *log, size_t log_size) {
  // One static buffer per instantiation, overwritten and patched on each call.
  static bpf_insn insns[n];
  memcpy(insns, code, sizeof insns);
  // Each reference names an instruction whose immediate becomes a map descriptor;
  // BPF_PSEUDO_MAP_FD tells the kernel to read imm as a descriptor. An unknown map name gets -1.
  for (const ProbeMapRef &ref : refs) {
    int fd = strcmp(ref.map, "sf_threads") == 0   ? p.threads
             : strcmp(ref.map, "sf_ring") == 0    ? p.ring
             : strcmp(ref.map, "sf_scratch") == 0 ? p.scratch
             : strcmp(ref.map, "sf_config") == 0  ? p.config
             : strcmp(ref.map, "sf_calls") == 0   ? p.calls
                                                  : -1;
    insns[ref.insn].src_reg = BPF_PSEUDO_MAP_FD;
    insns[ref.insn].imm = fd;
  }
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.prog_type = BPF_PROG_TYPE_RAW_TRACEPOINT;
  a.insns = reinterpret_cast<unsigned long>(insns);
  // insn_cnt counts instructions, not bytes.
  a.insn_cnt = n;
  a.license = reinterpret_cast<unsigned long>("GPL");
  name_object(a.prog_name);
  int fd = static_cast<int>(sys_bpf(BPF_PROG_LOAD, a));
  // The first load runs without a log; only a failure is retried to get the verifier's text, and
  // log_size 0 skips that retry.
  if (fd >= 0 || log_size == 0) return fd;
  // Again, with the verifier's log, to say why.
  log[0] = 0;
  a.log_buf = reinterpret_cast<unsigned long>(log);
  a.log_size = static_cast<unsigned>(log_size);
  a.log_level = 1;
  return static_cast<int>(sys_bpf(BPF_PROG_LOAD, a));
}

} // namespace

const char *load_probe(Probe &p, size_t ring_size, const int *fds, int num_fds) {
  // Kernels before 5.11 charge maps to the locked-memory limit.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  // The result is ignored: if raising the limit fails, a later map creation fails and is reported
  // through its errno.
  setrlimit(RLIMIT_MEMLOCK, &unlimited);

  // Keyed by the 4-byte thread id, holding up to 4096 threads.
  p.threads = create_map(BPF_MAP_TYPE_HASH, 4, sizeof(sf_thread), 4096);
  if (p.threads < 0) return refuse_errno(errno);
  // A ring takes no key or value; max_entries is its byte size. EINVAL here is reported as a
  // kernel without this map type.
  p.ring = create_map(BPF_MAP_TYPE_RINGBUF, 0, 0, static_cast<unsigned>(ring_size));
  if (p.ring < 0) {
    if (errno == EINVAL)
      return refuse(tr("the kernel has no eBPF ring buffer (Linux 5.8 or later)"));
    return refuse_errno(errno);
  }
  p.scratch = create_map(BPF_MAP_TYPE_PERCPU_ARRAY, 4, sizeof(sf_scratch), 1);
  if (p.scratch < 0) return refuse_errno(errno);
  p.config = create_map(BPF_MAP_TYPE_ARRAY, 4, sizeof(sf_config), 1);
  if (p.config < 0) return refuse_errno(errno);
  static sf_config c;
  fill_config(c, fds, num_fds, ring_size, false);
  unsigned zero = 0;
  if (!update(p.config, &zero, &c)) return refuse_errno(errno);

  // The data calls, as iotap knows them: the probe copies single buffers,
  // iovec arrays and message headers itself and leaves every other kind to
  // iotap.
  p.calls = create_map(BPF_MAP_TYPE_ARRAY, 4, sizeof(sf_call), SF_ARCHES * SF_NRS);
  if (p.calls < 0) return refuse_errno(errno);
  const io_arch arches[SF_ARCHES] = {IO_ARCH_X86_64, IO_ARCH_I386, IO_ARCH_X32};
  for (unsigned a = 0; a < SF_ARCHES; ++a)
    for (unsigned nr = 0; nr < SF_NRS; ++nr) {
      const io_call *call = io_call_find(arches[a], nr);
      if (!call) continue;
      sf_call e{};
      e.kind = call->kind == IO_BUFFER    ? SF_BUFFER
               : call->kind == IO_VECTOR  ? SF_VECTOR
               : call->kind == IO_MESSAGE ? SF_MESSAGE
                                          : SF_LEFT;
      e.dir = call->dir == IO_OUT ? 1 : 0;
      // Negative argument positions become 0, as the fields are unsigned char.
      e.fd = static_cast<unsigned char>(call->fd < 0 ? 0 : call->fd);
      e.data = static_cast<unsigned char>(call->data < 0 ? 0 : call->data);
      e.count = static_cast<unsigned char>(call->count < 0 ? 0 : call->count);
      // Row-major key: architecture index 1, number 3 gives SF_NRS + 3.
      unsigned key = a * SF_NRS + nr;
      if (!update(p.calls, &key, &e)) return refuse_errno(errno);
    }

  static char log[1 << 16];
  // All three loads share one log; each failing load rewrites it before refuse_program reads it.
  p.prog = load_program(p, kProbeInsns, kProbeMapRefs, log, sizeof log);
  if (p.prog < 0) return refuse_program(log, errno);
  p.exit_prog = load_program(p, kExitInsns, kExitMapRefs, log, sizeof log);
  if (p.exit_prog < 0) return refuse_program(log, errno);
  p.signal_prog = load_program(p, kSignalInsns, kSignalMapRefs, log, sizeof log);
  if (p.signal_prog < 0) return refuse_program(log, errno);

  // Exits are watched before any call is: an entry never outlives its thread.
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.raw_tracepoint.name = reinterpret_cast<unsigned long>("sched_process_exit");
  a.raw_tracepoint.prog_fd = static_cast<unsigned>(p.exit_prog);
  // Attachment order is exit, then signal, then sys_exit.
  p.exit_link = static_cast<int>(sys_bpf(BPF_RAW_TRACEPOINT_OPEN, a));
  if (p.exit_link < 0) return refuse_errno(errno);
  memset(&a, 0, sizeof a);
  a.raw_tracepoint.name = reinterpret_cast<unsigned long>("signal_generate");
  a.raw_tracepoint.prog_fd = static_cast<unsigned>(p.signal_prog);
  p.signal_link = static_cast<int>(sys_bpf(BPF_RAW_TRACEPOINT_OPEN, a));
  if (p.signal_link < 0) return refuse_errno(errno);
  memset(&a, 0, sizeof a);
  a.raw_tracepoint.name = reinterpret_cast<unsigned long>("sys_exit");
  a.raw_tracepoint.prog_fd = static_cast<unsigned>(p.prog);
  p.link = static_cast<int>(sys_bpf(BPF_RAW_TRACEPOINT_OPEN, a));
  if (p.link < 0) {
    // ENOENT means the kernel has no sys_exit tracepoint to attach to.
    if (errno == ENOENT) return refuse(tr("the kernel has no system-call tracepoints"));
    return refuse_errno(errno);
  }
  // iotap's own entry: its next system call tells the probe its task.
  sf_thread self{};
  self.tgid = static_cast<__u32>(getpid());
  self.cut_state = SF_OWNER;
  // The pid is used as a thread id, so this entry keys the main thread.
  int me = static_cast<int>(getpid());
  if (!update(p.threads, &me, &self)) return refuse_errno(errno);

  // Offset 0 is the consumer page, mapped writable. From one page in comes the read-only producer
  // page, then the data pages twice over, hence a length of page + 2 * ring_size.
  long page = sysconf(_SC_PAGESIZE);
  void *cons = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, p.ring, 0);
  void *prod = mmap(nullptr, page + 2 * ring_size, PROT_READ, MAP_SHARED, p.ring, page);
  if (cons == MAP_FAILED || prod == MAP_FAILED) {
    snprintf(reason, sizeof reason, "%s: %s", tr("cannot map the eBPF ring buffer"),
             strerror(errno));
    return reason;
  }
  p.consumer_pos = static_cast<unsigned long *>(cons);
  p.producer_pos = static_cast<const unsigned long *>(prod);
  p.data = static_cast<const unsigned char *>(prod) + page;
  p.size = ring_size;
  // Null means success; every descriptor stays open in p.
  return nullptr;
}

bool probe_add_thread(const Probe &p, int tid, int tgid) {
  sf_thread t{};
  t.tgid = static_cast<__u32>(tgid);
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.map_fd = p.threads;
  a.key = reinterpret_cast<unsigned long>(&tid);
  a.value = reinterpret_cast<unsigned long>(&t);
  a.flags = BPF_NOEXIST; // an entry the thread has already is kept
  // An existing entry also counts as success.
  return sys_bpf(BPF_MAP_UPDATE_ELEM, a) == 0 || errno == EEXIST;
}

void probe_remove_thread(const Probe &p, int tid) {
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.map_fd = p.threads;
  a.key = reinterpret_cast<unsigned long>(&tid);
  // The result is ignored, so an absent tid is not an error.
  sys_bpf(BPF_MAP_DELETE_ELEM, a);
}

bool probe_thread(const Probe &p, int tid, sf_thread &out) {
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.map_fd = p.threads;
  a.key = reinterpret_cast<unsigned long>(&tid);
  a.value = reinterpret_cast<unsigned long>(&out);
  // out is written only on success.
  return sys_bpf(BPF_MAP_LOOKUP_ELEM, a) == 0;
}

void probe_set_sleeping(const Probe &p, const int *fds, int num_fds, bool sleeping) {
  static sf_config c;
  unsigned zero = 0;
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.map_fd = p.config;
  a.key = reinterpret_cast<unsigned long>(&zero);
  a.value = reinterpret_cast<unsigned long>(&c);
  // fill_config zeroes owner_task, so the current value is read first and put back; a failed
  // lookup makes it 0.
  __u64 task = sys_bpf(BPF_MAP_LOOKUP_ELEM, a) == 0 ? c.owner_task : 0;
  fill_config(c, fds, num_fds, p.size, sleeping);
  c.owner_task = task; // what the probe found
  // The result is ignored; the old config stays if the write fails.
  update(p.config, &zero, &c);
}

bool probe_set_thread(const Probe &p, int tid, const sf_thread &t) {
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.map_fd = p.threads;
  a.key = reinterpret_cast<unsigned long>(&tid);
  a.value = reinterpret_cast<unsigned long>(&t);
  a.flags = BPF_EXIST; // a thread that has exited meanwhile is not added back
  return sys_bpf(BPF_MAP_UPDATE_ELEM, a) == 0;
}

size_t drain_ring(const Probe &p, void (*take)(const void *, size_t, void *), void *arg) {
  size_t count = 0;
  // Relaxed, since only this process writes consumer_pos.
  unsigned long cons = __atomic_load_n(p.consumer_pos, __ATOMIC_RELAXED);
  // After catching up, producer_pos is read again, so records written meanwhile are taken in the
  // same call.
  for (;;) {
    // Acquire, so record bytes written before the kernel advanced producer_pos are visible here.
    unsigned long prod = __atomic_load_n(p.producer_pos, __ATOMIC_ACQUIRE);
    if (cons >= prod) break;
    while (cons < prod) {
      // The mask works as a modulo because size is a power of two. The double mapping lets a
      // record crossing the end read on contiguously.
      const unsigned char *at = p.data + (cons & (p.size - 1));
      unsigned hdr = __atomic_load_n(reinterpret_cast<const unsigned *>(at), __ATOMIC_ACQUIRE);
      // consumer_pos stays at a busy record, so the next drain resumes there.
      if (hdr & BPF_RINGBUF_BUSY_BIT) goto done; // still being written
      unsigned len = hdr & ~(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
      if (!(hdr & BPF_RINGBUF_DISCARD_BIT)) {
        take(at + BPF_RINGBUF_HDR_SZ, len, arg);
        ++count;
      }
      // Discarded records still advance. Each record takes its header plus data, rounded up to 8:
      // a 13-byte record with an 8-byte header moves cons by 24.
      cons += (len + BPF_RINGBUF_HDR_SZ + 7) & ~7UL;
      // Published after every record, so the kernel can reuse that space at once.
      __atomic_store_n(p.consumer_pos, cons, __ATOMIC_RELEASE);
    }
  }
done:
  return count;
}

unsigned long long probe_misses(const Probe &p) {
  bpf_prog_info info;
  memset(&info, 0, sizeof info);
  bpf_attr a;
  memset(&a, 0, sizeof a);
  a.info.bpf_fd = static_cast<unsigned>(p.prog);
  a.info.info_len = sizeof info;
  a.info.info = reinterpret_cast<unsigned long>(&info);
  // 0 also when the query fails; only runs of p.prog are counted, not the exit or signal programs.
  if (sys_bpf(BPF_OBJ_GET_INFO_BY_FD, a) != 0) return 0;
  return info.recursion_misses;
}
