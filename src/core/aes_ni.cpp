// The AES-NI and VAES paths. Only the functions here carry the "aes" and
// "vaes" targets, so the rest of the build runs on any x86-64 processor;
// callers take a path only after aesni_supported() or vaes_supported().
// Helpers are macros or static functions with the same target, so no inline
// function compiled for these instructions is shared with code that runs
// without them. The VAES functions run whole groups of four blocks per
// register and leave what remains to the AES-NI ones.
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

namespace {

// Four blocks per 512-bit register, eight registers per step: the same
// pipeline depth as the AES-NI loop, four times the blocks.
constexpr std::size_t kWideBlocks = 4;
constexpr std::size_t kWideLanes = 8;

#define TOVARIN_VAES __attribute__((target("aes,avx512f,vaes")))
#define TOVARIN_WIDE_LOAD(p) _mm512_loadu_si512(reinterpret_cast<const void*>(p))
#define TOVARIN_WIDE_STORE(p, v) _mm512_storeu_si512(reinterpret_cast<void*>(p), (v))

// The round keys, each repeated in the four 128-bit lanes.
TOVARIN_VAES void broadcast_keys(const __m128i* keys, int rounds, __m512i* wide) {
    for (int i = 0; i <= rounds; ++i) wide[i] = _mm512_broadcast_i32x4(keys[i]);
}

// In 64-bit lanes: the last block of `before` followed by the first three of
// `blocks`, the cipher blocks each block of `blocks` is chained to.
#define TOVARIN_PREVIOUS(blocks, before) _mm512_alignr_epi64((blocks), (before), 6)

// The eight-register steps, then single registers; returns the blocks done,
// a multiple of four.
TOVARIN_VAES std::size_t wide_ecb(const __m512i* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t blocks, bool forward) {
    constexpr std::size_t step = kWideBlocks * kWideLanes;
    std::size_t i = 0;
    for (; i + step <= blocks; i += step) {
        __m512i b[kWideLanes];
        TOVARIN_EIGHT(b[j] = _mm512_xor_si512(TOVARIN_WIDE_LOAD(in + 16 * (i + kWideBlocks * j)), keys[0]));
        if (forward) {
            for (int r = 1; r < rounds; ++r) TOVARIN_EIGHT(b[j] = _mm512_aesenc_epi128(b[j], keys[r]));
            TOVARIN_EIGHT(b[j] = _mm512_aesenclast_epi128(b[j], keys[rounds]));
        } else {
            for (int r = 1; r < rounds; ++r) TOVARIN_EIGHT(b[j] = _mm512_aesdec_epi128(b[j], keys[r]));
            TOVARIN_EIGHT(b[j] = _mm512_aesdeclast_epi128(b[j], keys[rounds]));
        }
        TOVARIN_EIGHT(TOVARIN_WIDE_STORE(out + 16 * (i + kWideBlocks * j), b[j]));
    }
    for (; i + kWideBlocks <= blocks; i += kWideBlocks) {
        __m512i b = _mm512_xor_si512(TOVARIN_WIDE_LOAD(in + 16 * i), keys[0]);
        if (forward) {
            for (int r = 1; r < rounds; ++r) b = _mm512_aesenc_epi128(b, keys[r]);
            b = _mm512_aesenclast_epi128(b, keys[rounds]);
        } else {
            for (int r = 1; r < rounds; ++r) b = _mm512_aesdec_epi128(b, keys[r]);
            b = _mm512_aesdeclast_epi128(b, keys[rounds]);
        }
        TOVARIN_WIDE_STORE(out + 16 * i, b);
    }
    return i;
}

// The blocks before `out` reaches a 64-byte boundary (none when it is not
// on a 16-byte one), so that no 512-bit store straddles two cache lines;
// the input, when it lies as the output does (two bytes objects alike),
// comes aligned with it.
std::size_t blocks_before_line(const std::uint8_t* out, std::size_t blocks) {
    const auto address = reinterpret_cast<std::uintptr_t>(out);
    if (address % 16 != 0) return 0;
    const std::size_t head = ((64 - address % 64) % 64) / 16;
    return head < blocks ? head : blocks;
}

TOVARIN_VAES void vaes_ecb(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           bool forward) {
    const std::size_t head = blocks_before_line(out, blocks);
    ecb(s, in, out, head, forward);
    __m128i keys[kMaxRounds + 1];
    if (forward) load_keys(s, keys); else load_decryption_keys(s, keys);
    __m512i wide[kMaxRounds + 1];
    broadcast_keys(keys, s.rounds, wide);
    const std::size_t done = head + wide_ecb(wide, s.rounds, in + 16 * head, out + 16 * head, blocks - head, forward);
    ecb(s, in + 16 * done, out + 16 * done, blocks - done, forward);
}

}  // namespace

bool vaes_supported() {
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!aesni_supported() || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
        if ((ebx & bit_AVX512F) == 0 || (ecx & bit_VAES) == 0) return false;
        // The system must save the 512-bit registers: SSE, AVX, the mask
        // registers and both halves of the ZMM state enabled in XCR0.
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        constexpr unsigned kZmmState = 0xE6;
        return (low & kZmmState) == kZmmState;
    }();
    return supported;
}

TOVARIN_VAES void vaes_ecb_encrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t blocks) {
    vaes_ecb(s, in, out, blocks, true);
}

TOVARIN_VAES void vaes_ecb_decrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t blocks) {
    vaes_ecb(s, in, out, blocks, false);
}

TOVARIN_VAES void vaes_cbc_decrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in,
                                   std::uint8_t* out, std::size_t blocks) {
    __m128i narrow[kMaxRounds + 1];
    load_decryption_keys(s, narrow);
    __m512i keys[kMaxRounds + 1];
    broadcast_keys(narrow, s.rounds, keys);
    const int rounds = s.rounds;
    // The head's last cipher block is read before the head is deciphered:
    // `out` may be `in`.
    const std::size_t head = blocks_before_line(out, blocks);
    const __m128i before_wide = TOVARIN_LOAD(head > 0 ? in + 16 * (head - 1) : iv);
    aesni_cbc_decrypt(s, iv, in, out, head);
    // Its last 128-bit lane holds the cipher block before the next one.
    __m512i chain = _mm512_broadcast_i32x4(before_wide);
    constexpr std::size_t step = kWideBlocks * kWideLanes;
    std::size_t i = head;
    for (; i + step <= blocks; i += step) {
        // The cipher blocks are read before any write: `out` may be `in`.
        __m512i c[kWideLanes], b[kWideLanes];
        TOVARIN_EIGHT(c[j] = TOVARIN_WIDE_LOAD(in + 16 * (i + kWideBlocks * j)));
        TOVARIN_EIGHT(b[j] = _mm512_xor_si512(c[j], keys[0]));
        for (int r = 1; r < rounds; ++r) TOVARIN_EIGHT(b[j] = _mm512_aesdec_epi128(b[j], keys[r]));
        TOVARIN_EIGHT(b[j] = _mm512_aesdeclast_epi128(b[j], keys[rounds]));
        TOVARIN_EIGHT(TOVARIN_WIDE_STORE(
            out + 16 * (i + kWideBlocks * j),
            _mm512_xor_si512(b[j], TOVARIN_PREVIOUS(c[j], j == 0 ? chain : c[j == 0 ? 0 : j - 1]))));
        chain = c[kWideLanes - 1];
    }
    for (; i + kWideBlocks <= blocks; i += kWideBlocks) {
        const __m512i c = TOVARIN_WIDE_LOAD(in + 16 * i);
        __m512i b = _mm512_xor_si512(c, keys[0]);
        for (int r = 1; r < rounds; ++r) b = _mm512_aesdec_epi128(b, keys[r]);
        b = _mm512_aesdeclast_epi128(b, keys[rounds]);
        TOVARIN_WIDE_STORE(out + 16 * i, _mm512_xor_si512(b, TOVARIN_PREVIOUS(c, chain)));
        chain = c;
    }
    std::uint8_t last[kBlock];
    TOVARIN_STORE(last, _mm512_extracti32x4_epi32(chain, 3));
    aesni_cbc_decrypt(s, last, in + 16 * i, out + 16 * i, blocks - i);
}

#else  // Other processors have the table path alone.

bool aesni_supported() { return false; }
bool vaes_supported() { return false; }
void aesni_ecb_encrypt(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesni_ecb_decrypt(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesni_cbc_encrypt(const Schedule&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void aesni_cbc_decrypt(const Schedule&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void vaes_ecb_encrypt(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void vaes_ecb_decrypt(const Schedule&, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void vaes_cbc_decrypt(const Schedule&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}

#endif

}  // namespace tovarin::core::aes::detail
