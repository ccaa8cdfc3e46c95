// Scrambling of model texts: a reversible shift of printable ASCII under a
// key. It hides a text from a casual look; it is no encryption.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "core/scrambling.hpp"
#include "tovarin/utils/utils/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Turns the key into one shift per code point. The PyUnicode macros used here do not check their
// argument, so the caller must already have made sure that key is a str; shift_text does this with
// require. An empty key is refused because the shifts are reused cyclically over the text, and
// there would be nothing to cycle through.
std::vector<std::uint8_t> key_shifts(py::handle key) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    if (length == 0) raise(PyExc_ValueError, "'key' must not be empty");
    // A str stores its code points in 1, 2 or 4 bytes each, so they are widened to 32 bits here
    // and the core needs only one form of key.
    std::vector<std::uint32_t> points(static_cast<std::size_t>(length));
    const int kind = PyUnicode_KIND(key.ptr());
    const void* data = PyUnicode_DATA(key.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) points[i] = PyUnicode_READ(kind, data, i);
    return tovarin::core::scramble_shifts(points.data(), points.size());
}

// Does the work for both directions; forward only picks whether the shifts are added or taken
// away. With the key "A" the shift is 65 - 32 = 33, so "z" (122) becomes 32 + (90 + 33) mod 95 =
// 60, which is "<", and going back (28 - 33) mod 95 = 90 gives 122 again.
py::str shift_text(py::object text, py::object key, bool forward) {
    require(text, "text", kind::str_);
    require(key, "key", kind::str_);
    const std::vector<std::uint8_t> shifts = key_shifts(key);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // Printable ASCII maps onto itself and nothing else moves, so the result
    // has the input's width and largest code point.
    py::str out = py::reinterpret_steal<py::str>(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text.ptr())));
    // PyUnicode_New returns null with a Python error already set, and this throw passes that error
    // on.
    if (!out) throw py::error_already_set();
    // The width and both data pointers are read while the GIL is still held, so that run works on
    // plain memory and touches no Python object. The locals text and out keep both buffers alive
    // meanwhile, and one kind serves both strings because they have the same width.
    const int kind = PyUnicode_KIND(text.ptr());
    const void* in_data = PyUnicode_DATA(text.ptr());
    void* out_data = PyUnicode_DATA(out.ptr());
    auto run = [&] {
        const std::size_t n = static_cast<std::size_t>(length);
        if (kind == PyUnicode_1BYTE_KIND)
            tovarin::core::scramble(static_cast<const Py_UCS1*>(in_data), static_cast<Py_UCS1*>(out_data), n, shifts,
                                    forward);
        else if (kind == PyUnicode_2BYTE_KIND)
            tovarin::core::scramble(static_cast<const Py_UCS2*>(in_data), static_cast<Py_UCS2*>(out_data), n, shifts,
                                    forward);
        else
            tovarin::core::scramble(static_cast<const Py_UCS4*>(in_data), static_cast<Py_UCS4*>(out_data), n, shifts,
                                    forward);
    };
    // A range check and a shift modulo 95 per character.
    run_without_gil(4.0 * static_cast<double>(length), run);
    return out;
}

}  // namespace

namespace tovarin::utils {

void define_scrambling(py::module_& m) {
    // Taking plain objects keeps pybind11 from converting anything, which leaves the type checks
    // to shift_text.
    m.def("xor_encrypt", [](py::object text, py::object key) { return shift_text(text, key, true); },
          py::arg("text"), py::arg("key"),
          "Scrambles a text under a key; xor_decrypt with the same key gives it back.\n"
          "\n"
          "Every code point from 32 to 126 at index i moves to 32 + ((c - 32) + s) mod 95, where\n"
          "s = (ord(key[i mod len(key)]) - 32) mod 95; any other code point stays. Printable ASCII stays printable\n"
          "ASCII and the length stays, so the result survives JSON, pickling and UTF-8 files. Scrambling, not\n"
          "encryption.\n"
          "\n"
          "Args:\n"
          "    text (str): the text to scramble.\n"
          "    key (str): the scrambling key, not empty.\n"
          "\n"
          "Returns:\n"
          "    str: the scrambled text.\n"
          "\n"
          "Raises:\n"
          "    TypeError: text or key not a str.\n"
          "    ValueError: an empty key.");
    m.def("xor_decrypt", [](py::object text, py::object key) { return shift_text(text, key, false); },
          py::arg("text"), py::arg("key"),
          "Undoes xor_encrypt under the same key.\n"
          "\n"
          "Args:\n"
          "    text (str): a text that xor_encrypt scrambled.\n"
          "    key (str): the key it was scrambled with, not empty.\n"
          "\n"
          "Returns:\n"
          "    str: the plain text; a wrong key gives other text, not an error.\n"
          "\n"
          "Raises:\n"
          "    TypeError: text or key not a str.\n"
          "    ValueError: an empty key.");
    m.def("_model_text_key", [] { return py::str(tovarin::settings::model_text_key); });
    m.def("_example_file_key", [] { return py::str(tovarin::settings::example_file_key); });
}

}  // namespace tovarin::utils
