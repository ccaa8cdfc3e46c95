// The model-text envelope that every model class shares: scrambled JSON
// with the network weights as base64 fields, and the JSON-safe values.
#pragma once
#include "bind/python/globals.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

namespace tovarin::bind {
namespace py = pybind11;

// xor_encrypt / xor_decrypt (the module's own bindings) under the built-in
// model-text key.
py::object scramble_model_text(const ModuleGlobals& g, py::handle json_text);
py::object unscramble_model_text(const ModuleGlobals& g, py::handle model_text);

// The model text of the fields: json.dumps (default options) of the dict
// with each value made JSON-safe (plain_json_value), scrambled.
py::object write_model_text(const ModuleGlobals& g, const py::dict& fields);
// json.loads of the unscrambled text: nothing reads a text before that.
py::object read_model_text(const ModuleGlobals& g, py::handle model_text);

// The text of a model that wraps one core model (finetunedModel): json.dumps
// of its own fields in the order given, then the core model's text under
// "model".
py::object wrapper_model_text(const ModuleGlobals& g, py::handle self, std::initializer_list<const char*> fields);
// A wrapper text restored under the loading guard: `model` must be a str;
// the fields are read in order, make_core(their values) builds a core model
// aside and it loads the text under "model". Only once all of it has loaded
// do the fields and finetunedModel change, so a failed load leaves the
// model as it was.
void load_wrapper_model_text(const ModuleGlobals& g, py::handle self, py::handle model,
                             std::initializer_list<const char*> fields,
                             const std::function<py::object(const std::vector<py::object>&)>& make_core);

// base64.b64encode(os.urandom(67) + payload).decode("utf-8"): fresh random
// bytes in front of every blob, which readers skip.
py::object encode_blob(const ModuleGlobals& g, py::handle payload);
// base64.b64decode(blob)[67:].
py::object decode_blob(const ModuleGlobals& g, py::handle blob);

// The weights field of a network: the blob of torch.save of its state_dict.
py::object weights_field(const ModuleGlobals& g, py::handle network);
// Reads a weights field with the restricted torch reader into a network
// built beforehand (strict load_state_dict), then moves it to device.
void load_weights_field(const ModuleGlobals& g, py::handle network, py::handle field, py::handle device);

// torch.save(obj) into a new in-memory buffer; its bytes.
py::object torch_bytes(const ModuleGlobals& g, py::handle obj);
// pickle.dump(obj, protocol=4) into a new in-memory buffer; its bytes.
py::object pickle_bytes(const ModuleGlobals& g, py::handle obj);

// The value as json.dumps can write it: numpy integer, floating and bool
// scalars become int, float and bool, tuples become lists, also inside
// lists and tuples; anything else is the object itself, so plain values
// dump byte for byte as before, and what JSON cannot write (a set) still
// raises in json.dumps.
py::object plain_json_value(py::handle value);

}  // namespace tovarin::bind
