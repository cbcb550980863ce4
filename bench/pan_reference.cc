// The straightforward evaluation of Pan's procedure: one node at a time, every
// operation in the written order. It is the yardstick for the module's pan_,
// which must agree with it bit for bit when both are built with the same flags.
#include <cmath>
#include <cstdint>

namespace {

double node_y(double mean, double c, double hd) {
#ifdef __FMA__
  return std::fma(-c, hd, mean);
#else
  return mean - c * hd;
#endif
}

double update(double res, double sum, double sgn) {
#ifdef __FMA__
  return std::fma(-sum, sgn, res);
#else
  return res + sum * (-sgn);
#endif
}

// Node sum of the interval (u, v) whose excluded weights are at positions
// first..last of w (1-based, w[0] is x).
double node_sum(const double *w, int m, double t, int n, double nu, double u, double v, int first,
                int last) {
  const double x = w[0];
  const double mean = (u + v) * 0.5;
  const double hd = (u - v) * 0.5;
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double theta = static_cast<double>(2 * i + 1) * nu;
    const double y = node_y(mean, std::cos(theta), hd);
    const double d = y - x;
    double h = std::exp(-(t / d));
    for (int k = 1; k <= m; ++k)
      if (k < first || k > last) h = (h * d) / (y - w[k]);
    sum = sum + std::sqrt(std::fabs(h));
  }
  return sum;
}

double reference(const double *w, int m, double t, int n) {
  if (m <= 0) return t >= 0 ? 1.0 : 0.0;
  const double x = w[0];
  const bool ascending = !(w[1] > w[m]);
  int k = 0;
  if (ascending) {
    for (int i = 1; i <= m && k == 0; ++i)
      if (w[i] >= x) k = i;
    if (k == 1 && 0 >= t) return 0.0;
  } else {
    for (int i = m; i >= 1 && k == 0; --i)
      if (w[i] >= x) k = i;
    if (k == m && 0 >= t) return 0.0;
  }
  if (k == 0 && t >= 0) return 1.0;
  const int dir = ascending ? 1 : -1;
  const int s = ascending ? (k == 0 ? m : k - 1) : k;
  const double h = t == 0 ? static_cast<double>((m - s) - s) : (w[1] - w[m]) * t;
  const bool leading = h >= 0;
  const int e = leading ? -dir : dir;
  const int count = leading ? s : m - s;

  const double nu = 1.5707963267948966 / n;
  double res = (e + 1) * 0.5;
  double sgn = static_cast<double>(e) / n;
  for (int p = 0; p < count / 2; ++p) {
    double sum;
    if (leading)
      sum = node_sum(w, m, t, n, nu, w[2 * p + 1], w[2 * p + 2], 2 * p + 1, 2 * p + 2);
    else
      sum = node_sum(w, m, t, n, nu, w[m - 2 * p], w[m - 2 * p - 1], m - 2 * p - 1, m - 2 * p);
    res = update(res, sum, sgn);
    sgn = -sgn;
  }
  if (count % 2 == 1) {
    const int at = leading ? s : s + 1;
    res = update(res, node_sum(w, m, t, n, nu, w[at], x, at, at), sgn);
  }
  return res;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void
pan_reference_(const double *values, const int *weight_count, const double *threshold,
               const int *node_count, double *result) {
  *result = reference(values, *weight_count, *threshold, *node_count);
}
