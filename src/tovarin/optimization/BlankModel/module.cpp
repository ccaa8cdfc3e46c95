// tovarin.optimization.BlankModel: the Pyomo model kind for a problem given
// by its decision variables alone. Its model holds the bare variables and a
// constant objective; a fine-tuning step adds auxiliary binaries and a
// learned objective, and the read-back completes their bits through the
// fine-tuned core model.
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "tovarin/optimization/BlankModel/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(BlankModel, m) {
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_as(m, "pyomo.environ", "pyo");
    import_as(m, "gurobipy", "gurobipy");
    import_names(m, "tovarin.utils.utils", {"assert_error", "info", "error", "error_log"});
    import_names(m, "tovarin.optimization.Bounds", {"DecisionVars"});
    import_names(m, "tovarin.optimization.TovarinModel.CoreModel", {"Model"});

    ModuleGlobals g(m);
    py::object cls = make_class(m, "BlankModel");
    tovarin::blank_model::define_shell(cls, g);
    tovarin::blank_model::define_pyomo_model(cls, g);
    tovarin::blank_model::define_readback(cls, g);
}
