/*
 * AES in ECB and CBC mode on whole 16-byte blocks, with lookup tables computed at compile time and
 * hardware paths beside them. A key goes through expand_key to round-key bytes, then through
 * make_schedule to the word forms that the table code reads for each direction; schedule_for_key
 * joins the two steps. The mode functions take that schedule and hand the blocks to the VAES,
 * AES-NI or table code, as the caller's Path says. They neither add nor remove padding:
 * checked_padding only measures it in data already decrypted.
 */
#include "core/aes.hpp"

#include <cstring>

namespace tovarin::core::aes {

namespace {

using Byte = std::uint8_t;
using Word = std::uint32_t;

// GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr Byte gf_double(Byte a) { return static_cast<Byte>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift and add, where adding is XOR: a is doubled once per bit of b and joins the product where
// the bit is set. For b = 3 the result is a ^ gf_double(a).
constexpr Byte gf_multiply(Byte a, Byte b) {
    Byte product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = gf_double(a);
        b >>= 1;
    }
    return product;
}

constexpr Byte rotate_left(Byte b, int n) { return static_cast<Byte>((b << n) | (b >> (8 - n))); }

// The S-box from its definition: the multiplicative inverse (0 for 0),
// then the affine map. Inverses come from powers of the generator 3.
constexpr std::array<Byte, 256> make_sbox() {
    std::array<Byte, 256> power{}, log{};
    Byte p = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = p;
        log[p] = static_cast<Byte>(i);
        // The powers of 3 pass through all 255 non-zero bytes before they return to 1, so every
        // non-zero x gets its logarithm.
        p = gf_multiply(p, 3);
    }
    std::array<Byte, 256> box{};
    for (int x = 0; x < 256; ++x) {
        // Since 3^255 = 1, the inverse of 3^n is 3^(255 - n). The remainder matters for x = 1: its
        // logarithm 0 would select power[255], which the loop never fills, instead of power[0] =
        // 1.
        const Byte inverse = x == 0 ? 0 : power[(255 - log[x]) % 255];
        box[x] = static_cast<Byte>(inverse ^ rotate_left(inverse, 1) ^ rotate_left(inverse, 2) ^
                                   rotate_left(inverse, 3) ^ rotate_left(inverse, 4) ^ 0x63);
    }
    return box;
}

// Needs a permutation: a value missing from box would leave a 0 in its place.
constexpr std::array<Byte, 256> invert(const std::array<Byte, 256>& box) {
    std::array<Byte, 256> inverse{};
    for (int x = 0; x < 256; ++x) inverse[box[x]] = static_cast<Byte>(x);
    return inverse;
}

constexpr std::array<Byte, 256> kSbox = make_sbox();
constexpr std::array<Byte, 256> kInvSbox = invert(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0x01] == 0x09);

constexpr Word pack(Byte b0, Byte b1, Byte b2, Byte b3) {
    return (Word(b0) << 24) | (Word(b1) << 16) | (Word(b2) << 8) | Word(b3);
}
// A shift by 32 is undefined for a 32-bit word, so n = 0, which make_tables passes for row 0, is
// answered apart.
constexpr Word rotate_right(Word w, int n) { return n == 0 ? w : (w >> n) | (w << (32 - n)); }

// Table r holds a substituted byte's contribution to a column when the byte
// sits in row r: the matrix column r times S(x), rows first to last from the
// high byte down.
using Tables = std::array<std::array<Word, 256>, 4>;

constexpr Tables make_tables(const std::array<Byte, 256>& box, Byte m0, Byte m1, Byte m2, Byte m3) {
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        const Byte s = box[x];
        const Word w = pack(gf_multiply(s, m0), gf_multiply(s, m1), gf_multiply(s, m2), gf_multiply(s, m3));
        // Each matrix column is the one before it moved down by one row, so a rotation by 8 bits
        // gives the next table: (2, 1, 1, 3) becomes (3, 2, 1, 1).
        for (int r = 0; r < 4; ++r) t[r][x] = rotate_right(w, 8 * r);
    }
    return t;
}

// MixColumns matrix column 0 is (2, 1, 1, 3); InvMixColumns column 0 is (14, 9, 13, 11).
constexpr Tables kEncTables = make_tables(kSbox, 2, 1, 1, 3);
constexpr Tables kDecTables = make_tables(kInvSbox, 14, 9, 13, 11);

Word load_word(const Byte* p) { return pack(p[0], p[1], p[2], p[3]); }

void store_word(Word w, Byte* p) {
    p[0] = static_cast<Byte>(w >> 24);
    p[1] = static_cast<Byte>(w >> 16);
    p[2] = static_cast<Byte>(w >> 8);
    p[3] = static_cast<Byte>(w);
}

Byte byte_of(Word w, int row) { return static_cast<Byte>(w >> (24 - 8 * row)); }

// InvMixColumns without the S-box step that kDecTables includes; make_schedule needs it for round
// keys.
Word inv_mix_word(Word w) {
    const Byte a0 = byte_of(w, 0), a1 = byte_of(w, 1), a2 = byte_of(w, 2), a3 = byte_of(w, 3);
    return pack(gf_multiply(a0, 14) ^ gf_multiply(a1, 11) ^ gf_multiply(a2, 13) ^ gf_multiply(a3, 9),
                gf_multiply(a0, 9) ^ gf_multiply(a1, 14) ^ gf_multiply(a2, 11) ^ gf_multiply(a3, 13),
                gf_multiply(a0, 13) ^ gf_multiply(a1, 9) ^ gf_multiply(a2, 14) ^ gf_multiply(a3, 11),
                gf_multiply(a0, 11) ^ gf_multiply(a1, 13) ^ gf_multiply(a2, 9) ^ gf_multiply(a3, 14));
}

// One table lookup per byte does SubBytes and MixColumns together, and the choice of source column
// does ShiftRows. The whole input is loaded before the first store, so in and out may be the same
// block.
void table_encrypt_block(const Schedule& s, const Byte* in, Byte* out) {
    const Word* rk = s.enc_words.data();
    const auto& T = kEncTables;
    Word s0 = load_word(in) ^ rk[0], s1 = load_word(in + 4) ^ rk[1];
    Word s2 = load_word(in + 8) ^ rk[2], s3 = load_word(in + 12) ^ rk[3];
    for (int round = 1; round < s.rounds; ++round) {
        rk += 4;
        // Row r of the new column c comes from column c + r (ShiftRows).
        const Word t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
        const Word t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
        const Word t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
        const Word t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
        // Replaced only now, because each new column reads a byte from all four old ones.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    // The last round has no MixColumns, so it takes bare S-box bytes instead of table words. With
    // 10 rounds the loop leaves rk at word 36, and this step moves it to words 40 to 43, the last
    // round key.
    rk += 4;
    const auto& S = kSbox;
    store_word(pack(S[s0 >> 24], S[(s1 >> 16) & 0xFF], S[(s2 >> 8) & 0xFF], S[s3 & 0xFF]) ^ rk[0], out);
    store_word(pack(S[s1 >> 24], S[(s2 >> 16) & 0xFF], S[(s3 >> 8) & 0xFF], S[s0 & 0xFF]) ^ rk[1], out + 4);
    store_word(pack(S[s2 >> 24], S[(s3 >> 16) & 0xFF], S[(s0 >> 8) & 0xFF], S[s1 & 0xFF]) ^ rk[2], out + 8);
    store_word(pack(S[s3 >> 24], S[(s0 >> 16) & 0xFF], S[(s1 >> 8) & 0xFF], S[s2 & 0xFF]) ^ rk[3], out + 12);
}

// The equivalent inverse cipher: the same sequence of steps as encryption, with the round key
// added after InvMixColumns. That order is right only with dec_words, whose inner round keys have
// been through inv_mix_word; enc_words in reverse would give wrong plaintext.
void table_decrypt_block(const Schedule& s, const Byte* in, Byte* out) {
    const Word* rk = s.dec_words.data();
    const auto& T = kDecTables;
    Word s0 = load_word(in) ^ rk[0], s1 = load_word(in + 4) ^ rk[1];
    Word s2 = load_word(in + 8) ^ rk[2], s3 = load_word(in + 12) ^ rk[3];
    for (int round = 1; round < s.rounds; ++round) {
        rk += 4;
        // Row r of the new column c comes from column c - r (InvShiftRows).
        const Word t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[0];
        const Word t1 = T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[1];
        const Word t2 = T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[2];
        const Word t3 = T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const auto& S = kInvSbox;
    store_word(pack(S[s0 >> 24], S[(s3 >> 16) & 0xFF], S[(s2 >> 8) & 0xFF], S[s1 & 0xFF]) ^ rk[0], out);
    store_word(pack(S[s1 >> 24], S[(s0 >> 16) & 0xFF], S[(s3 >> 8) & 0xFF], S[s2 & 0xFF]) ^ rk[1], out + 4);
    store_word(pack(S[s2 >> 24], S[(s1 >> 16) & 0xFF], S[(s0 >> 8) & 0xFF], S[s3 & 0xFF]) ^ rk[2], out + 8);
    store_word(pack(S[s3 >> 24], S[(s2 >> 16) & 0xFF], S[(s1 >> 8) & 0xFF], S[s0 & 0xFF]) ^ rk[3], out + 12);
}

void xor_into(Byte* target, const Byte* a, const Byte* b) {
    for (std::size_t i = 0; i < kBlock; ++i) target[i] = static_cast<Byte>(a[i] ^ b[i]);
}

void table_ecb_encrypt(const Schedule& s, const Byte* in, Byte* out, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) table_encrypt_block(s, in + i * kBlock, out + i * kBlock);
}

void table_ecb_decrypt(const Schedule& s, const Byte* in, Byte* out, std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) table_decrypt_block(s, in + i * kBlock, out + i * kBlock);
}

void table_cbc_encrypt(const Schedule& s, const Byte* iv, const Byte* in, Byte* out, std::size_t blocks) {
    Byte chain[kBlock], mixed[kBlock];
    std::memcpy(chain, iv, kBlock);
    for (std::size_t i = 0; i < blocks; ++i) {
        xor_into(mixed, in + i * kBlock, chain);
        // The ciphertext lands in chain, which makes it the mask for the next block as well. The
        // input was already read into mixed, so out may be in.
        table_encrypt_block(s, mixed, chain);
        std::memcpy(out + i * kBlock, chain, kBlock);
    }
}

void table_cbc_decrypt(const Schedule& s, const Byte* iv, const Byte* in, Byte* out, std::size_t blocks) {
    Byte chain[kBlock], cipher[kBlock], plain[kBlock];
    std::memcpy(chain, iv, kBlock);
    for (std::size_t i = 0; i < blocks; ++i) {
        // Kept before the write: `out` may be `in`.
        std::memcpy(cipher, in + i * kBlock, kBlock);
        table_decrypt_block(s, cipher, plain);
        xor_into(out + i * kBlock, plain, chain);
        std::memcpy(chain, cipher, kBlock);
    }
}

// All-ones when a <= b, else 0; a and b below 2^31.
Word mask_at_most(Word a, Word b) { return Word(0) - (((b - a) >> 31) ^ 1); }

}  // namespace

// The key length is in bytes; 0 means that AES has no such key size.
int rounds_for_key(std::size_t key_length) {
    switch (key_length) {
        case 16: return 10;
        case 24: return 12;
        case 32: return 14;
        default: return 0;
    }
}

// Each new word is the word nk places back XORed with the previous word, which is transformed
// first at certain positions. nk is the key length in words and nr the number of rounds; out must
// hold 16 * (nr + 1) bytes, 176 for a 16-byte key.
void expand_key(const std::uint8_t* key, int nk, int nr, std::uint8_t* out) {
    const int total = 4 * (nr + 1);
    std::memcpy(out, key, static_cast<std::size_t>(4 * nk));
    for (int i = nk; i < total; ++i) {
        Byte tmp[4];
        std::memcpy(tmp, out + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // Kept because tmp[0] is overwritten before the rotation needs its old value for
            // tmp[3].
            const Byte first = tmp[0];
            // The constants count from 0: with nk = 4, word 4 takes round_constant(0) = 1 and word
            // 40 takes round_constant(9) = 0x36.
            tmp[0] = static_cast<Byte>(kSbox[tmp[1]] ^ round_constant(i / nk - 1));
            tmp[1] = kSbox[tmp[2]];
            tmp[2] = kSbox[tmp[3]];
            tmp[3] = kSbox[first];
        } else if (nk > 6 && i % nk == 4) {
            // Reached only with 32-byte keys (nk = 8), at words 12, 20, 28 and so on: the S-box
            // alone, with no rotation or constant.
            for (Byte& b : tmp) b = kSbox[b];
        }
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<Byte>(out[4 * (i - nk) + j] ^ tmp[j]);
    }
}

Schedule make_schedule(int nr, const std::uint8_t* round_keys) {
    Schedule s;
    s.rounds = nr;
    const int words = 4 * (nr + 1);
    std::memcpy(s.enc.data(), round_keys, static_cast<std::size_t>(4 * words));
    for (int i = 0; i < words; ++i) s.enc_words[i] = load_word(round_keys + 4 * i);
    for (int round = 0; round <= nr; ++round) {
        for (int c = 0; c < 4; ++c) {
            // Decryption takes the round keys from last to first: with nr = 10, its round 1 uses
            // encryption words 36 to 39. InvMixColumns is linear, so mixing an inner key here lets
            // the block code add it after mixing the state. The first and last keys stay plain, as
            // no mixing step comes between them and the block's input or output.
            const Word w = s.enc_words[4 * (nr - round) + c];
            s.dec_words[4 * round + c] = (round == 0 || round == nr) ? w : inv_mix_word(w);
        }
    }
    return s;
}

// Expects a key_length of 16, 24 or 32 bytes, since the round count is used without a test.
Schedule schedule_for_key(const std::uint8_t* key, std::size_t key_length) {
    const int nr = rounds_for_key(key_length);
    std::uint8_t round_keys[kMaxScheduleBytes];
    expand_key(key, static_cast<int>(key_length / 4), nr, round_keys);
    return make_schedule(nr, round_keys);
}

// The path is followed as given, without asking the processor here; available_paths lists the ones
// to choose from.
void ecb_encrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, Path path) {
    if (path == Path::vaes) return detail::vaes_ecb_encrypt(s, in, out, blocks);
    if (path == Path::aesni) return detail::aesni_ecb_encrypt(s, in, out, blocks);
    table_ecb_encrypt(s, in, out, blocks);
}

void ecb_decrypt(const Schedule& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, Path path) {
    if (path == Path::vaes) return detail::vaes_ecb_decrypt(s, in, out, blocks);
    if (path == Path::aesni) return detail::aesni_ecb_decrypt(s, in, out, blocks);
    table_ecb_decrypt(s, in, out, blocks);
}

void cbc_encrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks, Path path) {
    // Each block needs the ciphertext of the one before it, so there are no independent blocks for
    // VAES to work on side by side, and both hardware paths share one routine.
    if (path == Path::vaes || path == Path::aesni) return detail::aesni_cbc_encrypt(s, iv, in, out, blocks);
    table_cbc_encrypt(s, iv, in, out, blocks);
}

void cbc_decrypt(const Schedule& s, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks, Path path) {
    if (path == Path::vaes) return detail::vaes_cbc_decrypt(s, iv, in, out, blocks);
    if (path == Path::aesni) return detail::aesni_cbc_decrypt(s, iv, in, out, blocks);
    table_cbc_decrypt(s, iv, in, out, blocks);
}

// Returns the length of PKCS #7 padding, or 0 when it is malformed. The verdict is gathered in a
// mask over the whole tail, with no early exit at the first wrong byte.
std::size_t checked_padding(const std::uint8_t* data, std::size_t length) {
    const std::size_t n = length < kBlock ? length : kBlock;
    // Without this return, empty data would make tail[n - 1] read outside the buffer.
    if (n == 0) return 0;
    const Byte* tail = data + (length - n);
    const Word k = tail[n - 1];
    const Word limit = static_cast<Word>(n);  // k <= length and k <= 16 together
    // The last byte must lie between 1 and limit; otherwise good starts at 0 and stays there.
    Word good = ~mask_at_most(k, 0) & mask_at_most(k, limit);
    for (std::size_t i = 0; i < n; ++i) {
        const Word from_end = static_cast<Word>(n - i);  // 1 for the last byte
        const Word differs = Word(0) - static_cast<Word>((tail[i] ^ k) != 0);
        // Only the last k bytes count. A tail ending in 03 03 03 keeps good and gives 3; one
        // ending in 02 03 03 differs at from_end = 3, within k, and gives 0.
        good &= ~(mask_at_most(from_end, k) & differs);
    }
    return static_cast<std::size_t>(k & good);
}

std::uint8_t xtime(std::uint8_t a) { return gf_double(a); }
std::uint8_t sbox(std::uint8_t x) { return kSbox[x]; }
std::uint8_t inv_sbox(std::uint8_t x) { return kInvSbox[x]; }

void mix_column(std::uint8_t col[4]) {
    const Byte a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    const Byte t = static_cast<Byte>(a0 ^ a1 ^ a2 ^ a3);
    // Gives 2*a0 ^ 3*a1 ^ a2 ^ a3 with a single doubling: a0 ^ t leaves a1 ^ a2 ^ a3, and the
    // doubled sum adds 2*a0 and 2*a1. The old bytes were copied first because every output depends
    // on all four.
    col[0] = static_cast<Byte>(a0 ^ t ^ gf_double(a0 ^ a1));
    col[1] = static_cast<Byte>(a1 ^ t ^ gf_double(a1 ^ a2));
    col[2] = static_cast<Byte>(a2 ^ t ^ gf_double(a2 ^ a3));
    col[3] = static_cast<Byte>(a3 ^ t ^ gf_double(a3 ^ a0));
}

// Doubles 1 in the field j times: j = 7 gives 0x80, and j = 8 wraps to 0x1B.
std::uint8_t round_constant(int j) {
    Byte r = 1;
    for (int i = 0; i < j; ++i) r = gf_double(r);
    return r;
}

// The result is a prefix of a fixed list, so VAES support brings the AES-NI path with it. Keep the
// preferred path last, since best_path takes the back. Support is asked for once per process, and
// the static array keeps the span valid.
std::span<const Path> available_paths() {
    static const std::array<Path, 3> all{Path::table, Path::aesni, Path::vaes};
    static const std::size_t count = detail::vaes_supported() ? 3 : detail::aesni_supported() ? 2 : 1;
    return {all.data(), count};
}

Path best_path() {
    static const Path best = available_paths().back();
    return best;
}

const char* path_name(Path path) {
    switch (path) {
        case Path::vaes: return "vaes";
        case Path::aesni: return "aesni";
        case Path::table: break;
    }
    // Outside the switch, so that a value matching no enumerator also gets a name.
    return "table";
}

}  // namespace tovarin::core::aes
