// One-hot codes of category indices: element e of a row becomes the block of
// `categories` columns from e * categories, with a 1 at its index.
#pragma once
#include <cstdint>

namespace tovarin::core {

// Indices within this distance of a whole number count as that number.
inline constexpr double kWholeTolerance = 1e-9;

// The position (row-major) of the first value that is not a whole number in
// [0, categories), NaN included; -1 when every value is one.
std::int64_t first_bad_category(const double* values, std::int64_t count, std::int64_t categories);
std::int64_t first_bad_category(const std::int64_t* values, std::int64_t count, std::int64_t categories);

// Writes the ones into out (rows x columns * categories, zeroed by the
// caller); a value that is no category index leaves its block empty.
void fill_onehot(const double* values, std::int64_t rows, std::int64_t columns, std::int64_t categories, float* out);
void fill_onehot(const std::int64_t* values, std::int64_t rows, std::int64_t columns, std::int64_t categories,
                 float* out);

}  // namespace tovarin::core
