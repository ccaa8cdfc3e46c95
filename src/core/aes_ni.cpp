// The AES-NI path. Only the functions here carry the "aes" target, so the
// rest of the build runs on any x86-64 processor; callers take this path only
// after aesni_supported(). Helpers are macros or static functions with the
// same target, so no inline function compiled for AES-NI is shared with
// code that runs without it.
#include "core/aes.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tovarin::core::aes::detail {

#if defined(__x86_64__)

namespace {

constexpr std::size_t kLanes = 8;

#define TOVARIN_AESNI __attribute__((target("aes,sse2")))

TOVARIN_AESNI void load_keys(const Schedule& s, __m128i* keys) {
    for (int i = 0; i <= s.rounds; ++i) keys[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.enc.data() + 16 * i));
}

// Keys of the equivalent inverse cipher: reversed, middle keys through InvMixColumns.
TOVARIN_AESNI void load_decryption_keys(const Schedule& s, __m128i* keys) {
    __m128i enc[kMaxRounds + 1];
    load_keys(s, enc);
    keys[0] = enc[s.rounds];
    for (int i = 1; i < s.rounds; ++i) keys[i] = _mm_aesimc_si128(enc[s.rounds - i]);
    keys[s.rounds] = enc[0];
}

TOVARIN_AESNI __m128i encrypt_one(__m128i b, const __m128i* keys, int rounds) {
    b = _mm_xor_si128(b, keys[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, keys[r]);
    return _mm_aesenclast_si128(b, keys[rounds]);
}

TOVARIN_AESNI __m128i decrypt_one(__m128i b, const __m128i* keys, int rounds) {
    b = _mm_xor_si128(b, keys[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, keys[r]);
    return _mm_aesdeclast_si128(b, keys[rounds]);
}

#define TOVARIN_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define TOVARIN_STORE(p, v) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), (v))

// Eight independent blocks per step keep the AES unit's pipeline full.
// Written out, not looped, so that the eight states stay in registers.
#define TOVARIN_LANE(n, statement) { constexpr std::size_t j = n; statement; }
#define TOVARIN_EIGHT(statement)                                                     \
    do {                                                                             \
        TOVARIN_LANE(0, statement) TOVARIN_LANE(1, statement) TOVARIN_LANE(2, statement) \
        TOVARIN_LANE(3, statement) TOVARIN_LANE(4, statement) TOVARIN_LANE(5, statement) \
        TOVARIN_LANE(6, statement) TOVARIN_LANE(7, statement)                            \
    } while (0)

TOVARIN_AESNI void ecb(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                       bool forward) {
    __m128i keys[kMaxRounds + 1];
    if (forward) load_keys(s, keys); else load_decryption_keys(s, keys);
    const int rounds = s.rounds;
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i b[kLanes];
        TOVARIN_EIGHT(b[j] = _mm_xor_si128(TOVARIN_LOAD(in + 16 * (i + j)), keys[0]));
        if (forward) {
            for (int r = 1; r < rounds; ++r) TOVARIN_EIGHT(b[j] = _mm_aesenc_si128(b[j], keys[r]));
            TOVARIN_EIGHT(b[j] = _mm_aesenclast_si128(b[j], keys[rounds]));
        } else {
            for (int r = 1; r < rounds; ++r) TOVARIN_EIGHT(b[j] = _mm_aesdec_si128(b[j], keys[r]));
            TOVARIN_EIGHT(b[j] = _mm_aesdeclast_si128(b[j], keys[rounds]));
        }
        TOVARIN_EIGHT(TOVARIN_STORE(out + 16 * (i + j), b[j]));
    }
    for (; i < blocks; ++i) {
        const __m128i b = TOVARIN_LOAD(in + 16 * i);
        TOVARIN_STORE(out + 16 * i, forward ? encrypt_one(b, keys, rounds) : decrypt_one(b, keys, rounds));
    }
}

}  // namespace

bool aesni_supported() {
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AES) != 0;
    }();
    return supported;
}

TOVARIN_AESNI void aesni_ecb_encrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) {
    ecb(s, in, out, blocks, true);
}

TOVARIN_AESNI void aesni_ecb_decrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out,
                                     std::size_t blocks) {
    ecb(s, in, out, blocks, false);
}

// Each block needs the one before: serial by nature.
TOVARIN_AESNI void aesni_cbc_encrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t blocks) {
    __m128i keys[kMaxRounds + 1];
    load_keys(s, keys);
    __m128i chain = TOVARIN_LOAD(iv);
    for (std::size_t i = 0; i < blocks; ++i) {
        chain = encrypt_one(_mm_xor_si128(TOVARIN_LOAD(in + 16 * i), chain), keys, s.rounds);
        TOVARIN_STORE(out + 16 * i, chain);
    }
}

TOVARIN_AESNI void aesni_cbc_decrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in,
                                     std::uint8_t* out, std::size_t blocks) {
    __m128i keys[kMaxRounds + 1];
    load_decryption_keys(s, keys);
    const int rounds = s.rounds;
    __m128i chain = TOVARIN_LOAD(iv);
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        // The cipher blocks are read before any write: `out` may be `in`.
        __m128i c[kLanes], b[kLanes];
        TOVARIN_EIGHT(c[j] = TOVARIN_LOAD(in + 16 * (i + j)));
        TOVARIN_EIGHT(b[j] = _mm_xor_si128(c[j], keys[0]));
        for (int r = 1; r < rounds; ++r) TOVARIN_EIGHT(b[j] = _mm_aesdec_si128(b[j], keys[r]));
        TOVARIN_EIGHT(b[j] = _mm_aesdeclast_si128(b[j], keys[rounds]));
        TOVARIN_EIGHT(TOVARIN_STORE(out + 16 * (i + j), _mm_xor_si128(b[j], j == 0 ? chain : c[j == 0 ? 0 : j - 1])));
        chain = c[kLanes - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c = TOVARIN_LOAD(in + 16 * i);
        TOVARIN_STORE(out + 16 * i, _mm_xor_si128(decrypt_one(c, keys, rounds), chain));
        chain = c;
    }
}

#else  // Other processors have the table path alone.

bool aesni_supported() { return false; }
void aesni_ecb_encrypt(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesni_ecb_decrypt(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesni_cbc_encrypt(const Schedule&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesni_cbc_decrypt(const Schedule&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}

#endif

}  // namespace tovarin::core::aes::detail
