// The prompt example files: plain collections scrambled under the example-file
// key by the encoder, and read back by one loader per collection.
#pragma once
#include "bind/pch.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// The key of the example files, as a str. Never bound in a module, printed
// or put into a message.
py::str example_file_key();

// The whole file, read as open(path, "r", encoding="utf-8") reads it: CR LF
// and lone CR become LF, a byte-order mark stays, invalid UTF-8 raises.
py::object read_text_file(py::handle path);

// A loader module: binds os and xor_decrypt (and error_log when there is a
// marker), then `function()`, which reads `file` beside the module's own
// file, unscrambles it and returns the text. A text without `marker` is
// still returned, after one error_log("None", note). The module's __file__,
// os, xor_decrypt and error_log are looked up at each call. `summary` is the
// first line of the function's help text, which goes on to tell what it
// reads, returns and raises.
void define_example_loader(py::module_& m, const char* function, const char* file, const char* marker,
                           const char* note, const char* summary);

}  // namespace tovarin::bind
