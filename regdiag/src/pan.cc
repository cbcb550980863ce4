// pan_: the probability that sum_k (w_k - x) z_k^2 < t, by Pan's procedure.
//
// Every node is evaluated with exactly the operations, in exactly the order and
// rounding, of the one-node-at-a-time evaluation, so results are identical to
// it bit for bit. Speed comes from the loop order instead: the per-weight chain
// H = (H * d) / (y - w_k) is one long dependent sequence per node, so the nodes
// of an interval run side by side (weights outer, nodes inner), which lets
// vector lanes and independent chains overlap the divisions. cos(theta_j) does
// not depend on the interval and is computed once per call; only when both the
// nodes overflow one chunk and the block has more than kGroup intervals is a
// chunk's cosines computed again for each further group (the stack is bounded).
// Everything lives on the stack: the routine is re-entrant.
#include "pan.h"

#include "fused.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr int kLanes = 16;          // nodes evaluated side by side
constexpr int kChunk = 32 * kLanes; // nodes whose cosines are held at once
constexpr int kGroup = 64;          // intervals sharing one pass over the cosines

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

// Vector registers of the build's instruction set, in doubles. The weight loop
// runs on them directly: every lane gets the same correctly rounded multiply,
// subtract and divide as a scalar would.
#if defined(__AVX512F__)
constexpr int kWidth = 8;
#elif defined(__AVX__)
constexpr int kWidth = 4;
#else
constexpr int kWidth = 2;
#endif
constexpr int kVectors = kLanes / kWidth;
typedef double Vec __attribute__((vector_size(kWidth * sizeof(double))));

// H = (H * d) / (y - w_k) for the weights from..to, each lane its own chain.
void scale_by_weights(double (&h)[kLanes], const double (&d)[kLanes], const double (&y)[kLanes],
                      const double *w, int from, int to) {
  Vec hv[kVectors], dv[kVectors], yv[kVectors];
  std::memcpy(hv, h, sizeof hv);
  std::memcpy(dv, d, sizeof dv);
  std::memcpy(yv, y, sizeof yv);
  for (int k = from; k <= to; ++k) {
    const double wk = w[k];
    for (int i = 0; i < kVectors; ++i)
      hv[i] = (hv[i] * dv[i]) / (yv[i] - wk);
  }
  std::memcpy(h, hv, sizeof hv);
}

// Adds the terms of `count` consecutive nodes (count <= kLanes) to sum, in node
// order. cos_theta holds kLanes values; lanes past count are padding whose
// results are dropped.
double add_nodes(const double *w, int m, double t, const Interval &iv, const double *cos_theta,
                 int count, double sum) {
  const double x = w[0];
  double y[kLanes], d[kLanes], h[kLanes];
  for (int l = 0; l < kLanes; ++l)
    y[l] = pan_node(iv.mean, cos_theta[l], iv.hd);
  for (int l = 0; l < kLanes; ++l)
    d[l] = y[l] - x;
  for (int l = 0; l < kLanes; ++l) {
    // exp(+-0) is exactly 1: skip the call, which with t = 0 is every node.
    const double q = -(t / d[l]);
    h[l] = l >= count || q == 0 ? 1.0 : std::exp(q);
  }
  scale_by_weights(h, d, y, w, 1, iv.first - 1);
  scale_by_weights(h, d, y, w, iv.last + 1, m);
  for (int l = 0; l < count; ++l)
    sum = sum + std::sqrt(std::fabs(h[l]));
  return sum;
}

// Fills cos_theta with cos(j * nu) for the nodes first .. first + count - 1
// (node i has j = 2i + 1), padded with zeros to whole lane blocks.
void fill_cosines(double (&cos_theta)[kChunk], std::int64_t first, int count, double nu) {
  for (int i = 0; i < count; ++i)
    cos_theta[i] = std::cos(static_cast<double>(2 * (first + i) + 1) * nu);
  for (int i = count; i < kChunk; ++i)
    cos_theta[i] = 0.0;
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
      for (int i = g0; i < g1; ++i) {
        const Interval iv = interval_at(w, m, b, i);
        for (int l0 = 0; l0 < len; l0 += kLanes)
          sums[i - g0] =
              add_nodes(w, m, t, iv, cos_theta + l0, std::min(kLanes, len - l0), sums[i - g0]);
      }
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
