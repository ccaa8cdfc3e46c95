// The model as JSON text, with the captured sources of the user's functions,
// and back.
#include "bind/python/checks.hpp"
#include "bind/store/files.hpp"
#include "bind/store/model_text.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/Model/parts.hpp"

#include <vector>

namespace tovarin::model {
using namespace tovarin::bind;

namespace {

// Writes a model as one JSON object and rebuilds it from such a text. Going out, to_string gathers
// plain fields, constants and the source of each user function its kind needs. Coming back,
// load_from_string checks the members, builds the runners from the sources in local variables, and
// only then assigns to the model. The loaded sources stay on the model, so sources_of can write
// them again without inspecting functions. save and load put the same text through a file.
constexpr const char* kArrayMarker = "__ndarray__";

[[noreturn]] void not_model_text(const std::string& why) { raise(PyExc_ValueError, cat("Not a model text: ", why)); }

// The user's functions that a kind keeps as source, in text order.
std::vector<const char*> source_roles(py::handle kind) {
    // A model without a kind is not compiled and keeps no functions. Search and learned models
    // share the last case, as both rest on an objective. load_from_string also uses the list's
    // size to refuse surplus sources.
    if (kind.is_none()) return {};
    if (equals(kind, py::str(kBuilder))) return {"decision_vars_func", "pyomo_func"};
    return {"decision_vars_func", "obj_func"};
}

// JSON has no array type, so an array is wrapped with its dtype. On a little-endian machine an
// int32 array of 1 and 2 becomes {"__ndarray__": [1, 2], "dtype": "<i4"}. Only arrays directly
// under a constant's name are wrapped here; other values go through plain_json_value.
py::object constants_text(py::handle c) {
    py::dict plain;
    for (auto [name, value] : py::dict(builtin("dict")(c))) {
        if (is_ndarray(value)) {
            py::dict array;
            array[kArrayMarker] = value.attr("tolist")();
            array["dtype"] = value.attr("dtype").attr("str");
            plain[name] = array;
        } else {
            plain[name] = plain_json_value(value);
        }
    }
    return std::move(plain);
}

// Constants back from their text: arrays of plain numbers only.
py::dict constants_of(py::handle text_c) {
    if (!is_dict(text_c)) not_model_text("'c' must be an object");
    py::object np = py::module_::import("numpy");
    py::dict c;
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(text_c)) {
        // Only a dict of exactly these two members is read as an array; with a third member it
        // stays an ordinary dict constant.
        if (is_dict(value) && py::len(value) == 2 && value.contains(kArrayMarker) && value.contains("dtype")) {
            py::object dtype_text = value[py::str("dtype")];
            if (!is_str(dtype_text)) not_model_text("an array of 'c' has no valid dtype");
            py::object dtype;
            try {
                dtype = np.attr("dtype")(dtype_text);
            } catch (py::error_already_set& e) {
                // NumPy raises TypeError or ValueError for a dtype text it cannot read; anything
                // else, such as an interrupt, passes on.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                not_model_text("an array of 'c' has no valid dtype");
            }
            std::string kind = text(dtype.attr("kind"));
            // The letters are NumPy's kinds for bool, signed, unsigned, float and complex. "<f8"
            // has kind f and passes, while "|O" has kind O and is refused, as are strings and
            // records.
            if (kind != "b" && kind != "i" && kind != "u" && kind != "f" && kind != "c")
                not_model_text("an array of 'c' is not numeric");
            c[name] = np.attr("array")(value[py::str(kArrayMarker)], py::arg("dtype") = dtype);
        } else {
            c[name] = value;
        }
    }
    return c;
}

// The self-contained source of one of the user's functions.
py::object captured_source(py::handle function, const char* role) {
    std::string unavailable = cat("This model cannot be turned into text: the source of '", role, "' is not available.");
    // A lambda is refused by its name before its source is sought. A callable without __name__
    // compares as None and goes on to one_file.
    if (equals(py::getattr(function, "__name__", py::none()), py::str("<lambda>")))
        raise(PyExc_ValueError, unavailable);
    try {
        py::object source = py::module_::import("tovarin.optimization.SourceText").attr("one_file")(function);
        // A function defined inside another block is indented in its file; dedent moves it to the
        // left margin so that the text parses alone.
        return py::module_::import("textwrap").attr("dedent")(source);
    } catch (py::error_already_set& e) {
        // Python's source lookup raises OSError when no source is found and TypeError for built-in
        // objects; both mean the same to the user here.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
        raise(PyExc_ValueError, unavailable);
    }
}

// A fix as the language model writes it: {"var": str, "index": null, an int
// or a list of ints, "value": a number}, nothing else.
bool is_fix(py::handle fix) {
    // Length 3 together with the three membership tests rules out extra members.
    if (!is_dict(fix) || py::len(fix) != 3) return false;
    for (const char* member : {"var", "index", "value"})
        if (!fix.contains(member)) return false;
    py::object index = fix[py::str("index")];
    // Python counts a bool as an int, hence the stricter test. [1, 2] passes, [1, true] fails in
    // the loop, and [] fails because it is neither null nor an int and skips the loop.
    bool index_ok = index.is_none() || is_int_not_bool(index);
    if (is_list(index) && py::len(index) > 0) {
        index_ok = true;
        for (py::handle part : index) index_ok = index_ok && is_int_not_bool(part);
    }
    return is_str(fix[py::str("var")]) && index_ok && is_number_not_bool(fix[py::str("value")]);
}

// A missing member is an error, but one present as null is returned as None for the caller to
// judge.
py::object member(py::handle fields, const char* name) {
    if (!fields.contains(name)) not_model_text(cat("the member '", name, "' is missing"));
    return fields[py::str(name)];
}

// Runs the text of a builder when a model is first built from it.
py::cpp_function loaded_builder(py::object builder) {
    return py::cpp_function(
        [builder](py::object p, py::object c) {
            // A failing builder is reported by evaluate as a string, not an exception. Without the
            // test below, that string would reach the solver as if it were a model.
            py::object built = builder.attr("evaluate")(p, c, py::none());
            if (is_str(built)) raise(PyExc_ValueError, cat("The Pyomo builder of this model failed:\n", built));
            return built;
        },
        py::name("pyomo_func"), py::arg("p"), py::arg("c"));
}


}  // namespace

// The sources read from a text, or those of the compiled functions.
py::dict sources_of(py::handle self) {
    py::object stored = py::getattr(self, "sources", py::none());
    // Stored sources come first because a loaded model's functions are wrappers whose own source
    // is not the user's. The copy lets a caller change the result without touching the model.
    if (!stored.is_none()) return py::dict(stored).attr("copy")();
    py::dict sources;
    for (const char* role : source_roles(py::getattr(self, "kind", py::none())))
        sources[role] = captured_source(self.attr(role), role);
    return sources;
}

py::object to_string(py::handle self) {
    // Fields read with a default may be absent on a model that was never compiled; they are
    // written as null or an empty list, so the text still has each member that loading requires.
    py::object kind = py::getattr(self, "kind", py::none());
    py::dict fields;
    fields["model_name"] = self.attr("model_name");
    fields["kind"] = kind;
    fields["solver"] = self.attr("solver");
    fields["sense"] = py::getattr(self, "sense", py::none());
    fields["time_limit"] = py::getattr(self, "time_limit", py::none());
    fields["c"] = constants_text(self.attr("c"));
    fields["sources"] = sources_of(self);
    fields["data_bridge"] = has_kind(self, kLearned) ? py::object(self.attr("data_bridge").attr("to_string")()) : py::none();
    fields["adjustments"] = py::list(py::getattr(self, "adjustments", py::list()));
    return py::module_::import("json").attr("dumps")(fields);
}

bool is_fix_list(py::handle fixes) {
    if (!is_list(fixes)) return false;
    for (py::handle fix : fixes)
        if (!is_fix(fix)) return false;
    return true;
}

// assigned; the sources only run at the next optimize.
void load_from_string(py::handle self, py::handle model_text) {
    require(model_text, "text", kind::str_);
    py::object fields;
    try {
        fields = py::module_::import("json").attr("loads")(model_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        not_model_text("it is not JSON");
    }
    if (!is_dict(fields)) not_model_text("it is not a JSON object");
    // All nine members must be present, even for a model that is not compiled, where most are null
    // or empty.
    py::object name = member(fields, "model_name"), kind = member(fields, "kind"), solver = member(fields, "solver"),
               sense = member(fields, "sense"), time_limit = member(fields, "time_limit"),
               text_c = member(fields, "c"), sources = member(fields, "sources"),
               bridge_text = member(fields, "data_bridge"), adjustments = member(fields, "adjustments");
    if (!is_str(name)) not_model_text("'model_name' must be a string");
    if (!kind.is_none() && !(is_str(kind) && (equals(kind, py::str(kBuilder)) || equals(kind, py::str(kSearch)) ||
                                              equals(kind, py::str(kLearned)))))
        not_model_text("'kind' is not a model kind");
    if (!solver.is_none() && !is_str(solver)) not_model_text("'solver' must be a string or null");
    // Without a kind the sense must be null, so kind null with sense 1 is refused; with a kind,
    // sense true is refused because is_sense rejects bools.
    if (kind.is_none() ? !sense.is_none() : !is_sense(sense)) not_model_text("'sense' must be 1 or -1");
    if (!time_limit.is_none() && !is_number_not_bool(time_limit)) not_model_text("'time_limit' must be a number or null");
    py::dict c = constants_of(text_c);
    std::vector<const char*> roles = source_roles(kind);
    // Equal counts plus the loop below mean exactly the kind's roles are present. Without a kind
    // the roles are empty, so only {} fits.
    if (!is_dict(sources) || py::len(sources) != roles.size()) not_model_text("'sources' do not fit the kind");
    for (const char* role : roles)
        if (!sources.contains(role) || !is_str(sources[py::str(role)])) not_model_text("'sources' do not fit the kind");
    const bool learned = !kind.is_none() && equals(kind, py::str(kLearned));
    if (learned ? !is_str(bridge_text) : !bridge_text.is_none()) not_model_text("'data_bridge' does not fit the kind");
    if (!is_fix_list(adjustments) || (kind.is_none() && py::len(adjustments) > 0))
        not_model_text("'adjustments' must be a list of fixes");

    // Everything that can still fail is built in these locals first, so an exception here leaves
    // the model as it was.
    py::object decision_vars_func = py::none(), pyomo_func = py::none(), obj_func = py::none();
    py::object objective = py::none(), bridge = py::none();
    if (!kind.is_none()) {
        py::object functions = py::module_::import("tovarin.optimization.Functions");
        py::object maximize = py::bool_(equals(sense, py::int_(-1)));
        py::object dv_code = sources[py::str("decision_vars_func")];
        if (equals(kind, py::str(kBuilder))) {
            // A builder model has no objective text, so the decision variables' text fills both
            // places; only get_decision_vars is taken from this runner.
            py::object runner = functions.attr("Python_Objective_Function")(dv_code, dv_code, maximize);
            decision_vars_func = runner.attr("get_decision_vars");
            pyomo_func = loaded_builder(
                functions.attr("Pyomo_Function")(sources[py::str("pyomo_func")], maximize));
        } else {
            objective = functions.attr("Python_Objective_Function")(sources[py::str("obj_func")], dv_code, maximize);
            decision_vars_func = objective.attr("get_decision_vars");
            obj_func = objective.attr("evaluate");
        }
        if (learned) {
            // The output level and the key are not part of the text; they come from the model
            // being loaded into, which must already have them.
            bridge = py::module_::import("tovarin.optimization.DataBridge")
                         .attr("DataBridgeModel")(objective, c, self.attr("verbose"), self.attr("key"), py::dict());
            bridge.attr("load_from_string")(bridge_text);
        }
    }

    py::setattr(self, "model_name", name);
    py::setattr(self, "solver", solver);
    py::setattr(self, "c", c);
    if (kind.is_none()) {
        // The fields are removed, not set to None, so the model looks as if never compiled. The
        // hasattr test is needed because delattr raises on an absent attribute.
        for (const char* field : {"decision_vars_func", "pyomo_func", "obj_func", "sense", "time_limit", "kind",
                                  "data_bridge", "objective", "sources", "adjustments"})
            if (py::hasattr(self, field)) py::delattr(self, field);
        return;
    }
    py::setattr(self, "decision_vars_func", decision_vars_func);
    py::setattr(self, "pyomo_func", pyomo_func);
    py::setattr(self, "obj_func", obj_func);
    py::setattr(self, "sense", sense);
    py::setattr(self, "time_limit", time_limit);
    py::setattr(self, "kind", kind);
    py::setattr(self, "data_bridge", bridge);
    py::setattr(self, "objective", objective);
    py::setattr(self, "sources", sources);
    py::setattr(self, "adjustments", adjustments);
}

void save(py::handle self, py::handle path) {
    // The text is made before replace_file is called, so a model that cannot become text fails
    // before the file is touched.
    replace_file(path, to_string(self), py::str("utf-8"));
}

void load(py::handle self, py::handle path) {
    py::object content = with_regular_file(path, [](py::handle file) { return file.attr("read")(); });
    // Decoding is strict: a file that is not UTF-8 raises UnicodeDecodeError rather than loading
    // altered text.
    load_from_string(self, content.attr("decode")("utf-8"));
}

}  // namespace tovarin::model
