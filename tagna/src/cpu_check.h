// Which builds this processor runs. The builds are compiled for the psABI
// levels x86-64 (baseline), x86-64-v3 (avx2) and x86-64-v4 (avx512). A level
// counts only when CPUID reports every instruction-set feature it needs and
// the operating system saves the vector registers it uses (XCR0), as the
// psABI defines the levels. Asked through <cpuid.h> and the xgetbv
// instruction, which GCC and clang both provide, so that the packages build
// with any of them. The R packages, the test scripts and the benchmarks all
// ask through this one function (each R package keeps a copy of this file).
#pragma once

#include <cpuid.h>

#include <cstdint>
#include <string_view>

// The x86-64-v2, -v3 and -v4 feature bits, leaf by leaf, and the XCR0 state
// components each level needs the OS to save.
struct CpuLevelBits {
  unsigned leaf1_ecx; // CPUID.1:ECX
  unsigned leaf7_ebx; // CPUID.(7,0):EBX
  unsigned ext1_ecx;  // CPUID.80000001h:ECX
  std::uint64_t xcr0; // XGETBV(0)
};

// v2: SSE3 0, SSSE3 9, CMPXCHG16B 13, SSE4.1 19, SSE4.2 20, POPCNT 23; LAHF-SAHF 0 (ext).
// v3: + FMA 12, MOVBE 22, XSAVE 26, OSXSAVE 27, AVX 28, F16C 29; BMI1 3, AVX2 5,
//     BMI2 8 (leaf 7); LZCNT 5 (ext); XCR0 SSE 1 and AVX 2 state.
// v4: + AVX512F 16, AVX512DQ 17, AVX512CD 28, AVX512BW 30, AVX512VL 31 (leaf 7);
//     XCR0 opmask 5, ZMM_Hi256 6 and Hi16_ZMM 7 state.
constexpr unsigned kV2Leaf1 = 1u << 0 | 1u << 9 | 1u << 13 | 1u << 19 | 1u << 20 | 1u << 23;
constexpr CpuLevelBits kV3 = {kV2Leaf1 | 1u << 12 | 1u << 22 | 1u << 26 | 1u << 27 | 1u << 28 |
                                  1u << 29,
                              1u << 3 | 1u << 5 | 1u << 8, 1u << 0 | 1u << 5, 0x6};
constexpr CpuLevelBits kV4 = {kV3.leaf1_ecx,
                              kV3.leaf7_ebx | 1u << 16 | 1u << 17 | 1u << 28 | 1u << 30 | 1u << 31,
                              kV3.ext1_ecx, kV3.xcr0 | 0xe0};

// What this processor and OS offer, in the same terms.
inline CpuLevelBits cpu_level_bits() {
  CpuLevelBits have = {0, 0, 0, 0};
  unsigned a, b, c, d;
  const unsigned max_leaf = static_cast<unsigned>(__get_cpuid_max(0, nullptr));
  if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) have.leaf1_ecx = c;
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) have.leaf7_ebx = b;
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u &&
      __get_cpuid(0x80000001u, &a, &b, &c, &d))
    have.ext1_ecx = c;
  // XGETBV faults unless the OS has enabled XSAVE (OSXSAVE, bit 27).
  if (have.leaf1_ecx & 1u << 27) {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    have.xcr0 = static_cast<std::uint64_t>(hi) << 32 | lo;
  }
  return have;
}

inline bool cpu_has_level(const CpuLevelBits &have, const CpuLevelBits &need) {
  return (have.leaf1_ecx & need.leaf1_ecx) == need.leaf1_ecx &&
         (have.leaf7_ebx & need.leaf7_ebx) == need.leaf7_ebx &&
         (have.ext1_ecx & need.ext1_ecx) == need.ext1_ecx && (have.xcr0 & need.xcr0) == need.xcr0;
}

// 1 when the processor runs the build, 0 when it does not, -1 when no build
// has that name.
inline int cpu_runs_build(std::string_view build) {
  if (build == "baseline") return 1;
  if (build == "avx2") return cpu_has_level(cpu_level_bits(), kV3) ? 1 : 0;
  if (build == "avx512") return cpu_has_level(cpu_level_bits(), kV4) ? 1 : 0;
  return -1;
}
