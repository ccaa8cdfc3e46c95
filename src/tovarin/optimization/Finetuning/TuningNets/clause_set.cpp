// Finetuning's clause set: its size and network from the solution width
// (init_model), and which clauses each solution of a batch makes true
// (__create_O), the targets of preference training.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "core/clause_truth.hpp"
#include "tovarin/optimization/Finetuning/TuningNets/parts.hpp"

namespace tovarin::tuning {
using namespace tovarin::bind;

namespace {

// Size of one block of the fast path, in output entries: the GIL is taken
// back and signals are looked at between blocks.
constexpr std::int64_t kBlockEntries = 1 << 25;

py::object steal_or_throw(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// torch.where(torch.matmul(2 * X - 1, all_clauses) == -k, 0, 1), operators
// as the interpreter applies them, so results and errors stay torch's.
py::object clause_formula(const ModuleGlobals& g, py::handle X, py::handle all_clauses, py::handle k) {
    py::object torch = g["torch"];
    py::object doubled = steal_or_throw(PyNumber_Multiply(py::int_(2).ptr(), X.ptr()));
    py::object signs = steal_or_throw(PyNumber_Subtract(doubled.ptr(), py::int_(1).ptr()));
    py::object sums = torch.attr("matmul")(signs, all_clauses);
    py::object negated = steal_or_throw(PyNumber_Negative(k.ptr()));
    py::object all_false = steal_or_throw(PyObject_RichCompare(sums.ptr(), negated.ptr(), Py_EQ));
    return torch.attr("where")(all_false, 0, 1);
}

// A plain, dense, contiguous 2-D float32 tensor on the CPU that no gradient
// flows through: the only kind whose memory the fast path reads.
bool is_plain_cpu_matrix(py::handle torch, py::handle t) {
    if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr())) return false;
    return t.attr("dtype").is(torch.attr("float32")) && t.attr("layout").is(torch.attr("strided")) &&
           py::str(t.attr("device").attr("type")).cast<std::string>() == "cpu" &&
           !py::bool_(t.attr("requires_grad")) && py::bool_(t.attr("is_contiguous")()) &&
           !py::bool_(t.attr("is_neg")()) && !py::bool_(t.attr("is_conj")()) &&
           py::int_(t.attr("dim")()).cast<long>() == 2;
}

// The tensor's memory through its numpy view, which shares it.
py::array numpy_view(py::handle t) { return py::reinterpret_borrow<py::array>(t.attr("numpy")()); }

// The formula's result by literal lookups, inside the domain where the two
// agree exactly; nothing outside it.
std::optional<py::object> fast_clause_truth(const ModuleGlobals& g, py::handle X, py::handle all_clauses,
                                            py::handle k) {
    py::object torch = g["torch"];
    if (!is_plain_cpu_matrix(torch, X) || !is_plain_cpu_matrix(torch, all_clauses)) return std::nullopt;
    if (!is_integer(k) || !compare(k, py::int_(1), Py_GE)) return std::nullopt;
    const std::optional<std::int64_t> literal_count = fitting_int64(k);
    if (!literal_count) return std::nullopt;
    const std::int64_t rows = as_int64(X.attr("shape")[py::int_(0)]), bits = as_int64(X.attr("shape")[py::int_(1)]);
    const std::int64_t clauses = as_int64(all_clauses.attr("shape")[py::int_(1)]);
    if (as_int64(all_clauses.attr("shape")[py::int_(0)]) != bits) return std::nullopt;

    py::array x_view = numpy_view(X), matrix_view = numpy_view(all_clauses);
    const float* x = static_cast<const float*>(x_view.data());
    const float* matrix = static_cast<const float*>(matrix_view.data());
    const int threads = py::int_(torch.attr("get_num_threads")()).cast<int>();
    std::optional<core::ClauseLiterals> literals;
    {
        py::gil_scoped_release release;
        if (core::all_zero_or_one(x, rows * bits))
            literals = core::clause_literals(matrix, bits, clauses, *literal_count, threads);
    }
    if (!literals) return std::nullopt;

    py::object out = torch.attr("empty")(py::make_tuple(rows, clauses), py::arg("dtype") = torch.attr("int64"));
    py::array out_view = numpy_view(out);
    std::int64_t* target = static_cast<std::int64_t*>(out_view.mutable_data());
    const std::int64_t block = std::max<std::int64_t>(1, kBlockEntries / std::max<std::int64_t>(clauses, 1));
    for (std::int64_t first = 0; first < rows; first += block) {
        const std::int64_t count = std::min(block, rows - first);
        {
            py::gil_scoped_release release;
            core::clause_truth(x + first * bits, count, bits, *literals, target + first * clauses, threads);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return out;
}

py::object create_O(const ModuleGlobals& g, py::handle self, py::handle X, py::handle all_clauses) {
    py::object k = self.attr("num_reasoning_cycles");
    if (auto fast = fast_clause_truth(g, X, all_clauses, k)) return *fast;
    return clause_formula(g, X, all_clauses, k);
}

void init_model(const ModuleGlobals& g, py::handle self, py::handle X_lin_train) {
    py::setattr(self, "num_categories", py::int_(2));
    py::setattr(self, "output_dim_encoded", py::int_(X_lin_train.attr("shape")[py::int_(1)]));
    py::setattr(self, "Q", g["get_Q"](self.attr("output_dim_encoded"), self.attr("num_reasoning_cycles")));
    py::setattr(self, "numClauses", clause_count(self, g));
    build_network(self, g);
}

}  // namespace

py::object clause_count(py::handle self, const ModuleGlobals& g) {
    py::object n = self.attr("output_dim_encoded"), k = self.attr("num_reasoning_cycles");
    // int(k) first: a numpy k would overflow 2**k in its own type.
    py::object patterns = steal_or_throw(PyNumber_Power(py::int_(2).ptr(), py::int_(k).ptr(), Py_None));
    py::object sets = py::int_(g["scipy"].attr("special").attr("binom")(n, k));
    return patterns * sets;
}

void build_network(py::handle self, const ModuleGlobals& g) {
    py::object clauses = self.attr("numClauses");
    py::object network = py::bool_(self.attr("is_const"))
                             ? g["Constant"](clauses, self.attr("device"))
                             : g["Learnable"](self.attr("nHiddens"), self.attr("input_dim"), clauses);
    py::setattr(self, "_Finetuning__model", network);
}

void define_clause_set(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "_Finetuning__create_O",
               [g](py::object self, py::object X, py::object all_clauses) { return create_O(g, self, X, all_clauses); },
               py::arg("X"), py::arg("all_clauses"));
    add_method(cls, "init_model", [g](py::object self, py::object X_lin_train) { init_model(g, self, X_lin_train); },
               py::arg("X_lin_train"));
}

}  // namespace tovarin::tuning
