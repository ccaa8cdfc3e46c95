/*
 * Moves printable characters around a ring of 95 code points by a repeating key. The key first
 * becomes a list of shifts; the scramble overloads hand these to one template, whose loop serves
 * both directions. Undoing a text takes the same shifts with the opposite `forward`.
 */
#include "core/scrambling.hpp"

namespace tovarin::core {

namespace {

constexpr std::uint32_t kFirst = 32;
constexpr std::uint32_t kLast = 126;
constexpr std::uint32_t kSpan = kLast - kFirst + 1;

template <typename Char>
void scramble_text(const Char* in, Char* out, std::size_t length, const std::vector<std::uint8_t>& shifts,
                   bool forward) {
    // Decrypting adds the complement, so both directions share one loop
    // without a signed modulo.
    std::vector<std::uint8_t> step(shifts.size());
    // The outer modulo turns the complement of shift 0, which is 95, back into 0.
    for (std::size_t i = 0; i < shifts.size(); ++i) step[i] = forward ? shifts[i] : (kSpan - shifts[i]) % kSpan;
    const std::size_t period = step.size();
    std::size_t s = 0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = in[i];
        if (c >= kFirst && c <= kLast) {
            // Offset and step are each at most 94, so one subtraction is enough: 126 with step 3
            // gives 97, then 2, written as 34.
            std::uint32_t moved = c - kFirst + step[s];
            if (moved >= kSpan) moved -= kSpan;
            out[i] = static_cast<Char>(moved + kFirst);
        } else {
            out[i] = in[i];
        }
        // Characters left unchanged use up a shift too, so the shift depends on the position alone
        // and the reverse pass meets the same one.
        if (++s == period) s = 0;
    }
}

}  // namespace

std::vector<std::uint8_t> scramble_shifts(const std::uint32_t* key, std::size_t length) {
    std::vector<std::uint8_t> shifts(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The remainder is signed: key code point 10 gives -22, which the next line lifts to 73.
        std::int64_t v = (static_cast<std::int64_t>(key[i]) - static_cast<std::int64_t>(kFirst)) % kSpan;
        if (v < 0) v += kSpan;
        shifts[i] = static_cast<std::uint8_t>(v);
    }
    return shifts;
}

void scramble(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const std::vector<std::uint8_t>& shifts,
              bool forward) {
    scramble_text(in, out, length, shifts, forward);
}
void scramble(const std::uint16_t* in, std::uint16_t* out, std::size_t length,
              const std::vector<std::uint8_t>& shifts, bool forward) {
    scramble_text(in, out, length, shifts, forward);
}
void scramble(const std::uint32_t* in, std::uint32_t* out, std::size_t length,
              const std::vector<std::uint8_t>& shifts, bool forward) {
    scramble_text(in, out, length, shifts, forward);
}

}  // namespace tovarin::core
