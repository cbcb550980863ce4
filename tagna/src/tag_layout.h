// Where a tag lives inside a double, and the few bit operations the routines
// share. Values are handled as 64-bit patterns so that the NaN payload is never
// touched by floating-point arithmetic.
#pragma once

#define R_NO_REMAP
#include <Rinternals.h>

#include <bit>
#include <cstdint>

#define TAGNA_EXPORT extern "C" __attribute__((visibility("default")))

inline constexpr int kFirstTagByte = 4;
inline constexpr int kSecondTagByte = 5;
inline constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

inline std::uint64_t bits_of(double v) {
  return std::bit_cast<std::uint64_t>(v);
}
inline double double_of(std::uint64_t u) {
  return std::bit_cast<double>(u);
}

// A NaN has every exponent bit set and a non-zero fraction. Written on the two
// 32-bit halves: the baseline instruction set has no 64-bit vector compare, and
// loops over this test should still run on vector registers.
inline bool is_nan_bits(std::uint64_t u) {
  const auto high = static_cast<std::int32_t>(static_cast<std::uint32_t>(u >> 32) & 0x7fffffffu);
  const auto low = static_cast<std::uint32_t>(u);
  return (high > 0x7ff00000) | ((high == 0x7ff00000) & (low != 0));
}

inline unsigned byte_at(std::uint64_t u, int index) {
  return static_cast<std::uint32_t>(u >> (8 * index)) & 0xffu;
}

inline std::uint64_t with_byte(std::uint64_t u, int index, unsigned char b) {
  const int shift = 8 * index;
  return (u & ~(std::uint64_t{0xff} << shift)) | (std::uint64_t{b} << shift);
}

inline bool is_negative_bits(std::uint64_t u) {
  return (static_cast<std::uint32_t>(u >> 32) >> 31) != 0;
}

// The sign marker is taken from R's own string for "-" so that it is whatever
// byte R stores for it. Only the byte is kept, so nothing needs protecting.
inline char sign_marker() {
  return R_CHAR(Rf_mkChar("-"))[0];
}
