/*
 * Finds the column of the 1 in each row of a one-hot matrix given as raw bytes. The element kind
 * selects one instantiation of the scan, which classifies the elements row by row and writes one
 * position per row. Only a non-binary element stops it early.
 */
#include "core/one_hot_decode.hpp"

#include <cstdint>

namespace tovarin::core {
namespace {

enum class Entry { Zero, One, Other };

template <typename T>
Entry classify(const unsigned char* p) {
    const T v = read<T>(p);
    if (v == T(1)) return Entry::One;
    if (v == T(0)) return Entry::Zero;  // -0.0 included
    return Entry::Other;
}

template <typename T>
OneHotScan scan(const unsigned char* data, std::size_t rows, std::size_t columns, double* positions) {
    // Stays true when there are no rows, so an empty matrix gives Ok.
    bool one_hot = true;
    for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char* row = data + r * columns * sizeof(T);
        std::size_t ones = 0, position = 0;
        for (std::size_t c = 0; c < columns; ++c) {
            switch (classify<T>(row + c * sizeof(T))) {
                case Entry::One: ++ones; position = c; break;
                case Entry::Zero: break;
                case Entry::Other: return OneHotScan::NotBinary;
            }
        }
        // The scan goes on after a bad row because a later non-binary element takes precedence:
        // rows 1 1 and 0 5 give NotBinary.
        one_hot = one_hot && ones == 1;
        positions[r] = static_cast<double>(position);
    }
    return one_hot ? OneHotScan::Ok : OneHotScan::NotOneHot;
}

}  // namespace

OneHotScan one_hot_positions(const void* data, ElementKind kind, std::size_t rows, std::size_t columns,
                             double* positions) {
    auto bytes = static_cast<const unsigned char*>(data);
    return with_element_type(kind, [&]<typename T>() { return scan<T>(bytes, rows, columns, positions); });
}

}  // namespace tovarin::core
