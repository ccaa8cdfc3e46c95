#include "core/ascii_text.hpp"

#include <cstdint>
#include <cstring>

namespace tovarin::core {

bool is_ascii(const char* data, std::size_t size) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // Blocks of 64 bytes OR-ed together: one test per block, and loops the
    // compiler turns into vector code.
    constexpr std::size_t kWords = 8;
    std::size_t i = 0;
    for (; i + kWords * sizeof(std::uint64_t) <= size; i += kWords * sizeof(std::uint64_t)) {
        std::uint64_t words[kWords];
        std::memcpy(words, data + i, sizeof words);
        std::uint64_t any = 0;
        for (std::uint64_t w : words) any |= w;
        if ((any & kHighBits) != 0) return false;
    }
    unsigned char rest = 0;
    for (; i < size; ++i) rest |= static_cast<unsigned char>(data[i]);
    return (rest & 0x80) == 0;
}

}  // namespace tovarin::core
