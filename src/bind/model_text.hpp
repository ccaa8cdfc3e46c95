// Pieces of the model texts that every model class shares: the scrambled
// JSON, the base64 blobs of saved networks and the JSON-safe values.
#pragma once
#include "bind/globals.hpp"

namespace tovarin::bind {
namespace py = pybind11;

// xor_encrypt / xor_decrypt (the module's own bindings) under the built-in
// model-text key.
py::object scramble_model_text(const ModuleGlobals& g, py::handle json_text);
py::object unscramble_model_text(const ModuleGlobals& g, py::handle model_text);

// base64.b64encode(os.urandom(67) + payload).decode("utf-8"): fresh random
// bytes in front of every blob, which readers skip.
py::object encode_blob(const ModuleGlobals& g, py::handle payload);
// base64.b64decode(blob)[67:].
py::object decode_blob(const ModuleGlobals& g, py::handle blob);

// torch.save(obj) into a new in-memory buffer; its bytes.
py::object torch_bytes(const ModuleGlobals& g, py::handle obj);
// pickle.dump(obj, protocol=4) into a new in-memory buffer; its bytes.
py::object pickle_bytes(const ModuleGlobals& g, py::handle obj);

// The value as json.dumps can write it: numpy integer, floating and bool
// scalars become int, float and bool, also inside lists; anything else is
// the object itself, so plain settings dump byte for byte as before.
py::object plain_json_value(py::handle value);

}  // namespace tovarin::bind
