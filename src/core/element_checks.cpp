#include "core/element_checks.hpp"

namespace tovarin::core {
namespace {

bool is_zero_or_one(const Number& n) {
    if (n.is_integer) return n.integer == 0 || n.integer == 1;
    return n.real == 0.0 || n.real == 1.0;
}

template <typename T>
Finding scan(const StridedBuffer& buf, bool binary_rule, const Number& lo, const Number& hi) {
    const std::size_t ndim = buf.shape.size();
    std::ptrdiff_t total = 1;
    for (auto d : buf.shape) total *= d;
    std::vector<std::ptrdiff_t> index(ndim, 0);
    const char* p = buf.data;
    for (std::ptrdiff_t k = 0; k < total; ++k) {
        Number n = read_number<T>(p);
        if (binary_rule && !is_zero_or_one(n)) return {Violation::NotBinary, k};
        if (!(compare(lo, n) <= 0 && compare(n, hi) <= 0)) return {Violation::OutOfBounds, k};
        // Advance the row-major counter, moving the pointer by byte strides.
        for (std::size_t axis = ndim; axis-- > 0;) {
            p += buf.strides[axis];
            if (++index[axis] < buf.shape[axis]) break;
            p -= buf.strides[axis] * buf.shape[axis];
            index[axis] = 0;
        }
    }
    return {Violation::None, -1};
}

}  // namespace

Finding first_violation(const StridedBuffer& buffer, bool binary_rule, const Bound& lower, const Bound& upper) {
    Number lo = as_number(lower), hi = as_number(upper);
    return with_element_type(buffer.kind, [&]<typename T>() { return scan<T>(buffer, binary_rule, lo, hi); });
}

}  // namespace tovarin::core
