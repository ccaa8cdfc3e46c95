// The five Pyomo test problems. Every expression is built with Python's own
// operators on Pyomo's objects, in the order a Python builder would write
// it: Pyomo prints and writes each tree as it was built.
#include "bind/python/checks.hpp"
#include "tovarin/optimization/Solver/dev/casebook/parts.hpp"

#include <cstdint>
#include <vector>

namespace tovarin::casebook {

namespace {

// Builds Pyomo ConcreteModels natively: each demo function reads its sizes from the instance p,
// adds index sets and variables, then the constraints and the objective over them. Components are
// attached with setattr, and a ConcreteModel constructs a component when it is attached, so sets
// come before the variables and rules that use them. Long sums go through term functions mapped
// lazily over an index set or a dict of weights. The Pyomo module comes from the module globals g,
// and a failing Python call surfaces as an exception that leaves the half-built model behind.
constexpr double kFeasibilityTol = 1e-6;

// Same as base ** exponent in Python; the None is the absent modulus. The call returns a new
// reference, or null with the Python error set, which is rethrown here.
py::object power(py::handle base, py::handle exponent) {
    py::object result = py::reinterpret_steal<py::object>(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
    if (!result) throw py::error_already_set();
    return result;
}

// a <= b, a >= b, a == b as Pyomo's relational expressions (never a bool).
py::object relation(py::handle a, py::handle b, int op) { return bind::comparison(a, b, op); }

// Builds the tuple key (i, j) under which pair-indexed variables and the weights dict are read.
py::object pair(py::handle i, py::handle j) { return py::make_tuple(i, j); }

// ------------------------------------------------------------ lazy terms
//
// The large sums walk the model's index set with map() and a native
// function of one index, so that no list of terms is ever made and each
// term costs one call. The function's state (the bound __getitem__ of the
// indexed variable, and the coefficients) lives in a capsule.

struct TermState {
    // Being a bound method, this also keeps the indexed variable alive for as long as the term
    // function exists.
    py::object getitem;
    // Read by position, so entry i belongs to index i; left empty for squared_gap_term, which
    // computes its targets instead.
    std::vector<std::int32_t> coefficients;
};

// The null name must match the one given to PyCapsule_New, or the lookup fails. On failure it
// returns null with a Python error set, which the term functions pass on by returning null
// themselves.
TermState* state_of(PyObject* capsule) { return static_cast<TermState*>(PyCapsule_GetPointer(capsule, nullptr)); }

// coefficients[i] * x[i]
PyObject* weighted_term(PyObject* capsule, PyObject* index) {
    TermState* state = state_of(capsule);
    if (!state) return nullptr;
    // -1 is both a possible value and the error mark, so only PyErr_Occurred tells them apart.
    const Py_ssize_t i = PyLong_AsSsize_t(index);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // Tested as signed first, since the cast would turn a negative index into a huge one. With 3
    // coefficients, indices 0 to 2 pass and 3 raises IndexError.
    if (i < 0 || static_cast<std::size_t>(i) >= state->coefficients.size()) {
        PyErr_SetString(PyExc_IndexError, "term index out of range");
        return nullptr;
    }
    PyObject* coefficient = PyLong_FromLong(state->coefficients[static_cast<std::size_t>(i)]);
    if (!coefficient) return nullptr;
    // The caller's own index object is passed on, so the variable is looked up under the very key
    // the set produced.
    PyObject* var = PyObject_CallOneArg(state->getitem.ptr(), index);
    if (!var) {
        Py_DECREF(coefficient);
        return nullptr;
    }
    // The coefficient stands on the left to give the tree coefficient * x[i]. Both operands are
    // released whether or not the product succeeds; a null product goes back with its error set.
    PyObject* term = PyNumber_Multiply(coefficient, var);
    Py_DECREF(coefficient);
    Py_DECREF(var);
    return term;
}

// (x[i] - (i % 3 + 1)) ** 2
PyObject* squared_gap_term(PyObject* capsule, PyObject* index) {
    TermState* state = state_of(capsule);
    if (!state) return nullptr;
    const long i = PyLong_AsLong(index);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    PyObject* var = PyObject_CallOneArg(state->getitem.ptr(), index);
    if (!var) return nullptr;
    // Targets cycle through 1, 2, 3: index 0 gives 1, index 2 gives 3 and index 3 gives 1 again.
    PyObject* target = PyLong_FromLong(i % 3 + 1);
    if (!target) {
        Py_DECREF(var);
        return nullptr;
    }
    PyObject* gap = PyNumber_Subtract(var, target);
    Py_DECREF(var);
    Py_DECREF(target);
    if (!gap) return nullptr;
    PyObject* two = PyLong_FromLong(2);
    PyObject* term = PyNumber_Power(gap, two, Py_None);
    Py_DECREF(gap);
    Py_DECREF(two);
    return term;
}

// Python keeps a pointer to the method definition inside the function object, so these two must
// have static lifetime. METH_O passes the single index directly, without an argument tuple.
PyMethodDef kWeightedTerm = {"weighted_term", weighted_term, METH_O, nullptr};
PyMethodDef kSquaredGapTerm = {"squared_gap_term", squared_gap_term, METH_O, nullptr};

// A native function of one index over `state`.
py::object term_function(PyMethodDef* def, TermState state) {
    // Moved to the heap because the state must outlive this call; from here the capsule's
    // destructor is what frees it.
    auto* owned = new TermState(std::move(state));
    PyObject* capsule = PyCapsule_New(owned, nullptr, [](PyObject* self) {
        delete static_cast<TermState*>(PyCapsule_GetPointer(self, nullptr));
    });
    // No capsule means no destructor will run, so the state is freed by hand before the error is
    // thrown.
    if (!capsule) {
        delete owned;
        throw py::error_already_set();
    }
    py::object holder = py::reinterpret_steal<py::object>(capsule);
    // The capsule becomes the function's self, which the term functions receive as their first
    // argument. The function takes its own reference, so the state is freed once the last
    // reference to the capsule goes, normally with the function.
    py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(def, holder.ptr()));
    if (!function) throw py::error_already_set();
    return function;
}

// pyo.quicksum over map(term, index_set): one lazy pass.
py::object lazy_quicksum(py::handle pyo, py::handle term, py::handle index_set) {
    // The map object can be consumed only once, so a second sum needs a fresh call, as demo_highs
    // does for its weights and values.
    return pyo.attr("quicksum")(bind::builtin("map")(term, index_set));
}

// ---------------------------------------------------------------- Couenne

// m.<var>[i, j]
py::object at(py::handle m, const char* var, py::handle i, py::handle j) { return item(m.attr(var), pair(i, j)); }

// Every pair-indexed constraint of the point placement: the pair's rule
// receives (md, i, j).
template <typename Rule>
void add_pair_constraint(py::handle pyo, py::handle md, const char* name, Rule rule) {
    // The rule is copied into the Python function, so whatever it captured by value stays alive
    // with it.
    py::cpp_function function([rule](py::object model, py::object i, py::object j) { return rule(model, i, j); });
    // Attaching the constraint runs the rule for each pair in PR, so PR and the variables the rule
    // reads must already be on the model.
    py::setattr(md, name, pyo.attr("Constraint")(md.attr("PR"), py::arg("rule") = function));
}

}  // namespace

// Places up to maxPoints points in a square. Binary flags per pair record whether both points are
// used (chk12), whether they are closer than d (chk_d) and whether both hold (chk_ok); q counts
// the last kind, and the objective maximises the used points.
py::object demo_couenne(const ModuleGlobals& g, py::object p, py::object) {
    py::float_ tol(kFeasibilityTol);
    // Converting first makes the arithmetic below work on plain Python numbers. The order also
    // decides which missing key is reported when several are absent.
    py::object sizeOfQ = to_float(item(p, py::str("sizeOfQ")));
    py::object maxPoints = to_int(item(p, py::str("maxPoints")));
    py::object d = to_float(item(p, py::str("d")));
    py::object z = to_float(item(p, py::str("z")));
    // The big-M constant is twice the square's diagonal: for sizeOfQ = 10 it is about 28.28, while
    // two points lie at most about 14.14 apart. It can switch a distance constraint off as long as
    // z and d, with the tolerance added, do not exceed it.
    py::object Mdist = py::int_(2) * sizeOfQ * g["math"].attr("sqrt")(2);

    py::object pyo = g["pyo"];
    py::int_ one(1), two(2);
    py::object md = pyo.attr("ConcreteModel")();
    // RangeSet includes both ends, hence the minus one: maxPoints = 3 gives 0, 1, 2.
    py::setattr(md, "I", pyo.attr("RangeSet")(0, maxPoints - one));
    py::list coordinates;
    coordinates.append(0);
    coordinates.append(1);
    py::setattr(md, "L", pyo.attr("Set")(py::arg("initialize") = coordinates));
    // The strict comparison keeps one order of each pair and drops i = j: three points give (0,
    // 1), (0, 2), (1, 2).
    py::cpp_function pairs([](py::object model) {
        py::list out;
        py::object I = model.attr("I");
        for (py::handle i : I)
            for (py::handle j : I)
                if (bind::compare(i, j, Py_LT)) out.append(pair(i, j));
        return out;
    });
    // Pyomo tells a rule of the model alone from a counted rule by the
    // arity of a Python function, which a native function lacks: the rule
    // is handed over as Pyomo wraps a one-argument Python rule, and so runs
    // once with the model.
    py::object once = py::module_::import("pyomo.core.base.initializer").attr("ScalarCallInitializer")(pairs);
    py::setattr(md, "PR", pyo.attr("Set")(py::arg("dimen") = 2, py::arg("initialize") = once));
    py::object binary = pyo.attr("Binary");
    py::setattr(md, "points",
                pyo.attr("Var")(md.attr("I"), md.attr("L"), py::arg("bounds") = py::make_tuple(0.0, sizeOfQ)));
    py::setattr(md, "pointUsed", pyo.attr("Var")(md.attr("I"), py::arg("within") = binary));
    for (const char* name : {"chk12", "chk_d", "chk_ok"})
        py::setattr(md, name, pyo.attr("Var")(md.attr("PR"), py::arg("within") = binary));
    // The domain matters: dist_sq fixes only the square of dist, so without it the negative root
    // would be accepted too.
    py::setattr(md, "dist", pyo.attr("Var")(md.attr("PR"), py::arg("within") = pyo.attr("NonNegativeReals")));
    py::setattr(md, "q", pyo.attr("Var")(py::arg("domain") = pyo.attr("NonNegativeIntegers")));

    // With chk12_hi1 and chk12_hi2 this makes chk12 the logical AND of two binaries. Both points
    // used gives 1 + 1 - 1 = 1 and forces 1; one unused point caps it at 0.
    add_pair_constraint(pyo, md, "chk12_lo", [one](py::object m, py::object i, py::object j) {
        py::object used = m.attr("pointUsed");
        return relation(at(m, "chk12", i, j), item(used, i) + item(used, j) - one, Py_GE);
    });
    add_pair_constraint(pyo, md, "chk12_hi1", [](py::object m, py::object i, py::object j) {
        return relation(at(m, "chk12", i, j), item(m.attr("pointUsed"), i), Py_LE);
    });
    add_pair_constraint(pyo, md, "chk12_hi2", [](py::object m, py::object i, py::object j) {
        return relation(at(m, "chk12", i, j), item(m.attr("pointUsed"), j), Py_LE);
    });
    // Ties dist to the coordinates by squares, which avoids a square root in the model; this
    // quadratic equality is what makes the model nonconvex.
    add_pair_constraint(pyo, md, "dist_sq", [two](py::object m, py::object i, py::object j) {
        py::object points = m.attr("points");
        auto coordinate = [&](py::handle k, int axis) { return item(points, pair(k, py::int_(axis))); };
        py::object along = power(coordinate(i, 0) - coordinate(j, 0), two);
        py::object across = power(coordinate(i, 1) - coordinate(j, 1), two);
        return relation(power(at(m, "dist", i, j), two), along + across, Py_EQ);
    });
    // Binds only when both points are used: chk12 = 1 leaves dist >= z + tol, while chk12 = 0 adds
    // Mdist on the left.
    add_pair_constraint(pyo, md, "rule1", [one, Mdist, z, tol](py::object m, py::object i, py::object j) {
        py::object left = at(m, "dist", i, j) + Mdist * (one - at(m, "chk12", i, j));
        return relation(left, z + tol, Py_GE);
    });
    // chk_d = 1 forces dist <= d - tol, and chk_d_lo forces dist >= d + tol when chk_d = 0. With d
    // = 3 that means at most 2.999999 or at least 3.000001, so distances strictly between the two
    // fit neither value.
    add_pair_constraint(pyo, md, "chk_d_up", [one, Mdist, d, tol](py::object m, py::object i, py::object j) {
        py::object right = (d - tol) + Mdist * (one - at(m, "chk_d", i, j));
        return relation(at(m, "dist", i, j), right, Py_LE);
    });
    add_pair_constraint(pyo, md, "chk_d_lo", [Mdist, d, tol](py::object m, py::object i, py::object j) {
        py::object right = (d + tol) - Mdist * at(m, "chk_d", i, j);
        return relation(at(m, "dist", i, j), right, Py_GE);
    });
    add_pair_constraint(pyo, md, "chk_ok_lo", [one](py::object m, py::object i, py::object j) {
        return relation(at(m, "chk_ok", i, j), at(m, "chk12", i, j) + at(m, "chk_d", i, j) - one, Py_GE);
    });
    add_pair_constraint(pyo, md, "chk_ok_hi1", [](py::object m, py::object i, py::object j) {
        return relation(at(m, "chk_ok", i, j), at(m, "chk12", i, j), Py_LE);
    });
    add_pair_constraint(pyo, md, "chk_ok_hi2", [](py::object m, py::object i, py::object j) {
        return relation(at(m, "chk_ok", i, j), at(m, "chk_d", i, j), Py_LE);
    });

    py::object chk_ok = md.attr("chk_ok");
    // The set hands each member over as one tuple, which is split and rebuilt into the key of
    // chk_ok.
    py::cpp_function checked_pair([chk_ok](py::object member) {
        py::tuple ij = member;
        return item(chk_ok, pair(ij[0], ij[1]));
    });
    py::object counted = lazy_quicksum(pyo, checked_pair, md.attr("PR"));
    // An equality rather than a bound, so q is the exact count that ct_qmax then limits to 4.
    py::setattr(md, "ct_qeq", pyo.attr("Constraint")(py::arg("expr") = relation(md.attr("q"), counted, Py_EQ)));
    py::setattr(md, "ct_qmax",
                pyo.attr("Constraint")(py::arg("expr") = relation(md.attr("q"), py::int_(4), Py_LE)));
    py::object used = lazy_quicksum(pyo, md.attr("pointUsed").attr("__getitem__"), md.attr("I"));
    py::setattr(md, "obj", pyo.attr("Objective")(py::arg("expr") = used, py::arg("sense") = pyo.attr("maximize")));
    return md;
}

// The optimum is easy to check by hand: x = 4, y = 0 costs 0, while y = 1 still allows x = 4 but
// costs 10. Nothing is read from the instance.
py::object demo_bonmin(const ModuleGlobals& g, py::object, py::object) {
    py::object pyo = g["pyo"];
    py::object m = pyo.attr("ConcreteModel")();
    py::setattr(m, "x", pyo.attr("Var")(py::arg("bounds") = py::make_tuple(0, 10)));
    py::setattr(m, "y", pyo.attr("Var")(py::arg("within") = pyo.attr("Binary")));
    py::object x = m.attr("x"), y = m.attr("y");
    py::setattr(m, "coupling", pyo.attr("Constraint")(py::arg("expr") = relation(x, py::int_(2) * y, Py_GE)));
    py::object objective = power(x - py::int_(4), py::int_(2)) + py::int_(10) * y;
    py::setattr(m, "obj", pyo.attr("Objective")(py::arg("expr") = objective, py::arg("sense") = pyo.attr("minimize")));
    return m;
}

py::object demo_highs(const ModuleGlobals& g, py::object p, py::object) {
    py::object N_value = to_int(item(p, py::str("numItems")));
    py::object C = to_float(item(p, py::str("capacity")));
    // Sizes that no list could hold fail here, before anything is built.
    const std::int64_t N = std::max<std::int64_t>(0, bind::as_int64(N_value));
    // Weights run from 1 to 37 and values from 10 to 59, so 32 bits are ample. For N = 100, item 0
    // gets weight 1 and value 10, and item 1 gets weight 2 and value 59.
    std::vector<std::int32_t> weights(static_cast<std::size_t>(N)), values(static_cast<std::size_t>(N));
    for (std::int64_t i = 0; i < N; ++i) weights[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i % 37 + 1);
    for (std::int64_t i = 0; i < N; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>((N - i) % 50 + 10);

    py::object pyo = g["pyo"];
    py::object m = pyo.attr("ConcreteModel")();
    py::setattr(m, "I", pyo.attr("RangeSet")(0, N_value - py::int_(1)));
    py::setattr(m, "x", pyo.attr("Var")(m.attr("I"), py::arg("within") = pyo.attr("Binary")));
    py::object getitem = m.attr("x").attr("__getitem__");
    py::object weight_terms = term_function(&kWeightedTerm, {getitem, std::move(weights)});
    py::object load = lazy_quicksum(pyo, weight_terms, m.attr("I"));
    py::setattr(m, "cap", pyo.attr("Constraint")(py::arg("expr") = relation(load, C, Py_LE)));
    py::object value_terms = term_function(&kWeightedTerm, {getitem, std::move(values)});
    py::object worth = lazy_quicksum(pyo, value_terms, m.attr("I"));
    py::setattr(m, "obj", pyo.attr("Objective")(py::arg("expr") = worth, py::arg("sense") = pyo.attr("maximize")));
    return m;
}

py::object demo_scip(const ModuleGlobals& g, py::object p, py::object) {
    py::object random = py::module_::import("random").attr("random");
    py::object N_value = to_int(item(p, py::str("num_vars")));
    const std::int64_t N = bind::as_int64(N_value);
    // (i, j) keys in insertion order, i < j, one draw each.
    py::dict weights;
    // Draws follow row order, so a given state of Python's random module reproduces the same
    // weights. A draw of 0.75 becomes 0.75 * 2 - 1 = 0.5.
    for (std::int64_t i = 0; i < N; ++i) {
        for (std::int64_t j = i + 1; j < N; ++j) {
            py::object r = random();
            weights[pair(py::int_(i), py::int_(j))] = r * py::int_(2) - py::int_(1);
        }
    }

    py::object pyo = g["pyo"];
    py::object m = pyo.attr("ConcreteModel")();
    py::setattr(m, "I", pyo.attr("RangeSet")(0, N_value - py::int_(1)));
    py::setattr(m, "v", pyo.attr("Var")(m.attr("I"), py::arg("within") = pyo.attr("Binary")));
    py::object v = m.attr("v");
    // Mapping over a dict yields its keys, so each call receives an (i, j) tuple and looks its
    // weight up again. The grouping gives the tree (w * v[i]) * v[j].
    py::cpp_function term([weights, v](py::object key) {
        py::tuple ij = key;
        return (item(weights, key) * item(v, ij[0])) * item(v, ij[1]);
    });
    // Python's own sum starts from 0 and adds the terms one by one, in the order the weights were
    // inserted.
    py::object objective = bind::builtin("sum")(bind::builtin("map")(term, weights), 0);
    py::setattr(m, "obj", pyo.attr("Objective")(py::arg("expr") = objective, py::arg("sense") = pyo.attr("maximize")));
    return m;
}

// The targets 1, 2, 3 lie inside the bounds and have a positive sum, so the optimum is x at its
// targets with objective 0. For numVars = 4 that is 1, 2, 3, 1, with sum 7.
py::object demo_ipopt(const ModuleGlobals& g, py::object p, py::object) {
    py::object n = to_int(item(p, py::str("numVars")));
    py::object pyo = g["pyo"];
    py::object m = pyo.attr("ConcreteModel")();
    py::setattr(m, "I", pyo.attr("RangeSet")(0, n - py::int_(1)));
    py::setattr(m, "x", pyo.attr("Var")(m.attr("I"), py::arg("bounds") = py::make_tuple(-5.0, 5.0)));
    py::object getitem = m.attr("x").attr("__getitem__");
    py::object gaps = term_function(&kSquaredGapTerm, {getitem, {}});
    // No sense is given, so Pyomo's default, minimise, applies.
    py::setattr(m, "obj", pyo.attr("Objective")(py::arg("expr") = lazy_quicksum(pyo, gaps, m.attr("I"))));
    py::object total = lazy_quicksum(pyo, getitem, m.attr("I"));
    py::setattr(m, "sum_pos", pyo.attr("Constraint")(py::arg("expr") = relation(total, py::float_(0.0), Py_GE)));
    return m;
}

}  // namespace tovarin::casebook
