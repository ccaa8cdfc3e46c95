/*
 * Takes a Pyomo model object through its life by way of Python attributes on self, with no C++
 * state of its own. init_bridge_model sets the fields that bridge_model_text later writes as JSON
 * and load_bridge_model_text restores; verbose and key are not part of that text. Writing and
 * loading must be given the same source names, or the load fails on the missing one.
 * evaluated_builder turns the builder into a model, and solver values come back through solver_bit
 * and solution_from_bits. Python helpers such as orjson and pd are looked up through ModuleGlobals
 * at each call.
 */
#include "bind/pyomo/bridges.hpp"

#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/settings/settings.hpp"
#include "bind/solutions/solution_bits.hpp"
#include "bind/python/text.hpp"

#include <utility>

namespace tovarin::bind {

std::string pyomo_model_failure() {
    return cat("Creating a Pyomo model failed. Please contact ", settings::support_address);
}

// Only the exact name finetune_constants_with_preferences selects the first purpose; every other
// name gets the real-world text. The sections after it are common to both.
std::string finetune_constants_doc(const std::string& method) {
    const char* purpose = method == "finetune_constants_with_preferences"
                              ? "Tunes the constants c within bounds so that the model prefers the chosen solutions.\n\n"
                                "The chosen solutions are those of dataset.\n\n"
                              : "Tunes the constants c within bounds so that the objective matches real-world values.\n\n"
                                "The real-world values are the objective values of dataset.\n\n";
    return std::string(purpose) +
           "Args:\n"
           "    dataset (tovarin.optimization.Data.Dataset): the data set of instances and solutions.\n"
           "    c (dict): the constants.\n"
           "    bounds (tovarin.optimization.Bounds.Bounds): the bounds of the constants.\n"
           "    save_aux_vars (bool): accepted; passed on where the fine-tuning takes it.\n"
           "    batchSize (int): a search setting.\n"
           "    max_iterations (int): a search setting.\n"
           "    numSteps (int): a search setting.\n\n"
           "Returns:\n"
           "    object: the result of the fine-tuning.\n\n"
           "Raises:\n"
           "    NotImplementedError: \"constant fine-tuning is not provided by this build\".\n"
           "    Exception: 'InternalErrorForwarding' before compile, after showing that the model must be\n"
           "        compiled first.";
}

void check_account_key(const ModuleGlobals& g, py::handle key, const char* empty_message) {
    require(g, key, "key", kind::string);
    // The is_str test keeps py::len away from an object without a length, such as an int, when
    // require returned instead of raising.
    g.check(!is_str(key) || py::len(key) > 0, empty_message);
}

void init_bridge_model(const ModuleGlobals& g, py::handle self, py::handle verbose, py::handle key,
                       std::initializer_list<const char*> sources) {
    // When this check raises, self has not been touched yet.
    check_account_key(g, key, "'key' must not be empty");
    py::setattr(self, "verbose", verbose);
    py::setattr(self, "key", key);
    py::setattr(self, "pyomo_func", py::none());
    py::setattr(self, "maximize", py::bool_(true));
    for (const char* source : sources) py::setattr(self, source, py::str(""));
}

py::object bridge_model_text(const ModuleGlobals& g, py::handle self, std::initializer_list<const char*> sources) {
    py::object builder = self.attr("pyomo_func");
    py::dict fields;
    fields["maximize"] = self.attr("maximize");
    for (const char* source : sources) fields[source] = self.attr(source);
    // A missing builder is written as a text and not as null, since the loader requires a str in
    // this field.
    fields["pyomo_func"] = builder.is_none() ? py::object(py::str("")) : builder.attr("to_string")();
    py::object orjson = g["orjson"];
    // default and option by position: orjson matches keyword names by
    // identity with its own interned strings, which pybind11's are not.
    return orjson.attr("dumps")(fields, py::none(), orjson.attr("OPT_SERIALIZE_NUMPY")).attr("decode")("utf-8");
}

void load_bridge_model_text(const ModuleGlobals& g, py::handle self, py::handle model_as_string,
                            std::initializer_list<const char*> sources) {
    require(g, model_as_string, "model_as_string", kind::string);
    // orjson parses the text from its UTF-8 bytes, the reverse of the decode in bridge_model_text.
    py::object stored = g["orjson"].attr("loads")(model_as_string.attr("encode")("utf-8"));
    py::object maximize = stored[py::str("maximize")];
    std::vector<std::pair<const char*, py::object>> texts;
    // Converting each item to a py::object does the lookup at once, so a field missing from the
    // JSON object raises KeyError here, before self is changed.
    for (const char* source : sources) texts.emplace_back(source, stored[py::str(source)]);
    py::object builder_text = stored[py::str("pyomo_func")];
    require(g, maximize, "maximize", kind::bool_);
    for (const auto& [name, value] : texts) require(g, value, name, kind::string);
    require(g, builder_text, "pyomo_func", kind::string);
    py::object builder = py::none();
    // bridge_model_text writes this same text for a builder of None, so a model saved before
    // compile comes back with None.
    if (!equals(builder_text, py::str(""))) {
        builder = g["Pyomo_Function"](py::none(), maximize);
        builder.attr("load_from_string")(builder_text);
    }
    // Only attribute writes are left from here on; the steps that can reject a bad text are all
    // done.
    py::setattr(self, "maximize", maximize);
    for (const auto& [name, value] : texts) py::setattr(self, name, value);
    py::setattr(self, "pyomo_func", builder);
}

py::object captured_source(const ModuleGlobals& g, py::handle func) {
    py::object source;
    try {
        source = g["one_file"](func);
    } catch (py::error_already_set& caught) {
        // Only an OSError is taken to mean that the source cannot be had; other exceptions pass on
        // without the explanation.
        if (!caught.matches(PyExc_OSError)) throw;
        g.error("Source code is not available for the provided function. Ensure it is not defined within another "
                "function or class.");
        // Reached when error() returns instead of raising. The OSError then goes on to the caller,
        // so the null source is never dedented.
        throw;
    }
    // A function defined with indentation, say four spaces, loses the common margin, so that its
    // text can stand as top-level code.
    return g["textwrap"].attr("dedent")(source);
}

py::object evaluated_builder(const ModuleGlobals& g, py::handle builder, py::handle p, py::handle c,
                             py::handle solver_params) {
    py::object model = builder.attr("evaluate")(p, c, solver_params);
    // The type of the result tells the outcome: a str is the builder's failure report, and
    // anything else is handed back as the model without a further check.
    if (!is_str(model)) return model;
    constexpr const char* shown = "Error in the function for creating the pyomo model:";
    // With raise_exception false, error() can show the heading and return, so that the report is
    // printed next and then raised together with the heading.
    g["error"](shown, py::arg("raise_exception") = false);
    g.lookup("print")(model);
    // Trailing whitespace is dropped from the raised text only; the printed report stays whole.
    raise_forwarding(cat(shown, "\n", model.attr("rstrip")()));
}

py::object series_as_dict(const ModuleGlobals& g, py::object value) {
    if (isinstance_of(value, g["pd"].attr("Series"))) return value.attr("to_dict")();
    return value;
}

PresenceMask::PresenceMask(py::handle mask) {
    // The pointer below is taken from values_ and not from mask, since the conversion may have
    // made a new array. Holding values_ as a member keeps that memory alive as long as data_ is
    // used.
    values_ = contiguous<double>(mask);
    if (values_.ndim() != 1)
        raise(PyExc_ValueError, cat("the mask must be one-dimensional, but got shape ", values_.attr("shape")));
    data_ = static_cast<const double*>(values_.data());
    size_ = static_cast<std::size_t>(values_.shape(0));
}

bool PresenceMask::absent(std::size_t i) const {
    // The index is unsigned, so this one test covers the whole range.
    if (i >= size_)
        raise(PyExc_IndexError, cat("index ", py::int_(i), " is out of bounds for axis 0 with size ", py::int_(size_)));
    // The comparison is exact: 0.0 and -0.0 are absent, while 0.5 and NaN count as present.
    return data_[i] == 0.0;
}

std::int64_t solver_bit(py::handle value) {
    // Solvers return binaries with small errors: 0.9999999 rounds to 1, where truncation would
    // give 0. Nothing limits the result to 0 or 1, so 2.0 gives 2.
    py::object rounded = builtin("round")(value);
    return as_int64(py::int_(rounded));
}

py::tuple solution_from_bits(const ModuleGlobals& g, py::handle core_model, py::handle p_lin,
                             const std::vector<std::int64_t>& bits, py::handle x_mask) {
    py::array_t<std::int64_t> bit_array(static_cast<py::ssize_t>(bits.size()));
    std::copy(bits.begin(), bits.end(), bit_array.mutable_data());
    py::object flat = bit_array;
    // A bit is itself the value only in the binary-only case. Otherwise it merely picks a
    // candidate, and the candidates are predicted with dataset_linearizer_full, while the step
    // back to x uses dataset_linearizer.
    if (!py::bool_(core_model.attr("binary_only"))) {
        py::object candidates =
            core_model.attr("proposal_net").attr("predict")(p_lin, core_model.attr("dataset_linearizer_full"));
        flat = bits_to_values(g, bit_array, candidates);
    }
    py::object x = core_model.attr("dataset_linearizer").attr("delinearize_x")(flat, x_mask);
    // The deep copy gives the second element its own containers and arrays, so changing one in
    // place leaves the other as it was.
    return py::make_tuple(x, py::module_::import("copy").attr("deepcopy")(x));
}

void refuse_model_kind(const ModuleGlobals& g, py::handle model) {
    g.fail(type_rule_message("model", "a Pyomo ConcreteModel or a gurobipy.Model", model));
}

}  // namespace tovarin::bind
