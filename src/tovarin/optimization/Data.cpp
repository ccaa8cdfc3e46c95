// Stand-in for the platform's user-front results module
// tovarin.optimization.Data. Data is what Model.optimize returns: the
// instance, the constants, the solutions found and, when measured, the
// solving time. Each class of the module has its own define_ function below.
#include "bind/classes.hpp"
#include "bind/module.hpp"

namespace py = pybind11;
using namespace tovarin::bind;

namespace {

void define_data(py::module_& m) {
    py::object cls = make_class(m, "Data");
    add_method(
        cls, "__init__",
        [](py::object self, py::object p, py::object c, py::object list_of_x, py::object pyomo_values,
           py::object objective_values, py::object solving_time) {
            py::list values(py::module_::import("builtins").attr("list")(pyomo_values));
            py::setattr(self, "p", p);
            py::setattr(self, "c", c);
            py::setattr(self, "list_of_x", py::module_::import("builtins").attr("list")(list_of_x));
            py::setattr(self, "pyomo_values", values);
            py::setattr(self, "objective_values", objective_values.is_none()
                                                      ? py::module_::import("builtins").attr("list")(values)
                                                      : py::module_::import("builtins").attr("list")(objective_values));
            // A result without timing has no such attribute: readers fall
            // back to the time limit they asked for.
            if (!solving_time.is_none()) py::setattr(self, "solving_time", solving_time);
        },
        py::arg("p"), py::arg("c") = py::none(), py::arg("list_of_x") = py::tuple(),
        py::arg("pyomo_values") = py::tuple(), py::arg("objective_values") = py::none(),
        py::arg("solving_time") = py::none());
    add_method(cls, "get_list_of_x", [](py::object self) { return self.attr("list_of_x"); });
    add_method(cls, "get_c", [](py::object self) { return self.attr("c"); });
}

}  // namespace

TOVARIN_MODULE(Data, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Stand-in for the platform's user-front results: Data, the result of Model.optimize.";
    define_data(m);
}
