/*
 * Turns network models into text and back in three layers. Weights are serialised by torch into
 * bytes, put behind a random prefix and written as base64; the fields around them become
 * JSON-ready values, then JSON; that text is scrambled, and reading undoes the layers in reverse
 * order. The base64 steps have a direct path for plain bytes and canonical ASCII text, and leave
 * other input to Python's own base64 module. Models that wrap a core model use plain JSON around
 * the core's own text, and on loading they are changed last, once the new core is complete.
 */
#include "bind/store/model_text.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/recursion.hpp"
#include "bind/store/readers.hpp"
#include "bind/settings/settings.hpp"
#include "bind/store/staging.hpp"
#include "core/base64_text.hpp"
#include "core/fresh_pages.hpp"

#include <optional>
#include <utility>

namespace tovarin::bind {

namespace {
// Writer and reader must agree on this number, and stored texts depend on it. Since 67 = 22 * 3 +
// 1, the prefix ends inside a base64 group: its last byte shares four characters with the first
// two payload bytes, so the payload can't be encoded or decoded as a separate piece of text.
constexpr int kBlobPrefix = 67;

bool is_np_bool(py::handle h) {
    return isinstance_of(h, made_once([]() -> py::object { return py::module_::import("numpy").attr("bool_"); }));
}
}  // namespace

py::object scramble_model_text(const ModuleGlobals& g, py::handle json_text) {
    return g["xor_encrypt"](json_text, settings::model_text_key);
}

py::object unscramble_model_text(const ModuleGlobals& g, py::handle model_text) {
    return g["xor_decrypt"](model_text, settings::model_text_key);
}

py::object write_model_text(const ModuleGlobals& g, const py::dict& fields) {
    py::dict plain;
    // Nested dicts are not walked: one goes to json.dumps as it is, and a numpy integer inside it
    // makes json.dumps raise TypeError.
    for (auto [key, value] : fields) plain[key] = plain_json_value(value);
    return scramble_model_text(g, g["json"].attr("dumps")(plain));
}

py::object read_model_text(const ModuleGlobals& g, py::handle model_text) {
    return g["json"].attr("loads")(unscramble_model_text(g, model_text));
}

namespace {

// base64.b64encode(prefix + payload).decode("utf-8") for two bytes objects,
// written straight into the str: joining, encoding into bytes and decoding
// would each copy the whole.
py::object encode_joined(py::handle prefix, py::handle payload) {
    const auto* head = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(prefix.ptr()));
    const auto* body = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(payload.ptr()));
    const auto head_size = static_cast<std::size_t>(PyBytes_GET_SIZE(prefix.ptr()));
    const auto body_size = static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr()));
    // The size must be exact because the str is allocated before it is filled. A payload of 100
    // bytes makes 167 with the prefix, hence 56 groups of three (the last one padded) and 224
    // characters.
    const std::size_t length = core::base64_encoded_size(head_size + body_size);
    // Both bytes are immutable and held here.
    return written_ascii_str(length, static_cast<double>(length),
                             [&](char* out) { core::encode_base64(head, head_size, body, body_size, out); });
}

}  // namespace

py::object encode_blob(const ModuleGlobals& g, py::handle payload) {
    py::object prefix = g["os"].attr("urandom")(kBlobPrefix);
    // The direct path reads both buffers through unchecked macros, so it demands exact bytes
    // objects. Anything else, such as a bytearray, takes the Python route below.
    if (PyBytes_CheckExact(prefix.ptr()) && PyBytes_CheckExact(payload.ptr())) return encode_joined(prefix, payload);
    py::object salted = prefix + py::reinterpret_borrow<py::object>(payload);
    return g["base64"].attr("b64encode")(salted).attr("decode")("utf-8");
}

namespace {

// decode_blob's result read straight from an ASCII str in canonical base64:
// one pass and one buffer, where b64decode would copy the text into bytes,
// decode it into a second buffer and the slice copy it into a third.
// Nothing for any other blob, which b64decode reads (and judges) itself.
std::optional<py::object> decode_canonical_blob(py::handle blob) {
    // An ASCII str stores one byte per character, which is what lets its data be read as plain
    // chars.
    if (!PyUnicode_Check(blob.ptr()) || !PyUnicode_IS_ASCII(blob.ptr())) return std::nullopt;
    const char* text = static_cast<const char*>(PyUnicode_DATA(blob.ptr()));
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(blob.ptr()));
    const auto size = core::base64_decoded_size(text, length);
    // Without the lower bound the subtraction below would wrap around to a huge size. Exactly 67
    // bytes give an empty payload; fewer go to b64decode, where the slice gives empty bytes too.
    if (!size || *size < kBlobPrefix) return std::nullopt;
    const std::size_t kept = *size - kBlobPrefix;
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kept));
    if (made == nullptr) throw py::error_already_set();
    py::object payload = py::reinterpret_steal<py::object>(made);
    auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(made));
    // The str is immutable and held by the caller; the bytes are seen by
    // nobody yet.
    const bool valid = run_without_gil(static_cast<double>(length), [&] {
        core::prepare_for_writing(out, kept);
        return core::decode_base64(text, length, kBlobPrefix, out);
    });
    // The partly filled bytes object is dropped here and the caller starts again with b64decode,
    // which by default skips characters outside the alphabet, such as line breaks.
    if (!valid) return std::nullopt;
    return payload;
}

}  // namespace

py::object decode_blob(const ModuleGlobals& g, py::handle blob) {
    if (auto payload = decode_canonical_blob(blob)) return std::move(*payload);
    py::object raw = g["base64"].attr("b64decode")(blob);
    return raw[py::slice(py::int_(kBlobPrefix), py::none(), py::none())];
}

// Because of the random prefix, two calls on unchanged weights give different text, so fields
// can't be compared to tell whether the weights differ.
py::object weights_field(const ModuleGlobals& g, py::handle network) {
    return encode_blob(g, torch_bytes(g, network.attr("state_dict")()));
}

void load_weights_field(const ModuleGlobals& g, py::handle network, py::handle field, py::handle device) {
    // load_weights puts the tensors on the CPU whatever device they were saved from, and
    // load_state_dict copies them into the parameters the network already has. Its layers must
    // therefore match the stored names and shapes.
    network.attr("load_state_dict")(load_weights(g, decode_blob(g, field)));
    network.attr("to")(device);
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

// Builds new lists and leaves the caller's containers untouched: (np.int64(3), [np.bool_(True)])
// becomes [3, [True]]. numpy's bool needs its own test because it is not one of numpy's integer
// types.
py::object plain_json_value(py::handle value) {
    if (is_np_integer(value)) return py::int_(py::reinterpret_borrow<py::object>(value));
    if (is_np_floating(value)) return py::float_(py::reinterpret_borrow<py::object>(value));
    if (is_np_bool(value)) return py::bool_(py::reinterpret_borrow<py::object>(value));
    if (!is_list(value) && !is_tuple(value)) return py::reinterpret_borrow<py::object>(value);
    // A list that holds itself ends in RecursionError, not a crash.
    RecursionGuard level(" while preparing a model text value");
    py::list plain;
    for (py::handle item : value) plain.append(plain_json_value(item));
    return plain;
}

py::object wrapper_model_text(const ModuleGlobals& g, py::handle self, std::initializer_list<const char*> fields) {
    py::object view = consistent_view(self);
    py::dict stored;
    // Values are stored without plain_json_value, so a wrapper's own fields must already be
    // something json.dumps accepts.
    for (const char* field : fields) stored[field] = view.attr(field);
    stored["model"] = view.attr("finetunedModel").attr("to_string")();
    return g["json"].attr("dumps")(stored);
}

void load_wrapper_model_text(const ModuleGlobals& g, py::handle self, py::handle model,
                             std::initializer_list<const char*> fields,
                             const std::function<py::object(const std::vector<py::object>&)>& make_core) {
    guarded_loading(g, self, [&] {
        require(g, model, "model", kind::string);
        py::object stored = g["json"].attr("loads")(model);
        std::vector<py::object> values;
        // A missing field raises KeyError here, before a core model is built.
        for (const char* field : fields) values.push_back(stored[py::str(field)]);
        // make_core finds the values by position, in the order of `fields`; reordering the list in
        // a caller means changing its make_core as well.
        py::object core = make_core(values);
        core.attr("load_from_string")(stored[py::str("model")]);
        py::dict loaded;
        auto value = values.begin();
        for (const char* field : fields) loaded[field] = *value++;
        loaded["finetunedModel"] = core;
        // This stays the last step: until here the new core is held only by local variables, and
        // an exception simply drops it.
        replace_attributes(self, loaded);
    });
}

}  // namespace tovarin::bind
