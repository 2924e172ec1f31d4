// Marks the loops that want the FMA instruction and wide vectors: with VANTREL_ISA=dispatch
// each is built twice, for x86-64-v3 and for the baseline, and the loader picks the one the
// CPU runs. std::fma is exactly rounded on either path, so only the speed differs.
#pragma once

#if defined(VANTREL_DISPATCH) && defined(__x86_64__) && defined(__ELF__)
#define VANTREL_VECTOR_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VANTREL_VECTOR_KERNEL
#endif

// Kernels written with AVX2 and FMA intrinsics are built whenever the compiler can target them
// (always with dispatch) and run only where the CPU has them; the portable loops serve the rest.
#if defined(__x86_64__) && (defined(VANTREL_DISPATCH) || (defined(__AVX2__) && defined(__FMA__)))
#include <immintrin.h>
#define VANTREL_AVX2_KERNELS 1
#define VANTREL_AVX2 __attribute__((target("avx2,fma")))

namespace vantrel {

// Whether this CPU runs the AVX2 kernels, found once per process.
inline bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

}  // namespace vantrel
#endif
