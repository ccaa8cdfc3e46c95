// Kernels built for the wider vectors a processor may have beyond what the
// build assumes (x86-64 with SSE2 only), each picked once by the loader (an
// ifunc, which Linux loaders resolve). Elsewhere only the plain build exists.
#pragma once
#include <cstdint>

#if defined(__x86_64__) && defined(__linux__)

// One body compiled three times: for AVX-512 (x86-64-v4), AVX2 and the plain
// build.
#define TOVARIN_WIDE_VECTORS [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]

// For a function declared once per target with bodies of their own (say, of
// vectors as wide as the target's): the three versions, and whether they
// exist here.
#define TOVARIN_TARGET_VERSIONS 1
#define TOVARIN_FOR_AVX512 [[gnu::target("arch=x86-64-v4")]]
#define TOVARIN_FOR_AVX2 [[gnu::target("avx2")]]
#define TOVARIN_FOR_ANY [[gnu::target("default")]]

#else

#define TOVARIN_WIDE_VECTORS
#define TOVARIN_TARGET_VERSIONS 0

#endif

namespace tovarin::core {
// The bits of a double but its sign: masked with them, a vector of doubles'
// bits gives the magnitudes, lane by lane.
inline constexpr std::int64_t kMagnitudeBits = 0x7fffffffffffffff;
}  // namespace tovarin::core
