// tovarin.optimization.Solver.TabuSearch: the tabu-search model, its text
// form and its searches.
#include "bind/classes.hpp"
#include "bind/globals.hpp"
#include "bind/module.hpp"
#include "core/tabu_kernel_template.hpp"
#include "tovarin/optimization/Solver/TabuSearch/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(TabuSearch, m) {
    import_names(m, "copy", {"deepcopy"});
    for (const char* name : {"random", "time", "math", "os", "json", "textwrap", "traceback", "re", "warnings"})
        import_as(m, name, name);
    import_names(m, "pathlib", {"Path"});
    import_as(m, "numpy", "np");
    import_names(m, "numba.core.errors", {"NumbaWarning"});
    import_names(m, "tovarin.optimization.Bounds", {"DecisionVars"});
    import_names(m, "tovarin.optimization.Functions", {"Python_Objective_Function"});
    import_names(m, "tovarin.utils.utils", {"error", "assert_error", "warning", "error_log"});

    // Compiled searches would otherwise warn on every typing detail.
    m.attr("warnings").attr("filterwarnings")("ignore", py::arg("category") = m.attr("NumbaWarning"));

    m.attr("template") = py::str(tovarin::core::kTabuKernelTemplate.data(), tovarin::core::kTabuKernelTemplate.size());

    ModuleGlobals g(m);
    py::object cls = make_class(m, "TabuSearch");
    tovarin::tabu_search::define_model_methods(cls, g);
    tovarin::tabu_search::define_rewrite_methods(cls, g);
    tovarin::tabu_search::define_codegen_methods(cls, g);
    tovarin::tabu_search::define_driver_methods(cls, g);
    tovarin::tabu_search::define_fallback_methods(cls, g);
}
