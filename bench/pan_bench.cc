// Times the module's pan_ against the one-node-at-a-time reference, built with
// the same flags, on the eigenvalues of a first-difference quadratic form, and
// checks that both give the same bits. Prints one line per case.
#include "../regdiag/pan.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" void pan_reference_(const double *values, const int *weight_count,
                               const double *threshold, const int *node_count, double *result);

namespace {

using Routine = void (*)(const double *, const int *, const double *, const int *, double *);

struct Case {
  const char *name;
  int m;
  double x;
  double t;
  int n;
};

// Best time per call over several rounds, in nanoseconds.
double time_per_call(Routine f, const std::vector<double> &values, const Case &c, int calls) {
  double best = 1e300;
  for (int round = 0; round < 15; ++round) {
    volatile double sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      double r;
      f(values.data(), &c.m, &c.t, &c.n, &r);
      sink = sink + r;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

int main() {
  const Case cases[] = {{"a", 100, 1.5, 0.0, 15}, {"b", 40, 2.5, 0.2, 200}};
  bool all_same = true;
  std::printf("variant %s\n", CORVEX_VARIANT);
  for (const Case &c : cases) {
    std::vector<double> values{c.x};
    for (int k = 1; k <= c.m; ++k)
      values.push_back(2 - 2 * std::cos(M_PI * k / (c.m + 1)));
    double fast, ref;
    pan_(values.data(), &c.m, &c.t, &c.n, &fast);
    pan_reference_(values.data(), &c.m, &c.t, &c.n, &ref);
    const bool same = same_bits(fast, ref);
    all_same = all_same && same;
    const int calls = c.n > 100 ? 200 : 1000;
    const double t_ref = time_per_call(pan_reference_, values, c, calls);
    const double t_fast = time_per_call(pan_, values, c, calls);
    std::printf("  (%s) m=%d x=%g t=%g n=%d: reference %.2f us, pan %.2f us, %.2fx faster, "
                "result %.17g %s\n",
                c.name, c.m, c.x, c.t, c.n, t_ref / 1000, t_fast / 1000, t_ref / t_fast, fast,
                same ? "(bit-identical)" : "(DIFFERS from reference)");
  }
  return all_same ? 0 : 1;
}
