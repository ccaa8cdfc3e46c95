// Stand-in for the platform's user-front model tovarin.optimization.Model:
// just enough of Model to solve a Pyomo builder or a model learned from data
// through the solver front and hand back a Data result, to write itself as
// text (with the captured sources of the user's functions) and read it back,
// to take adjustments from the language-model service and to pass questions
// on to it. A model of an objective function alone is searched by the
// system's own tabu search. Loading it imports nothing heavy: the solver
// front, GurobiHooks, Pyomo, the tabu search and the data bridge are
// imported when they are used.
#include "bind/checks.hpp"
#include "bind/classes.hpp"
#include "bind/fenced.hpp"
#include "bind/files.hpp"
#include "bind/flat_solution.hpp"
#include "bind/globals.hpp"
#include "bind/model_text.hpp"
#include "bind/module.hpp"
#include "bind/pyomo_readback.hpp"
#include "bind/settings.hpp"
#include "bind/text.hpp"
#include "bind/model_repr.hpp"

#include <cmath>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Leaves a model that counts as not compiled: kind, sense, time_limit, sources, adjustments and
// the functions are not set here at all. Code that may meet such a model therefore reads them with
// a default, as has_kind and to_string do, and load_from_string deletes them again when it
// restores an uncompiled model.
void construct(py::handle self, py::handle key, py::handle model_name, py::handle solver) {
    py::setattr(self, "key", key);
    py::setattr(self, "model_name", model_name);
    py::setattr(self, "solver", solver);
    py::setattr(self, "verbose", py::int_(1));
    py::setattr(self, "c", py::dict());
}

// Python's bool is a kind of int and True equals 1, so bools are ruled out by hand before the
// comparison. NumPy integers pass; a float 1.0 does not.
bool is_sense(py::handle sense) {
    bool integer = (is_int(sense) && !PyBool_Check(sense.ptr())) || is_np_integer(sense);
    return integer && (equals(sense, py::int_(1)) || equals(sense, py::int_(-1)));
}

// These three words are stored in the `kind` attribute and written into the model text, where
// load_from_string compares them literally. Changing one makes texts saved earlier unreadable.
constexpr const char* kBuilder = "builder";
constexpr const char* kSearch = "search";
constexpr const char* kLearned = "learned";
// One message for every way an answer can fail in fixes_of, whether the fenced block, the JSON or
// the shape of the fixes is at fault.
constexpr const char* kNotAdjustment = "The language model's answer is not a valid adjustment.";
constexpr const char* kLearnedVariables =
    "one binary `binary_aux[i]` per encoded solution element, in declaration order";

// A kind that is missing and a kind that is None both give false, so this can be asked of a model
// that was never compiled.
bool has_kind(py::handle self, const char* kind) {
    py::object current = py::getattr(self, "kind", py::none());
    return !current.is_none() && equals(current, py::str(kind));
}

// The user's functions that a kind keeps as source, in text order.
std::vector<const char*> source_roles(py::handle kind) {
    // An uncompiled model has no functions, so its text carries an empty `sources` object and
    // load_from_string expects exactly that. The names returned serve both as attribute names on
    // the model and as keys in the text.
    if (kind.is_none()) return {};
    if (equals(kind, py::str(kBuilder))) return {"decision_vars_func", "pyomo_func"};
    return {"decision_vars_func", "obj_func"};
}

// The objective object of the user's two functions.
py::object objective_of(py::handle decision_vars_func, py::handle obj_func, py::handle sense) {
    // The objective goes first and the decision variables second, the reverse of this function's
    // own order. The last argument is true for sense -1, so the object is told whether to maximise
    // rather than given the sense.
    return py::module_::import("tovarin.optimization.Functions")
        .attr("Python_Objective_Function")
        .attr("from_callables")(obj_func, decision_vars_func, equals(sense, py::int_(-1)));
}

// Trains the data bridge of a learned model; nothing is stored here.
py::object learned_bridge(py::handle self, py::handle decision_vars_func, py::handle obj_func, py::handle sense,
                          py::handle P, py::handle X, py::handle P_val, py::handle X_val, py::handle params) {
    // The bridge gets the constants, verbosity and key the model has at this moment, so constants
    // meant for the training must be in `c` before compile is called. If the training raises, the
    // error leaves through compile before the model has been changed.
    py::object objective = objective_of(decision_vars_func, obj_func, sense);
    py::object bridge = py::module_::import("tovarin.optimization.DataBridge")
                            .attr("DataBridgeModel")(objective, self.attr("c"), self.attr("verbose"),
                                                     self.attr("key"), params.is_none() ? py::dict() : params);
    bridge.attr("compile")(P, X, P_val, X_val);
    return bridge;
}

void compile(const ModuleGlobals& g, py::handle self, py::handle decision_vars_func, py::handle pyomo_func,
             py::handle obj_func, py::handle sense, py::handle time_limit, py::handle P, py::handle X,
             py::handle P_val, py::handle X_val, py::handle params) {
    // True when exactly one of the two is given. Once this has passed, P alone decides below
    // whether the model is learned.
    if (P.is_none() != X.is_none()) {
        g.fail("'P' and 'X' must be given together.");
        return;
    }
    // A learned model needs the user's objective, which is what the bridge is built from, and has
    // no place for a builder. These refusals all come before the first setattr, so a failed
    // compile leaves an earlier compiled state as it was.
    const bool learned = !P.is_none();
    if (learned && (obj_func.is_none() || !pyomo_func.is_none())) {
        g.fail("A model learned from 'P' and 'X' needs 'obj_func' and no 'pyomo_func'.");
        return;
    }
    // The two tests are equal when both functions are given and when neither is, and both cases
    // are refused. A learned model passes, since it was just shown to have obj_func and no
    // pyomo_func.
    if (pyomo_func.is_none() == obj_func.is_none()) {
        g.fail("Exactly one of 'pyomo_func' and 'obj_func' must be given.");
        return;
    }
    if (!is_sense(sense)) {
        g.fail(cat("'sense' must be 1 (minimise) or -1 (maximise), got ", sense));
        return;
    }
    // Training is the long step and the one most open to failure, so it runs before any attribute
    // is assigned. Moving it below the assignments could leave new functions beside an old kind
    // and bridge.
    py::object bridge = py::none();
    if (learned) bridge = learned_bridge(self, decision_vars_func, obj_func, sense, P, X, P_val, X_val, params);
    py::setattr(self, "decision_vars_func", decision_vars_func);
    py::setattr(self, "pyomo_func", pyomo_func);
    py::setattr(self, "obj_func", obj_func);
    py::setattr(self, "sense", sense);
    py::setattr(self, "time_limit", time_limit);
    // P and X given means learned, whatever else; otherwise obj_func alone means search and
    // pyomo_func alone means builder. optimize, to_string and adjust_model all branch on this
    // word.
    py::setattr(self, "kind", py::str(learned ? kLearned : (pyomo_func.is_none() ? kSearch : kBuilder)));
    py::setattr(self, "data_bridge", bridge);
    // A learned model shares the objective object its bridge holds, a search model gets a new one,
    // and a builder keeps None because its objective lives in the Pyomo model.
    py::object objective = py::none();
    if (learned)
        objective = bridge.attr("python_objective_function");
    else if (pyomo_func.is_none())
        objective = objective_of(decision_vars_func, obj_func, sense);
    py::setattr(self, "objective", objective);
    // Freshly compiled functions are captured when the text is written.
    py::setattr(self, "sources", py::none());
    // Earlier fixes name variables of the model compiled before, so a new compile starts with
    // none.
    py::setattr(self, "adjustments", py::list());
}

// The first of the candidates that is not None, else 60 seconds.
py::object pick_time_limit(std::initializer_list<py::object> candidates) {
    // The test is for None and not for truth, so a limit of 0 counts as given. With None in the
    // call, 30 in solver_params and 100 from compile, the result is 30.
    for (const py::object& candidate : candidates)
        if (!candidate.is_none()) return candidate;
    return py::int_(60);
}

// Solvers report a binary at 0.9999999 or an integer at 2.000004; users test
// such values with an exact == 1. Each entry within 1e-5 of a whole number
// becomes that number (+0.0, never -0.0); arrays stay float64, and the
// solver front's own values are not changed.
double snapped(double v) {
    // 2.000004 has 2 as its nearest whole number and lies 4e-6 away, so it becomes 2.0; 2.3 lies
    // 0.3 away and is returned untouched. NaN and the infinities also come back as they are,
    // because their difference is NaN and fails the comparison.
    const double whole = std::nearbyint(v);
    // Rounding -0.0000001 gives -0.0, and adding +0.0 to that gives +0.0. Without the addition a
    // user could see "-0.0" printed for a variable at zero.
    return std::fabs(v - whole) <= 1e-5 ? whole + 0.0 : v;
}

// Works through the shapes a variable's value can take: a float, an array, or a dict of such
// values at any depth. Anything else, such as None or an int, is handed back as the same object.
py::object whole_numbers(py::handle value) {
    if (is_float(value)) return py::float_(snapped(PyFloat_AsDouble(value.ptr())));
    if (is_ndarray(value)) {
        using Doubles = py::array_t<double, py::array::c_style>;
        // numpy.array copies by default, and the loop below writes in place, so without that copy
        // the solver front's own array would be altered. The C-contiguous type guarantees that
        // counting k from 0 to size reaches each cell, whatever the number of dimensions or the
        // memory order of the input.
        Doubles copy = py::module_::import("numpy").attr("array")(value, py::arg("dtype") = "float64").cast<Doubles>();
        double* cells = copy.mutable_data();
        for (py::ssize_t k = 0; k < copy.size(); ++k) cells[k] = snapped(cells[k]);
        return std::move(copy);
    }
    if (is_dict(value)) {
        py::dict out;
        // A new dict is filled in the order of the old one, so the source dict keeps the unrounded
        // values.
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) out[key] = whole_numbers(item);
        return std::move(out);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The declared variables whose values are whole numbers: binary, integer
// and categorical.
py::set whole_number_names(py::handle registry) {
    // Variables with other codes are left out, so a value of 2.000004 in one of them reaches the
    // user unrounded.
    py::set names;
    for (const VarEntry& e : read_entries(registry))
        if (e.code == 0 || e.code == 1 || e.code == 3) names.add(e.name);
    return names;
}

// Every declared name must be a Var of the built model; checked before the
// solve, whose repeated solves would otherwise swallow the read-back's error.
void check_declared(const ModuleGlobals& g, py::handle pyomo_model, const py::list& names) {
    // Only the declared names are looked up, so the builder may use further variables of its own.
    // Checking the type as well as the name refuses a parameter or constraint that happens to
    // carry a declared name.
    py::object var_class = py::module_::import("pyomo.environ").attr("Var");
    for (py::handle name : names) {
        py::object component = pyomo_model.attr("component")(name);
        if (component.is_none() || !isinstance_of(component, var_class))
            g.fail(cat("Declared variable '", name, "' is not a variable of the Pyomo model."));
    }
}

// The adjustments, in order: each fixes one variable of the built model.
void apply_adjustments(py::handle self, py::handle pyomo_model) {
    // Runs on the model built for the current optimize, so the fixes are applied anew at each
    // call. They go in list order, and when two name the same variable the later value stands.
    py::object adjustments = py::getattr(self, "adjustments", py::list());
    if (py::len(adjustments) == 0) return;
    py::object var_class = py::module_::import("pyomo.environ").attr("Var");
    for (py::handle fix : adjustments) {
        py::object var = fix[py::str("var")], index = fix[py::str("index")];
        py::object component = pyomo_model.attr("component")(var);
        // Stays None for each kind of mismatch: no such component, a component that is not a Var,
        // an index for a scalar variable, no index for an indexed one, or an index outside the
        // variable's set. One test after the branches then reports them all.
        py::object target = py::none();
        if (!component.is_none() && isinstance_of(component, var_class)) {
            const bool indexed = py::bool_(component.attr("is_indexed")());
            if (index.is_none()) {
                if (!indexed) target = component;
            } else if (indexed) {
                // JSON has no tuples, while Pyomo keys a variable over several sets by a tuple, so
                // the list [1, 2] becomes the key (1, 2). A single int is used as it is.
                py::object key = is_list(index) ? py::object(py::tuple(index)) : index;
                // The C call answers -1 when the membership test itself raised, and that Python
                // error must be passed on. Asking first also spares component[key] from raising an
                // error of Pyomo's own, so an unknown index ends in the same ValueError as an
                // unknown name.
                int held = PySequence_Contains(component.ptr(), key.ptr());
                if (held < 0) throw py::error_already_set();
                if (held == 1) target = component[key];
            }
        }
        if (target.is_none())
            raise(PyExc_ValueError, cat("The adjustment names ", var, " ", index, ", which this model does not have."));
        // Fixing sets the value and tells Pyomo to treat the variable as a constant, so the solver
        // can no longer move it.
        target.attr("fix")(fix[py::str("value")]);
    }
}

// Makes the function that the solver front is given to read a solution back from the solved model.
// It captures its three values by copy because it is handed to Python and must not refer to locals
// of optimize. Copies of the list and the set still point to the same Python objects.
py::cpp_function builder_get_x(const ModuleGlobals& g, const py::list& names, const py::set& whole) {
    return py::cpp_function(
        [g, names, whole](py::object, py::object, py::object model, py::object opt) -> py::object {
            std::optional<PyomoSolution> solution = read_pyomo_solution(model, opt);
            // A pair of Nones is the answer when there is no solution to read; callers can unpack
            // two items in either case.
            if (!solution) return py::make_tuple(py::none(), py::none());
            py::dict x;
            for (py::handle name : names) {
                if (!solution->x_complete.contains(name)) {
                    g.fail(cat("Declared variable '", name, "' is not a variable of the Pyomo model."));
                    return py::make_tuple(py::none(), py::none());
                }
                // The first dict holds just the declared variables, with whole numbers tidied for
                // the discrete ones. The complete dict returned beside it keeps what was read,
                // since whole_numbers builds new values instead of changing the old.
                py::object value = solution->x_complete[name];
                x[name] = whole.contains(name) ? whole_numbers(value) : value;
            }
            return py::make_tuple(x, solution->x_complete);
        },
        py::name("get_x"), py::arg("p"), py::arg("c"), py::arg("model"), py::arg("opt") = py::none());
}

// An objective function alone goes to the tabu search, which spends the
// whole time limit and returns one solution per start, best first.
py::object search(py::handle self, py::handle p, py::handle num_solutions, py::handle limit) {
    // Uses the objective object that compile or load_from_string left on the model, so nothing of
    // the user's source is captured or trained here. The measured time includes making the search
    // object as well as running it.
    py::object clock = py::module_::import("time").attr("perf_counter");
    py::object start = clock();
    py::object tabu = py::module_::import("tovarin.optimization.Solver.TabuSearch")
                          .attr("TabuSearch")(self.attr("key"), self.attr("model_name"), self.attr("objective"),
                                              py::bool_(equals(self.attr("sense"), py::int_(-1))));
    py::object c = self.attr("c");
    py::object found = tabu.attr("search")(p, c, limit, num_solutions);
    py::object solving_time = clock() - start;
    py::list xs, values;
    // The search's own score is the fourth item; the third is None for a
    // solution of the pure fallback.
    for (py::handle solution : found) {
        xs.append(solution[py::int_(0)]);
        values.append(solution[py::int_(3)]);
    }
    // Fills the same places as the Data call at the end of optimize. The fifth argument is None,
    // as for a builder, because the scores in `values` already come from the user's objective.
    return py::module_::import("tovarin.optimization.Data").attr("Data")(p, c, xs, values, py::none(), solving_time);
}

py::object optimize(const ModuleGlobals& g, py::handle self, py::handle p, py::handle num_solutions,
                    py::handle time_limit, py::handle solver_params, py::handle live_progress) {
    // An attribute that is missing and one that is None both mean not compiled. Testing this first
    // lets the code below read kind, sense and time_limit from the model directly.
    if (py::getattr(self, "decision_vars_func", py::none()).is_none()) {
        g.fail("The model is not compiled: call compile first.");
        return py::none();
    }
    const bool learned = has_kind(self, kLearned);

    py::object c = self.attr("c");
    // dict() makes a new dict even from a dict, so the two entries written below do not appear in
    // the caller's own solver_params.
    py::dict params = solver_params.is_none() ? py::dict() : py::dict(py::module_::import("builtins").attr("dict")(solver_params));
    // A PoolSolutions of the caller's wins over num_solutions, whose default of 1 would otherwise
    // replace it unasked.
    if (!params.contains("PoolSolutions")) params["PoolSolutions"] = num_solutions;
    py::object limit = pick_time_limit({py::reinterpret_borrow<py::object>(time_limit),
                                        params.attr("get")("time_limit"), self.attr("time_limit")});
    // The tabu search needs no Pyomo model and takes just the count and the limit, so it leaves
    // before the solver is chosen. That is also why adjust_model refuses this kind: no step here
    // would apply a fix.
    if (has_kind(self, kSearch)) return search(self, p, num_solutions, limit);
    // Written back so that the front sees the limit that was picked, also when the caller's dict
    // had none or held None.
    params["time_limit"] = limit;
    py::object solver = self.attr("solver");
    // The learned model is quadratic, which HiGHS does not take through Pyomo.
    if (solver.is_none()) solver = py::str(learned ? "gurobi" : "highs");

    // The two branches fill the same pair: a Pyomo model for this instance and the function that
    // reads solutions out of it. What follows does not need to know which branch ran, except for
    // the second evaluation of a learned model's solutions.
    py::object pyomo_model, get_x;
    if (learned) {
        py::object bridge = self.attr("data_bridge");
        pyomo_model = bridge.attr("get_pyomo_model")(p, c, params);
        get_x = bridge.attr("get_x");
    } else {
        pyomo_model = self.attr("pyomo_func")(p, c);
        // The declaration is asked again for each instance, since the variables may depend on p.
        // It must come before builder_get_x, which takes its names and the set of discrete ones
        // from it.
        py::object declared = self.attr("decision_vars_func")(p, c);
        py::list names(declared.attr("get_var_names")());
        check_declared(g, pyomo_model, names);
        get_x = builder_get_x(g, names, whole_number_names(declared));
    }
    // Has to stand after the model is built and before the solve. A fix that does not fit this
    // instance's model stops the call with a ValueError instead of being passed over.
    apply_adjustments(self, pyomo_model);

    py::object live_callback = py::none();
    // The solver is compared after its default was filled in, so a learned model without a named
    // solver gets live progress too. With another solver the request is ignored and the front
    // receives None.
    if (PyObject_IsTrue(live_progress.ptr()) == 1 && equals(solver, py::str("gurobi"))) {
        bool maximise = equals(self.attr("sense"), py::int_(-1));
        live_callback = py::module_::import("tovarin.optimization.GurobiHooks").attr("LiveCallback")(limit, maximise);
    }

    py::object solve = py::module_::import("tovarin.optimization.Solver.solver").attr("solve_pyomo_model");
    // The second item of the result holds the solutions and the third the solving time. In each
    // solution the first item is the variables' values and the third the solver's objective value.
    py::tuple result = solve(p, c, pyomo_model, solver, get_x, params, py::arg("live_callback") = live_callback);
    py::list xs;
    py::list obj_vals;
    for (py::handle solution : result[1]) {
        xs.append(solution[py::int_(0)]);
        obj_vals.append(solution[py::int_(2)]);
    }
    py::object objective_values = py::none();
    // For a learned model the solver's number belongs to the learned quadratic model and not to
    // the user's function. Each solution is therefore evaluated once more with the user's own
    // objective, and Data receives both lists in the same order.
    if (learned) {
        py::list values;
        py::object objective = self.attr("objective");
        for (py::handle x : xs) values.append(objective.attr("evaluate")(p, c, x));
        objective_values = values;
    }
    return py::module_::import("tovarin.optimization.Data")
        .attr("Data")(p, c, xs, obj_vals, objective_values, result[2]);
}

// ---- Text form -------------------------------------------------------------

constexpr const char* kArrayMarker = "__ndarray__";

// Declared as not returning, which lets the checks below go straight on after it without a return
// of their own. That holds as long as raise throws.
[[noreturn]] void not_model_text(const std::string& why) { raise(PyExc_ValueError, cat("Not a model text: ", why)); }

// Turns the constants into values JSON can hold. An array becomes a two-member object: float64
// values 1.5 and 2.0 give {"__ndarray__": [1.5, 2.0], "dtype": "<f8"} on a little-endian machine.
// The nesting of the lists keeps the shape, and the dtype text keeps width and byte order, so
// constants_of can rebuild the array.
py::object constants_text(py::handle c) {
    py::dict plain;
    for (auto [name, value] : py::dict(py::module_::import("builtins").attr("dict")(c))) {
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
        // An object counts as an array only if it has these two members and no third. Any other
        // dict is an ordinary constant and is kept as it is.
        if (is_dict(value) && py::len(value) == 2 && value.contains(kArrayMarker) && value.contains("dtype")) {
            py::object dtype_text = value[py::str("dtype")];
            if (!is_str(dtype_text)) not_model_text("an array of 'c' has no valid dtype");
            py::object dtype;
            // NumPy reports an unknown dtype text by TypeError or ValueError; both become the one
            // error a caller of load_from_string is told to expect. Other errors pass on
            // unchanged.
            try {
                dtype = np.attr("dtype")(dtype_text);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                not_model_text("an array of 'c' has no valid dtype");
            }
            // The letters are NumPy's kinds for bool, signed, unsigned, float and complex. Object,
            // text, date and record types fall outside them and are refused before the array is
            // made.
            std::string kind = text(dtype.attr("kind"));
            if (kind != "b" && kind != "i" && kind != "u" && kind != "f" && kind != "c")
                not_model_text("an array of 'c' is not numeric");
            // Naming the dtype matters: from the list [1, 2] alone NumPy would make integers, even
            // if the saved array was float32.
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
    // A lambda has no name of its own by which a text could define it again, so it is refused
    // before its source is looked for.
    if (equals(py::getattr(function, "__name__", py::none()), py::str("<lambda>")))
        raise(PyExc_ValueError, unavailable);
    try {
        py::object source = py::module_::import("tovarin.optimization.SourceText").attr("one_file")(function);
        // A function defined inside another function or a class is indented in its file. The
        // common indent has to go, or the text would not compile when it is run on its own.
        return py::module_::import("textwrap").attr("dedent")(source);
    } catch (py::error_already_set& e) {
        // These two types mean that the source could not be had, for instance for a function typed
        // at a prompt or one built in. They turn into a message that names the role; anything else
        // is a different failure and passes through.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
        raise(PyExc_ValueError, unavailable);
    }
}

// The sources read from a text, or those of the compiled functions.
py::dict sources_of(py::handle self) {
    py::object stored = py::getattr(self, "sources", py::none());
    // After a load the functions are wrappers around text, with no source file to capture, so the
    // stored text is what a second save must write. The copy keeps callers from editing the
    // model's own dict.
    if (!stored.is_none()) return py::dict(stored).attr("copy")();
    py::dict sources;
    // Capture happens when the text is asked for and not at compile, so a function without source
    // can still be compiled and optimized; it fails first here.
    for (const char* role : source_roles(py::getattr(self, "kind", py::none())))
        sources[role] = captured_source(self.attr(role), role);
    return sources;
}

// Writes nine members, and load_from_string demands each of them, so the two must change together.
// The key and the verbosity are left out and stay with the object that loads the text. An
// uncompiled model gives null for kind, sense and time_limit, an empty `sources` and an empty list
// of adjustments.
py::object to_string(py::handle self) {
    py::object kind = py::getattr(self, "kind", py::none());
    py::dict fields;
    fields["model_name"] = self.attr("model_name");
    fields["kind"] = kind;
    fields["solver"] = self.attr("solver");
    fields["sense"] = py::getattr(self, "sense", py::none());
    fields["time_limit"] = py::getattr(self, "time_limit", py::none());
    fields["c"] = constants_text(self.attr("c"));
    fields["sources"] = sources_of(self);
    // The bridge writes its own text, which is stored here as a string inside the JSON and not as
    // a nested object; the load hands that string back to it unread.
    fields["data_bridge"] = has_kind(self, kLearned) ? py::object(self.attr("data_bridge").attr("to_string")()) : py::none();
    fields["adjustments"] = py::list(py::getattr(self, "adjustments", py::list()));
    return py::module_::import("json").attr("dumps")(fields);
}

// JSON's true and false arrive as Python bools, which are ints to Python, so both tests rule them
// out. Otherwise a fix with "value": true would pass as 1.
bool is_plain_number(py::handle h) { return (is_int(h) && !PyBool_Check(h.ptr())) || is_float(h); }
bool is_plain_int(py::handle h) { return is_int(h) && !PyBool_Check(h.ptr()); }

// A fix as the language model writes it: {"var": str, "index": null, an int
// or a list of ints, "value": a number}, nothing else.
bool is_fix(py::handle fix) {
    // Exactly three members, and all three of the expected names, leaves no room for extra ones.
    // {"var": "x", "index": [1, 2], "value": 0} passes; the same with "index": true or "index": []
    // does not.
    if (!is_dict(fix) || py::len(fix) != 3) return false;
    for (const char* member : {"var", "index", "value"})
        if (!fix.contains(member)) return false;
    py::object index = fix[py::str("index")];
    bool index_ok = index.is_none() || is_plain_int(index);
    if (is_list(index) && py::len(index) > 0) {
        index_ok = true;
        for (py::handle part : index) index_ok = index_ok && is_plain_int(part);
    }
    return is_str(fix[py::str("var")]) && index_ok && is_plain_number(fix[py::str("value")]);
}

// An empty list passes, which suits a model text without adjustments. fixes_of, which needs at
// least one, tests the length itself.
bool is_fix_list(py::handle fixes) {
    if (!is_list(fixes)) return false;
    for (py::handle fix : fixes)
        if (!is_fix(fix)) return false;
    return true;
}

// Tells a member that is missing from one that is null: the first is an error, the second is
// returned as None for the caller to judge. The fields must already be known to be a dict.
py::object member(py::handle fields, const char* name) {
    if (!fields.contains(name)) not_model_text(cat("the member '", name, "' is missing"));
    return fields[py::str(name)];
}

// Runs the text of a builder when a model is first built from it.
py::cpp_function loaded_builder(py::object builder) {
    return py::cpp_function(
        [builder](py::object p, py::object c) {
            // The wrapper takes p and c like the function the user compiled, so optimize calls
            // both alike. Holding the builder object by value keeps it alive as long as the
            // wrapper.
            py::object built = builder.attr("evaluate")(p, c, py::none());
            // A failure of the text comes back as a string instead of an exception. It is raised
            // here, since optimize would otherwise treat the message as a Pyomo model.
            if (is_str(built)) raise(PyExc_ValueError, cat("The Pyomo builder of this model failed:\n", built));
            return built;
        },
        py::name("pyomo_func"), py::arg("p"), py::arg("c"));
}

// Every member is checked and every object built before anything is
// assigned; the sources only run at the next optimize.
void load_from_string(py::handle self, py::handle model_text) {
    if (!is_str(model_text)) raise(PyExc_TypeError, cat("'text' must be a str, but got type ", type_text(model_text)));
    py::object fields;
    try {
        fields = py::module_::import("json").attr("loads")(model_text);
    } catch (py::error_already_set& e) {
        // Python's JSON decoding error is a ValueError, so broken text lands here, and errors of
        // another type pass through.
        if (!e.matches(PyExc_ValueError)) throw;
        not_model_text("it is not JSON");
    }
    if (!is_dict(fields)) not_model_text("it is not a JSON object");
    py::object name = member(fields, "model_name"), kind = member(fields, "kind"), solver = member(fields, "solver"),
               sense = member(fields, "sense"), time_limit = member(fields, "time_limit"),
               text_c = member(fields, "c"), sources = member(fields, "sources"),
               bridge_text = member(fields, "data_bridge"), adjustments = member(fields, "adjustments");
    if (!is_str(name)) not_model_text("'model_name' must be a string");
    // A null kind is valid: it is what to_string writes for a model that was never compiled.
    if (!kind.is_none() && !(is_str(kind) && (equals(kind, py::str(kBuilder)) || equals(kind, py::str(kSearch)) ||
                                              equals(kind, py::str(kLearned)))))
        not_model_text("'kind' is not a model kind");
    if (!solver.is_none() && !is_str(solver)) not_model_text("'solver' must be a string or null");
    // An uncompiled model must have a null sense and a compiled one must have 1 or -1, so kind and
    // sense cannot disagree. A 1.0 in the text reads as a float and is refused.
    if (kind.is_none() ? !sense.is_none() : !is_sense(sense)) not_model_text("'sense' must be 1 or -1");
    if (!time_limit.is_none() && !is_plain_number(time_limit)) not_model_text("'time_limit' must be a number or null");
    py::dict c = constants_of(text_c);
    std::vector<const char*> roles = source_roles(kind);
    // An equal count together with each expected name being present means the members are exactly
    // those of the kind, with nothing left over. For a null kind this asks for an empty object.
    if (!is_dict(sources) || py::len(sources) != roles.size()) not_model_text("'sources' do not fit the kind");
    for (const char* role : roles)
        if (!sources.contains(role) || !is_str(sources[py::str(role)])) not_model_text("'sources' do not fit the kind");
    const bool learned = !kind.is_none() && equals(kind, py::str(kLearned));
    // A learned model must bring its bridge as a string and the other kinds must have null there.
    // Fixes are likewise refused for an uncompiled model, which has no variables to fix.
    if (learned ? !is_str(bridge_text) : !bridge_text.is_none()) not_model_text("'data_bridge' does not fit the kind");
    if (!is_fix_list(adjustments) || (kind.is_none() && py::len(adjustments) > 0))
        not_model_text("'adjustments' must be a list of fixes");

    py::object decision_vars_func = py::none(), pyomo_func = py::none(), obj_func = py::none();
    py::object objective = py::none(), bridge = py::none();
    if (!kind.is_none()) {
        py::object functions = py::module_::import("tovarin.optimization.Functions");
        py::object maximize = py::bool_(equals(sense, py::int_(-1)));
        py::object dv_code = sources[py::str("decision_vars_func")];
        if (equals(kind, py::str(kBuilder))) {
            // A builder has no objective source, but the class takes one in first place, so the
            // variables' source fills both. The object is used just for its get_decision_vars.
            py::object runner = functions.attr("Python_Objective_Function")(dv_code, dv_code, maximize);
            decision_vars_func = runner.attr("get_decision_vars");
            pyomo_func = loaded_builder(
                functions.attr("Pyomo_Function")(sources[py::str("pyomo_func")], maximize));
        } else {
            objective = functions.attr("Python_Objective_Function")(sources[py::str("obj_func")], dv_code, maximize);
            // These bound methods hold on to their object, and they are called as the user's own
            // functions would be, so optimize does not notice that the model was loaded.
            decision_vars_func = objective.attr("get_decision_vars");
            obj_func = objective.attr("evaluate");
        }
        if (learned) {
            // The text carries neither key nor verbosity, so the bridge takes both from this
            // model, along with the new constants. Training parameters are empty because nothing
            // is trained here: the bridge restores itself from its own text. If that raises, the
            // model has not been touched yet.
            bridge = py::module_::import("tovarin.optimization.DataBridge")
                         .attr("DataBridgeModel")(objective, c, self.attr("verbose"), self.attr("key"), py::dict());
            bridge.attr("load_from_string")(bridge_text);
        }
    }

    // From here on there are just assignments. A check or a conversion that can fail belongs above
    // this point, or a bad text would leave the model half replaced.
    py::setattr(self, "model_name", name);
    py::setattr(self, "solver", solver);
    py::setattr(self, "c", c);
    // The attributes are deleted and not set to None, which gives the state construct leaves. A
    // None in `adjustments`, for one, would get past the default list that to_string asks for and
    // then fail as something that cannot be iterated.
    if (kind.is_none()) {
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
    // Keeps the texts so that to_string can write them again; the next compile sets this back to
    // None and capture starts afresh.
    py::setattr(self, "sources", sources);
    py::setattr(self, "adjustments", adjustments);
}

void save(py::handle self, py::handle path) {
    // The text is made in full before replace_file is entered, so a model that cannot be turned
    // into text does not touch an existing file.
    replace_file(path, to_string(self), py::str("utf-8"));
}

void load(py::handle self, py::handle path) {
    // The file is read as bytes and decoded afterwards as UTF-8, to match save. Bytes that are not
    // UTF-8 raise UnicodeDecodeError, which is a ValueError, before the model is changed.
    py::object content = with_regular_file(path, [](py::handle file) { return file.attr("read")(); });
    load_from_string(self, content.attr("decode")("utf-8"));
}

// ---- The language-model service ----------------------------------------------

py::object ask_service(const ModuleGlobals& g, py::handle self, const std::string& prompt) {
    // Both adjust_model and ask send their prompts through here, so they share the model id from
    // the settings and the two fixed numbers.
    return g["utils"].attr("send_prompt")(self.attr("key"), prompt, tovarin::settings::MODEL_ID, 0.2, 0.95);
}

std::string adjustment_prompt(py::handle self, py::handle request) {
    // The service has to know which names and indexes it may fix. For a builder the function's
    // source shows them; a learned model has no such source, so its one family of variables is
    // described in words. If the source cannot be had, sources_of raises before anything is sent.
    std::string model;
    if (has_kind(self, kBuilder)) {
        model = cat("Kind: a Pyomo model built by this function of the instance p and the constants c:\n```python\n",
                    sources_of(self)[py::str("pyomo_func")], "\n```\n");
    } else {
        model = cat("Kind: a binary Pyomo model learned from data, with ", kLearnedVariables, ".\n");
    }
    // The form asked for here is the one that fixes_of and is_fix accept. A change to one side
    // needs the same change on the other, or good answers will be refused.
    return cat("You adjust an optimisation model to a user's request by fixing variables of its Pyomo model.\n",
               model,
               "Answer with one fenced JSON block of this form and nothing else in it:\n```json\n"
               "{\"fix\": [{\"var\": \"<variable name>\", \"index\": <null, an int, or a list of ints>, "
               "\"value\": <number>}]}\n```\n"
               "List at least one fix.\n"
               "User request: ", request, "\n");
}

// The fixes of an answer, or ValueError.
py::list fixes_of(py::handle answer) {
    // Only the first fenced block is looked at; text around it and later blocks are ignored.
    std::optional<py::str> block = first_fenced_block(answer);
    if (!block) raise(PyExc_ValueError, kNotAdjustment);
    py::object parsed;
    try {
        parsed = py::module_::import("json").attr("loads")(*block);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, kNotAdjustment);
    }
    // The object must consist of the single member "fix". An answer that adds, say, a "comment"
    // member is refused whole, not trimmed.
    if (!is_dict(parsed) || py::len(parsed) != 1 || !parsed.contains("fix")) raise(PyExc_ValueError, kNotAdjustment);
    py::object fixes = parsed[py::str("fix")];
    // One malformed fix refuses the whole answer, so a request is taken up completely or not at
    // all.
    if (!is_fix_list(fixes) || py::len(fixes) == 0) raise(PyExc_ValueError, kNotAdjustment);
    return fixes;
}

void adjust_model(const ModuleGlobals& g, py::handle self, py::handle request) {
    g.check(is_str(request), cat("'request' must be a string, but got type ", type_text(request)));
    // A search model is refused along with an uncompiled one, since neither gives a Pyomo model in
    // which a variable could be fixed.
    g.check(has_kind(self, kBuilder) || has_kind(self, kLearned),
            "Only a compiled model that is solved through Pyomo can be adjusted.");
    // The question is asked and the answer checked before the model's list is touched, so an error
    // from either leaves the adjustments as they were. Whether the named variables exist is not
    // known yet, since there is no instance here; apply_adjustments finds out at the next
    // optimize.
    py::list fixes = fixes_of(ask_service(g, self, adjustment_prompt(self, request)));
    // pybind11 wraps an existing list without copying it, so the appends already reach the model's
    // own list. New fixes go behind the old ones and so win when both name the same variable.
    py::list adjustments(py::getattr(self, "adjustments", py::list()));
    for (py::handle fix : fixes) adjustments.append(fix);
    py::setattr(self, "adjustments", adjustments);
}

// The text of summary_path when it names a file, else "".
std::string summary_text(const ModuleGlobals& g, py::handle summary_path) {
    // No path, a path that does not exist and a directory all give the empty string, so a missing
    // summary does not stop a question.
    if (summary_path.is_none() || !py::bool_(g["os"].attr("path").attr("isfile")(summary_path))) return "";
    py::object content = with_regular_file(summary_path, [](py::handle file) { return file.attr("read")(); });
    // "replace" puts a substitute character in place of bytes that are not UTF-8. The text just
    // informs the prompt, so one bad byte need not fail the question, unlike in load.
    return text(content.attr("decode")("utf-8", "replace"));
}

py::object ask(const ModuleGlobals& g, py::handle self, py::handle data, py::handle user_metrics,
               py::handle chat_so_far, py::handle summary_path, py::handle explanations) {
    // Builds one prompt from the results, the metrics, the report and the chat, and returns the
    // service's answer as it comes. Nothing is stored on the model, so the caller has to pass the
    // whole conversation each time.
    py::object builtins = py::module_::import("builtins");
    std::string results = "No solutions are at hand.\n";
    // list() turns an array or a series into a plain list, so that the prompt shows the values
    // alone and not the container's own way of printing.
    if (!data.is_none())
        results = cat("Solutions found: ", py::int_(py::len(data.attr("list_of_x"))), "\nTheir objective values: ",
                      builtins.attr("list")(data.attr("objective_values")), "\n");
    std::string summary = summary_text(g, summary_path);
    // With an empty summary its heading is left out too, so the prompt has no section without
    // content.
    std::string prompt =
        cat("You answer a user's questions about the solutions of an optimisation model.\n", results,
            "The user's report metrics: ", builtins.attr("list")(user_metrics), "\n", "Explanations given so far:\n",
            explanations, "\n", summary.empty() ? std::string() : cat("Report summary:\n", summary, "\n"),
            "The conversation so far:\n", chat_so_far, "\n");
    return ask_service(g, self, prompt);
}

}  // namespace

TOVARIN_MODULE(Model, m) {
    m.doc() = "Stand-in for the platform's user-front model: compile a Pyomo builder or learn a model from data, "
              "optimize it through the solver front and get a Data result; its text carries the captured sources "
              "of the user's functions, which run at the next optimize after a load. A model of an objective "
              "function alone is searched by the tabu search. Adjustments and questions go to the language-model "
              "service that TOVARIN_LLM_URL names.";

    import_names(m, "tovarin.utils.utils", {"assert_error"});
    import_as(m, "tovarin.utils.utils", "utils");
    import_as(m, "os", "os");
    // The lambdas below copy this by value, because they live on in the Python class after this
    // function has returned.
    ModuleGlobals g(m);
    py::object cls = make_class(m, "Model");
    // The representation is given these three attributes; the account key is not among them, so
    // printing a model does not show it.
    add_model_repr(cls, {shown_attribute("model_name"), shown_attribute("kind"), shown_attribute("solver")});
    cls.attr("__doc__") =
        "Stand-in user-front model: a Pyomo builder or a model learned from solved instances.\n"
        "\n"
        "It solves an instance through the solver front (tovarin.optimization.Solver.solver).\n"
        "\n"
        "Build it, compile it once, then optimize it for instances; to_string/save and load_from_string/load\n"
        "carry it with the captured sources of the user's functions. It has no tabu search: a model compiled with\n"
        "obj_func alone cannot be optimized.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key.\n"
        "    model_name (str): the model's name.\n"
        "    solver (str or None, default None): \"gurobi\", \"highs\", \"scip\", \"couenne\", \"bonmin\",\n"
        "        \"ipopt\", ...; None takes HiGHS for a builder and Gurobi for a learned model.";
    add_method(cls, "__init__",
               [](py::object self, py::object key, py::object model_name, py::object solver) {
                   construct(self, key, model_name, solver);
               },
               py::arg("key"), py::arg("model_name"), py::arg("solver") = py::none(),
                   "Makes an empty, uncompiled model with verbose 1 and empty constants c.\n"
                   "\n"
                   "Args:\n"
                   "    key (str): the account key.\n"
                   "    model_name (str): the model's name.\n"
                   "    solver (str or None, default None): the solver name; None chooses by the model's kind.");
    // The arguments are keyword only, so a call cannot mix up the four tables or the two kinds of
    // function by position.
    add_method(cls, "compile",
               [g](py::object self, py::object decision_vars_func, py::object pyomo_func, py::object obj_func,
                   py::object sense, py::object time_limit, py::object P, py::object X, py::object P_val,
                   py::object X_val, py::object params) {
                   compile(g, self, decision_vars_func, pyomo_func, obj_func, sense, time_limit, P, X, P_val, X_val,
                           params);
               },
               py::kw_only(), py::arg("decision_vars_func"), py::arg("pyomo_func") = py::none(),
               py::arg("obj_func") = py::none(), py::arg("sense") = 1, py::arg("time_limit") = py::none(),
               py::arg("P") = py::none(), py::arg("X") = py::none(), py::arg("P_val") = py::none(),
               py::arg("X_val") = py::none(), py::arg("params") = py::none(),
               "Fixes what the model solves: a Pyomo builder, or a model learned from instances and solutions.\n"
               "\n"
               "Give pyomo_func for a builder; or obj_func with P and X to learn from data (trains at once);\n"
               "obj_func alone needs the tabu search, which this stand-in lacks. All arguments are keyword only.\n"
               "\n"
               "Args:\n"
               "    decision_vars_func (callable): decision_vars_func(p, c) ->\n"
               "        tovarin.optimization.Bounds.DecisionVars.\n"
               "    pyomo_func (callable or None, default None): pyomo_func(p, c) -> pyomo ConcreteModel whose\n"
               "        variables carry the declared names.\n"
               "    obj_func (callable or None, default None): obj_func(p, c, x) -> number.\n"
               "    sense (int, default 1): 1 minimise, -1 maximise.\n"
               "    time_limit (float or None, default None): default seconds per optimize.\n"
               "    P (pandas.DataFrame or None, default None): training instances, one per row.\n"
               "    X (pandas.DataFrame or None, default None): their chosen solutions, aligned row by row with\n"
               "        P.\n"
               "    P_val (pandas.DataFrame or None, default None): validation instances.\n"
               "    X_val (pandas.DataFrame or None, default None): validation solutions.\n"
               "    params (dict or None, default None): training parameters of the learned model.\n"
               "\n"
               "Returns:\n"
               "    None.\n"
               "\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, when P and X come apart, when not\n"
               "        exactly one of pyomo_func and obj_func is given, or when sense is not 1 or -1.\n"
               "    Errors of the training pass through unchanged.");
    add_method(
        cls, "set_verbose",
        [g](py::object self, py::object v) {
            if (!is_integer(v)) {
                g.fail(cat("'verbose' must be an int, but got type ", type_text(v)));
                return;
            }
            // The level is read when a bridge is made, in compile or in a load. This assignment
            // changes the model's attribute and does not reach a bridge that already exists.
            py::setattr(self, "verbose", v);
        },
        py::arg("v"),
        "Sets the output level.\n"
        "\n"
        "Args:\n"
        "    v (int): 0 quiet, 1 normal, 2 detailed.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    Exception: 'InternalErrorForwarding', after showing \"'verbose' must be an int, but got type ...\".");
    add_method(cls, "optimize",
               [g](py::object self, py::object p, py::object num_solutions, py::object time_limit,
                   py::object solver_params, py::object live_progress) {
                   return optimize(g, self, p, num_solutions, time_limit, solver_params, live_progress);
               },
               py::arg("p"), py::arg("num_solutions") = 1, py::arg("time_limit") = py::none(),
               py::arg("solver_params") = py::none(), py::arg("live_progress") = false,
               "Solves the model for one instance and returns the solutions found.\n"
               "\n"
               "Builds the Pyomo model for p, applies the adjustments, solves it through\n"
               "tovarin.optimization.Solver.solver.solve_pyomo_model and reads the solutions back. Solver values\n"
               "within 1e-5 of a whole number are snapped to it.\n"
               "\n"
               "Args:\n"
               "    p (dict or pandas.Series): the instance.\n"
               "    num_solutions (int, default 1): solutions wanted (PoolSolutions unless solver_params sets\n"
               "        it).\n"
               "    time_limit (float or None, default None): seconds; else solver_params[\"time_limit\"], else the\n"
               "        compile-time time_limit, else 60.\n"
               "    solver_params (dict or None, default None): solver options, copied; see solve_pyomo_model.\n"
               "    live_progress (bool, default False): with Gurobi, publish progress files for the graphical\n"
               "        front end (tovarin.optimization.GurobiHooks.LiveCallback).\n"
               "\n"
               "Returns:\n"
               "    tovarin.optimization.Data.Data: the instance, constants, solutions, their objective values\n"
               "        and the solving time.\n"
               "\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing \"The model is not compiled: call compile\n"
               "        first.\" or that a declared variable is missing from the Pyomo model.\n"
               "    NotImplementedError: a model compiled with obj_func alone.\n"
               "    Errors of the builder and of the solver pass through unchanged.");
    add_method(cls, "get_key", [](py::object self) { return self.attr("key"); },
               "The account key.\n"
               "\n"
               "Returns:\n"
               "    str: the key given at construction.");
    add_method(cls, "get_model_name", [](py::object self) { return self.attr("model_name"); },
               "The model's name.\n"
               "\n"
               "Returns:\n"
               "    str: the name given at construction.");
    add_method(cls, "to_string", [](py::object self) { return to_string(self); },
               "The model as JSON text, with the captured sources of the user's functions; never the key.\n"
               "\n"
               "Returns:\n"
               "    str: the model text; load_from_string restores it.");
    add_method(cls, "load_from_string", [](py::object self, py::object text) { load_from_string(self, text); },
               py::arg("text"),
               "Restores the model in place from a text of to_string(); key and verbose stay.\n"
               "\n"
               "Nothing runs while it loads, but the sources in the text run at the next optimize: load only\n"
               "texts you would trust as code.\n"
               "\n"
               "Args:\n"
               "    text (str): a model text.\n"
               "\n"
               "Returns:\n"
               "    None.\n"
               "\n"
               "Raises:\n"
               "    TypeError: text is not a str.\n"
               "    ValueError: \"Not a model text: <why>\"; the model is then unchanged.");
    add_method(cls, "save", [](py::object self, py::object path) { save(self, path); }, py::arg("path"),
        "Writes the model text (to_string) to a file, replacing it whole.\n"
        "\n"
        "Args:\n"
        "    path (str or path-like): the file.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    OSError: the file cannot be written.");
    add_method(cls, "load", [](py::object self, py::object path) { load(self, path); }, py::arg("path"),
        "Reads a file that save wrote into this model, in place (see load_from_string).\n"
        "\n"
        "Args:\n"
        "    path (str or path-like): a regular file.\n"
        "\n"
        "Returns:\n"
        "    None.\n"
        "\n"
        "Raises:\n"
        "    OSError: the file cannot be read.\n"
        "    ValueError: the file holds no model text.");
    add_method(cls, "adjust_model",
               [g](py::object self, py::object request) { adjust_model(g, self, request); }, py::arg("request"),
                   "Adjusts the model to a request in natural language.\n"
                   "\n"
                   "The language-model service answers with variables to fix, which every later optimize applies.\n"
                   "\n"
                   "Args:\n"
                   "    request (str): the user's request.\n"
                   "\n"
                   "Returns:\n"
                   "    None.\n"
                   "\n"
                   "Raises:\n"
                   "    Exception: 'InternalErrorForwarding', after showing why, for a request that is not a str\n"
                   "        or a model that is not solved through Pyomo.\n"
                   "    ValueError: \"The language model's answer is not a valid adjustment.\"; nothing changes.\n"
                   "    tovarin.utils.utils.LanguageModelServiceError: no service configured or no answer.");
    // This is the name Python gives to a method written as `__ask` inside a class called Model, so
    // `self.__ask` in such a class body finds it. The prefix has to match the name of the class.
    add_method(cls, "_Model__ask",
               [g](py::object self, py::object data, py::object user_metrics, py::object chat_so_far,
                   py::object summary_path, py::object explanations) {
                   return ask(g, self, data, user_metrics, chat_so_far, summary_path, explanations);
               },
               py::arg("data"), py::arg("user_metrics"), py::arg("chat_so_far"), py::arg("summary_path"),
               py::arg("explanations"));
}
