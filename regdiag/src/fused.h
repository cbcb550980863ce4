// The AVX2 and AVX-512 builds fuse exactly two operations of pan_; every other
// operation, in every build, is rounded on its own (-ffp-contract=off).
// x86-64-v3 and v4 define __FMA__, the baseline build does not.
#pragma once

#include <cmath>

// Node y = mean - cos(theta) * hd.
inline double pan_node(double mean, double cos_theta, double hd) {
#ifdef __FMA__
  return std::fma(-cos_theta, hd, mean);
#else
  return mean - cos_theta * hd;
#endif
}

// res + S * (-sgn), with sgn before its negation.
inline double pan_update(double res, double sum, double sgn) {
#ifdef __FMA__
  return std::fma(-sum, sgn, res);
#else
  return res + sum * (-sgn);
#endif
}
