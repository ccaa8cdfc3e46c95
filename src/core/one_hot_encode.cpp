/*
 * Checks category indices and expands them into one-hot float blocks. Both passes share the
 * to_index overloads, so the values the check accepts are exactly those that get a 1. Integers
 * need only a range test, while doubles must first lie close enough to a whole number.
 */
#include "core/one_hot_encode.hpp"

#include <cmath>

namespace tovarin::core {
namespace {

// Doubles from 2**63 on do not convert to an index.
constexpr double kTwoTo63 = 9223372036854775808.0;

bool to_index(std::int64_t value, std::int64_t categories, std::int64_t& index) {
    // Set even when the value is out of range, so callers test the result before using index.
    index = value;
    return value >= 0 && value < categories;
}

bool to_index(double value, std::int64_t categories, std::int64_t& index) {
    double whole = std::nearbyint(value);
    if (!(std::fabs(value - whole) <= kWholeTolerance)) return false;  // NaN fails here too
    // Tested before the cast, which is undefined for a double outside int64. A value of -1e-10
    // rounds to -0.0, passes and becomes index 0.
    if (!(whole >= 0.0 && whole < kTwoTo63)) return false;
    index = static_cast<std::int64_t>(whole);
    return index < categories;
}

template <typename T>
std::int64_t first_bad(const T* values, std::int64_t count, std::int64_t categories) {
    std::int64_t index;
    for (std::int64_t i = 0; i < count; ++i)
        if (!to_index(values[i], categories, index)) return i;
    return -1;
}

template <typename T>
void fill(const T* values, std::int64_t rows, std::int64_t columns, std::int64_t categories, float* out) {
    std::int64_t index = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c, ++values) {
            // With 3 categories, a row holding 1 and 2 sets out[1] and out[5].
            if (to_index(*values, categories, index)) out[c * categories + index] = 1.0F;
        }
        out += columns * categories;
    }
}

}  // namespace

std::int64_t first_bad_category(const double* values, std::int64_t count, std::int64_t categories) {
    return first_bad(values, count, categories);
}
std::int64_t first_bad_category(const std::int64_t* values, std::int64_t count, std::int64_t categories) {
    return first_bad(values, count, categories);
}
void fill_onehot(const double* values, std::int64_t rows, std::int64_t columns, std::int64_t categories, float* out) {
    fill(values, rows, columns, categories, out);
}
void fill_onehot(const std::int64_t* values, std::int64_t rows, std::int64_t columns, std::int64_t categories,
                 float* out) {
    fill(values, rows, columns, categories, out);
}

}  // namespace tovarin::core
