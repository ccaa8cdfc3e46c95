// Reversible scrambling of text: every printable ASCII code point moves
// within 32..126 by a shift taken from the key; every other code point stays.
// Output has the same length and the same code-point width as the input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovarin::core {

// Shift of each key code point: (c - 32) mod 95, never negative.
std::vector<std::uint8_t> scramble_shifts(const std::uint32_t* key, std::size_t length);

// out[i] = 32 + ((in[i] - 32) ± shift[i mod shifts]) mod 95 for in[i] in
// 32..126, else in[i]; + when forward, - otherwise. `in` and `out` may alias.
void scramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const std::vector<std::uint8_t>& shifts,
              bool forward);
void scramble(const std::uint16_t* in, std::uint16_t* out, std::size_t length,
              const std::vector<std::uint8_t>& shifts, bool forward);
void scramble(const std::uint32_t* in, std::uint32_t* out, std::size_t length,
              const std::vector<std::uint8_t>& shifts, bool forward);

}  // namespace tovarin::core
