/*
 * Turns model parts into text and back. An object becomes bytes through torch_bytes or
 * pickle_bytes, and encode_blob makes those bytes base64 text that fits in JSON; plain_json_value
 * prepares the remaining values, and scramble_model_text works on the finished JSON. Loading needs
 * the inverse steps in reverse order.
 */
#include "bind/model_text.hpp"

#include "bind/checks.hpp"
#include "bind/settings.hpp"

namespace tovarin::bind {

namespace {
// Writer and reader share this length; changing it makes decode_blob cut blobs already saved at
// the wrong place.
constexpr int kBlobPrefix = 67;
constexpr int kPickleProtocol = 4;

bool is_np_bool(py::handle h) {
    // Looked up once; release() gives up ownership, so the class reference is never dropped, not
    // even at interpreter shutdown.
    static py::handle cls = py::object(py::module_::import("numpy").attr("bool_")).release();
    return isinstance_of(h, cls);
}
}  // namespace

py::object scramble_model_text(const ModuleGlobals& g, py::handle json_text) {
    return g["xor_encrypt"](json_text, settings::model_text_key);
}

py::object unscramble_model_text(const ModuleGlobals& g, py::handle model_text) {
    return g["xor_decrypt"](model_text, settings::model_text_key);
}

py::object encode_blob(const ModuleGlobals& g, py::handle payload) {
    py::object salted = g["os"].attr("urandom")(kBlobPrefix) + py::reinterpret_borrow<py::object>(payload);
    return g["base64"].attr("b64encode")(salted).attr("decode")("utf-8");
}

py::object decode_blob(const ModuleGlobals& g, py::handle blob) {
    py::object raw = g["base64"].attr("b64decode")(blob);
    // Slicing does not raise on short input: 70 decoded bytes leave the last 3, and 67 or fewer
    // leave empty bytes.
    return raw[py::slice(py::int_(kBlobPrefix), py::none(), py::none())];
}

py::object torch_bytes(const ModuleGlobals& g, py::handle obj) {
    py::object buffer = g["io"].attr("BytesIO")();
    g["torch"].attr("save")(obj, buffer);
    return buffer.attr("getvalue")();
}

py::object pickle_bytes(const ModuleGlobals& g, py::handle obj) {
    py::object buffer = g["io"].attr("BytesIO")();
    g["pickle"].attr("dump")(obj, buffer, py::arg("protocol") = kPickleProtocol);
    return buffer.attr("getvalue")();
}

// Lists are rebuilt recursively, so the caller's list stays unchanged. Tuples and dicts come back
// as they are, with any numpy scalars still inside.
py::object plain_json_value(py::handle value) {
    if (is_np_integer(value)) return py::int_(py::reinterpret_borrow<py::object>(value));
    if (is_np_floating(value)) return py::float_(py::reinterpret_borrow<py::object>(value));
    if (is_np_bool(value)) return py::bool_(py::reinterpret_borrow<py::object>(value));
    if (is_list(value)) {
        py::list plain;
        for (py::handle item : value) plain.append(plain_json_value(item));
        return plain;
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace tovarin::bind
