// Hot loops built twice, for baseline x86-64 and for CPUs with AVX2 and FMA; the loader picks
// the one the CPU runs. std::fma becomes one instruction instead of a library call, and the
// result is the same correctly rounded fused multiply-add either way.
#pragma once

// Defined empty on the command line, it builds the baseline path alone.
#ifndef VANTREL_FMA_CLONES
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define VANTREL_FMA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VANTREL_FMA_CLONES
#endif
#endif
