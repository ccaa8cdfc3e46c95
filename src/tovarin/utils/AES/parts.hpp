// tovarin.utils.AES: arguments and ints as the interpreter sees them
// (values.cpp), the list-level private methods (rounds.cpp), the __chunk
// generator (chunk.cpp), the key schedule and the object's fields
// (schedule.cpp), and the buffers handed to the src/core kernel: padding,
// blocks, the mode drivers, encrypt and decrypt (cipher.cpp).
#pragma once
#include "bind/python/globals.hpp"
#include "core/aes.hpp"

#include <cstdint>
#include <optional>

namespace tovarin::aes_cipher {
namespace py = pybind11;
namespace aes = tovarin::core::aes;
using bind::ModuleGlobals;

inline constexpr std::size_t kBlock = aes::kBlock;

// ---------------------------------------------------------------- values

// TypeError with the argument message unless `value` is exactly that type.
void need_bytes(py::handle value, const char* name);
void need_list(py::handle value, const char* name);
void need_int(py::handle value, const char* name);

// Takes ownership of a new reference from the C API; a null one means an error is set.
template <typename T = py::object>
T steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// The names of the fields that every encrypt and decrypt reads, made once.
struct FieldNames {
    py::str block_length, mode, nr, round_keys;
};
const FieldNames& field_names();
// Whether `mode` equals the int `value`: compared as ints when it is exactly
// an int, else by the interpreter's ==, whose errors propagate.
bool mode_is(py::handle mode, long value);

std::size_t size_of(py::handle bytes);
const std::uint8_t* bytes_of(py::handle bytes);
// A bytes object of `size` bytes to fill before anyone else sees it.
py::bytes new_bytes(std::size_t size);
std::uint8_t* writable(py::bytes& bytes);

// An exact int far enough inside int64 that a shift or an XOR cannot leave it.
std::optional<std::int64_t> small_int(py::handle h);
// The next item of an iterator, or nothing at its end; errors propagate.
std::optional<py::object> next_of(py::handle iterator);
[[noreturn]] void index_out_of_range();

// ----------------------------------------------------- list-level methods

py::object xtime(py::handle a);
py::object sub_byte(py::handle b, py::handle box);
py::list sub_bytes(py::handle state, py::handle box);
py::object shift_rows(py::object s, bool inverse);
py::object mix_column2(py::object col);
py::list mix_columns(py::handle state);
py::list inv_mix_columns(py::handle state);
py::list add_round_key(py::handle state, py::handle round_key);
py::object round(py::handle self, py::handle state, py::handle round_key);
py::object inv_round(py::handle self, py::handle state, py::handle round_key);
py::list g(py::handle self, py::handle block, py::handle rc);
py::list split(py::handle a, py::handle n);

// ------------------------------------------------------------------ chunk

// The class of the generators that __chunk returns.
py::object make_chunk_class(py::module_& m);
py::object chunk(py::handle chunk_class, py::handle l, py::handle n);

// ------------------------------------------------------- key and schedule

py::list expand_key(py::handle self, py::handle key);
// The kernel's schedule from the object's nr and round_keys.
aes::Schedule object_schedule(py::handle self);
void construct(py::handle self, py::handle key, py::handle mode);

// ------------------------------------------------------- buffers and modes

enum class Mode { ecb, cbc };

py::bytes pad_data(py::handle data, py::handle n);
py::bytes unpad_data(py::handle data);
py::bytes single_block(py::handle self, py::handle data, bool forward);
// A mode driver: the blocks of a list, each exactly one block of bytes,
// enciphered (forward) or deciphered as one buffer.
py::bytes driver(py::handle self, py::handle blocks, py::handle iv, Mode mode, bool forward);
py::tuple encrypt(const ModuleGlobals& globals, py::handle self, py::handle data, py::object iv);
py::bytes decrypt(py::handle self, py::handle data, py::handle iv);

}  // namespace tovarin::aes_cipher
