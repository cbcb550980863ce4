// pan_: the probability that sum_k (w_k - x) z_k^2 < t, by Pan's procedure.
//
// Every node is evaluated with exactly the operations, in exactly the order and
// rounding, of the one-node-at-a-time evaluation, so results are identical to
// it bit for bit. Speed comes from the loop order instead. A node costs one
// dependent chain H = (H * d) / (y - w_k) over the weights, and a divider only
// reaches its throughput with many chains in flight: kLanes nodes run side by
// side (weights outer, nodes inner), kRegisters full vector registers of them.
// An interval has only n nodes, so the lanes take the nodes of consecutive
// intervals as they come. Intervals differ only in the one or two weights they
// leave out; on such a weight a lane whose interval excludes it multiplies and
// divides by 1, which gives back its H bit for bit.
//
// Setting up a node (its y, d and exp factor) and adding its term to the node
// sum are scalar work; it runs between the weights of the batch in flight, for
// the next and the previous batch, so that the divider never waits for it.
//
// cos(theta_j) does not depend on the interval: it is computed once per call
// when the nodes fit one chunk, otherwise once per chunk and group of kGroup
// intervals (the stack is bounded). exp stays the maths library's scalar
// function, called per node unless its argument is zero (exp(+-0) is exactly
// 1). Everything lives on the stack: the routine is re-entrant.
#include "pan.h"

#include "fused.h"
#include "lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr double kHalfPi = 1.5707963267948966;

typedef std::int64_t Mask __attribute__((vector_size(kWidth * sizeof(double))));

// Eight registers of division chains in flight, whatever their width (16, 32
// or 64 lanes): enough to cover the divide latency at full throughput on
// current x86-64 cores, where a wider register divides at least as many
// lanes per cycle as a narrower one.
constexpr int kRegisters = 8;
constexpr int kLanes = kRegisters * kWidth; // nodes evaluated side by side
constexpr int kChunk = 1024;                // nodes whose cosines are held at once
constexpr int kGroup = 64;                  // intervals sharing one pass over the cosines

// Which weights are integrated, or the result when none need be.
struct Block {
  bool decided; // value is the result, nothing to integrate
  double value;
  bool leading; // positions 1..s, otherwise s+1..m
  int split;    // s
  int count;    // weights in the block
  int sign;     // e
};

// One interval (u, v) with its excluded positions first..last (1-based).
struct Interval {
  double mean;
  double hd;
  int first;
  int last;
};

// Direction, split and side test. w is 1-based: w[0] is x.
Block choose_block(const double *w, int m, double t) {
  const double x = w[0];
  const int dir = w[1] > w[m] ? -1 : 1;
  const int start = dir == 1 ? 1 : m;
  int k = start;
  bool stopped = false;
  for (int i = 0; i < m; ++i, k += dir) {
    if (w[k] >= x) {
      stopped = true;
      break;
    }
  }
  if (stopped && k == start && 0 >= t) return {true, 0.0, false, 0, 0, 0};
  if (!stopped && t >= 0) return {true, 1.0, false, 0, 0, 0};
  int s;
  if (dir == 1)
    s = stopped ? k - 1 : m;
  else
    s = stopped ? k : 0;
  const double h = t == 0 ? static_cast<double>((m - s) - s) : (w[1] - w[m]) * t;
  if (h >= 0) return {false, 0.0, true, s, s, -dir};
  return {false, 0.0, false, s, m - s, dir};
}

// The i-th interval of the block, in integration order: pairs from the outer
// end of the block inwards, then the odd weight paired with x.
Interval interval_at(const double *w, int m, const Block &b, int i) {
  double u, v;
  int first, last;
  if (2 * i + 1 < b.count) {
    if (b.leading) {
      first = 2 * i + 1;
      last = first + 1;
      u = w[first];
      v = w[last];
    } else {
      last = m - 2 * i;
      first = last - 1;
      u = w[last];
      v = w[first];
    }
  } else {
    first = last = b.leading ? b.split : b.split + 1;
    u = w[first];
    v = w[0];
  }
  return {(u + v) * 0.5, (u - v) * 0.5, first, last};
}

Vec broadcast(double v) {
  return Vec{} + v;
}

// sqrt(|v|) lane by lane, correctly rounded like the scalar square root.
Vec sqrt_abs(Vec v) {
  const Vec a = reinterpret_cast<Vec>(reinterpret_cast<Mask>(v) & (Mask{} + INT64_MAX));
#if defined(__AVX512F__)
  // The masked form, all lanes on: the plain one trips a false uninitialised
  // warning in the compiler's own header.
  const __m512d av = reinterpret_cast<__m512d>(a);
  return reinterpret_cast<Vec>(_mm512_mask_sqrt_pd(av, 0xff, av));
#elif defined(__AVX__)
  return reinterpret_cast<Vec>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(a)));
#else
  return reinterpret_cast<Vec>(_mm_sqrt_pd(reinterpret_cast<__m128d>(a)));
#endif
}

// One batch of nodes in flight, lane by lane: node y, d = y - x, H, and the
// excluded positions of the lane's interval (exact as doubles). The lanes'
// excluded positions together span lo..hi; ilo..ihi are excluded by every lane
// (empty, ilo = hi + 1, when the batch holds more than one interval).
struct Batch {
  int count; // lanes holding nodes; the rest repeat the last node
  int lo, hi, ilo, ihi;
  int owner[kLanes]; // interval of each lane, relative to the pass
  alignas(64) double y[kLanes];
  alignas(64) double d[kLanes];
  alignas(64) double h[kLanes];
  alignas(64) double first[kLanes];
  alignas(64) double last[kLanes];
};

// The nodes of one pass flow through three batches: while one runs its
// chains, the next is set up lane by lane (node, d, exp) and the previous one's
// terms are added to their sums, a few lanes per weight, so that this scalar
// work, the maths library's exp included, overlaps the divisions instead of
// leaving the divider idle between batches.
struct Pass {
  const double *w;
  int m;
  double t;
  const Block *block;
  int g0, g1;              // intervals of the pass
  const double *cos_theta; // cosines of the pass's nodes
  int len;                 // nodes per interval in this pass
  double *sums;            // node sums of intervals g0.., relative

  // The next node to set up: node j of interval i, and nodes still to come.
  int i, j;
  Interval iv;
  std::int64_t left;

  Batch *setup = nullptr; // being set up, `ready` lanes done
  int ready = 0;
  const Batch *done = nullptr; // chains finished, `added` lanes added to the sums
  int added = 0;
  int stride = 1;    // weights per round of side work
  int per_round = 0; // lanes of each kind per round
};

// Starts setting up the next min(kLanes, left) nodes in b.
void begin_setup(Pass &p, Batch &b) {
  b.count = static_cast<int>(std::min<std::int64_t>(kLanes, p.left));
  p.left -= b.count;
  b.lo = b.ilo = p.iv.first;
  b.hi = b.ihi = p.iv.last;
  p.setup = &b;
  p.ready = 0;
}

// Sets up the next `count` lanes of the batch being set up, or as many as it
// still lacks.
void setup_lanes(Pass &p, int count) {
  Batch &b = *p.setup;
  const int stop = std::min(b.count, p.ready + count);
  // Locals, which the stores into the batch cannot alias.
  const double x = p.w[0], t = p.t;
  const int len = p.len, g0 = p.g0, g1 = p.g1;
  int i = p.i, j = p.j;
  Interval iv = p.iv;
  for (int l = p.ready; l < stop; ++l) {
    const double y = pan_node(iv.mean, p.cos_theta[j], iv.hd);
    const double d = y - x;
    b.y[l] = y;
    b.d[l] = d;
    // With t = 0, -(t / d) is a zero, whose exp is exactly 1, unless d is
    // zero or NaN.
    b.h[l] = t == 0 && d != 0 && d == d ? 1.0 : std::exp(-(t / d));
    b.first[l] = iv.first;
    b.last[l] = iv.last;
    b.owner[l] = i - g0;
    if (++j == len && ++i < g1) {
      j = 0;
      iv = interval_at(p.w, p.m, *p.block, i);
      if (l + 1 < b.count) {
        // Lanes of the next interval follow in this batch.
        b.lo = std::min(b.lo, iv.first);
        b.hi = std::max(b.hi, iv.last);
        b.ilo = std::max(b.ilo, iv.first);
        b.ihi = std::min(b.ihi, iv.last);
      }
    }
  }
  p.i = i;
  p.j = j;
  p.iv = iv;
  p.ready = stop;
}

// Completes the batch being set up: unused lanes repeat the last node, so
// that they stay as tame as it.
void end_setup(Pass &p) {
  Batch &b = *p.setup;
  setup_lanes(p, kLanes);
  if (b.ilo > b.ihi) {
    b.ilo = b.hi + 1;
    b.ihi = b.hi;
  }
  const int c = b.count - 1;
  for (int l = b.count; l < kLanes; ++l) {
    b.y[l] = b.y[c];
    b.d[l] = b.d[c];
    b.h[l] = b.h[c];
    b.first[l] = b.first[c];
    b.last[l] = b.last[c];
  }
}

// Adds the terms of the next `count` finished lanes, or of as many as are
// left, to their intervals' sums, in lane order.
void add_lanes(Pass &p, int count) {
  const Batch &b = *p.done;
  const int stop = std::min(b.count, p.added + count);
  for (int l = p.added; l < stop;) {
    const int o = b.owner[l];
    double sum = p.sums[o];
    for (; l < stop && b.owner[l] == o; ++l)
      sum = sum + b.h[l];
    p.sums[o] = sum;
  }
  p.added = stop;
}

// One round of side work. Out of line, so that the division loop around it
// keeps its registers and saves them only for this call.
[[gnu::noinline]] void side_round(Pass &p) {
  setup_lanes(p, p.per_round);
  add_lanes(p, p.per_round);
}

// H = (H * d) / (y - w_k) in the first R registers for the weights from..to,
// no lane excluding any of them; the side work after every p.stride weights.
template <int R>
void scale(Vec (&hv)[R], const Vec (&d)[R], const Vec (&y)[R], int from, int to, Pass &p) {
  // A local copy: the side work cannot reach it, so it stays in registers
  // except around the call.
  Vec h[R];
  std::memcpy(h, hv, sizeof h);
  int k = from;
  for (; k + p.stride - 1 <= to; k += p.stride) {
    for (int s = 0; s < p.stride; ++s) {
      const double wk = p.w[k + s];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        h[r] = (h[r] * d[r]) / (y[r] - wk);
    }
    side_round(p);
  }
  for (; k <= to; ++k) {
    const double wk = p.w[k];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      h[r] = (h[r] * d[r]) / (y[r] - wk);
  }
  std::memcpy(hv, h, sizeof h);
}

// The same for weights that some lanes exclude: those lanes take H * 1 / 1.
template <int R>
void scale_masked(Vec (&h)[R], const Vec (&d)[R], const Vec (&y)[R], const Batch &b,
                  const double *w, int from, int to) {
  const Vec one = broadcast(1.0);
  for (int k = from; k <= to; ++k) {
    const Vec wk = broadcast(w[k]);
    const Vec kv = broadcast(k);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      Vec first, last;
      std::memcpy(&first, b.first + r * kWidth, sizeof first);
      std::memcpy(&last, b.last + r * kWidth, sizeof last);
      const Mask keep = (kv < first) | (kv > last);
      const Vec num = keep ? d[r] : one;
      const Vec den = keep ? y[r] - wk : one;
      h[r] = (h[r] * num) / den;
    }
  }
}

// Runs the chains of the first R registers of b through the m weights and
// leaves sqrt(|H|) in b.h, doing the pass's side work on the way.
template <int R> void run_chains(Batch &b, Pass &p) {
  Vec h[R], d[R], y[R];
  std::memcpy(h, b.h, sizeof h);
  std::memcpy(d, b.d, sizeof d);
  std::memcpy(y, b.y, sizeof y);
  scale<R>(h, d, y, 1, b.lo - 1, p);
  scale_masked<R>(h, d, y, b, p.w, b.lo, b.ilo - 1);
  scale_masked<R>(h, d, y, b, p.w, b.ihi + 1, b.hi);
  scale<R>(h, d, y, b.hi + 1, p.m, p);
  for (int r = 0; r < R; ++r)
    h[r] = sqrt_abs(h[r]);
  std::memcpy(b.h, h, sizeof h);
}

void run_batch(Batch &b, Pass &p) {
  // Spread the side work over the weights that need no mask, about a lane
  // at a time: a larger share would leave the divider without work queued
  // while it runs, exp calls and all.
  const int plain = (b.lo - 1) + (p.m - b.hi);
  p.stride = std::max(1, plain / kLanes);
  const int rounds = std::max(1, (b.lo - 1) / p.stride + (p.m - b.hi) / p.stride);
  p.per_round = (kLanes + rounds - 1) / rounds;
  // A short batch runs only the registers it fills.
  const int regs = (b.count + kWidth - 1) / kWidth;
  if (regs > 4)
    run_chains<8>(b, p);
  else if (regs > 2)
    run_chains<4>(b, p);
  else if (regs > 1)
    run_chains<2>(b, p);
  else
    run_chains<1>(b, p);
}

// Nodes c0 .. c0 + len - 1 (cos_theta holds their cosines) of the intervals
// g0 .. g1 - 1, taken interval by interval and node by node, kLanes at a time;
// each node's term goes to sums[i - g0] in node order.
void run_pass(const double *w, int m, double t, const Block &blk, int g0, int g1,
              const double *cos_theta, int len, double *sums) {
  Batch batches[3];
  Pass p{.w = w,
         .m = m,
         .t = t,
         .block = &blk,
         .g0 = g0,
         .g1 = g1,
         .cos_theta = cos_theta,
         .len = len,
         .sums = sums,
         .i = g0,
         .j = 0,
         .iv = interval_at(w, m, blk, g0),
         .left = static_cast<std::int64_t>(g1 - g0) * len};
  Batch *done = &batches[0], *running = &batches[1], *next = &batches[2];
  done->count = 0;
  p.done = done;
  begin_setup(p, *running);
  end_setup(p);
  for (;;) {
    const bool more = p.left > 0;
    begin_setup(p, *next); // empty when no node is left
    run_batch(*running, p);
    add_lanes(p, kLanes);
    if (!more) break;
    end_setup(p);
    p.done = running;
    p.added = 0;
    std::swap(done, running);
    std::swap(running, next);
  }
  p.done = running;
  p.added = 0;
  add_lanes(p, kLanes);
}

// Fills cos_theta with cos(j * nu) for the nodes first .. first + count - 1
// (node i has j = 2i + 1).
void fill_cosines(double (&cos_theta)[kChunk], std::int64_t first, int count, double nu) {
  for (int i = 0; i < count; ++i)
    cos_theta[i] = std::cos(static_cast<double>(2 * (first + i) + 1) * nu);
}

double integrate(const double *w, int m, double t, int n, const Block &b) {
  const double nu = kHalfPi / n;
  double res = (b.sign + 1) * 0.5;
  double sgn = static_cast<double>(b.sign) / n;
  const int intervals = b.count / 2 + b.count % 2;
  double cos_theta[kChunk];
  std::int64_t held = -1; // first node of the chunk whose cosines cos_theta holds
  for (int g0 = 0; g0 < intervals; g0 += kGroup) {
    const int g1 = std::min(intervals, g0 + kGroup);
    double sums[kGroup] = {};
    for (std::int64_t c0 = 0; c0 < n; c0 += kChunk) {
      const int len = static_cast<int>(std::min<std::int64_t>(kChunk, n - c0));
      if (c0 != held) fill_cosines(cos_theta, c0, len, nu);
      held = c0;
      run_pass(w, m, t, b, g0, g1, cos_theta, len, sums);
    }
    for (int i = g0; i < g1; ++i) {
      res = pan_update(res, sums[i - g0], sgn);
      sgn = -sgn;
    }
  }
  return res;
}

} // namespace

extern "C" void pan_(const double *values, const int *weight_count, const double *threshold,
                     const int *node_count, double *result) {
  const int m = *weight_count;
  const double t = *threshold;
  double res;
  if (m <= 0) {
    // A NaN threshold gives 0: the value is 1 only when t >= 0 holds.
    res = t >= 0 ? 1.0 : 0.0;
  } else {
    const Block b = choose_block(values, m, t);
    res = b.decided ? b.value : integrate(values, m, t, *node_count, b);
  }
  *result = res;
}
