// tovarin.optimization.Solver.Heuristic: a search whose start, neighbour and
// improvement moves are the user's own Python code.
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "tovarin/optimization/Solver/Heuristic/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// Sets up the module in three steps: it binds the Python names that the C++ code later asks for,
// wraps the module in a ModuleGlobals, and builds the class Heuristic with its text form and its
// two groups of methods. The user's code texts do not run here; they run when optimize calls the
// runners.
TOVARIN_MODULE(Heuristic, m) {
    import_names(m, "tovarin.optimization.Functions", {"Python_Objective_Function"});
    import_names(m, "tovarin.utils.utils", {"error"});
    import_names(m, "tovarin.utils.utils", {"assert_error", "warning", "error_log", "info"});
    // The methods fetch these by name when they are called, as in g["copy"], g["re"] or
    // g["random"], so renaming one here breaks the methods that ask for it.
    for (const char* name : {"copy", "re", "traceback", "json", "time", "random"}) import_as(m, name, name);
    import_names(m, "collections", {"deque"});
    import_as(m, "orjson", "orjson");
    // tabu_mode reads infinity through this short name, as g["np"].attr("inf").
    import_as(m, "numpy", "np");

    ModuleGlobals g(m);
    py::object cls = make_class(m, "Heuristic");
    cls.attr("__doc__") =
        "A tabu search driven by user-written code: a start function, a neighbourhood\n"
        "and an improvement step.\n\n"
        "Heuristic(python_objective_function, c, verbose, key, maximize).\n"
        "python_objective_function (objective object that values solutions); c (dict\n"
        "of constants); verbose (output level); key (account key, for failure\n"
        "records); maximize (bool). compile_manually stores the three code texts,\n"
        "optimize(p, time_limit, ...) searches. The code texts run with the\n"
        "interpreter's full rights.\n"
        "\n"
        "Attributes:\n"
        "    python_objective_function: the objective object.\n"
        "    c (dict): the constants.\n"
        "    heuristic_func_code (str): the start function's source; empty until compile_manually.\n"
        "    neighbor_func_code (str): the neighbourhood's source.\n"
        "    improve_func_code (str): the improvement step's source.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    verbose: the output level.\n"
        "\n"
        "Args:\n"
        "    python_objective_function (object): the objective object that values solutions.\n"
        "    c (dict): the constants.\n"
        "    verbose (int): the output level.\n"
        "    key (str): the account key, for failure records; not empty.\n"
        "    maximize (bool): whether the objective is maximised.";
    // The "compiled" flag tests just the length of the start text, so it is true after
    // load_from_string with a non-empty start text as well as after compile_manually, and false
    // again after compile_with_LLM, which clears that text.
    add_model_repr(cls, {shown_attribute("maximize"), {"compiled", [](py::handle self) -> py::object { return py::bool_(py::len(self.attr("heuristic_func_code")) > 0); }}});
    tovarin::heuristic::define_model_methods(cls, g);
    tovarin::heuristic::define_search_methods(cls, g);
}
