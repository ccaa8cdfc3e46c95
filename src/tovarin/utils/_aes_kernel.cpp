// tovarin.utils._aes_kernel: the AES kernel's raw modes on a chosen path, so
// that tests and benchmarks can hold each path against the other and against
// a reference. Nothing in the package imports it.
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/module.hpp"
#include "bind/python/text.hpp"
#include "core/aes.hpp"

namespace py = pybind11;
using namespace tovarin::bind;
namespace aes = tovarin::core::aes;

namespace {

// Reads the object's fields without any type check, so need_bytes must have accepted the value
// first. The same holds for bytes_of.
std::size_t size_of(py::handle bytes) { return static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())); }
// The pointer refers to memory inside the bytes object and is valid only while that object lives.
const std::uint8_t* bytes_of(py::handle bytes) {
    return reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
}

// Refuses subclasses of bytes as well as other types. Every argument that is later read through
// size_of or bytes_of passes here first.
void need_bytes(py::handle value, const char* name) {
    if (!is_exact_bytes(value)) raise(PyExc_TypeError, argument_type_message(name, "bytes", value));
}

py::tuple path_names() {
    py::list names;
    for (aes::Path p : aes::available_paths()) names.append(aes::path_name(p));
    return py::tuple(names);
}

// Compares only with the paths this processor offers, so the name of a path it lacks is refused
// before any of its instructions could run. A value that is not a str matches nothing and gets the
// same ValueError, with its repr in the message.
aes::Path chosen_path(py::handle path) {
    for (aes::Path p : aes::available_paths())
        if (PyUnicode_Check(path.ptr()) && text(path) == aes::path_name(p)) return p;
    raise(PyExc_ValueError,
          cat("Unknown or unavailable path ", py::repr(path), "; this processor has ", py::repr(path_names())));
}

// A round count of 0 marks a length that is no AES key size, so a 20-byte key stops here, before
// the schedule is built.
aes::Schedule key_schedule(py::handle key) {
    need_bytes(key, "key");
    if (aes::rounds_for_key(size_of(key)) == 0)
        raise(PyExc_ValueError, cat("key must be 16, 24 or 32 bytes long, got ", py::int_(size_of(key))));
    return aes::schedule_for_key(bytes_of(key), size_of(key));
}

// Returns a pointer into iv without copying it, so the caller must hold iv until the cipher has
// finished.
const std::uint8_t* vector_of(py::handle iv) {
    need_bytes(iv, "iv");
    if (size_of(iv) != aes::kBlock) raise(PyExc_ValueError, cat("iv must be 16 bytes long, got ", py::int_(size_of(iv))));
    return bytes_of(iv);
}

// 48 bytes pass as three blocks and 50 are refused, since 2 remain. Empty data passes too, with
// zero blocks, and gives an empty result.
void check_data(py::handle data) {
    need_bytes(data, "data");
    if (size_of(data) % aes::kBlock != 0)
        raise(PyExc_ValueError,
              cat("data length must be a multiple of 16 bytes, got ", py::int_(size_of(data))));
}

enum class Op { ecb_encrypt, ecb_decrypt, cbc_encrypt, cbc_decrypt };

// Checks key, iv, data and path in that order, so the first unfit argument decides which error the
// caller sees. All checks and the allocation happen while the interpreter lock is held; only the
// cipher itself may run without it.
py::bytes run(Op op, py::handle key, py::handle iv, py::handle data, py::handle path) {
    const aes::Schedule s = key_schedule(key);
    const bool cbc = op == Op::cbc_encrypt || op == Op::cbc_decrypt;
    // ECB leaves iv unread, which is why its bound functions can pass None for it.
    const std::uint8_t* vector = cbc ? vector_of(iv) : nullptr;
    check_data(data);
    const aes::Path p = chosen_path(path);
    const std::size_t size = size_of(data), blocks = size / aes::kBlock;
    // A null source makes a bytes object of the given size with unset contents, which the cipher
    // then fills in place and so saves a copy. Writing into a bytes object is allowed only here,
    // before any other code has seen it.
    py::bytes out = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!out) throw py::error_already_set();
    const std::uint8_t* in = bytes_of(data);
    std::uint8_t* target = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr()));
    // Works on raw pointers and the finished schedule and touches no Python object, as code
    // without the interpreter lock must. The memory stays valid because the caller holds iv and
    // data, and out lives in this function.
    auto work = [&] {
        switch (op) {
            case Op::ecb_encrypt: aes::ecb_encrypt(s, in, target, blocks, p); break;
            case Op::ecb_decrypt: aes::ecb_decrypt(s, in, target, blocks, p); break;
            case Op::cbc_encrypt: aes::cbc_encrypt(s, vector, in, target, blocks, p); break;
            case Op::cbc_decrypt: aes::cbc_decrypt(s, vector, in, target, blocks, p); break;
        }
    };
    // Every block of the data goes through the cipher.
    run_without_gil(aes::cipher_work(size), work);
    return out;
}

// The four block functions: ECB takes no iv, CBC chains through one.
struct BlockFunction {
    const char* name;
    Op op;
    // Decides whether the Python function and its documentation have an iv. It must agree with the
    // CBC test in run: a CBC entry marked false would pass None, and vector_of would refuse each
    // call.
    bool chained;
    const char* summary;
};

// The module init binds one Python function per entry. A new operation also needs a value in Op
// and a case in the switch of run.
constexpr BlockFunction kBlockFunctions[] = {
    {"ecb_encrypt", Op::ecb_encrypt, false, "Enciphers whole blocks in ECB on the chosen path."},
    {"ecb_decrypt", Op::ecb_decrypt, false, "Deciphers whole blocks in ECB on the chosen path."},
    {"cbc_encrypt", Op::cbc_encrypt, true, "Enciphers whole blocks in CBC on the chosen path."},
    {"cbc_decrypt", Op::cbc_decrypt, true, "Deciphers whole blocks in CBC on the chosen path."},
};

// Builds the text from the entry, so that the iv line appears exactly for the functions that take
// one.
std::string block_function_doc(const BlockFunction& f) {
    return std::string(f.summary) +
           "\n"
           "\n"
           "Args:\n"
           "    key (bytes): 16, 24 or 32 bytes.\n" +
           (f.chained ? "    iv (bytes): exactly 16 bytes.\n" : "") +
           "    data (bytes): a multiple of 16 bytes; no padding is added or removed.\n"
           "    path (str): the kernel path, one of paths().\n"
           "\n"
           "Returns:\n"
           "    bytes: as long as data.\n"
           "\n"
           "Raises:\n"
           "    TypeError: key, iv or data not exactly bytes.\n"
           "    ValueError: a length that does not fit, or a path this processor does not offer.";
}

}  // namespace

TOVARIN_MODULE(_aes_kernel, m) {
    m.doc() =
        "Internal: the AES kernel of tovarin.utils.AES on a chosen path, for tests and benchmarks. Raw blocks, no "
        "padding; keys of 16, 24 or 32 bytes, a 16-byte iv, data a multiple of 16 bytes.";
    m.def("paths", [] { return path_names(); },
        "The kernel paths this processor offers.\n"
        "\n"
        "Returns:\n"
        "    tuple[str, ...]: path names, in the order ('table', 'aesni', 'vaes'); 'aesni' only where the processor\n"
        "        has AES-NI, 'vaes' only where it also has VAES with AVX-512 (there CBC encryption, serial, runs as\n"
        "        on 'aesni').");
    m.def("selected", [] { return aes::path_name(aes::best_path()); },
          "The kernel path that tovarin.utils.AES uses on this processor.\n"
          "\n"
          "Returns:\n"
          "    str: the last of paths(): 'vaes', else 'aesni', else 'table'.");
    // The text from block_function_doc is a temporary that ends with each def statement; that is
    // enough, because pybind11 copies the documentation while it registers the function.
    for (const BlockFunction& f : kBlockFunctions) {
        const Op op = f.op;
        if (f.chained)
            m.def(f.name, [op](py::object key, py::object iv, py::object data, py::object path) {
                return run(op, key, iv, data, path);
            }, py::arg("key"), py::arg("iv"), py::arg("data"), py::arg("path"), block_function_doc(f).c_str());
        else
            m.def(f.name, [op](py::object key, py::object data, py::object path) {
                // None fills the place of iv so that both kinds of function share run.
                return run(op, key, py::none(), data, path);
            }, py::arg("key"), py::arg("data"), py::arg("path"), block_function_doc(f).c_str());
    }
}
