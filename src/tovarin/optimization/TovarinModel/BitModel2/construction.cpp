// BitModel2's constructor: the settings read from `params`, the empty
// learning state, the search object and the checkpoint folder.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/store/log_folder.hpp"
#include "bind/learn/model_settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

// None counts as valid because the objective is optional, and check_objective_signature returns
// early for it.
bool is_none_or_callable(py::handle h) { return h.is_none() || is_callable(h); }
constexpr ArgumentKind kObjectiveKind{"None, a function, or a method", is_none_or_callable};

// Only copies values or defaults onto the object. Judging them is left to the check functions,
// which read the attributes and so cover defaults and given values alike.
void read_settings(py::handle self, const ModuleGlobals& g, py::handle params) {
    py::object get = params.attr("get");
    auto read = [&](const char* name, py::object fallback) { read_setting(self, get, name, std::move(fallback)); };
    read("nEpochs", py::int_(100));
    read("num_reasoning_cycles", py::int_(2));
    // A new list is made for each model. A shared default would be risky, because the wide
    // network's constructor writes a raised width into the list it receives.
    read("nHiddens", py::list(py::make_tuple(128, 128, 128)));
    read("batchSize", py::int_(500));
    read("lr", py::float_(0.0013));
    read("output_type", py::str("binary"));
    // The folder name is drawn here and not looked up in params, so a log_dir entry there is not
    // used by this function. The folder itself is made at the end of construct.
    py::setattr(self, "log_dir", draw_log_dir(g));
    read("time_limit", py::float_(0.03));
    read("val_freq", py::int_(20));
    read("obj_function", py::none());
    read("intraBatchOptimization", py::bool_(true));
    read("filterSize", py::int_(3));
    read("buffer", py::float_(0.01));
    read("use_alternative_architecture", py::bool_(false));
    read("numKernels", py::int_(5));
    read("custom_neural_module", py::none());
    read("num_predictions", py::int_(1));
    read("offset", py::int_(0));
}

// Must follow read_settings, since the custom flag is worked out from the custom_neural_module
// attribute set there. The zeros and None values stand until a network is made or a model text is
// loaded.
void set_empty_state(py::handle self, const ModuleGlobals& g) {
    py::setattr(self, "use_custom_neural_module", py::bool_(false));
    // The flag depends only on whether a module was given. Whether the object is a real torch
    // module is tested later, in check_settings.
    if (!self.attr("custom_neural_module").is_none()) py::setattr(self, "use_custom_neural_module", py::bool_(true));
    for (const char* name : {"num_categories", "output_dim_encoded", "numClauses"})
        py::setattr(self, name, py::int_(0));
    py::setattr(self, kNetwork, py::none());
    py::setattr(self, "alpha", py::int_(0));
    for (const char* name : {"Q", "saved_weights", "all_clauses"}) py::setattr(self, name, py::none());
    py::setattr(self, "thinker", g["Thinker"]());
}

// Works on the object's attributes, so it needs read_settings and the verbose assignment to have
// run. The checks go in a fixed order, and with several bad settings the first one in that order
// is reported.
void check_settings(py::handle self, const ModuleGlobals& g) {
    auto at = [&](const char* name) { return py::object(self.attr(name)); };
    py::object output_type = at("output_type"), buffer = at("buffer"), module = at("custom_neural_module");
    py::object verbose = at("verbose"), obj_function = at("obj_function");
    g.check(integer_at_least(at("batchSize"), 2), "'batchSize' must be an integer >= 2");
    g.check(float_above(at("lr"), 0.0), "'lr' must be a float > 0");
    // The string test comes first, so equals runs only on strings and an arbitrary object's own
    // comparison is not consulted.
    const bool known_type =
        is_str(output_type) && (equals(output_type, py::str("binary")) || equals(output_type, py::str("categorical")));
    g.check(known_type, "'output_type' must either 'binary' or 'categorical'");
    g.check(float_above(at("time_limit"), 0.0), "'time_limit' must be a float > 0.0");
    g.check(is_bool(at("intraBatchOptimization")), "'intraBatchOptimization' must be a boolean");
    g.check(integer_at_least(at("filterSize"), 1), "'filterSize' must be an integer > 0");
    // Both ends are allowed, so 0.3 and 0.0 pass while 0.31 and -0.01 fail. The type test stands
    // first to keep the comparisons away from values that cannot be ordered.
    g.check(is_float(buffer) && compare(py::float_(0.3), buffer, Py_GE) && compare(buffer, py::int_(0), Py_GE),
            "'buffer' must be a float (0.3 >= buffer >= 0)");
    g.check(is_bool(at("use_alternative_architecture")), "'use_alternative_architecture' must be a boolean");
    g.check(integer_at_least(at("numKernels"), 1), "'numKernels' must be an integer > 0");
    g.check(module.is_none() || isinstance_of(module, g["torch"].attr("nn").attr("Module")),
            "'custom_neural_module' must be None or a valid torch.nn.Module");
    g.check(is_output_level(verbose), "'verbose' must be 0, 1 or 2");
    g.check(integer_at_least(at("num_predictions"), 1), "'num_predictions' must be an integer >= 1");
    // Type and range are checked in two steps, each with its own message, and the type goes first
    // so that the comparison below meets an integer.
    g.check(is_integer(at("val_freq")), "'val_freq' must be an integer");
    g.check(compare(at("val_freq"), py::int_(0), Py_GT), "'val_freq' must be > 0");
    require(g, obj_function, "obj_function", kObjectiveKind);
}

// Compares parameter names in order, so (x, p, x_pred) is refused, and so is a fourth parameter
// even if it has a default. For a bound method inspect.signature leaves out self, so a method
// declared as (self, p, x, x_pred) passes.
void check_objective_signature(py::handle self, const ModuleGlobals& g) {
    py::object obj_function = self.attr("obj_function");
    if (obj_function.is_none()) return;
    py::list names;
    py::object parameters = g["inspect"].attr("signature")(obj_function).attr("parameters");
    for (py::handle parameter : parameters.attr("values")()) names.append(parameter.attr("name"));
    py::list expected;
    for (const char* name : {"p", "x", "x_pred"}) expected.append(py::str(name));
    if (!equals(names, expected))
        g.error(cat("'obj_function' must only have the input parameters: 'p,' 'x,' and 'x_pred,' but received ",
                    names));
}

// The accepted form of nHiddens depends on use_custom_neural_module: one integer with a custom
// module, a list of integers without.
void check_network_settings(py::handle self, const ModuleGlobals& g) {
    g.check(integer_at_least(self.attr("num_reasoning_cycles"), 1), "'num_reasoning_cycles' must be an integer >= 1");
    py::object hidden = self.attr("nHiddens");
    const bool custom = py::bool_(self.attr("use_custom_neural_module"));
    if (custom) {
        g.check(integer_at_least(hidden, 1),
                "When using a custom neural module 'nHiddens' must be a single integer > 0");
    } else {
        // The loop below stores each width's result in this variable and stops at the first bad
        // one, so it ends false if any width fails. An empty list has nothing to fail and stays
        // accepted.
        bool widths_ok = is_list(hidden);
        if (widths_ok)
            for (py::handle width : hidden)
                if (!(widths_ok = integer_at_least(width, 1))) break;
        g.check(widths_ok, "'nHiddens' must be a list of integers > 0");
    }
    // Concerns only a custom module under the wide network, whose last layer is cut into equal
    // slices. 130 with 5 kernels leaves 0 and passes, 128 leaves 3 and fails. check_settings has
    // already ensured numKernels is at least 1, so the remainder never divides by zero.
    if (py::bool_(self.attr("use_alternative_architecture")) && custom &&
        !equals(remainder(hidden, self.attr("numKernels")), py::int_(0)))
        g.error("'nHiddens' must be dividable by numKernels.");
}

// Later steps read what earlier ones set: check_settings needs verbose, the settings and the
// custom flag, and check_network_settings needs numKernels to be checked already.
void construct(py::object self, const ModuleGlobals& g, py::object params, py::object key, py::object verbose) {
    py::setattr(self, "key", key);
    start_network_fields(g, self, params);
    py::setattr(self, "verbose", verbose);
    read_settings(self, g, params);
    set_empty_state(self, g);
    check_settings(self, g);
    check_objective_signature(self, g);
    check_network_settings(self, g);
    // Comes last so that a refused setting raises before any folder is created on disk.
    create_log_dir(g, self);
}

}  // namespace

void define_construction(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "__init__",
               [g](py::object self, py::object params, py::object key, py::object verbose) {
                   construct(self, g, params, key, verbose);
               },
               py::arg("params"), py::arg("key"), py::arg("verbose"),
               "Reads and checks the settings, starts with no network and makes the checkpoint folder log_dir.\n\n"
               "Args:\n"
               "    params (dict): the settings, each with a default (see the class).\n"
               "    key (str): the account key, for failure records.\n"
               "    verbose (int): the output level, 0, 1 or 2.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad setting.");
}

}  // namespace tovarin::bitmodel
