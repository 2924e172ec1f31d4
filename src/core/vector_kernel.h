// Marks the loops that want the FMA instruction and wide vectors: with VANTREL_ISA=dispatch
// each is built twice, for x86-64-v3 and for the baseline, and the loader picks the one the
// CPU runs. std::fma is exactly rounded on either path, so only the speed differs.
#pragma once

#if defined(VANTREL_DISPATCH) && defined(__x86_64__) && defined(__ELF__)
#define VANTREL_VECTOR_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VANTREL_VECTOR_KERNEL
#endif
