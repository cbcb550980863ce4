// Times the module's pan_ on the benchmark's workloads against a bound that it
// measures on the machine it runs on, in the build's instruction set:
//
//   bound = divisions x (ns per division at full throughput)
//         + exp calls x (ns per exp) + cos calls x (ns per cos)
//
// Divisions are the procedure's own, one per node and included weight; the
// rate is that of the same multiply-subtract-divide step with enough
// independent chains in flight to saturate the divider (the best of 1 to 16
// registers of the build's width), values kept normal. Where t != 0 every
// node needs the maths library's scalar exp, and those calls and the cos of
// the n distinct angles count too, timed on the very arguments the workload
// needs; where t = 0 the bound is the divisions alone. pan's result is checked
// against the reference's bit for bit. Every figure is the best of many
// rounds, and the rounds of all figures are interleaved, so that outside load
// falls on all alike.
//
// Prints, per workload, what it counted and measured, and a line
//   row <variant> <workload> <bound us> <pan us> <pan / bound>
// for bench/pan-bench.sh's table. Exits with 1 when a result differs from the
// reference's.
#include "lanes.h"
#include "pan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" void pan_reference_(const double *values, const int *weight_count,
                               const double *threshold, const int *node_count, double *result);

namespace {

using Routine = void (*)(const double *, const int *, const double *, const int *, double *);
using Clock = std::chrono::steady_clock;

double elapsed_ns(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// ---- division throughput --------------------------------------------------

// R registers of chains H = (H * d) / (y - w_k) over `weights`, `reps` times.
// The weights alternate so that the factors d / (y - w_k) are 1.01 and 1/1.01:
// H stays near its start, normal, for ever.
template <int R> double chains(const double *weights, int count, int reps) {
  Vec h[R], d[R], y[R];
  for (int r = 0; r < R; ++r) {
    h[r] = Vec{} + (1 + 0.01 * r);
    d[r] = Vec{} + 1.2345678;
    y[r] = Vec{} + 3.3;
  }
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < count; ++k) {
      const double wk = weights[k];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r)
        h[r] = (h[r] * d[r]) / (y[r] - wk);
    }
  }
  double sum = 0;
  for (int r = 0; r < R; ++r)
    for (int l = 0; l < kWidth; ++l)
      sum += h[r][l];
  return sum;
}

template <int R> double ns_per_division(const double *weights, int count) {
  constexpr int reps = 200;
  const auto start = Clock::now();
  volatile double sink = chains<R>(weights, count, reps);
  (void)sink;
  return elapsed_ns(start) / (static_cast<double>(reps) * count * R * kWidth);
}

// Registers of chains in flight whose rates are measured; the bound takes the
// best, which the divider reaches once the chains cover its latency.
constexpr int kRegisterCounts[] = {1, 2, 4, 8, 16};
constexpr int kCounts = sizeof kRegisterCounts / sizeof kRegisterCounts[0];

// ns per division with each of kRegisterCounts in flight, lowered to what
// this round measures.
void division_rates(double (&best)[kCounts]) {
  double weights[100];
  for (int k = 0; k < 100; ++k)
    weights[k] = 3.3 - 1.2345678 * (k % 2 ? 1.01 : 1 / 1.01);
  const double rate[kCounts] = {ns_per_division<1>(weights, 100), ns_per_division<2>(weights, 100),
                                ns_per_division<4>(weights, 100), ns_per_division<8>(weights, 100),
                                ns_per_division<16>(weights, 100)};
  for (int i = 0; i < kCounts; ++i)
    best[i] = std::min(best[i], rate[i]);
}

// ---- the workloads and what they must compute -----------------------------

struct Workload {
  const char *name;
  const char *weights; // description
  int m;
  double x;
  double t;
  int n;
  std::vector<double> values; // x, then the weights
  std::int64_t divisions = 0;
  std::vector<double> exp_args; // one per node whose exponent is not zero
  std::vector<double> cos_args; // the n distinct angles
};

// Walks the procedure's intervals and nodes, counting divisions and
// collecting the arguments of exp and cos.
void tally(Workload &wl) {
  const double *w = wl.values.data();
  const int m = wl.m, n = wl.n;
  const double x = w[0], t = wl.t;
  const bool ascending = !(w[1] > w[m]);
  int k = 0;
  for (int i = ascending ? 1 : m; ascending ? i <= m : i >= 1; i += ascending ? 1 : -1) {
    if (w[i] >= x) {
      k = i;
      break;
    }
  }
  if (k == (ascending ? 1 : m) && 0 >= t) return;
  if (k == 0 && t >= 0) return;
  const int s = ascending ? (k == 0 ? m : k - 1) : k;
  const double h = t == 0 ? static_cast<double>((m - s) - s) : (w[1] - w[m]) * t;
  const bool leading = h >= 0;
  const int count = leading ? s : m - s;
  const double nu = 1.5707963267948966 / n;
  for (int j = 0; j < n; ++j)
    wl.cos_args.push_back(static_cast<double>(2 * j + 1) * nu);
  auto interval = [&](double u, double v, int excluded) {
    wl.divisions += static_cast<std::int64_t>(n) * (m - excluded);
    for (int j = 0; j < n; ++j) {
      const double y = (u + v) * 0.5 - std::cos(wl.cos_args[j]) * ((u - v) * 0.5);
      const double q = -(t / (y - x));
      if (q != 0) wl.exp_args.push_back(q);
    }
  };
  for (int p = 0; p < count / 2; ++p) {
    if (leading)
      interval(w[2 * p + 1], w[2 * p + 2], 2);
    else
      interval(w[m - 2 * p], w[m - 2 * p - 1], 2);
  }
  if (count % 2 == 1) interval(w[leading ? s : s + 1], x, 1);
}

Workload make(const char *name, const char *weights, int m, double x, double t, int n,
              double (*weight)(int k, int m)) {
  Workload wl{name, weights, m, x, t, n, {x}, 0, {}, {}};
  for (int k = 1; k <= m; ++k)
    wl.values.push_back(weight(k, m));
  tally(wl);
  return wl;
}

// Eigenvalues of a first-difference quadratic form.
double difference_form(int k, int m) {
  return 2 - 2 * std::cos(M_PI * k / (m + 1));
}

// Weights crowded at one end: 1 + 0.2 (k/m)^2.
double clustered(int k, int m) {
  const double r = static_cast<double>(k) / m;
  return 1 + 0.2 * r * r;
}

// ---- timing ----------------------------------------------------------------

// Time per call of f on the workload over `calls` calls, in nanoseconds.
double round_ns(Routine f, const Workload &wl, int calls) {
  double sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    double r;
    f(wl.values.data(), &wl.m, &wl.t, &wl.n, &r);
    sink = sink + r;
  }
  const double took = elapsed_ns(start);
  volatile double keep = sink;
  (void)keep;
  return took / calls;
}

// Time per call of a maths function over the arguments, in nanoseconds. The
// calls are independent of one another, so this is their throughput.
double call_ns(double (*f)(double), const std::vector<double> &args) {
  if (args.empty()) return 0;
  double sink = 0;
  const auto start = Clock::now();
  for (int rep = 0; rep < 20; ++rep)
    for (double a : args)
      sink = sink + f(a);
  const double took = elapsed_ns(start);
  volatile double keep = sink;
  (void)keep;
  return took / (20.0 * args.size());
}

double exp_of(double v) {
  return std::exp(v);
}
double cos_of(double v) {
  return std::cos(v);
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

int main() {
  Workload work[] = {
      make("a", "difference", 100, 1.5, 0.0, 15, difference_form),
      make("b", "difference", 40, 2.5, 0.2, 200, difference_form),
      make("clustered", "clustered", 100, 1.1, 0.0, 1000, clustered),
  };
  constexpr int kWork = sizeof work / sizeof work[0];

  // Calls per round: about 2 ms of pan; one call of the reference, every
  // fifth round.
  int calls[kWork];
  for (int i = 0; i < kWork; ++i) {
    const double once = round_ns(pan_, work[i], 1);
    calls[i] = std::max(1, static_cast<int>(2e6 / std::max(once, 1.0)));
  }

  constexpr int kRounds = 60;
  double rates[kCounts], pan_ns[kWork], ref_ns[kWork], exp_ns[kWork], cos_ns[kWork];
  std::fill(rates, rates + kCounts, 1e300);
  std::fill(pan_ns, pan_ns + kWork, 1e300);
  std::fill(ref_ns, ref_ns + kWork, 1e300);
  std::fill(exp_ns, exp_ns + kWork, 1e300);
  std::fill(cos_ns, cos_ns + kWork, 1e300);
  for (int round = 0; round < kRounds; ++round) {
    division_rates(rates);
    for (int i = 0; i < kWork; ++i) {
      exp_ns[i] = std::min(exp_ns[i], call_ns(exp_of, work[i].exp_args));
      cos_ns[i] = std::min(cos_ns[i], call_ns(cos_of, work[i].cos_args));
      pan_ns[i] = std::min(pan_ns[i], round_ns(pan_, work[i], calls[i]));
      if (round % 5 == 0) ref_ns[i] = std::min(ref_ns[i], round_ns(pan_reference_, work[i], 1));
    }
  }

  const double div_ns = *std::min_element(rates, rates + kCounts);
  std::printf("variant %s: %.3f ns per division at full throughput; by lanes in flight",
              CORVEX_VARIANT, div_ns);
  for (int i = 0; i < kCounts; ++i)
    std::printf("%s %d: %.3f", i ? "," : "", kRegisterCounts[i] * kWidth, rates[i]);
  std::printf(" (best of %d rounds)\n", kRounds);
  bool all_same = true;
  for (int i = 0; i < kWork; ++i) {
    const Workload &wl = work[i];
    double fast, ref;
    pan_(wl.values.data(), &wl.m, &wl.t, &wl.n, &fast);
    pan_reference_(wl.values.data(), &wl.m, &wl.t, &wl.n, &ref);
    const bool same = same_bits(fast, ref);
    all_same = all_same && same;
    const double exp_calls = static_cast<double>(wl.exp_args.size());
    const double cos_calls = wl.t != 0 ? static_cast<double>(wl.cos_args.size()) : 0;
    const double bound =
        static_cast<double>(wl.divisions) * div_ns + exp_calls * exp_ns[i] + cos_calls * cos_ns[i];
    std::printf("  (%s) m=%d x=%g t=%g n=%d, %s weights: %lld divisions", wl.name, wl.m, wl.x, wl.t,
                wl.n, wl.weights, static_cast<long long>(wl.divisions));
    if (exp_calls > 0)
      std::printf(", %.0f exp at %.2f ns, %.0f cos at %.2f ns", exp_calls, exp_ns[i], cos_calls,
                  cos_ns[i]);
    std::printf(
        "\n    bound %.2f us, pan %.2f us, ratio %.3f; reference %.1f us; result %.17g %s\n",
        bound / 1000, pan_ns[i] / 1000, pan_ns[i] / bound, ref_ns[i] / 1000, fast,
        same ? "(bit-identical)" : "(DIFFERS from reference)");
    std::printf("row %s %s %.3f %.3f %.4f\n", CORVEX_VARIANT, wl.name, bound / 1000,
                pan_ns[i] / 1000, pan_ns[i] / bound);
  }
  return all_same ? 0 : 1;
}
