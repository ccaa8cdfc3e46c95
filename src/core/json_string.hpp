// JSON string literals of text as the interpreter stores it: code units of 1,
// 2 or 4 bytes (Latin-1, UCS-2, UCS-4). Written exactly as Python's
// json.dumps writes them by default (ensure_ascii): in quotes; backslash and
// quote escaped by a backslash; \b \f \n \r \t by their letters; any other
// code point outside ' ' to '~' as \u and four lowercase hex digits, one
// beyond the BMP as its UTF-16 surrogate pair. No Python here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tovarin::core {

// The length of the literal, quotes included; all of it ASCII.
std::size_t json_string_length(const std::uint8_t* text, std::size_t count);
std::size_t json_string_length(const std::uint16_t* text, std::size_t count);
std::size_t json_string_length(const std::uint32_t* text, std::size_t count);

// Writes the literal, json_string_length bytes, at `out`; returns its end.
char* write_json_string(const std::uint8_t* text, std::size_t count, char* out);
char* write_json_string(const std::uint16_t* text, std::size_t count, char* out);
char* write_json_string(const std::uint32_t* text, std::size_t count, char* out);

// The number of code units from the start that a JSON string holds as they
// stand: up to the first quote, backslash or control character (below
// 0x20), which a JSON reader must look at; `count` when there is none.
std::size_t verbatim_json_run(const std::uint8_t* text, std::size_t count);
std::size_t verbatim_json_run(const std::uint16_t* text, std::size_t count);
std::size_t verbatim_json_run(const std::uint32_t* text, std::size_t count);

}  // namespace tovarin::core
