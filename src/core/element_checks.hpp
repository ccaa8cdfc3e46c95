// Element-wise type and bound rules over a typed numeric buffer, with the
// interpreter's exact comparison between integers and floats.
#pragma once
#include "core/element_kind.hpp"
#include "core/number_order.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovarin::core {

// A bound as the interpreter holds it: an int that fits 64 bits, or a float.
struct Bound {
    bool is_integer;
    std::int64_t integer;
    double real;
};

inline Number as_number(const Bound& b) { return {b.is_integer, b.integer, b.real}; }

// An N-dimensional view: byte strides, any layout (transposed, sliced).
struct StridedBuffer {
    const char* data;
    ElementKind kind;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;
};

enum class Violation { None, NotBinary, OutOfBounds };

struct Finding {
    Violation violation;
    std::ptrdiff_t index;  // position in the logical array's row-major order
};

// Walks the buffer in row-major order of its logical shape and reports the
// first element that is not 0 or 1 (when binary_rule is set) or that lies
// outside [lower, upper], both ends included; NaN lies outside.
Finding first_violation(const StridedBuffer& buffer, bool binary_rule, const Bound& lower, const Bound& upper);

}  // namespace tovarin::core
