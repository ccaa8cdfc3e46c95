// tovarin.optimization.Solver.dev.TabuSearchLab: a development driver for the
// compiled tabu-search kernel. It fills the kernel's template with
// hand-written texts, runs the filled text in memory (numba compiles it at
// run time) and, on every import, runs six random clique-like cases. It
// imports nothing else of the package and writes no file.
#include "bind/python/globals.hpp"
#include "bind/python/guard.hpp"
#include "bind/python/module.hpp"
#include "bind/python/process.hpp"
#include "bind/python/unpack.hpp"
#include "core/tabu_kernel_template.hpp"

#include <string>

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

// Pasted into the template as it stands, since run re-indents only the objective; the four spaces
// are therefore part of the text. The indices follow the tuples in optimize_call: (cliques,) fills
// _kernel_working and (n, graph) fills _kernel_problem_vars. Reordering either tuple means
// reordering these lines.
constexpr const char* kOneVariableBindings =
    "\n    cliques = _kernel_working[0]\n    n = _kernel_problem_vars[0]\n    graph = _kernel_problem_vars[1]\n    ";
// Index 1 of _kernel_working is cliques2 because the two-variable case passes
// "(cliques,cliques2)".
constexpr const char* kTwoVariableBindings =
    "\n    cliques = _kernel_working[0]\n    cliques2 = _kernel_working[1]\n    n = _kernel_problem_vars[0]\n"
    "    graph = _kernel_problem_vars[1]\n    ";

// The arguments are names bound by the bindings text, in the parameter order of the objective's
// own def line.
constexpr const char* kOneVariableCall = "_kernel_objective(cliques, n, graph)";
constexpr const char* kTwoVariableCall = "_kernel_objective(cliques, cliques2, n, graph)";

// The leading newline starts a fresh line after the template's last one. decision_vars must be the
// text of a tuple, so a single variable needs its comma, "(cliques,)". The other names in the call
// are keys that make_local puts in the namespace, and the three names assigned here are the ones
// run reads back.
std::string optimize_call(const char* decision_vars) {
    return std::string("\noverall_best_decision_vars, overall_best_obj_value, counter = optimize_func_tabusearch(") +
           decision_vars +
           ", (n, graph), maximize=True, min_evaluations=6, cont_divisor=10_000, tabu_size=8, "
           "minimum_bounds=minimum_bounds, maximum_bounds=maximum_bounds, types=types, time_limit=2.5, "
           "reset_after=1000, previous_solutions=previous_solutions, min_distance=3)";
}

// A largest clique: any unjoined pair of chosen vertices costs -100000, once.
constexpr const char* kFirstObjective =
    "\n    def _objective_function(cliques, n, graph):\n"
    "        for i in range(n):\n"
    "            for j in range(i+1,n):\n"
    "                if graph[i][j] == 0 and cliques[i] == 1 and cliques[j] == 1:\n"
    "                    return -100000\n"
    "        objective = np.sum(cliques)\n"
    "        return objective\n"
    "    ";

// Two values per vertex; every unjoined pair with column 0 at i and column 1
// at j chosen costs -100000.
constexpr const char* kSecondObjective =
    "\n    def _objective_function(cliques, n, graph):\n"
    "        objective = 0\n"
    "        for i in range(n):\n"
    "            for j in range(i+1,n):\n"
    "                if graph[i][j] == 0 and cliques[i][0] == 1 and cliques[j][1] == 1:\n"
    "                    objective += -100000\n"
    "        objective += np.sum(cliques)\n"
    "        return objective\n"
    "    ";

// The second, with a second decision variable whose chosen vertices also
// penalise their unjoined pairs.
constexpr const char* kThirdObjective =
    "\n    def _objective_function(cliques, cliques2, n, graph):\n"
    "        objective = 0\n"
    "        for i in range(n):\n"
    "            for j in range(i+1,n):\n"
    "                if graph[i][j] == 0 and ((cliques[i][0] == 1 and cliques[j][1] == 1) or cliques2[0][i] == 1):\n"
    "                    objective += -100000\n"
    "        objective += np.sum(cliques) + np.sum(cliques2)\n"
    "        return objective\n"
    "    ";

// The dict local serves as input and output: the filled text finds its arrays there and leaves its
// functions and results there. A caller that wants a clean start passes a new dict each time, as
// make_local provides.
py::object run(const ModuleGlobals& g, py::object objective_code, py::object problem_variables_code,
               py::object function_call_code, py::object optimize_call, py::object local) {
    return run_answered(
        [&]() -> py::object {
            py::object textwrap = g["textwrap"];
            // Dedent first, then indent, so the def line lands at four spaces whatever margin the
            // caller used. The texts above have def at 4 and its body at 8; they go to 0 and 4,
            // then back to 4 and 8.
            py::object objective = textwrap.attr("indent")(textwrap.attr("dedent")(objective_code), "    ");
            py::object code = g["template"];
            // Each replace changes every occurrence and also scans the text pasted before it. An
            // objective must therefore not contain the words PROBLEM_VARIABLES or FUNCTION_CALL,
            // or they would be filled in too.
            code = code.attr("replace")("OBJECTIVE_FUNCTION", objective);
            code = code.attr("replace")("PROBLEM_VARIABLES", problem_variables_code);
            code = code.attr("replace")("FUNCTION_CALL", function_call_code);
            // numba cannot cache a function compiled from a string (its
            // decorator raises for want of a source file), so the text
            // run here compiles afresh and writes nothing.
            code = code.attr("replace")("njit(cache=True)", "njit(cache=False)");
            // Appended after the replacements, so the placeholders are not looked for in the call,
            // and it runs at the top level of the text.
            code = code + optimize_call;
            // The clock covers parsing, numba's compilation and the search together, so the
            // printed time can be well above the search's own time_limit.
            py::object time1 = g["time"].attr("perf_counter")();
            // With a single dict, exec uses it for globals and locals alike, so functions defined
            // in the text can see each other and the top-level results become keys of local.
            builtin("exec")(code, local);
            py::object time2 = g["time"].attr("perf_counter")();
            g.lookup("print")(time2 - time1);
            py::tuple result(3);
            int k = 0;
            // This order is the order of the returned tuple: run_and_print prints the three in
            // turn, and the first case takes item 0 as the best solution.
            for (const char* name : {"overall_best_decision_vars", "overall_best_obj_value", "counter"}) {
                // PyObject_GetItem returns a new reference, hence the steal below. A null result
                // means a Python error is set, such as KeyError when the text never assigned the
                // name; throwing it sends it to the handler below.
                PyObject* value = PyObject_GetItem(local.ptr(), py::str(name).ptr());
                if (value == nullptr) throw py::error_already_set();
                result[k++] = py::reinterpret_steal<py::object>(value);
            }
            return std::move(result);
        },
        [&](py::error_already_set& caught) -> py::object {
            // An interrupt must not count as a failed case, or the import would carry on with what
            // follows.
            if (caught.matches(PyExc_KeyboardInterrupt)) end_process();
            g["traceback"].attr("print_exception")(caught.type(), caught.value(), trace_of(caught));
            return py::none();
        });
}

// n x n, symmetric, zero diagonal; each pair an edge with probability one
// half, drawn from numpy's global generator.
py::object create_random_graph(const ModuleGlobals& g, py::handle n) {
    // The zeros are floats, so edges are stored as 0.0 and 1.0; the objectives' test graph[i][j]
    // == 0 works on them unchanged.
    py::object np = g["np"];
    py::object matrix = np.attr("zeros")(py::make_tuple(n, n));
    const long size = n.cast<long>();
    // Only pairs with i < j are drawn, so the diagonal keeps its zeros. For n = 15 that is 15 * 14
    // / 2 = 105 draws.
    for (long i = 0; i < size; ++i)
        for (long j = i + 1; j < size; ++j) {
            py::list choices;
            choices.append(0);
            choices.append(1);
            py::object v = np.attr("random").attr("choice")(choices);
            // The first index yields a view of the row, so the assignment reaches the matrix
            // itself. Writing the same v to the mirrored cell keeps the graph symmetric.
            matrix[py::int_(i)][py::int_(j)] = v;
            matrix[py::int_(j)][py::int_(i)] = v;
        }
    return matrix;
}

py::list int_list(std::initializer_list<int> values) {
    py::list out;
    for (int v : values) out.append(v);
    return out;
}

// What a case hands to run: the random graph, the start arrays (which the
// search never changes: local holds copies), the bounds and types, and the
// previous solutions.
struct Problem {
    // cliques2 stays a null object in the one-variable cases, and make_local tests for that.
    py::object n, graph, cliques, cliques2;
    py::list minimum_bounds, maximum_bounds, types;
};

// The copies also keep the working arrays apart from previous_solutions, which goes in uncopied
// and holds the very start arrays of problem. Without them a search that writes to cliques would
// alter the solution it is compared with, and a second search would not start from ones.
py::dict make_local(const ModuleGlobals& g, const Problem& problem, py::handle previous_solutions) {
    py::object deepcopy = g["copy"].attr("deepcopy");
    py::dict local;
    local["n"] = deepcopy(problem.n);
    local["graph"] = deepcopy(problem.graph);
    local["cliques"] = deepcopy(problem.cliques);
    // Tests the pointer, not Python truth, which numpy refuses for an array of several elements.
    if (problem.cliques2) local["cliques2"] = deepcopy(problem.cliques2);
    // The three lists go in by reference, so both searches of the first case share them.
    local["minimum_bounds"] = problem.minimum_bounds;
    local["maximum_bounds"] = problem.maximum_bounds;
    local["types"] = problem.types;
    local["previous_solutions"] = previous_solutions;
    return local;
}

// Calls run through the module's Python name rather than the C++ function, so the texts arrive
// there as Python strings and run must already be defined on the module.
py::tuple run_and_print(const ModuleGlobals& g, const char* objective, const char* bindings, const char* call,
                        const std::string& optimize, py::handle local, const char* label) {
    py::object result = g["run"](objective, bindings, call, optimize, local);
    py::tuple values = unpack(result, 3);
    g.lookup("print")(label, values[0], values[1], values[2]);
    return values;
}

// One case: one variable of n values (columns = 0) or of n x 2 values, of
// the given type; the first case searches a second time for a different
// best.
void one_variable_case(const ModuleGlobals& g, int columns, int type, const char* objective, bool second_search) {
    py::object np = g["np"];
    Problem problem;
    // The upper end of range is excluded, so n lies between 15 and 24. The numpy integer drawn is
    // turned into a plain Python int.
    problem.n = py::int_(np.attr("random").attr("choice")(builtin("range")(15, 25)));
    problem.graph = create_random_graph(g, problem.n);
    // The start chooses every vertex. Under the first objective it scores n if the graph is
    // complete, say 15 for n = 15, and -100000 as soon as one pair is unjoined.
    problem.cliques = columns == 0 ? np.attr("ones")(problem.n) : np.attr("ones")(py::make_tuple(problem.n, columns));
    // One entry for each decision variable, not for each element: an n x 2 array still has a
    // single minimum, maximum and type.
    problem.minimum_bounds = int_list({0});
    problem.maximum_bounds = int_list({1});
    problem.types = int_list({type});
    // A solution is a tuple with one array per decision variable, and the previous solutions are a
    // tuple of such solutions. The first search thus gets ((ones,),), its own start.
    py::tuple start = py::make_tuple(problem.cliques);
    const std::string call = optimize_call("(cliques,)");
    py::tuple best = run_and_print(g, objective, kOneVariableBindings, kOneVariableCall, call,
                                   make_local(g, problem, py::make_tuple(start)), "Solution 1: ");
    if (!second_search) return;
    // best[0] is made a tuple so that both entries have the same form. The second search runs on
    // the same graph and gets two previous solutions instead of one.
    py::object previous = py::make_tuple(start, py::tuple(best[0]));
    run_and_print(g, objective, kOneVariableBindings, kOneVariableCall, call, make_local(g, problem, previous),
                  "Solution 2: ");
}

void two_variable_case(const ModuleGlobals& g) {
    py::object np = g["np"];
    Problem problem;
    problem.n = py::int_(np.attr("random").attr("choice")(builtin("range")(15, 25)));
    problem.graph = create_random_graph(g, problem.n);
    problem.cliques = np.attr("ones")(py::make_tuple(problem.n, 2));
    // Wrapping the ones in a list gives cliques2 the shape 1 x n, which is why the third objective
    // reads cliques2[0][i] while cliques is n x 2. For n = 20 the start sums to 40 + 20 = 60
    // before penalties.
    py::list rows;
    rows.append(np.attr("ones")(problem.n));
    problem.cliques2 = np.attr("array")(rows);
    // Two entries now, in the order cliques, cliques2.
    problem.minimum_bounds = int_list({0, 0});
    problem.maximum_bounds = int_list({1, 1});
    problem.types = int_list({0, 0});
    // The inner tuple is one solution of two arrays, in the order of the optimize call; the outer
    // one makes it a list of one.
    py::object previous = py::make_tuple(py::make_tuple(problem.cliques, problem.cliques2));
    run_and_print(g, kThirdObjective, kTwoVariableBindings, kTwoVariableCall, optimize_call("(cliques,cliques2)"),
                  make_local(g, problem, previous), "Solution 1: ");
}

}  // namespace

TOVARIN_MODULE(TabuSearchLab, m) {
    for (const char* name : {"time", "traceback"}) import_as(m, name, name);
    import_as(m, "numpy", "np");
    for (const char* name : {"os", "copy", "textwrap"}) import_as(m, name, name);

    // run reads this attribute afresh on each call and works on new strings, so the filled text of
    // one case never leaks into the next.
    m.attr("template") = py::str(tovarin::core::kTabuKernelTemplate.data(), tovarin::core::kTabuKernelTemplate.size());

    // The lambdas below hold copies of g, so the functions stay usable after the module body
    // returns.
    ModuleGlobals g(m);
    m.def("run",
          [g](py::object objective_code, py::object problem_variables_code, py::object function_call_code,
              py::object optimize_call, py::object local) {
              return run(g, objective_code, problem_variables_code, function_call_code, optimize_call, local);
          },
          py::arg("objective_code"), py::arg("problem_variables_code"), py::arg("function_call_code"),
          py::arg("optimize_call"), py::arg("local"),
          "Fills the template with the texts and runs it with local as its namespace.\n\n"
          "Prints the seconds the run took; a failure prints its traceback instead. Ctrl-C ends the process.\n\n"
          "Args:\n"
          "    objective_code (str): the objective function's code for the template.\n"
          "    problem_variables_code (str): the code that unpacks the problem variables.\n"
          "    function_call_code (str): the code that calls the objective.\n"
          "    optimize_call (str): the line that calls the search.\n"
          "    local (dict): the namespace the filled template runs in.\n\n"
          "Returns:\n"
          "    tuple[Any, Any, Any] or None: (overall_best_decision_vars, overall_best_obj_value, counter), or None\n"
          "        after a failure.");
    m.def("test0", [g] { one_variable_case(g, 0, 0, kFirstObjective, true); },
          "A largest clique, searched twice: the second search must differ from the\n"
          "first one's best.");
    m.def("test1", [g] { one_variable_case(g, 2, 0, kSecondObjective, false); }, "Two binary values per vertex.");
    m.def("test2", [g] { one_variable_case(g, 2, 1, kSecondObjective, false); }, "Two integer values per vertex.");
    m.def("test3", [g] { one_variable_case(g, 2, 2, kSecondObjective, false); },
          "Two continuous values per vertex.");
    m.def("test4", [g] { one_variable_case(g, 2, 3, kSecondObjective, false); },
          "Two categorical values per vertex.");
    m.def("test5", [g] { two_variable_case(g); }, "Two decision variables.");

    // Must stay last, since the cases need run, template and the imported names. Nothing here
    // seeds numpy's generator, so graphs differ between imports, and an exception that leaves a
    // case ends the loop and leaves the module body.
    for (const char* name : {"test0", "test1", "test2", "test3", "test4", "test5"}) g[name]();
}
