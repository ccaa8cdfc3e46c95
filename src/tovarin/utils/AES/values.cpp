// Arguments of exactly the named type, bytes objects filled in place, and
// ints and iterators read as the interpreter reads them.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "tovarin/utils/AES/parts.hpp"

namespace tovarin::aes_cipher {
using namespace tovarin::bind;

void need_bytes(py::handle value, const char* name) {
    if (!is_exact_bytes(value)) raise(PyExc_TypeError, argument_type_message(name, "bytes", value));
}
void need_list(py::handle value, const char* name) {
    if (!is_exact_list(value)) raise(PyExc_TypeError, argument_type_message(name, "list", value));
}
void need_int(py::handle value, const char* name) {
    if (!is_exact_int(value)) raise(PyExc_TypeError, argument_type_message(name, "int", value));
}

const FieldNames& field_names() {
    return made_once([] {
        const auto interned = [](const char* name) { return steal<py::str>(PyUnicode_InternFromString(name)); };
        return FieldNames{interned("block_length"), interned("mode"), interned("nr"), interned("round_keys")};
    });
}

// An exact int is compared in C++, and one outside the range of small_int counts as unequal. Other
// objects go through equals, so their own idea of equality with value decides.
bool mode_is(py::handle mode, long value) {
    if (PyLong_CheckExact(mode.ptr())) {
        const auto v = small_int(mode);
        return v && *v == value;
    }
    return equals(mode, py::int_(value));
}

// The size and data macros check no type, so the handle must already be known to be bytes, as
// need_bytes makes sure.
std::size_t size_of(py::handle bytes) { return static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())); }
const std::uint8_t* bytes_of(py::handle bytes) {
    return reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
}

// A null source leaves the content uninitialised: the caller must write all size bytes through
// writable before Python code sees the object.
py::bytes new_bytes(std::size_t size) {
    return steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
}
std::uint8_t* writable(py::bytes& bytes) { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())); }

// Bools and other int subclasses give nullopt, as do values from 2**60 up or -2**60 down. The sum
// of two accepted values therefore still fits in 64 bits.
std::optional<std::int64_t> small_int(py::handle h) {
    if (!PyLong_CheckExact(h.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    constexpr long long kLimit = 1LL << 60;
    if (overflow != 0 || v >= kLimit || v <= -kLimit) return std::nullopt;
    return v;
}

std::optional<py::object> next_of(py::handle iterator) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (next == nullptr) {
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(next);
}

[[noreturn]] void index_out_of_range() { raise(PyExc_IndexError, "index out of range"); }

}  // namespace tovarin::aes_cipher
