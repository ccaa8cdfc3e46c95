#include "tovarin/optimization/DataBridge/clause_objective.hpp"

#include "bind/python/arrays.hpp"
#include "bind/python/checks.hpp"
#include "bind/python/gil.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/text.hpp"
#include "core/clause_objective.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace tovarin::data_bridge {
using namespace tovarin::bind;

namespace {

// x != 0 for each element of a plain one-dimensional array of a native
// number type, compared as numpy compares (NaN is not 0), one byte each;
// nothing for any other value.
std::optional<std::vector<std::uint8_t>> nonzero_of_plain_array(py::handle value) {
    if (!is_exact_ndarray(value)) return std::nullopt;
    const py::array a = py::reinterpret_borrow<py::array>(value);
    const std::optional<core::ElementKind> kind = element_kind(a);
    if (a.ndim() != 1 || !kind || !is_plain_buffer(a)) return std::nullopt;
    std::vector<std::uint8_t> nonzero(static_cast<std::size_t>(a.shape(0)));
    core::with_element_type(*kind, [&]<typename T>() {
        const auto* bytes = static_cast<const char*>(a.data());
        for (std::size_t i = 0; i < nonzero.size(); ++i) nonzero[i] = core::read<T>(bytes + i * sizeof(T)) != 0;
    });
    return nonzero;
}

// np.asarray(x_mask) != 0, one byte per element. A plain array is compared
// here, which spares numpy's comparison and the conversion of its result.
std::vector<std::uint8_t> present_elements(const ModuleGlobals& g, py::handle x_mask) {
    if (std::optional<std::vector<std::uint8_t>> plain = nonzero_of_plain_array(x_mask)) return *std::move(plain);
    py::object present = comparison(g["np"].attr("asarray")(x_mask), py::int_(0), Py_NE);
    ContiguousArray<std::uint8_t> mask = contiguous<std::uint8_t>(present);
    if (mask.ndim() != 1)
        raise(PyExc_ValueError, cat("the mask must be one-dimensional, but got shape ", mask.attr("shape")));
    return {mask.data(), mask.data() + mask.shape(0)};
}

core::ClauseObjective gathered(const ModuleGlobals& g, py::handle Q, py::handle weights, py::handle x_mask,
                               std::int64_t n) {
    ContiguousArray<std::int64_t> table = contiguous<std::int64_t>(Q);
    if (table.ndim() != 2 || table.shape(1) != 2)
        raise(PyExc_ValueError,
              cat("the clause table must hold two literals per row, but got shape ", table.attr("shape")));
    ContiguousArray<double> w = contiguous<double>(weights);
    if (w.ndim() != 1)
        raise(PyExc_ValueError, cat("the clause weights must be one-dimensional, but got shape ", w.attr("shape")));
    const std::vector<std::uint8_t> mask = present_elements(g, x_mask);

    const core::ClauseTable view{table.data(), table.shape(0), 2};
    // Two literals and a weight read per row of the table.
    core::ClauseObjectiveResult result = run_without_gil(3.0 * double(table.shape(0)), [&] {
        return core::clause_objective(view, w.data(), w.shape(0), mask.data(), std::ssize(mask), n);
    });
    switch (result.fault) {
        case core::ClauseObjectiveFault::too_few_weights:
            raise(PyExc_IndexError, cat("the clause table has ", py::int_(table.shape(0)), " rows but only ",
                                        py::int_(w.shape(0)), " weights"));
        case core::ClauseObjectiveFault::bad_literal:
            raise(PyExc_IndexError,
                  cat("clause ", py::int_(result.clause), " holds the literal ", py::int_(result.literal),
                      ", which names no element of ", py::int_(n), " bits (mask of ", py::int_(std::ssize(mask)),
                      ")"));
        case core::ClauseObjectiveFault::none: break;
    }
    return std::move(result.objective);
}

// Pyomo's two-argument expression nodes of one class (product, monomial
// term). Their class takes the arguments in the plain __init__ of Pyomo's
// binary-node mixin, which only stores them in the node's two slots; where
// that holds, the node is allocated and its slots set directly, which spares
// a Python frame per node (the objective has two nodes per pair of bits).
// Anywhere else the class is called as Pyomo's own operators call it.
//
// A node whose arguments are a float or such a node and one of Pyomo's
// variable data objects cannot lie on a cycle: the variable holds its block
// only through a weak reference, and numbers and its domain otherwise. Such
// a node is `acyclic`, and the cyclic collector is told to leave it alone,
// as the interpreter does with tuples of atoms; it would otherwise walk
// every node of the objective at each collection while the model lives.
class BinaryNodes {
public:
    BinaryNodes(py::handle numeric_nodes, const char* class_name) {
        cls_ = numeric_nodes.attr(class_name);
        left_ = cls_.attr("_l_arg");
        right_ = cls_.attr("_r_arg");
        const bool slots = Py_TYPE(left_.ptr()) == &PyMemberDescr_Type && Py_TYPE(right_.ptr()) == &PyMemberDescr_Type;
        py::object plain_init = numeric_nodes.attr("BinaryExpression_Mixin").attr("__init__");
        py::object plain_new = builtin("object").attr("__new__");
        direct_ = slots && py::object(cls_.attr("__init__")).is(plain_init) && py::object(cls_.attr("__new__")).is(plain_new);
    }

    py::object make(py::handle left, py::handle right, bool acyclic) const {
        if (!direct_) return cls_(py::make_tuple(left, right));
        auto* type = reinterpret_cast<PyTypeObject*>(cls_.ptr());
        py::object node = steal(type->tp_alloc(type, 0));
        store(left_, node, left);
        store(right_, node, right);
        if (acyclic) PyObject_GC_UnTrack(node.ptr());
        return node;
    }

private:
    static py::object steal(PyObject* made) {
        if (made == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }
    // What `node.<slot> = value` does.
    static void store(const py::object& slot, py::handle node, py::handle value) {
        if (Py_TYPE(slot.ptr())->tp_descr_set(slot.ptr(), node.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }

    py::object cls_, left_, right_;
    bool direct_ = false;
};

// The node classes of Pyomo's numeric expressions that the objective is
// made of, and what its variables are, looked up once per process.
struct ObjectiveNodes {
    py::object linear, sum;
    BinaryNodes monomial, product;
    py::object variable_data;  // the class of the elements of an indexed Var
    py::object indexed_var_getitem;

    static const ObjectiveNodes& get() {
        return made_once([] {
            py::module_ nodes = py::module_::import("pyomo.core.expr.numeric_expr");
            py::module_ var = py::module_::import("pyomo.core.base.var");
            return ObjectiveNodes{nodes.attr("LinearExpression"), nodes.attr("SumExpression"),
                                  BinaryNodes(nodes, "MonomialTermExpression"), BinaryNodes(nodes, "ProductExpression"),
                                  var.attr("VarData"), var.attr("IndexedVar").attr("__getitem__")};
        });
    }
};

// The elements of the objective's variables by index, as indexing gives
// them. Pyomo's IndexedVar.__getitem__ returns the element of a constructed
// Var from the Var's data dict before anything else; read here, that dict
// spares a Python frame per bit. Another kind of object, or an index the
// dict lacks, goes through indexing.
class Elements {
public:
    Elements(const ObjectiveNodes& nodes, py::handle variables) : variables_(variables) {
        const py::object getitem = py::type::handle_of(variables).attr("__getitem__");
        if (!getitem.is(nodes.indexed_var_getitem) || !py::object(variables.attr("_constructed")).is(py::bool_(true)))
            return;
        py::object data = variables.attr("_data");
        if (is_exact_dict(data)) data_ = std::move(data);
    }

    py::object operator[](std::int64_t i) const {
        const py::int_ index(i);
        if (data_) {
            if (PyObject* found = PyDict_GetItemWithError(data_.ptr(), index.ptr()))
                return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return variables_[index];
    }

private:
    py::handle variables_;
    py::object data_;
};

}  // namespace

py::object clause_objective_expression(const ModuleGlobals& g, py::handle Q, py::handle weights, py::handle x_mask,
                                       std::int64_t n, py::handle variables) {
    core::ClauseObjective objective = gathered(g, Q, weights, x_mask, n);
    if (objective.kept == 0) return py::int_(0);

    const ObjectiveNodes& nodes = ObjectiveNodes::get();
    const Elements elements(nodes, variables);
    std::vector<py::object> bit(static_cast<std::size_t>(n));
    auto variable = [&](std::int64_t i) -> const py::object& {
        py::object& v = bit[static_cast<std::size_t>(i)];
        if (!v) v = elements[i];
        return v;
    };
    auto plain_variable = [&](const py::object& v) {
        return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(nodes.variable_data.ptr());
    };

    py::list linear;
    linear.append(py::float_(objective.constant));
    for (std::int64_t i = 0; i < n; ++i) {
        const double c = objective.linear[static_cast<std::size_t>(i)];
        if (c == 0.0) continue;
        const py::object& x = variable(i);
        linear.append(nodes.monomial.make(py::float_(c), x, plain_variable(x)));
    }
    py::object linear_part = nodes.linear(linear);

    py::list terms;
    terms.append(linear_part);
    for (std::size_t t = 0; t < objective.quadratic.size(); ++t) {
        const double c = objective.quadratic[t];
        if (c == 0.0) continue;
        const py::object &x = variable(objective.first[t]), &y = variable(objective.second[t]);
        const bool acyclic = plain_variable(x) && plain_variable(y);
        py::object left = nodes.monomial.make(py::float_(c), x, acyclic);
        terms.append(nodes.product.make(left, y, acyclic));
    }
    if (py::len(terms) == 1) return linear_part;
    return nodes.sum(terms);
}

}  // namespace tovarin::data_bridge
