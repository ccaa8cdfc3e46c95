// tovarin.utils.AES: the class AES. encrypt, decrypt, the mode drivers and
// the block methods hand whole buffers to the src/core kernel; the list-level
// private methods keep the interpreter's own semantics (any int, any item
// access), since callers can see them.
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/model_repr.hpp"
#include "bind/python/module.hpp"
#include "tovarin/utils/AES/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;
using namespace tovarin::aes_cipher;

namespace {

// Builds the Python class AES when the module is imported: it binds module-level names, makes the
// class and attaches methods whose lambdas forward to the aes_cipher functions. The lambdas pass
// self on where the function reads the object's fields, and leave it unnamed where the arguments
// are enough. State lives on the object as attributes, which __init__ fills and later calls read
// again. Private names are written out in the mangled form _AES__x, because Python mangles names
// just in class bodies compiled from source.
constexpr const char* kClassDoc =
    "Enciphers and deciphers bytes with the AES block cipher (FIPS-197).\n"
    "\n"
    "Keys of 128, 192 and 256 bits; ECB (mode 1) or CBC (mode 2) with PKCS#7 padding. encrypt(data, iv=None)\n"
    "returns (ciphertext, iv); decrypt(data, iv=None) returns the plaintext.\n"
    "\n"
    "Security notes:\n"
    "- AES gives confidentiality only, with no integrity or authenticity. CBC ciphertext can be altered\n"
    "  undetected, and a padding error must never be reported to a remote party.\n"
    "- ECB shows equal blocks as equal.\n"
    "- A given IV must be unpredictable and never reused under one key. Leave iv as None to have one drawn.\n"
    "- Stored secrets need an authenticated scheme on top, for example encrypt-then-MAC with HMAC-SHA-256 under a\n"
    "  separate key, checked before deciphering.\n"
    "- The table path, used on processors without AES-NI, is not constant-time against an observer of cache\n"
    "  timing.\n"
    "\n"
    "Args:\n"
    "    key (bytes): 16, 24 or 32 bytes.\n"
    "    mode (int, default 2): 1 for ECB, 2 for CBC.\n"
    "\n"
    "Attributes:\n"
    "    nb (int): 4-byte words per block.\n"
    "    nk (int): 4-byte words of the key.\n"
    "    nr (int): rounds.\n"
    "    mode (int): 1 for ECB, 2 for CBC.\n"
    "    block_length (int): bytes per block.\n"
    "    round_keys (list): the key schedule.";

// The mode by its name, 'ECB' or 'CBC'; any other value as it is.
py::object mode_name(py::handle self) {
    // The two constants are those __init__ stored on the object, and the comparison is Python's
    // ==, so a mode of 2.0 is named 'CBC' as well.
    py::object mode = self.attr("mode");
    if (mode.equal(self.attr("_AES__ECB"))) return py::str("ECB");
    if (mode.equal(self.attr("_AES__CBC"))) return py::str("CBC");
    return mode;
}

}  // namespace

TOVARIN_MODULE(AES, m) {
    m.doc() = "The AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys, in ECB or CBC mode with PKCS#7 "
              "padding: class AES.";
    import_names(m, "typing", {"List", "Union", "Any", "Generator"});
    import_names(m, "itertools", {"chain"});
    // encrypt looks up "warnings" and "os" by these names through ModuleGlobals, so this binding
    // and the next must keep them.
    import_as(m, "warnings", "warnings");
    import_as(m, "os", "os");

    // Captured by value in the lambda for encrypt, which lives on after this function returns.
    const ModuleGlobals globals(m);
    // Made once per run of this function and captured by the lambda for _AES__chunk, so its
    // generators share one class.
    const py::object chunk_class = make_chunk_class(m);
    py::object cls = make_class(m, "AES");
    cls.attr("__doc__") = kClassDoc;
    using O = py::object;

    // construct stores the boxes and constants before it looks at the key's length and the mode,
    // and sets nk and nr before round_keys, because expand_key reads both back from the object.
    add_method(cls, "__init__", [](O self, O key, O mode) { construct(self, key, mode); }, py::arg("key"),
               py::arg("mode") = 2,
               "Builds a cipher for one key and one mode.\n"
               "\n"
               "Args:\n"
               "    key (bytes): exactly bytes, 16, 24 or 32 of them (AES-128, -192, -256).\n"
               "    mode (int, default 2): 1 for ECB, 2 for CBC.\n"
               "\n"
               "Raises:\n"
               "    TypeError: key not exactly bytes (\"Argument 'key' has incorrect type ...\").\n"
               "    ValueError: \"Only 128, 192 and 256 bit keys are supported!\" for another key length (checked\n"
               "        first), \"Unsupported mode!\" for a mode other than 1 and 2.");
    // The lists are returned, not stored, so a call does not rekey the object. The size comes from
    // the object's nk and nr, not from the key: with nk 4 and nr 10, a key of 16 bytes or more
    // gives 11 round keys.
    add_method(cls, "_expand_key", [](O self, O key) { return expand_key(self, key); }, py::arg("key"));
    add_method(cls, "_AES__g", [](O self, O block, O rc) { return g(self, block, rc); }, py::arg("block"),
               py::arg("rc"));
    // iv is taken as an owned object because encrypt may replace None with a drawn vector. Data of
    // 20 bytes gives 16 * (1 + 1) = 32 bytes.
    add_method(cls, "encrypt", [globals](O self, O data, O iv) { return encrypt(globals, self, data, iv); },
               py::arg("data"), py::arg("iv") = py::none(),
               "Enciphers bytes after PKCS#7 padding; the result is 16 * (len(data) // 16 + 1) bytes long.\n"
               "\n"
               "Args:\n"
               "    data (bytes): the plain text, exactly bytes, any length.\n"
               "    iv (bytes or None, default None): in CBC the initialisation vector, at least 16 bytes (the\n"
               "        first 16 are used); None draws 16 fresh bytes from os.urandom. In ECB it has no effect,\n"
               "        and a given one issues a UserWarning.\n"
               "\n"
               "Returns:\n"
               "    tuple[bytes, bytes | None]: (cipher text as bytes, iv): the vector used in CBC (the drawn or the\n"
               "        given one), the given value unchanged in ECB.\n"
               "\n"
               "Raises:\n"
               "    TypeError: data not exactly bytes, or in CBC an iv that is not exactly bytes.\n"
               "    ValueError: in CBC an iv shorter than 16 bytes.");
    // The method fixes the mode, and None fills the vector's place because ECB does not look at
    // it. No padding is added: two blocks give 32 bytes.
    add_method(cls, "_encrypt_ECB", [](O self, O blocks) { return driver(self, blocks, py::none(), Mode::ecb, true); },
               py::arg("blocks"));
    // iv has no default here, and None is refused with a TypeError, since the driver draws no
    // vector of its own.
    add_method(cls, "_encrypt_CBC", [](O self, O blocks, O iv) { return driver(self, blocks, iv, Mode::cbc, true); },
               py::arg("blocks"), py::arg("iv"));
    add_method(cls, "_encrypt_single_block", [](O self, O data) { return single_block(self, data, true); },
               py::arg("data"));
    // No module globals are captured, because decrypt neither warns nor draws a vector. In CBC a
    // left-out iv therefore ends in a TypeError.
    add_method(cls, "decrypt", [](O self, O data, O iv) { return decrypt(self, data, iv); }, py::arg("data"),
               py::arg("iv") = py::none(),
               "Deciphers bytes that encrypt made under the same key and mode, and removes the padding.\n"
               "\n"
               "Args:\n"
               "    data (bytes): the cipher text, exactly bytes, a non-zero multiple of 16 bytes long.\n"
               "    iv (bytes or None, default None): in CBC the vector that encrypt returned (at least 16\n"
               "        bytes); ignored in ECB.\n"
               "\n"
               "Returns:\n"
               "    bytes: the plain text.\n"
               "\n"
               "Raises:\n"
               "    TypeError: data not exactly bytes, or in CBC an iv that is not exactly bytes (None included).\n"
               "    ValueError: a length that is not a multiple of 16, an iv shorter than 16 bytes, or \"Invalid\n"
               "        padding\" (a wrong key or vector usually shows this way; never report it to a remote\n"
               "        party).\n"
               "    IndexError: empty data.");
    // Padding stays in the returned bytes, which are one joined object and not a list;
    // _AES__unpad_data is the separate step that removes it.
    add_method(cls, "_decrypt_CBC", [](O self, O blocks, O iv) { return driver(self, blocks, iv, Mode::cbc, false); },
               py::arg("blocks"), py::arg("iv"));
    add_method(cls, "_decrypt_ECB",
               [](O self, O blocks) { return driver(self, blocks, py::none(), Mode::ecb, false); }, py::arg("blocks"));
    // In CBC use, the exclusive-or with the previous cipher block is left to the caller.
    add_method(cls, "_decrypt_single_block", [](O self, O data) { return single_block(self, data, false); },
               py::arg("data"));
    add_method(cls, "_AES__xtime", [](O, O a) { return xtime(a); }, py::arg("a"));
    add_method(cls, "_AES__split", [](O, O a, O n) { return split(a, n); }, py::arg("a"), py::arg("n"));
    add_method(cls, "_AES__chunk", [chunk_class](O, O l, O n) { return chunk(chunk_class, l, n); }, py::arg("l"),
               py::arg("n"));
    // The box is an argument, so one method serves both the S-box and its inverse.
    add_method(cls, "_AES__sub_byte", [](O, O b, O box) { return sub_byte(b, box); }, py::arg("b"), py::arg("box"));
    add_method(cls, "_AES__sub_bytes", [](O, O state, O box) { return sub_bytes(state, box); }, py::arg("state"),
               py::arg("box"));
    // The same list comes back, its columns changed in place; the flag picks the direction.
    add_method(cls, "_AES__shift_rows", [](O, O s) { return shift_rows(s, false); }, py::arg("s"));
    add_method(cls, "_AES__inv_shift_rows", [](O, O s) { return shift_rows(s, true); }, py::arg("s"));
    add_method(cls, "_AES__round", [](O self, O state, O round_key) { return round(self, state, round_key); },
               py::arg("state"), py::arg("round_key"));
    add_method(cls, "_AES__inv_round", [](O self, O state, O round_key) { return inv_round(self, state, round_key); },
               py::arg("state"), py::arg("round_key"));
    add_method(cls, "_AES__mix_column2", [](O, O col) { return mix_column2(col); }, py::arg("col"));
    add_method(cls, "_AES__mix_columns", [](O, O state) { return mix_columns(state); }, py::arg("state"));
    add_method(cls, "_AES__inv_mix_columns", [](O, O state) { return inv_mix_columns(state); }, py::arg("state"));
    add_method(cls, "_AES__add_round_key", [](O, O state, O round_key) { return add_round_key(state, round_key); },
               py::arg("state"), py::arg("round_key"));
    // encrypt pads through the kernel's pad_length and not through this method, so overriding it
    // in a subclass does not change what encrypt produces.
    add_method(cls, "_AES__pad_data", [](O, O data, O n) { return pad_data(data, n); }, py::arg("data"),
               py::arg("n") = 16);
    add_method(cls, "_AES__unpad_data", [](O, O data) { return unpad_data(data); }, py::arg("data"));
    // The mode and the key's length, never the key nor the round keys made from it.
    add_model_repr(cls, {{"mode", [](py::handle self) { return mode_name(self); }},
                         {"key_bits", [](py::handle self) { return py::object(self.attr("nk")) * py::int_(32); }}});
}
