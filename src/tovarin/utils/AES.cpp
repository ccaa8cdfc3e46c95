// tovarin.utils.AES: the class AES. encrypt, decrypt, the mode drivers and
// the block methods hand whole buffers to the src/core kernel; the list-level
// private methods keep the interpreter's own semantics (any int, any item
// access), since callers can see them.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "core/aes.hpp"

#include <cstring>
#include <optional>

namespace py = pybind11;
using namespace tovarin::bind;
namespace aes = tovarin::core::aes;

namespace {

// Builds the Python class AES at import and binds the free functions below as its methods.
// construct checks the key and mode and stores the expanded key on the object as nested lists;
// encrypt, decrypt, driver and single_block rebuild the kernel's schedule from those lists at each
// call, so a changed round_keys or nr takes effect at the next one. These paths pass raw byte
// buffers to the kernel, large ones without the GIL, so everything they need is fetched from
// Python first. The list-level methods work on a state held as a list of columns, through Python's
// own item access and operators, and some of them change that state in place.
constexpr std::size_t kBlock = aes::kBlock;
// Above this many bytes the kernel runs without the GIL; below, releasing
// costs more than it frees.
constexpr std::size_t kReleaseBytes = 8 * 1024;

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
    "    mode (int, default 2): 1 for ECB, 2 for CBC.";

constexpr const char* kEcbIvWarning =
    "Initialization vector not used in ECB mode. Providing an IV under ECB mode is a no-op but it might indicate "
    "an error in your program";

// ---------------------------------------------------------------- arguments

void need_bytes(py::handle value, const char* name) {
    if (!is_exact_bytes(value)) raise(PyExc_TypeError, argument_type_message(name, "bytes", value));
}
void need_list(py::handle value, const char* name) {
    if (!is_exact_list(value)) raise(PyExc_TypeError, argument_type_message(name, "list", value));
}
void need_int(py::handle value, const char* name) {
    if (!is_exact_int(value)) raise(PyExc_TypeError, argument_type_message(name, "int", value));
}

// Takes ownership of a new reference from the C API; a null one means an error is set.
template <typename T = py::object>
T steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// The size and data macros do not check the type for the caller, so the object must have passed
// need_bytes or come from new_bytes.
std::size_t size_of(py::handle bytes) { return static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())); }
const std::uint8_t* bytes_of(py::handle bytes) {
    return reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
}

// A bytes object of `size` bytes to fill before anyone else sees it.
py::bytes new_bytes(std::size_t size) {
    // The contents start out uninitialised, so the caller has to write every byte. For size 0
    // CPython returns its shared empty object, into which nothing may be written.
    return steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
}
// Bytes objects are immutable to Python and may cache their hash, so this is only for an object
// from new_bytes that has not been handed out yet.
std::uint8_t* writable(py::bytes& bytes) { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())); }

// Takes a Python object rather than a number because check_block_length passes on whatever
// block_length holds, which need not be an int.
[[noreturn]] void raise_block_size(py::handle size) {
    raise(PyExc_ValueError, cat("A block must be exactly 16 bytes, got ", size));
}
void check_block(py::handle data) {
    if (size_of(data) != kBlock) raise_block_size(py::int_(size_of(data)));
}
// A CBC vector: exactly bytes, at least one block long.
void check_iv(py::handle iv) {
    // The type check must come first, since size_of reads the object as bytes. A longer vector
    // passes, and the callers copy only its first 16 bytes.
    need_bytes(iv, "iv");
    if (size_of(iv) < kBlock)
        raise(PyExc_ValueError, cat("Initialization vector must be at least 16 bytes, got ", py::int_(size_of(iv))));
}

// ---------------------------------------------------- numbers, as Python does

// An exact int far enough inside int64 that a shift or an XOR cannot leave it.
std::optional<std::int64_t> small_int(py::handle h) {
    // The exact check turns away bools and int subclasses, so their own operators are used on the
    // slower path instead of being bypassed.
    if (!PyLong_CheckExact(h.ptr())) return std::nullopt;
    int overflow = 0;
    // An int too large for long long sets overflow without raising, so there is no Python error to
    // clear before returning nothing.
    const long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    constexpr long long kLimit = 1LL << 60;
    if (overflow != 0 || v >= kLimit || v <= -kLimit) return std::nullopt;
    return v;
}

py::object exclusive_or(py::handle a, py::handle b) {
    // Both values lie strictly between -2^60 and 2^60, so the native XOR cannot overflow. As soon
    // as one operand is refused, both go through Python's operator, which also raises the usual
    // TypeError for types without XOR.
    const auto x = small_int(a), y = small_int(b);
    if (x && y) return py::int_(*x ^ *y);
    return steal(PyNumber_Xor(a.ptr(), b.ptr()));
}

py::object xtime(py::handle a) {
    if (const auto x = small_int(a)) {
        // For real bytes this is multiplication by 2 in the AES field: 0x57 gives 0xAE, and 0xAE
        // gives 0x47 because the bit shifted out is folded back with 0x1B.
        if (*x >= 0 && *x <= 0xFF) return py::int_(aes::xtime(static_cast<std::uint8_t>(*x)));
        // Outside 0 to 255 only bit 0x80 decides, and only this branch cuts the result to a byte:
        // 0x180 gives 0x1B, while 0x100 lacks the bit and gives 0x200 from the next line.
        if (*x & 0x80) return py::int_(((*x << 1) ^ 0x1B) & 0xFF);
        return py::int_(*x << 1);
    }
    // Bools, int subclasses, huge ints and other types take the same steps through Python's
    // operators, and each step may raise. Without the high bit the doubled value is returned
    // uncut, as on the fast path.
    const py::object high = steal(PyNumber_And(a.ptr(), py::int_(0x80).ptr()));
    const int set = PyObject_IsTrue(high.ptr());
    if (set < 0) throw py::error_already_set();
    py::object doubled = steal(PyNumber_Lshift(a.ptr(), py::int_(1).ptr()));
    if (set == 0) return doubled;
    const py::object mixed = steal(PyNumber_Xor(doubled.ptr(), py::int_(0x1B).ptr()));
    return steal(PyNumber_And(mixed.ptr(), py::int_(0xFF).ptr()));
}

py::object item(py::handle container, Py_ssize_t index) {
    // Goes through the object's own item access, so columns and rows need not be lists, and a
    // missing index raises that type's own error.
    return steal(PyObject_GetItem(container.ptr(), py::int_(index).ptr()));
}
void set_item(py::handle container, Py_ssize_t index, py::handle value) {
    if (PyObject_SetItem(container.ptr(), py::int_(index).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ------------------------------------------------------- list-level methods

py::object sub_byte(py::handle b, py::handle box) {
    need_int(b, "b");
    need_list(box, "box");
    // Only the low eight bits select the entry: 0x53 reads row 5, column 3, and -1 masks to 0xFF
    // and reads row 15, column 15. In the big-int branch the masked value is at most 255, so the
    // conversion to long cannot fail.
    long low;
    if (const auto x = small_int(b)) {
        low = static_cast<long>(*x & 0xFF);
    } else {
        const py::object masked = steal(PyNumber_And(b.ptr(), py::int_(0xFF).ptr()));
        low = PyLong_AsLong(masked.ptr());
    }
    py::object entry = item(item(box, low >> 4), low & 0x0F);
    // The box comes from the caller and may hold anything; this check stops a wrong entry here
    // rather than in a later XOR. Subclasses of int pass.
    if (!PyLong_Check(entry.ptr())) raise(PyExc_TypeError, cat("S-box entries must be int, got ", type_name(entry)));
    return entry;
}

// Builds new lists and leaves state as it was, which round relies on before it calls the in-place
// steps. The box is checked per value, so an empty state never has it looked at.
py::list sub_bytes(py::handle state, py::handle box) {
    py::list out;
    for (py::handle row : state) {
        py::list substituted;
        for (py::handle value : row) substituted.append(sub_byte(value, box));
        out.append(substituted);
    }
    return out;
}

// Changes s in place and returns the same object. s[c][r] is row r of column c, so moving a row
// means exchanging one item between the four columns.
py::object shift_rows(py::object s, bool inverse) {
    need_list(s, "s");
    // Row 0 never moves, so the loop starts at 1.
    for (Py_ssize_t r = 1; r < 4; ++r) {
        py::object row[4];
        for (Py_ssize_t c = 0; c < 4; ++c) row[c] = item(item(s, c), r);
        // The whole row was read first, because these writes overwrite items that later columns
        // still need. For r = 1, column 0 takes its value from column 1 going forward and from
        // column 3 in the inverse; column 3 takes it from column 0 and column 2.
        for (Py_ssize_t c = 0; c < 4; ++c) set_item(item(s, c), r, row[inverse ? (c - r + 4) % 4 : (c + r) % 4]);
    }
    return s;
}

// Rewrites the column in place and returns the same object. All four items are read before the
// first write, so a column that is too short raises with its contents unchanged.
py::object mix_column2(py::object col) {
    need_list(col, "col");
    py::object a[4];
    for (Py_ssize_t i = 0; i < 4; ++i) a[i] = item(col, i);
    std::uint8_t bytes[4];
    bool all_bytes = true;
    // The kernel takes plain bytes, so a single item that is not an exact int from 0 to 255 sends
    // the whole column to the Python arithmetic below.
    for (int i = 0; i < 4 && all_bytes; ++i) {
        const auto x = small_int(a[i]);
        all_bytes = x && *x >= 0 && *x <= 0xFF;
        if (all_bytes) bytes[i] = static_cast<std::uint8_t>(*x);
    }
    if (all_bytes) {
        aes::mix_column(bytes);
        for (Py_ssize_t i = 0; i < 4; ++i) set_item(col, i, py::int_(bytes[i]));
        return col;
    }
    // Each result is a[i] ^ t ^ xtime(a[i] ^ a[i + 1]), which equals 2*a[i] + 3*a[i + 1] plus the
    // other two items in the AES field. For the column DB 13 53 45, t is DE, xtime(DB ^ 13) is 8B,
    // and the first result is DB ^ DE ^ 8B = 8E.
    const py::object t = exclusive_or(exclusive_or(exclusive_or(a[0], a[1]), a[2]), a[3]);
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // Each step reads bytes no earlier step changed: a[(i + 1) % 4] is still the old value.
        const py::object mixed = exclusive_or(t, xtime(exclusive_or(a[i], a[(i + 1) % 4])));
        set_item(col, i, exclusive_or(a[i], mixed));
    }
    return col;
}

// The returned list is new but holds the same column objects, which mix_column2 changes in place,
// so the caller's state changes too.
py::list mix_columns(py::handle state) {
    need_list(state, "state");
    py::list out;
    // The size is read again on each pass because working on a column can run Python code that
    // alters the list. The borrow takes a reference that keeps the column alive during that work.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.ptr()); ++i)
        out.append(mix_column2(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state.ptr(), i))));
    return out;
}

py::list inv_mix_columns(py::handle state) {
    need_list(state, "state");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(state.ptr()); ++i) {
        const py::object s = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state.ptr(), i));
        // Adding 4*(s0 ^ s2) and 4*(s1 ^ s3) to the matching items first lets the forward
        // mix_columns finish the inverse. The column 1 0 0 0 becomes 5 0 4 0, and mixing that
        // gives 0E 09 0D 0B, the first column of the inverse matrix. Both terms must be taken
        // before the four writes, which overwrite their inputs.
        const py::object u = xtime(xtime(exclusive_or(item(s, 0), item(s, 2))));
        const py::object v = xtime(xtime(exclusive_or(item(s, 1), item(s, 3))));
        set_item(s, 0, exclusive_or(item(s, 0), u));
        set_item(s, 1, exclusive_or(item(s, 1), v));
        set_item(s, 2, exclusive_or(item(s, 2), u));
        set_item(s, 3, exclusive_or(item(s, 3), v));
    }
    // The columns were changed in place above and are changed again here, so the caller's state
    // ends up holding the result as well.
    return mix_columns(state);
}

// The next item of an iterator, or nothing at its end; errors propagate.
std::optional<py::object> next_of(py::handle iterator) {
    // A null result means either the end or an error, and only the error indicator tells them
    // apart.
    PyObject* next = PyIter_Next(iterator.ptr());
    if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(next);
}

py::list add_round_key(py::handle state, py::handle round_key) {
    need_list(state, "state");
    need_list(round_key, "round_key");
    py::list out;
    // Pairs columns with words and then bytes with key bytes the way zip does: the shorter side
    // ends the loop without an error, so four columns and three words give three columns. The
    // result is built from new lists and neither input is written to.
    const py::iterator columns = py::iter(state), words = py::iter(round_key);
    while (true) {
        auto col = next_of(columns);
        if (!col) break;
        auto word = next_of(words);
        if (!word) break;
        const py::iterator bytes = py::iter(*col), keys = py::iter(*word);
        py::list mixed;
        while (true) {
            auto b = next_of(bytes);
            if (!b) break;
            auto k = next_of(keys);
            if (!k) break;
            mixed.append(exclusive_or(*b, *k));
        }
        out.append(mixed);
    }
    return out;
}

py::object round(py::handle self, py::handle state, py::handle round_key) {
    need_list(state, "state");
    need_list(round_key, "round_key");
    // The box is read from the object under the name Python gives a private attribute __S_box of
    // class AES, so replacing that attribute changes the round. Because sub_bytes returns new
    // lists, the in-place steps after it leave the caller's state alone.
    py::object s = sub_bytes(state, self.attr("_AES__S_box"));
    s = shift_rows(s, false);
    s = mix_columns(s);
    return add_round_key(s, round_key);
}

py::object inv_round(py::handle self, py::handle state, py::handle round_key) {
    need_list(state, "state");
    need_list(round_key, "round_key");
    // Here the in-place step comes first and works on the caller's own lists, so state is left
    // with its rows shifted. From sub_bytes on the work is done on new lists.
    py::object s = shift_rows(py::reinterpret_borrow<py::object>(state), true);
    s = sub_bytes(s, self.attr("_AES__Inv_S_box"));
    // The key is added before the inverse column mixing, mirroring round, which mixes and then
    // adds. Swapping the two would need round keys that were themselves inverse-mixed.
    s = add_round_key(s, round_key);
    return inv_mix_columns(s);
}

// Rotates a copy of the word one place to the left, substitutes each byte and XORs the round
// constant into the first. With constant 01, the word 09 CF 4F 3C becomes CF 4F 3C 09, then 8A 84
// EB 01, then 8B 84 EB 01.
py::list g(py::handle self, py::handle block, py::handle rc) {
    need_list(block, "block");
    need_bytes(rc, "rc");
    const py::object box = self.attr("_AES__S_box");
    const Py_ssize_t n = PyList_GET_SIZE(block.ptr());
    py::list rotated = steal<py::list>(PyList_GetSlice(block.ptr(), 1, n));
    // The item macro does no bounds check, so an empty block must skip it; it then raises
    // IndexError where the first result is read below.
    if (n > 0) rotated.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(block.ptr(), 0)));
    py::list out;
    for (py::handle b : rotated) out.append(sub_byte(b, box));
    const py::object first = item(out, 0);
    const py::object constant = item(rc, 0);
    set_item(out, 0, exclusive_or(first, constant));
    return out;
}

py::list split(py::handle a, py::handle n) {
    need_list(a, "a");
    need_int(n, "n");
    // Dividing before anything else makes n = 0 raise ZeroDivisionError.
    const py::object quotient_remainder =
        steal(PyNumber_Divmod(py::int_(PyList_GET_SIZE(a.ptr())).ptr(), n.ptr()));
    // Tested before the conversion below, so a negative n too large for Py_ssize_t also gives an
    // empty list instead of an overflow error.
    if (compare(n, py::int_(0), Py_LT)) return py::list();  // range(n) is empty
    const Py_ssize_t parts = PyLong_AsSsize_t(n.ptr());
    if (parts == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t k = py::cast<Py_ssize_t>(quotient_remainder[py::int_(0)]);
    const Py_ssize_t m = py::cast<Py_ssize_t>(quotient_remainder[py::int_(1)]);
    py::list out;
    for (Py_ssize_t i = 0; i < parts; ++i) {
        // The first m parts get one item more than the rest. Ten items in three parts give k = 3
        // and m = 1, so the slices are 0 to 4, 4 to 7 and 7 to 10. With more parts than items the
        // last ones are empty.
        const Py_ssize_t start = i * k + std::min(i, m), stop = (i + 1) * k + std::min(i + 1, m);
        out.append(steal(PyList_GetSlice(a.ptr(), start, stop)));
    }
    return out;
}

// ------------------------------------------------------------------ chunk

// A generator object for __chunk: the slices of a list taken as it is
// advanced, over the range of starts made at the first advance. Its class
// derives from collections.abc.Generator, which supplies __iter__,
// __next__ and close on top of send and throw.
py::object make_chunk_class(py::module_& m) {
    const py::object base = py::module_::import("collections.abc").attr("Generator");
    py::object cls = make_unlisted_class(m.attr("__name__"), "chunks", py::make_tuple(base));
    add_method(cls, "send", [](py::object self, py::object value) -> py::object {
        // While _starts is None the generator has not been advanced, and there is no point inside
        // it that could receive a value.
        py::object starts = self.attr("_starts");
        if (starts.is_none() && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        if (py::cast<bool>(self.attr("_finished"))) throw py::stop_iteration();
        const py::object items = self.attr("_items"), step = self.attr("_step");
        if (starts.is_none()) {
            // The number of chunks is fixed here, from the list's length at the first advance. A
            // step of 0 makes range raise ValueError; the generator is then marked finished, so
            // the next advance ends instead of trying again.
            try {
                const py::object range = py::module_::import("builtins").attr("range");
                starts = py::iter(range(0, py::len(items), step));
            } catch (py::error_already_set&) {
                py::setattr(self, "_finished", py::bool_(true));
                throw;
            }
            py::setattr(self, "_starts", starts);
        }
        const auto start = next_of(starts);
        if (!start) {
            py::setattr(self, "_finished", py::bool_(true));
            throw py::stop_iteration();
        }
        // Added as Python ints, so a huge step cannot overflow. The slice clips at the end of the
        // list as it is now: five items with step 2 give 0 to 2, 2 to 4, and a last chunk holding
        // one item.
        const py::object stop = steal(PyNumber_Add(start->ptr(), step.ptr()));
        return steal(PyObject_GetItem(items.ptr(), py::slice(*start, stop, py::none()).ptr()));
    }, py::arg("value"));
    add_method(cls, "throw", [](py::object self, py::object type, py::object value, py::object traceback) {
        // Like a generator's throw at its current point: the exception
        // leaves, and the generator is finished.
        py::setattr(self, "_finished", py::bool_(true));
        // A given value is what gets raised, and the type argument is then not looked at. With the
        // type alone, a class is raised directly and anything else is taken as the exception
        // itself.
        py::object exception = value;
        if (exception.is_none()) {
            if (traceback.is_none()) {
                if (PyExceptionClass_Check(type.ptr())) {
                    PyErr_SetNone(type.ptr());
                    throw py::error_already_set();
                }
                exception = type;
            } else {
                exception = type();
            }
        }
        if (!traceback.is_none()) exception = exception.attr("with_traceback")(traceback);
        // Checked only now because the value may be any object up to here, and the raise below
        // needs a real exception instance.
        if (!PyExceptionInstance_Check(exception.ptr()))
            raise(PyExc_TypeError, "exceptions must derive from BaseException");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        throw py::error_already_set();
    }, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    // The abstract send and throw were added after the class was made.
    py::module_::import("abc").attr("update_abstractmethods")(cls);
    return cls;
}

// The argument types are checked at the call itself, while a bad step such as 0 shows only at the
// first advance. The generator keeps the caller's list rather than a copy, so changes made between
// advances appear in later chunks.
py::object chunk(py::handle chunk_class, py::handle l, py::handle n) {
    need_list(l, "l");
    need_int(n, "n");
    py::object generator = chunk_class();
    py::setattr(generator, "_items", l);
    py::setattr(generator, "_step", n);
    py::setattr(generator, "_starts", py::none());
    py::setattr(generator, "_finished", py::bool_(false));
    return generator;
}

// --------------------------------------------------------------- padding

py::bytes pad_data(py::handle data, py::handle n) {
    need_bytes(data, "data");
    need_int(n, "n");
    const auto size = small_int(n);
    // The pad length is written as the value of every added byte, so a block size above 255 could
    // not be represented.
    if (!size || *size < 1 || *size > 255)
        raise(PyExc_ValueError, cat("Padding block size must be from 1 to 255, got ", n));
    // A full block is added when the data already fits: with n = 16, five bytes get eleven bytes
    // of value 0x0B, and sixteen bytes get sixteen of value 0x10.
    const std::size_t length = size_of(data), pad = aes::pad_length(length, static_cast<std::size_t>(*size));
    py::bytes out = new_bytes(length + pad);
    std::memcpy(writable(out), bytes_of(data), length);
    std::memset(writable(out) + length, static_cast<int>(pad), pad);
    return out;
}

[[noreturn]] void index_out_of_range() { raise(PyExc_IndexError, "index out of range"); }
[[noreturn]] void invalid_padding() { raise(PyExc_ValueError, "Invalid padding"); }

py::bytes unpad_data(py::handle data) {
    need_bytes(data, "data");
    const std::size_t length = size_of(data);
    // Settled before the padding check, which needs a last byte to look at, and reported with a
    // different exception from bad padding.
    if (length == 0) index_out_of_range();
    // Zero stands for invalid padding, which is unambiguous because valid padding is at least one
    // byte long. Data that is all padding gives an empty result.
    const std::size_t k = aes::checked_padding(bytes_of(data), length);
    if (k == 0) invalid_padding();
    return steal<py::bytes>(PyBytes_FromStringAndSize(PyBytes_AS_STRING(data.ptr()), static_cast<Py_ssize_t>(length - k)));
}

// ------------------------------------------------------- key and schedule

// The list of nr + 1 round keys, each 4 words of 4 ints, from round-key bytes.
py::list round_key_lists(const std::uint8_t* bytes, int nr) {
    py::list keys;
    // A cipher of nr rounds uses one key more than it has rounds: nr = 10 gives 11 keys from 176
    // bytes.
    for (int j = 0; j <= nr; ++j) {
        py::list words;
        for (int w = 0; w < 4; ++w) {
            py::list word;
            // Byte b of word w of key j lies at 16 * j + 4 * w + b, so key 1, word 2, byte 3 is
            // byte 27. object_schedule reads the lists back with the same formula.
            for (int b = 0; b < 4; ++b) word.append(py::int_(bytes[16 * j + 4 * w + b]));
            words.append(word);
        }
        keys.append(words);
    }
    return keys;
}

// An exact int attribute, or nothing.
std::optional<std::int64_t> int_field(py::handle self, const char* name) {
    const py::object value = self.attr(name);
    // A bool, an int subclass or a huge value gives nothing, just as a value of another type does,
    // so callers need to test for one case only.
    return is_exact_int(value) ? small_int(value) : std::nullopt;
}

// Takes nk and nr from the object and not from the key's length, so both must be set before this
// runs. It returns the lists without storing them.
py::list expand_key(py::handle self, py::handle key) {
    need_bytes(key, "key");
    const auto nk = int_field(self, "nk"), nr = int_field(self, "nr");
    const bool valid = nk && nr && (*nk == 4 || *nk == 6 || *nk == 8) && (*nr == 10 || *nr == 12 || *nr == 14);
    if (!valid)
        raise(PyExc_ValueError, cat("nk and nr must be 4, 6 or 8 and 10, 12 or 14, got ", self.attr("nk"), " and ",
                                    self.attr("nr")));
    // The kernel works from a bare pointer, so a key shorter than 4 * nk bytes must be stopped
    // here. A longer key passes this check.
    if (size_of(key) < static_cast<std::size_t>(4 * *nk)) index_out_of_range();
    // The largest nr accepted above is 14, which needs 16 * 15 = 240 bytes.
    std::uint8_t bytes[aes::kMaxScheduleBytes];
    aes::expand_key(bytes_of(key), static_cast<int>(*nk), static_cast<int>(*nr), bytes);
    return round_key_lists(bytes, static_cast<int>(*nr));
}

bool is_sequence(py::handle h) { return PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()); }

// The kernel's schedule from the object's nr and round_keys, read at each
// call so that the object holds nothing but its own fields.
aes::Schedule object_schedule(py::handle self) {
    // Throws and does not come back, so the code after each check can rely on what was checked.
    const auto invalid = [] { raise(PyExc_ValueError, "round_keys does not hold a valid key schedule"); };
    const auto nr = int_field(self, "nr");
    // This limit on nr also bounds the writes into the fixed buffer below.
    if (!nr || (*nr != 10 && *nr != 12 && *nr != 14)) invalid();
    const py::object keys = self.attr("round_keys");
    const int rounds = static_cast<int>(*nr);
    // More keys than needed are accepted and the surplus is ignored, while each key and each word
    // must have exactly four items.
    if (!is_sequence(keys) || py::len(keys) < static_cast<std::size_t>(rounds + 1)) invalid();
    std::uint8_t bytes[aes::kMaxScheduleBytes];
    for (int j = 0; j <= rounds; ++j) {
        const py::object key = keys[py::int_(j)];
        if (!is_sequence(key) || py::len(key) != 4) invalid();
        for (int w = 0; w < 4; ++w) {
            const py::object word = key[py::int_(w)];
            if (!is_sequence(word) || py::len(word) != 4) invalid();
            for (int b = 0; b < 4; ++b) {
                const py::object value = word[py::int_(b)];
                // The attribute can be changed from Python, so every item is checked again at each
                // call. Bools are refused although they are ints, and a value outside 0 to 255 is
                // an error rather than being cut to a byte.
                if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) invalid();
                int overflow = 0;
                const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
                if (overflow != 0 || v < 0 || v > 0xFF) invalid();
                bytes[16 * j + 4 * w + b] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return aes::make_schedule(rounds, bytes);
}

// ------------------------------------------------------ blocks and modes

// Runs `work` without the GIL when the buffers are large.
template <typename Work>
void run_kernel(std::size_t bytes, Work&& work) {
    // The work may run while other Python threads do, so it must touch only raw pointers and
    // locals fetched beforehand, and no Python object or API. Exactly 8192 bytes still keeps the
    // GIL.
    if (bytes > kReleaseBytes) {
        py::gil_scoped_release release;
        work();
    } else {
        work();
    }
}

py::bytes single_block(py::handle self, py::handle data, bool forward) {
    need_bytes(data, "data");
    check_block(data);
    // ECB over one block is the bare cipher, so this path adds neither chaining nor padding and
    // does not read the object's mode.
    const aes::Schedule s = object_schedule(self);
    py::bytes out = new_bytes(kBlock);
    if (forward) aes::ecb_encrypt(s, bytes_of(data), writable(out), 1, aes::best_path());
    else aes::ecb_decrypt(s, bytes_of(data), writable(out), 1, aes::best_path());
    return out;
}

// The blocks of a driver call, each exactly bytes of one block, joined; every
// block is checked before any is enciphered.
py::bytes joined_blocks(py::handle blocks) {
    const Py_ssize_t count = PyList_GET_SIZE(blocks.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle block = PyList_GET_ITEM(blocks.ptr(), i);
        need_bytes(block, "data");
        check_block(block);
    }
    // One contiguous buffer lets the kernel process all blocks in a single call. An empty list
    // gives an empty bytes object.
    py::bytes joined = new_bytes(kBlock * static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        std::memcpy(writable(joined) + kBlock * i, bytes_of(PyList_GET_ITEM(blocks.ptr(), i)), kBlock);
    return joined;
}

enum class Mode { ecb, cbc };

// Runs whole blocks through the mode named by the caller, whatever the object's own mode is.
// Padding is neither added nor removed, and the result is one bytes object rather than a list of
// blocks.
py::bytes driver(py::handle self, py::handle blocks, py::handle iv, Mode mode, bool forward) {
    need_list(blocks, "blocks");
    std::uint8_t vector[kBlock] = {};
    if (mode == Mode::cbc) {
        check_iv(iv);
        std::memcpy(vector, bytes_of(iv), kBlock);
    }
    py::bytes text = joined_blocks(blocks);
    const aes::Schedule s = object_schedule(self);
    // The joined copy belongs to this call alone, so the kernel can use it as input and output at
    // once without changing the caller's blocks.
    std::uint8_t* buffer = writable(text);
    const std::size_t size = size_of(text), count = size / kBlock;
    const aes::Path path = aes::best_path();
    run_kernel(size, [&] {
        if (mode == Mode::cbc) {
            if (forward) aes::cbc_encrypt(s, vector, buffer, buffer, count, path);
            else aes::cbc_decrypt(s, vector, buffer, buffer, count, path);
        } else {
            if (forward) aes::ecb_encrypt(s, buffer, buffer, count, path);
            else aes::ecb_decrypt(s, buffer, buffer, count, path);
        }
    });
    return text;
}

// block_length is read at every call; the kernel has 16-byte blocks only.
void check_block_length(py::handle self) {
    const py::object length = self.attr("block_length");
    // The type is tested before the value, so something that merely compares equal to 16, such as
    // 16.0, is refused as well.
    if (!is_exact_int(length) || !equals(length, py::int_(kBlock))) raise_block_size(length);
}

py::tuple encrypt(const ModuleGlobals& globals, py::handle self, py::handle data, py::object iv) {
    need_bytes(data, "data");
    check_block_length(self);
    const py::object mode = self.attr("mode");
    const bool ecb = equals(mode, py::int_(1));
    const bool cbc = equals(mode, py::int_(2));
    // If the caller's warning filters turn warnings into errors, this raises and nothing is
    // enciphered.
    if (ecb && !iv.is_none()) globals["warnings"].attr("warn")(kEcbIvWarning);
    // The drawn vector replaces iv, so it passes the same check as a given one and is returned to
    // the caller, who needs it to decipher.
    if (cbc && iv.is_none()) iv = globals["os"].attr("urandom")(kBlock);
    std::uint8_t vector[kBlock] = {};
    if (cbc) {
        check_iv(iv);
        std::memcpy(vector, bytes_of(iv), kBlock);
    }
    const aes::Schedule s = object_schedule(self);
    const aes::Path path = aes::best_path();

    // Twenty bytes give one whole block, a tail of 4 and 12 bytes of padding, 32 bytes in all.
    // Sixteen bytes leave no tail and get a whole block of padding; empty data gives that block
    // alone.
    const std::size_t length = size_of(data), whole = length / kBlock, tail = length % kBlock;
    const std::size_t pad = aes::pad_length(length);
    // The last partial block and its padding, the one block not read in place.
    std::uint8_t last[kBlock];
    std::memcpy(last, bytes_of(data) + whole * kBlock, tail);
    std::memset(last + tail, static_cast<int>(pad), pad);
    py::bytes out = new_bytes((whole + 1) * kBlock);
    const std::uint8_t* in = bytes_of(data);
    std::uint8_t* target = writable(out);
    // The whole blocks are read straight from the caller's bytes and only the final block from the
    // local copy, which saves copying the entire text just to pad it. Both kernel calls share one
    // release of the GIL.
    run_kernel(length, [&] {
        if (cbc) {
            aes::cbc_encrypt(s, vector, in, target, whole, path);
            // CBC chains each block to the cipher text before it. As the final block goes in a
            // separate call, its vector is the last block just written, or the original vector
            // when the text is shorter than one block.
            const std::uint8_t* chain = whole > 0 ? target + (whole - 1) * kBlock : vector;
            aes::cbc_encrypt(s, chain, last, target + whole * kBlock, 1, path);
        } else {
            aes::ecb_encrypt(s, in, target, whole, path);
            aes::ecb_encrypt(s, last, target + whole * kBlock, 1, path);
        }
    });
    return py::make_tuple(out, iv);
}

py::bytes decrypt(py::handle self, py::handle data, py::handle iv) {
    need_bytes(data, "data");
    check_block_length(self);
    const bool cbc = equals(self.attr("mode"), py::int_(2));
    std::uint8_t vector[kBlock] = {};
    if (cbc) {
        // The vector has no default in CBC: iv left as None fails the bytes check here.
        check_iv(iv);
        std::memcpy(vector, bytes_of(iv), kBlock);
    }
    const std::size_t length = size_of(data);
    // No cipher text is empty: encryption pads every plain text.
    if (length == 0 || length % kBlock != 0)
        raise(PyExc_ValueError,
              cat("Cipher text length must be a positive multiple of 16 bytes, got ", py::int_(length)));
    const aes::Schedule s = object_schedule(self);
    const aes::Path path = aes::best_path();

    // The last block first: its padding fixes the result's length.
    const std::size_t blocks = length / kBlock;
    const std::uint8_t* in = bytes_of(data);
    const std::uint8_t* last_in = in + (blocks - 1) * kBlock;
    std::uint8_t last[kBlock];
    // In CBC one block can be deciphered from itself and the cipher block before it. For 48 bytes
    // the last block starts at 32 and the one at 16 serves as its vector; a single-block text uses
    // the given vector.
    if (cbc) aes::cbc_decrypt(s, blocks > 1 ? last_in - kBlock : vector, last_in, last, 1, path);
    else aes::ecb_decrypt(s, last_in, last, 1, path);
    // Checked before the output is allocated and the other blocks are deciphered, so bad padding
    // costs one block of work whatever the length.
    const std::size_t k = aes::checked_padding(last, kBlock);
    if (k == 0) invalid_padding();

    // Holds the plain text only. With 32 bytes of cipher text and k = 12 it is 20 bytes long: the
    // kernel writes the first 16 and the final copy adds 4.
    py::bytes out = new_bytes(length - k);
    std::uint8_t* target = writable(out);
    run_kernel(length, [&] {
        // Stops before the last block, since writing it in full would run past the end of the
        // shortened output.
        if (cbc) aes::cbc_decrypt(s, vector, in, target, blocks - 1, path);
        else aes::ecb_decrypt(s, in, target, blocks - 1, path);
    });
    // When the last block is all padding, k is 16 and nothing is copied; for a single-block text
    // the result is then empty.
    std::memcpy(target + (blocks - 1) * kBlock, last, kBlock - k);
    return out;
}

// -------------------------------------------------------------- the object

py::list box_rows(std::uint8_t (*lookup)(std::uint8_t)) {
    py::list rows;
    for (int r = 0; r < 16; ++r) {
        py::list row;
        // Row and column are the high and low half of the byte, so row 5, column 3 holds the entry
        // for 0x53, which is how sub_byte indexes the box.
        for (int c = 0; c < 16; ++c) row.append(py::int_(lookup(static_cast<std::uint8_t>(16 * r + c))));
        rows.append(row);
    }
    return rows;
}

void construct(py::handle self, py::handle key, py::handle mode) {
    need_bytes(key, "key");
    py::tuple rcon(30);
    for (int j = 0; j < 30; ++j) rcon[j] = py::int_(aes::round_constant(j));
    py::setattr(self, "_AES__Rcon", rcon);
    py::setattr(self, "_AES__ECB", py::int_(1));
    py::setattr(self, "_AES__CBC", py::int_(2));
    py::setattr(self, "_AES__S_box", box_rows(aes::sbox));
    py::setattr(self, "_AES__Inv_S_box", box_rows(aes::inv_sbox));
    // Looked up before the mode is tested, so a call with both wrong reports the key. Zero rounds
    // marks an unsupported key length.
    const int nr = aes::rounds_for_key(size_of(key));
    if (nr == 0) raise(PyExc_ValueError, "Only 128, 192 and 256 bit keys are supported!");
    if (!equals(mode, py::int_(2)) && !equals(mode, py::int_(1))) raise(PyExc_ValueError, "Unsupported mode!");
    py::setattr(self, "nb", py::int_(4));
    py::setattr(self, "nk", py::int_(size_of(key) / 4));
    py::setattr(self, "nr", py::int_(nr));
    py::setattr(self, "mode", mode);
    py::setattr(self, "block_length", py::int_(kBlock));
    // Has to come after nk and nr are set, because expand_key reads both back from the object.
    py::setattr(self, "round_keys", expand_key(self, key));
}

}  // namespace

TOVARIN_MODULE(AES, m) {
    m.doc() = "The AES block cipher (FIPS-197) with 128-, 192- and 256-bit keys, in ECB or CBC mode with PKCS#7 "
              "padding: class AES.";
    import_names(m, "typing", {"List", "Union", "Any", "Generator"});
    import_names(m, "itertools", {"chain"});
    import_as(m, "warnings", "warnings");
    import_as(m, "os", "os");

    // encrypt looks up warnings and os through this at call time, so both imports above must have
    // placed those names in the module.
    const ModuleGlobals globals(m);
    // Made once per import and captured by the __chunk binding below, so all chunk generators
    // share one class.
    const py::object chunk_class = make_chunk_class(m);
    py::object cls = make_class(m, "AES");
    cls.attr("__doc__") = kClassDoc;
    using O = py::object;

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
    add_method(cls, "_expand_key", [](O self, O key) { return expand_key(self, key); }, py::arg("key"));
    // Code inside a class AES that says self.__g reaches this name, because Python rewrites
    // private names with the class name in front. The other _AES__ methods follow the same rule,
    // and a subclass with another name has to spell them out in full.
    add_method(cls, "_AES__g", [](O self, O block, O rc) { return g(self, block, rc); }, py::arg("block"),
               py::arg("rc"));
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
               "    tuple: (cipher text as bytes, iv): the vector used in CBC (the drawn or the given one), the\n"
               "        given value unchanged in ECB.\n"
               "\n"
               "Raises:\n"
               "    TypeError: data not exactly bytes, or in CBC an iv that is not exactly bytes.\n"
               "    ValueError: in CBC an iv shorter than 16 bytes.");
    // The None is only a placeholder: driver checks and reads a vector in CBC alone.
    add_method(cls, "_encrypt_ECB", [](O self, O blocks) { return driver(self, blocks, py::none(), Mode::ecb, true); },
               py::arg("blocks"));
    add_method(cls, "_encrypt_CBC", [](O self, O blocks, O iv) { return driver(self, blocks, iv, Mode::cbc, true); },
               py::arg("blocks"), py::arg("iv"));
    add_method(cls, "_encrypt_single_block", [](O self, O data) { return single_block(self, data, true); },
               py::arg("data"));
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
    // Returns the deciphered blocks with their padding still on; decrypt does not go through this
    // method but calls the kernel itself.
    add_method(cls, "_decrypt_CBC", [](O self, O blocks, O iv) { return driver(self, blocks, iv, Mode::cbc, false); },
               py::arg("blocks"), py::arg("iv"));
    add_method(cls, "_decrypt_ECB",
               [](O self, O blocks) { return driver(self, blocks, py::none(), Mode::ecb, false); }, py::arg("blocks"));
    add_method(cls, "_decrypt_single_block", [](O self, O data) { return single_block(self, data, false); },
               py::arg("data"));
    // The object is accepted and ignored here and in the other bindings whose first parameter has
    // no name, so those results depend on the arguments alone.
    add_method(cls, "_AES__xtime", [](O, O a) { return xtime(a); }, py::arg("a"));
    add_method(cls, "_AES__split", [](O, O a, O n) { return split(a, n); }, py::arg("a"), py::arg("n"));
    add_method(cls, "_AES__chunk", [chunk_class](O, O l, O n) { return chunk(chunk_class, l, n); }, py::arg("l"),
               py::arg("n"));
    add_method(cls, "_AES__sub_byte", [](O, O b, O box) { return sub_byte(b, box); }, py::arg("b"), py::arg("box"));
    add_method(cls, "_AES__sub_bytes", [](O, O state, O box) { return sub_bytes(state, box); }, py::arg("state"),
               py::arg("box"));
    add_method(cls, "_AES__shift_rows", [](O, O s) { return shift_rows(s, false); }, py::arg("s"));
    // Shares its code with the forward method and differs only in the flag, so it too changes s in
    // place.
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
    add_method(cls, "_AES__pad_data", [](O, O data, O n) { return pad_data(data, n); }, py::arg("data"),
               py::arg("n") = 16);
    // Takes the length from the data's own padding and needs no block size, so it has no n to
    // match the one given to __pad_data.
    add_method(cls, "_AES__unpad_data", [](O, O data) { return unpad_data(data); }, py::arg("data"));
}
