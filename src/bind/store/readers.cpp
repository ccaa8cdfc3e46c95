#include "bind/store/readers.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/context.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/text.hpp"
#include "core/ascii_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace tovarin::bind {

namespace {

py::object load_tensor_bytes(const ModuleGlobals& g, py::handle payload) {
    py::object buffer = g["io"].attr("BytesIO")(payload);
    return g["torch"].attr("load")(buffer, py::arg("weights_only") = true,
                                   py::arg("map_location") = g["torch"].attr("device")("cpu"));
}

// What the unpickler's own _instantiate does: the class called with the
// arguments, or its __new__ alone when there are none.
py::object pickle_instantiate(py::handle self, py::handle cls, py::handle args) {
    return py::module_::import("pickle").attr("_Unpickler").attr("_instantiate")(self, cls, args);
}

[[noreturn]] void refuse(py::handle module, py::handle name) {
    py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetObject(error.ptr(), py::str(cat("global '", module, ".", name, "' is not allowed")).ptr());
    throw py::error_already_set();
}

// A subclass of the unpickler `base` whose find_class is `find`, listed in
// no module.
template <typename Find>
py::object reader_class(const ModuleGlobals& g, const char* name, py::handle base, Find&& find) {
    py::object cls = make_unlisted_class(g["__name__"], name, py::make_tuple(base));
    add_method(cls, "find_class", std::forward<Find>(find), py::arg("module"), py::arg("name"));
    return cls;
}

// module.__dict__[part], then class.__dict__[part], for each dotted part:
// only modules and classes are walked, and nothing runs on the way (no
// module __getattr__, no descriptor). Nothing when a part is missing.
py::object lookup_defined(py::handle module, py::handle dotted) {
    py::object current = py::reinterpret_borrow<py::object>(module);
    for (py::handle part : py::str(dotted).attr("split")(".")) {
        py::object namespace_dict;
        if (PyModule_Check(current.ptr()))
            namespace_dict = py::reinterpret_borrow<py::object>(PyModule_GetDict(current.ptr()));
        else if (PyType_Check(current.ptr()))
            namespace_dict = current.attr("__dict__");
        else
            return py::none();
        PyObject* found = PyObject_GetItem(namespace_dict.ptr(), part.ptr());
        if (found == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        current = py::reinterpret_steal<py::object>(found);
    }
    return current;
}

// The few torch functions and classes a pickled module needs besides its
// own classes.
py::object allowed_helper(const ModuleGlobals& g, const std::string& module, const std::string& name) {
    static const std::pair<const char*, const char*> kHelpers[] = {
        {"torch._utils", "_rebuild_tensor_v2"},
        {"torch._utils", "_rebuild_parameter"},
        {"torch._utils", "_rebuild_parameter_with_state"},
        {"collections", "OrderedDict"},
        {"torch", "Size"},
    };
    if (module == "torch.storage" && name == "_load_from_bytes")
        // A pickled storage is written in torch's older format, which has
        // no archive and no check sums to test.
        return py::cpp_function([g](py::object payload) { return load_tensor_bytes(g, payload); });
    for (const auto& [m, n] : kHelpers)
        if (module == m && name == n) return py::module_::import(m).attr(n);
    return py::none();
}

bool is_module_class(const ModuleGlobals& g, py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    py::object base = g["torch"].attr("nn").attr("Module");
    const int sub = PyObject_IsSubclass(obj.ptr(), base.ptr());
    if (sub < 0) throw py::error_already_set();
    return sub == 1;
}

[[noreturn]] void refuse_call(py::handle cls) {
    py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetObject(error.ptr(), py::str(cat("calling class '", cls.attr("__qualname__"), "' is not allowed")).ptr());
    throw py::error_already_set();
}

// The pure-Python unpickler with REDUCE (a call) refusing a module class:
// calling one would build a module from the text's arguments, of any size.
// dump writes a module as NEWOBJ + BUILD, which stay as they are.
py::object module_reader_base(const ModuleGlobals& g) {
    py::object pickle = py::module_::import("pickle");
    py::object base = make_unlisted_class(g["__name__"], "CallCheckingReader", py::make_tuple(pickle.attr("_Unpickler")));
    py::dict dispatch(pickle.attr("_Unpickler").attr("dispatch"));
    dispatch[py::int_(static_cast<unsigned char>('R'))] = py::cpp_function(
        [g](py::object self) {
            py::list stack = self.attr("stack");
            py::object args = stack.attr("pop")();
            py::object func = stack[py::int_(-1)];
            if (is_module_class(g, func)) refuse_call(func);
            stack[py::int_(-1)] = func(*args);
        },
        py::is_method(base));
    py::setattr(base, "dispatch", dispatch);
    // INST and OBJ call the class too (older protocols).
    add_method(base, "_instantiate", [g](py::object self, py::object cls, py::object args) {
        if (is_module_class(g, cls)) refuse_call(cls);
        return pickle_instantiate(self, cls, args);
    }, py::arg("klass"), py::arg("args"));
    return base;
}

// torch writes every member stored, uncompressed; a compressed one is no
// payload of ours and could expand without bound while it is checked.
void check_weights_archive(py::handle payload) {
    py::object zipfile = py::module_::import("zipfile");
    py::object opened = zipfile.attr("ZipFile")(py::module_::import("io").attr("BytesIO")(payload));
    py::object damaged = with_context_as(opened, [&](py::handle archive) {
        for (py::handle info : archive.attr("infolist")())
            if (!equals(info.attr("compress_type"), zipfile.attr("ZIP_STORED")))
                raise(PyExc_ValueError, "the weights payload holds a compressed member");
        // torch's own reader checks no CRC: a flipped bit would load as
        // different weights.
        return archive.attr("testzip")();
    });
    if (!damaged.is_none()) raise(PyExc_ValueError, cat("the weights payload is damaged in member ", damaged));
}

// A lone str as pickle writes it once it is long (no frame around it):
// PROTO 4 or 5, BINUNICODE with a 4-byte length (BINUNICODE8 with 8 beyond
// 4 GiB), the text's UTF-8, MEMOIZE and STOP, at the file's very end.
constexpr unsigned char kProto = 0x80, kBinUnicode = 'X', kBinUnicode8 = 0x8d, kMemoize = 0x94, kStop = '.';

struct LoneText {
    std::size_t offset = 0;  // of the UTF-8
    std::size_t length = 0;
};

// pread until `size` bytes from `offset` are in; false on an error or an
// early end (the file changed since its size was read).
bool read_exactly(int fd, void* target, std::size_t size, std::size_t offset) {
    auto* at = static_cast<char*>(target);
    while (size > 0) {
        const ssize_t got = ::pread(fd, at, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        offset += static_cast<std::size_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t little_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

std::optional<LoneText> lone_text(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    unsigned char head[11];
    if (file_size < sizeof head || !read_exactly(fd, head, sizeof head, 0)) return std::nullopt;
    if (head[0] != kProto || (head[1] != 4 && head[1] != 5)) return std::nullopt;
    LoneText text;
    if (head[2] == kBinUnicode) {
        text.offset = 7;
        text.length = little_endian(head + 3, 4);
    } else if (head[2] == kBinUnicode8) {
        text.offset = 11;
        text.length = little_endian(head + 3, 8);
    } else {
        return std::nullopt;
    }
    if (text.length > file_size || text.offset + text.length + 2 != file_size) return std::nullopt;
    unsigned char tail[2];
    if (!read_exactly(fd, tail, sizeof tail, file_size - 2) || tail[0] != kMemoize || tail[1] != kStop)
        return std::nullopt;
    return text;
}

// The str of the text, read into it in place; nothing when the file ends
// early or its bytes are no UTF-8 the reader would take.
std::optional<py::object> read_lone_text(int fd, const LoneText& text) {
    if (text.length > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return std::nullopt;
    // Seen by nobody until checked; UTF-8 beyond ASCII is decoded below into
    // another str. The read copies the whole text, and the check reads it
    // again.
    bool complete = false, ascii = false;
    const char* data = nullptr;
    py::str str = written_ascii_str(text.length, 2.0 * static_cast<double>(text.length), [&](char* out) {
        data = out;
        complete = read_exactly(fd, out, text.length, text.offset);
        ascii = complete && core::is_ascii(out, text.length);
    });
    if (!complete) return std::nullopt;
    if (ascii) return std::move(str);
    PyObject* decoded = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(text.length), "surrogatepass");
    if (decoded == nullptr) {
        // The reader raises its own error for these bytes.
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(decoded);
}

}  // namespace

py::object load_plain_pickle_file(const ModuleGlobals& g, py::handle file) {
    const int fd = file.attr("fileno")().cast<int>();
    if (const auto text = lone_text(fd))
        if (auto str = read_lone_text(fd, *text)) return std::move(*str);
    return load_plain_pickle(g, file);
}

py::object load_weights(const ModuleGlobals& g, py::handle payload) {
    check_weights_archive(payload);
    return load_tensor_bytes(g, payload);
}

// The plain reader class of a module over the current pickle.Unpickler, made
// at the first read and kept: making a class costs more than reading a small
// file does.
py::object plain_reader_class(const ModuleGlobals& g) {
    py::dict& classes = made_once([] { return py::dict(); });
    py::object unpickler = py::module_::import("pickle").attr("Unpickler");
    py::tuple key = py::make_tuple(g["__name__"], unpickler);
    PyObject* found = PyDict_GetItemWithError(classes.ptr(), key.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object cls = reader_class(g, "PlainReader", unpickler, [](py::object, py::object module, py::object name) -> py::object {
        refuse(module, name);
    });
    classes[key] = cls;
    return cls;
}

py::object load_plain_pickle(const ModuleGlobals& g, py::handle file) {
    return plain_reader_class(g)(file).attr("load")();
}

py::object load_module_pickle(const ModuleGlobals& g, py::handle payload) {
    py::object cls = reader_class(g, "ModuleReader", module_reader_base(g), [g](py::object, py::object module, py::object name) -> py::object {
        if (!is_str(module) || !is_str(name)) refuse(module, name);
        py::object helper = allowed_helper(g, module.cast<std::string>(), name.cast<std::string>());
        if (!helper.is_none()) return helper;
        py::object loaded = py::module_::import("sys").attr("modules").attr("get")(module);
        if (loaded.is_none()) refuse(module, name);
        py::object found = lookup_defined(loaded, name);
        if (is_module_class(g, found)) return found;
        refuse(module, name);
    });
    return cls(g["io"].attr("BytesIO")(payload)).attr("load")();
}

}  // namespace tovarin::bind
