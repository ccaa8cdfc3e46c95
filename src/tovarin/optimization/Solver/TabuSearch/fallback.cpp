// The search that needs no generated code: the moves, the greedy descent and
// the tabu phase run in the kernel of core/tabu_fallback; this file hands it
// the objective (still Python), the standard generator's draws and the clock,
// and runs the work-flow around it.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/solutions/flat_solution.hpp"
#include "bind/python/signals.hpp"
#include "bind/python/text.hpp"
#include "bind/python/unpack.hpp"
#include "core/tabu_fallback.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

#include <cmath>
#include <limits>

namespace tovarin::tabu_search {
using namespace tovarin::bind;
using core::tabu::Value;

namespace {

// --- Values -------------------------------------------------------------

constexpr const char* kValueLimit = ": the tabu search needs int or float values within 64 bits";

// Bool is a kind of its own so that a True read from a solution goes back as True and not as 1.
// Float leaves the switch for the return at the end, which is the only one that reads v.d; the
// other two kinds read v.i.
py::object value_object(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Bool: return py::bool_(v.i != 0);
        case Value::Kind::Int: return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v.i));
        case Value::Kind::Float: break;
    }
    return py::reinterpret_steal<py::object>(PyFloat_FromDouble(v.d));
}

std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

// A position's value, exactly as the interpreter holds it.
Value position_value(py::handle obj, Py_ssize_t position) {
    // The bool test has to come first: Python's bool is a subclass of int, so PyLong_Check would
    // accept True as well and the value would return to the objective as 1.
    if (PyBool_Check(obj.ptr())) return Value::boolean(obj.ptr() == Py_True);
    if (PyLong_Check(obj.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        // The conversion yields -1 both for a real -1 and for a failure, so only a pending Python
        // error tells them apart. An int outside 64 bits sets overflow without an error: 2**63
        // skips the return below and ends in the TypeError instead of being wrapped.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return Value::integer(v);
    } else if (PyFloat_Check(obj.ptr())) {
        // Float subclasses pass this test, so a numpy.float64 is accepted, while a numpy.int64 is
        // no Python int and ends in the TypeError.
        return Value::real(PyFloat_AS_DOUBLE(obj.ptr()));
    }
    raise(PyExc_TypeError, cat("position ", py::int_(position), " holds ", repr_of(obj), kValueLimit));
}

// A number the search only compares against (a bound, a limit): an int
// beyond 64 bits becomes the nearest float, which orders the same against
// every 64-bit value; other numbers go through index() or float().
std::optional<Value> comparable(py::handle obj) {
    if (PyBool_Check(obj.ptr())) return Value::boolean(obj.ptr() == Py_True);
    if (PyFloat_Check(obj.ptr())) return Value::real(PyFloat_AS_DOUBLE(obj.ptr()));
    py::object number;
    if (PyLong_Check(obj.ptr())) {
        number = py::reinterpret_borrow<py::object>(obj);
    } else if (PyIndex_Check(obj.ptr())) {
        // index() is tried before float() because it is exact: a numpy.int64 holding
        // 9007199254740993 keeps its value, whereas a double would round it to 9007199254740992.
        number = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
        if (!number) throw py::error_already_set();
    }
    if (number) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) return Value::integer(v);
        // Too large an int becomes an infinity of its own sign: 2**70 turns into +inf, above every
        // 64-bit int, and -2**70 into -inf, below every one.
        return Value::real(overflow > 0 ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity());
    }
    PyObject* as_float = PyNumber_Float(obj.ptr());
    if (as_float == nullptr) {
        // The Python error is dropped because the callers word their own: bound_value names the
        // position, limit_value asks for the error of a comparison.
        PyErr_Clear();
        return std::nullopt;
    }
    double d = PyFloat_AS_DOUBLE(as_float);
    Py_DECREF(as_float);
    return Value::real(d);
}

Value bound_value(py::handle obj, Py_ssize_t position) {
    if (std::optional<Value> v = comparable(obj)) return *v;
    raise(PyExc_TypeError, cat("position ", py::int_(position), " has the bound ", repr_of(obj),
                               ": the tabu search needs int or float bounds"));
}

// A limit compared with numbers; a non-number fails as the comparison would.
Value limit_value(py::handle obj) {
    if (std::optional<Value> v = comparable(obj)) return *v;
    // The result is thrown away; the call is made for the exception Python raises on `0 < obj`.
    // The raise below is reached only by an object that allows this comparison but does not
    // convert to a number.
    compare(py::int_(0), obj, Py_LT);
    raise(PyExc_TypeError, cat("cannot compare a number with ", repr_of(obj)));
}

// The tenure as counters hold it: `max(0, t - 1)` reaches 0 after ceil(t)
// steps, so a float tenure acts as its ceiling (NaN as 0).
std::int64_t tenure_value(py::handle obj) {
    Value v = limit_value(obj);
    if (v.integral()) return v.i;
    if (std::isnan(v.d)) return 0;
    double up = std::ceil(v.d);
    // Casting a double outside the 64-bit range is undefined in C++, so both ends are cut off just
    // inside 2**63, which is about 9.223e18. An infinite tenure becomes the largest integer, 2.1
    // becomes 3 and -0.5 becomes 0.
    if (up >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (up <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(up);
}

// A code that matches none of 0, 1 and 2 is taken as Categorical without an error. set_position
// and random_start both go through this mapping, so the layout and the random starts agree on what
// a code means.
core::tabu::Type type_of(py::handle code) {
    using core::tabu::Type;
    for (auto [number, type] : {std::pair{0, Type::Binary}, {1, Type::Integer}, {2, Type::Continuous}})
        if (equals(code, py::int_(number))) return type;
    return Type::Categorical;
}

// Turns any iterable into kernel values in its own order, so element k here belongs to entry k of
// the type and bound lists. PySequence_List makes a new list, which keeps the items alive while
// they are read; k serves only the error message.
std::vector<Value> flat_values(py::handle vec) {
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(vec.ptr()));
    if (!items) throw py::error_already_set();
    std::vector<Value> values;
    values.reserve(items.size());
    Py_ssize_t k = 0;
    for (py::handle item : items) values.push_back(position_value(item, k++));
    return values;
}

// PySequence_GetItem returns a new reference, hence the steal. Its IndexError for a k past the end
// is passed on, and evaluate_variable depends on that: it builds its layout without calling
// check_length first.
py::object item_of(py::handle sequence, Py_ssize_t k) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), k);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// --- Layout ---------------------------------------------------------------

// What a search reads of the registry's getters, once per call.
struct Bounds {
    // Parallel lists: entry i of each describes position i of the flat vector. The entries stay
    // Python objects because the random draws hand them to the generator as they are, while the
    // kernel gets converted copies through the layout.
    py::list types, mins, maxs;
};

Bounds read_bounds(py::handle decision_vars) {
    return {py::list(decision_vars.attr("get_variable_types")()), py::list(decision_vars.attr("get_minimum_bounds")()),
            py::list(decision_vars.attr("get_maximum_bounds")())};
}

// The continuous step base: (hi - lo) / cont_divisor when hi > lo, else 0.0.
double continuous_delta(py::handle lo, py::handle hi, py::handle cont_divisor) {
    // Subtraction and division are left to Python, so the operands follow the interpreter's own
    // number rules. With lo = 0, hi = 5 and cont_divisor = 10000 the base is 0.0005. Equal or
    // reversed bounds return before the division, so a zero divisor raises only when hi > lo.
    if (!compare(hi, lo, Py_GT)) return 0.0;
    py::object width = py::reinterpret_steal<py::object>(PyNumber_Subtract(hi.ptr(), lo.ptr()));
    if (!width) throw py::error_already_set();
    py::object delta = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(width.ptr(), cont_divisor.ptr()));
    if (!delta) throw py::error_already_set();
    double d = PyFloat_AsDouble(delta.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Converts entry i of the Python lists into the kernel's form. The layout must already have its
// full length, as empty_layout gives it, since entries are assigned and not appended. The delta of
// a position that is not continuous keeps the 0.0 it was made with.
void set_position(core::tabu::Layout& layout, const Bounds& b, Py_ssize_t i, py::handle cont_divisor) {
    py::object lo = item_of(b.mins, i), hi = item_of(b.maxs, i);
    layout.types[i] = type_of(item_of(b.types, i));
    layout.mins[i] = bound_value(lo, i);
    layout.maxs[i] = bound_value(hi, i);
    if (layout.types[i] == core::tabu::Type::Continuous) layout.deltas[i] = continuous_delta(lo, hi, cont_divisor);
}

// Gives every position a harmless placeholder, binary with both bounds 0, so that a caller may
// fill all positions (full_layout) or just the one it needs (evaluate_variable).
core::tabu::Layout empty_layout(std::size_t dim) {
    core::tabu::Layout layout;
    layout.types.assign(dim, core::tabu::Type::Binary);
    layout.mins.assign(dim, Value::integer(0));
    layout.maxs.assign(dim, Value::integer(0));
    layout.deltas.assign(dim, 0.0);
    return layout;
}

core::tabu::Layout full_layout(const Bounds& b, std::size_t dim, py::handle cont_divisor) {
    core::tabu::Layout layout = empty_layout(dim);
    for (std::size_t i = 0; i < dim; ++i) set_position(layout, b, static_cast<Py_ssize_t>(i), cont_divisor);
    return layout;
}

// --- Host -----------------------------------------------------------------

// Solution dicts of typed vectors, as the registry's delinearize makes them;
// a registry with a delinearize of its own is asked through Python.
class TrialDicts {
public:
    TrialDicts(const ModuleGlobals& g, py::handle decision_vars) : decision_vars_(py::reinterpret_borrow<py::object>(decision_vars)) {
        // The method is looked up on the type, not on the instance. A subclass that inherits
        // delinearize yields the same function object and takes the quick path; one that overrides
        // it fails the identity test and is called through Python.
        py::object own = py::getattr(py::type::handle_of(decision_vars), "delinearize", py::none());
        py::object standard = py::getattr(g["DecisionVars"], "delinearize", py::none());
        standard_ = !own.is_none() && own.is(standard);
        // The runs are read once, here, and reused for every trial vector, so entries added to the
        // registry later are not seen by this object.
        if (standard_) runs_ = flat_runs(read_entries(decision_vars));
    }

    py::object operator()(const std::vector<Value>& vec) const {
        if (!standard_) {
            py::list flat(vec.size());
            for (std::size_t k = 0; k < vec.size(); ++k) flat[k] = value_object(vec[k]);
            return decision_vars_.attr("delinearize")(flat);
        }
        // Both callbacks hold vec by reference and are valid only during this call. The first
        // makes the object of a single position, the second the array of a whole run starting at a
        // position.
        FlatSource source{[&](Py_ssize_t k) { return value_object(vec[static_cast<std::size_t>(k)]); },
                          [&](Py_ssize_t start, Py_ssize_t count) { return run_array(vec, start, count); }};
        return flat_solution(runs_, static_cast<Py_ssize_t>(vec.size()), source);
    }

private:
    // np.asarray of the run: bool when all are bools, float64 when any is a
    // float, else int64.
    static py::object run_array(const std::vector<Value>& vec, Py_ssize_t start, Py_ssize_t count) {
        // One pass settles the element type before anything is allocated. The values True, 2, 0.5
        // give float64 1.0, 2.0, 0.5; True, 2 give int64 1, 2; True, False stay bool. An empty run
        // leaves all_bool true, and the count test below then sends it on to int64.
        bool all_bool = true, any_float = false;
        for (Py_ssize_t k = start; k < start + count; ++k) {
            all_bool = all_bool && vec[k].kind == Value::Kind::Bool;
            any_float = any_float || vec[k].kind == Value::Kind::Float;
        }
        if (any_float) {
            py::array_t<double> a(count);
            double* out = a.mutable_data();
            for (Py_ssize_t k = 0; k < count; ++k) {
                const Value& v = vec[start + k];
                out[k] = v.integral() ? static_cast<double>(v.i) : v.d;
            }
            return std::move(a);
        }
        if (all_bool && count > 0) {
            py::array_t<bool> a(count);
            bool* out = a.mutable_data();
            for (Py_ssize_t k = 0; k < count; ++k) out[k] = vec[start + k].i != 0;
            return std::move(a);
        }
        py::array_t<std::int64_t> a(count);
        std::int64_t* out = a.mutable_data();
        for (Py_ssize_t k = 0; k < count; ++k) out[k] = vec[start + k].i;
        return std::move(a);
    }

    py::object decision_vars_;
    bool standard_ = false;
    std::vector<FlatRun> runs_;
};

// Comparison of scores as _is_better makes it.
bool is_better(bool maximize, py::handle new_value, py::handle old_value) {
    // The comparison is strict, so an equal score is not an improvement, and neither is a NaN. The
    // Python method _is_better and the kernel, through Host::better, share this one rule.
    return compare(new_value, old_value, maximize ? Py_GT : Py_LT);
}

bool maximizing(py::handle self) { return truthy(self.attr("maximize")); }

// What the kernel template calls back into: scoring, random draws, the clock and signal checks.
// Scores stay Python objects, so whatever evaluate returns reaches the caller unconverted. A Host
// keeps references to the module globals and to the Bounds, so both must outlive it; the callers
// make their Bounds a local declared before the Host.
class Host {
public:
    using Score = py::object;

    Host(const ModuleGlobals& g, py::handle self, py::handle p, py::handle c, py::handle decision_vars,
         const Bounds& bounds)
        : g_(g), maximize_(maximizing(self)), evaluate_(self.attr("python_objective_function").attr("evaluate")),
          p_(py::reinterpret_borrow<py::object>(p)), c_(py::reinterpret_borrow<py::object>(c)),
          dicts_(g, decision_vars), bounds_(bounds) {
        // The evaluate method, the direction and this keyword dict are set up once per Host.
        // Assigning a new maximize or objective to the model during a search therefore does not
        // affect the running one.
        kwargs_["smooth"] = true;
    }

    // evaluate(p, c, x, smooth=True) of a solution dict.
    Score score(py::handle x) const {
        py::tuple args = py::make_tuple(p_, c_, x);
        PyObject* result = PyObject_Call(evaluate_.ptr(), args.ptr(), kwargs_.ptr());
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }
    py::object solution(const std::vector<Value>& vec) const { return dicts_(vec); }

    Score evaluate(const std::vector<Value>& vec) { return score(dicts_(vec)); }
    bool better(const Score& a, const Score& b) const { return is_better(maximize_, a, b); }
    // The start value for a search of the best: -inf when maximising and +inf when minimising, so
    // that any finite score is better.
    Score worst() const {
        return py::float_(maximize_ ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }

    void shuffle(std::vector<std::int64_t>& items) const {
        py::list order(items.size());
        for (std::size_t k = 0; k < items.size(); ++k)
            order[k] = py::reinterpret_steal<py::object>(PyLong_FromLongLong(items[k]));
        // Python shuffles a real list of the same length, so a seeded generator makes the same
        // draws and the same order as it would for Python code. The result is then copied back
        // over items.
        g_["random"].attr("shuffle")(order);
        for (std::size_t k = 0; k < items.size(); ++k) items[k] = PyLong_AsLongLong(order[k].ptr());
        // One check after the loop is enough, because a failed conversion leaves its Python error
        // pending.
        if (PyErr_Occurred()) throw py::error_already_set();
    }

    // sample(population, k) draws by the population's length alone and reads
    // the members it picks, so sample(range(n), k) gives the picked indices
    // with the very same draws.
    std::vector<std::uint64_t> sample_indices(const core::tabu::CategoryRange& range, std::int64_t k) const {
        // The size needs more than 64 bits in one case: a range over all 64-bit integers, both
        // ends included, has 2**64 members, one more than unsigned long long can hold. The else
        // branch takes this as the only larger size and builds it as 1 << 64.
        unsigned __int128 n = range.size();
        py::object count;
        if (n <= std::numeric_limits<unsigned long long>::max())
            count = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(n)));
        else
            count = py::int_(1).attr("__lshift__")(64);
        py::object population = builtin("range")(count);
        py::list picked = g_["random"].attr("sample")(population, k);
        std::vector<std::uint64_t> indices;
        indices.reserve(picked.size());
        for (py::handle j : picked) {
            indices.push_back(PyLong_AsUnsignedLongLong(j.ptr()));
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return indices;
    }

    Value draw_integer(std::size_t i) const {
        // The generator gets the bounds as Python objects, not the layout's converted values.
        // randint includes both ends. position_value then turns the draw into a kernel value and
        // refuses one beyond 64 bits.
        py::object v = g_["random"].attr("randint")(bounds_.mins[i], bounds_.maxs[i]);
        return position_value(v, static_cast<Py_ssize_t>(i));
    }
    Value draw_uniform(std::size_t i) const {
        py::object v = g_["random"].attr("uniform")(bounds_.mins[i], bounds_.maxs[i]);
        return position_value(v, static_cast<Py_ssize_t>(i));
    }
    double now() const { return clock(g_); }
    void check_signals() const { bind::check_signals(); }

    // Static, because tabu and search_fallback must read the clock before they have a Host.
    // perf_counter has no fixed zero, so only differences between two readings mean anything.
    static double clock(const ModuleGlobals& g) {
        py::object t = g["time"].attr("perf_counter")();
        double d = PyFloat_AsDouble(t.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }

private:
    const ModuleGlobals& g_;
    bool maximize_;
    py::object evaluate_;
    py::object p_, c_;
    py::dict kwargs_;
    TrialDicts dicts_;
    const Bounds& bounds_;
};

void check_length(const Bounds& b, std::size_t dim) {
    // Only a list that is too short is refused; extra entries are allowed and full_layout does not
    // read them. With a vector of 5 and 4 maximum bounds the caller gets Python's usual IndexError
    // before any layout is built.
    for (const py::list* l : {&b.types, &b.mins, &b.maxs})
        if (l->size() < dim) raise(PyExc_IndexError, "list index out of range");
}

// --- Methods --------------------------------------------------------------

py::tuple evaluate_variable(const ModuleGlobals& g, py::object self, py::object vec, py::object types,
                            py::object mins, py::object maxs, py::object score, py::object p, py::object c,
                            py::object decision_vars, py::object cont_divisor, py::object index) {
    std::vector<Value> values = flat_values(vec);
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    const Py_ssize_t dim = static_cast<Py_ssize_t>(values.size());
    // Negative indices count from the end as in Python: with 5 positions, -1 becomes 4, while -6
    // becomes -1 and is refused by the next line.
    if (i < 0) i += dim;
    if (i < 0 || i >= dim) raise(PyExc_IndexError, "list index out of range");
    Bounds bounds{py::list(types), py::list(mins), py::list(maxs)};
    core::tabu::Layout layout = empty_layout(values.size());
    // Only position i is filled in; the others keep their placeholders. The search object below
    // must therefore be asked about this index and no other.
    set_position(layout, bounds, i, cont_divisor);
    Host host(g, self, p, c, decision_vars, bounds);
    core::tabu::FallbackSearch<Host> search(host, layout);
    auto best = search.evaluate_variable(values, score, static_cast<std::size_t>(i));
    // Without a result from the kernel the caller gets its own score back and None in place of a
    // vector, so None is the sign that nothing changed.
    if (!best) return py::make_tuple(score, py::none());
    // The change goes into a new list, so the caller's vec is untouched. The other positions keep
    // their original Python objects, and only entry i is made from a kernel value.
    py::list changed = py::reinterpret_steal<py::list>(PySequence_List(vec.ptr()));
    if (!changed) throw py::error_already_set();
    changed[i] = value_object(best->second);
    return py::make_tuple(best->first, changed);
}

py::tuple greedy(const ModuleGlobals& g, py::object self, py::object p, py::object c, py::object x,
                 py::object decision_vars, py::object cont_divisor) {
    Bounds bounds = read_bounds(decision_vars);
    std::vector<Value> vec = flat_values(decision_vars.attr("linearize")(x));
    check_length(bounds, vec.size());
    core::tabu::Layout layout = full_layout(bounds, vec.size(), cont_divisor);
    Host host(g, self, p, c, decision_vars, bounds);
    // The first score is taken from the caller's own dict, whereas the trial scores come from
    // dicts built out of the flat vector.
    py::object score = host.score(x);
    core::tabu::FallbackSearch<Host> search(host, layout);
    // The kernel works on vec and score in place. Both are read again for the return value, so
    // neither may be copied or moved from before this call.
    search.greedy(vec, score);
    return py::make_tuple(host.solution(vec), score);
}

py::object get_tabu_size(py::object decision_vars) {
    Py_ssize_t dim = py::len(decision_vars.attr("get_variable_types")());
    // The tenure follows from the number of variables alone; their kinds and bounds play no part.
    return py::int_(core::tabu::tabu_tenure(dim));
}

py::tuple tabu(const ModuleGlobals& g, py::object self, py::object p, py::object c, py::object x,
               py::object decision_vars, py::object time_limit, py::object min_evaluations, py::object cont_divisor,
               py::object tabu_size) {
    // The clock is read before anything else, so reading the bounds, flattening x and the first
    // evaluation all count against time_limit.
    const double start = Host::clock(g);
    Bounds bounds = read_bounds(decision_vars);
    py::int_ dim(bounds.types.size());
    // Takes the smaller of the two: with 4 variables and min_evaluations = 10 the search gets 4,
    // with 50 variables it gets 10.
    py::object min_eval = compare(dim, min_evaluations, Py_LT) ? py::object(dim) : min_evaluations;
    // Any negative size, not just -1, asks for the automatic tenure. The call goes through the
    // Python attribute, so a subclass may supply its own rule.
    if (compare(tabu_size, py::int_(0), Py_LT)) tabu_size = self.attr("_get_tabu_size")(decision_vars);
    const std::int64_t tenure = tenure_value(tabu_size);
    std::vector<Value> vec = flat_values(decision_vars.attr("linearize")(x));
    check_length(bounds, vec.size());
    core::tabu::Layout layout = full_layout(bounds, vec.size(), cont_divisor);
    // Both limits are converted before the objective is first evaluated, so an unusable limit
    // fails without the cost of an evaluation.
    const Value limit = limit_value(time_limit), least = limit_value(min_eval);
    Host host(g, self, p, c, decision_vars, bounds);
    py::object score = host.score(x);
    core::tabu::FallbackSearch<Host> search(host, layout);
    auto [best_vec, best_score] = search.tabu(std::move(vec), score, start, limit, least, tenure);
    return py::make_tuple(host.solution(best_vec), best_score);
}

// sorted(pool, key=itemgetter(3), reverse=bool(maximize)).
py::list sorted_pool(py::handle self, const py::list& pool) {
    // Pool entries are tuples (x, x_complete, value, score), and the key picks the score, so the
    // dicts themselves are never compared. Python's sort is stable, also with reverse, so entries
    // with equal scores keep their order in the pool.
    py::object key = py::module_::import("operator").attr("itemgetter")(3);
    return builtin("sorted")(pool, py::arg("key") = key, py::arg("reverse") = maximizing(self));
}

py::list first(const py::list& pool, py::handle count) {
    // With no exception type given, a count too large for Py_ssize_t is clipped instead of
    // raising, and a slice may end past the list. Asking for 10**30 results from a pool of 5 gives
    // all 5.
    PyObject* cut = PySequence_GetSlice(pool.ptr(), 0, PyNumber_AsSsize_t(count.ptr(), nullptr));
    if (cut == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(cut);
}

std::string set_text(const py::set& s) { return text(s); }

void check_model_solutions(const ModuleGlobals& g, py::handle decision_vars, const py::list& solutions) {
    py::set expected;
    for (const VarEntry& e : read_entries(decision_vars)) expected.add(e.name);
    Py_ssize_t idx = 0;
    for (py::handle entry : solutions) {
        py::tuple items = unpack(entry, 3);
        py::object x = items[0], x_complete = items[1], value = items[2];
        py::int_ at(idx++);
        g.check(is_dict(x), cat("x[", at, "] is not a dict"));
        g.check(is_dict(x_complete), cat("x_complete[", at, "] is not a dict"));
        g.check(is_float(value), cat("objective_value[", at, "] is not a float"));
        py::set keys(x.attr("keys")());
        // Both differences are needed to find every mismatch. With the registry names a, b and the
        // solution keys a, c, missing is b and extra is c; comparing sizes would not notice. Only
        // x is tested this way, x_complete just has to be a dict.
        py::set missing = expected - keys;
        py::set extra = keys - expected;
        g.check(missing.empty() && extra.empty(), cat("x[", at, "] has wrong keys (missing: ", set_text(missing),
                                                      ", extra: ", set_text(extra), ")"));
    }
}

// A random start: per position randint(0, 1), randint(lo, hi) or
// uniform(lo, hi) from the standard generator.
py::object random_start(const ModuleGlobals& g, py::handle decision_vars, const Bounds& b) {
    py::list x_vec;
    py::object random = g["random"];
    // One draw per position, in position order. A seeded generator repeats a start only while this
    // order and the kind of each draw stay the same. A binary position draws 0 or 1 without
    // reading its bounds; a categorical one shares the randint branch with the integers.
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(b.types.size()); ++i) {
        core::tabu::Type type = type_of(b.types[i]);
        if (type == core::tabu::Type::Binary)
            x_vec.append(random.attr("randint")(0, 1));
        else if (type == core::tabu::Type::Continuous)
            x_vec.append(random.attr("uniform")(b.mins[i], b.maxs[i]));
        else
            x_vec.append(random.attr("randint")(b.mins[i], b.maxs[i]));
    }
    return decision_vars.attr("delinearize")(x_vec);
}

py::object search_fallback(const ModuleGlobals& g, py::object self, py::object p, py::object c,
                           py::object time_limit, py::object num_solutions, py::object min_evaluations,
                           py::object cont_divisor, py::object tabu_size, py::object model_solutions,
                           py::object search_level) {
    py::object decision_vars = self.attr("python_objective_function").attr("get_decision_vars")(p, c);
    // The clock starts after get_decision_vars, so building the registry is not counted, but
    // checking, drawing the starts, scoring and the greedy descents are.
    const double start = Host::clock(g);
    g.check(model_solutions.is_none() || is_list(model_solutions), "model_solutions must be None or a list");
    // The copy matters because this list itself becomes `starts` and random solutions are appended
    // to it; without the copy the caller's list would grow.
    model_solutions = g["deepcopy"](model_solutions);

    // Level -1 is answered before the numeric arguments are checked. It hands the given solutions
    // back with None as their score, evaluates nothing, and returns an empty list when there are
    // none.
    if (equals(search_level, py::int_(-1))) {
        py::list result;
        if (model_solutions.is_none()) return std::move(result);
        py::object deepcopy = g["deepcopy"];
        for (py::handle entry : model_solutions) {
            py::tuple items = unpack(entry, 3);
            result.append(py::make_tuple(deepcopy(items[0]), deepcopy(items[1]), items[2], py::none()));
        }
        return std::move(result);
    }

    g.check(is_number(time_limit) && positive(time_limit), "time_limit must be a positive number (seconds)");
    g.check(is_int(num_solutions) && positive(num_solutions), "num_solutions must be a positive int");
    g.check(is_int(min_evaluations) && positive(min_evaluations), "min_evaluations must be a positive int");
    g.check(is_int(cont_divisor) && positive(cont_divisor), "cont_divisor must be a positive int");
    g.check(is_int(search_level) && compare(py::int_(0), search_level, Py_LE) &&
                compare(search_level, py::int_(2), Py_LE),
            "search_level must be 0, 1 or 2");

    Bounds bounds = read_bounds(decision_vars);
    auto all_pairs = [&](auto holds) {
        for (std::size_t i = 0; i < bounds.mins.size() && i < bounds.maxs.size(); ++i)
            if (!holds(bounds.mins[i], bounds.maxs[i])) return false;
        return true;
    };
    auto all_of = [](const py::list& values, auto holds) {
        for (py::handle v : values)
            if (!holds(v)) return false;
        return true;
    };
    // The test is strict, so a variable fixed by equal bounds is refused here, although
    // continuous_delta copes with equal bounds when the inner methods are called directly.
    g.check(all_pairs([](py::handle lo, py::handle hi) { return compare(lo, hi, Py_LT); }),
            "Every minimum bound must be strictly smaller than its corresponding maximum bound");
    g.check(all_of(bounds.mins, [](py::handle lo) { return compare(lo, py::int_(-1000000), Py_GE); }),
            "All minimum bounds must be \u2265 \u22121,000,000");
    g.check(all_of(bounds.maxs, [](py::handle hi) { return compare(hi, py::int_(1000000), Py_LE); }),
            "All maximum bounds must be \u2264 +1,000,000");

    py::list starts;
    if (!model_solutions.is_none()) {
        starts = py::reinterpret_borrow<py::list>(model_solutions);
        if (!starts.empty()) check_model_solutions(g, decision_vars, starts);
    }
    // Tops the list up but never cuts it: 2 given solutions and num_solutions = 5 add 3 random
    // starts, while 7 given ones are all searched and only the results are cut to 5. The random
    // starts carry None as value, which the float check above would refuse, so they must be added
    // after it.
    while (compare(py::int_(starts.size()), num_solutions, Py_LT)) {
        py::object x = random_start(g, decision_vars, bounds);
        starts.append(py::make_tuple(x, x, py::none()));
    }

    Host scorer(g, self, p, c, decision_vars, bounds);
    py::object deepcopy = g["deepcopy"];
    py::list pool;
    for (py::handle entry : starts) {
        py::tuple items = unpack(entry, 3);
        // The copies are taken before the objective sees items[0], so a change it makes to that
        // dict does not reach the pool. They also separate x from x_complete, which are one and
        // the same dict in a random start.
        py::object x_copy = deepcopy(items[0]), complete_copy = deepcopy(items[1]);
        pool.append(py::make_tuple(x_copy, complete_copy, items[2], scorer.score(items[0])));
    }
    pool = sorted_pool(self, pool);
    if (equals(search_level, py::int_(0))) return first(pool, num_solutions);

    py::list greedy_pool;
    for (py::handle item : pool) {
        // Called through the Python attribute, so an override in a subclass takes part. The
        // descent receives no time limit; the clock is looked at again only after every start has
        // been descended.
        py::tuple found = unpack(self.attr("_greedy")(p, c, py::tuple(py::reinterpret_borrow<py::object>(item))[0],
                                                      decision_vars, cont_divisor),
                                 2);
        // The new x no longer matches the value that came with the start, so that slot becomes
        // None and x_complete becomes a separate copy of the new x.
        greedy_pool.append(py::make_tuple(found[0], deepcopy(found[0]), py::none(), found[1]));
    }
    greedy_pool = sorted_pool(self, greedy_pool);
    if (equals(search_level, py::int_(1))) return first(greedy_pool, num_solutions);

    const double limit = PyFloat_AsDouble(time_limit.ptr());
    if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const double remaining = limit - (Host::clock(g) - start);
    // When the greedy phase has used up the time, its sorted results are the answer and no tabu
    // run begins.
    if (remaining < 0) return first(greedy_pool, num_solutions);
    const double n_starts = static_cast<double>(std::max<std::size_t>(1, greedy_pool.size()));
    // Each start gets an equal share, fixed before the first run. With a limit of 10 s, 2 s used
    // and 4 starts, each gets 2 s. With 0.02 s left the share would be 0.005 s and is raised to
    // 0.01 s, so the total can pass the limit. Time left over by one run is not given to the next.
    const py::float_ budget(std::max(remaining / n_starts, 0.01));

    py::list tabu_pool;
    for (py::handle item : greedy_pool) {
        py::tuple found = unpack(self.attr("_tabu")(p, c, py::tuple(py::reinterpret_borrow<py::object>(item))[0],
                                                    decision_vars, budget, min_evaluations, cont_divisor, tabu_size),
                                 2);
        tabu_pool.append(py::make_tuple(found[0], deepcopy(found[0]), py::none(), found[1]));
    }
    // Only the tabu results are ranked; greedy_pool is not merged in, so what _tabu returns
    // decides the outcome alone.
    return first(sorted_pool(self, tabu_pool), num_solutions);
}

}  // namespace

// The lambdas that need the module globals capture g by value, so the methods keep working after
// this reference has gone. A Host made during a call refers to that captured copy. The py::arg
// names leave out self and must follow the order of the lambda's other parameters.
void define_fallback_methods(py::handle cls, const ModuleGlobals& g) {
    add_method(cls, "_is_better",
               [](py::object self, py::object val_new, py::object val_old) {
                   return py::bool_(is_better(maximizing(self), val_new, val_old));
               },
               py::arg("val_new"), py::arg("val_old"));
    add_method(cls, "_evaluate_variable",
               [g](py::object self, py::object vec, py::object types, py::object mins, py::object maxs,
                   py::object score, py::object p, py::object c, py::object decision_vars, py::object cont_divisor,
                   py::object index) {
                   return evaluate_variable(g, self, vec, types, mins, maxs, score, p, c, decision_vars, cont_divisor,
                                            index);
               },
               py::arg("vec"), py::arg("types"), py::arg("mins"), py::arg("maxs"), py::arg("score"), py::arg("p"),
               py::arg("c"), py::arg("decision_vars"), py::arg("cont_divisor"), py::arg("index"));
    add_method(cls, "_greedy",
               [g](py::object self, py::object p, py::object c, py::object x, py::object decision_vars,
                   py::object cont_divisor) { return greedy(g, self, p, c, x, decision_vars, cont_divisor); },
               py::arg("p"), py::arg("c"), py::arg("x"), py::arg("decision_vars"), py::arg("cont_divisor"));
    add_method(cls, "_get_tabu_size", [](py::object, py::object decision_vars) { return get_tabu_size(decision_vars); },
               py::arg("decision_vars"));
    add_method(cls, "_tabu",
               [g](py::object self, py::object p, py::object c, py::object x, py::object decision_vars,
                   py::object time_limit, py::object min_evaluations, py::object cont_divisor, py::object tabu_size) {
                   return tabu(g, self, p, c, x, decision_vars, time_limit, min_evaluations, cont_divisor, tabu_size);
               },
               py::arg("p"), py::arg("c"), py::arg("x"), py::arg("decision_vars"), py::arg("time_limit"),
               py::arg("min_evaluations"), py::arg("cont_divisor"), py::arg("tabu_size"));
    // With only p, c and time_limit given, one random start goes through both the greedy and the
    // tabu phase, and the tenure is chosen from the number of variables.
    add_method(cls, "search_fallback",
               [g](py::object self, py::object p, py::object c, py::object time_limit, py::object num_solutions,
                   py::object min_evaluations, py::object cont_divisor, py::object tabu_size,
                   py::object model_solutions, py::object search_level) {
                   return search_fallback(g, self, p, c, time_limit, num_solutions, min_evaluations, cont_divisor,
                                          tabu_size, model_solutions, search_level);
               },
               py::arg("p"), py::arg("c"), py::arg("time_limit"), py::arg("num_solutions") = 1,
               py::arg("min_evaluations") = 10, py::arg("cont_divisor") = 10000, py::arg("tabu_size") = -1,
               py::arg("model_solutions") = py::none(), py::arg("search_level") = 2,
               "The same search in plain Python, without generated code.\n\n"
               "Checks its input, builds the start solutions and improves each by a greedy descent and a tabu phase\n"
               "within time_limit seconds (a soft limit).\n\n"
               "Args:\n"
               "    p (dict): the instance.\n"
               "    c (dict): the constants.\n"
               "    time_limit (int or float): seconds for the whole search, shared equally by the starts.\n"
               "    num_solutions (int, default 1): the number of starts and of results.\n"
               "    min_evaluations (int, default 10): a setting of the search.\n"
               "    cont_divisor (int, default 10000): the steps of a continuous variable's range.\n"
               "    tabu_size (int, default -1): the tenure; -1 chooses one from the variables.\n"
               "    model_solutions (list or None, default None): earlier results whose solution dicts start the first\n"
               "        starts.\n"
               "    search_level (int, default 2): 0, 1 or 2.\n\n"
               "Returns:\n"
               "    list[tuple[dict, dict, Any, Any]]: the best num_solutions tuples (x, x_complete, pyomo_value,\n"
               "        objective_value), best first.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when a check fails.");
}

}  // namespace tovarin::tabu_search
