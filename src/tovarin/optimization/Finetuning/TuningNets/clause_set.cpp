// Finetuning's clause set: its size and network from the solution width
// (init_model), and which clauses each solution of a batch makes true
// (__create_O), the targets of preference training.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// Takes over the new reference that a CPython C-API call returns. A null result means a Python
// error is already set, and error_already_set carries that error on as the C++ exception. Only
// calls that return new references may be wrapped here: stealing a borrowed one would release it
// once too often.
py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// torch.where(torch.matmul(2 * X - 1, all_clauses) == -k, 0, 1), operators
// as the interpreter applies them, so results and errors stay torch's.
py::object clause_formula(const ModuleGlobals& g, py::handle X, py::handle all_clauses, py::handle k) {
    py::object torch = g["torch"];
    // 2 * X - 1 turns bits 0/1 into signs -1/+1, so a literal stored as +1 or -1 adds +1 when true
    // and -1 when false. A clause of k literals sums to -k only if all of them are false. With k =
    // 2 and the column (+1, -1), row (0, 1) gives -1 - 1 = -2 and so 0, while row (1, 1) gives 1 -
    // 1 = 0 and so 1.
    py::object doubled = steal_or_throw(PyNumber_Multiply(py::int_(2).ptr(), X.ptr()));
    py::object signs = steal_or_throw(PyNumber_Subtract(doubled.ptr(), py::int_(1).ptr()));
    py::object sums = torch.attr("matmul")(signs, all_clauses);
    py::object negated = steal_or_throw(PyNumber_Negative(k.ptr()));
    py::object all_false = comparison(sums, negated, Py_EQ);
    return torch.attr("where")(all_false, 0, 1);
}

py::object create_O(const ModuleGlobals& g, py::handle self, py::handle X, py::handle all_clauses) {
    py::object k = self.attr("num_reasoning_cycles");
    // Both steps of the kernel path can decline by returning nullopt, for instance for a k below 1
    // or a tensor that is not plain CPU float32. Either refusal falls through to the formula. The
    // kernel fills an int64 tensor, the type torch.where gives for the integer scalars 0 and 1.
    if (auto literals = tensor_literals(g, all_clauses, k))
        if (auto fast = clause_values_int64(g, X, *literals)) return *fast;
    return clause_formula(g, X, all_clauses, k);
}

void init_model(const ModuleGlobals& g, py::handle self, py::handle X_lin_train) {
    py::setattr(self, "num_categories", py::int_(2));
    // The order of these steps matters: get_Q and clause_count read output_dim_encoded, and
    // build_network reads numClauses, so each value must be on self before the call that needs it.
    py::setattr(self, "output_dim_encoded", py::int_(X_lin_train.attr("shape")[py::int_(1)]));
    py::setattr(self, "Q", g["get_Q"](self.attr("output_dim_encoded"), self.attr("num_reasoning_cycles")));
    py::setattr(self, "numClauses", clause_count(self, g));
    build_network(self, g);
}

}  // namespace

// Counts every choice of k distinct bits out of n, times the 2**k sign patterns on them. For n = 4
// and k = 2 that is 4 * 6 = 24 clauses.
py::object clause_count(py::handle self, const ModuleGlobals& g) {
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    // int(k) first: a numpy k would overflow 2**k in its own type.
    py::object patterns = steal_or_throw(PyNumber_Power(py::int_(2).ptr(), py::int_(k).ptr(), Py_None));
    // scipy's binom returns a float. The conversion to a Python int keeps the product an integer,
    // which check_clause_count asks for, and of unbounded size.
    py::object sets = py::int_(g["scipy"].attr("special").attr("binom")(n, k));
    return patterns * sets;
}

void build_network(py::handle self, const ModuleGlobals& g) {
    // numClauses must already match the current width and k, since the output layer gets its size
    // from it. nHiddens and input_dim matter only to the Learnable branch.
    py::object clauses = self.attr("numClauses");
    py::object network = py::bool_(self.attr("is_const"))
                             ? g["Constant"](clauses, self.attr("device"))
                             : g["Learnable"](self.attr("nHiddens"), self.attr("input_dim"), clauses);
    // Assigned only once the constructor has returned, so a network that fails to build leaves the
    // previous one in place.
    py::setattr(self, kNetwork, network);
}

void define_clause_set(py::handle cls, const ModuleGlobals& g) {
    // Python mangles self.__create_O inside class Finetuning to this name, so the method has to be
    // registered in its mangled form.
    add_method(cls, "_Finetuning__create_O",
               [g](py::object self, py::object X, py::object all_clauses) { return create_O(g, self, X, all_clauses); },
               py::arg("X"), py::arg("all_clauses"));
    add_method(cls, "init_model", [g](py::object self, py::object X_lin_train) { init_model(g, self, X_lin_train); },
               py::arg("X_lin_train"),
               "Sizes the clause set for solutions of the given width and builds the preference network.\n\n"
               "Args:\n"
               "    X_lin_train (numpy.ndarray): 2-D, the training solutions; only its width is read.\n\n"
               "Returns:\n"
               "    None.");
}

}  // namespace tovarin::tuning
