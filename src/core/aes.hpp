// The AES block cipher (16-byte blocks; 128-, 192- and 256-bit keys) with the
// ECB and CBC modes and PKCS#7 padding. Three paths give identical bytes: a
// table path for every processor and, on x86-64 processors that have them,
// the AES-NI instructions on one block per register, and their 512-bit form
// (VAES with AVX-512) on four. No Python here; nothing static is written after start-up,
// so calls may run concurrently.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovarin::core::aes {

constexpr std::size_t kBlock = 16;
constexpr int kMaxRounds = 14;
constexpr std::size_t kMaxScheduleBytes = kBlock * (kMaxRounds + 1);

enum class Path { table, aesni, vaes };

// Round keys of one key, both directions. `enc` holds the rounds + 1 round
// keys in expansion order, 16 bytes each, first byte first; the words are the
// same keys as big-endian 32-bit values for the table path, `dec_words` the
// keys of the equivalent inverse cipher (reversed, middle keys through
// InvMixColumns).
struct Schedule {
    int rounds = 0;
    std::array<std::uint8_t, kMaxScheduleBytes> enc{};
    std::array<std::uint32_t, 4 * (kMaxRounds + 1)> enc_words{};
    std::array<std::uint32_t, 4 * (kMaxRounds + 1)> dec_words{};
};

// Rounds for a key of 16, 24 or 32 bytes; 0 for any other length.
int rounds_for_key(std::size_t key_length);

// Key expansion: the first 4 * nk bytes of `key` give nk words, expanded to
// 4 * (nr + 1) words written to `out` (16 * (nr + 1) bytes). nk must be 4, 6
// or 8 and nr 10, 12 or 14; the caller checks both.
void expand_key(const std::uint8_t* key, int nk, int nr, std::uint8_t* out);

// A schedule from nr (10, 12 or 14) and its 16 * (nr + 1) round-key bytes.
Schedule make_schedule(int nr, const std::uint8_t* round_keys);
// The schedule of a raw key of 16, 24 or 32 bytes.
Schedule schedule_for_key(const std::uint8_t* key, std::size_t key_length);

// `blocks` whole blocks from `in` to `out`. `in` and `out` either are the
// same buffer or do not overlap. The IV is 16 bytes.
void ecb_encrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, Path path);
void ecb_decrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, Path path);
void cbc_encrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks, Path path);
void cbc_decrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks, Path path);

// The elementary operations of enciphering or deciphering `bytes` bytes:
// about 20 per byte on the table path (a table read and an XOR per byte in
// each of 10 to 14 rounds). AES-NI and VAES are quicker, so the estimate
// only errs toward counting a buffer as long.
inline double cipher_work(std::size_t bytes) { return 20.0 * static_cast<double>(bytes); }

// PKCS#7: the number of padding bytes that follow `length` bytes for blocks of
// `block` bytes (1 to block).
inline std::size_t pad_length(std::size_t length, std::size_t block = kBlock) { return block - length % block; }

// The padding length k of the last bytes of data[0, length): 1 <= k <= 16,
// k <= length, and each of the last k bytes equal to k; 0 when the padding is
// invalid or length is 0. It reads the last min(length, 16) bytes without an
// early exit, so its time does not tell where the padding failed.
std::size_t checked_padding(const std::uint8_t* data, std::size_t length);

// Byte primitives of the cipher.
std::uint8_t xtime(std::uint8_t a);
std::uint8_t sbox(std::uint8_t x);
std::uint8_t inv_sbox(std::uint8_t x);
// MixColumns of one column in place.
void mix_column(std::uint8_t col[4]);
// Round constant j (from 0): x^j in GF(2^8).
std::uint8_t round_constant(int j);

// The paths of this processor, table first, in the order of Path; the one to
// use, the last of them.
std::span<const Path> available_paths();
Path best_path();
const char* path_name(Path path);

namespace detail {
// The AES-NI path (aes_ni.cpp); callers check aesni_supported() first.
bool aesni_supported();
void aesni_ecb_encrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
void aesni_ecb_decrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
void aesni_cbc_encrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks);
void aesni_cbc_decrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks);
// The VAES path (aes_ni.cpp), for the modes whose blocks are independent;
// callers check vaes_supported() first. CBC encryption is serial and takes
// the AES-NI path.
bool vaes_supported();
void vaes_ecb_encrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
void vaes_ecb_decrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
void vaes_cbc_decrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t blocks);
}  // namespace detail

}  // namespace tovarin::core::aes
