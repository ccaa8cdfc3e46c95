/*
 * Turns bytes into base64 text and back through one 24-bit integer per group: three bytes on one
 * side, four 6-bit values on the other. Encoding runs the same group writer over the head's whole
 * groups, the group that straddles head and body, and the rest of the body. Decoding gathers bad
 * characters in one flag word tested at the end, so output is written before the verdict is known.
 * decode_base64 does not check the length itself, so base64_decoded_size must have accepted the
 * text first.
 */
#include "core/base64_text.hpp"

#include <array>
#include <cstdint>

namespace tovarin::core {

namespace {

// Has bit 7 set, which no value from 0 to 63 has; group_bits relies on this to tell the two apart.
constexpr unsigned char kNotInAlphabet = 0xFF;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> alphabet_values() {
    std::array<unsigned char, 256> values{};
    for (auto& value : values) value = kNotInAlphabet;
    for (unsigned char i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
    return values;
}

constexpr std::array<unsigned char, 256> kValues = alphabet_values();

// A nonzero length must be at least 2, since text[length - 2] is read; base64_decoded_size tests
// for a multiple of four before it calls this.
std::size_t padding(const char* text, std::size_t length) {
    if (length == 0 || text[length - 1] != '=') return 0;
    return text[length - 2] == '=' ? 2 : 1;
}

// The 24 bits of the group at text; any character outside the alphabet sets
// bit 31 of `bad`.
std::uint32_t group_bits(const char* text, std::uint32_t& bad) {
    const std::uint32_t a = kValues[static_cast<unsigned char>(text[0])];
    const std::uint32_t b = kValues[static_cast<unsigned char>(text[1])];
    const std::uint32_t c = kValues[static_cast<unsigned char>(text[2])];
    const std::uint32_t d = kValues[static_cast<unsigned char>(text[3])];
    // Bit 7 of a value lands on bit 31: 0xFF sets it, while the largest valid value, 63, gives
    // 0x3F000000 and leaves it clear.
    bad |= (a | b | c | d) << 24;
    return (a << 18) | (b << 12) | (c << 6) | d;
}

// The characters of in[0, size), padded at the end; returns past the last.
char* encode_bytes(const unsigned char* in, std::size_t size, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const std::uint32_t bits = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = kAlphabet[bits >> 18];
        out[1] = kAlphabet[(bits >> 12) & 63];
        out[2] = kAlphabet[(bits >> 6) & 63];
        out[3] = kAlphabet[bits & 63];
    }
    const std::size_t left = size - i;
    if (left == 0) return out;
    // One byte left gives two characters and "==", two give three and "="; the absent bytes count
    // as zero bits.
    const std::uint32_t bits = (std::uint32_t{in[i]} << 16) | (left == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[0] = kAlphabet[bits >> 18];
    out[1] = kAlphabet[(bits >> 12) & 63];
    out[2] = left == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    out[3] = '=';
    return out + 4;
}

}  // namespace

// Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, and 0 bytes give 0.
std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void encode_base64(const unsigned char* head, std::size_t head_size, const unsigned char* body,
                   std::size_t body_size, char* out) {
    // Only whole groups of the head are written first, as a partial one would put '=' in the
    // middle of the text.
    const std::size_t head_left = head_size % 3;
    out = encode_bytes(head, head_size - head_left, out);
    if (head_left == 0) {
        encode_bytes(body, body_size, out);
        return;
    }
    // The group that straddles the two: the head's last bytes and the body's first.
    unsigned char straddling[3];
    std::size_t filled = 0;
    for (std::size_t i = head_size - head_left; i < head_size; ++i) straddling[filled++] = head[i];
    std::size_t taken = 0;
    while (filled < 3 && taken < body_size) straddling[filled++] = body[taken++];
    // filled is below 3 only when the body has run out, so any padding ends the text and the next
    // call writes nothing.
    out = encode_bytes(straddling, filled, out);
    encode_bytes(body + taken, body_size - taken, out);
}

std::optional<std::size_t> base64_decoded_size(const char* text, std::size_t length) {
    if (length % 4 != 0) return std::nullopt;
    return length / 4 * 3 - padding(text, length);
}

bool decode_base64(const char* text, std::size_t length, std::size_t skip, unsigned char* out) {
    const std::size_t pads = padding(text, length);
    const std::size_t whole_groups = length / 4 - (pads != 0 ? 1 : 0);
    std::uint32_t bad = 0;
    // Groups wholly before `skip` are only checked.
    const std::size_t first_kept = skip / 3;
    for (std::size_t group = 0; group < first_kept && group < whole_groups; ++group) group_bits(text + 4 * group, bad);
    // With skip 7, two groups are only checked and the third loses its first byte.
    std::size_t dropped = skip % 3;
    for (std::size_t group = first_kept; group < whole_groups; ++group) {
        const std::uint32_t bits = group_bits(text + 4 * group, bad);
        const unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 8),
                                        static_cast<unsigned char>(bits)};
        if (dropped == 0) {
            out[0] = bytes[0];
            out[1] = bytes[1];
            out[2] = bytes[2];
            out += 3;
            continue;
        }
        for (std::size_t i = dropped; i < 3; ++i) *out++ = bytes[i];
        dropped = 0;
    }
    if (pads != 0) {
        // "ab==" holds one byte, "abc=" two; the '=' count as zero bits.
        const char* last = text + length - 4;
        // 'A' has the value 0, so it stands in for '=' without setting the bad bit; a '=' anywhere
        // else still fails.
        const char tail[4] = {last[0], last[1], pads == 2 ? 'A' : last[2], 'A'};
        const std::uint32_t bits = group_bits(tail, bad);
        const unsigned char bytes[2] = {static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 8)};
        const std::size_t count = 3 - pads;
        // The skip may end inside the padded group, so its bytes are compared by absolute index:
        // with 5 decoded bytes and skip 4, before is 3 and only the byte at index 4 is written.
        const std::size_t before = whole_groups * 3;  // bytes of the whole groups
        for (std::size_t i = 0; i < count; ++i)
            if (before + i >= skip) *out++ = bytes[i];
    }
    return (bad & 0x80000000u) == 0;
}

}  // namespace tovarin::core
