// The numeric element types the kernels read straight from array buffers,
// and the one place that turns a kind into its C++ type.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tovarin::core {

// The plain value of type T stored at p, which may be unaligned or hold
// another declared type (memcpy, which compilers turn into one load). A bool
// is one byte of which numpy takes any non-zero value as true: copying such
// a byte into a bool would be undefined.
template <typename T>
T read(const void* p) {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (std::is_same_v<T, bool>) {
        return *static_cast<const unsigned char*>(p) != 0;
    } else {
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }
}

enum class ElementKind { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

// Calls visit.template operator()<T>() with the C++ type of `kind`; a bool
// element is passed as `bool` (a byte of which any non-zero value is true).
template <typename Visit>
decltype(auto) with_element_type(ElementKind kind, Visit&& visit) {
    switch (kind) {
        case ElementKind::Bool: return visit.template operator()<bool>();
        case ElementKind::Int8: return visit.template operator()<std::int8_t>();
        case ElementKind::Int16: return visit.template operator()<std::int16_t>();
        case ElementKind::Int32: return visit.template operator()<std::int32_t>();
        case ElementKind::Int64: return visit.template operator()<std::int64_t>();
        case ElementKind::UInt8: return visit.template operator()<std::uint8_t>();
        case ElementKind::UInt16: return visit.template operator()<std::uint16_t>();
        case ElementKind::UInt32: return visit.template operator()<std::uint32_t>();
        case ElementKind::UInt64: return visit.template operator()<std::uint64_t>();
        case ElementKind::Float32: return visit.template operator()<float>();
        case ElementKind::Float64: break;
    }
    return visit.template operator()<double>();
}

}  // namespace tovarin::core
