// Byte strings that are text: whether they are ASCII, read a word at a time.
// No Python here.
#pragma once
#include <cstddef>

namespace tovarin::core {

// Whether every byte of data[0, size) is below 0x80.
bool is_ascii(const char* data, std::size_t size);

}  // namespace tovarin::core
