// BitModel2's clause set-up from the training solutions, its network, and the
// training targets of a batch.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/settings/settings.hpp"
#include "bind/python/text.hpp"
#include "tovarin/optimization/TovarinModel/BitModel2/parts.hpp"

namespace tovarin::bitmodel {
using namespace tovarin::bind;

namespace {

// Above this many clauses the plain network's output layer is too wide and k
// is lowered; after lowering, more than kLargeModel still earns a warning.
constexpr long kClauseLimit = 200000;
// Both limits are exclusive, and this one is tested only after a reduction. A model of 180000
// clauses is not above kClauseLimit, so it keeps its k and gets no warning.
constexpr long kLargeModel = 150000;

// The interpreter compares the numbers, so a clause count too large for a C++ long is still judged
// correctly.
bool above(py::handle value, long limit) { return compare(value, py::int_(limit), Py_GT); }
// This tests for equality: a verbose value above the debug level does not count as debugging.
bool at_debug_level(py::handle self) { return compare(self.attr("verbose"), py::int_(settings::debug_level), Py_EQ); }

// scipy returns a float, and int_ cuts it to a whole number: binom(5, 3) = 10.0 becomes 10. This
// keeps numClauses usable as a layer width.
py::object binomial(const ModuleGlobals& g, py::handle n, py::handle k) {
    return py::int_(g["scipy"].attr("special").attr("binom")(n, k));
}

void log_line(const ModuleGlobals& g, py::handle self, const std::string& text) {
    g["log"](self.attr("verbose"), text);
}

// In the categorical case each column takes one bit per value between the smallest and the
// largest, whether or not the value occurs. Six columns with values from 1 to 4 give 4 categories
// and 24 encoded bits.
void set_encoding(py::handle self, const ModuleGlobals& g, py::handle solutions) {
    py::object columns = solutions.attr("shape")[py::int_(1)];
    if (compare(self.attr("output_type"), py::str("binary"), Py_EQ)) {
        py::setattr(self, "num_categories", py::int_(2));
        py::setattr(self, "output_dim_encoded", columns);
        return;
    }
    py::object np = g["np"];
    py::object categories = py::int_(np.attr("max")(solutions) - np.attr("min")(solutions) + py::int_(1));
    py::setattr(self, "num_categories", categories);
    // The product is a new reference or null; null means the Python error is already set and is
    // rethrown before the steal.
    PyObject* width = PyNumber_Multiply(columns.ptr(), categories.ptr());
    if (width == nullptr) throw py::error_already_set();
    py::setattr(self, "output_dim_encoded", py::int_(py::reinterpret_steal<py::object>(width)));
}

// The cap is the number of solution elements, not of encoded bits: 3 columns of 4 categories have
// 12 bits, yet k stays at most 3. output_dim must therefore be set before init_model runs.
void cap_by_output_dim(py::handle self) {
    py::object output_dim = self.attr("output_dim");
    for (const char* name : {"num_reasoning_cycles", "filterSize"})
        if (compare(self.attr(name), output_dim, Py_GT)) py::setattr(self, name, py::int_(output_dim));
}

// Sets numClauses for the current k; returns (2**k, C(n, k)) for the logs.
std::pair<py::object, py::object> count_clauses(py::handle self, const ModuleGlobals& g) {
    // Each choice of k bits out of n carries 2**k sign patterns: n = 10 and k = 3 give 8 * 120 =
    // 960 clauses.
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    py::object a = two_to_the(k), b = binomial(g, n, k);
    py::setattr(self, "numClauses", a * b);
    return {a, b};
}

// Too many clauses for the plain network: k drops to what
// find_max_reasoning_cycles allows for n bits.
void limit_size(py::handle self, const ModuleGlobals& g) {
    // The wide network is exempt and keeps its k whatever the count. For the plain one, n = 100
    // and k = 3 give 8 * 161700 = 1293600 clauses, far above the limit.
    if (!above(self.attr("numClauses"), kClauseLimit) || py::bool_(self.attr("use_alternative_architecture"))) return;
    const bool debug = at_debug_level(self);
    if (debug) log_line(g, self, cat("numClauses: ", self.attr("numClauses"), "."));
    py::object reduced = g["find_max_reasoning_cycles"](self.attr("output_dim_encoded"));
    // The condition reads the old k, so it has to come before the new value is stored.
    if (debug && above(self.attr("num_reasoning_cycles"), 2))
        g["warning"](self.attr("verbose"), cat("'num_reasoning_cycles' was reduced to ", reduced, "."));
    py::setattr(self, "num_reasoning_cycles", reduced);
    // numClauses still belongs to the old k and is counted again; the returned pair is only of use
    // to the logs.
    count_clauses(self, g);
    if (debug) log_line(g, self, cat("numClauses: ", self.attr("numClauses"), "."));
    if (above(self.attr("numClauses"), kLargeModel))
        g["warning"](self.attr("verbose"), "The model is quite large. Consider adding "
                                           "{'use_alternative_architecture': True} to the 'params' dict.");
}

// The order matters: the encoding gives n, the caps and limit_size settle k, and only then can the
// network's output width, alpha and Q be derived from them.
void init_model(py::handle self, const ModuleGlobals& g, py::handle solutions) {
    set_encoding(self, g, solutions);
    cap_by_output_dim(self);
    // The pair describes k before limit_size may lower it, so it serves the debug lines alone.
    auto [a, b] = count_clauses(self, g);
    if (at_debug_level(self)) {
        log_line(g, self, cat("self.num_reasoning_cycles: ", self.attr("num_reasoning_cycles")));
        log_line(g, self, cat("self.numClauses: ", self.attr("numClauses"), ", a: ", a, ", b: ", b));
        log_line(g, self, cat("self.filterSize: ", self.attr("filterSize")));
    }
    limit_size(self, g);
    build_network(self, g);
    // k is read again here because limit_size may have replaced it.
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    // Of the 2**k sign patterns on the same k bits, a given row makes exactly one false. With k =
    // 3 that one gets weight 7, as much as the seven true ones together.
    py::setattr(self, "alpha", false_clause_weight(k));
    py::setattr(self, "Q", g["get_Q"](n, k));
}

py::object torch_where(const ModuleGlobals& g, py::handle condition, py::handle yes, py::handle no) {
    return g["torch"].attr("where")(condition, yes, no);
}

// Targets of a batch of encoded rows X: O holds the clause values (0 false,
// 1 true), W the weight alpha on false clauses and 1 on true ones; the
// buffer pulls O away from 0 and 1.
py::tuple create_o_w(py::handle self, const ModuleGlobals& g, py::object x, py::object clauses, py::object use_buffer) {
    // Bits 0 and 1 become -1 and +1, so a literal's sign times the bit's sign is +1 when the
    // literal holds. A clause sum of -k then means that no literal holds. For k = 2 and the column
    // [1, -1, 0], the row [0, 1, 1] sums to -2 and is false, while [1, 1, 1] sums to 0 and is
    // true.
    py::object signs = x * py::int_(2) - py::int_(1);
    py::object sums = g["torch"].attr("matmul")(signs, clauses);
    py::object all_false = sums.attr("__eq__")(-py::object(self.attr("num_reasoning_cycles")));
    py::object o = torch_where(g, all_false, py::float_(0.0), py::float_(1.0));
    // W = where(O == 0, alpha, 1): O is 0 exactly where all_false holds, so
    // the mask serves again and training saves a comparison per batch.
    py::object w = torch_where(g, all_false, self.attr("alpha"), py::float_(1.0));
    if (py::bool_(use_buffer)) {
        py::object buffer = self.attr("buffer");
        // A buffer of 0.1 maps 0 to 0.1 and 1 to 0.9. W is taken from the mask and not from O, so
        // this shift leaves it unchanged.
        o = o * (py::float_(1.0) - py::float_(2.0) * buffer) + buffer;
    }
    return py::make_tuple(o, w);
}

}  // namespace

// For a Python int k the power is an exact int of any size, so a large clause count cannot
// overflow before limit_size sees it.
py::object two_to_the(py::handle k) {
    PyObject* power = PyNumber_Power(py::int_(2).ptr(), k.ptr(), Py_None);
    if (power == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(power);
}

py::object false_clause_weight(py::handle k) { return two_to_the(k) - py::float_(1.0); }

py::object clause_count(const ModuleGlobals& g, py::handle n, py::handle k) {
    return two_to_the(k) * binomial(g, n, k);
}

void build_network(py::handle self, const ModuleGlobals& g) {
    py::object widths = self.attr("nHiddens");
    if (is_list(widths)) {
        // PySequence_List makes a new outer list, which is enough to keep an in-place change of a
        // width away from the caller's list. Other types than list are left as they are.
        PyObject* copy = PySequence_List(widths.ptr());
        if (copy == nullptr) throw py::error_already_set();
        py::setattr(self, "nHiddens", py::reinterpret_steal<py::object>(copy));
    }
    // The copy is made on each call, so a second init_model starts from the module the user
    // supplied and not from one trained in between.
    py::object module = g["copy"].attr("deepcopy")(self.attr("custom_neural_module"));
    py::object pair = py::make_tuple(module, self.attr("use_custom_neural_module"));
    // nHiddens is read after the replacement above, so the network receives the copy. numClauses
    // becomes the output width and must be final by now.
    py::object hidden = self.attr("nHiddens"), input_dim = self.attr("input_dim"), clauses = self.attr("numClauses");
    py::object net;
    if (py::bool_(self.attr("use_alternative_architecture")))
        net = g["Net_FF_binary_large"](hidden, input_dim, clauses, py::arg("numKernels") = self.attr("numKernels"),
                                       py::arg("custom_neural_module") = pair);
    else
        net = g["Net_FF_binary"](hidden, input_dim, clauses, py::arg("custom_neural_module") = pair);
    // The attribute is set last: if the constructor throws, the model keeps the network it had.
    py::setattr(self, kNetwork, net);
}

void define_setup(py::handle cls, const ModuleGlobals& g) {
    // The name is written out in Python's mangled form for a private method, and train_batch looks
    // it up under exactly this name. It passes no useBuffer and so relies on the default of true.
    add_method(cls, "_BitModel2__create_O_W",
               [g](py::object self, py::object x, py::object clauses, py::object use_buffer) {
                   return create_o_w(self, g, x, clauses, use_buffer);
               },
               py::arg("X"), py::arg("all_clauses_torch"), py::arg("useBuffer") = true);
    add_method(cls, "init_model", [g](py::object self, py::object solutions) { init_model(self, g, solutions); },
               py::arg("X_lin_train"),
               "Sizes the clause set and builds the clause network for solutions of the given width.\n\n"
               "Lowers num_reasoning_cycles and filterSize when the solution is too small for them, with a warning.\n\n"
               "Args:\n"
               "    X_lin_train (numpy.ndarray): 2-D, the training solutions; their width and values set the encoding.\n\n"
               "Returns:\n"
               "    None.");
}

}  // namespace tovarin::bitmodel
