// The width of the build's vector registers, in doubles, and the vector type
// pan's lanes live in. Every lane gets the same correctly rounded multiply,
// subtract, divide and square root as a scalar would.
#pragma once

#if defined(__AVX512F__)
constexpr int kWidth = 8;
#elif defined(__AVX__)
constexpr int kWidth = 4;
#else
constexpr int kWidth = 2;
#endif
typedef double Vec __attribute__((vector_size(kWidth * sizeof(double))));
