#include "tovarin/optimization/User/Interface/json_text.hpp"

#include "bind/python/gil.hpp"
#include "core/json_string.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace tovarin::interface {
using namespace tovarin::bind;

namespace {

template <typename Visit>
decltype(auto) with_units(py::handle str, Visit&& visit) {
    const void* data = PyUnicode_DATA(str.ptr());
    const auto count = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.ptr()));
    switch (PyUnicode_KIND(str.ptr())) {
        case PyUnicode_1BYTE_KIND: return visit(static_cast<const std::uint8_t*>(data), count);
        case PyUnicode_2BYTE_KIND: return visit(static_cast<const std::uint16_t*>(data), count);
        default: return visit(static_cast<const std::uint32_t*>(data), count);
    }
}

// One member as it goes into the text: its key, and its value either as a
// str to write as a JSON string or as the JSON text json.dumps made of it.
struct MemberText {
    std::string key;
    py::object value;
    bool literal = false;
    std::size_t length = 0;
};

py::object substring(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

bool is_ascii_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()) && PyUnicode_IS_ASCII(h.ptr()); }

char* write_member(const MemberText& member, char* out) {
    std::memcpy(out, member.key.data(), member.key.size());
    out += member.key.size();
    if (member.literal)
        return with_units(member.value, [&](const auto* units, std::size_t count) {
            return core::write_json_string(units, count, out);
        });
    std::memcpy(out, PyUnicode_DATA(member.value.ptr()), member.length);
    return out + member.length;
}

}  // namespace

py::str dumps_members(py::handle json_module, const JsonMembers& members) {
    std::vector<MemberText> parts;
    parts.reserve(members.size());
    std::size_t literal_chars = 0;
    for (const auto& [name, value] : members) {
        MemberText part;
        part.key = std::string(parts.empty() ? "" : ", ") + "\"" + name + "\": ";
        part.literal = PyUnicode_CheckExact(value.ptr());
        if (part.literal) {
            part.value = value;
            literal_chars += static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr()));
        } else {
            part.value = json_module.attr("dumps")(value);
            // json.dumps writes ASCII; anything else is left to it whole.
            if (!is_ascii_str(part.value)) {
                py::dict whole;
                for (const auto& [n, v] : members) whole[n] = v;
                return json_module.attr("dumps")(whole);
            }
            part.length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(part.value.ptr()));
        }
        parts.push_back(std::move(part));
    }
    // Long texts: each is read twice, to measure and to write, and the
    // result written once, by code that touches no Python object but the
    // immutable strs held here and the new one nobody else sees yet.
    std::size_t total = 2;  // the braces
    run_without_gil(static_cast<double>(literal_chars), [&] {
        for (MemberText& part : parts) {
            if (part.literal)
                part.length = with_units(part.value, [](const auto* units, std::size_t count) {
                    return core::json_string_length(units, count);
                });
            total += part.key.size() + part.length;
        }
    });
    return written_ascii_str(total, static_cast<double>(total), [&](char* out) {
        *out++ = '{';
        for (const MemberText& part : parts) out = write_member(part, out);
        *out++ = '}';
    });
}

py::object loads_members(py::handle json_module, py::handle text, const char* first) {
    const std::string opening = std::string("{\"") + first + "\": \"";
    const auto opened = static_cast<Py_ssize_t>(opening.size());
    if (!PyUnicode_CheckExact(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) < opened)
        return json_module.attr("loads")(text);
    for (Py_ssize_t i = 0; i < opened; ++i)
        if (PyUnicode_READ_CHAR(text.ptr(), i) != static_cast<unsigned char>(opening[static_cast<std::size_t>(i)]))
            return json_module.attr("loads")(text);
    // A long text's scan reads only the immutable str.
    const auto chars = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()) - opened);
    const auto run = static_cast<Py_ssize_t>(run_without_gil(static_cast<double>(chars), [&] {
        return with_units(text, [&](const auto* units, std::size_t count) {
            return core::verbatim_json_run(units + opened, count - static_cast<std::size_t>(opened));
        });
    }));
    const Py_ssize_t close = opened + run;
    if (close >= PyUnicode_GET_LENGTH(text.ptr()) || PyUnicode_READ_CHAR(text.ptr(), close) != '"')
        return json_module.attr("loads")(text);

    // The rest is read with a constant in the string's place: the first
    // constant read, and the member's value only if no later member of the
    // same name replaced it. Other constants read as the json module reads
    // them by default. What the reader holds is held by value: the decoder
    // that json.loads makes may outlive the call.
    py::object own_constant = json_module.attr("decoder").attr("JSONDecoder")().attr("parse_constant");
    py::object marker = builtin("object")();
    auto marked = std::make_shared<bool>(false);
    py::cpp_function parse_constant([own_constant, marker, marked](py::object name) -> py::object {
        if (*marked) return own_constant(name);
        *marked = true;
        return marker;
    });
    py::object rest = py::str(std::string("{\"") + first + "\": NaN") + substring(text, close + 1, PY_SSIZE_T_MAX);
    py::object members;
    try {
        members = json_module.attr("loads")(rest, py::arg("parse_constant") = parse_constant);
    } catch (py::error_already_set&) {
        // The error, with its positions, is the one of the whole text.
        return json_module.attr("loads")(text);
    }
    py::str key(first);
    if (!PyDict_CheckExact(members.ptr()) || PyDict_GetItemWithError(members.ptr(), key.ptr()) != marker.ptr()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return json_module.attr("loads")(text);
    }
    members[key] = substring(text, opened, close);
    return members;
}

}  // namespace tovarin::interface
