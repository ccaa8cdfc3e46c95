// search: the compiled route (the generated kernel, one call per start) with
// the pure search as its answer to every failure.
#include "bind/python/checks.hpp"
#include "bind/python/classes.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/recursion.hpp"
#include "bind/python/text.hpp"
#include "core/tabu_kernel_template.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

#include <optional>

namespace tovarin::tabu_search {
using namespace tovarin::bind;

namespace {

bool is_list_or_none(py::handle h) { return h.is_none() || is_list(h); }
// None means no start solutions, though the message names only the list.
constexpr ArgumentKind kSolutionsKind{"a list", is_list_or_none};
// Accepts both kinds of number, and statement later writes an int as an int literal and a float as
// a float literal.
constexpr ArgumentKind kResetKind{"an int or a float", is_number};

// "(a, b)", "(a,)" or "()".
std::string tuple_text(py::handle names) {
    // Copies the names into a real list, so that any iterable can be counted and indexed. The
    // names go in unquoted: x and y give "(x, y)", which the statement reads as variables.
    py::list items = builtin("list")(names);
    std::string out = "(";
    for (std::size_t k = 0; k < items.size(); ++k) out += cat(k ? ", " : "", items[k]);
    // Without the comma a single name would give "(x)", which Python reads as x itself and not as
    // a tuple.
    if (items.size() == 1) out += ",";
    return out + ")";
}

// Calls int's own __repr__ and not the value's, so a subclass cannot put its own text into the
// statement: True comes out as "1". A value that is no int raises TypeError.
std::string int_text(py::handle v) { return text(py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type).attr("__repr__")(v)); }
// Same approach for floats. A numpy float64 is a float subclass whose own repr can read
// "np.float64(1.5)", while float's __repr__ writes "1.5", which needs no name in the namespace and
// reads back as the same value.
std::string float_text(py::handle v) {
    return text(py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type).attr("__repr__")(v));
}

// "[0.0, 1.5]": every bound as a float literal, so that numba unboxes one
// homogeneous list and the statement names nothing but numbers.
std::string float_list(py::handle values) {
    std::string out = "[";
    bool first = true;
    for (py::handle v : values) {
        // The conversion must come first, because float's __repr__ refuses an int: a bound of 0
        // becomes 0.0 and then "0.0".
        out += cat(first ? "" : ", ", float_text(builtin("float")(v)));
        first = false;
    }
    return out + "]";
}

// Writes the type codes as int literals. The int() call also takes a float code such as 2.0 and
// gives "2"; an empty input gives "[]".
std::string int_list(py::handle values) {
    std::string out = "[";
    bool first = true;
    for (py::handle v : values) {
        out += cat(first ? "" : ", ", int_text(builtin("int")(v)));
        first = false;
    }
    return out + "]";
}

// The members all have the same type and are filled by position in define_driver_methods, so a
// changed order here still compiles but mixes up the values. Keep both orders in step.
struct Arguments {
    py::object p, c, time_limit, num_solutions, min_evaluations, cont_divisor, tabu_size, model_solutions,
        search_level, use_jit, reset_after, min_distance;
};

// Runs before a route is chosen, so these rules hold for the fallback too. reset_after is checked
// in statement instead, which just the compiled route reaches.
void check_arguments(const ModuleGlobals& g, const Arguments& a) {
    // The type test stands first, so that positive is asked about numbers alone; the checks below
    // follow the same pattern.
    g.check(is_number(a.time_limit) && positive(a.time_limit),
            cat("'time_limit' must be a number be > 0, but got ", a.time_limit));
    g.check(is_int(a.num_solutions) && positive(a.num_solutions),
            cat("'num_solutions' must be an int > 0, but got ", a.num_solutions));
    g.check(is_int(a.min_evaluations) && positive(a.min_evaluations),
            cat("'min_evaluations' must be an int > 0, but got ", a.min_evaluations));
    g.check(is_int(a.cont_divisor) && compare(a.cont_divisor, py::int_(10), Py_GT),
            cat("'cont_divisor' must be an int > 10, but got ", a.cont_divisor));
    require(g, a.tabu_size, "tabu_size", kind::int_);
    require(g, a.model_solutions, "model_solutions", kSolutionsKind);
    require(g, a.search_level, "search_level", kind::int_);
    require(g, a.use_jit, "use_jit", kind::bool_);
    g.check(is_int(a.min_distance) && positive(a.min_distance),
            cat("'min_distance' must be an int > 0, but got ", a.min_distance));
}

// The tenure and the start solutions are separate parameters because the compiled route may have
// replaced the caller's values by the time it gives up. reset_after and min_distance have no
// counterpart in this call and are dropped.
py::object fallback(py::handle self, const Arguments& a, py::handle tabu_size, py::handle model_solutions) {
    return self.attr("search_fallback")(a.p, a.c, a.time_limit, a.num_solutions, a.min_evaluations, a.cont_divisor,
                                        tabu_size, model_solutions, a.search_level);
}

// Sorts by item 2 of each result tuple, the objective value, so the dicts beside it are never
// compared. Values 3 and 7 come back as 7, 3 when maximizing and as 3, 7 otherwise; equal values
// keep the order of their starts.
py::list by_value(py::handle self, const py::list& solutions) {
    py::object key = py::module_::import("operator").attr("itemgetter")(2);
    return builtin("sorted")(solutions, py::arg("key") = key, py::arg("reverse") = self.attr("maximize"));
}

// The names the statement binds beside the user's own, which it reads by
// their names: with the kernel's prefix, none can be one of the user's.
const std::string kEntry = cat(core::kTabuKernelPrefix, "entry");
// This name, the value and the counter are assigned by the statement. one_start reads the first
// two back from the namespace and leaves the counter unread.
const std::string kBestVars = cat(core::kTabuKernelPrefix, "best_vars");
const std::string kBestValue = cat(core::kTabuKernelPrefix, "best_value");
const std::string kCounter = cat(core::kTabuKernelPrefix, "counter");
// An input of the statement, not a result: one_start must bind it before each run.
const std::string kPreviousSolutions = cat(core::kTabuKernelPrefix, "previous_solutions");

// The import-and-call statement run once per start: every piece is a
// checked name, True/False or a number's own literal.
std::string statement(const ModuleGlobals& g, py::handle self, py::handle module, const Arguments& a,
                      py::handle tabu_size, double per_start) {
    py::object maximize = self.attr("maximize");
    // The text below tests for identity with True, so any other truthy value would be written as
    // "False"; the check rules that out.
    require(g, maximize, "maximize", kind::bool_);
    require(g, a.reset_after, "reset_after", kResetKind);
    std::string reset = is_int(a.reset_after) ? int_text(a.reset_after) : float_text(a.reset_after);
    // Constants come first and problem variables after them, the same order in which
    // problem_variables_text numbers its positions. With constant k and problem variables a and b
    // the tuple is (k, a, b), read at 0, 1 and 2; another order would bind wrong values. list()
    // makes a copy, so the appends leave constant_names alone.
    py::list constants_and_problem = builtin("list")(self.attr("constant_names"));
    for (py::handle name : self.attr("problem_var_names")) constants_and_problem.append(name);
    // The text holds names for the arrays and data but literals for the settings, so one text
    // serves every start and just the namespace changes between runs.
    return cat("from tovarin.optimization.Solver.MAC.scip.docs.", module, " import optimize_func_tabusearch as ",
               kEntry, "\n\n", kBestVars, ", ", kBestValue, ", ", kCounter, " = ", kEntry, "(",
               tuple_text(self.attr("decision_var_names")), ", ", tuple_text(constants_and_problem), ", ",
               "maximize=", maximize.ptr() == Py_True ? "True" : "False", ", ",
               "min_evaluations=", int_text(a.min_evaluations), ", cont_divisor=", int_text(a.cont_divisor),
               ", tabu_size=", int_text(tabu_size), ", ",
               "minimum_bounds=", float_list(self.attr("minimum_bounds")), ", maximum_bounds=",
               float_list(self.attr("maximum_bounds")), ", types=", int_list(self.attr("types")), ", ",
               "time_limit=", float_text(py::float_(per_start)), ", reset_after=", reset,
               ", previous_solutions=", kPreviousSolutions, ", min_distance=", int_text(a.min_distance), ")\n");
}

// Covers frozenset as well as set.
bool is_list_or_set(py::handle h) { return is_list(h) || PyAnySet_Check(h.ptr()); }

constexpr const char* kPassing = " while passing a value to the compiled search";

// Whether a list or set stands among the items of a list or tuple, or of
// the tuples among them.
bool holds_lists(py::handle value) {
    RecursionGuard level(kPassing);
    // The value itself does not count, just what is inside it: [1, 2] and ((1, 2), 3) give false,
    // [[1], [2]] and ([1], 2) give true. Dicts and other containers are not entered.
    for (py::handle item : value)
        if (is_list_or_set(item) || (is_tuple(item) && holds_lists(item))) return true;
    return false;
}

// Every list of the value as a typed List, the tuples rebuilt around them.
// numba cannot put a set into a typed List.
py::object typed(py::handle value) {
    // Reached for a set at any depth below a list, as in [1, {2}]. A set that stands directly in a
    // tuple outside lists does not come here, because passable hands it on unchanged.
    if (PyAnySet_Check(value.ptr()))
        throw py::type_error("a set inside a list cannot be passed to the compiled search");
    if (!is_list(value) && !is_tuple(value)) return py::reinterpret_borrow<py::object>(value);
    RecursionGuard level(kPassing);
    py::list items;
    // Works from the inside out, so the inner lists are typed before the outer one is built: [[1,
    // 2], [3]] becomes a List of two Lists.
    for (py::handle item : value) items.append(typed(item));
    if (is_tuple(value)) return py::tuple(items);
    return py::module_::import("numba.typed").attr("List")(items);
}

// A value as the search can pass it on to the objective. numba cannot hand
// a Python list of lists (or of sets) to a compiled call, nor hold a Python
// list in a typed List; as a typed List of typed Lists it passes, and the
// objective reads it as it reads the lists. A tuple is rebuilt around such a
// list; other lists and tuples, and every other value, pass as they are.
py::object passable(py::handle value) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    // [1, 2] passes as it is, while [[1], [2]] is converted as a whole, down to its innermost
    // lists.
    if (is_list(value)) return holds_lists(value) ? typed(value) : same;
    if (!is_tuple(value)) return same;
    RecursionGuard level(kPassing);
    py::list items;
    bool changed = false;
    for (py::handle item : value) {
        py::object passed = passable(item);
        // Identity tells whether an item was replaced. ([[1]], 5) is rebuilt around the typed
        // List, while ([1], 5) goes back as the very object that came in.
        changed = changed || !passed.is(item);
        items.append(passed);
    }
    return changed ? py::object(py::tuple(items)) : same;
}

// What the fallback gets after a failure: the tenure once resolved, [] for
// None once the starts were read. hidden holds the names that kept the
// compiled route from starting at all (hidden_names).
struct Progress {
    // compiled_route changes these members through a reference, so search still sees how far it
    // got after an exception has unwound the route.
    py::object tabu_size, model_solutions;
    // Grows by one tuple per finished start. It feeds the previous solutions of the next start and
    // is the answer after Ctrl-C.
    py::list final_solutions;
    py::list hidden;
};

py::object one_start(const ModuleGlobals& g, py::handle self, const Arguments& a, py::handle start_x,
                     const std::string& call, Progress& progress) {
    // A new namespace for each start, so no result of an earlier run can be taken for this one's.
    py::dict local;
    std::vector<std::pair<py::object, Py_ssize_t>> dimensions;
    py::object np = g["np"];
    for (py::handle name : self.attr("decision_var_names")) {
        py::object value = start_x[name];
        // Tested before the copy, since np.array would turn a scalar into a 0-D array and hide it.
        if (!isinstance_of(value, np.attr("ndarray")))
            g["error"](cat("All decision variables must be numpy arrays, not scalars. Variable '", name,
                           "' is a scalar."));
        // The kernel works in place: it gets its own C-ordered copy.
        py::object copy = np.attr("array")(value, py::arg("dtype") = np.attr("float64"), py::arg("order") = "C",
                                           py::arg("copy") = true);
        // start_x keeps its own arrays, which matters because it also goes into the previous
        // solutions below, where a float64 C-ordered array is taken without a copy.
        local[name] = copy;
        dimensions.emplace_back(py::reinterpret_borrow<py::object>(name), py::len(copy.attr("shape")));
    }
    // The values come from this call's c and p, while the names come from the stored layout. A key
    // that the layout knows but the dict lacks raises here.
    for (py::handle name : self.attr("constant_names")) local[name] = passable(a.c[name]);
    for (py::handle name : self.attr("problem_var_names")) local[name] = passable(a.p[name]);
    // start_x comes first and the finished results follow, so the third start gets a tuple of
    // three solutions.
    local[py::str(kPreviousSolutions)] =
        self.attr("_create_previous_solutions_tuple")(start_x, progress.final_solutions);
    bool same = true;
    // With no decision variables the body never runs, so front() is not called on an empty vector.
    for (const auto& d : dimensions) same = same && d.second == dimensions.front().second;
    if (!same) {
        std::string found;
        for (const auto& d : dimensions) found += cat(found.empty() ? "" : ", ", d.first, ": ", py::int_(d.second), "-D");
        g["error"](cat("All decision variables must have the **same** number of dimensions (shapes may differ). "
                       "Found: ",
                       found));
    }
    // The dict serves as the statement's globals: it supplies the names the call reads, and the
    // import and the assigned results land in it.
    builtin("exec")(call, local);
    py::dict x;
    py::object arrays = local[py::str(kBestVars)];
    Py_ssize_t k = 0;
    // Results are matched by position, in the order in which the statement passed the variables.
    for (py::handle name : self.attr("decision_var_names")) x[name] = arrays[py::int_(k++)];
    py::object value = local[py::str(kBestValue)];
    // Other code relies on this layout: by_value sorts on item 2, and
    // _create_previous_solutions_tuple unpacks four items and takes item 0. The deep copy gives
    // the second dict arrays of its own.
    return py::make_tuple(x, g["deepcopy"](x), value, value);
}

py::object compiled_route(const ModuleGlobals& g, py::object self, const Arguments& a, Progress& progress) {
    // Generates code just while a name list is empty. Later calls reuse the stored layout and
    // source and read the values of p and c anew.
    if (py::len(self.attr("decision_var_names")) == 0 || py::len(self.attr("problem_var_names")) == 0)
        self.attr("compile_from_objective")(a.p, a.c);
    // A loaded text is not trusted: its names are checked before any is
    // pasted into code.
    check_pasted_names(g, self);
    // Must be stored before the return below: search recognizes this case by the filled list, not
    // by the None.
    progress.hidden = hidden_names(self);
    if (!progress.hidden.empty()) return py::none();
    // Has to come before the first run, because the statement imports the module by its dotted
    // name. It also loads the module when its folder lies outside the package.
    py::object module = self.attr("_write_code_to_file")();
    // 60 seconds and 4 starts give 15.0 for each start.
    const double per_start = PyFloat_AsDouble(a.time_limit.ptr()) / PyFloat_AsDouble(a.num_solutions.ptr());
    // PyFloat_AsDouble reports failure through the error indicator, so one test after the division
    // covers both conversions.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object decision_vars = self.attr("python_objective_function").attr("get_decision_vars")(a.p, a.c);
    // Any negative tenure is resolved here, while 0 stays 0. The result is kept in progress, so a
    // later fallback works with the same tenure.
    if (compare(progress.tabu_size, py::int_(0), Py_LT))
        progress.tabu_size = self.attr("_get_tabu_size")(decision_vars);
    const std::string call = statement(g, self, module, a, progress.tabu_size, per_start);
    if (progress.model_solutions.is_none()) progress.model_solutions = py::list();
    py::list given(progress.model_solutions);
    // With an exception type given, a count too large for Py_ssize_t raises instead of being
    // clipped. Since -1 could also be a plain result, the error indicator decides.
    const Py_ssize_t starts = PyNumber_AsSsize_t(a.num_solutions.ptr(), PyExc_OverflowError);
    if (starts == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < starts; ++i) {
        // Given solutions are used first, then random ones: with two given and five starts, starts
        // 0 and 1 take the given dicts and 2 to 4 are random. Given entries beyond the number of
        // starts are not used.
        py::object start_x = i < static_cast<Py_ssize_t>(given.size()) ? py::object(given[i][py::int_(0)])
                                                                        : decision_vars.attr("get_random_x")();
        // Appended once the start has returned, so an interrupted start leaves no partial result.
        progress.final_solutions.append(one_start(g, self, a, start_x, call, progress));
    }
    return by_value(self, progress.final_solutions);
}

py::object search(const ModuleGlobals& g, py::object self, const Arguments& a) {
    check_arguments(g, a);
    // Negative levels also go to the fallback. Nothing has been resolved yet, so it gets the
    // caller's own values.
    if (compare(a.search_level, py::int_(1), Py_LE) || a.use_jit.ptr() != Py_True)
        return fallback(self, a, a.tabu_size, a.model_solutions);
    Progress progress{a.tabu_size, a.model_solutions, py::list(), py::list()};
    py::object found = run_answered(
        [&] { return compiled_route(g, self, a, progress); },
        [&](py::error_already_set& caught) -> py::object {
            // KeyboardInterrupt does not derive from Exception, so it is tested first. If no start
            // has finished, the answer is an empty list.
            if (caught.matches(PyExc_KeyboardInterrupt)) return by_value(self, progress.final_solutions);
            // Other exceptions outside Exception, such as SystemExit, must keep going up and not
            // turn into a fallback.
            if (!caught.matches(PyExc_Exception)) throw caught;
            // The attribute is spelled in its mangled form because Python rewrites __key just
            // inside a class body, not in a lookup from here.
            g["error_log"](self.attr("_TabuSearch__key"),
                           traceback_text(caught) + "\n\n\n\n" + text(self.attr("code")));
            g["warning"](1, "Objective function is not jit compatible. Fallback to pure Python.");
            return fallback(self, a, progress.tabu_size, progress.model_solutions);
        });
    // An empty list means that found is final, whether it came from the kernel or from the
    // handler's fallback. A filled one means the route stopped before it wrote or ran anything.
    if (progress.hidden.empty()) return found;
    // Nothing failed: the objective is fine, its names clash with the keys.
    g["warning"](1, cat("Names in p, c and x hide names the objective uses: ", progress.hidden,
                        ". The compiled search passes each of them to the objective under its own name; rename "
                        "them to use it. Fallback to pure Python."));
    return fallback(self, a, progress.tabu_size, progress.model_solutions);
}

}  // namespace

void define_driver_methods(py::handle cls, const ModuleGlobals& g) {
    // The lambda holds its own copy of g, since the method is called long after this function has
    // returned.
    add_method(cls, "search",
               [g](py::object self, py::object p, py::object c, py::object time_limit, py::object num_solutions,
                   py::object min_evaluations, py::object cont_divisor, py::object tabu_size,
                   py::object model_solutions, py::object search_level, py::object use_jit, py::object reset_after,
                   py::object min_distance) {
                   return search(g, self,
                                 Arguments{p, c, time_limit, num_solutions, min_evaluations, cont_divisor, tabu_size,
                                           model_solutions, search_level, use_jit, reset_after, min_distance});
               },
               py::arg("p"), py::arg("c"), py::arg("time_limit"), py::arg("num_solutions") = 1,
               py::arg("min_evaluations") = 10, py::arg("cont_divisor") = 10000, py::arg("tabu_size") = -1,
               py::arg("model_solutions") = py::none(), py::arg("search_level") = 2, py::arg("use_jit") = true,
               py::arg("reset_after") = 1000, py::arg("min_distance") = 3,
               "Searches good solutions of the objective with the generated numba code.\n\n"
               "The objective is compiled with the search on first use, not counted in time_limit; each start runs\n"
               "time_limit / num_solutions seconds. When the compiled route fails, it files a failure record, warns\n"
               "\"Objective function is not jit compatible. Fallback to pure Python.\" and returns search_fallback's\n"
               "result; Ctrl-C returns the solutions found so far. A name of p, c or x that the objective also\n"
               "reads as a name of its own (np for numpy, a builtin such as range) would reach the objective as the\n"
               "key's value: the search warns with those names and returns search_fallback's result.\n\n"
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
               "    search_level (int, default 2): 0 or 1 take search_fallback.\n"
               "    use_jit (bool, default True): False takes search_fallback.\n"
               "    reset_after (int, default 1000): the iterations between restarts.\n"
               "    min_distance (int, default 3): the least distance between results.\n\n"
               "Returns:\n"
               "    list[tuple[dict, dict, Any, Any]]: (x, x_complete, value, value) tuples, best first.\n\n"
               "Raises:\n"
               "    Exception: 'InternalErrorForwarding', after showing why, for a bad argument.");
}

}  // namespace tovarin::tabu_search
