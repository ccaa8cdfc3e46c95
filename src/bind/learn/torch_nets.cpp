/*
 * Checks the layer settings of torch networks, redraws their weights and counts what is trainable,
 * working on Python objects throughout. The width checks rest on two local predicates that answer
 * false for malformed input. No state is kept here, but seeding changes numpy's global generator
 * for the whole process.
 */
#include "bind/learn/torch_nets.hpp"

#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"

namespace tovarin::bind {

namespace {

// The message in check_hidden_widths spells this limit out, so the two must change together.
constexpr std::size_t kMaxHiddenLayers = 8;
// Fixes numpy's later draws for the caller, one seed per clause count.
constexpr double kSeedPerClause = 7.3345;

// Every check below tests the types before it compares, so that a patched
// assert_error that returns lets construction go on without a TypeError here.
bool has_hidden_count(py::handle widths) {
    // Tested first because py::len raises on an object without a length.
    if (!is_list(widths)) return false;
    std::size_t count = py::len(widths);
    return count >= 1 && count <= kMaxHiddenLayers;
}

// Stops at the first width that fails; an empty list passes, so has_hidden_count has to catch that
// case.
template <typename Predicate>
bool all_widths(py::handle widths, Predicate predicate) {
    if (!is_list(widths)) return false;
    for (py::handle width : widths)
        if (!predicate(width)) return false;
    return true;
}

}  // namespace

py::object make_module_class(py::module_& m, const ModuleGlobals& g, const char* name) {
    return make_class(m, name, py::make_tuple(g["nn"].attr("Module")));
}

bool is_positive_integer(py::handle h) { return is_integer(h) && compare(h, py::int_(0), Py_GT); }

void check_hidden_widths(const ModuleGlobals& g, py::handle nHiddens, py::handle input_dim) {
    g.check(is_list(nHiddens), "nHiddens must be a list.");
    g.check(has_hidden_count(nHiddens), "nHiddens must have a maximum length of 8 layers and minimum 1 layer.");
    g.check(all_widths(nHiddens, is_integer), "All elements in nHiddens must be integers.");
    // [16, 0] passes the type check above and fails here.
    g.check(all_widths(nHiddens, is_positive_integer), "All elements in nHiddens must be > 0.");
    g.check(is_positive_integer(input_dim), "input_dim must be an integer > 0.");
}

void reinitialise_hidden_weights(const ModuleGlobals& g, py::handle self) {
    // kaiming_uniform_ fills the weight tensor in place, so nothing is assigned back; biases keep
    // their values.
    py::object kaiming_uniform = g["nn"].attr("init").attr("kaiming_uniform_");
    for (py::handle layer : self.attr("layers"))
        kaiming_uniform(layer.attr("weight"), py::arg("nonlinearity") = "relu");
}

void seed_numpy(const ModuleGlobals& g, py::handle seed) { g["np"].attr("random").attr("seed")(seed); }

void seed_numpy_for_clauses(const ModuleGlobals& g, py::handle numClauses) {
    // Python does the multiplication, so numpy integers work too: 10 clauses give 73.345 and the
    // seed 73.
    seed_numpy(g, py::int_(py::reinterpret_borrow<py::object>(numClauses) * py::float_(kSeedPerClause)));
}

// Frozen parameters add nothing: a trainable 3x4 weight with a frozen bias of 4 counts as 12.
py::object trainable_parameter_count(py::handle network) {
    py::object count = py::int_(0);
    for (py::handle parameter : network.attr("parameters")())
        if (py::bool_(parameter.attr("requires_grad"))) count = count + parameter.attr("numel")();
    return count;
}

}  // namespace tovarin::bind
