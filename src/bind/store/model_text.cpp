#include "bind/store/model_text.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/recursion.hpp"
#include "bind/store/readers.hpp"
#include "bind/settings/settings.hpp"
#include "bind/store/staging.hpp"

namespace tovarin::bind {

namespace {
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
    for (auto [key, value] : fields) plain[key] = plain_json_value(value);
    return scramble_model_text(g, g["json"].attr("dumps")(plain));
}

py::object read_model_text(const ModuleGlobals& g, py::handle model_text) {
    return g["json"].attr("loads")(unscramble_model_text(g, model_text));
}

py::object encode_blob(const ModuleGlobals& g, py::handle payload) {
    py::object salted = g["os"].attr("urandom")(kBlobPrefix) + py::reinterpret_borrow<py::object>(payload);
    return g["base64"].attr("b64encode")(salted).attr("decode")("utf-8");
}

py::object decode_blob(const ModuleGlobals& g, py::handle blob) {
    py::object raw = g["base64"].attr("b64decode")(blob);
    return raw[py::slice(py::int_(kBlobPrefix), py::none(), py::none())];
}

py::object weights_field(const ModuleGlobals& g, py::handle network) {
    return encode_blob(g, torch_bytes(g, network.attr("state_dict")()));
}

void load_weights_field(const ModuleGlobals& g, py::handle network, py::handle field, py::handle device) {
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
        for (const char* field : fields) values.push_back(stored[py::str(field)]);
        py::object core = make_core(values);
        core.attr("load_from_string")(stored[py::str("model")]);
        py::dict loaded;
        auto value = values.begin();
        for (const char* field : fields) loaded[field] = *value++;
        loaded["finetunedModel"] = core;
        replace_attributes(self, loaded);
    });
}

}  // namespace tovarin::bind
