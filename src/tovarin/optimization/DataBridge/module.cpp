// tovarin.optimization.DataBridge: the Pyomo model kind for problems given
// only as data. DataBridgeModel is a thin shell around one core surrogate
// model, which learns clause weights from tables of instances and chosen
// solutions; the shell writes those weights as a binary quadratic Pyomo
// model and reads solver answers back as solution dicts.
#include "bind/classes.hpp"
#include "bind/module.hpp"
#include "tovarin/optimization/DataBridge/parts.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

TOVARIN_MODULE(DataBridge, m) {
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_names(m, "pyomo.environ", {"ConcreteModel", "Var", "Binary", "Objective", "maximize", "value"});
    import_names(m, "tovarin.utils.utils", {"assert_error", "info", "error", "error_log"});
    import_names(m, "tovarin.optimization.TovarinModel.CoreModel", {"Model"});
    import_as(m, "gurobipy", "gurobipy");

    ModuleGlobals g(m);
    py::object cls = make_class(m, "DataBridgeModel");
    tovarin::data_bridge::define_shell(cls, g);
    tovarin::data_bridge::define_pyomo_model(cls, g);
    tovarin::data_bridge::define_readback(cls, g);
}
