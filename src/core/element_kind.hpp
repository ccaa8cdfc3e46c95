// The numeric element types that kernels read directly from array buffers.
#pragma once

namespace tovarin::core {

enum class ElementKind { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

}  // namespace tovarin::core
