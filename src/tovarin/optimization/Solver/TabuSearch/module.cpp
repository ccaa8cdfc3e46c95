// tovarin.optimization.Solver.TabuSearch: the tabu-search model, its text
// form and its searches.
#include "bind/python/classes.hpp"
#include "bind/python/globals.hpp"
#include "bind/python/module.hpp"
#include "bind/python/model_repr.hpp"
#include "core/tabu_kernel_template.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

// Names are bound first, the class is built second and its methods are attached last. The methods
// find Python helpers such as deepcopy, re and textwrap as globals of this module, so a name
// dropped from the imports shows up only when a method that needs it runs.
TOVARIN_MODULE(TabuSearch, m) {
    import_names(m, "copy", {"deepcopy"});
    for (const char* name : {"random", "time", "math", "os", "json", "textwrap", "traceback", "re", "warnings"})
        import_as(m, name, name);
    import_names(m, "pathlib", {"Path"});
    import_as(m, "numpy", "np");
    // Must come before the warnings filter below, which takes the NumbaWarning class back out of
    // the module.
    import_names(m, "numba.core.errors", {"NumbaWarning"});
    import_names(m, "tovarin.optimization.Bounds", {"DecisionVars"});
    import_names(m, "tovarin.optimization.Functions", {"Python_Objective_Function"});
    import_names(m, "tovarin.utils.utils", {"error", "assert_error", "warning", "error_log"});

    // Compiled searches would otherwise warn on every typing detail.
    m.attr("warnings").attr("filterwarnings")("ignore", py::arg("category") = m.attr("NumbaWarning"));

    // Built from pointer and length, so the text needs no terminating null; pybind11 decodes it as
    // UTF-8.
    m.attr("template") = py::str(tovarin::core::kTabuKernelTemplate.data(), tovarin::core::kTabuKernelTemplate.size());

    // A local, yet the methods outlive this function: define_rewrite_methods, for one, copies g
    // into the lambda it registers.
    ModuleGlobals g(m);
    py::object cls = make_class(m, "TabuSearch");
    cls.attr("__doc__") =
        "A tabu search over the decision variables of a Python objective, run as\n"
        "generated numba code.\n\n"
        "TabuSearch(key, model_name, python_objective_function, maximize). key\n"
        "(account key, for failure records); model_name (str, names the generated\n"
        "source file model_name.py); python_objective_function (objective object with\n"
        "get_decision_vars and the objective's source); maximize (bool).\n"
        "compile_from_objective(p, c) generates the search; search(p, c, time_limit,\n"
        "...) runs it, search_fallback the same search without generated code.\n"
        "\n"
        "Attributes:\n"
        "    file_name (str): the generated source file's name, model_name.py.\n"
        "    python_objective_function: the objective object.\n"
        "    maximize (bool): whether the objective is maximised.\n"
        "    code (str): the generated search's source; empty until compiled.\n"
        "    decision_var_names (list): the decision variables' names.\n"
        "    constant_names (list): the constants' names.\n"
        "    problem_var_names (list): the instance's names.\n"
        "    minimum_bounds (list): each element's minimum.\n"
        "    maximum_bounds (list): each element's maximum.\n"
        "    types (list): each element's type code.\n"
        "\n"
        "Args:\n"
        "    key (str): the account key, for failure records.\n"
        "    model_name (str): names the generated source file model_name.py.\n"
        "    python_objective_function (object): the objective object, with get_decision_vars and the objective's\n"
        "        source.\n"
        "    maximize (bool): whether the objective is maximised.";
    // The compiled entry is worked out at each call from the length of code, so self.code must
    // exist and have a length. An empty string gives False and one character is enough for True;
    // it tells that source text is present, not that numba has built it.
    add_model_repr(cls, {shown_attribute("file_name"), shown_attribute("maximize"), {"compiled", [](py::handle self) -> py::object { return py::bool_(py::len(self.attr("code")) > 0); }}});
    // Each of the five calls adds its group to the same class object, so a method name must stay
    // unique across the groups or the later definition replaces the earlier.
    tovarin::tabu_search::define_model_methods(cls, g);
    tovarin::tabu_search::define_rewrite_methods(cls, g);
    tovarin::tabu_search::define_codegen_methods(cls, g);
    tovarin::tabu_search::define_driver_methods(cls, g);
    tovarin::tabu_search::define_fallback_methods(cls, g);
}
