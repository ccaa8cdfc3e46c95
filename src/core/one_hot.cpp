/*
 * Reduces a row-major matrix of raw elements to one column number per row, checking on the way
 * that the rows are one-hot. The entry point maps the runtime element kind to a scan compiled for
 * that C++ type, and the scan classifies element after element. An element other than 0 or 1 ends
 * the pass at once, while a row with the wrong number of ones only changes the final result.
 */
#include "core/one_hot.hpp"

#include <cstdint>
#include <cstring>

namespace tovarin::core {
namespace {

enum class Entry { Zero, One, Other };

template <typename T>
Entry classify(const unsigned char* p) {
    T v;
    // Copying the bytes out lets data have any alignment; a cast to T* would not.
    std::memcpy(&v, p, sizeof(T));
    if (v == T(1)) return Entry::One;
    if (v == T(0)) return Entry::Zero;  // -0.0 included
    return Entry::Other;
}

// numpy treats any non-zero byte of a bool array as True.
Entry classify_bool(const unsigned char* p) { return *p != 0 ? Entry::One : Entry::Zero; }

template <typename T, Entry (*Classify)(const unsigned char*)>
OneHotScan scan(const unsigned char* data, std::size_t rows, std::size_t columns, double* positions) {
    bool one_hot = true;
    for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char* row = data + r * columns * sizeof(T);
        std::size_t ones = 0, position = 0;
        for (std::size_t c = 0; c < columns; ++c) {
            switch (Classify(row + c * sizeof(T))) {
                case Entry::One: ++ones; position = c; break;
                case Entry::Zero: break;
                // Rows before this one have already written their positions.
                case Entry::Other: return OneHotScan::NotBinary;
            }
        }
        // A row 0 1 1 stores position 2 and a row of zeros stores 0; both make the result
        // NotOneHot.
        one_hot = one_hot && ones == 1;
        positions[r] = static_cast<double>(position);
    }
    return one_hot ? OneHotScan::Ok : OneHotScan::NotOneHot;
}

template <typename T>
OneHotScan scan_numbers(const unsigned char* data, std::size_t rows, std::size_t columns, double* positions) {
    return scan<T, classify<T>>(data, rows, columns, positions);
}

}  // namespace

OneHotScan one_hot_positions(const void* data, ElementKind kind, std::size_t rows, std::size_t columns,
                             double* positions) {
    auto bytes = static_cast<const unsigned char*>(data);
    switch (kind) {
        // A Bool byte of 2 counts as One here, while the same byte as UInt8 gives NotBinary.
        case ElementKind::Bool: return scan<std::uint8_t, classify_bool>(bytes, rows, columns, positions);
        case ElementKind::Int8: return scan_numbers<std::int8_t>(bytes, rows, columns, positions);
        case ElementKind::Int16: return scan_numbers<std::int16_t>(bytes, rows, columns, positions);
        case ElementKind::Int32: return scan_numbers<std::int32_t>(bytes, rows, columns, positions);
        case ElementKind::Int64: return scan_numbers<std::int64_t>(bytes, rows, columns, positions);
        case ElementKind::UInt8: return scan_numbers<std::uint8_t>(bytes, rows, columns, positions);
        case ElementKind::UInt16: return scan_numbers<std::uint16_t>(bytes, rows, columns, positions);
        case ElementKind::UInt32: return scan_numbers<std::uint32_t>(bytes, rows, columns, positions);
        case ElementKind::UInt64: return scan_numbers<std::uint64_t>(bytes, rows, columns, positions);
        case ElementKind::Float32: return scan_numbers<float>(bytes, rows, columns, positions);
        case ElementKind::Float64: return scan_numbers<double>(bytes, rows, columns, positions);
    }
    // Reached only when kind holds none of the values above.
    return OneHotScan::NotBinary;
}

}  // namespace tovarin::core
