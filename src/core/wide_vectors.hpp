// Loops built for wider vectors than the build assumes: a function marked
// TOVARIN_WIDE_VECTORS is also compiled for AVX-512 and AVX2, and the loader
// picks the widest the processor has (an ifunc, which Linux loaders resolve;
// elsewhere only the baseline is built).
#pragma once

#if defined(__x86_64__) && defined(__linux__)
#define TOVARIN_WIDE_VECTORS [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#else
#define TOVARIN_WIDE_VECTORS
#endif
